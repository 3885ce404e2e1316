// Bicubic interpolation kernels.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/bicubic_kernel.cu.h"
#include "qv/kernel.h"
#include "qv/module.h"
#include "qv/resample.h"

QV_MODULE(bicubic, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("bicubic_kernel_code") = qv_kernels::bicubic_kernel_code;
    // The 6 is the channel count's position in the launch arguments, after the source, the
    // destination and the four sizes.
    m.attr("bicubic_kernel") = QV_KERNEL(bicubic_kernel, qv::resize_validator(6));
}
