// Element-type conversions with the package's value ranges: uint8 0..255,
// uint16 0..65535, float types 0..1.
//
// NumPy input runs one fused pass over all cores that gives exactly the bits
// of the step chain (astype, scale, clip, astype) the package defines; any
// other array (CuPy) runs that step chain on the array object itself.
#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>

#include "qv/half.h"
#include "qv/module.h"
#include "qv/parallel.h"

namespace nb = nanobind;
using qv::Elem;

namespace {

// The five element types, in the order of the `Target` enum.
constexpr std::array<const char*, 5> kNames = {"uint8", "uint16", "float16", "float32", "float64"};
enum Target { T_U8, T_U16, T_F16, T_F32, T_F64 };

// Each conversion tests the input type against the names in its own order.
constexpr std::array<std::array<Target, 5>, 5> kTestOrder = {{
    {T_U8, T_F32, T_U16, T_F16, T_F64},  // to_uint8
    {T_U16, T_F32, T_U8, T_F16, T_F64},  // to_uint16
    {T_F16, T_F32, T_U8, T_U16, T_F64},  // to_float16
    {T_F32, T_U8, T_U16, T_F16, T_F64},  // to_float32
    {T_F64, T_F32, T_U8, T_U16, T_F16},  // to_float64
}};

const char* const kAnnotation = "np.ndarray | cp.ndarray";

// ---- step chain on the array object --------------------------------------

nb::object astype(nb::handle a, const char* type) { return a.attr("astype")(type); }
nb::object times(nb::handle a, double k) {
    return nb::steal(PyNumber_Multiply(a.ptr(), nb::float_(k).ptr()));
}
nb::object divided(nb::handle a, nb::handle k) { return nb::steal(PyNumber_TrueDivide(a.ptr(), k.ptr())); }
nb::object clipped(nb::handle a, nb::handle low, nb::handle high) { return a.attr("clip")(low, high); }

nb::object checked(nb::object result) {
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// The integer targets: working type float64 for float64 input, float32 otherwise.
nb::object chain_to_integer(nb::handle image, Target from, Target to) {
    const bool to_u8 = to == T_U8;
    const double full = to_u8 ? 255.0 : 65535.0;
    nb::object x = astype(image, from == T_F64 ? "float64" : "float32");
    if (from == T_U8 || from == T_U16) {
        // uint8 -> uint16 divides by the plain int 255; uint16 -> uint8 by 65535.0.
        nb::object divisor = from == T_U8 ? nb::object(nb::int_(255)) : nb::object(nb::float_(65535.0));
        x = checked(divided(x, divisor));
    }
    x = checked(times(x, full));
    x = clipped(x, nb::int_(0), nb::int_(to_u8 ? 255 : 65535));
    return astype(x, to_u8 ? "uint8" : "uint16");
}

nb::object chain_to_float(nb::handle image, Target from, Target to) {
    nb::object x;
    if (from == T_U8 || from == T_U16) {
        x = checked(divided(astype(image, "float32"), nb::float_(from == T_U8 ? 255.0 : 65535.0)));
        if (to == T_F16 || to == T_F64) return astype(x, kNames[to]);
    } else if (to == T_F32) {
        x = from == T_F32 ? nb::borrow(image) : astype(image, "float32");
    } else {
        return astype(image, kNames[to]);
    }
    return clipped(x, nb::int_(0), nb::float_(1.0));
}

nb::object step_chain(nb::handle image, Target from, Target to) {
    if (to == T_U8 || to == T_U16) return chain_to_integer(image, from, to);
    return chain_to_float(image, from, to);
}

// ---- fused NumPy pass ------------------------------------------------------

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

template <class In, class Out, class Fn>
void fused_map(const void* src, void* dst, std::uint64_t count, Fn fn) {
    const In* in = static_cast<const In*>(src);
    Out* out = static_cast<Out*>(dst);
    nb::gil_scoped_release unlocked;
    qv::parallel_for(count, qv::balanced_grain(count, 1 << 15), [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) out[i] = fn(in[i]);
    });
}

// Integer input (uint8, uint16) divided into float32 like the chain's astype + divide.
template <class In>
float normalised(In v) {
    return static_cast<float>(v) / (sizeof(In) == 1 ? 255.0f : 65535.0f);
}

template <class In>
void fused_from(Target to, const void* src, void* dst, std::uint64_t n) {
    switch (to) {
        case T_U8:
            fused_map<In, std::uint8_t>(src, dst, n, [](In v) {
                if constexpr (std::is_same_v<In, double>)
                    return truncate<std::uint8_t>(clip(v * 255.0, 0.0, 255.0));
                else
                    return truncate<std::uint8_t>(clip(v * 255.0f, 0.0f, 255.0f));
            });
            break;
        case T_U16:
            fused_map<In, std::uint16_t>(src, dst, n, [](In v) {
                if constexpr (std::is_same_v<In, double>)
                    return truncate<std::uint16_t>(clip(v * 65535.0, 0.0, 65535.0));
                else
                    return truncate<std::uint16_t>(clip(v * 65535.0f, 0.0f, 65535.0f));
            });
            break;
        case T_F16:
            fused_map<In, std::uint16_t>(src, dst, n, [](In v) {
                if constexpr (std::is_same_v<In, double>)
                    return qv::double_to_half(v);
                else
                    return qv::float_to_half(v);
            });
            break;
        case T_F32:
            fused_map<In, float>(src, dst, n, [](In v) { return clip(static_cast<float>(v), 0.0f, 1.0f); });
            break;
        case T_F64:
            fused_map<In, double>(src, dst, n, [](In v) { return static_cast<double>(v); });
            break;
    }
}

// Dispatches one conversion of a contiguous NumPy buffer.
void fused(Target from, Target to, const void* src, void* dst, std::uint64_t n) {
    switch (from) {
        case T_F32:
            fused_from<float>(to, src, dst, n);
            break;
        case T_F64:
            fused_from<double>(to, src, dst, n);
            break;
        case T_F16: {
            // float16 widens exactly to float32 first, as astype float32 does.
            switch (to) {
                case T_U8:
                    fused_map<std::uint16_t, std::uint8_t>(src, dst, n, [](std::uint16_t v) {
                        return truncate<std::uint8_t>(clip(half_in(v) * 255.0f, 0.0f, 255.0f));
                    });
                    break;
                case T_U16:
                    fused_map<std::uint16_t, std::uint16_t>(src, dst, n, [](std::uint16_t v) {
                        return truncate<std::uint16_t>(clip(half_in(v) * 65535.0f, 0.0f, 65535.0f));
                    });
                    break;
                case T_F32:
                    fused_map<std::uint16_t, float>(
                        src, dst, n, [](std::uint16_t v) { return clip(half_in(v), 0.0f, 1.0f); });
                    break;
                default:
                    fused_map<std::uint16_t, double>(src, dst, n,
                                                     [](std::uint16_t v) { return qv::half_to_double(v); });
                    break;
            }
            break;
        }
        case T_U8:
        case T_U16: {
            auto run = [&](auto tag) {
                using In = decltype(tag);
                switch (to) {
                    case T_U8:
                        fused_map<In, std::uint8_t>(src, dst, n, [](In v) {
                            return truncate<std::uint8_t>(clip(normalised(v) * 255.0f, 0.0f, 255.0f));
                        });
                        break;
                    case T_U16:
                        fused_map<In, std::uint16_t>(src, dst, n, [](In v) {
                            return truncate<std::uint16_t>(clip(normalised(v) * 65535.0f, 0.0f, 65535.0f));
                        });
                        break;
                    case T_F16:
                        fused_map<In, std::uint16_t>(src, dst, n,
                                                     [](In v) { return qv::float_to_half(normalised(v)); });
                        break;
                    case T_F32:
                        fused_map<In, float>(src, dst, n,
                                             [](In v) { return clip(normalised(v), 0.0f, 1.0f); });
                        break;
                    case T_F64:
                        fused_map<In, double>(src, dst, n,
                                              [](In v) { return static_cast<double>(normalised(v)); });
                        break;
                }
            };
            if (from == T_U8)
                run(std::uint8_t{});
            else
                run(std::uint16_t{});
            break;
        }
    }
}

std::optional<Target> target_of(Elem e) {
    switch (e) {
        case Elem::u8:
            return T_U8;
        case Elem::u16:
            return T_U16;
        case Elem::f16:
            return T_F16;
        case Elem::f32:
            return T_F32;
        case Elem::f64:
            return T_F64;
        default:
            return std::nullopt;
    }
}

nb::object fused_host(nb::handle image, Target from, Target to) {
    nb::module_ np = qv::numpy();
    nb::object src = qv::is_c_contiguous(image) ? nb::borrow(image) : np.attr("ascontiguousarray")(image);
    nb::object dst = np.attr("empty")(image.attr("shape"), nb::arg("dtype") = kNames[to]);
    qv::HostBuffer in(src);
    qv::HostBuffer out(dst, true);
    fused(from, to, in.data(), out.data(), in.count());
    return dst;
}

[[noreturn]] void unsupported(nb::handle dtype) {
    qv::raise_value_error("Unsupported dtype " + qv::format_of(dtype));
}

nb::object convert(nb::handle image, Target to) {
    nb::object dtype = image.attr("dtype");
    if (qv::kind_of(image) == qv::ArrayKind::host) {
        std::optional<Target> from = target_of(qv::elem_of_dtype(dtype));
        if (!from) unsupported(dtype);
        if (*from == to && to != T_F32) return nb::borrow(image);
        return fused_host(image, *from, to);
    }
    for (Target from : kTestOrder[to]) {
        if (!dtype.equal(nb::str(kNames[from]))) continue;
        if (from == to && to != T_F32) return nb::borrow(image);
        return step_chain(image, from, to);
    }
    unsupported(dtype);
}

}  // namespace

QV_MODULE(elemkind, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("np") = qv::numpy();

    const std::vector<std::pair<std::string, std::string>> annotations = {{"image", kAnnotation},
                                                                          {"return", kAnnotation}};
    const char* const names[] = {"to_uint8", "to_uint16", "to_float16", "to_float32", "to_float64"};
    for (int t = T_U8; t <= T_F64; ++t) {
        Target to = static_cast<Target>(t);
        qv::def(m, {names[t], "", nullptr, {qv::param("image")}, annotations},
                [to](qv::CallArgs& a) { return convert(a[0], to); });
    }

    nb::object module = m;
    qv::def(m,
            {"to_dtype",
             "",
             nullptr,
             {qv::param("image"), qv::param("dtype")},
             {{"image", kAnnotation}, {"dtype", "str"}, {"return", kAnnotation}}},
            [module](qv::CallArgs& a) {
                qv::require_exact(a[1], "dtype", &PyUnicode_Type);
                std::string name = nb::cast<std::string>(a[1]);
                for (int t = T_U8; t <= T_F32; ++t)
                    if (name == kNames[t]) return module.attr((std::string("to_") + kNames[t]).c_str())(a[0]);
                qv::raise_value_error("Unsupported dtype " + name);
            });
}
