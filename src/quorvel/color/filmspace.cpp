// ACES colour spaces: ACES2065-1 (linear, AP0 primaries) to and from ACEScg
// (linear, AP1 primaries), ACEScct (AP1 under the ACEScct log/linear curve)
// and Rec.709 display values through two 3D lookup tables read from the `lut`
// folder beside this module when it is imported.
//
// Every function brings its input to float32 in 0..1 with to_float32 first.
// The matrix products run in double precision. NumPy arrays go through fused
// passes over all cores with the GIL released; CuPy arrays through the same
// steps as whole-array CuPy operations.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "qv/image/float_rows.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/parallel.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---- constants -----------------------------------------------------------------

using Rows = double[3][3];

constexpr Rows kAp0ToAp1 = {{1.4514393161, -0.2365107469, -0.2149285693},
                            {-0.0765537734, 1.1762296998, -0.0996759264},
                            {0.0083161484, -0.0060324498, 0.9977163014}};
constexpr Rows kAp1ToAp0 = {{0.6954522414, 0.1406786965, 0.1638690622},
                            {0.0447945634, 0.8596711185, 0.0955343182},
                            {-0.0055258826, 0.0040252103, 1.0015006723}};
constexpr Rows kAcesToXyz = {
    {0.9525523959, 0.0, 9.36786e-05}, {0.3439664498, 0.7281660966, -0.0721325464}, {0.0, 0.0, 1.0088251844}};
constexpr Rows kXyzTo709 = {
    {3.2096, -1.55743, -0.495805}, {-0.970989, 1.88517, 0.0394894}, {0.0597193, -0.210104, 1.14312}};

const char* const kRrtFile = "./lut/Log2_48_nits_Shaper.RRT.Rec.709.cube";
const char* const kInvRrtFile = "./lut/InvRRT.Rec.709.Log2_48_nits_Shaper.cube";

// ACEScct: a linear segment up to the break, log2 above it.
constexpr double kCctSlope = 10.5402377416545;
constexpr double kCctOffset = 0.0729055341958355;
constexpr double kCctLinearBreak = 0.0078125;
constexpr double kCctEncodedBreak = 0.155251141552511;
constexpr double kCctLogOffset = 9.72;
constexpr double kCctLogScale = 17.52;
constexpr double kHalfMax = 65504.0;  // largest finite half-precision value

// The encoded value from which decoding gives kHalfMax.
double cct_encoded_half_max() { return (std::log2(kHalfMax) + kCctLogOffset) / kCctLogScale; }

// The tone-mapping shaper: v -> ln((v - offset) / scale) / range and back.
const double kShaperScale = std::pow(10.0, -3.0) * 1.186;
const double kShaperOffset = std::pow(10.0, -8.0) * -1.5;
constexpr double kShaperRange = 12.144;

// ---- arrays --------------------------------------------------------------------

const char* const kImageAnnotation = "cp.ndarray | np.ndarray";

// A 3 x 3 float64 array of the library `xp`, made from nested lists of floats.
nb::object matrix_array(nb::handle xp, const Rows& rows) {
    nb::list nested;
    for (const auto& row : rows) {
        nb::list values;
        for (double v : row) values.append(v);
        nested.append(values);
    }
    return xp.attr("array")(nested);
}

// A module constant in the array kind of `image`: a host copy of a device
// array for NumPy images, a device copy of a host array for CuPy images.
nb::object as_kind_of(nb::handle image, nb::handle constant) {
    qv::ArrayKind want = qv::kind_of(image), have = qv::kind_of(constant);
    if (want == qv::ArrayKind::host && have == qv::ArrayKind::device) return constant.attr("get")();
    if (want == qv::ArrayKind::device && have == qv::ArrayKind::host)
        return qv::cupy_or_none().attr("asarray")(constant);
    return nb::borrow(constant);
}

// The 3 x 3 values of a host matrix, if it is one.
std::optional<std::vector<double>> matrix_values(nb::handle host_matrix) {
    nb::object m = qv::numpy().attr("asarray")(host_matrix, "dtype"_a = "float64");
    if (qv::shape_of(m) != std::vector<std::int64_t>{3, 3}) return std::nullopt;
    m = qv::numpy().attr("ascontiguousarray")(m);
    qv::HostBuffer buffer(m);
    const double* v = static_cast<const double*>(buffer.data());
    return std::vector<double>(v, v + 9);
}

