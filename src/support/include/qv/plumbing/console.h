// Console lines written the way the interpreter's print() writes them: the
// text objects themselves (a path may hold characters UTF-8 cannot carry) go to
// the `sys.stdout` or `sys.stderr` that is current at the time of the call.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace qv {

namespace nb = nanobind;

// The interpreter's str() of a value.
nb::str text_of(nb::handle value);

// A line put together from literal UTF-8 pieces and the text forms (str()) of
// Python values.
class Line {
public:
    Line() = default;
    explicit Line(const char* text) { *this << text; }

    Line& operator<<(const char* text);
    Line& operator<<(const std::string& text) { return *this << text.c_str(); }
    Line& operator<<(nb::handle value);  // str(value)

    nb::str text() const;

private:
    nb::list parts_;
};

// print(text) and print(text, file=sys.stderr).
void print_out(const Line& line);
void print_err(nb::handle value);

}  // namespace qv
