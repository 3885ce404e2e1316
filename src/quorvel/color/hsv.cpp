// Conversions between RGB/BGR and HSV, hue stored as a fraction of a full turn.
// Inputs go through to_float32 (so they arrive clipped to 0..1) before a
// per-pixel kernel runs; the BGR forms wrap the RGB forms with the swaps.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "color/hsv/host.h"
#include "quorvel/color/hsv_to_rgb_kernel.cu.h"
#include "quorvel/color/rgb_to_hsv_kernel.cu.h"
#include "qv/image/pixels.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/parallel.h"

namespace nb = nanobind;

namespace {

// Both kernels below are launched through this one check, so a change to the list affects both
// directions of the conversion.
void validate_launch(const qv::KernelArgs& args) { qv::validate_pixel_launch(args, {0, 1, 3, 2, 3}); }

// Largest hue (channel 0) of a C-contiguous float32 host image of `pixels`
// pixels; NaN when any hue is NaN, as a maximum reduction gives it.
float largest_hue(const float* data, std::uint64_t pixels, std::uint64_t channels) {
    // Starting from minus infinity lets the first ordinary hue replace it. With zero pixels that
    // start value would be returned, so hue_maximum handles an empty plane before calling.
    float top = -std::numeric_limits<float>::infinity();
    // NaN needs its own flag because a comparison with it is false, so the running maximum passes
    // over it.
    bool nan_seen = false;
    std::mutex merge;
    // The loop touches only the raw float pointer and local variables, so other Python threads can
    // run meanwhile. No Python object may be used while this guard lives.
    nb::gil_scoped_release unlocked;
    qv::parallel_for(pixels, qv::balanced_grain(pixels, 1 << 14),
                     [&](std::uint64_t first, std::uint64_t last) {
                         float chunk_top = -std::numeric_limits<float>::infinity();
                         bool chunk_nan = false;
                         for (std::uint64_t i = first; i < last; ++i) {
                             // The step is one whole pixel: with three channels, pixel 5 has its
                             // hue at index 15.
                             float hue = data[i * channels];
                             // NaN is the only value unequal to itself. Hues 0.2, NaN, 0.7 leave
                             // chunk_top at 0.7 and chunk_nan true.
                             chunk_nan |= hue != hue;
                             chunk_top = hue > chunk_top ? hue : chunk_top;
                         }
                         // The lock is taken once per chunk, not per pixel. Maximum and "or" do
                         // not depend on order, so chunks may finish in any sequence.
                         std::lock_guard<std::mutex> lock(merge);
                         nan_seen |= chunk_nan;
                         top = std::max(top, chunk_top);
                     });
    return nan_seen ? std::numeric_limits<float>::quiet_NaN() : top;
}

// The maximum of the hue plane (channel 0 along the last axis), read back to
// the host; empty when the plane holds no value.
std::optional<double> hue_maximum(nb::handle image) {
    nb::object hue = image[nb::make_tuple(nb::ellipsis(), 0)];
    const auto values = nb::cast<std::uint64_t>(hue.attr("size"));
    // An array library's max raises on an empty array, so an image with no pixels leaves here and
    // the caller counts it as passing.
    if (values == 0) return std::nullopt;
    std::vector<std::int64_t> shape = qv::shape_of(image);
    // largest_hue steps through memory with a plain pointer, so the threaded scan needs a packed
    // rank 3 float32 host array. Everything else takes the array library's own max at the end.
    if (qv::kind_of(image) == qv::ArrayKind::host && shape.size() == 3 && qv::is_c_contiguous(image) &&
        qv::elem_of_dtype(image.attr("dtype")) == qv::Elem::f32) {
        qv::HostBuffer buffer(image);
        buffer.require_layout(shape, qv::Elem::f32);
        buffer.require_c_contiguous();
        const auto pixels = static_cast<std::uint64_t>(shape[0] * shape[1]);
        return largest_hue(static_cast<const float*>(buffer.data()), pixels, shape[2]);
    }
    // The reduction gives a zero-dimensional result. Turning it into a Python float is what
    // fetches the value from the device for a device array.
    return nb::cast<double>(nb::float_(qv::array_module_of(image).attr("max")(hue)));
}

// assert 0.0 <= max(hue) <= 1.0, skipped when the interpreter runs with -O.
void assert_hue_in_unit_range(nb::handle image) {
    // Tested first so that with assertions off the reduction, and any wait for the device, is
    // skipped too.
    if (!qv::assertions_enabled()) return;
    std::optional<double> top = hue_maximum(image);
    // Written as "not inside the range" because both comparisons are false for NaN, which
    // therefore fails. Testing for "below 0 or above 1" would let NaN through.
    if (top && !(0.0 <= *top && *top <= 1.0)) qv::raise_assertion();
}

// ---- fused host pass ------------------------------------------------------------

// The package's own bindings of the names the conversions call, recorded at
// import: while the module still holds them, a host image takes one fused pass.
struct Own {
    // The last two stay empty until module setup has defined those functions; the first three are
    // filled right after the imports.
    nb::object to_float32, bgr_to_rgb, rgb_to_bgr, rgb_to_hsv, hsv_to_rgb;
};

// Direction of the fused pass. Only to_rgb reads hue as input, so only it can report a NaN hue.
enum class Pass { to_hsv, to_rgb };

// to_float32, the kernel (and for HSV to RGB the hue assertion) in one pass
// over a host image, with channels 0 and 2 swapped on the BGR side; nullopt
// where the image or a replaced binding needs the step chain.
std::optional<nb::object> fused(nb::handle module, const Own& own, nb::handle image, Pass pass, bool bgr) {
    std::optional<qv::ImageSize> size = qv::host_pass_image(image);
    // All four conversions depend on to_float32, so its binding is tested here. The BGR forms test
    // the two further names they use before calling.
    if (!size || !qv::still_own(module, "to_float32", own.to_float32)) return std::nullopt;
    // src owns a reference in both cases, which keeps the pixels alive while the raw pointer below
    // reads them.
    nb::object src =
        qv::host_pass_reads_directly(image) ? nb::borrow(image) : module.attr("to_float32")(image);
    nb::object out = qv::empty_array(qv::numpy(), {size->height, size->width, 3}, "float32");
    qv::HostBuffer in(src);
    // The pass gets only a pointer and a pixel count, with no strides, so the shape, element type
    // and packing must be confirmed first.
    in.require_layout({size->height, size->width, 3}, qv::Elem::f32);
    in.require_c_contiguous();
    qv::HostBuffer dst(out, true);
    const auto* from = static_cast<const float*>(in.data());
    auto* to = static_cast<float*>(dst.data());
    const auto pixels = static_cast<std::uint64_t>(size->pixels());
    bool nan_hue = false;
    {
        // The inner block ends the release before the assertion is raised and before the buffers
        // and arrays are let go, as those steps need the interpreter lock.
        nb::gil_scoped_release unlocked;
        if (pass == Pass::to_hsv)
            hsv_host::to_hsv(from, to, pixels, bgr);
        else
            nan_hue = hsv_host::to_rgb(from, to, pixels, bgr);
    }
    // assert 0.0 <= max(hue) <= 1.0: after the clip only a NaN hue fails it.
    if (nan_hue && qv::assertions_enabled()) qv::raise_assertion();
    return out;
}

// ---- docstrings --------------------------------------------------------------

const char* const kToHsvDoc =
    "Convert an RGB image to HSV.\n\n"
    "Args:\n"
    "    image: (height, width, 3) R, G, B array of any element type to_float32\n"
    "        accepts (uint8, uint16, float16, float32, float64); it is scaled and\n"
    "        clipped to 0..1 as to_float32 does.\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) HSV array of the same kind: hue as a\n"
    "    fraction of a full turn (0 red, 1/3 green, 2/3 blue), saturation\n"
    "    (max - min) / max, value max of the three components, all in 0..1.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3) or its element type is not\n"
    "        uint8, uint16, float16, float32 or float64.\n"
    "    AttributeError: `image` is not an array.\n";

const char* const kBgrToHsvDoc =
    "Convert a BGR image to HSV.\n\n"
    "Args:\n"
    "    image: (height, width, 3) B, G, R array of any element type to_float32\n"
    "        accepts (uint8, uint16, float16, float32, float64); it is scaled and\n"
    "        clipped to 0..1 as to_float32 does.\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) HSV array of the same kind: hue as a\n"
    "    fraction of a full turn (0 red, 1/3 green, 2/3 blue), saturation\n"
    "    (max - min) / max, value max of the three components, all in 0..1.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3) or its element type is not\n"
    "        uint8, uint16, float16, float32 or float64.\n"
    "    AttributeError: `image` is not an array.\n"
    "\n"
    "Example:\n"
    "    >>> hsv = bgr_to_hsv(to_float32(frame))\n"
    "    >>> hsv[..., 1] *= 0.5  # halve the saturation\n"
    "    >>> frame = hsv_to_bgr(hsv)\n";

const char* const kToRgbDoc =
    "Convert an HSV image to RGB.\n\n"
    "Args:\n"
    "    image: (height, width, 3) HSV array, hue as a fraction of a turn,\n"
    "        saturation and value in 0..1; any element type to_float32 accepts\n"
    "        (values are clipped to 0..1 first, so hue 1 is red like 0).\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) R, G, B array of the same kind, in 0..1.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3) or its element type is not\n"
    "        uint8, uint16, float16, float32 or float64.\n"
    "    AttributeError: `image` is not an array.\n"
    "    AssertionError: the hue plane holds NaN (only while assertions are on).\n";

const char* const kToBgrDoc =
    "Convert an HSV image to BGR.\n\n"
    "Args:\n"
    "    image: (height, width, 3) HSV array, hue as a fraction of a turn,\n"
    "        saturation and value in 0..1; any element type to_float32 accepts\n"
    "        (values are clipped to 0..1 first, so hue 1 is red like 0).\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) B, G, R array of the same kind, in 0..1.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3) or its element type is not\n"
    "        uint8, uint16, float16, float32 or float64.\n"
    "    AttributeError: `image` is not an array.\n"
    "    AssertionError: the hue plane holds NaN (only while assertions are on).\n"
    "\n"
    "Example:\n"
    "    >>> hsv = bgr_to_hsv(to_float32(frame))\n"
    "    >>> hsv[..., 1] *= 0.5  # halve the saturation\n"
    "    >>> frame = hsv_to_bgr(hsv)\n";

// Gives the four conversions the same signature, a single `image` parameter, and returns the
// function object so that module setup can record it in Own.
nb::object def_image_function(nb::module_& m, const char* name, const char* doc, qv::FunctionBody body) {
    return qv::def(m, {name, "", doc, {qv::param("image")}, {}}, std::move(body));
}

}  // namespace

