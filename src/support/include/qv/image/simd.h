// Vector arithmetic on float32 lanes for hot loops, with an AVX2 build chosen
// at run time.
//
// A hot loop is written once as a template over a lane type (F32x4 on every
// x86-64 processor, F32x8 where AVX2 runs, F32x1 elsewhere) and instantiated
// twice: with F32Base in an ordinary source file and with F32x8 in a source
// file named *_avx2.cpp, which the build compiles for AVX2 (see CMakeLists).
// The caller picks one with simd_level(). Every operation is the IEEE float
// operation of its scalar twin (add, sub, mul and div round once; no fused
// multiply-add), so each lane gives the bits of the plain C++ arithmetic.
//
//   min(a, b) is `a < b ? a : b` and max(a, b) is `a > b ? a : b` per lane:
//   when either operand is NaN the result is b.
//   Comparisons give masks (all bits set where true); neq is true where
//   either operand is NaN, like C's !=, the others are false there.
//   unord(a, b) is true where either operand is NaN.
//   select(m, a, b) is `m ? a : b` per lane.
//   store_int(p, v) stores the truncations of values within int range.
//   gather3(base, pixel, a, b, c) reads the three interleaved values of
//   pixel `pixel` (a whole number in [0, 2^24)) per lane.
//
// Code in an *_avx2.cpp file keeps its functions in an unnamed namespace (or
// in templates over F32x8) and calls no out-of-line library code, so no
// function compiled for AVX2 can stand in for a baseline one at link time.
// (An older style, still used by the blur, marks wrappers QV_TARGET_AVX2.)
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define QV_X86_64 1
#include <immintrin.h>
#else
#define QV_X86_64 0
#endif

#if QV_X86_64 && defined(_MSC_VER)
#include <intrin.h>
#endif

#if QV_X86_64 && defined(__GNUC__) && !defined(__clang__)
// Templates that call F32x8 operations are compiled for the baseline too;
// only their inlined copies inside AVX2 wrappers ever run, so the ABI note
// about AVX vectors in baseline code does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#if QV_X86_64 && (defined(__GNUC__) || defined(__clang__))
#define QV_TARGET_AVX2 __attribute__((target("avx2,f16c")))
#define QV_FLATTEN __attribute__((flatten))
#else
#define QV_TARGET_AVX2
#define QV_FLATTEN
#endif

#define QV_HAVE_AVX2_BUILD QV_X86_64

