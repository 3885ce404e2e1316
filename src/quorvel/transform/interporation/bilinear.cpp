// Bilinear interpolation kernels.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/bilinear_kernel.cu.h"
#include "qv/kernel.h"
#include "qv/module.h"
#include "qv/resample.h"

QV_MODULE(bilinear, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("bilinear_kernel_code") = qv_kernels::bilinear_kernel_code;
    // As in the bicubic module, 6 is the channel count's position, behind the source, the
    // destination and the four sizes.
    m.attr("bilinear_kernel") = QV_KERNEL(bilinear_kernel, qv::resize_validator(6));
}
