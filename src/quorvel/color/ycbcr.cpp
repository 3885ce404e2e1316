// Conversions between RGB/BGR and full-range Rec.709 YCbCr, the luma as a grey
// image, and YCbCr range scaling between full range and legal (studio) range
// with the 10-bit video code levels.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "color/ycbcr/host.h"
#include "quorvel/color/rgb_to_ycbcr_kernel.cu.h"
#include "quorvel/color/ycbcr_full_to_legal_kernel.cu.h"
#include "quorvel/color/ycbcr_legal_to_full_kernel.cu.h"
#include "quorvel/color/ycbcr_to_rgb_kernel.cu.h"
#include "qv/image/pixels.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/parallel.h"

namespace nb = nanobind;

namespace {

using Annotations = std::vector<std::pair<std::string, std::string>>;

const Annotations kAnnotations = {{"image", "cp.ndarray"}, {"return", "cp.ndarray"}};

void validate_launch(const qv::KernelArgs& args) { qv::validate_pixel_launch(args, {0, 1, 2, 3, 3}); }

// ---- grey image ------------------------------------------------------------

// Writes channel 0 of every pixel of a 3-D host array into all three channels
// of the C-contiguous `out`; elements are copied as raw words of their size.
template <class Word>
void spread_first_channel(const qv::HostBuffer& in, void* out) {
    const auto* base = static_cast<const unsigned char*>(in.data());
    auto* dst = static_cast<Word*>(out);
    const std::uint64_t height = in.shape(0), width = in.shape(1);
    const std::int64_t row_stride = in.stride(0), col_stride = in.stride(1);
    nb::gil_scoped_release unlocked;
    qv::parallel_for(height, qv::balanced_grain(height, 8), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t y = first; y < last; ++y) {
            const unsigned char* row = base + static_cast<std::int64_t>(y) * row_stride;
            Word* out_row = dst + y * width * 3;
            for (std::uint64_t x = 0; x < width; ++x) {
                Word v;
                std::memcpy(&v, row + static_cast<std::int64_t>(x) * col_stride, sizeof v);
                out_row[3 * x] = v;
                out_row[3 * x + 1] = v;
                out_row[3 * x + 2] = v;
            }
        }
    });
}

bool spread_on_host(nb::handle image, const std::vector<std::int64_t>& shape, nb::handle dtype,
                    nb::handle out) {
    qv::HostBuffer in(image);
    in.require_layout(shape, dtype);
    qv::HostBuffer dst(out, true);
    switch (in.itemsize()) {
        case 1:
            spread_first_channel<std::uint8_t>(in, dst.data());
            return true;
        case 2:
            spread_first_channel<std::uint16_t>(in, dst.data());
            return true;
        case 4:
            spread_first_channel<std::uint32_t>(in, dst.data());
            return true;
        case 8:
            spread_first_channel<std::uint64_t>(in, dst.data());
            return true;
        default:
            return false;
    }
}

// Channel 0 of `image` stacked three times along the depth axis, in the
// input's element type (what dstack of the luma plane gives).
nb::object ycbcr_to_grayscale(nb::handle image) {
    nb::object xp = qv::array_module_of(image);
    nb::object dtype = image.attr("dtype");
    std::vector<std::int64_t> shape = qv::shape_of(image);
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const bool numeric = kind.size() == 1 && std::string("biufc").find(kind[0]) != std::string::npos;
    if (qv::kind_of(image) == qv::ArrayKind::host && shape.size() == 3 && shape[2] >= 1 && numeric) {
        nb::object out = xp.attr("empty")(nb::make_tuple(shape[0], shape[1], 3), nb::arg("dtype") = dtype);
        if (spread_on_host(image, shape, dtype, out)) return out;
    }
    nb::object luma = image[nb::make_tuple(qv::full_slice(), qv::full_slice(), 0)];
    return xp.attr("dstack")(nb::make_tuple(luma, luma, luma));
}

// ---- RGB to YCbCr ----------------------------------------------------------

// One fused pass over a host image of shape (height, width, 3) on all cores
// (core/color/ycbcr): the kernel text's arithmetic, with the clip of RGB to
// YCbCr and the channel swap of the BGR forms.
nb::object pass_on_host(ycbcr_host::Pass pass, nb::handle image, const qv::ImageSize& size, bool bgr) {
    nb::module_ np = qv::numpy();
    nb::object contiguous = np.attr("ascontiguousarray")(image);
    nb::object out =
        np.attr("empty")(nb::make_tuple(size.height, size.width, 3), nb::arg("dtype") = "float32");
    qv::HostBuffer in(contiguous);
    in.require_layout({size.height, size.width, 3}, qv::Elem::f32);
    qv::HostBuffer dst(out, true);
    {
        nb::gil_scoped_release unlocked;
        ycbcr_host::run(pass, static_cast<const float*>(in.data()), static_cast<float*>(dst.data()),
                        static_cast<std::uint64_t>(size.pixels()), bgr);
    }
    return out;
}

