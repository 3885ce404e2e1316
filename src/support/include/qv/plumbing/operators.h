// The interpreter's operators on any object, for C++ callers: each behaves as
// the Python expression in its comment, and a Python error it raises
// propagates.
#pragma once

#include <nanobind/nanobind.h>

namespace qv {

namespace nb = nanobind;

// container[key]
nb::object get_item(nb::handle container, nb::handle key);
// container[key] = value
void set_item(nb::handle container, nb::handle key, nb::handle value);

// `if a == b:` and `if a != b:`
bool equal(nb::handle a, nb::handle b);
bool differs(nb::handle a, nb::handle b);

// a / b
nb::object divide(nb::handle a, nb::handle b);

// `part in container`
bool contains(nb::handle container, nb::handle part);
bool contains(nb::handle container, const char* part);

// `:` as an index, the full slice.
nb::object full_slice();

// int(value): a float truncated toward zero, a text read in base 10, with the
// interpreter's errors (ValueError for NaN, OverflowError for infinities).
nb::object int_of(nb::handle value);

// The builtin function or type `name` (print, open, int, ...).
nb::object builtin(const char* name);

// [int(d) for d in array.shape]
nb::list shape_list(nb::handle array);

}  // namespace qv