// A NumPy float32 array the fused passes can read: C-contiguous, or nothing.
std::optional<nb::object> fused_input(nb::handle image, bool triples) {
    if (qv::kind_of(image) != qv::ArrayKind::host) return std::nullopt;
    if (qv::elem_of_dtype(image.attr("dtype")) != qv::Elem::f32) return std::nullopt;
    std::vector<std::int64_t> shape = qv::shape_of(image);
    if (triples && (shape.empty() || shape.back() != 3)) return std::nullopt;
    nb::object contiguous = qv::numpy().attr("ascontiguousarray")(image);
    qv::HostBuffer(contiguous).require_layout(shape, qv::Elem::f32);
    return contiguous;
}

// out[group] = fn(in[group]) over groups of `Width` values of a C-contiguous
// float32 array, on all cores with the GIL released; the result has the
// input's shape and the element type `Out`.
template <int Width, class Out, class Fn>
nb::object fused_map(nb::handle image, Fn fn) {
    nb::object out =
        qv::numpy().attr("empty")(image.attr("shape"), "dtype"_a = sizeof(Out) == 8 ? "float64" : "float32");
    qv::HostBuffer in_buffer(image), out_buffer(out, true);
    const float* in = static_cast<const float*>(in_buffer.data());
    Out* result = static_cast<Out*>(out_buffer.data());
    const std::uint64_t groups = in_buffer.count() / Width;
    {
        nb::gil_scoped_release unlocked;
        qv::parallel_for(groups, qv::balanced_grain(groups, 1 << 12), [&](std::uint64_t b, std::uint64_t e) {
            for (std::uint64_t i = b; i < e; ++i) fn(in + i * Width, result + i * Width);
        });
    }
    return out;
}

// Silences NumPy's floating-point warnings while alive (array-operation steps
// compute curve segments that are then discarded); does nothing for CuPy.
class QuietNumpy {
public:
    explicit QuietNumpy(nb::handle xp) {
        if (!xp.is(qv::numpy())) return;
        state_ =
            qv::numpy().attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore", "over"_a = "ignore");
        state_.attr("__enter__")();
    }
    ~QuietNumpy() {
        if (!state_.is_valid()) return;
        try {
            state_.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("restoring NumPy's error state");
        }
    }
    QuietNumpy(const QuietNumpy&) = delete;
    QuietNumpy& operator=(const QuietNumpy&) = delete;

private:
    nb::object state_;
};

// ---- per-value steps, shared by the fused passes -----------------------------

void multiply(const double* m, const double x[3], double out[3]) {
    for (int j = 0; j < 3; ++j) out[j] = m[j * 3] * x[0] + m[j * 3 + 1] * x[1] + m[j * 3 + 2] * x[2];
}

double cct_encode(double x) {
    if (x <= kCctLinearBreak) return kCctSlope * x + kCctOffset;
    return (std::log2(x) + kCctLogOffset) / kCctLogScale;  // NaN stays NaN
}

// In float32 throughout, as the array steps compute it.
struct CctDecoder {
    float encoded_break = static_cast<float>(kCctEncodedBreak);
    float offset = static_cast<float>(kCctOffset);
    float slope = static_cast<float>(kCctSlope);
    float log_scale = static_cast<float>(kCctLogScale);
    float log_offset = static_cast<float>(kCctLogOffset);
    float half_max_from = static_cast<float>(cct_encoded_half_max());

    float operator()(float y) const {
        if (y <= encoded_break) return (y - offset) / slope;
        if (y >= half_max_from) return static_cast<float>(kHalfMax);
        return std::exp2(log_scale * y - log_offset);  // NaN stays NaN
    }
};

struct Shaper {
    float scale = static_cast<float>(kShaperScale);
    float offset = static_cast<float>(kShaperOffset);
    float range = static_cast<float>(kShaperRange);

    float forward(float v) const { return std::log((v - offset) / scale) / range; }
    float inverse(float v) const { return std::exp(v * range) * scale + offset; }
};

// ---- array-operation steps (CuPy, and NumPy arrays the passes do not take) ----

nb::object times_transpose(nb::handle xp, nb::handle image, nb::handle matrix) {
    return xp.attr("dot")(image, matrix.attr("T"));
}

nb::object cct_encode_array(nb::handle xp, nb::handle x) {
    QuietNumpy quiet(xp);
    nb::object linear = x * nb::float_(kCctSlope) + nb::float_(kCctOffset);
    nb::object logarithmic = (xp.attr("log2")(x) + nb::float_(kCctLogOffset)) / nb::float_(kCctLogScale);
    return xp.attr("where")(xp.attr("less_equal")(x, kCctLinearBreak), linear, logarithmic);
}