// The size of a float32 host image that a BGR form may convert in one pass
// (while its names are the package's own), C-contiguous when `contiguous`.
std::optional<qv::ImageSize> fusable(nb::handle image, bool contiguous) {
    std::optional<qv::ImageSize> size = qv::host_pass_image(image);
    if (!size || qv::elem_of_dtype(image.attr("dtype")) != qv::Elem::f32) return std::nullopt;
    if (contiguous && !qv::is_c_contiguous(image)) return std::nullopt;
    return size;
}

// Clips the image to 0..1 into a new array and converts that: on the host in
// one pass (above), on a device as a clip followed by the kernel launch.
nb::object rgb_to_ycbcr(nb::handle kernel, nb::handle image) {
    qv::ImageSize size = qv::require_float_image(image, 3);
    if (qv::kind_of(image) == qv::ArrayKind::host)
        return pass_on_host(ycbcr_host::Pass::to_ycbcr, image, size, false);
    nb::object cp = qv::array_module_of(image);
    nb::object image_rgb = cp.attr("empty")(image.attr("shape"), nb::arg("dtype") = "float32");
    cp.attr("clip")(image, 0, 1.0, nb::arg("out") = image_rgb);
    return qv::convert_pixels(kernel, image_rgb, qv::SizeOrder::width_height);
}

// ---- docstrings --------------------------------------------------------------

const char* const kGrayscaleDoc =
    "YCbCr to Grayscale conversion\n"
    "\n"
    "Args:\n"
    "    image: YCbCr frame of shape (height, width, 3).\n"
    "\n"
    "Returns:\n"
    "    A new grey frame of shape (height, width, 3) holding the luma (Y) in all\n"
    "    three channels, in the element type of `image`.\n"
    "\n"
    "Raises:\n"
    "    IndexError: `image` has fewer than three dimensions or no channel.\n"
    "    TypeError: `image` is not a NumPy or CuPy array.\n";

const char* const kRgbToYcbcrDoc =
    "Convert RGB to YCbCr\n\n"
    "Args:\n"
    "    image: float32 RGB frame of shape (height, width, 3); values are clipped\n"
    "        to 0..1 first.\n\n"
    "Returns:\n"
    "    A new float32 full-range Rec.709 YCbCr frame of shape (height, width, 3),\n"
    "    Y in 0..1, Cb and Cr centred on 0.5.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not a float32 (height, width, 3) array.\n"
    "    TypeError: `image` is not a NumPy or CuPy array.\n";

const char* const kYcbcrToRgbDoc =
    "Convert YCbCr to RGB\n\n"
    "Args:\n"
    "    image: full-range float32 YCbCr frame of shape (height, width, 3).\n\n"
    "Returns:\n"
    "    A new float32 RGB frame of shape (height, width, 3), not clipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not a C-contiguous float32 (height, width, 3) array.\n"
    "    TypeError: `image` is not a NumPy or CuPy array.\n";

const char* const kFullToLegalDoc =
    "Convert YCbCr full-range to legal-range\n\n"
    "Args:\n"
    "    image: full-range float32 YCbCr frame of shape (height, width, 3).\n\n"
    "Returns:\n"
    "    A new float32 legal-range YCbCr frame of shape (height, width, 3): luma\n"
    "    0..1 maps to 64/1023..940/1023, chroma keeps 0.5 and is scaled by 896/1023.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not a C-contiguous float32 (height, width, 3) array.\n"
    "    TypeError: `image` is not a NumPy or CuPy array.\n";

const char* const kLegalToFullDoc =
    "Convert YCbCr legal-range to full-range\n\n"
    "Args:\n"
    "    image: legal-range float32 YCbCr frame of shape (height, width, 3).\n\n"
    "Returns:\n"
    "    A new float32 full-range YCbCr frame of shape (height, width, 3), not\n"
    "    clipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not a C-contiguous float32 (height, width, 3) array.\n"
    "    TypeError: `image` is not a NumPy or CuPy array.\n";

nb::object def_image_function(nb::module_& m, const char* name, const char* doc, qv::FunctionBody body) {
    return qv::def(m, {name, "", doc, {qv::param("image")}, kAnnotations}, std::move(body));
}

