/*
 * Converts a buffer between element types, mapping integer ranges to and from [0, 1]. convert
 * first offers the pair to run_vectors, and if no vector body takes it, falls back to the scalar
 * loops of from_float or from_integer. Both routes split the element range over the cores through
 * parallel_for. They have to agree bit for bit, because the processor decides which one runs, so a
 * change to the arithmetic here needs the same change in lanes.h.
 */
#include "convert.h"

#include <type_traits>

#include "lanes.h"
#include "qv/image/float_rows.h"
#include "qv/image/half.h"
#include "qv/image/simd.h"
#include "qv/plumbing/parallel.h"

namespace elemkind {
namespace {

// Minimum number of elements per chunk, used by the scalar and the vector passes alike.
constexpr std::uint64_t kGrain = 1 << 15;

// NaN fails both comparisons and -0.0 is not less than 0, so each falls through to v itself.
template <class T>
T clip(T v, T low, T high) {
    // As NumPy's clip: NaN and -0.0 pass through unchanged.
    return v < low ? low : (v > high ? high : v);
}

template <class Int, class F>
Int truncate(F v) {
    return v != v ? Int{0} : static_cast<Int>(v);  // NaN: 0
}

float half_in(std::uint16_t bits) { return qv::half_to_float(bits); }
std::uint16_t half_out(float v) { return qv::float_to_half(v); }

// Element by element on all cores. The pointers are copied into the chunk's
// own locals: a store through `out` (a byte store may alias anything) then
// cannot change them, and the compiler keeps them in registers.
template <class In, class Out, class Fn>
void map(const void* src, void* dst, std::uint64_t count, Fn fn) {
    const In* in = static_cast<const In*>(src);
    Out* out = static_cast<Out*>(dst);
    qv::parallel_for(count, qv::balanced_grain(count, kGrain),
                     [in, out, fn](std::uint64_t b, std::uint64_t e) {
                         const In* const s = in;
                         Out* const d = out;
                         for (std::uint64_t i = b; i < e; ++i) d[i] = fn(s[i]);
                     });
}

// A vector body on all cores.
void map_lanes(LanesFn body, const void* src, void* dst, std::uint64_t count) {
    // The body receives the unshifted buffers and a range of element indices, so b and e must not
    // be added to the pointers as well.
    qv::parallel_for(count, qv::balanced_grain(count, kGrain),
                     [body, src, dst](std::uint64_t b, std::uint64_t e) { body(src, dst, b, e); });
}

// How to_float32 reads integer input of type In (uint8 or uint16).
template <class In>
constexpr qv::Read unit_read() {
    return sizeof(In) == 1 ? qv::Read::u8 : qv::Read::u16;
}

// Integer input (uint8, uint16) divided into float32 like the chain's astype + divide.
template <class In>
float normalised(In v) {
    // The divisor is the largest value of In, so 255 as uint8 and 65535 as uint16 both give
    // exactly 1.
    return static_cast<float>(v) / (sizeof(In) == 1 ? 255.0f : 65535.0f);
}

// Float input (float32, float64, or float16 widened exactly to float32 first,
// as astype float32 does) to each target.
template <class In, class F, class Get>
void from_float(Type to, const void* src, void* dst, std::uint64_t n, Get get) {
    // F is the type the scaling is done in, so float64 input is scaled and clipped in float64.
    // Only the U8, U16 and F32 targets clip: 1.5 becomes 255, 65535 or 1, but stays 1.5 in F16 and
    // F64.
    switch (to) {
        case U8:
            map<In, std::uint8_t>(src, dst, n, [get](In v) {
                return truncate<std::uint8_t>(clip<F>(get(v) * F(255), F(0), F(255)));
            });
            break;
        case U16:
            map<In, std::uint16_t>(src, dst, n, [get](In v) {
                return truncate<std::uint16_t>(clip<F>(get(v) * F(65535), F(0), F(65535)));
            });
            break;
        case F16:
            map<In, std::uint16_t>(src, dst, n, [get](In v) {
                // Goes from double to half directly, because a stop at float32 would round twice
                // and could change the last bit.
                if constexpr (std::is_same_v<F, double>)
                    return qv::double_to_half(get(v));
                else
                    return qv::float_to_half(get(v));
            });
            break;
        case F32:
            map<In, float>(src, dst, n, [get](In v) { return qv::clip01(static_cast<float>(get(v))); });
            break;
        case F64:
            map<In, double>(src, dst, n, [get](In v) { return static_cast<double>(get(v)); });
            break;
    }
}

template <class In>
void from_integer(Type to, const void* src, void* dst, std::uint64_t n) {
    // Equal types are not copied either: U8 to U8 still divides, multiplies and truncates, as the
    // step chain does. Replacing that with a memcpy would only be valid if every value survived
    // the rounding.
    switch (to) {
        case U8:
            map<In, std::uint8_t>(src, dst, n, [](In v) {
                return truncate<std::uint8_t>(clip(normalised(v) * 255.0f, 0.0f, 255.0f));
            });
            break;
        case U16:
            map<In, std::uint16_t>(src, dst, n, [](In v) {
                return truncate<std::uint16_t>(clip(normalised(v) * 65535.0f, 0.0f, 65535.0f));
            });
            break;
        case F16:
            map<In, std::uint16_t>(src, dst, n, [](In v) { return qv::float_to_half(normalised(v)); });
            break;
        case F32:
            map<In, float>(src, dst, n, [](In v) { return qv::Element<unit_read<In>()>::get(v); });
            break;
        case F64:
            map<In, double>(src, dst, n, [](In v) { return static_cast<double>(normalised(v)); });
            break;
    }
}

// The conversions with a vector body, and which.
bool vector_body(Type from, Type to, Lanes& which) {
    // On a false return `which` is left unset, so the caller must test the result before reading
    // it.
    if (from == F32 && to == U8)
        which = Lanes::f32_u8;
    else if (from == F32 && to == U16)
        which = Lanes::f32_u16;
    else if (from == F32 && to == F32)
        which = Lanes::f32_f32;
    else if (from == U8 && to == F32)
        which = Lanes::u8_f32;
    else if (from == U16 && to == F32)
        which = Lanes::u16_f32;
    else
        return false;
    return true;
}

// Returns false before anything is written when no body fits, which lets convert run the scalar
// loops on the untouched destination.
bool run_vectors(Type from, Type to, const void* src, void* dst, std::uint64_t n) {
    const bool avx2 = qv::simd_level() == qv::SimdLevel::avx2;
    // Half output stands apart because its body takes an extra function for vectors holding a NaN.
    // Without AVX2 it has no vector body and goes to the scalar loop.
    if (from == F32 && to == F16) {
        HalfFn body = avx2 ? half_lanes_avx2() : nullptr;
        if (body == nullptr) return false;
        const float* in = static_cast<const float*>(src);
        std::uint16_t* out = static_cast<std::uint16_t*>(dst);
        qv::parallel_for(n, qv::balanced_grain(n, kGrain), [body, in, out](std::uint64_t b, std::uint64_t e) {
            // half_out is the same conversion the scalar path uses, so NaN results match between
            // the two routes.
            body(in, out, b, e, &half_out);
        });
        return true;
    }
    Lanes which;
    if (!vector_body(from, to, which)) return false;
    // Either lookup may give null for a build that lacks the body, so the pointer is tested before
    // use.
    LanesFn body = avx2 ? lanes_avx2(which) : lanes_base(which);
    if (body == nullptr) return false;
    map_lanes(body, src, dst, n);
    return true;
}

}  // namespace

void convert(Type from, Type to, const void* src, void* dst, std::uint64_t n) {
    if (run_vectors(from, to, src, dst, n)) return;
    switch (from) {
        case F32:
            from_float<float, float>(to, src, dst, n, [](float v) { return v; });
            break;
        case F64:
            from_float<double, double>(to, src, dst, n, [](double v) { return v; });
            break;
        case F16:
            // Other targets from F16 go through float32, in which their scaling and clipping are
            // done.
            if (to == F64)  // widened exactly, NaN payloads kept
                map<std::uint16_t, double>(src, dst, n,
                                           [](std::uint16_t v) { return qv::half_to_double(v); });
            else
                from_float<std::uint16_t, float>(to, src, dst, n, [](std::uint16_t v) { return half_in(v); });
            break;
        case U8:
            from_integer<std::uint8_t>(to, src, dst, n);
            break;
        case U16:
            from_integer<std::uint16_t>(to, src, dst, n);
            break;
    }
}

}  // namespace elemkind
