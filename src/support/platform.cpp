#include "qv/platform.h"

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

}  // namespace qv
