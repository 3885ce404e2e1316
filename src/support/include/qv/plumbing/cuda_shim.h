// Lets CUDA C kernel text compile as ordinary C++ for the CPU launcher.
//
// The generated twin header pastes a kernel's text into a struct deriving from
// ThreadContext, so `threadIdx`, `blockIdx`, `blockDim` and `gridDim` resolve to
// members that the launcher sets before each simulated thread runs.
//
// Rules for kernel text that must run through this shim:
//   * no #include, no shared memory, no __syncthreads, no atomics;
//   * constant tables are declared `__constant__` (they become static constexpr);
//   * float-to-int conversions that may see NaN or huge values use the CUDA
//     intrinsics below (__float2int_rz and friends), never a C cast: CUDA
//     saturates and maps NaN to 0, a C++ cast is undefined behaviour there.
#pragma once

#include <math.h>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__
#define __constant__ static constexpr
#if defined(_MSC_VER)
#define __restrict__ __restrict
#endif

namespace qv::cuda {

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
};

struct ThreadContext {
    uint3 threadIdx{0, 0, 0};
    uint3 blockIdx{0, 0, 0};
    dim3 blockDim{1, 1, 1};
    dim3 gridDim{1, 1, 1};
};

}  // namespace qv::cuda

#include "qv/plumbing/cuda_math.h"

// Clamp to [0, 1]; NaN gives 0 as on the GPU.
inline float __saturatef(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

inline float __int_as_float(int v) {
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}
inline int __float_as_int(float v) {
    int i;
    std::memcpy(&i, &v, sizeof i);
    return i;
}

// CUDA's vector type of three floats.
struct float3 {
    float x, y, z;
};
inline float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }

template <class T>
inline T __ldg(const T* p) {
    return *p;
}

inline float rsqrtf(float v) { return 1.0f / std::sqrt(v); }

// CUDA overloads min/max for every arithmetic type.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return qv::cuda::fmin_f(a, b); }
inline float max(float a, float b) { return qv::cuda::fmax_f(a, b); }
inline double min(double a, double b) { return qv::cuda::fmin_f(a, b); }
inline double max(double a, double b) { return qv::cuda::fmax_f(a, b); }
