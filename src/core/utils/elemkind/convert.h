// The element-type conversions of utils.elemkind over contiguous host memory:
// one pass on all cores giving exactly the bits of the package's step chain
// (astype, scale, clip, astype).
#pragma once

#include <cstdint>

namespace elemkind {

// The five element types, in the order of the module's `Target` names.
enum Type { U8, U16, F16, F32, F64 };

// Converts `count` elements of type `from` at `src` into type `to` at `dst`.
// Needs no GIL; the buffers must not overlap.
void convert(Type from, Type to, const void* src, void* dst, std::uint64_t count);

}  // namespace elemkind
