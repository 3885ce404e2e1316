// Vector bodies of the hottest element-type conversions, over a lane type of
// qv/image/simd.h. Each lane computes what the scalar conversion in convert.cpp
// computes for one element; the last partial vector goes through a padded
// copy so that every element takes the same operations.
#pragma once

#include <cstdint>
#include <cstring>

#include "qv/image/simd.h"

namespace elemkind {

// The conversions with vector bodies.
enum class Lanes { f32_u8, f32_u16, f32_f32, u8_f32, u16_f32 };

using LanesFn = void (*)(const void* src, void* dst, std::uint64_t begin, std::uint64_t end);

// float32 to float16; elements of a vector holding a NaN go through `nan_case`
// one at a time (NumPy keeps NaN payloads, which the instruction quiets).
using HalfFn = void (*)(const float* src, std::uint16_t* dst, std::uint64_t begin, std::uint64_t end,
                        std::uint16_t (*nan_case)(float));

// The body of a conversion at one build, or null where that build has none.
LanesFn lanes_base(Lanes which);
LanesFn lanes_avx2(Lanes which);
HalfFn half_lanes_avx2();

namespace {

// v * full clipped to [0, full] (NaN gives 0), truncated.
template <class L>
inline typename L::V scaled_to(typename L::V v, typename L::V full) {
    return L::min(L::max(L::mul(v, full), L::zero()), full);
}

template <class L>
void f32_to_u8(const void* src, void* dst, std::uint64_t begin, std::uint64_t end) {
    const auto full = L::set1(255.0f);
    qv::each_vector<L, 1>(
        static_cast<const float*>(src), static_cast<std::uint8_t*>(dst), begin, end,
        [full](const float* in, std::uint8_t* out) { L::store_u8(out, scaled_to<L>(L::load(in), full)); });
}

template <class L>
void f32_to_u16(const void* src, void* dst, std::uint64_t begin, std::uint64_t end) {
    const auto full = L::set1(65535.0f);
    qv::each_vector<L, 1>(
        static_cast<const float*>(src), static_cast<std::uint16_t*>(dst), begin, end,
        [full](const float* in, std::uint16_t* out) { L::store_u16(out, scaled_to<L>(L::load(in), full)); });
}

// NumPy's clip to [0, 1]: NaN and -0.0 pass through.
template <class L>
void f32_to_f32(const void* src, void* dst, std::uint64_t begin, std::uint64_t end) {
    const auto one = L::set1(1.0f);
    qv::each_vector<L, 1>(
        static_cast<const float*>(src), static_cast<float*>(dst), begin, end,
        [one](const float* in, float* out) { L::store(out, L::min(one, L::max(L::zero(), L::load(in)))); });
}

// Integers divided into float32; the results lie in [0, 1], where the clip
// changes nothing.
template <class L>
void u8_to_f32(const void* src, void* dst, std::uint64_t begin, std::uint64_t end) {
    const auto full = L::set1(255.0f);
    qv::each_vector<L, 1>(
        static_cast<const std::uint8_t*>(src), static_cast<float*>(dst), begin, end,
        [full](const std::uint8_t* in, float* out) { L::store(out, L::div(L::load_u8(in), full)); });
}

template <class L>
void u16_to_f32(const void* src, void* dst, std::uint64_t begin, std::uint64_t end) {
    const auto full = L::set1(65535.0f);
    qv::each_vector<L, 1>(
        static_cast<const std::uint16_t*>(src), static_cast<float*>(dst), begin, end,
        [full](const std::uint16_t* in, float* out) { L::store(out, L::div(L::load_u16(in), full)); });
}

template <class L>
void f32_to_f16(const float* src, std::uint16_t* dst, std::uint64_t begin, std::uint64_t end,
                std::uint16_t (*nan_case)(float)) {
    if constexpr (L::has_half) {
        qv::each_vector<L, 1>(src, dst, begin, end, [nan_case](const float* in, std::uint16_t* out) {
            const auto v = L::load(in);
            if (!L::any(L::unord(v, v))) {
                L::store_half(out, v);
                return;
            }
            for (int k = 0; k < L::lanes; ++k) out[k] = nan_case(in[k]);
        });
    }
}

template <class L>
LanesFn lanes_for(Lanes which) {
    switch (which) {
        case Lanes::f32_u8:
            return &f32_to_u8<L>;
        case Lanes::f32_u16:
            return &f32_to_u16<L>;
        case Lanes::f32_f32:
            return &f32_to_f32<L>;
        case Lanes::u8_f32:
            return &u8_to_f32<L>;
        case Lanes::u16_f32:
            return &u16_to_f32<L>;
        default:
            return nullptr;
    }
}

}  // namespace

}  // namespace elemkind
