#include "qv/plumbing/paths.h"

#include "qv/image/arrays.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"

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

void bind_file_prelude(nb::module_& m) {
    init_module(m);
    import_module(m, "os");
    m.attr("cp") = cp_binding();
    import_module(m, "cv2");
    import_module(m, "Imath");
    m.attr("np") = numpy();
    import_module(m, "OpenEXR");
}

nb::object lower_extension(nb::handle os_module, nb::handle path) {
    return os_module.attr("path").attr("splitext")(path)[1].attr("lower")();
}

}  // namespace qv