QV_MODULE(hsv, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    // These imports must come before Own is filled, since the recorded objects are read back from
    // the module.
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    qv::import_from(m, ".bgr", {"rgb_to_bgr", "bgr_to_rgb"});

    // Imported names and the RGB forms are looked up in the module at call time.
    nb::object module = m;
    // Shared by pointer because hsv_to_bgr is defined before own->hsv_to_rgb is set. A copy
    // captured at that point would hold an empty object for good.
    auto own = std::make_shared<Own>();
    own->to_float32 = m.attr("to_float32");
    own->bgr_to_rgb = m.attr("bgr_to_rgb");
    own->rgb_to_bgr = m.attr("rgb_to_bgr");
    // If a caller has replaced hsv_to_rgb or rgb_to_bgr in the module, the fused pass is skipped
    // and the two lookups below call the replacement.
    def_image_function(m, "hsv_to_bgr", kToBgrDoc, [module, own](qv::CallArgs& a) {
        if (qv::still_own(module, "hsv_to_rgb", own->hsv_to_rgb) &&
            qv::still_own(module, "rgb_to_bgr", own->rgb_to_bgr))
            if (auto out = fused(module, *own, a[0], Pass::to_rgb, true)) return *out;
        // The step chain converts first and swaps afterwards, because the kernel writes R, G, B.
        nb::object image_rgb = module.attr("hsv_to_rgb")(a[0]);
        return module.attr("rgb_to_bgr")(image_rgb);
    });
    nb::object to_rgb = QV_KERNEL_ENTRY(hsv_to_rgb_kernel, hsv_to_rgb_kernel_optimized, validate_launch);
    own->hsv_to_rgb = def_image_function(m, "hsv_to_rgb", kToRgbDoc, [module, own, to_rgb](qv::CallArgs& a) {
        // No check of this function's own binding is needed, since the call has already arrived
        // here. fused still tests to_float32.
        if (auto out = fused(module, *own, a[0], Pass::to_rgb, false)) return *out;
        nb::object image_hsv = module.attr("to_float32")(a[0]);
        // Must follow to_float32: a hue of 1.5 has by then been clipped to 1.0 and passes, while
        // NaN still fails. It also comes before the kernel, so a bad hue plane is never converted.
        assert_hue_in_unit_range(image_hsv);
        return qv::convert_pixels(to_rgb, image_hsv, qv::SizeOrder::height_width);
    });
    // The conversion above captured this same kernel object directly, so unlike to_float32 it is
    // not looked up in the module at call time.
    QV_BIND_KERNEL_OBJECT(m, hsv_to_rgb_kernel, to_rgb);

    // Mirror of hsv_to_bgr: here the channel swap comes first, because the kernel reads R, G, B.
    def_image_function(m, "bgr_to_hsv", kBgrToHsvDoc, [module, own](qv::CallArgs& a) {
        if (qv::still_own(module, "bgr_to_rgb", own->bgr_to_rgb) &&
            qv::still_own(module, "rgb_to_hsv", own->rgb_to_hsv))
            if (auto out = fused(module, *own, a[0], Pass::to_hsv, true)) return *out;
        nb::object image_rgb = module.attr("bgr_to_rgb")(a[0]);
        return module.attr("rgb_to_hsv")(image_rgb);
    });
    nb::object to_hsv = QV_KERNEL(rgb_to_hsv_kernel, validate_launch);
    // Recording the result completes Own for bgr_to_hsv above. There is no hue assertion in this
    // direction, as hue is computed here and not taken from the caller.
    own->rgb_to_hsv = def_image_function(m, "rgb_to_hsv", kToHsvDoc, [module, own, to_hsv](qv::CallArgs& a) {
        if (auto out = fused(module, *own, a[0], Pass::to_hsv, false)) return *out;
        nb::object image_rgb = module.attr("to_float32")(a[0]);
        return qv::convert_pixels(to_hsv, image_rgb, qv::SizeOrder::height_width);
    });
    QV_BIND_KERNEL_OBJECT(m, rgb_to_hsv_kernel, to_hsv);
}
