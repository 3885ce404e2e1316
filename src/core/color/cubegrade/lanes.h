// Vector bodies of the lookup-table host pass over lane types of qv/image/simd.h.
//
// L::lanes pixels at a time: their channels are read, clipped to [0, 1] as
// to_float32 does (NaN and -0.0 pass through), scaled, and their cells,
// fractions and (tetrahedral) cases and weights computed in lanes with the
// kernels' own operations: the kernels' branches become selects between the
// operands each branch subtracts. Each pixel then mixes its table entries,
// the three channels in one vector, in the kernel's order. A pixel in the
// table's top cell reads its entries three values at a time, as the last
// entry has nothing after it.
#pragma once

#include <cstdint>

#include "host.h"
#include "qv/image/rgb_lanes.h"
#include "qv/image/simd.h"

namespace cubegrade_host {

// Pixels [begin, end).
using PixelsFn = void (*)(const Job& job, std::uint64_t begin, std::uint64_t end);
struct Bodies {
    PixelsFn trilinear, tetrahedral;
};
Bodies bodies_base();
Bodies bodies_avx2();  // null members where there is no AVX2 build

namespace {

using qv::Rgb;
using qv::rgb_add;
using qv::rgb_mul;

template <class L>
struct Cells {
    using V = typename L::V;
    static constexpr int N = L::lanes;
    float low[3][N];     // the cell's low corner per axis (red, green, blue)
    float ratio[3][N];   // the fractions
    float weight[4][N];  // tetrahedral: s0 .. s3
    float axes[N];       // tetrahedral: the case's first and second axis, as 3 * first + second

