// Vector bodies of the separable resize over lane types of qv/image/simd.h.
//
// The horizontal pass filters one source row into a row of destination
// columns: each destination pixel's channels are one pixel vector (F32x4,
// four channels at a time), summed over its taps in the table's order. The
// vertical pass combines the filtered rows of one destination row, a vector of
// values at a time, and cleans the result as resize does (NaN becomes 0, then
// the clip to [0, 1]; -0.0 stays). Every product and sum is the kernel's own.
#pragma once

#include <cstdint>
#include <cstring>

#include "qv/image/simd.h"

namespace resize_host {

// Floats of slack after a source or filtered row, read (never used) by whole vectors.
constexpr int kRowSlack = 16;

struct Taps {
    const int* start;
    const int* count;
    const int* offset;  // index * channels
    const float* weight;
    bool zero_start;
    int fixed;  // the count of every coordinate where all counts are the same, else 0
};

// Destination columns [0, width) of one source row (with kRowSlack floats of
// slack) into `out` (width * channels values plus slack).
using HorizontalFn = void (*)(const float* row, const Taps& tx, int width, int channels, float* out);
// out[j] for j in [0, values): the sum over k < n of weight[k] * rows[k][j], cleaned.
using VerticalFn = void (*)(const float* const* rows, const float* weight, int n, bool zero_start, float* out,
                            std::int64_t values);
// Destination row of nearest-neighbour resampling: out[x * channels + c] =
// clean(row[index[x] * channels + c]).
using NearestFn = void (*)(const float* row, const int* index, int width, int channels, float* out);

struct Bodies {
    HorizontalFn horizontal;
    VerticalFn vertical;
    NearestFn nearest;
};
Bodies bodies_base();
Bodies bodies_avx2();  // null members where there is no AVX2 build

namespace {

#if QV_X86_64
using Pixel = qv::F32x4;
#else
using Pixel = qv::F32x1;
#endif

template <class L>
inline typename L::V clean(typename L::V v) {
    const typename L::V zero = L::zero();
    const typename L::V clipped = L::min(L::set1(1.0f), L::max(zero, v));
    return L::select(L::unord(v, v), zero, clipped);
}

// The sums of one destination pixel's channels, four at a time; `offset`
// holds each tap's first value in the row (index * channels).
template <int N, bool ZeroStart>
inline void horizontal_sums(const float* row, const Taps& tx, int width, int channels, float* out) {
    using P = Pixel;
    const int* const start = tx.start;
    const int* const count = tx.count;
    const int* const offset = tx.offset;
    const float* const weights = tx.weight;
    for (int x = 0; x < width; ++x) {
        const int* at = offset + start[x];
        const float* weight = weights + start[x];
        const int n = N > 0 ? N : count[x];
        float* dst = out + x * channels;
        for (int c = 0; c < channels; c += P::lanes) {
            auto acc = P::mul(P::load(row + at[0] + c), P::set1(weight[0]));
            if (ZeroStart) acc = P::add(P::zero(), acc);
            for (int k = 1; k < n; ++k)
                acc = P::add(acc, P::mul(P::load(row + at[k] + c), P::set1(weight[k])));
            P::store(dst + c, acc);
        }
    }
}

template <bool ZeroStart>
inline void horizontal_form(const float* row, const Taps& tx, int width, int channels, float* out) {
    if (tx.fixed == 2)
        horizontal_sums<2, ZeroStart>(row, tx, width, channels, out);
    else if (tx.fixed == 4)
        horizontal_sums<4, ZeroStart>(row, tx, width, channels, out);
    else
        horizontal_sums<0, ZeroStart>(row, tx, width, channels, out);
}

inline void horizontal(const float* row, const Taps& tx, int width, int channels, float* out) {
    if (tx.zero_start)
        horizontal_form<true>(row, tx, width, channels, out);
    else
        horizontal_form<false>(row, tx, width, channels, out);
}

template <class L>
void vertical(const float* const* rows, const float* weight, int n, bool zero_start, float* out,
              std::int64_t values) {
    using V = typename L::V;
    auto sum = [&](std::int64_t j) {
        V acc = L::mul(L::set1(weight[0]), L::load(rows[0] + j));
        if (zero_start) acc = L::add(L::zero(), acc);
        for (int k = 1; k < n; ++k) acc = L::add(acc, L::mul(L::set1(weight[k]), L::load(rows[k] + j)));
        return clean<L>(acc);
    };
    std::int64_t j = 0;
    for (; j + L::lanes <= values; j += L::lanes) L::store(out + j, sum(j));
    if (j == values) return;
    float last[L::lanes];
    L::store(last, sum(j));  // the rows' slack covers the lanes past the end
    std::memcpy(out + j, last, static_cast<std::size_t>(values - j) * sizeof(float));
}

// Copies each destination pixel's source pixel, then cleans the row in place.
template <class L>
void nearest(const float* row, const int* index, int width, int channels, float* out) {
    if (channels == 3) {
        for (int x = 0; x < width; ++x) {
            const float* pixel = row + static_cast<std::int64_t>(index[x]) * 3;
            out[3 * x] = pixel[0];
            out[3 * x + 1] = pixel[1];
            out[3 * x + 2] = pixel[2];
        }
    } else {
        float* at = out;
        for (int x = 0; x < width; ++x, at += channels) {
            const float* pixel = row + static_cast<std::int64_t>(index[x]) * channels;
            for (int c = 0; c < channels; ++c) at[c] = pixel[c];
        }
    }
    const std::int64_t values = std::int64_t{width} * channels;
    std::int64_t j = 0;
    for (; j + L::lanes <= values; j += L::lanes) L::store(out + j, clean<L>(L::load(out + j)));
    for (; j < values; ++j) out[j] = clean<qv::F32x1>(out[j]);
}

template <class L>
Bodies bodies_for() {
    return Bodies{&horizontal, &vertical<L>, &nearest<L>};
}

}  // namespace

}  // namespace resize_host
