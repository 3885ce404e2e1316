// Vector bodies of the HSV conversions over a lane type of qv/image/simd.h.
//
// Each lane computes what one thread of the kernel text computes, operation
// for operation: the kernels' branches become selects between values computed
// the same way, fmaxf/fminf keep CUDA's NaN rule, nothing is contracted. The
// wrapper steps are fused in: values are clipped to [0, 1] as to_float32 does
// (NaN and -0.0 pass through), and a BGR side swaps channels 0 and 2.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "qv/image/simd.h"

namespace hsv_host {

// Pixels [begin, end) of interleaved three-channel float32 images.
using ToHsvFn = void (*)(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool bgr);
// As ToHsvFn; returns true when some hue read was NaN.
using ToRgbFn = bool (*)(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool bgr);

struct Bodies {
    ToHsvFn to_hsv;
    ToRgbFn to_rgb;
};
Bodies bodies_base();
Bodies bodies_avx2();  // null members where there is no AVX2 build

namespace {

template <class L>
struct Ops {
    using V = typename L::V;
    // NumPy's clip to [0, 1]: NaN and -0.0 pass through.
    static V clip(V v) { return L::min(L::set1(1.0f), L::max(L::zero(), v)); }
    // CUDA's fmaxf / fminf: a NaN operand gives the other one.
    static V fmax(V a, V b) { return L::select(L::unord(b, b), a, L::max(a, b)); }
    static V fmin(V a, V b) { return L::select(L::unord(b, b), a, L::min(a, b)); }
};

template <class L>
inline void hsv_of(typename L::V r, typename L::V g, typename L::V b, typename L::V& h_out,
                   typename L::V& s_out, typename L::V& v_out) {
    using O = Ops<L>;
    using V = typename L::V;
    const V zero = L::zero();
    const V maxc = O::fmax(r, O::fmax(g, b));
    const V minc = O::fmin(r, O::fmin(g, b));
    const V delta = L::sub(maxc, minc);
    const V s = L::select(L::eq(maxc, zero), zero, L::div(delta, maxc));
    // One division per lane: the numerator and offset of the branch it takes.
    const V red = L::eq(r, maxc), green = L::eq(g, maxc);
    const V numerator = L::select(red, L::sub(g, b), L::select(green, L::sub(b, r), L::sub(r, g)));
    const V quotient = L::div(numerator, delta);
    V h = L::select(red, quotient,
                    L::select(green, L::add(L::set1(2.0f), quotient), L::add(L::set1(4.0f), quotient)));
    h = L::mul(h, L::set1(60.0f));
    h = L::select(L::lt(h, zero), L::add(h, L::set1(360.0f)), h);
    h = L::select(L::gt(delta, zero), h, zero);
    h_out = L::div(h, L::set1(360.0f));
    s_out = s;
    v_out = maxc;
}

template <class L>
void to_hsv(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool bgr) {
    using V = typename L::V;
    qv::each_vector<L, 3>(src, dst, begin, end, [bgr](const float* in, float* out) {
        V r, g, b;
        L::load3(in, r, g, b);
        if (bgr) std::swap(r, b);
        V h, s, v;
        hsv_of<L>(Ops<L>::clip(r), Ops<L>::clip(g), Ops<L>::clip(b), h, s, v);
        L::store3(out, h, s, v);
    });
}

// fmodf(h, 360) in the lanes where |h| is not below 360 (or h is NaN).
template <class L>
inline typename L::V wrap_turns(typename L::V h) {
    const auto special = L::ge(L::abs(h), L::set1(360.0f));
    const auto nan = L::unord(h, h);
    if (!L::any(L::or_(special, nan))) return h;
    float lanes[L::lanes];
    L::store(lanes, h);
    for (int k = 0; k < L::lanes; ++k)
        if (!(lanes[k] < 360.0f && lanes[k] > -360.0f)) lanes[k] = ::fmodf(lanes[k], 360.0f);
    return L::load(lanes);
}

template <class L>
inline void rgb_of(typename L::V hue, typename L::V s, typename L::V v, typename L::V& r_out,
                   typename L::V& g_out, typename L::V& b_out) {
    using V = typename L::V;
    const V zero = L::zero(), one = L::set1(1.0f);
    V h = L::mul(hue, L::set1(360.0f));
    const V c = L::mul(v, s);
    h = wrap_turns<L>(h);
    h = L::select(L::lt(h, zero), L::add(h, L::set1(360.0f)), h);
    const V hp = L::div(h, L::set1(60.0f));
    // hp is not negative here, so truncation is floorf.
    const V folded = L::sub(hp, L::mul(L::set1(2.0f), L::trunc_small(L::mul(hp, L::set1(0.5f)))));
    const V mod2 = L::select(L::lt(hp, L::set1(2.0f)), hp, folded);
    const V x = L::mul(c, L::sub(one, L::abs(L::sub(mod2, one))));
    const V m = L::sub(v, c);
    V sector[6];
    for (int k = 0; k < 6; ++k)
        sector[k] =
            L::and_(L::ge(hp, L::set1(static_cast<float>(k))), L::lt(hp, L::set1(static_cast<float>(k + 1))));
    const V r = L::select(L::or_(sector[0], sector[5]), c, L::select(L::or_(sector[1], sector[4]), x, zero));
    const V g = L::select(L::or_(sector[1], sector[2]), c, L::select(L::or_(sector[0], sector[3]), x, zero));
    const V b = L::select(L::or_(sector[3], sector[4]), c, L::select(L::or_(sector[2], sector[5]), x, zero));
    r_out = L::add(r, m);
    g_out = L::add(g, m);
    b_out = L::add(b, m);
}

template <class L>
bool to_rgb(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool bgr) {
    using V = typename L::V;
    bool nan_hue = false;
    qv::each_vector<L, 3>(src, dst, begin, end, [bgr, &nan_hue](const float* in, float* out) {
        V h, s, v;
        L::load3(in, h, s, v);
        h = Ops<L>::clip(h);
        nan_hue = nan_hue || L::any(L::unord(h, h));
        V r, g, b;
        rgb_of<L>(h, Ops<L>::clip(s), Ops<L>::clip(v), r, g, b);
        if (bgr) std::swap(r, b);
        L::store3(out, r, g, b);
    });
    return nan_hue;
}

template <class L>
Bodies bodies_for() {
    return Bodies{&to_hsv<L>, &to_rgb<L>};
}

}  // namespace

}  // namespace hsv_host
