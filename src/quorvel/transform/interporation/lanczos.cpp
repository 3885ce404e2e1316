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
    m.attr("lanczos_kernel_code") = qv_kernels::lanczos_kernel_code;
    m.attr("lanczos_kernel") = QV_KERNEL(lanczos_kernel, validate_lanczos);
    m.attr("lanczos_affine_kernel_code") = qv_kernels::lanczos_affine_kernel_code;
    // The affine entry point is named without the `_kernel` of its text's name.
    m.attr("lanczos_affine_kernel") = qv::make_kernel(
        qv_kernels::lanczos_affine_kernel_code, "lanczos_affine",
        qv::twin<&qv_kernels::lanczos_affine_kernel_twin::lanczos_affine>(), validate_lanczos_affine);
}
