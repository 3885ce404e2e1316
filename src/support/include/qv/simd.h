// Vector arithmetic on float32 lanes for hot loops, with an AVX2 build chosen
// at run time.
//
// A hot loop is written once as a template over a lane type (F32x4 on every
// x86-64 processor, F32x8 where AVX2 runs, F32x1 elsewhere) and instantiated
// inside two wrappers: a plain one and one marked QV_TARGET_AVX2 QV_FLATTEN,
// picked with cpu_has_avx2(). Every operation is the IEEE float operation of
// its scalar twin (add, mul and div round once; no fused multiply-add), so
// each lane gives the bits of the plain C++ arithmetic.
//
//   min(a, b) is `a < b ? a : b` and max(a, b) is `a > b ? a : b` per lane:
//   when either operand is NaN the result is b.
#pragma once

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
#define QV_TARGET_AVX2 __attribute__((target("avx2")))
#define QV_FLATTEN __attribute__((flatten))
#else
#define QV_TARGET_AVX2
#define QV_FLATTEN
#endif

#define QV_HAVE_AVX2_BUILD QV_X86_64

namespace qv {

// True where the AVX2 builds may run (the processor and the OS support them).
inline bool cpu_has_avx2() {
#if QV_X86_64 && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#elif QV_X86_64 && defined(_MSC_VER)
    static const bool has = [] {
        int info[4];
        __cpuid(info, 0);
        if (info[0] < 7) return false;
        __cpuid(info, 1);
        const bool os_saves_ymm = (info[2] & (1 << 27)) != 0 && (_xgetbv(0) & 6) == 6;
        __cpuidex(info, 7, 0);
        return os_saves_ymm && (info[1] & (1 << 5)) != 0;
    }();
    return has;
#else
    return false;
#endif
}

// One float per lane group: the portable fallback.
struct F32x1 {
    using V = float;
    static constexpr int lanes = 1;
    static V zero() { return 0.0f; }
    static V set1(float v) { return v; }
    static V load(const float* p) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static V add(V a, V b) { return a + b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V min(V a, V b) { return a < b ? a : b; }
    static V max(V a, V b) { return a > b ? a : b; }
};

#if QV_X86_64
struct F32x4 {
    using V = __m128;
    static constexpr int lanes = 4;
    static V zero() { return _mm_setzero_ps(); }
    static V set1(float v) { return _mm_set1_ps(v); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
};

struct F32x8 {
    using V = __m256;
    static constexpr int lanes = 8;
    QV_TARGET_AVX2 static V zero() { return _mm256_setzero_ps(); }
    QV_TARGET_AVX2 static V set1(float v) { return _mm256_set1_ps(v); }
    QV_TARGET_AVX2 static V load(const float* p) { return _mm256_loadu_ps(p); }
    QV_TARGET_AVX2 static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    QV_TARGET_AVX2 static V add(V a, V b) { return _mm256_add_ps(a, b); }
    QV_TARGET_AVX2 static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    QV_TARGET_AVX2 static V div(V a, V b) { return _mm256_div_ps(a, b); }
    QV_TARGET_AVX2 static V min(V a, V b) { return _mm256_min_ps(a, b); }
    QV_TARGET_AVX2 static V max(V a, V b) { return _mm256_max_ps(a, b); }
};

using F32Base = F32x4;
#else
using F32Base = F32x1;
#endif

}  // namespace qv
