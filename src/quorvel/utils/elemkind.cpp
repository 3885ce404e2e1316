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

#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "utils/elemkind/convert.h"

namespace nb = nanobind;
using qv::Elem;

namespace {

// The five element types are the fused pass's own; their names in its order.
using Target = elemkind::Type;
using elemkind::F16, elemkind::F32, elemkind::F64, elemkind::U16, elemkind::U8;
// Indexed by Target value, so the order must stay that of elemkind::Type: U8, U16, F16, F32, F64.
// The rows of kTestOrder and the tables in the module body depend on the same order.
constexpr std::array<const char*, 5> kNames = {"uint8", "uint16", "float16", "float32", "float64"};

// Each conversion tests the input type against the names in its own order.
constexpr std::array<std::array<Target, 5>, 5> kTestOrder = {{
    {U8, F32, U16, F16, F64},  // to_uint8
    {U16, F32, U8, F16, F64},  // to_uint16
    {F16, F32, U8, U16, F64},  // to_float16
    {F32, U8, U16, F16, F64},  // to_float32
    {F64, F32, U8, U16, F16},  // to_float64
}};

const char* const kAnnotation = "np.ndarray | cp.ndarray";

// ---- step chain on the array object --------------------------------------

nb::object astype(nb::handle a, const char* type) { return a.attr("astype")(type); }
// Gives an invalid object, with the Python error still pending, when the multiplication fails.
// Pass the result through `checked` before using it.
nb::object times(nb::handle a, double k) {
    return nb::steal(PyNumber_Multiply(a.ptr(), nb::float_(k).ptr()));
}
nb::object clipped(nb::handle a, nb::handle low, nb::handle high) { return a.attr("clip")(low, high); }

// Turns the null result of a failed C API call into the C++ exception that carries the pending
// Python error.
nb::object checked(nb::object result) {
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// The integer targets: working type float64 for float64 input, float32 otherwise.
nb::object chain_to_integer(nb::handle image, Target from, Target to) {
    // Example for a float32 image going to uint8: 0.5 becomes 127.5 and is cut to 127; 1.2 becomes
    // about 306 and is clipped to 255.
    const bool to_u8 = to == U8;
    const double full = to_u8 ? 255.0 : 65535.0;
    nb::object x = astype(image, from == F64 ? "float64" : "float32");
    // Integer input is first brought to 0..1, so that the multiplication below is the same for
    // every source type. Float input is taken to be in that range already.
    if (from == U8 || from == U16) {
        // uint8 -> uint16 divides by the plain int 255; uint16 -> uint8 by 65535.0.
        nb::object divisor = from == U8 ? nb::object(nb::int_(255)) : nb::object(nb::float_(65535.0));
        x = qv::divide(x, divisor);
    }
    x = checked(times(x, full));
    // Clipping has to come before the cast: a value outside the target's range has no dependable
    // result when a float is cast to an unsigned integer.
    x = clipped(x, nb::int_(0), nb::int_(to_u8 ? 255 : 65535));
    // The cast drops the fraction and does not round, so 254.9 becomes 254.
    return astype(x, to_u8 ? "uint8" : "uint16");
}

// Three routes: integers are divided by their full scale in float32; any float going to float32 is
// cast if needed and clipped; floats going to float16 or float64 are only cast.
nb::object chain_to_float(nb::handle image, Target from, Target to) {
    nb::object x;
    if (from == U8 || from == U16) {
        // A uint8 value of 51 becomes 51 / 255, about 0.2. For a float64 target the quotient is
        // still formed in float32 and then widened, so it carries float32 precision only.
        x = qv::divide(astype(image, "float32"), nb::float_(from == U8 ? 255.0 : 65535.0));
        // No clip is needed on this route: an unsigned value divided by its type's maximum already
        // lies in 0..1.
        if (to == F16 || to == F64) return astype(x, kNames[to]);
    } else if (to == F32) {
        // Borrowing the float32 input is enough, because the clip at the end puts its result in a
        // new array and leaves the caller's data alone.
        x = from == F32 ? nb::borrow(image) : astype(image, "float32");
    } else {
        // Values outside 0..1 survive this route: 1.5 stays 1.5.
        return astype(image, kNames[to]);
    }
    return clipped(x, nb::int_(0), nb::float_(1.0));
}

// Called with equal types only for float32, where the clip still has work to do; `convert` returns
// the image itself for the other equal pairs.
nb::object step_chain(nb::handle image, Target from, Target to) {
    if (to == U8 || to == U16) return chain_to_integer(image, from, to);
    return chain_to_float(image, from, to);
}

// ---- fused NumPy pass ------------------------------------------------------

std::optional<Target> target_of(Elem e) {
    // Signed integers, 32 and 64 bit unsigned integers and anything reported as Elem::other, such
    // as a foreign byte order, end in nullopt, which `convert` turns into a ValueError.
    switch (e) {
        case Elem::u8:
            return U8;
        case Elem::u16:
            return U16;
        case Elem::f16:
            return F16;
        case Elem::f32:
            return F32;
        case Elem::f64:
            return F64;
        default:
            return std::nullopt;
    }
}

// Converts a NumPy image in one pass into a new array. `elem` and `from` must describe the same
// type: the first is used to check the memory, the second selects the conversion.
nb::object fused_host(nb::handle image, Elem elem, Target from, Target to) {
    nb::module_ np = qv::numpy();
    // The pass walks the elements as one flat run, so an image with gaps or reordered axes, such
    // as a cropped or transposed view, is packed first.
    nb::object src = qv::is_c_contiguous(image) ? nb::borrow(image) : np.attr("ascontiguousarray")(image);
    nb::object shape = image.attr("shape");
    // The memory starts out uninitialised. It has the image's shape, and the pass is given the
    // element count of that same shape.
    nb::object dst = np.attr("empty")(shape, nb::arg("dtype") = kNames[to]);
    qv::HostBuffer in(src);
    // The pass gets untyped pointers, so the shape and type stated by the array's attributes are
    // compared with the actual buffer before anything is read through them.
    in.require_layout(qv::shape_values(shape), elem);
    in.require_c_contiguous();
    qv::HostBuffer out(dst, true);
    {
        // The inner scope gives the interpreter lock back before the two buffers are released at
        // the end of the function. While it is dropped, `in` and `out` keep the memory of both
        // arrays held.
        nb::gil_scoped_release unlocked;
        elemkind::convert(from, to, in.data(), out.data(), in.count());
    }
    return dst;
}

[[noreturn]] void unsupported(nb::handle dtype) {
    qv::raise_value_error("Unsupported dtype " + qv::format_of(dtype));
}

// NumPy arrays take the fused pass, and everything else that has a dtype takes the step chain.
// Both branches follow the same rule for input that already has the target type.
nb::object convert(nb::handle image, Target to) {
    // An object without a dtype fails here with AttributeError, before its kind is looked at.
    nb::object dtype = image.attr("dtype");
    if (qv::kind_of(image) == qv::ArrayKind::host) {
        const Elem elem = qv::elem_of_dtype(dtype);
        std::optional<Target> from = target_of(elem);
        if (!from) unsupported(dtype);
        // Input of the target type comes back as the same object, so the caller then shares its
        // memory. Float32 is the exception: it goes on, because to_float32 also clips to 0..1.
        if (*from == to && to != F32) return nb::borrow(image);
        return fused_host(image, elem, *from, to);
    }
    // The dtype is compared by name, and the five names are distinct, so at most one can match.
    // The order decides how many comparisons are made, not which conversion runs.
    for (Target from : kTestOrder[to]) {
        if (!dtype.equal(nb::str(kNames[from]))) continue;
        if (from == to && to != F32) return nb::borrow(image);
        return step_chain(image, from, to);
    }
    unsupported(dtype);
}

// ---- docstrings --------------------------------------------------------------

const char* const kToUint8Doc =
    "Convert an image to uint8 (0..255).\n"
    "\n"
    "Args:\n"
    "    image: NumPy or CuPy array of any shape, element type uint8, uint16,\n"
    "        float16, float32 or float64 (uint8 holds 0..255, uint16 0..65535,\n"
    "        float types 0..1).\n"
    "\n"
    "Returns:\n"
    "    `image` itself if it already is uint8; otherwise a new C-contiguous uint8\n"
    "    array of the same shape and kind: uint16 values are rescaled to 0..255,\n"
    "    float values are multiplied by 255 (in float64 for float64 input, else\n"
    "    float32), clipped to 0..255 and truncated toward zero.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the element type is none of the five.\n"
    "    AttributeError: `image` has no dtype (it is not an array).\n";

const char* const kToUint16Doc =
    "Convert an image to uint16 (0..65535).\n"
    "\n"
    "Args:\n"
    "    image: NumPy or CuPy array of any shape, element type uint8, uint16,\n"
    "        float16, float32 or float64 (uint8 holds 0..255, uint16 0..65535,\n"
    "        float types 0..1).\n"
    "\n"
    "Returns:\n"
    "    `image` itself if it already is uint16; otherwise a new C-contiguous uint16\n"
    "    array of the same shape and kind: uint8 values are rescaled to 0..65535,\n"
    "    float values are multiplied by 65535 (in float64 for float64 input, else\n"
    "    float32), clipped to 0..65535 and truncated toward zero.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the element type is none of the five.\n"
    "    AttributeError: `image` has no dtype (it is not an array).\n";

const char* const kToFloat16Doc =
    "Convert an image to float16 (0..1).\n"
    "\n"
    "Args:\n"
    "    image: NumPy or CuPy array of any shape, element type uint8, uint16,\n"
    "        float16, float32 or float64 (uint8 holds 0..255, uint16 0..65535,\n"
    "        float types 0..1).\n"
    "\n"
    "Returns:\n"
    "    `image` itself if it already is float16; otherwise a new C-contiguous\n"
    "    float16 array of the same shape and kind: uint8 and uint16 values are\n"
    "    divided by 255 or 65535 (in float32), float values are cast unclipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the element type is none of the five.\n"
    "    AttributeError: `image` has no dtype (it is not an array).\n";

const char* const kToFloat32Doc =
    "Convert an image to float32 clipped to 0..1.\n"
    "\n"
    "Args:\n"
    "    image: NumPy or CuPy array of any shape, element type uint8, uint16,\n"
    "        float16, float32 or float64 (uint8 holds 0..255, uint16 0..65535,\n"
    "        float types 0..1).\n"
    "\n"
    "Returns:\n"
    "    Always a new C-contiguous float32 array of the same shape and kind, float32\n"
    "    input included: uint8 and uint16 values are divided by 255 or 65535, float\n"
    "    values are cast; every value is then clipped to 0..1 (NaN stays NaN).\n"
    "\n"
    "Raises:\n"
    "    ValueError: the element type is none of the five.\n"
    "    AttributeError: `image` has no dtype (it is not an array).\n"
    "\n"
    "Example:\n"
    "    >>> frame = fileload(\"photo.jpg\")       # uint8, 0..255\n"
    "    >>> work = to_float32(frame)            # float32, 0..1\n";

const char* const kToFloat64Doc =
    "Convert an image to float64 (0..1).\n"
    "\n"
    "Args:\n"
    "    image: NumPy or CuPy array of any shape, element type uint8, uint16,\n"
    "        float16, float32 or float64 (uint8 holds 0..255, uint16 0..65535,\n"
    "        float types 0..1).\n"
    "\n"
    "Returns:\n"
    "    `image` itself if it already is float64; otherwise a new C-contiguous\n"
    "    float64 array of the same shape and kind: uint8 and uint16 values are\n"
    "    divided by 255 or 65535 (in float32), float values are cast unclipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the element type is none of the five.\n"
    "    AttributeError: `image` has no dtype (it is not an array).\n";

const char* const kToDtypeDoc =
    "Convert an image to the element type named by `dtype`.\n"
    "\n"
    "Calls the module's to_uint8, to_uint16, to_float16 or to_float32 (float64 is\n"
    "not offered here; call to_float64).\n"
    "\n"
    "Args:\n"
    "    image: as for those functions.\n"
    "    dtype: \"uint8\", \"uint16\", \"float16\" or \"float32\", exactly a str.\n"
    "\n"
    "Returns:\n"
    "    What the matching function returns for `image`.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `dtype` names another type, or the image's element type is not\n"
    "        supported.\n"
    "    TypeError: `dtype` is not exactly a str (a NumPy dtype is refused).\n"
    "    AttributeError: `image` is not an array.\n";

}  // namespace

QV_MODULE(elemkind, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("np") = qv::numpy();

    const std::vector<std::pair<std::string, std::string>> annotations = {{"image", kAnnotation},
                                                                          {"return", kAnnotation}};
    const char* const names[] = {"to_uint8", "to_uint16", "to_float16", "to_float32", "to_float64"};
    const char* const docs[] = {kToUint8Doc, kToUint16Doc, kToFloat16Doc, kToFloat32Doc, kToFloat64Doc};
    // The Target value picks the name and the docstring as well as the conversion, so the two
    // arrays above must keep the enum's order.
    for (int t = U8; t <= F64; ++t) {
        Target to = static_cast<Target>(t);
        // `to` is captured by value because the registered function outlives this loop step.
        qv::def(m, {names[t], "", docs[t], {qv::param("image")}, annotations},
                [to](qv::CallArgs& a) { return convert(a[0], to); });
    }

    nb::object module = m;
    qv::def(m,
            {"to_dtype",
             "",
             kToDtypeDoc,
             {qv::param("image"), qv::param("dtype")},
             {{"image", kAnnotation}, {"dtype", "str"}, {"return", kAnnotation}}},
            [module](qv::CallArgs& a) {
                // A NumPy dtype object or a type such as np.uint8 is refused here, even though its
                // name would match.
                qv::require_exact(a[1], "dtype", &PyUnicode_Type);
                std::string name = nb::cast<std::string>(a[1]);
                // The loop ends at F32, so "float64" falls through to the error below. The
                // function is fetched from the module by name, "uint16" giving `to_uint16`, so a
                // rebound one is used.
                for (int t = U8; t <= F32; ++t)
                    if (name == kNames[t]) return module.attr((std::string("to_") + kNames[t]).c_str())(a[0]);
                qv::raise_value_error("Unsupported dtype " + name);
            });
}
