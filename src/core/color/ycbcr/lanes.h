// Vector bodies of the YCbCr conversions over a lane type of qv/image/simd.h.
//
// Each lane computes what one thread of the kernel text computes, in the same
// order (sums left to right, divisions kept as divisions, the range scalings
// in double), with no contraction into fused multiply-adds. RGB to YCbCr
// clips its input to [0, 1] first as its wrapper does; a BGR side swaps
// channels 0 and 2.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "qv/image/simd.h"

namespace ycbcr_host {

// Pixels [begin, end) of interleaved three-channel float32 images.
using PassFn = void (*)(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool bgr);

enum class Pass { to_ycbcr, to_rgb, full_to_legal, legal_to_full };

PassFn body_base(Pass pass);
PassFn body_avx2(Pass pass);  // null where there is no AVX2 build

namespace {

template <class L>
void to_ycbcr(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool bgr) {
    using V = typename L::V;
    qv::each_vector<L, 3>(src, dst, begin, end, [bgr](const float* in, float* out) {
        V r, g, b;
        L::load3(in, r, g, b);
        if (bgr) std::swap(r, b);
        // NumPy's clip to [0, 1]: NaN and -0.0 pass through.
        const V one = L::set1(1.0f);
        r = L::min(one, L::max(L::zero(), r));
        g = L::min(one, L::max(L::zero(), g));
        b = L::min(one, L::max(L::zero(), b));
        const V luma = L::add(L::add(L::mul(L::set1(0.2126f), r), L::mul(L::set1(0.7152f), g)),
                              L::mul(L::set1(0.0722f), b));
        const V half = L::set1(0.5f);
        const V cb = L::add(L::div(L::sub(b, luma), L::set1(1.8556f)), half);
        const V cr = L::add(L::div(L::sub(r, luma), L::set1(1.5748f)), half);
        L::store3(out, luma, cb, cr);
    });
}

template <class L>
void to_rgb(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool bgr) {
    using V = typename L::V;
    qv::each_vector<L, 3>(src, dst, begin, end, [bgr](const float* in, float* out) {
        V luma, cb, cr;
        L::load3(in, luma, cb, cr);
        const V half = L::set1(0.5f);
        cb = L::sub(cb, half);
        cr = L::sub(cr, half);
        V r = L::add(luma, L::mul(L::set1(1.5748f), cr));
        const V g = L::sub(L::sub(luma, L::mul(L::set1(0.1873f), cb)), L::mul(L::set1(0.4681f), cr));
        V b = L::add(luma, L::mul(L::set1(1.8556f), cb));
        if (bgr) std::swap(r, b);
        L::store3(out, r, g, b);
    });
}

// One channel of a range scaling, in double: ((v - minus) * times) + plus,
// each step taken only where the kernel text has it.
template <class L, bool Minus, bool Plus>
inline typename L::V scale(typename L::V v, double minus, double times, double plus) {
    typename L::D lo, hi;
    L::widen(v, lo, hi);
    auto step = [&](typename L::D x) {
        if (Minus) x = L::dsub(x, L::dset1(minus));
        x = L::dmul(x, L::dset1(times));
        if (Plus) x = L::dadd(x, L::dset1(plus));
        return x;
    };
    return L::narrow(step(lo), step(hi));
}

template <class L>
void full_to_legal(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool) {
    using V = typename L::V;
    qv::each_vector<L, 3>(src, dst, begin, end, [](const float* in, float* out) {
        V y, cb, cr;
        L::load3(in, y, cb, cr);
        L::store3(out, scale<L, false, true>(y, 0.0, 0.856305, 0.062561),
                  scale<L, true, true>(cb, 0.500000, 0.875855, 0.500000),
                  scale<L, true, true>(cr, 0.500000, 0.875855, 0.500000));
    });
}

template <class L>
void legal_to_full(const float* src, float* dst, std::uint64_t begin, std::uint64_t end, bool) {
    using V = typename L::V;
    qv::each_vector<L, 3>(src, dst, begin, end, [](const float* in, float* out) {
        V y, cb, cr;
        L::load3(in, y, cb, cr);
        L::store3(out, scale<L, true, false>(y, 0.062561, 1.167808, 0.0),
                  scale<L, true, true>(cb, 0.500000, 1.141741, 0.500000),
                  scale<L, true, true>(cr, 0.500000, 1.141741, 0.500000));
    });
}

template <class L>
PassFn body_for(Pass pass) {
    switch (pass) {
        case Pass::to_ycbcr:
            return &to_ycbcr<L>;
        case Pass::to_rgb:
            return &to_rgb<L>;
        case Pass::full_to_legal:
            return &full_to_legal<L>;
        default:
            return &legal_to_full<L>;
    }
}

}  // namespace

}  // namespace ycbcr_host
