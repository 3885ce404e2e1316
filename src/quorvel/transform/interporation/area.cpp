// Area-averaging interpolation kernels.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/area_kernel.cu.h"
#include "qv/kernel.h"
#include "qv/module.h"
#include "qv/resample.h"

QV_MODULE(area, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("area_kernel_code") = qv_kernels::area_kernel_code;
    m.attr("area_kernel") = QV_KERNEL(area_kernel, qv::resize_validator(6));
}
