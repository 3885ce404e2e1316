// Inline, exact versions of the CUDA math the kernels use most.
//
// Baseline x86-64 has no rounding instruction, so floorf and friends are
// library calls there, and fminf/fmaxf are calls because of their NaN rules.
// Per simulated GPU thread that cost dominates small kernels. These versions
// give the same results bit for bit (signed zeros and NaN included) without
// a call. The generated kernel headers map the CUDA names onto them only
// inside kernel text (cuda_math_names.h), so other code is unaffected.
#pragma once

#include <climits>
#include <cmath>

namespace qv::cuda {

// |x| at or above these holds an integer value already (or is inf / NaN).
constexpr float kFloatIntegral = 8388608.0f;            // 2^23
constexpr double kDoubleIntegral = 4503599627370496.0;  // 2^52

// fminf / fmaxf: a NaN operand gives the other operand.
template <class T>
inline T fmin_f(T a, T b) {
    return (a < b || b != b) ? a : b;
}
template <class T>
inline T fmax_f(T a, T b) {
    return (a > b || b != b) ? a : b;
}

template <class T, class I>
inline T trunc_via(T x, T integral) {
    if (!(std::fabs(x) < integral)) return x;
    return std::copysign(static_cast<T>(static_cast<I>(x)), x);
}

inline float trunc_f(float x) { return trunc_via<float, int>(x, kFloatIntegral); }
inline double trunc_d(double x) { return trunc_via<double, long long>(x, kDoubleIntegral); }

template <class T>
inline T floor_via(T x, T t) {
    return (t > x) ? std::copysign(t - T(1), x) : t;
}
template <class T>
inline T ceil_via(T x, T t) {
    return (t < x) ? std::copysign(t + T(1), x) : t;
}

inline float floor_f(float x) { return floor_via(x, trunc_f(x)); }
inline float ceil_f(float x) { return ceil_via(x, trunc_f(x)); }
inline double floor_d(double x) { return floor_via(x, trunc_d(x)); }
inline double ceil_d(double x) { return ceil_via(x, trunc_d(x)); }

// floor and ceil keep the overloads C++ gives them: float in, float out.
inline float floor_any(float x) { return floor_f(x); }
inline double floor_any(double x) { return floor_d(x); }
inline float ceil_any(float x) { return ceil_f(x); }
inline double ceil_any(double x) { return ceil_d(x); }

// Half-way cases away from zero.
inline float round_f(float x) {
    float t = trunc_f(x);
    if (std::fabs(x - t) >= 0.5f) t += std::copysign(1.0f, x);
    return std::copysign(t, x);
}

// Half-way cases to even (the default rounding mode).
template <class T>
inline T rint_via(T x, T integral) {
    if (!(std::fabs(x) < integral)) return x;
    const T shifted = x + std::copysign(integral, x);
    return std::copysign(shifted - std::copysign(integral, x), x);
}
inline float rint_f(float x) { return rint_via(x, kFloatIntegral); }
inline double rint_d(double x) { return rint_via(x, kDoubleIntegral); }

// CUDA's cvt.*.s32 conversions: NaN gives 0, out-of-range values saturate.
template <class T>
inline int saturate_int(T rounded) {
    if (rounded != rounded) return 0;
    if (rounded >= T(2147483647.0)) return INT_MAX;
    if (rounded <= T(-2147483648.0)) return INT_MIN;
    return static_cast<int>(rounded);
}

template <class T>
inline unsigned int saturate_uint(T rounded) {
    if (rounded != rounded || rounded <= T(0)) return 0u;
    if (rounded >= T(4294967295.0)) return UINT_MAX;
    return static_cast<unsigned int>(rounded);
}

}  // namespace qv::cuda

inline int __float2int_rn(float v) { return qv::cuda::saturate_int(qv::cuda::rint_f(v)); }
inline int __float2int_rz(float v) { return qv::cuda::saturate_int(v); }
inline int __float2int_rd(float v) { return qv::cuda::saturate_int(qv::cuda::floor_f(v)); }
inline int __float2int_ru(float v) { return qv::cuda::saturate_int(qv::cuda::ceil_f(v)); }
inline unsigned int __float2uint_rn(float v) { return qv::cuda::saturate_uint(qv::cuda::rint_f(v)); }
inline unsigned int __float2uint_rz(float v) { return qv::cuda::saturate_uint(v); }
inline int __double2int_rn(double v) { return qv::cuda::saturate_int(qv::cuda::rint_d(v)); }
inline int __double2int_rz(double v) { return qv::cuda::saturate_int(v); }
inline int __double2int_rd(double v) { return qv::cuda::saturate_int(qv::cuda::floor_d(v)); }
inline int __double2int_ru(double v) { return qv::cuda::saturate_int(qv::cuda::ceil_d(v)); }
