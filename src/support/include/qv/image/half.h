// IEEE binary16 conversions with round-to-nearest-even, matching NumPy's casts.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

inline float half_to_float(std::uint16_t h) {
    std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: normalise the mantissa.
        int shift = 0;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        bits = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | ((mantissa & 0x3ff) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Bit-exact widening that keeps NaN payloads (a float detour would quiet them).
inline double half_to_double(std::uint16_t h) {
    std::uint32_t exponent = (h >> 10) & 0x1f;
    if (exponent != 0x1f) return static_cast<double>(half_to_float(h));
    std::uint64_t bits =
        (std::uint64_t{h & 0x8000u} << 48) | 0x7ff0000000000000ull | (std::uint64_t{h & 0x3ffu} << 42);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Rounds `value >> shift` to nearest, ties to even.
inline std::uint64_t shift_round_even(std::uint64_t value, int shift) {
    if (shift >= 64) return 0;
    std::uint64_t kept = value >> shift;
    std::uint64_t rest = value & ((std::uint64_t{1} << shift) - 1);
    std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (kept & 1))) ++kept;
    return kept;
}

// One correctly rounded step from double; a float widens to double exactly,
// so this serves float inputs too.
inline std::uint16_t double_to_half(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint16_t sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
    std::uint64_t magnitude = bits & 0x7fffffffffffffffull;
    std::uint64_t mantissa = magnitude & 0x000fffffffffffffull;
    int exponent = static_cast<int>(magnitude >> 52);
    if (exponent == 0x7ff) {
        if (mantissa == 0) return sign | 0x7c00u;
        std::uint16_t nan = static_cast<std::uint16_t>(0x7c00u + (mantissa >> 42));
        return sign | (nan == 0x7c00u ? 0x7c01u : nan);
    }
    int unbiased = exponent - 1023;
    if (unbiased >= 16) return sign | 0x7c00u;
    if (unbiased < -25) return sign;
    std::uint64_t full = mantissa | (std::uint64_t{1} << 52);
    if (unbiased < -14) {
        // Subnormal result in units of 2^-24; a carry into bit 10 is the
        // smallest normal number, which the encoding gives for free.
        return sign | static_cast<std::uint16_t>(shift_round_even(full, 28 - unbiased));
    }
    std::uint64_t rounded = shift_round_even(mantissa, 42);
    std::uint64_t encoded = (static_cast<std::uint64_t>(unbiased + 15) << 10) + rounded;
    if (encoded >= 0x7c00u) return sign | 0x7c00u;
    return sign | static_cast<std::uint16_t>(encoded);
}

// The same rounding for float input, without the double detour (this runs
// once per element in bulk conversions).
inline std::uint16_t float_to_half(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    bits &= 0x7fffffffu;
    if (bits >= 0x7f800000u) {
        if (bits == 0x7f800000u) return sign | 0x7c00u;
        std::uint16_t nan = static_cast<std::uint16_t>(0x7c00u + ((bits & 0x7fffffu) >> 13));
        return sign | (nan == 0x7c00u ? 0x7c01u : nan);
    }
    if (bits >= 0x47800000u) return sign | 0x7c00u;  // 65536 and above
    if (bits < 0x38800000u) {
        // Below the smallest normal half: one float addition aligns the value
        // to units of 2^-24 and rounds it to nearest even.
        const std::uint32_t magic_bits = 0x3f000000u;  // 0.5 = 2^-24 * 2^23
        float magic, aligned;
        std::memcpy(&magic, &magic_bits, sizeof magic);
        std::memcpy(&aligned, &bits, sizeof aligned);
        aligned += magic;
        std::uint32_t out;
        std::memcpy(&out, &aligned, sizeof out);
        return sign | static_cast<std::uint16_t>(out - magic_bits);
    }
    const std::uint32_t odd = (bits >> 13) & 1u;
    bits += 0xc8000fffu + odd;  // rebias the exponent by -112, round half to even
    return sign | static_cast<std::uint16_t>(bits >> 13);
}

}  // namespace qv
