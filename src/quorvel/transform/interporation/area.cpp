// Area-averaging interpolation kernels: `area_kernel` resamples an image to
// another size, `area_affine_kernel` samples a 3-channel image through an
// inverse affine matrix.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/area_affine_kernel.cu.h"
#include "quorvel/transform/interporation/area_kernel.cu.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/resampling/resample.h"

QV_MODULE(area, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("area_kernel_code") = qv_kernels::area_kernel_code;
    m.attr("area_kernel") = QV_KERNEL(area_kernel, qv::resize_validator(6));
    m.attr("area_affine_kernel_code") = qv_kernels::area_affine_kernel_code;
    m.attr("area_affine_kernel") = QV_KERNEL(area_affine_kernel, qv::validate_affine_launch);
}
