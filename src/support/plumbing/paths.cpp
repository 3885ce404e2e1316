#include "qv/plumbing/paths.h"

namespace qv {

void require_no_nul(nb::handle path) {
    if (!PyUnicode_Check(path.ptr())) return;
    const Py_ssize_t length = PyUnicode_GetLength(path.ptr());
    if (PyUnicode_FindChar(path.ptr(), 0, 0, length, 1) >= 0) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in path");
        throw nb::python_error();
    }
}

// %U inserts the text object itself, whatever characters it holds.
void raise_with_path(PyObject* type, const char* prefix, nb::handle path) {
    PyErr_Format(type, "%s%U", prefix, path.ptr());
    throw nb::python_error();
}

nb::object lower_extension(nb::handle os_module, nb::handle path) {
    return os_module.attr("path").attr("splitext")(path)[1].attr("lower")();
}

}  // namespace qv
