// Mitchell-Netravali (B/C cubic family) interpolation kernels.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/mitchell_kernel.cu.h"
#include "qv/kernel.h"
#include "qv/module.h"
#include "qv/resample.h"

QV_MODULE(mitchell, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("mitchell_kernel_code") = qv_kernels::mitchell_kernel_code;
    m.attr("mitchell_kernel") = QV_KERNEL(mitchell_kernel, qv::resize_validator(6));
}
