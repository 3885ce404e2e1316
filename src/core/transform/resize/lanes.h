// Vector bodies of the separable resize over lane types of qv/image/simd.h.
//
// The horizontal pass filters one source row into a row of destination
// columns: each destination pixel's channels are one pixel vector (F32x4,
// four channels at a time), summed over its taps in the table's order. The
// vertical pass combines the filtered rows of one destination row, a vector of
// values at a time, and cleans the result as resize does (NaN becomes 0, then
// the clip to [0, 1]; -0.0 stays). Every product and sum is the kernel's own,
// except for Lanczos, whose kernel sums its window in two dimensions at once
// and divides by the sum of its weights: there the vertical pass divides its
// separable sums by that weight sum, computed as the kernel computes it, and
// windows the separable sums cannot take (NaN, infinities, magnitudes beyond
// kTameLimit) are summed whole, in the kernel's order.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qv/image/simd.h"

namespace resize_host {

// Floats of slack after a source or filtered row, read (never used) by whole vectors.
constexpr int kRowSlack = 16;

// Destination columns per group of the transposed weight table the Lanczos
// weight sums read: weight i of column x of a group lies at [i * kSumGroup + x].
constexpr int kSumGroup = 8;

struct Taps {
    const int* start;
    const int* count;
    const int* offset;  // index * channels
    const float* weight;
    bool zero_start;
    int fixed;  // the count of every coordinate where all counts are the same, else 0
};

// Destination columns [0, width) of one source row into `out` (width *
// channels values; nothing is written past them). Whole vectors read a few values past a tap's
// pixel: past the row into the next rows, or, where `end` is given (the end
// of the image, fewer than kRowSlack values after the row), never past `end`.
using HorizontalFn = void (*)(const float* row, const Taps& tx, int width, int channels, float* out,
                              const float* end);
// out[j] for j in [0, values): the sum over k < n of weight[k] * rows[k][j],
// divided by divisor[j] where a divisor is given (0 where divisor[j] is not
// positive), cleaned.
using VerticalFn = void (*)(const float* const* rows, const float* weight, int n, bool zero_start,
                            const float* divisor, float* out, std::int64_t values);
// Destination row of nearest-neighbour resampling: out[x * channels + c] =
// clean(row[index[x] * channels + c]).
using NearestFn = void (*)(const float* row, const int* index, int width, int channels, float* out);
// The Lanczos kernel's weight sums of `groups` groups of kSumGroup
// destination columns of one destination row: for each column, the sum of
// wx[i] * wy[j] over rows j < ny, then columns i < most, in float32 from 0 in
// that order. `wx` is the columns' transposed weight table (zeros past a
// column's own taps), `wy` the row's weights.
using WeightSumsFn = void (*)(const float* wx, int most, int groups, const float* wy, int ny, float* sums);
// Magnitudes up to this (not NaN) keep every partial sum of a Lanczos window,
// in any order, far below float32's overflow: the magnitudes of a window's
// weights (products of both axes') add up to less than 3.
constexpr float kTameLimit = 0x1p120f;
// Whether every one of `n` values lies within [-kTameLimit, kTameLimit] (NaN does not).
using TameFn = bool (*)(const float* values, std::int64_t n);

// The windows of one or more destination pixels of one row for the Lanczos
// kernel's own two-dimensional sum: the same rows, each pixel its own columns.
struct Windows {
    const float* src;  // the image, C-contiguous
    const float* end;  // its end
    std::int64_t row_values;
    int channels;
    const int* yi;  // source rows
    const float* wy;
    int ny;
    const int* xi[4];  // per pixel: source columns
    const float* wx[4];
    int nx;         // the same for every pixel
    float* out[4];  // per pixel: its destination values
};
// The Lanczos kernel's result for `count` (1 to 4) pixels: the sum of
// wx[i] * wy[j] * pixel over rows j, then columns i, from 0 in float32,
// divided by the sum of the weights (0 where that is not positive), cleaned.
using WindowsFn = void (*)(const Windows& w, int count);

struct Bodies {
    HorizontalFn horizontal;
    VerticalFn vertical;
    NearestFn nearest;
    WeightSumsFn weight_sums;
    TameFn tame;
    WindowsFn windows;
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

// A pixel vector at p; where `end` is given, values at or past it are not read.
template <bool Guarded>
inline Pixel::V load_pixel(const float* p, const float* end) {
    if (!Guarded || end - p >= Pixel::lanes) return Pixel::load(p);
    float values[Pixel::lanes] = {};
    std::memcpy(values, p, static_cast<std::size_t>(end - p) * sizeof(float));
    return Pixel::load(values);
}

// Stores the first `values` lanes of v (all of them when there are more).
inline void store_pixel(float* p, Pixel::V v, int values) {
    if (values >= Pixel::lanes) return Pixel::store(p, v);
    float lanes[Pixel::lanes];
    Pixel::store(lanes, v);
    std::memcpy(p, lanes, static_cast<std::size_t>(values) * sizeof(float));
}

// The sums of destination pixels [first, last)'s channels, four at a time,
// each stored whole (Whole) or only as far as the pixel's own values; `offset`
// holds each tap's first value in the row (index * channels).
template <int N, bool ZeroStart, bool Guarded, bool Whole>
inline void horizontal_pixels(const float* row, const Taps& tx, int first, int last, int channels, float* out,
                              const float* end) {
    using P = Pixel;
    const int* const start = tx.start;
    const int* const count = tx.count;
    const int* const offset = tx.offset;
    const float* const weights = tx.weight;
    for (int x = first; x < last; ++x) {
        const int* at = offset + start[x];
        const float* weight = weights + start[x];
        const int n = N > 0 ? N : count[x];
        float* dst = out + x * channels;
        for (int c = 0; c < channels; c += P::lanes) {
            auto acc = P::mul(load_pixel<Guarded>(row + at[0] + c, end), P::set1(weight[0]));
            if (ZeroStart) acc = P::add(P::zero(), acc);
            for (int k = 1; k < n; ++k)
                acc = P::add(acc, P::mul(load_pixel<Guarded>(row + at[k] + c, end), P::set1(weight[k])));
            if (Whole)
                P::store(dst + c, acc);
            else
                store_pixel(dst + c, acc, channels - c);
        }
    }
}

// Whole vectors stored for the last pixels would reach past the row (into the
// next row of a ring): those store only their own values.
template <int N, bool ZeroStart, bool Guarded>
inline void horizontal_sums(const float* row, const Taps& tx, int width, int channels, float* out,
                            const float* end) {
    const int vector_values = (channels + Pixel::lanes - 1) / Pixel::lanes * Pixel::lanes;
    // Pixels x with x * channels + vector_values <= width * channels.
    const int spare = width * channels - vector_values;
    const int whole = spare < 0 ? 0 : std::min(width, spare / channels + 1);
    horizontal_pixels<N, ZeroStart, Guarded, true>(row, tx, 0, whole, channels, out, end);
    horizontal_pixels<N, ZeroStart, Guarded, false>(row, tx, whole, width, channels, out, end);
}

template <bool ZeroStart, bool Guarded>
inline void horizontal_form(const float* row, const Taps& tx, int width, int channels, float* out,
                            const float* end) {
    if (tx.fixed == 2)
        horizontal_sums<2, ZeroStart, Guarded>(row, tx, width, channels, out, end);
    else if (tx.fixed == 4)
        horizontal_sums<4, ZeroStart, Guarded>(row, tx, width, channels, out, end);
    else
        horizontal_sums<0, ZeroStart, Guarded>(row, tx, width, channels, out, end);
}

template <bool Guarded>
inline void horizontal_guarded(const float* row, const Taps& tx, int width, int channels, float* out,
                               const float* end) {
    if (tx.zero_start)
        horizontal_form<true, Guarded>(row, tx, width, channels, out, end);
    else
        horizontal_form<false, Guarded>(row, tx, width, channels, out, end);
}

inline void horizontal(const float* row, const Taps& tx, int width, int channels, float* out,
                       const float* end) {
    if (end != nullptr)
        horizontal_guarded<true>(row, tx, width, channels, out, end);
    else
        horizontal_guarded<false>(row, tx, width, channels, out, end);
}

template <class L, bool Divide>
void vertical_form(const float* const* rows, const float* weight, int n, bool zero_start,
                   const float* divisor, float* out, std::int64_t values) {
    using V = typename L::V;
    auto sum = [&](std::int64_t j) {
        V acc = L::mul(L::set1(weight[0]), L::load(rows[0] + j));
        if (zero_start) acc = L::add(L::zero(), acc);
        for (int k = 1; k < n; ++k) acc = L::add(acc, L::mul(L::set1(weight[k]), L::load(rows[k] + j)));
        if (Divide) {
            const V by = L::load(divisor + j);
            acc = L::select(L::gt(by, L::zero()), L::div(acc, by), L::zero());
        }
        return clean<L>(acc);
    };
    std::int64_t j = 0;
    for (; j + L::lanes <= values; j += L::lanes) L::store(out + j, sum(j));
    if (j == values) return;
    float last[L::lanes];
    L::store(last, sum(j));  // the rows' (and divisors') slack covers the lanes past the end
    std::memcpy(out + j, last, static_cast<std::size_t>(values - j) * sizeof(float));
}

template <class L>
void vertical(const float* const* rows, const float* weight, int n, bool zero_start, const float* divisor,
              float* out, std::int64_t values) {
    if (divisor != nullptr)
        vertical_form<L, true>(rows, weight, n, zero_start, divisor, out, values);
    else
        vertical_form<L, false>(rows, weight, n, zero_start, divisor, out, values);
}

// Two groups at a time: two independent chains of additions per lane.
template <class L>
void weight_sums(const float* wx, int most, int groups, const float* wy, int ny, float* sums) {
    using V = typename L::V;
    constexpr int kVectors = kSumGroup / L::lanes;
    const int stride = most * kSumGroup;
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
        V first[kVectors], second[kVectors];
        for (int v = 0; v < kVectors; ++v) first[v] = second[v] = L::zero();
        const float* a = wx + static_cast<std::int64_t>(g) * stride;
        const float* b = a + stride;
        for (int j = 0; j < ny; ++j) {
            const V w = L::set1(wy[j]);
            for (int i = 0; i < most; ++i)
                for (int v = 0; v < kVectors; ++v) {
                    const int at = i * kSumGroup + v * L::lanes;
                    first[v] = L::add(first[v], L::mul(L::load(a + at), w));
                    second[v] = L::add(second[v], L::mul(L::load(b + at), w));
                }
        }
        for (int v = 0; v < kVectors; ++v) {
            L::store(sums + g * kSumGroup + v * L::lanes, first[v]);
            L::store(sums + (g + 1) * kSumGroup + v * L::lanes, second[v]);
        }
    }
    if (g == groups) return;
    V last[kVectors];
    for (int v = 0; v < kVectors; ++v) last[v] = L::zero();
    const float* a = wx + static_cast<std::int64_t>(g) * stride;
    for (int j = 0; j < ny; ++j) {
        const V w = L::set1(wy[j]);
        for (int i = 0; i < most; ++i)
            for (int v = 0; v < kVectors; ++v)
                last[v] = L::add(last[v], L::mul(L::load(a + i * kSumGroup + v * L::lanes), w));
    }
    for (int v = 0; v < kVectors; ++v) L::store(sums + g * kSumGroup + v * L::lanes, last[v]);
}

template <class L>
bool tame(const float* values, std::int64_t n) {
    using V = typename L::V;
    const V limit = L::set1(kTameLimit);
    V wild = L::zero();
    std::int64_t j = 0;
    for (; j + L::lanes <= n; j += L::lanes) {
        const V v = L::load(values + j);
        wild = L::or_(wild, L::or_(L::gt(L::abs(v), limit), L::unord(v, v)));
    }
    if (L::any(wild)) return false;
    for (; j < n; ++j)
        if (!(std::fabs(values[j]) <= kTameLimit)) return false;
    return true;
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

// K pixels at a time: K independent chains of additions. Each pixel's
// channels four at a time, in the kernel's own order.
template <int K>
void lanczos_windows(const Windows& w) {
    using P = Pixel;
    for (int c0 = 0; c0 < w.channels; c0 += P::lanes) {
        typename P::V sum[K];
        float weight_sum[K];
        for (int p = 0; p < K; ++p) {
            sum[p] = P::zero();
            weight_sum[p] = 0.0f;
        }
        for (int j = 0; j < w.ny; ++j) {
            const float* row = w.src + w.yi[j] * w.row_values + c0;
            for (int i = 0; i < w.nx; ++i)
                for (int p = 0; p < K; ++p) {
                    const float weight = w.wx[p][i] * w.wy[j];
                    const float* pixel = row + static_cast<std::int64_t>(w.xi[p][i]) * w.channels;
                    sum[p] = P::add(sum[p], P::mul(P::set1(weight), load_pixel<true>(pixel, w.end)));
                    weight_sum[p] += weight;
                }
        }
        for (int p = 0; p < K; ++p) {
            const typename P::V by = P::set1(weight_sum[p]);
            const typename P::V v = P::select(P::gt(by, P::zero()), P::div(sum[p], by), P::zero());
            store_pixel(w.out[p] + c0, clean<P>(v), w.channels - c0);
        }
    }
}

inline void windows(const Windows& w, int count) {
    switch (count) {
        case 4:
            return lanczos_windows<4>(w);
        case 3:
            return lanczos_windows<3>(w);
        case 2:
            return lanczos_windows<2>(w);
        default:
            return lanczos_windows<1>(w);
    }
}

template <class L>
Bodies bodies_for() {
    return Bodies{&horizontal, &vertical<L>, &nearest<L>, &weight_sums<L>, &tame<L>, &windows};
}

}  // namespace

}  // namespace resize_host
