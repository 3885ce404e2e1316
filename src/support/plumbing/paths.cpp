#include "qv/plumbing/paths.h"

#include <sys/stat.h>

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

namespace {

const char* file_kind(unsigned long mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

std::uint64_t regular_file_size(nb::handle status, nb::handle path, const char* what) {
    const unsigned long mode = nb::cast<unsigned long>(status.attr("st_mode"));
    if (!S_ISREG(mode)) {
        PyErr_Format(PyExc_ValueError, "%s %R is %s, not a regular file", what, path.ptr(), file_kind(mode));
        throw nb::python_error();
    }
    const std::uint64_t size = nb::cast<std::uint64_t>(status.attr("st_size"));
    if (size == 0) {
        PyErr_Format(PyExc_ValueError,
                     "%s %R reports a size of 0: an empty file holds no model, and a file that reports "
                     "no size (as those under /proc and /sys do) may never end when read",
                     what, path.ptr());
        throw nb::python_error();
    }
    return size;
}

void require_regular_file(nb::handle path, const char* what) {
    nb::object status;
    try {
        status = nb::module_::import_("os").attr("stat")(path);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError)) return;
        throw;
    }
    regular_file_size(status, path, what);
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
