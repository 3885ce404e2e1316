/*
 * Carries errors between C++ and Python in both directions. The raising functions set the
 * interpreter's error and throw nb::python_error, which takes it over; restore_current_exception
 * turns a caught C++ exception back into a pending Python error.
 */
#include "qv/plumbing/errors.h"

namespace qv {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

// The optimize flag is 0 normally, 1 under -O and 2 under -OO, so either option turns assertions
// off.
bool assertions_enabled() {
    return nb::cast<int>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0;
}

// PyErr_GetHandledException returns a new reference, or null when nothing is being handled; the
// destructor puts it back and then releases it, hence Py_XDECREF.
HandlingException::HandlingException(nb::handle exception) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exception.ptr());
}

HandlingException::~HandlingException() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void raise_in_context(nb::python_error& handled, PyObject* type, nb::handle message) {
    // While this is in scope Python sees `handled` as the exception being handled, so
    // PyErr_SetObject records it as the new error's __context__.
    HandlingException handling(handled.value());
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

namespace {

PyObject* python_type_of(nb::exception_type type) {
    switch (type) {
        case nb::exception_type::stop_iteration:
            return PyExc_StopIteration;
        case nb::exception_type::index_error:
            return PyExc_IndexError;
        case nb::exception_type::key_error:
            return PyExc_KeyError;
        case nb::exception_type::value_error:
            return PyExc_ValueError;
        case nb::exception_type::type_error:
            return PyExc_TypeError;
        case nb::exception_type::buffer_error:
            return PyExc_BufferError;
        case nb::exception_type::import_error:
            return PyExc_ImportError;
        case nb::exception_type::attribute_error:
            return PyExc_AttributeError;
        default:
            return PyExc_RuntimeError;
    }
}

}  // namespace

// Call only from inside a catch block: the bare `throw` with no exception in flight ends the
// process. The specific handlers must precede std::exception, their base, or each error would
// become a RuntimeError.
void restore_current_exception() {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (nb::builtin_exception& e) {
        PyErr_SetString(python_type_of(e.type()), e.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace qv
