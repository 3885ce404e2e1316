// One pixel's three float32 channels as one vector, for host passes that
// gather pixels from scattered places (warps, lookup tables) and combine them
// with per-pixel weights: every channel takes the same IEEE operation as the
// scalar code of a kernel thread (no contraction), so each channel gives the
// bits of that code.
//
// Like the lane bodies that use it, this header keeps its functions in an
// unnamed namespace: each build (baseline, AVX2) gets its own copies.
#pragma once

#include <cstring>

#include "qv/image/simd.h"

namespace qv {
namespace {

#if QV_X86_64
// Lanes 0..2 hold the channels; lane 3 carries whatever follows in memory.
struct Rgb {
    __m128 v;
};
inline Rgb rgb_zero() { return {_mm_setzero_ps()}; }
// Reads four floats: p[3] must be readable.
inline Rgb rgb_load(const float* p) { return {_mm_loadu_ps(p)}; }
// Reads p[0..2] only. The two-float halves move as 64-bit integers: the
// double forms (_mm_load_sd, _mm_store_sd) dereference a double*, undefined
// at the 4-byte alignment of float pixels.
inline Rgb rgb_load3(const float* p) {
    const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    return {_mm_movelh_ps(low, _mm_load_ss(p + 2))};
}
inline Rgb rgb_add(Rgb a, Rgb b) { return {_mm_add_ps(a.v, b.v)}; }
inline Rgb rgb_mul(Rgb a, float w) { return {_mm_mul_ps(a.v, _mm_set1_ps(w))}; }
inline Rgb rgb_mul(float w, Rgb a) { return {_mm_mul_ps(_mm_set1_ps(w), a.v)}; }
inline Rgb rgb_div(Rgb a, float d) { return {_mm_div_ps(a.v, _mm_set1_ps(d))}; }
// Writes four floats (p[3] is overwritten).
inline void rgb_store4(float* p, Rgb a) { _mm_storeu_ps(p, a.v); }
inline void rgb_store3(float* p, Rgb a) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(a.v));
    _mm_store_ss(p + 2, _mm_movehl_ps(a.v, a.v));
}
#else
struct Rgb {
    float v[3];
};
inline Rgb rgb_zero() { return {{0.0f, 0.0f, 0.0f}}; }
inline Rgb rgb_load(const float* p) { return {{p[0], p[1], p[2]}}; }
inline Rgb rgb_load3(const float* p) { return {{p[0], p[1], p[2]}}; }
inline Rgb rgb_add(Rgb a, Rgb b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2]}}; }
inline Rgb rgb_mul(Rgb a, float w) { return {{a.v[0] * w, a.v[1] * w, a.v[2] * w}}; }
inline Rgb rgb_mul(float w, Rgb a) { return {{w * a.v[0], w * a.v[1], w * a.v[2]}}; }
inline Rgb rgb_div(Rgb a, float d) { return {{a.v[0] / d, a.v[1] / d, a.v[2] / d}}; }
inline void rgb_store4(float* p, Rgb a) { std::memcpy(p, a.v, 3 * sizeof(float)); }
inline void rgb_store3(float* p, Rgb a) { std::memcpy(p, a.v, 3 * sizeof(float)); }
#endif

}  // namespace
}  // namespace qv