namespace qv {

// True where the AVX2 builds may run (the processor and the OS support AVX2
// and the half-float conversions that come with it).
inline bool cpu_has_avx2() {
#if QV_X86_64 && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    return has;
#elif QV_X86_64 && defined(_MSC_VER)
    static const bool has = [] {
        int info[4];
        __cpuid(info, 0);
        if (info[0] < 7) return false;
        __cpuid(info, 1);
        const bool os_saves_ymm = (info[2] & (1 << 27)) != 0 && (_xgetbv(0) & 6) == 6;
        const bool f16c = (info[2] & (1 << 29)) != 0;
        __cpuidex(info, 7, 0);
        return os_saves_ymm && f16c && (info[1] & (1 << 5)) != 0;
    }();
    return has;
#else
    return false;
#endif
}

enum class SimdLevel { baseline, avx2 };

// The level host paths run at: AVX2 where cpu_has_avx2(), unless the
// environment variable QUORVEL_SIMD is "baseline" (read at every call; the
// tests use it to run both builds).
SimdLevel simd_level();

// One float per lane group: the portable fallback.
struct F32x1 {
    using V = float;
    using D = double;
    static constexpr int lanes = 1;
    static constexpr bool has_half = false;
    static V zero() { return 0.0f; }
    static V set1(float v) { return v; }
    static V load(const float* p) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V min(V a, V b) { return a < b ? a : b; }
    static V max(V a, V b) { return a > b ? a : b; }
    static V mask(bool m) {
        std::uint32_t bits = m ? 0xffffffffu : 0u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    static bool truth(V m) {
        std::uint32_t bits;
        std::memcpy(&bits, &m, sizeof bits);
        return bits != 0;
    }
    static V lt(V a, V b) { return mask(a < b); }
    static V le(V a, V b) { return mask(a <= b); }
    static V gt(V a, V b) { return mask(a > b); }
    static V ge(V a, V b) { return mask(a >= b); }
    static V eq(V a, V b) { return mask(a == b); }
    static V neq(V a, V b) { return mask(a != b); }
    static V unord(V a, V b) { return mask(a != a || b != b); }
    static V and_(V a, V b) { return mask(truth(a) && truth(b)); }
    static V or_(V a, V b) { return mask(truth(a) || truth(b)); }
    static V select(V m, V a, V b) { return truth(m) ? a : b; }
    static bool any(V m) { return truth(m); }
    static V abs(V a) { return std::fabs(a); }
    // (float)(int)v for |v| < 2^31.
    static V trunc_small(V v) { return static_cast<float>(static_cast<int>(v)); }
    // The truncation of values within int range, as ints.
    static void store_int(std::int32_t* p, V v) { *p = static_cast<std::int32_t>(v); }
    static void gather3(const float* base, V pixel, V& a, V& b, V& c) {
        const float* p = base + 3 * static_cast<std::int64_t>(pixel);
        a = p[0];
        b = p[1];
        c = p[2];
    }
    static V load_u8(const std::uint8_t* p) { return static_cast<float>(*p); }
    static V load_u16(const std::uint16_t* p) { return static_cast<float>(*p); }
    // Values already in [0, 255] (or [0, 65535]), truncated.
    static void store_u8(std::uint8_t* p, V v) { *p = static_cast<std::uint8_t>(v); }
    static void store_u16(std::uint16_t* p, V v) { *p = static_cast<std::uint16_t>(v); }
    static void load3(const float* p, V& a, V& b, V& c) {
        a = p[0];
        b = p[1];
        c = p[2];
    }
    static void store3(float* p, V a, V b, V c) {
        p[0] = a;
        p[1] = b;
        p[2] = c;
    }
    static void widen(V v, D& lo, D& hi) { lo = hi = static_cast<double>(v); }
    static V narrow(D lo, D) { return static_cast<float>(lo); }
    static D dset1(double v) { return v; }
    static D dadd(D a, D b) { return a + b; }
    static D dsub(D a, D b) { return a - b; }
    static D dmul(D a, D b) { return a * b; }
};

#if QV_X86_64
struct F32x4 {
    using V = __m128;
    using D = __m128d;
    static constexpr int lanes = 4;
    static constexpr bool has_half = false;  // no float16 conversion below AVX2
    static V zero() { return _mm_setzero_ps(); }
    static V set1(float v) { return _mm_set1_ps(v); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    static V lt(V a, V b) { return _mm_cmplt_ps(a, b); }
    static V le(V a, V b) { return _mm_cmple_ps(a, b); }
    static V gt(V a, V b) { return _mm_cmpgt_ps(a, b); }
    static V ge(V a, V b) { return _mm_cmpge_ps(a, b); }
    static V eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
    static V neq(V a, V b) { return _mm_cmpneq_ps(a, b); }
    static V unord(V a, V b) { return _mm_cmpunord_ps(a, b); }
    static V and_(V a, V b) { return _mm_and_ps(a, b); }
    static V or_(V a, V b) { return _mm_or_ps(a, b); }
    static V select(V m, V a, V b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static bool any(V m) { return _mm_movemask_ps(m) != 0; }
    static V abs(V a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static V trunc_small(V v) { return _mm_cvtepi32_ps(_mm_cvttps_epi32(v)); }
    static void store_int(std::int32_t* p, V v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_cvttps_epi32(v));
    }
    static void gather3(const float* base, V pixel, V& a, V& b, V& c) {
        alignas(16) std::int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_cvttps_epi32(pixel));
        const float* p[4];
        for (int i = 0; i < 4; ++i) p[i] = base + 3 * static_cast<std::int64_t>(at[i]);
        a = _mm_setr_ps(p[0][0], p[1][0], p[2][0], p[3][0]);
        b = _mm_setr_ps(p[0][1], p[1][1], p[2][1], p[3][1]);
        c = _mm_setr_ps(p[0][2], p[1][2], p[2][2], p[3][2]);
    }
    static V load_u8(const std::uint8_t* p) {
        int word;
        std::memcpy(&word, p, sizeof word);
        const __m128i zero = _mm_setzero_si128();
        __m128i v = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero));
    }
    static V load_u16(const std::uint16_t* p) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
    }
    static void store_u8(std::uint8_t* p, V v) {
        __m128i i = _mm_cvttps_epi32(v);
        i = _mm_packs_epi32(i, i);
        i = _mm_packus_epi16(i, i);
        int word = _mm_cvtsi128_si32(i);
        std::memcpy(p, &word, sizeof word);
    }
    static void store_u16(std::uint16_t* p, V v) {
        // Signed saturation of values shifted by 32768, shifted back.
        __m128i i = _mm_sub_epi32(_mm_cvttps_epi32(v), _mm_set1_epi32(32768));
        i = _mm_xor_si128(_mm_packs_epi32(i, i), _mm_set1_epi16(static_cast<short>(0x8000)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), i);
    }
    // Three interleaved values of four pixels (v0 v1 v2 v0 ...) into three vectors.
    static void split3(V x, V y, V z, V& a, V& b, V& c) {
        // x = a0 b0 c0 a1, y = b1 c1 a2 b2, z = c2 a3 b3 c3
        const V t = _mm_shuffle_ps(y, z, _MM_SHUFFLE(0, 1, 0, 2));  // a2 . a3 .
        a = _mm_shuffle_ps(x, t, _MM_SHUFFLE(2, 0, 3, 0));
        const V u = _mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 1));  // b0 . b1 .
        const V w = _mm_shuffle_ps(y, z, _MM_SHUFFLE(0, 2, 0, 3));  // b2 . b3 .
        b = _mm_shuffle_ps(u, w, _MM_SHUFFLE(2, 0, 2, 0));
        const V s = _mm_shuffle_ps(x, y, _MM_SHUFFLE(0, 1, 0, 2));  // c0 . c1 .
        c = _mm_shuffle_ps(s, z, _MM_SHUFFLE(3, 0, 2, 0));
    }
    static void join3(V a, V b, V c, V& x, V& y, V& z) {
        const V ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 0));  // a0 a0 b0 b0
        const V ca = _mm_shuffle_ps(c, a, _MM_SHUFFLE(0, 1, 0, 0));  // c0 c0 a1 a0
        x = _mm_shuffle_ps(ab, ca, _MM_SHUFFLE(2, 0, 2, 0));
        const V bc = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 1));   // b1 b0 c1 c0
        const V ab2 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 2, 0, 2));  // a2 a0 b2 b0
        y = _mm_shuffle_ps(bc, ab2, _MM_SHUFFLE(2, 0, 2, 0));
        const V ca3 = _mm_shuffle_ps(c, a, _MM_SHUFFLE(0, 3, 0, 2));  // c2 c0 a3 a0
        const V bc3 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 3, 0, 3));  // b3 b0 c3 c0
        z = _mm_shuffle_ps(ca3, bc3, _MM_SHUFFLE(2, 0, 2, 0));
    }
    static void load3(const float* p, V& a, V& b, V& c) {
        split3(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8), a, b, c);
    }
    static void store3(float* p, V a, V b, V c) {
        V x, y, z;
        join3(a, b, c, x, y, z);
        _mm_storeu_ps(p, x);
        _mm_storeu_ps(p + 4, y);
        _mm_storeu_ps(p + 8, z);
    }
    static void widen(V v, D& lo, D& hi) {
        lo = _mm_cvtps_pd(v);
        hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    }
    static V narrow(D lo, D hi) { return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)); }
    static D dset1(double v) { return _mm_set1_pd(v); }
    static D dadd(D a, D b) { return _mm_add_pd(a, b); }
    static D dsub(D a, D b) { return _mm_sub_pd(a, b); }
    static D dmul(D a, D b) { return _mm_mul_pd(a, b); }
};

