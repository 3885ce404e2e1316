#include "qv/platform.h"

#include "qv/arrays.h"

#include <string>

namespace qv {
namespace {

// "quorvel.utils.dlpack" -> "quorvel".
std::string top_package(nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    return name.substr(0, name.find('.'));
}

}  // namespace

nb::object import_nvimgcodec(nb::handle module) {
    PyObject* real = PyImport_ImportModule("nvidia.nvimgcodec");
    if (real != nullptr) return nb::steal(real);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    PyErr_Clear();
    return nb::module_::import_((top_package(module) + "._platform.nvimgcodec").c_str());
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
    return nb::module_::import_((top_package(module) + "._platform.tensorrt").c_str());
}

}  // namespace qv
