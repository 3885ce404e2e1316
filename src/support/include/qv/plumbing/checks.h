// Argument checks with the package's fixed message texts.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace nb = nanobind;

// The name the interpreter shows for the type of `value` ("int", "NoneType", ...).
std::string tp_name_of(nb::handle value);

// Exact-type test of a declared text/integer/bytes/tuple/list parameter:
// TypeError "Argument 'NAME' has incorrect type (expected EXPECTED, got ACTUAL)".
// A subclass is refused; None is accepted only when `allow_none` is set.
void require_exact(nb::handle value, const char* param, PyTypeObject* expected, bool allow_none = false);

// Reads a value held in an integer-typed local: an exact int, else TypeError
// "Expected int, got TYPE". Values beyond 64 bits raise OverflowError.
long long expect_int(nb::handle value);
// operator.index(value) as a C++ integer: the interpreter's TypeError for an
// object that is no integer, OverflowError beyond 64 bits.
long long index_value(nb::handle value);
// As expect_int, but None gives an empty optional.
std::optional<long long> expect_int_or_none(nb::handle value);

// Reads a parameter declared as a plain float: any real number (an int
// included) as a double; other objects raise the interpreter's TypeError
// ("must be real number, not str").
double real_arg(nb::handle value);

// Unpacks an iterable into exactly `count` items with the interpreter's
// ValueErrors ("not enough values to unpack (expected 3, got 2)",
// "too many values to unpack (expected 3)").
std::vector<nb::object> unpack(nb::handle iterable, size_t count);

// The truth value of any object, as `if value:` tests it (errors of __bool__ propagate).
inline bool truth(nb::handle value) { return static_cast<bool>(nb::bool_(value)); }

// The interpreter's isinstance(value, type); errors of the test propagate.
bool is_instance(nb::handle value, nb::handle type);

// The interpreter's str() of an object, and its text form with an empty format spec.
std::string str_of(nb::handle value);
std::string format_of(nb::handle value);

}  // namespace qv
