// Vector bodies of the affine host pass over lane types of qv/image/simd.h.
//
// A destination row is walked L::lanes pixels at a time: their source
// positions, taps and weights are computed in lanes with the kernel's own
// formulas (each line below names the kernel function it follows; the same
// operations in the same order, no contraction), and each pixel is sorted
// into black, inside (every tap within the source) or edge. Inside pixels
// are summed a pixel at a time, the three channels in one four-lane vector,
// in the kernel's order; edge pixels run the kernel text (kernel_pixel).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "host.h"
#include "kernel.h"
#include "qv/image/rgb_lanes.h"
#include "qv/image/simd.h"

namespace affine_host {

// What the kernel texts compute from the matrix and the sizes alone, once per warp.
struct Setup {
    CubicFamily cubic;  // the Mitchell family's pieces
    // The area grid (see the area kernel): nu x nv points, steps along both
    // sides, the offsets of the first point from the centre, the reach of
    // the footprint and of its points, whether the footprint's grid stays
    // within the point budget while inside the source, and the mean's factor.
    int nu = 1, nv = 1;
    float step_ax = 0, step_ay = 0, step_bx = 0, step_by = 0;
    float lead_ax = 0, lead_ay = 0, lead_bx = 0, lead_by = 0;
    float reach_x = 0, reach_y = 0, half_x = 0, half_y = 0, mean = 0;
    bool reach_finite = true, within_budget = true;
};

Setup make_setup(const Job& job);

// Destination rows [first, last).
using RowsFn = void (*)(const Job& job, const Setup& setup, int first, int last);
RowsFn rows_base();
RowsFn rows_avx2();  // null where there is no AVX2 build

namespace {

using qv::Rgb;
using qv::rgb_add;
using qv::rgb_load;
using qv::rgb_mul;
using qv::rgb_store3;
using qv::rgb_store4;
using qv::rgb_zero;

enum Kind { kBlack = 0, kInside = 1, kEdge = 2 };

template <class L>
struct Lanes {
    using V = typename L::V;
    static constexpr int N = L::lanes;

    // floor() of values within (-2^31, 2^31) as floats: floor_to_int of the kernels.
    static V floor(V v) {
        const V t = L::trunc_small(v);
        return L::select(L::lt(v, t), L::sub(t, L::set1(1.0f)), t);
    }

    // Clamps positions into [low, high] (NaN gives low) so that their
    // truncation is defined; only lanes inside these bounds are used.
    static V tame(V v, float low, float high) { return L::min(L::set1(high), L::max(v, L::set1(low))); }

    static V all(V a, V b, V c, V d) { return L::and_(L::and_(a, b), L::and_(c, d)); }