nb::object cct_decode_array(nb::handle xp, nb::handle y) {
    QuietNumpy quiet(xp);
    nb::object linear = (y - nb::float_(kCctOffset)) / nb::float_(kCctSlope);
    nb::object exponential = xp.attr("exp2")(y * nb::float_(kCctLogScale) - nb::float_(kCctLogOffset));
    nb::object half_max = y.attr("dtype").attr("type")(kHalfMax);
    nb::object upper =
        xp.attr("where")(xp.attr("greater_equal")(y, cct_encoded_half_max()), half_max, exponential);
    return xp.attr("where")(xp.attr("less_equal")(y, kCctEncodedBreak), linear, upper);
}

nb::object shaper_array(nb::handle xp, nb::handle v) {
    return xp.attr("log")((v - nb::float_(kShaperOffset)) / nb::float_(kShaperScale)) /
           nb::float_(kShaperRange);
}

nb::object inverse_shaper_array(nb::handle xp, nb::handle v) {
    return xp.attr("exp")(v * nb::float_(kShaperRange)) * nb::float_(kShaperScale) +
           nb::float_(kShaperOffset);
}

// ---- the conversions -------------------------------------------------------------

struct Film {
    nb::object module;

    nb::object to_float32(nb::handle image) const { return module.attr("to_float32")(image); }
    nb::object constant(const char* name, nb::handle image) const {
        return as_kind_of(image, module.attr(name));
    }
};

// image (float32) x matrix^T in float64, then `curve` on every value.
template <class Curve>
nb::object matrix_then(const Film& film, nb::handle image, const char* matrix_name, Curve curve,
                       nb::object (*curve_array)(nb::handle, nb::handle)) {
    nb::object matrix = film.constant(matrix_name, image);
    std::optional<nb::object> input = fused_input(image, true);
    std::optional<std::vector<double>> m = input ? matrix_values(matrix) : std::nullopt;
    if (m) {
        const double* values = m->data();
        return fused_map<3, double>(*input, [values, curve](const float* in, double* out) {
            const double x[3] = {in[0], in[1], in[2]};
            multiply(values, x, out);
            for (int j = 0; j < 3; ++j) out[j] = curve(out[j]);
        });
    }
    nb::object xp = qv::array_module_of(image);
    nb::object product = times_transpose(xp, image, matrix);
    return curve_array ? curve_array(xp, product) : product;
}

nb::object convert_primaries(const Film& film, nb::handle image, const char* matrix_name) {
    nb::object image32 = film.to_float32(image);
    return matrix_then(film, image32, matrix_name, [](double v) { return v; }, nullptr);
}

nb::object aces_to_acescct(const Film& film, nb::handle image) {
    nb::object image32 = film.to_float32(image);
    return matrix_then(film, image32, "ap0_to_ap1_matrix", cct_encode, cct_encode_array);
}

nb::object acescct_to_aces(const Film& film, nb::handle image) {
    nb::object image32 = film.to_float32(image);
    nb::object matrix = film.constant("ap1_to_ap0_matrix", image32);
    std::optional<nb::object> input = fused_input(image32, true);
    std::optional<std::vector<double>> m = input ? matrix_values(matrix) : std::nullopt;
    if (m) {
        const double* values = m->data();
        const CctDecoder decode;
        return fused_map<3, double>(*input, [values, decode](const float* in, double* out) {
            const double x[3] = {decode(in[0]), decode(in[1]), decode(in[2])};
            multiply(values, x, out);
        });
    }
    nb::object xp = qv::array_module_of(image32);
    return times_transpose(xp, cct_decode_array(xp, image32), matrix);
}

