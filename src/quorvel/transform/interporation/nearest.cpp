// Nearest-neighbour interpolation kernels: `nearest_kernel` resamples an image to
// another size, `nearest_affine_kernel` samples a 3-channel image through an
// inverse affine matrix.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/nearest_affine_kernel.cu.h"
#include "quorvel/transform/interporation/nearest_kernel.cu.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/resampling/resample.h"

QV_MODULE(nearest, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    QV_BIND_KERNEL(m, nearest_kernel, qv::resize_validator(6));
    QV_BIND_KERNEL(m, nearest_affine_kernel, qv::validate_affine_launch);
}
