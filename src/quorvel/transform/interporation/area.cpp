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
    QV_BIND_KERNEL(m, area_kernel, qv::resize_validator(6));
    QV_BIND_KERNEL(m, area_affine_kernel, qv::validate_affine_launch);
}