// A conversion that runs `kernel` on the image as it comes (a host image
// takes the same arithmetic in one pass).
nb::object def_kernel_function(nb::module_& m, const char* name, const char* doc, nb::object kernel,
                               ycbcr_host::Pass pass) {
    return def_image_function(m, name, doc, [kernel, pass](qv::CallArgs& a) {
        if (qv::kind_of(a[0]) == qv::ArrayKind::host)
            return pass_on_host(pass, a[0], qv::require_kernel_image(a[0], 3), false);
        return qv::convert_pixels(kernel, a[0], qv::SizeOrder::width_height);
    });
}

}  // namespace

QV_MODULE(ycbcr, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    qv::import_from(m, ".bgr", {"bgr_to_rgb", "rgb_to_bgr"});

    // Full range <-> legal range with 10-bit code levels: luma 64..940, chroma span 896, over 1023.
    m.attr("SCALE_Y_F2L") = (940.0 - 64.0) / 1023.0;
    m.attr("SCALE_C_F2L") = (960.0 - 64.0) / 1023.0;
    m.attr("OFFS_Y_L") = 64.0 / 1023.0;
    m.attr("OFFS_C_CENTER") = 0.5;
    m.attr("SCALE_Y_L2F") = 1023.0 / 876.0;
    m.attr("SCALE_C_L2F") = 1023.0 / 896.0;

    // The BGR forms look the swaps and the RGB forms up in the module at call time;
    // while those are the package's own, a host image takes one fused pass.
    nb::object module = m;
    nb::object own_bgr_to_rgb = m.attr("bgr_to_rgb"), own_rgb_to_bgr = m.attr("rgb_to_bgr");
    auto own = std::make_shared<std::vector<nb::object>>();  // rgb_to_ycbcr, ycbcr_to_rgb
    def_image_function(m, "ycbcr_to_grayscale", kGrayscaleDoc,
                       [](qv::CallArgs& a) { return ycbcr_to_grayscale(a[0]); });
    def_image_function(m, "bgr_to_ycbcr", nullptr, [module, own, own_bgr_to_rgb](qv::CallArgs& a) {
        if (qv::still_own(module, "bgr_to_rgb", own_bgr_to_rgb) &&
            qv::still_own(module, "rgb_to_ycbcr", (*own)[0]))
            if (auto size = fusable(a[0], false))
                return pass_on_host(ycbcr_host::Pass::to_ycbcr, a[0], *size, true);
        nb::object image_rgb = module.attr("bgr_to_rgb")(a[0]);
        return module.attr("rgb_to_ycbcr")(image_rgb);
    });
    nb::object to_ycbcr = QV_KERNEL(rgb_to_ycbcr_kernel, validate_launch);
    own->push_back(def_image_function(m, "rgb_to_ycbcr", kRgbToYcbcrDoc,
                                      [to_ycbcr](qv::CallArgs& a) { return rgb_to_ycbcr(to_ycbcr, a[0]); }));
    QV_BIND_KERNEL_OBJECT(m, rgb_to_ycbcr_kernel, to_ycbcr);

    def_image_function(m, "ycbcr_to_bgr", nullptr, [module, own, own_rgb_to_bgr](qv::CallArgs& a) {
        if (qv::still_own(module, "ycbcr_to_rgb", (*own)[1]) &&
            qv::still_own(module, "rgb_to_bgr", own_rgb_to_bgr))
            if (auto size = fusable(a[0], true))
                return pass_on_host(ycbcr_host::Pass::to_rgb, a[0], *size, true);
        nb::object image_rgb = module.attr("ycbcr_to_rgb")(a[0]);
        return module.attr("rgb_to_bgr")(image_rgb);
    });
    nb::object to_rgb = QV_KERNEL(ycbcr_to_rgb_kernel, validate_launch);
    own->push_back(def_kernel_function(m, "ycbcr_to_rgb", kYcbcrToRgbDoc, to_rgb, ycbcr_host::Pass::to_rgb));
    QV_BIND_KERNEL_OBJECT(m, ycbcr_to_rgb_kernel, to_rgb);

    nb::object to_legal = QV_KERNEL_ENTRY(ycbcr_full_to_legal_kernel, ycbcr_full_to_legal, validate_launch);
    def_kernel_function(m, "ycbcr_full_to_legal", kFullToLegalDoc, to_legal, ycbcr_host::Pass::full_to_legal);
    QV_BIND_KERNEL_OBJECT(m, ycbcr_full_to_legal_kernel, to_legal);

    nb::object to_full = QV_KERNEL_ENTRY(ycbcr_legal_to_full_kernel, ycbcr_legal_to_full, validate_launch);
    def_kernel_function(m, "ycbcr_legal_to_full", kLegalToFullDoc, to_full, ycbcr_host::Pass::legal_to_full);
    QV_BIND_KERNEL_OBJECT(m, ycbcr_legal_to_full_kernel, to_full);
}
