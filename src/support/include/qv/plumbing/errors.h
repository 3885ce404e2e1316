// Raising Python exceptions from C++ and turning C++ exceptions back into them.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace qv {

namespace nb = nanobind;

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }
// AssertionError without a message, as a bare `assert` raises it.
[[noreturn]] void raise_assertion();

// True unless the interpreter runs with -O (assertions stripped).
bool assertions_enabled();

// Makes `exception` the exception being handled, as inside `except ... as
// exception:`, until the guard ends: an error raised meanwhile gets it as its
// __context__, exactly as a raise in that block would.
class HandlingException {
public:
    explicit HandlingException(nb::handle exception);
    ~HandlingException();
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    PyObject* previous_;
};

// Raises `type(message)` while `handled` is being handled, as a `raise` inside an
// `except` block does: `handled` becomes the new error's __context__ (no cause).
[[noreturn]] void raise_in_context(nb::python_error& handled, PyObject* type, nb::handle message);

// Sets the Python error for the C++ exception being handled; call from a catch block.
void restore_current_exception();

}  // namespace qv
