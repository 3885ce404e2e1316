// Array shapes: reading them into sizes and writing them in messages.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

namespace nb = nanobind;

// "(2, 3)", "(5,)" or "()": a shape as the interpreter prints a tuple.
std::string shape_text(const std::vector<std::int64_t>& shape);

// Reads a shape of exactly `count` entries, each an exact int ("Expected int,
// got TYPE" otherwise). Another length is a ValueError worded as the package's
// shape unpacking states it: "too many values to unpack (expected 3)" or
// "need more than 2 values to unpack".
std::vector<std::int64_t> unpack_shape(nb::handle shape, std::size_t count);

// The items of a sequence of exactly `count` entries, as they are, with the
// unpack errors of unpack_shape for another length.
std::vector<nb::object> unpack_items(nb::handle sequence, std::size_t count);

}  // namespace qv