bool truth_of(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

nb::object clip_array(nb::handle image) {
    if (std::optional<nb::object> input = fused_input(image, false))
        return fused_map<1, float>(*input, [](const float* in, float* out) { *out = qv::clip01(*in); });
    return qv::array_module_of(image).attr("clip")(image, 0, 1);
}

// The shaper (when tone-mapping), the output-transform table, a clip to 0..1:
// the steps of `rec709_to_aces2065_1`. With the shipped tables they take
// ACES2065-1 values to Rec.709 display values; the function keeps the name and
// steps its callers know.
nb::object shaper_then_rrt(const Film& film, nb::handle image, nb::handle tonemap) {
    nb::object x = film.to_float32(image);
    if (truth_of(tonemap)) {
        if (std::optional<nb::object> input = fused_input(x, false)) {
            const Shaper shaper;
            x = fused_map<1, float>(*input,
                                    [shaper](const float* in, float* out) { *out = shaper.forward(*in); });
        } else {
            x = shaper_array(qv::array_module_of(x), x);
        }
    }
    x = film.module.attr("cubegrade")(x, film.constant("rrt_lut", x));
    return clip_array(x);
}

// The inverse table, its shaper undone (when tone-mapping), a clip to 0..1:
// the steps of `aces2065_1_to_rec709` (Rec.709 display values back to
// ACES2065-1 with the shipped tables).
nb::object inv_rrt_then_inverse_shaper(const Film& film, nb::handle image, nb::handle tonemap) {
    nb::object x = film.to_float32(image);
    x = film.module.attr("cubegrade")(x, film.constant("inv_rrt_lut", x));
    if (!truth_of(tonemap)) return clip_array(x);
    if (std::optional<nb::object> input = fused_input(x, false)) {
        const Shaper shaper;
        return fused_map<1, float>(
            *input, [shaper](const float* in, float* out) { *out = qv::clip01(shaper.inverse(*in)); });
    }
    nb::object xp = qv::array_module_of(x);
    return xp.attr("clip")(inverse_shaper_array(xp, x), 0, 1);
}

}  // namespace

QV_MODULE(filmspace, m) {
    qv::init_module(m);
    nb::module_ os = nb::module_::import_("os");
    m.attr("os") = os;
    m.attr("cp") = qv::cp_binding();
    m.attr("np") = qv::numpy();
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    qv::import_from(m, ".cubegrade", {"cubegrade"});
    qv::import_from(m, ".read_lut", {"read_lut"});

    nb::object path = os.attr("path");
    nb::object current_dir = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
    m.attr("current_dir") = current_dir;

    nb::object xp = qv::default_array_module();
    m.attr("ap0_to_ap1_matrix") = matrix_array(xp, kAp0ToAp1);
    m.attr("ap1_to_ap0_matrix") = matrix_array(xp, kAp1ToAp0);
    m.attr("aces_to_xyz_matrix") = matrix_array(xp, kAcesToXyz);
    m.attr("xyz_to_709_matrix") = matrix_array(xp, kXyzTo709);

    nb::object read_lut = m.attr("read_lut");
    m.attr("rrt_lut") = read_lut(path.attr("join")(current_dir, kRrtFile));
    m.attr("inv_rrt_lut") = read_lut(path.attr("join")(current_dir, kInvRrtFile));

    const Film film{m};
    const std::vector<std::pair<std::string, std::string>> image_only = {{"image", kImageAnnotation},
                                                                         {"return", kImageAnnotation}};
    const std::vector<std::pair<std::string, std::string>> with_tonemap = {
        {"image", kImageAnnotation}, {"tonemap", "bool"}, {"return", kImageAnnotation}};
    const std::vector<qv::Param> image_param = {qv::param("image")};
    const std::vector<qv::Param> tonemap_params = {qv::param("image"), qv::param("tonemap", true)};

    qv::def(m, {"rec709_to_aces2065_1", "", nullptr, tonemap_params, with_tonemap},
            [film](qv::CallArgs& a) { return shaper_then_rrt(film, a[0], a[1]); });
    qv::def(m, {"aces2065_1_to_rec709", "", nullptr, tonemap_params, with_tonemap},
            [film](qv::CallArgs& a) { return inv_rrt_then_inverse_shaper(film, a[0], a[1]); });
    qv::def(m, {"aces2065_1_to_acescct", "", nullptr, image_param, image_only},
            [film](qv::CallArgs& a) { return aces_to_acescct(film, a[0]); });
    qv::def(m, {"acescct_to_aces2065_1", "", nullptr, image_param, image_only},
            [film](qv::CallArgs& a) { return acescct_to_aces(film, a[0]); });
    qv::def(m, {"aces2065_1_to_acescg", "", nullptr, image_param, image_only},
            [film](qv::CallArgs& a) { return convert_primaries(film, a[0], "ap0_to_ap1_matrix"); });
    qv::def(m, {"acescg_to_aces2065_1", "", nullptr, image_param, image_only},
            [film](qv::CallArgs& a) { return convert_primaries(film, a[0], "ap1_to_ap0_matrix"); });
}
