// Mitchell-Netravali (B/C cubic family) interpolation kernels:
// `mitchell_kernel` resamples an image to another size,
// `mitchell_affine_kernel` samples a 3-channel image through an inverse affine
// matrix; both take B and C after their sizes.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/mitchell_affine_kernel.cu.h"
#include "quorvel/transform/interporation/mitchell_kernel.cu.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/resampling/resample.h"

QV_MODULE(mitchell, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    QV_BIND_KERNEL(m, mitchell_kernel, qv::resize_validator(6));
    QV_BIND_KERNEL(m, mitchell_affine_kernel, qv::validate_affine_launch);
}
