#include "qv/plumbing/paths.h"

namespace qv {

// %U inserts the text object itself, whatever characters it holds.
void raise_with_path(PyObject* type, const char* prefix, nb::handle path) {
    PyErr_Format(type, "%s%U", prefix, path.ptr());
    throw nb::python_error();
}

nb::object lower_extension(nb::handle os_module, nb::handle path) {
    return os_module.attr("path").attr("splitext")(path)[1].attr("lower")();
}

}  // namespace qv