    static V kind(V inside, V reaching) {
        return L::select(inside, L::set1(static_cast<float>(kInside)),
                         L::select(reaching, L::set1(static_cast<float>(kEdge)), L::zero()));
    }
};

// The source positions of destination pixels x0 .. x0 + N - 1 of row y:
// m0 x + m1 y + m2 and m3 x + m4 y + m5, summed as the kernels sum them.
template <class L>
inline void positions(const Job& j, int x0, int y, typename L::V& sx, typename L::V& sy) {
    float xs[L::lanes];
    for (int i = 0; i < L::lanes; ++i) xs[i] = static_cast<float>(x0 + i);
    const typename L::V x = L::load(xs);
    const float fy = static_cast<float>(y);
    sx = L::add(L::add(L::mul(L::set1(j.m[0]), x), L::set1(j.m[1] * fy)), L::set1(j.m[2]));
    sy = L::add(L::add(L::mul(L::set1(j.m[3]), x), L::set1(j.m[4] * fy)), L::set1(j.m[5]));
}

// Per-group scratch: a kind, tap indices and weights per pixel, and whether
// every pixel of the group is inside (or black).
template <int N>
struct Group {
    std::int32_t kind[N];
    std::int32_t ix[N], iy[N];
    float wx[4][N], wy[4][N];
    bool all_inside, all_black;
};

// Stores kinds and tap indices (whole floats within int range).
template <class L>
inline void store_kinds(Group<L::lanes>& g, typename L::V kind, typename L::V ix, typename L::V iy) {
    L::store_int(g.kind, kind);
    L::store_int(g.ix, ix);
    L::store_int(g.iy, iy);
    g.all_inside = !L::any(L::neq(kind, L::set1(static_cast<float>(kInside))));
    g.all_black = !L::any(L::neq(kind, L::zero()));
}

inline void store_pixel(float* out, Rgb v, bool last_in_row) {
    if (last_in_row)
        rgb_store3(out, v);
    else
        rgb_store4(out, v);  // the next pixel is written after this one
}

inline const float* source_at(const Job& j, std::int32_t ix, std::int32_t iy) {
    return j.src + (static_cast<std::int64_t>(iy) * j.width_in + ix) * 3;
}

// ---- nearest ---------------------------------------------------------------------

template <class L>
void nearest_group(const Job& j, int x0, int y, Group<L::lanes>& g) {
    using V = typename L::V;
    using A = Lanes<L>;
    V sx, sy;
    positions<L>(j, x0, y, sx, sy);
    const float w = static_cast<float>(j.width_in), h = static_cast<float>(j.height_in);
    // nearest_affine_kernel: round halves up, the far edge belongs to the last pixel.
    const V rx = L::add(sx, L::set1(0.5f)), ry = L::add(sy, L::set1(0.5f));
    const V inside =
        A::all(L::ge(rx, L::zero()), L::le(rx, L::set1(w)), L::ge(ry, L::zero()), L::le(ry, L::set1(h)));
    store_kinds<L>(g, A::kind(inside, L::zero()),
                   L::min(L::trunc_small(A::tame(rx, 0.0f, w)), L::set1(w - 1.0f)),
                   L::min(L::trunc_small(A::tame(ry, 0.0f, h)), L::set1(h - 1.0f)));
}

// Destination rows are walked down a tile of columns: the source pixels a
// pixel reads are asked for kAheadRows rows earlier (a warp's diagonal walk
// through the source defeats the processor's own prefetching).
constexpr int kAheadRows = 8;

// The distance in values between the source pixels of (x, y) and (x, y + kAheadRows).
inline std::int64_t rows_ahead(const Job& j) {
    const float dx = j.m[1] * kAheadRows, dy = j.m[4] * kAheadRows;
    if (!(std::fabs(dx) < 65536.0f && std::fabs(dy) < 65536.0f)) return 0;
    return (static_cast<std::int64_t>(dy) * j.width_in + static_cast<std::int64_t>(dx)) * 3;
}

inline void prefetch_ahead(const float* at, std::int64_t ahead) {
#if defined(__GNUC__) || defined(__clang__)
    // An address is only computed here, never dereferenced: it may lie outside the source.
    const auto address = reinterpret_cast<std::uintptr_t>(at) + static_cast<std::uintptr_t>(ahead * 4);
    __builtin_prefetch(reinterpret_cast<const void*>(address));
#else
    (void)at;
    (void)ahead;
#endif
}

// Zeros for pixels [x0, x0 + n) of a row.
inline void store_black(float* row, int x0, int n) {
    float* out = row + x0 * 3;
    for (int i = 0; i < n; ++i, out += 3) rgb_store3(out, rgb_zero());
}

template <class L>
void nearest_row(const Job& j, const Setup&, int y, int x_begin, int x_end) {
    constexpr int N = L::lanes;
    Group<N> g;
    const std::int64_t ahead = rows_ahead(j);
    float* row = j.dst + static_cast<std::int64_t>(y) * j.width_out * 3;
    for (int x0 = x_begin; x0 < x_end; x0 += N) {
        nearest_group<L>(j, x0, y, g);
        const int n = x_end - x0 < N ? x_end - x0 : N;
        if (g.all_black) {
            store_black(row, x0, n);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            float* out = row + (x0 + i) * 3;
            if (g.kind[i] == kBlack) {
                out[0] = out[1] = out[2] = 0.0f;
                continue;
            }
            const float* pixel = source_at(j, g.ix[i], g.iy[i]);
            prefetch_ahead(pixel, ahead);
            out[0] = pixel[0];
            out[1] = pixel[1];
            out[2] = pixel[2];
        }
    }
}

// ---- linear ----------------------------------------------------------------------

template <class L>
void linear_group(const Job& j, int x0, int y, Group<L::lanes>& g) {
    using V = typename L::V;
    using A = Lanes<L>;
    V sx, sy;
    positions<L>(j, x0, y, sx, sy);
    const float w = static_cast<float>(j.width_in), h = static_cast<float>(j.height_in);
    // Some tap inside: strictly between -1 and the size.
    const V reaching = A::all(L::gt(sx, L::set1(-1.0f)), L::lt(sx, L::set1(w)), L::gt(sy, L::set1(-1.0f)),
                              L::lt(sy, L::set1(h)));
    // linear_axis: index, 1 - f, f.
    const V ix = A::floor(A::tame(sx, -2.0f, w + 2.0f));
    const V iy = A::floor(A::tame(sy, -2.0f, h + 2.0f));
    const V fx = L::sub(sx, ix), fy = L::sub(sy, iy);
    // Both taps inside along both axes; the last pixel's right tap would
    // read one value past the source, so that pixel counts as an edge.
    const V last_x = L::eq(ix, L::set1(w - 2.0f)), last_y = L::eq(iy, L::set1(h - 2.0f));
    V inside = A::all(L::ge(ix, L::zero()), L::le(ix, L::set1(w - 2.0f)), L::ge(iy, L::zero()),
                      L::le(iy, L::set1(h - 2.0f)));
    inside = L::and_(L::and_(inside, reaching), L::select(L::and_(last_x, last_y), L::zero(), inside));
    store_kinds<L>(g, A::kind(inside, reaching), ix, iy);
    L::store(g.wx[0], L::sub(L::set1(1.0f), fx));
    L::store(g.wx[1], fx);
    L::store(g.wy[0], L::sub(L::set1(1.0f), fy));
    L::store(g.wy[1], fy);
}

// bilinear_affine_kernel's sums with all four taps inside.
inline Rgb linear_inside(const Job& j, const float* top, float wx0, float wx1, float wy0, float wy1) {
    const float* bottom = top + static_cast<std::int64_t>(j.width_in) * 3;
    const Rgb upper = rgb_add(rgb_mul(rgb_load(top), wx0), rgb_mul(rgb_load(top + 3), wx1));
    const Rgb lower = rgb_add(rgb_mul(rgb_load(bottom), wx0), rgb_mul(rgb_load(bottom + 3), wx1));
    return rgb_add(rgb_mul(upper, wy0), rgb_mul(lower, wy1));
}

template <class L>
void linear_row(const Job& j, const Setup&, int y, int x_begin, int x_end) {
    constexpr int N = L::lanes;
    Group<N> g;
    const std::int64_t ahead = rows_ahead(j);
    float* row = j.dst + static_cast<std::int64_t>(y) * j.width_out * 3;
    for (int x0 = x_begin; x0 < x_end; x0 += N) {
        linear_group<L>(j, x0, y, g);
        const int n = x_end - x0 < N ? x_end - x0 : N;
        if (g.all_black) {
            store_black(row, x0, n);
            continue;
        }
        if (g.all_inside && x0 + N < j.width_out) {
            for (int i = 0; i < N; ++i) {
                const float* top = source_at(j, g.ix[i], g.iy[i]);
                prefetch_ahead(top, ahead);
                rgb_store4(row + (x0 + i) * 3,
                           linear_inside(j, top, g.wx[0][i], g.wx[1][i], g.wy[0][i], g.wy[1][i]));
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int x = x0 + i;
            if (g.kind[i] == kInside)
                store_pixel(row + x * 3,
                            linear_inside(j, source_at(j, g.ix[i], g.iy[i]), g.wx[0][i], g.wx[1][i],
                                          g.wy[0][i], g.wy[1][i]),
                            x + 1 == j.width_out);
            else if (g.kind[i] == kBlack)
                store_pixel(row + x * 3, rgb_zero(), x + 1 == j.width_out);
            else
                kernel_pixel(j, x, y);
        }
    }
}

// ---- cubic and the Mitchell family ----------------------------------------------

// cubic_axis of the bicubic kernel (A = -0.75): the four weights at fraction f.
template <class L>
void cubic_weights(typename L::V f, typename L::V* w) {
    using V = typename L::V;
    const float a = -0.75f;
    const V one = L::set1(1.0f);
    const V f1 = L::add(f, one);
    const V g = L::sub(one, f);
    // ((A * (f + 1) - 5A) * (f + 1) + 8A) * (f + 1) - 4A
    w[0] = L::sub(
        L::mul(L::add(L::mul(L::sub(L::mul(L::set1(a), f1), L::set1(5.0f * a)), f1), L::set1(8.0f * a)), f1),
        L::set1(4.0f * a));
    // ((A + 2) * f - (A + 3)) * f * f + 1
    w[1] = L::add(L::mul(L::mul(L::sub(L::mul(L::set1(a + 2.0f), f), L::set1(a + 3.0f)), f), f), one);
    w[2] = L::add(L::mul(L::mul(L::sub(L::mul(L::set1(a + 2.0f), g), L::set1(a + 3.0f)), g), g), one);
    w[3] = L::sub(L::sub(L::sub(one, w[0]), w[1]), w[2]);
}

// mitchell_axis of the Mitchell kernel: mitchell_far(f + 1), mitchell_near(f),
// mitchell_near(1 - f), and the remainder.
template <class L>
void mitchell_weights(const CubicFamily& k, typename L::V f, typename L::V* w) {
    using V = typename L::V;
    const V one = L::set1(1.0f), sixth = L::set1(1.0f / 6.0f);
    auto near = [&](V x) {
        // ((near3 * x + near2) * x * x + near0) * (1 / 6)
        const V inner = L::mul(L::mul(L::add(L::mul(L::set1(k.near3), x), L::set1(k.near2)), x), x);
        return L::mul(L::add(inner, L::set1(k.near0)), sixth);
    };
    auto far = [&](V x) {
        // (((far3 * x + far2) * x + far1) * x + far0) * (1 / 6)
        V v = L::add(L::mul(L::set1(k.far3), x), L::set1(k.far2));
        v = L::add(L::mul(v, x), L::set1(k.far1));
        v = L::add(L::mul(v, x), L::set1(k.far0));
        return L::mul(v, sixth);
    };
    w[0] = far(L::add(f, one));
    w[1] = near(f);
    w[2] = near(L::sub(one, f));
    w[3] = L::sub(L::sub(L::sub(one, w[0]), w[1]), w[2]);
}

template <class L>
void cubic_group(const Job& j, const Setup& s, int x0, int y, Group<L::lanes>& g) {
    using V = typename L::V;
    using A = Lanes<L>;
    V sx, sy;
    positions<L>(j, x0, y, sx, sy);
    const float w = static_cast<float>(j.width_in), h = static_cast<float>(j.height_in);
    // Some tap inside: strictly between -2 and size + 1.
    const V reaching = A::all(L::gt(sx, L::set1(-2.0f)), L::lt(sx, L::set1(w + 1.0f)),
                              L::gt(sy, L::set1(-2.0f)), L::lt(sy, L::set1(h + 1.0f)));
    const V ix = A::floor(A::tame(sx, -3.0f, w + 3.0f));
    const V iy = A::floor(A::tame(sy, -3.0f, h + 3.0f));
    const V fx = L::sub(sx, ix), fy = L::sub(sy, iy);
    // Taps index - 1 .. index + 2 inside; the last pixel's last tap would read
    // one value past the source, so that pixel counts as an edge.
    const V last_x = L::eq(ix, L::set1(w - 3.0f)), last_y = L::eq(iy, L::set1(h - 3.0f));
    V inside = A::all(L::ge(ix, L::set1(1.0f)), L::le(ix, L::set1(w - 3.0f)), L::ge(iy, L::set1(1.0f)),
                      L::le(iy, L::set1(h - 3.0f)));
    inside = L::and_(L::and_(inside, reaching), L::select(L::and_(last_x, last_y), L::zero(), inside));
    store_kinds<L>(g, A::kind(inside, reaching), ix, iy);
    V wx[4], wy[4];
    if (j.filter == Filter::cubic) {
        cubic_weights<L>(fx, wx);
        cubic_weights<L>(fy, wy);
    } else {
        mitchell_weights<L>(s.cubic, fx, wx);
        mitchell_weights<L>(s.cubic, fy, wy);
    }
    for (int k = 0; k < 4; ++k) {
        L::store(g.wx[k], wx[k]);
        L::store(g.wy[k], wy[k]);
    }
}

// The sixteen-tap sums of the bicubic and Mitchell kernels with every tap
// inside: rows filtered first, then summed from 0.
template <int N>
inline Rgb cubic_inside(const Job& j, const Group<N>& g, int i) {
    const std::int64_t stride = static_cast<std::int64_t>(j.width_in) * 3;
    const float* row = source_at(j, g.ix[i] - 1, g.iy[i] - 1);
    const float w0 = g.wx[0][i], w1 = g.wx[1][i], w2 = g.wx[2][i], w3 = g.wx[3][i];
    Rgb sum = rgb_zero();
    for (int k = 0; k < 4; ++k, row += stride) {
        Rgb h = rgb_add(rgb_mul(rgb_load(row), w0), rgb_mul(rgb_load(row + 3), w1));
        h = rgb_add(h, rgb_mul(rgb_load(row + 6), w2));
        h = rgb_add(h, rgb_mul(rgb_load(row + 9), w3));
        sum = rgb_add(sum, rgb_mul(h, g.wy[k][i]));
    }
    return sum;
}

template <class L>
void cubic_row(const Job& j, const Setup& s, int y, int x_begin, int x_end) {
    constexpr int N = L::lanes;
    Group<N> g;
    const std::int64_t ahead = rows_ahead(j);
    float* row = j.dst + static_cast<std::int64_t>(y) * j.width_out * 3;
    for (int x0 = x_begin; x0 < x_end; x0 += N) {
        cubic_group<L>(j, s, x0, y, g);
        const int n = x_end - x0 < N ? x_end - x0 : N;
        if (g.all_black) {
            store_black(row, x0, n);
            continue;
        }
        if (g.all_inside && x0 + N < j.width_out) {
            for (int i = 0; i < N; ++i) {
                prefetch_ahead(source_at(j, g.ix[i] - 1, g.iy[i] - 1), ahead);
                rgb_store4(row + (x0 + i) * 3, cubic_inside(j, g, i));
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int x = x0 + i;
            if (g.kind[i] == kInside)
                store_pixel(row + x * 3, cubic_inside(j, g, i), x + 1 == j.width_out);
            else if (g.kind[i] == kBlack)
                store_pixel(row + x * 3, rgb_zero(), x + 1 == j.width_out);
            else
                kernel_pixel(j, x, y);
        }
    }
}

// ---- area --------------------------------------------------------------------------

template <class L>
void area_group(const Job& j, const Setup& s, int x0, int y, Group<L::lanes>& g, typename L::V& sx_out,
                typename L::V& sy_out) {
    using V = typename L::V;
    using A = Lanes<L>;
    V sx, sy;
    positions<L>(j, x0, y, sx, sy);
    sx_out = sx;
    sy_out = sy;
    const float w = static_cast<float>(j.width_in), h = static_cast<float>(j.height_in);
    // Footprints that cannot reach the source give black.
    const V rx = L::set1(s.reach_x), ry = L::set1(s.reach_y);
    V reaching = A::all(L::gt(L::add(sx, rx), L::set1(-1.0f)), L::lt(L::sub(sx, rx), L::set1(w)),
                        L::gt(L::add(sy, ry), L::set1(-1.0f)), L::lt(L::sub(sy, ry), L::set1(h)));
    if (!s.reach_finite) reaching = L::zero();
    if (s.nu == 1 && s.nv == 1) {
        // One bilinear sample at s (add_bilinear): inside when its four taps are.
        const V sampled = A::all(L::gt(sx, L::set1(-1.0f)), L::lt(sx, L::set1(w)), L::gt(sy, L::set1(-1.0f)),
                                 L::lt(sy, L::set1(h)));
        const V ix = A::floor(A::tame(sx, -2.0f, w + 2.0f));
        const V iy = A::floor(A::tame(sy, -2.0f, h + 2.0f));
        const V fx = L::sub(sx, ix), fy = L::sub(sy, iy);
        const V last = L::and_(L::eq(ix, L::set1(w - 2.0f)), L::eq(iy, L::set1(h - 2.0f)));
        V inside = A::all(L::ge(ix, L::zero()), L::le(ix, L::set1(w - 2.0f)), L::ge(iy, L::zero()),
                          L::le(iy, L::set1(h - 2.0f)));
        inside = L::and_(L::and_(inside, sampled), L::select(last, L::zero(), inside));
        // Reaching footprints whose sample lies off the source are black too.
        store_kinds<L>(g, A::kind(L::and_(inside, reaching), L::and_(reaching, sampled)), ix, iy);
        L::store(g.wx[0], L::sub(L::set1(1.0f), fx));
        L::store(g.wx[1], fx);
        L::store(g.wy[0], L::sub(L::set1(1.0f), fy));
        L::store(g.wy[1], fy);
        return;
    }
    // Every point inside the source, within the point budget, and clear of
    // the last pixel (whose right tap would read past the source).
    const V hx = L::set1(s.half_x), hy = L::set1(s.half_y);
    V inside = A::all(L::ge(L::sub(sx, hx), L::zero()), L::lt(L::add(sx, hx), L::set1(w - 1.0f)),
                      L::ge(L::sub(sy, hy), L::zero()), L::lt(L::add(sy, hy), L::set1(h - 1.0f)));
    const V near_last =
        L::and_(L::ge(L::add(sx, hx), L::set1(w - 3.0f)), L::ge(L::add(sy, hy), L::set1(h - 3.0f)));
    inside = L::select(near_last, L::zero(), inside);
    if (!s.within_budget) inside = L::zero();
    store_kinds<L>(g, A::kind(L::and_(inside, reaching), reaching), L::zero(), L::zero());
}

// add_bilinear of the area kernel for a sample whose four taps lie inside.
inline Rgb area_sample(const Job& j, const float* top, float wx0, float wx1, float wy0, float wy1) {
    const float* bottom = top + static_cast<std::int64_t>(j.width_in) * 3;
    const Rgb zero = rgb_zero();
    const Rgb upper = rgb_add(rgb_add(zero, rgb_mul(rgb_load(top), wx0)), rgb_mul(rgb_load(top + 3), wx1));
    const Rgb lower =
        rgb_add(rgb_add(zero, rgb_mul(rgb_load(bottom), wx0)), rgb_mul(rgb_load(bottom + 3), wx1));
    const Rgb value = rgb_add(rgb_add(zero, rgb_mul(upper, wy0)), rgb_mul(lower, wy1));
    return rgb_add(zero, value);
}

// The footprint's grid of points, each read by add_bilinear_inside, summed
// row by row from 0, times the mean's factor.
inline Rgb area_footprint(const Job& j, const Setup& s, float src_x, float src_y) {
    const float first_x = src_x - s.lead_ax - s.lead_bx;
    const float first_y = src_y - s.lead_ay - s.lead_by;
    const std::int64_t stride = static_cast<std::int64_t>(j.width_in) * 3;
    const int last_x = j.width_in - 2, last_y = j.height_in - 2;
    Rgb sum = rgb_zero();
    for (int q = 0; q < s.nv; ++q) {
        const float row_x = first_x + q * s.step_bx;
        const float row_y = first_y + q * s.step_by;
        for (int p = 0; p < s.nu; ++p) {
            const float px = row_x + p * s.step_ax;
            const float py = row_y + p * s.step_ay;
            int ix = static_cast<int>(px), iy = static_cast<int>(py);
            ix = ix < 0 ? 0 : (ix > last_x ? last_x : ix);
            iy = iy < 0 ? 0 : (iy > last_y ? last_y : iy);
            const float fx = px - ix, fy = py - iy;
            const float* top = j.src + iy * stride + static_cast<std::int64_t>(ix) * 3;
            const float gx = 1.0f - fx, gy = 1.0f - fy;
            const Rgb upper = rgb_add(rgb_mul(rgb_load(top), gx), rgb_mul(rgb_load(top + 3), fx));
            const Rgb lower =
                rgb_add(rgb_mul(rgb_load(top + stride), gx), rgb_mul(rgb_load(top + stride + 3), fx));
            sum = rgb_add(sum, rgb_add(rgb_mul(upper, gy), rgb_mul(lower, fy)));
        }
    }
    return rgb_mul(sum, s.mean);
}

template <class L>
void area_row(const Job& j, const Setup& s, int y, int x_begin, int x_end) {
    constexpr int N = L::lanes;
    Group<N> g;
    float sx[N], sy[N];
    float* row = j.dst + static_cast<std::int64_t>(y) * j.width_out * 3;
    const bool single = s.nu == 1 && s.nv == 1;
    const std::int64_t ahead = rows_ahead(j);
    for (int x0 = x_begin; x0 < x_end; x0 += N) {
        typename L::V vx, vy;
        area_group<L>(j, s, x0, y, g, vx, vy);
        L::store(sx, vx);
        L::store(sy, vy);
        const int n = x_end - x0 < N ? x_end - x0 : N;
        if (g.all_black) {
            store_black(row, x0, n);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int x = x0 + i;
            const bool last = x + 1 == j.width_out;
            if (g.kind[i] == kBlack) {
                store_pixel(row + x * 3, rgb_zero(), last);
            } else if (g.kind[i] == kEdge) {
                kernel_pixel(j, x, y);
            } else if (single) {
                const float* top = source_at(j, g.ix[i], g.iy[i]);
                prefetch_ahead(top, ahead);
                store_pixel(row + x * 3, area_sample(j, top, g.wx[0][i], g.wx[1][i], g.wy[0][i], g.wy[1][i]),
                            last);
            } else {
                store_pixel(row + x * 3, area_footprint(j, s, sx[i], sy[i]), last);
            }
        }
    }
}

// ---- Lanczos -------------------------------------------------------------------------

// lanczos_affine's sum over the window around (src_x, src_y), whose column
// and row weights are wx[s - x_first] and wy[s - y_first]: taps a or more
// away and taps of weight 0 skipped, the three channels summed in one vector
// tap by tap in the kernel's order, the weights' sum divided out.
inline Rgb lanczos_sum(const Job& j, float src_x, float src_y, const float* wx, const float* wy) {
    const int a = j.a;
    const int ix = static_cast<int>(src_x), iy = static_cast<int>(src_y);  // positive: floor
    const int x_first = ix - a + 1 > 0 ? ix - a + 1 : 0;
    const int x_last = ix + a < j.width_in - 1 ? ix + a : j.width_in - 1;
    const int y_first = iy - a + 1 > 0 ? iy - a + 1 : 0;
    const int y_last = iy + a < j.height_in - 1 ? iy + a : j.height_in - 1;
    Rgb sum = rgb_zero();
    float weight_sum = 0.0f;
    const float fa = static_cast<float>(a);
    for (int sy = y_first; sy <= y_last; ++sy) {
        const float dy = src_y - sy;
        if (std::fabs(dy) >= fa) continue;
        const float wyv = wy[sy - y_first];
        const float* row = j.src + static_cast<std::int64_t>(sy) * j.width_in * 3;
        for (int sx = x_first; sx <= x_last; ++sx) {
            const float dx = src_x - sx;
            if (std::fabs(dx) >= fa) continue;
            const float weight = wx[sx - x_first] * wyv;
            if (weight == 0.0f) continue;
            sum = rgb_add(sum, rgb_mul(rgb_load(row + sx * 3), weight));
            weight_sum += weight;
        }
    }
    if (!(weight_sum > 0.0f)) return rgb_zero();
    return qv::rgb_div(sum, weight_sum);
}

// Windows of up to 16 taps a side: the weights by the kernel text's own lanczos().
inline Rgb lanczos_pixel(const Job& j, float src_x, float src_y) {
    const int a = j.a;
    const int ix = static_cast<int>(src_x), iy = static_cast<int>(src_y);
    const int x_first = ix - a + 1 > 0 ? ix - a + 1 : 0;
    const int x_last = ix + a < j.width_in - 1 ? ix + a : j.width_in - 1;
    const int y_first = iy - a + 1 > 0 ? iy - a + 1 : 0;
    const int y_last = iy + a < j.height_in - 1 ? iy + a : j.height_in - 1;
    float wx[16], wy[16];
    lanczos_weights(src_x, x_first, x_last, a, wx);
    lanczos_weights(src_y, y_first, y_last, a, wy);
    return lanczos_sum(j, src_x, src_y, wx, wy);
}

// sinf(v) for |v| below a few hundred, within a few units in the last place:
// v less the nearest multiple k pi (pi in three parts whose products with
// small k are exact or nearly so), then an odd polynomial of sin on
// [-pi/2, pi/2] (the minimax coefficients of SLEEF's sinf), negated for odd k.
template <class L>
inline typename L::V sin_lanes(typename L::V v) {
    using V = typename L::V;
    const V k = Lanes<L>::floor(L::add(L::mul(v, L::set1(0.318309886f)), L::set1(0.5f)));
    V r = L::sub(v, L::mul(k, L::set1(3.1414794921875f)));
    r = L::sub(r, L::mul(k, L::set1(0.00011315941810607910156f)));
    r = L::sub(r, L::mul(k, L::set1(1.9841872589410058936e-09f)));
    const V r2 = L::mul(r, r);
    V u = L::set1(2.6083159809786593541503e-06f);
    u = L::add(L::mul(u, r2), L::set1(-0.0001981069071916863322258f));
    u = L::add(L::mul(u, r2), L::set1(0.00833307858556509017944336f));
    u = L::add(L::mul(u, r2), L::set1(-0.166666597127914428710938f));
    const V p = L::add(L::mul(r2, L::mul(u, r)), r);
    const V half = L::mul(k, L::set1(0.5f));
    const V odd = L::neq(half, L::trunc_small(half));
    return L::select(odd, L::sub(L::zero(), p), p);
}

// The Lanczos kernel's sinc and lanczos(x, a) for taps less than a away (0
// further out, where the kernel skips the tap): the same float operations
// around sinf.
template <class L>
inline typename L::V sinc_lanes(typename L::V x) {
    const typename L::V pi_x = L::mul(L::set1(3.14159265358979323846f), x);
    return L::select(L::eq(x, L::zero()), L::set1(1.0f), L::div(sin_lanes<L>(pi_x), pi_x));
}

template <class L>
inline typename L::V lanczos_lanes(typename L::V x, float a) {
    using V = typename L::V;
    const V w = L::mul(sinc_lanes<L>(x), sinc_lanes<L>(L::div(x, L::set1(a))));
    return L::select(L::lt(L::abs(x), L::set1(a)), L::select(L::eq(x, L::zero()), L::set1(1.0f), w),
                     L::zero());
}

// Most taps a side whose weights come from the vector lanczos (a <= 4).
constexpr int kLaneTaps = 8;

// The taps of one pixel's window that the kernel adds: columns and rows less
// than a away, with their weights.
struct Window {
    int columns = 0, rows = 0;
    int column[kLaneTaps];  // value offsets into a row
    float wx[kLaneTaps], wy[kLaneTaps];
    const float* row[kLaneTaps];
};

// The window's weights in vectors (sines within a few units in the last
// place of the C library's).
template <class L>
inline void lanczos_window(const Job& j, float src_x, float src_y, Window& w) {
    constexpr int N = L::lanes;
    const int a = j.a, taps = 2 * a;
    const int x_first = static_cast<int>(src_x) - a + 1, y_first = static_cast<int>(src_y) - a + 1;
    const float fa = static_cast<float>(a);
    float wx[kLaneTaps + N], wy[kLaneTaps + N], dx[kLaneTaps + N], dy[kLaneTaps + N];
    for (int t = 0; t < taps; t += N) {
        for (int k = 0; k < N; ++k) {
            dx[t + k] = src_x - static_cast<float>(x_first + t + k);
            dy[t + k] = src_y - static_cast<float>(y_first + t + k);
        }
        L::store(wx + t, lanczos_lanes<L>(L::load(dx + t), fa));
        L::store(wy + t, lanczos_lanes<L>(L::load(dy + t), fa));
    }
    w.columns = w.rows = 0;
    for (int t = 0; t < taps; ++t) {
        if (std::fabs(dx[t]) < fa) {
            w.column[w.columns] = (x_first + t) * 3;
            w.wx[w.columns++] = wx[t];
        }
        if (std::fabs(dy[t]) < fa) {
            w.row[w.rows] = j.src + static_cast<std::int64_t>(y_first + t) * j.width_in * 3;
            w.wy[w.rows++] = wy[t];
        }
    }
}

// lanczos_affine's sums over K windows of the same shape at once, each in
// the kernel's order (rows, then columns; taps of weight 0 skipped): K
// independent chains of additions instead of one.
template <int K>
inline void lanczos_sums(const Window* w, Rgb* result) {
    Rgb sum[K];
    float weight_sum[K];
    for (int p = 0; p < K; ++p) {
        sum[p] = rgb_zero();
        weight_sum[p] = 0.0f;
    }
    for (int r = 0; r < w[0].rows; ++r)
        for (int c = 0; c < w[0].columns; ++c)
            for (int p = 0; p < K; ++p) {
                const float weight = w[p].wx[c] * w[p].wy[r];
                if (weight == 0.0f) continue;
                sum[p] = rgb_add(sum[p], rgb_mul(rgb_load(w[p].row[r] + w[p].column[c]), weight));
                weight_sum[p] += weight;
            }
    for (int p = 0; p < K; ++p)
        result[p] = weight_sum[p] > 0.0f ? qv::rgb_div(sum[p], weight_sum[p]) : rgb_zero();
}

template <class L>
void lanczos_row(const Job& j, const Setup&, int y, int x_begin, int x_end) {
    using V = typename L::V;
    constexpr int N = L::lanes;
    float kind[N], sx[N], sy[N];
    float* row = j.dst + static_cast<std::int64_t>(y) * j.width_out * 3;
    const float margin = static_cast<float>(j.a + 1);
    const float w = static_cast<float>(j.width_in - (j.a + 1)),
                h = static_cast<float>(j.height_in - (j.a + 1));
    const bool in_lanes = j.a <= kLaneTaps / 2;
    for (int x0 = x_begin; x0 < x_end; x0 += N) {
        V vx, vy;
        positions<L>(j, x0, y, vx, vy);
        // Black closer than a + 1 to an edge; the window then lies inside, and
        // a row follows its last row.
        const V black = L::or_(L::or_(L::lt(vx, L::set1(margin)), L::ge(vx, L::set1(w))),
                               L::or_(L::lt(vy, L::set1(margin)), L::ge(vy, L::set1(h))));
        // NaN positions are no black ones; the kernel text takes them.
        const V finite = L::and_(L::eq(vx, vx), L::eq(vy, vy));
        const V kinds =
            L::select(finite, L::set1(static_cast<float>(kInside)), L::set1(static_cast<float>(kEdge)));
        L::store(kind, L::select(black, L::zero(), kinds));
        L::store(sx, vx);
        L::store(sy, vy);
        const int n = x_end - x0 < N ? x_end - x0 : N;
        // Inside pixels in pairs of windows of one shape, two chains at a time.
        Window windows[N];
        Rgb sums[N];
        int pending = -1;
        for (int i = 0; i < n; ++i) {
            if (kind[i] != kInside || !in_lanes) continue;
            lanczos_window<L>(j, sx[i], sy[i], windows[i]);
            if (pending >= 0 && windows[pending].rows == windows[i].rows &&
                windows[pending].columns == windows[i].columns) {
                const Window pair[2] = {windows[pending], windows[i]};
                Rgb two[2];
                lanczos_sums<2>(pair, two);
                sums[pending] = two[0];
                sums[i] = two[1];
                pending = -1;
                continue;
            }
            if (pending >= 0) lanczos_sums<1>(&windows[pending], &sums[pending]);
            pending = i;
        }
        if (pending >= 0) lanczos_sums<1>(&windows[pending], &sums[pending]);
        for (int i = 0; i < n; ++i) {
            const int x = x0 + i;
            const bool last = x + 1 == j.width_out;
            if (kind[i] == kBlack)
                store_pixel(row + x * 3, rgb_zero(), last);
            else if (kind[i] == kInside)
                store_pixel(row + x * 3, in_lanes ? sums[i] : lanczos_pixel(j, sx[i], sy[i]), last);
            else
                kernel_pixel(j, x, y);
        }
    }
}

// ---- rows ------------------------------------------------------------------------------

// Columns of a tile: destination rows are walked a tile at a time, so that
// the source pixels a tile reads stay in the cache from row to row.
constexpr int kTileColumns = 128;

// Asks for the source pixels of the first rows of a tile, which no earlier
// row of the tile asked for (every fourth pixel: a cache line holds five).
inline void warm_up(const Job& j, int first, int last, int x_begin, int x_end) {
    const float w = static_cast<float>(j.width_in), h = static_cast<float>(j.height_in);
    for (int y = first; y < last; ++y)
        for (int x = x_begin; x < x_end; x += 4) {
            const float sx = j.m[0] * x + j.m[1] * y + j.m[2];
            const float sy = j.m[3] * x + j.m[4] * y + j.m[5];
            if (sx >= 0.0f && sx < w && sy >= 0.0f && sy < h)
                prefetch_ahead(source_at(j, static_cast<int>(sx), static_cast<int>(sy)), 0);
        }
}

template <class L>
void rows(const Job& j, const Setup& s, int first, int last) {
    for (int x_begin = 0; x_begin < j.width_out; x_begin += kTileColumns) {
        const int x_end = j.width_out - x_begin < kTileColumns ? j.width_out : x_begin + kTileColumns;
        warm_up(j, first, last - first < kAheadRows ? last : first + kAheadRows, x_begin, x_end);
        for (int y = first; y < last; ++y) {
            switch (j.filter) {
                case Filter::nearest:
                    nearest_row<L>(j, s, y, x_begin, x_end);
                    break;
                case Filter::linear:
                    linear_row<L>(j, s, y, x_begin, x_end);
                    break;
                case Filter::cubic:
                case Filter::mitchell:
                    cubic_row<L>(j, s, y, x_begin, x_end);
                    break;
                case Filter::area:
                    area_row<L>(j, s, y, x_begin, x_end);
                    break;
                case Filter::lanczos:
                    lanczos_row<L>(j, s, y, x_begin, x_end);
                    break;
            }
        }
    }
}

}  // namespace

}  // namespace affine_host