struct F32x8 {
    using V = __m256;
    using D = __m256d;
    static constexpr int lanes = 8;
    static constexpr bool has_half = true;
    QV_TARGET_AVX2 static V zero() { return _mm256_setzero_ps(); }
    QV_TARGET_AVX2 static V set1(float v) { return _mm256_set1_ps(v); }
    QV_TARGET_AVX2 static V load(const float* p) { return _mm256_loadu_ps(p); }
    QV_TARGET_AVX2 static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    QV_TARGET_AVX2 static V add(V a, V b) { return _mm256_add_ps(a, b); }
    QV_TARGET_AVX2 static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    QV_TARGET_AVX2 static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    QV_TARGET_AVX2 static V div(V a, V b) { return _mm256_div_ps(a, b); }
    QV_TARGET_AVX2 static V min(V a, V b) { return _mm256_min_ps(a, b); }
    QV_TARGET_AVX2 static V max(V a, V b) { return _mm256_max_ps(a, b); }
    QV_TARGET_AVX2 static V lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    QV_TARGET_AVX2 static V le(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    QV_TARGET_AVX2 static V gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    QV_TARGET_AVX2 static V ge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    QV_TARGET_AVX2 static V eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    QV_TARGET_AVX2 static V neq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); }
    QV_TARGET_AVX2 static V and_(V a, V b) { return _mm256_and_ps(a, b); }
    QV_TARGET_AVX2 static V or_(V a, V b) { return _mm256_or_ps(a, b); }
    QV_TARGET_AVX2 static V select(V m, V a, V b) { return _mm256_blendv_ps(b, a, m); }
    QV_TARGET_AVX2 static bool any(V m) { return _mm256_movemask_ps(m) != 0; }
    QV_TARGET_AVX2 static V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    QV_TARGET_AVX2 static V trunc_small(V v) { return _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v)); }
    QV_TARGET_AVX2 static void store_int(std::int32_t* p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_cvttps_epi32(v));
    }
    QV_TARGET_AVX2 static void gather3(const float* base, V pixel, V& a, V& b, V& c) {
        const __m256i i = _mm256_cvttps_epi32(pixel);
        const __m256i at = _mm256_add_epi32(i, _mm256_add_epi32(i, i));
        a = _mm256_i32gather_ps(base, at, 4);
        b = _mm256_i32gather_ps(base + 1, at, 4);
        c = _mm256_i32gather_ps(base + 2, at, 4);
    }
    QV_TARGET_AVX2 static V load_u8(const std::uint8_t* p) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v));
    }
    QV_TARGET_AVX2 static V load_u16(const std::uint16_t* p) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(v));
    }
    QV_TARGET_AVX2 static void store_u8(std::uint8_t* p, V v) {
        __m256i i = _mm256_cvttps_epi32(v);
        __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
    }
    QV_TARGET_AVX2 static void store_u16(std::uint16_t* p, V v) {
        __m256i i = _mm256_cvttps_epi32(v);
        __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
    }
    // float16 bits rounded to nearest even (NaN comes out quieted).
    QV_TARGET_AVX2 static void store_half(std::uint16_t* p, V v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    QV_TARGET_AVX2 static V unord(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    // Each 128-bit half holds four pixels: pixels 0-3 in the low halves,
    // 4-7 in the high ones, split and joined as F32x4 does.
    QV_TARGET_AVX2 static V halves(const float* lo, const float* hi) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
    }
    QV_TARGET_AVX2 static void load3(const float* p, V& a, V& b, V& c) {
        const V x = halves(p, p + 12), y = halves(p + 4, p + 16), z = halves(p + 8, p + 20);
        const V t = _mm256_shuffle_ps(y, z, _MM_SHUFFLE(0, 1, 0, 2));
        a = _mm256_shuffle_ps(x, t, _MM_SHUFFLE(2, 0, 3, 0));
        const V u = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 1));
        const V w = _mm256_shuffle_ps(y, z, _MM_SHUFFLE(0, 2, 0, 3));
        b = _mm256_shuffle_ps(u, w, _MM_SHUFFLE(2, 0, 2, 0));
        const V s = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(0, 1, 0, 2));
        c = _mm256_shuffle_ps(s, z, _MM_SHUFFLE(3, 0, 2, 0));
    }
    QV_TARGET_AVX2 static void store3(float* p, V a, V b, V c) {
        const V ab = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 0));
        const V ca = _mm256_shuffle_ps(c, a, _MM_SHUFFLE(0, 1, 0, 0));
        const V x = _mm256_shuffle_ps(ab, ca, _MM_SHUFFLE(2, 0, 2, 0));
        const V bc = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 1));
        const V ab2 = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 2, 0, 2));
        const V y = _mm256_shuffle_ps(bc, ab2, _MM_SHUFFLE(2, 0, 2, 0));
        const V ca3 = _mm256_shuffle_ps(c, a, _MM_SHUFFLE(0, 3, 0, 2));
        const V bc3 = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(0, 3, 0, 3));
        const V z = _mm256_shuffle_ps(ca3, bc3, _MM_SHUFFLE(2, 0, 2, 0));
        _mm_storeu_ps(p, _mm256_castps256_ps128(x));
        _mm_storeu_ps(p + 4, _mm256_castps256_ps128(y));
        _mm_storeu_ps(p + 8, _mm256_castps256_ps128(z));
        _mm_storeu_ps(p + 12, _mm256_extractf128_ps(x, 1));
        _mm_storeu_ps(p + 16, _mm256_extractf128_ps(y, 1));
        _mm_storeu_ps(p + 20, _mm256_extractf128_ps(z, 1));
    }
    QV_TARGET_AVX2 static void widen(V v, D& lo, D& hi) {
        lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    }
    QV_TARGET_AVX2 static V narrow(D lo, D hi) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
    }
    QV_TARGET_AVX2 static D dset1(double v) { return _mm256_set1_pd(v); }
    QV_TARGET_AVX2 static D dadd(D a, D b) { return _mm256_add_pd(a, b); }
    QV_TARGET_AVX2 static D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
    QV_TARGET_AVX2 static D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
};

using F32Base = F32x4;
#else
using F32Base = F32x1;
#endif

// Runs step(in, out) over items [begin, end) of `width` values each, a
// vector's worth of items (L::lanes) at a time; the last partial vector goes
// through zero-padded copies, so every item takes the same operations and
// nothing is read or written past `end`.
template <class L, int Width, class In, class Out, class Step>
inline void each_vector(const In* in, Out* out, std::uint64_t begin, std::uint64_t end, Step step) {
    constexpr int n = L::lanes;
    std::uint64_t i = begin;
    for (; i + n <= end; i += n) step(in + Width * i, out + Width * i);
    if (i == end) return;
    In padded_in[Width * n] = {};
    Out padded_out[Width * n] = {};
    std::memcpy(padded_in, in + Width * i, (end - i) * Width * sizeof(In));
    step(padded_in, padded_out);
    std::memcpy(out + Width * i, padded_out, (end - i) * Width * sizeof(Out));
}

}  // namespace qv
