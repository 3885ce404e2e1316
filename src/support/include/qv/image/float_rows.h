// Reading rows of a NumPy image as float32 values in [0, 1], converted the way
// the package's to_float32 converts each element type (astype float32, uint8
// divided by 255, uint16 by 65535, then NumPy's clip to [0, 1]), so that a
// host pass can fuse the conversion into its own sweep instead of making the
// converted copy first.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "qv/image/half.h"

namespace qv {

class HostBuffer;  // qv/image/arrays.h: this header stays free of Python types

// How source values become float32: as to_float32 converts each element type,
// or unchanged for an image that to_float32 already converted.
enum class Read { f32_clip, f32, f64, f16, u16, u8 };

// NumPy's clip to [0, 1]: NaN and -0.0 pass through.
inline float clip01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

template <Read R>
struct Element;
template <>
struct Element<Read::f32_clip> {
    using T = float;
    static float get(T v) { return clip01(v); }
};
template <>
struct Element<Read::f32> {
    using T = float;
    static float get(T v) { return v; }
};
template <>
struct Element<Read::f64> {
    using T = double;
    static float get(T v) { return clip01(static_cast<float>(v)); }
};
template <>
struct Element<Read::f16> {
    using T = std::uint16_t;
    static float get(T v) { return clip01(half_to_float(v)); }
};
template <>
struct Element<Read::u16> {
    using T = std::uint16_t;
    static float get(T v) { return clip01(static_cast<float>(v) / 65535.0f); }
};
template <>
struct Element<Read::u8> {
    using T = std::uint8_t;
    static float get(T v) { return clip01(static_cast<float>(v) / 255.0f); }
};

// An image of (height, width, channels) values read through byte strides.
struct FloatRows {
    const char* data = nullptr;
    long long height = 0, width = 0, channels = 0;
    long long row_stride = 0, pixel_stride = 0, channel_stride = 0;  // in bytes
    Read read = Read::f32;
};

// The rows of a 2-D or 3-D NumPy image of shape `dims` (height, width,
// channels); `converted` marks an image that to_float32 already returned.
// The element type must be one that to_float32 accepts.
FloatRows describe_rows(const HostBuffer& b, const std::vector<std::int64_t>& dims, bool converted);

// Converts pixels [first, first + count) of a row into dst (count x channels values).
using RowLoader = void (*)(const FloatRows&, long long row, long long first, long long count, float* dst);

template <Read R>
void load_pixels(const FloatRows& s, long long row, long long first, long long count, float* dst) {
    using T = typename Element<R>::T;
    const long long c_count = s.channels;
    const char* base = s.data + row * s.row_stride + first * s.pixel_stride;
    const long long size = static_cast<long long>(sizeof(T));
    if (s.pixel_stride == c_count * size && (c_count == 1 || s.channel_stride == size)) {
        const T* in = reinterpret_cast<const T*>(base);
        const long long n = count * c_count;
        for (long long i = 0; i < n; ++i) dst[i] = Element<R>::get(in[i]);
        return;
    }
    for (long long p = 0; p < count; ++p)
        for (long long c = 0; c < c_count; ++c) {
            T v;
            std::memcpy(&v, base + p * s.pixel_stride + c * s.channel_stride, sizeof v);
            dst[p * c_count + c] = Element<R>::get(v);
        }
}

RowLoader row_loader(Read read);

}  // namespace qv
