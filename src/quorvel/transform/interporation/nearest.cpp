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
    m.attr("nearest_kernel_code") = qv_kernels::nearest_kernel_code;
    m.attr("nearest_kernel") = QV_KERNEL(nearest_kernel, qv::resize_validator(6));
    m.attr("nearest_affine_kernel_code") = qv_kernels::nearest_affine_kernel_code;
    m.attr("nearest_affine_kernel") = QV_KERNEL(nearest_affine_kernel, qv::validate_affine_launch);
}
