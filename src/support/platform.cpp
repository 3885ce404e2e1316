#include "qv/platform.h"

#include <algorithm>
#include <string>

#include "qv/imports.h"

namespace qv {
namespace {

// The stand-in relative to `module`: as many dots as take it to the top-level
// package ("quorvel.utils.dlpack" -> ".._platform.nvimgcodec").
std::string stand_in_for(nb::handle module) {
    std::string name = nb::cast<std::string>(module.attr("__name__"));
    auto levels = static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
    return std::string(levels, '.') + "_platform.nvimgcodec";
}

}  // namespace

nb::object import_nvimgcodec(nb::handle module) {
    PyObject* real = PyImport_ImportModule("nvidia.nvimgcodec");
    if (real != nullptr) return nb::steal(real);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    PyErr_Clear();
    return import_relative(module, stand_in_for(module).c_str());
}

}  // namespace qv
