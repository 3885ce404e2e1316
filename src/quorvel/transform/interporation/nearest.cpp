// Nearest-neighbour interpolation kernels.
#include <nanobind/nanobind.h>

#include "quorvel/transform/interporation/nearest_kernel.cu.h"
#include "qv/kernel.h"
#include "qv/module.h"
#include "qv/resample.h"

QV_MODULE(nearest, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("nearest_kernel_code") = qv_kernels::nearest_kernel_code;
    m.attr("nearest_kernel") = QV_KERNEL(nearest_kernel, qv::resize_validator(6));
}