    // The scaled, clipped channels of pixels [i, i + N) (past `end` they repeat the last).
    static void scaled(const Job& j, std::uint64_t i, std::uint64_t end, V* v) {
        float in[3 * N];
        const std::uint64_t n = end - i < static_cast<std::uint64_t>(N) ? end - i : N;
        const float* p = j.src + 3 * i;
        if (n == static_cast<std::uint64_t>(N)) {
            L::load3(p, v[0], v[1], v[2]);
        } else {
            for (std::uint64_t k = 0; k < 3 * static_cast<std::uint64_t>(N); ++k)
                in[k] = p[k < 3 * n ? k : 3 * n - 3 + k % 3];
            L::load3(in, v[0], v[1], v[2]);
        }
        const V one = L::set1(1.0f);
        const V last = L::set1(static_cast<float>(j.size - 1));
        for (int c = 0; c < 3; ++c) v[c] = L::mul(L::min(one, L::max(L::zero(), v[c])), last);
    }
};

// ---- trilinear -------------------------------------------------------------------------

template <class L>
void trilinear_cells(const Job& j, std::uint64_t i, std::uint64_t end, Cells<L>& cells) {
    using V = typename L::V;
    V v[3];
    Cells<L>::scaled(j, i, end, v);
    const V top = L::set1(static_cast<float>(j.size - 2));
    for (int c = 0; c < 3; ++c) {
        // max(0, min(__float2int_rz(v), N - 2)): NaN truncates to 0.
        const V low = L::max(L::min(L::trunc_small(v[c]), top), L::zero());
        L::store(cells.low[c], low);
        L::store(cells.ratio[c], L::sub(v[c], low));
    }
}

template <bool Top>
inline Rgb entry(const float* p) {
    return Top ? qv::rgb_load3(p) : qv::rgb_load(p);
}

template <bool Top>
inline Rgb trilinear_pixel(const Job& j, int r, int g, int b, float fr, float fg, float fb) {
    const int n = j.size;
    const float* lut = j.lut;
    const std::int64_t c000 = ((static_cast<std::int64_t>(r) * n + g) * n + b) * 3;
    const std::int64_t db = 3, dg = std::int64_t{3} * n, dr = std::int64_t{3} * n * n;
    const float gr = 1 - fr, gg = 1 - fg, gb = 1 - fb;
    const Rgb c00 = rgb_add(rgb_mul(entry<Top>(lut + c000), gr), rgb_mul(entry<Top>(lut + c000 + dr), fr));
    const Rgb c01 =
        rgb_add(rgb_mul(entry<Top>(lut + c000 + db), gr), rgb_mul(entry<Top>(lut + c000 + dr + db), fr));
    const Rgb c10 =
        rgb_add(rgb_mul(entry<Top>(lut + c000 + dg), gr), rgb_mul(entry<Top>(lut + c000 + dr + dg), fr));
    const Rgb c11 = rgb_add(rgb_mul(entry<Top>(lut + c000 + dg + db), gr),
                            rgb_mul(entry<Top>(lut + c000 + dr + dg + db), fr));
    const Rgb c0 = rgb_add(rgb_mul(c00, gg), rgb_mul(c10, fg));
    const Rgb c1 = rgb_add(rgb_mul(c01, gg), rgb_mul(c11, fg));
    return rgb_add(rgb_mul(c0, gb), rgb_mul(c1, fb));
}

template <class L>
void trilinear(const Job& j, std::uint64_t begin, std::uint64_t end) {
    constexpr int N = L::lanes;
    Cells<L> cells;
    const int top = j.size - 2;
    for (std::uint64_t i = begin; i < end; i += N) {
        trilinear_cells<L>(j, i, end, cells);
        const int n = end - i < static_cast<std::uint64_t>(N) ? static_cast<int>(end - i) : N;
        for (int k = 0; k < n; ++k) {
            const int r = static_cast<int>(cells.low[0][k]), g = static_cast<int>(cells.low[1][k]),
                      b = static_cast<int>(cells.low[2][k]);
            const float fr = cells.ratio[0][k], fg = cells.ratio[1][k], fb = cells.ratio[2][k];
            float* out = j.dst + 3 * (i + k);
            const bool last = i + k + 1 == end;
            const Rgb v = r == top && g == top && b == top ? trilinear_pixel<true>(j, r, g, b, fr, fg, fb)
                                                           : trilinear_pixel<false>(j, r, g, b, fr, fg, fb);
            if (last)
                qv::rgb_store3(out, v);
            else
                qv::rgb_store4(out, v);  // the next pixel is written after this one
        }
    }
}

// ---- tetrahedral -----------------------------------------------------------------------

template <class L>
void tetrahedral_cells(const Job& j, std::uint64_t i, std::uint64_t end, Cells<L>& cells) {
    using V = typename L::V;
    V v[3];
    Cells<L>::scaled(j, i, end, v);
    const V last = L::set1(static_cast<float>(j.size - 1));
    V d[3];
    for (int c = 0; c < 3; ++c) {
        // max(0, min(__float2int_rz(v), last)): NaN truncates to 0.
        const V low = L::max(L::min(L::trunc_small(v[c]), last), L::zero());
        L::store(cells.low[c], low);
        d[c] = L::sub(v[c], low);
    }
    const V dx = d[0], dy = d[1], dz = d[2];
    // The kernel's six cases; each subtracts its sorted fractions p > q > r as
    // 1 - p, p - q, q - r, r. A NaN comparison is false, as in the kernel.
    const V x_gt_y = L::gt(dx, dy), y_gt_z = L::gt(dy, dz), x_gt_z = L::gt(dx, dz);
    const V z_gt_y = L::gt(dz, dy), z_gt_x = L::gt(dz, dx);
    auto pick = [](V m, V a, V b) { return L::select(m, a, b); };
    // First branch (dx > dy): cases xyz, xzy, zxy; second: zyx, yzx, yxz.
    const V p = pick(x_gt_y, pick(L::or_(y_gt_z, x_gt_z), dx, dz), pick(z_gt_y, dz, dy));
    const V q = pick(x_gt_y, pick(y_gt_z, dy, pick(x_gt_z, dz, dx)), pick(z_gt_y, dy, pick(z_gt_x, dz, dx)));
    const V r = pick(x_gt_y, pick(y_gt_z, dz, dy), pick(z_gt_y, dx, pick(z_gt_x, dx, dz)));
    L::store(cells.weight[0], L::sub(L::set1(1.0f), p));
    L::store(cells.weight[1], L::sub(p, q));
    L::store(cells.weight[2], L::sub(q, r));
    L::store(cells.weight[3], r);
    // Axes 0 red, 1 green, 2 blue of p and q, as 3 * p + q.
    auto axis = [](float a) { return L::set1(a); };
    const V first =
        pick(x_gt_y, pick(L::or_(y_gt_z, x_gt_z), axis(0), axis(2)), pick(z_gt_y, axis(2), axis(1)));
    const V second = pick(x_gt_y, pick(y_gt_z, axis(1), pick(x_gt_z, axis(2), axis(0))),
                          pick(z_gt_y, axis(1), pick(z_gt_x, axis(2), axis(0))));
    L::store(cells.axes, L::add(L::mul(first, L::set1(3.0f)), second));
}

template <bool Top>
inline Rgb tetrahedral_pixel(const Job& j, const int* low, int axes, const float* s) {
    const int n = j.size, last = n - 1;
    const std::int64_t n2 = static_cast<std::int64_t>(n) * n;
    // One step up each axis, 0 where the low corner is the last entry.
    const std::int64_t step[3] = {(low[0] < last ? 1 : 0) * n2, (low[1] < last ? 1 : 0) * std::int64_t{n},
                                  low[2] < last ? 1 : 0};
    const std::int64_t c000 = (low[0] * n2 + static_cast<std::int64_t>(low[1]) * n + low[2]) * 3;
    const std::int64_t a = c000 + 3 * step[axes / 3];
    const std::int64_t b = a + 3 * step[axes % 3];
    const std::int64_t c111 = c000 + 3 * (step[0] + step[1] + step[2]);
    const float* lut = j.lut;
    Rgb v = rgb_add(rgb_mul(s[0], entry<Top>(lut + c000)), rgb_mul(s[1], entry<Top>(lut + a)));
    v = rgb_add(v, rgb_mul(s[2], entry<Top>(lut + b)));
    return rgb_add(v, rgb_mul(s[3], entry<Top>(lut + c111)));
}

template <class L>
void tetrahedral(const Job& j, std::uint64_t begin, std::uint64_t end) {
    constexpr int N = L::lanes;
    Cells<L> cells;
    const int top = j.size - 2;
    for (std::uint64_t i = begin; i < end; i += N) {
        tetrahedral_cells<L>(j, i, end, cells);
        const int n = end - i < static_cast<std::uint64_t>(N) ? static_cast<int>(end - i) : N;
        for (int k = 0; k < n; ++k) {
            const int low[3] = {static_cast<int>(cells.low[0][k]), static_cast<int>(cells.low[1][k]),
                                static_cast<int>(cells.low[2][k])};
            const float s[4] = {cells.weight[0][k], cells.weight[1][k], cells.weight[2][k],
                                cells.weight[3][k]};
            const int axes = static_cast<int>(cells.axes[k]);
            float* out = j.dst + 3 * (i + k);
            // Only a cell whose every axis reaches the last index reads the last entry.
            const bool in_top = low[0] >= top && low[1] >= top && low[2] >= top;
            const Rgb v =
                in_top ? tetrahedral_pixel<true>(j, low, axes, s) : tetrahedral_pixel<false>(j, low, axes, s);
            if (i + k + 1 == end)
                qv::rgb_store3(out, v);
            else
                qv::rgb_store4(out, v);
        }
    }
}

template <class L>
Bodies bodies_for() {
    return Bodies{&trilinear<L>, &tetrahedral<L>};
}

}  // namespace

}  // namespace cubegrade_host
