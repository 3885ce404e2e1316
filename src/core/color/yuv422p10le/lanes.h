// Vector body of the 10-bit 4:2:2 decoding over lane types of qv/image/simd.h.
//
// A row's words are copied into aligned scratch first (the frame may start at
// any byte). Each code is decoded as the kernel decodes it, (float)(word &
// 0x3FF) / 1023.0f, the mask taken exactly in float arithmetic; an odd column
// takes (cb + next cb) / 2.0f, the last column its own; the three planes are
// then interleaved a vector of pixels at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "qv/image/simd.h"

namespace yuv422p10le_host {

// Row y of the frame into `out` (width x 3 floats); `scratch` holds
// scratch_floats(width) floats.
using RowFn = void (*)(const unsigned char* frame, int width, int height, int y, float* scratch, float* out);
RowFn row_base();
RowFn row_avx2();  // null where there is no AVX2 build

// Slack after each scratch row, read (never used) by whole vectors.
constexpr int kSlack = 16;

inline std::int64_t scratch_floats(int width) {
    // Words of three rows (as uint16, half a float each, rounded up), then
    // the decoded chroma: even and odd columns of Cb and Cr, full Cb and Cr rows.
    return (std::int64_t{width} * 2 + 3 * kSlack) / 2 + 1 + 4 * (width / 2 + kSlack) + 2 * (width + kSlack);
}

namespace {

template <class L>
inline typename L::V decode(const std::uint16_t* words) {
    using V = typename L::V;
    const V v = L::load_u16(words);
    const V high = L::mul(L::trunc_small(L::mul(v, L::set1(1.0f / 1024.0f))), L::set1(1024.0f));
    return L::div(L::sub(v, high), L::set1(1023.0f));
}

// The decoded chroma of one plane row: even columns take the sample, odd ones
// the mean with the next (the last odd column its own sample).
template <class L>
void chroma_row(const std::uint16_t* words, int half, float* even, float* odd, float* full) {
    constexpr int N = L::lanes;
    for (int k = 0; k < half; k += N) {
        const typename L::V here = decode<L>(words + k);
        L::store(even + k, here);
        L::store(odd + k, L::div(L::add(here, decode<L>(words + k + 1)), L::set1(2.0f)));
    }
    odd[half - 1] = even[half - 1];
    for (int k = 0; k < half; ++k) {
        full[2 * k] = even[k];
        full[2 * k + 1] = odd[k];
    }
}

template <class L>
void row(const unsigned char* frame, int width, int height, int y, float* scratch, float* out) {
    constexpr int N = L::lanes;
    const int half = width / 2;
    const std::int64_t frame_size = std::int64_t{width} * height;
    auto* words = reinterpret_cast<std::uint16_t*>(scratch);
    std::uint16_t* luma = words;
    std::uint16_t* cb_words = luma + width + kSlack;
    std::uint16_t* cr_words = cb_words + half + kSlack;
    std::memcpy(luma, frame + 2 * (std::int64_t{y} * width), 2 * static_cast<std::size_t>(width));
    std::memcpy(cb_words, frame + 2 * (frame_size + std::int64_t{y} * half),
                2 * static_cast<std::size_t>(half));
    std::memcpy(cr_words, frame + 2 * (frame_size + frame_size / 2 + std::int64_t{y} * half),
                2 * static_cast<std::size_t>(half));
    float* even = scratch + (std::int64_t{width} * 2 + 3 * kSlack) / 2 + 1;
    float* odd = even + half + kSlack;
    float* cb = odd + half + kSlack;
    float* cr_even = cb + width + kSlack;
    float* cr_odd = cr_even + half + kSlack;
    float* cr = cr_odd + half + kSlack;
    chroma_row<L>(cb_words, half, even, odd, cb);
    chroma_row<L>(cr_words, half, cr_even, cr_odd, cr);
    int x = 0;
    for (; x + N <= width; x += N)
        L::store3(out + 3 * x, decode<L>(luma + x), L::load(cb + x), L::load(cr + x));
    if (x == width) return;
    float last[3 * N];
    L::store3(last, decode<L>(luma + x), L::load(cb + x), L::load(cr + x));
    std::memcpy(out + 3 * x, last, 3 * sizeof(float) * static_cast<std::size_t>(width - x));
}

}  // namespace

}  // namespace yuv422p10le_host
