// Compares the inline CUDA math of the CPU kernel path with the C library
// (and CUDA's conversion rules) over a sweep of float bit patterns and a
// table of double values. Prints the first mismatch and exits 1, else 0.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qv/plumbing/cuda_shim.h"

namespace {

// Plain equality would accept 0.0 for -0.0 and reject NaN against NaN, so signs are compared
// separately and NaNs match whatever their payload.
bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

// Expects a value already rounded to a whole number. The limits are tested before the cast because
// casting an out-of-range double is undefined; 2147483648.0 thus gives INT_MAX, and NaN gives 0.
int reference_int(double rounded) {
    if (std::isnan(rounded)) return 0;
    if (rounded >= 2147483647.0) return INT_MAX;
    if (rounded <= -2147483648.0) return INT_MIN;
    return static_cast<int>(rounded);
}

// Same saturation for unsigned, with negatives clamped to zero: -1.0 gives 0, not a wrapped value.
unsigned reference_uint(double rounded) {
    if (std::isnan(rounded) || rounded <= 0.0) return 0u;
    if (rounded >= 4294967295.0) return UINT_MAX;
    return static_cast<unsigned>(rounded);
}

int fail(const char* what, double x) {
    std::printf("mismatch in %s at %.9g\n", what, x);
    return 1;
}

int check_float(float x) {
    using namespace qv::cuda;
    // Widening to double is exact, so the integer references below round the same value that the
    // float functions receive.
    double d = x;
    if (!same(floor_f(x), std::floor(x))) return fail("floorf", d);
    if (!same(ceil_f(x), std::ceil(x))) return fail("ceilf", d);
    if (!same(trunc_f(x), std::trunc(x))) return fail("truncf", d);
    if (!same(round_f(x), std::round(x))) return fail("roundf", d);
    // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 here,
    // while round above gives 3.
    if (!same(rint_f(x), std::nearbyint(x))) return fail("rintf", d);
    // CUDA's fminf/fmaxf give the other operand for any NaN, signalling ones too.
    float other = std::isnan(x) ? 0.5f : x;
    if (!same(fmin_f(x, 0.5f), std::fmin(other, 0.5f))) return fail("fminf", d);
    if (!same(fmax_f(x, 0.5f), std::fmax(other, 0.5f))) return fail("fmaxf", d);
    if (!same(fmin_f(0.5f, x), std::fmin(0.5f, other))) return fail("fminf swapped", d);
    if (__float2int_rn(x) != reference_int(std::nearbyint(d))) return fail("__float2int_rn", d);
    if (__float2int_rz(x) != reference_int(std::trunc(d))) return fail("__float2int_rz", d);
    if (__float2int_rd(x) != reference_int(std::floor(d))) return fail("__float2int_rd", d);
    if (__float2int_ru(x) != reference_int(std::ceil(d))) return fail("__float2int_ru", d);
    if (__float2uint_rn(x) != reference_uint(std::nearbyint(d))) return fail("__float2uint_rn", d);
    if (__float2uint_rz(x) != reference_uint(std::trunc(d))) return fail("__float2uint_rz", d);
    return 0;
}

int check_double(double x) {
    using namespace qv::cuda;
    if (!same(floor_d(x), std::floor(x))) return fail("floor", x);
    if (!same(ceil_d(x), std::ceil(x))) return fail("ceil", x);
    if (!same(rint_d(x), std::nearbyint(x))) return fail("rint", x);
    if (__double2int_rd(x) != reference_int(std::floor(x))) return fail("__double2int_rd", x);
    if (__double2int_rn(x) != reference_int(std::nearbyint(x))) return fail("__double2int_rn", x);
    if (__double2int_rz(x) != reference_int(std::trunc(x))) return fail("__double2int_rz", x);
    if (__double2int_ru(x) != reference_int(std::ceil(x))) return fail("__double2int_ru", x);
    return 0;
}

}  // namespace

int main() {
    // The counter is 64-bit because a 32-bit one would wrap and never exceed the limit. The odd
    // step varies the low mantissa bits too, over about 70 million patterns.
    for (std::uint64_t bits = 0; bits <= 0xffffffffull; bits += 61) {
        std::uint32_t b = static_cast<std::uint32_t>(bits);
        float x;
        std::memcpy(&x, &b, sizeof x);
        if (check_float(x)) return 1;
    }
    // Edges the stride may skip: ties, signed zeros and integer limits. Adding 0.5 to 0.49999997f
    // rounds to 1 in float, so a floor(x + 0.5) shortcut would show up here.
    const float specials[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f,
                              8388607.5f, -8388607.5f, 8388608.0f, 2147483520.0f, 2147483648.0f,
                              -2147483648.0f, -2147483904.0f, 4294967040.0f, 4294967296.0f,
                              INFINITY, -INFINITY, NAN};
    for (float x : specials)
        if (check_float(x)) return 1;
    // 2147483647.5 floors to INT_MAX exactly but its ceiling must saturate; -2147483648.5 mirrors
    // this at INT_MIN.
    const double doubles[] = {0.0, -0.0, 0.5, -0.5, 2.5, -2.5, 1e-300, -1e-300, 2147483647.5,
                              2147483648.0, -2147483648.5, -2147483649.0, 4503599627370495.5,
                              -4503599627370495.5, 1e300, -1e300, INFINITY, -INFINITY, NAN};
    for (double x : doubles)
        if (check_double(x)) return 1;
    // Quarter steps hit exact ties of both signs; the larger factor reaches about 1.23 billion,
    // still inside int range.
    for (int i = -100000; i <= 100000; ++i)
        if (check_double(i * 0.25) || check_double(i * 12345.678)) return 1;
    std::puts("ok");
    return 0;
}
