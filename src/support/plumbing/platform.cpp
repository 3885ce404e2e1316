#include "qv/plumbing/platform.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>

#include "qv/image/arrays.h"
#include "qv/plumbing/imports.h"

namespace qv {
namespace {

// The stand-in `_platform.<name>` relative to `module`: as many dots as take
// it to the top-level package ("quorvel.utils.dlpack" -> ".._platform.<name>").
std::string stand_in_for(nb::handle module, const char* name) {
    std::string module_name = nb::cast<std::string>(module.attr("__name__"));
    auto levels = static_cast<std::size_t>(std::count(module_name.begin(), module_name.end(), '.'));
    return std::string(levels, '.') + "_platform." + name;
}

}  // namespace

nb::object import_stand_in(nb::handle module, const char* name) {
    return import_relative(module, stand_in_for(module, name).c_str());
}

nb::object import_nvimgcodec(nb::handle module) {
    PyObject* real = PyImport_ImportModule("nvidia.nvimgcodec");
    if (real != nullptr) return nb::steal(real);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    PyErr_Clear();
    return import_stand_in(module, "nvimgcodec");
}

nb::object import_tensorrt(nb::handle module) {
    PyObject* real = PyImport_ImportModule("tensorrt");
    if (real != nullptr) {
        nb::object trt = nb::steal(real);
        if (device_mode()) return trt;
    } else {
        // Where TensorRT's libraries are missing its import fails with more
        // than ImportError (OSError for a missing shared library, say).
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
    }
    return import_stand_in(module, "tensorrt");
}

}  // namespace qv
