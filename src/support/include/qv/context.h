// Python's `with` statement and `except` blocks, as seen from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace qv {

namespace nb = nanobind;

// `with manager:` as a guard: __enter__ on construction, __exit__(None, None,
// None) on destruction, also while a C++ exception (a Python error) passes.
// An error raised by __exit__ itself is reported as unraisable, and the error
// that was passing stays the one the caller sees.
class EnteredContext {
public:
    explicit EnteredContext(nb::handle manager);
    ~EnteredContext();
    EnteredContext(const EnteredContext&) = delete;
    EnteredContext& operator=(const EnteredContext&) = delete;

private:
    nb::object manager_;
};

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

// print(text) through the interpreter's sys.stdout.
void print_line(const std::string& text);

}  // namespace qv
