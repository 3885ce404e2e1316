/*
 * Turns one strided host frame into three consecutive float planes. stage_planes picks the element
 * type once per frame and hands over to stage_typed, whose row chunks run in parallel and read
 * every element through to_float. An element type that stage_supported rejects leaves the planes
 * unwritten without any error, so a caller has to ask it first.
 */
#include "upscale/core/trt/staging.h"

#include <cstring>

#include "qv/image/half.h"
#include "qv/plumbing/parallel.h"

namespace trt_staging {
namespace {

// Rows per chunk are chosen so that a chunk moves at least this many pixels.
constexpr std::uint64_t kMinPixels = 1 << 14;

// Copies the bytes instead of casting the pointer, since byte strides may place an element at an
// address that is not aligned for T.
template <class T>
float to_float(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<float>(value);
}

// Tag for f16 input: its bits travel as uint16_t, which the general reader would convert as an
// integer.
struct Half {};

template <>
float to_float<Half>(const char* p) {
    std::uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return qv::half_to_float(bits);
}

template <class T>
void stage_typed(const Frame& f, const int source[3], float* planes) {
    const std::uint64_t plane = static_cast<std::uint64_t>(f.height * f.width);
    const std::uint64_t rows = static_cast<std::uint64_t>(f.height);
    // For a width of 1920 the minimum is 16384 / 1920 + 1 = 9 rows, or 17280 pixels. The width
    // test avoids a division by zero on an empty frame.
    const std::uint64_t grain = qv::balanced_grain(rows, kMinPixels / (f.width > 0 ? f.width : 1) + 1);
    qv::parallel_for(rows, grain, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t y = begin; y < end; ++y) {
            const char* row = f.data + static_cast<std::int64_t>(y) * f.row_stride;
            float* r = planes + y * f.width;
            float* g = r + plane;
            float* b = g + plane;
            // Each source entry must name an existing channel. {2, 1, 0} swaps BGR to RGB, and {0,
            // 0, 0} fills all three planes from one channel.
            const std::int64_t c0 = source[0] * f.channel_stride, c1 = source[1] * f.channel_stride,
                               c2 = source[2] * f.channel_stride;
            for (std::int64_t x = 0; x < f.width; ++x) {
                const char* px = row + x * f.pixel_stride;
                r[x] = to_float<T>(px + c0);
                g[x] = to_float<T>(px + c1);
                b[x] = to_float<T>(px + c2);
            }
        }
    });
}

}  // namespace

bool stage_supported(qv::Elem elem) {
    switch (elem) {
        case qv::Elem::u8:
        case qv::Elem::u16:
        case qv::Elem::f16:
        case qv::Elem::f32:
        case qv::Elem::f64:
            return true;
        default:
            return false;
    }
}

void stage_planes(const Frame& frame, const int source[3], float* planes) {
    switch (frame.elem) {
        case qv::Elem::u8:
            return stage_typed<std::uint8_t>(frame, source, planes);
        case qv::Elem::u16:
            return stage_typed<std::uint16_t>(frame, source, planes);
        case qv::Elem::f16:
            return stage_typed<Half>(frame, source, planes);
        case qv::Elem::f32:
            return stage_typed<float>(frame, source, planes);
        case qv::Elem::f64:
            return stage_typed<double>(frame, source, planes);
        default:
            return;
    }
}

}  // namespace trt_staging
