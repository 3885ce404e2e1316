/*
 * Scope guards for Python state, plus a print helper. One guard enters a context manager and exits
 * it on destruction; the other makes an exception the handled one and then puts the previous one
 * back. Both need the interpreter lock at either end.
 */
#include "qv/context.h"

#include <nanobind/stl/string.h>

namespace qv {

EnteredContext::EnteredContext(nb::handle manager) : manager_(nb::borrow(manager)) {
    manager_.attr("__enter__")();
}

EnteredContext::~EnteredContext() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // A pending error is set aside so that `__exit__` runs without one, and is restored
    // afterwards. A failure of `__exit__` itself is only reported, since a destructor must not
    // throw.
    PyErr_Fetch(&type, &value, &traceback);
    nb::handle none = nb::none();
    PyObject* result =
        PyObject_CallMethod(manager_.ptr(), "__exit__", "OOO", none.ptr(), none.ptr(), none.ptr());
    if (result == nullptr)
        PyErr_WriteUnraisable(manager_.ptr());
    else
        Py_DECREF(result);
    if (type != nullptr) PyErr_Restore(type, value, traceback);
}

HandlingException::HandlingException(nb::handle exception) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exception.ptr());
}

HandlingException::~HandlingException() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void print_line(const std::string& text) { nb::module_::import_("builtins").attr("print")(text); }

}  // namespace qv
