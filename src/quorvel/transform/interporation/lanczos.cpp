// Lanczos interpolation kernels: `lanczos_kernel` resamples an image to another
// size (any channel count), `lanczos_affine_kernel` samples a 3-channel image
// through an inverse affine matrix.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/lanczos_affine_kernel.cu.h"
#include "quorvel/transform/interporation/lanczos_kernel.cu.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/resampling/resample.h"

namespace nb = nanobind;

namespace {

// Argument 6 of the resize kernel and argument 7 of the affine kernel.
void require_order(const qv::KernelArgs& args, std::size_t index) {
    args.require_range(index, 1, qv::kMaxResampleSide, "a");
}

void validate_lanczos(const qv::KernelArgs& args) {
    qv::validate_resize_launch(args, 7);
    require_order(args, 6);
}

void validate_lanczos_affine(const qv::KernelArgs& args) {
    qv::validate_affine_launch(args);
    require_order(args, 7);
}

}  // namespace

QV_MODULE(lanczos, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    QV_BIND_KERNEL(m, lanczos_kernel, validate_lanczos);
    // The affine entry point is named without the `_kernel` of its text's name.
    QV_BIND_KERNEL_OBJECT(m, lanczos_affine_kernel,
                          QV_KERNEL_ENTRY(lanczos_affine_kernel, lanczos_affine, validate_lanczos_affine));
}
