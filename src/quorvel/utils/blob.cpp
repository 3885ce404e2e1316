// Network-input builders: images become NCHW float32 blobs. Each image is
// brought to the requested size with the package's `resize` (INTER_AUTO:
// area averaging when it shrinks, Lanczos otherwise; an image that already
// has the size is not resampled), then every value becomes
// (value - mean[c]) * scalefactor in float32 arithmetic, channel planes first,
// channel order kept.
//
// NumPy images are normalised and transposed in one pass on all cores; CuPy
// images by array operations on the current stream. `resize`, `INTER_AUTO`
// and `to_float32` are module attributes read at call time.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qv/image/shapes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "utils/blob/normalise.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Output size and normalisation constants of one call. Sizes given by callers run (width, height),
// while array shapes here run (height, width, 3), so the two fields are swapped wherever a shape
// is built or compared.
struct Target {
    long long width = 0;
    long long height = 0;
    blob::Normalise normalise{};
};

// Checks the Python arguments shared by to_blob and to_blobs and turns them into a Target. Both
// container types are tested before any value is converted, so a list given for `size` or `mean`
// raises its TypeError ahead of a bad scalefactor.
Target read_target(nb::handle scalefactor, nb::handle size, nb::handle mean) {
    qv::require_exact(size, "size", &PyTuple_Type);
    qv::require_exact(mean, "mean", &PyTuple_Type);
    Target t;
    // The scale and the means are narrowed to float here, so the host and the device path
    // calculate with the same float32 constants.
    t.normalise.scale = static_cast<float>(qv::real_arg(scalefactor));
    std::vector<std::int64_t> wh = qv::unpack_shape(size, 2);
    t.width = wh[0];
    t.height = wh[1];
    // A size of (640, 480) gives width 640 and height 480. Zero and negative sides stop here,
    // before they can reach an allocation or the pixel count.
    if (t.width <= 0 || t.height <= 0)
        qv::raise_value_error("size must be a positive (width, height), got " + qv::str_of(size));
    std::vector<nb::object> means = qv::unpack_items(mean, 3);
    for (int c = 0; c < 3; ++c) t.normalise.mean[c] = static_cast<float>(qv::real_arg(means[c]));
    return t;
}

// Accepts (480, 640, 3) but refuses (480, 640) and (480, 640, 4). The length is tested first,
// which keeps shape[2] from being read on a shorter shape.
void require_three_channels(nb::handle image) {
    std::vector<std::int64_t> shape = qv::shape_of(image);
    if (shape.size() != 3 || shape[2] != 3)
        qv::raise_value_error("expected an image of shape (height, width, 3), got shape " +
                              qv::shape_text(shape));
}

// The image as float32 (height, width, 3) of the target size, same kind.
nb::object fitted(nb::handle module, nb::handle image, const Target& t) {
    // Called only for its TypeError on values that are neither NumPy nor CuPy arrays; the module
    // it returns is not needed.
    qv::array_module_of(image);
    require_three_channels(image);
    std::vector<std::int64_t> shape = qv::shape_of(image);
    nb::object result;
    // With size (640, 480) an image of shape (480, 640, 3) matches and skips resampling, while one
    // of shape (640, 480, 3) does not.
    if (shape[0] == t.height && shape[1] == t.width) {
        bool is_float32 = qv::elem_of_dtype(image.attr("dtype")) == qv::Elem::f32;
        // A float32 image that fits is borrowed, not copied. The later steps only read it, so the
        // caller's array stays unchanged.
        result = is_float32 ? nb::borrow(image) : module.attr("to_float32")(image);
    } else {
        result = module.attr("resize")(image, nb::make_tuple(t.width, t.height),
                                       "interpolation"_a = module.attr("INTER_AUTO"));
    }
    // `resize` and `to_float32` can be rebound on the module, so their result is checked for kind,
    // element type and shape. The host path later reads this memory through a plain float pointer
    // and depends on all three.
    if (qv::kind_of(result) != qv::kind_of(image) ||
        qv::elem_of_dtype(result.attr("dtype")) != qv::Elem::f32 ||
        qv::shape_of(result) != std::vector<std::int64_t>{t.height, t.width, 3})
        qv::raise_value_error("resizing did not give a float32 (" + std::to_string(t.height) + ", " +
                              std::to_string(t.width) + ", 3) array of the image's kind");
    return result;
}

// Host images: one pass per image into its slot of the batch.
nb::object blobs_host(const std::vector<nb::object>& images, const Target& t) {
    // Needs images that have come through `fitted` and are all NumPy arrays; build_blobs sees to
    // both.
    const long long count = static_cast<long long>(images.size());
    nb::object out = qv::empty_array(qv::numpy(), {count, 3, t.height, t.width}, "float32");
    // An empty list still gives a valid array, of shape (0, 3, height, width).
    if (count == 0) return out;
    // `packed` owns the arrays that `views` looks into. It is declared first and so destroyed
    // last, after the buffers have been released.
    std::vector<nb::object> packed;
    std::vector<qv::HostBuffer> views;
    packed.reserve(images.size());
    views.reserve(images.size());
    for (const nb::object& image : images) {
        // normalise_planes receives only a pointer and a pixel count, no strides, so rows must lie
        // without gaps. An image that is already contiguous is not copied by this.
        packed.push_back(qv::numpy().attr("ascontiguousarray")(image));
        views.emplace_back(packed.back());
        views.back().require_layout({t.height, t.width, 3}, qv::Elem::f32);
    }
    qv::HostBuffer target(out, true);
    float* base = static_cast<float*>(target.data());
    const std::uint64_t pixels = static_cast<std::uint64_t>(t.height) * static_cast<std::uint64_t>(t.width);
    // Everything that needs the interpreter lock is done by now; the loop touches raw memory only.
    // Being declared last, this guard is destroyed first and takes the lock back before the
    // buffers and array references are let go. Keep it below them.
    nb::gil_scoped_release unlocked;
    // Image i starts 3 * pixels floats after the one before. For a 4 x 2 target pixels is 8, so
    // image 1 starts at float 24 and its three planes at 24, 32 and 40.
    for (std::size_t i = 0; i < views.size(); ++i)
        blob::normalise_planes(static_cast<const float*>(views[i].data()), base + i * 3 * pixels, pixels,
                               t.normalise);
    return out;
}

// Device images: array operations, one image after the other.
nb::object blobs_device(nb::handle xp, const std::vector<nb::object>& images, const Target& t) {
    // Needs images of the module `xp` that `fitted` has brought to float32 and the target size.
    // The calculation matches the host path: subtract first, then multiply.
    const long long count = static_cast<long long>(images.size());
    nb::object out = qv::empty_array(xp, {count, 3, t.height, t.width}, "float32");
    nb::object f32 = xp.attr("float32");
    const blob::Normalise& n = t.normalise;
    // Three float32 values broadcast along the last axis, one for each channel. Together with the
    // float32 scalar below they keep the arithmetic in float32.
    nb::object mean = xp.attr("asarray")(nb::make_tuple(n.mean[0], n.mean[1], n.mean[2]), "dtype"_a = f32);
    nb::object scale = f32(n.scale);
    for (long long i = 0; i < count; ++i) {
        nb::object planes = (images[static_cast<std::size_t>(i)] - mean) * scale;
        // Turns (height, width, 3) into (3, height, width) and copies it into slot i of the batch.
        out[nb::int_(i)] = planes.attr("transpose")(2, 0, 1);
    }
    return out;
}

// Common path of both public functions: checks each image's kind, fits it to the target size, then
// hands the whole batch to the host or the device builder.
nb::object build_blobs(nb::handle module, nb::handle image_list, const Target& t) {
    std::vector<nb::object> images;
    nb::object xp;
    for (nb::handle image : image_list) {
        nb::object image_xp = qv::array_module_of(image);
        // The first image decides the array library for the call. Each later one is compared with
        // it before it is resized, so a mixed list stops at the first image of the other kind.
        if (!xp.is_valid()) xp = image_xp;
        if (!image_xp.is(xp))
            qv::raise_type_error("arrays of different kinds (NumPy and CuPy) cannot be mixed in one call");
        images.push_back(fitted(module, image, t));
    }
    // Reached without a library only for an empty list, which then takes the default one.
    if (!xp.is_valid()) xp = qv::default_array_module();
    if (xp.is(qv::numpy())) return blobs_host(images, t);
    return blobs_device(xp, images, t);
}

const char* const kBlobDoc =
    "Make a (1, 3, height, width) float32 network input from an (H, W, 3) image.\n"
    "\n"
    "The image is resized to size (width, height) unless it has that size, then each\n"
    "channel c becomes (value - mean[c]) * scalefactor, channel planes first.\n"
    "\n"
    "Args:\n"
    "    image: (H, W, 3) NumPy or CuPy array, any element type to_float32 accepts;\n"
    "        it is brought to float32 in 0..1 (by resize with INTER_AUTO when its\n"
    "        size differs, else by to_float32) before normalising.\n"
    "    scalefactor: real number the centred values are multiplied by.\n"
    "    size: (width, height) of the network input, exactly a tuple of two\n"
    "        positive ints.\n"
    "    mean: (m0, m1, m2), exactly a tuple of three real numbers subtracted from\n"
    "        channels 0, 1, 2 (the image's own channel order is kept).\n"
    "\n"
    "Returns:\n"
    "    A new C-contiguous float32 array of shape (1, 3, height, width), of the\n"
    "    image's kind.\n"
    "\n"
    "Raises:\n"
    "    ValueError: an image is not (height, width, 3) or of a supported element\n"
    "        type; `size` is not two positive ints; `mean` does not hold three\n"
    "        values.\n"
    "    TypeError: `size` or `mean` is not exactly a tuple, `scalefactor` or a\n"
    "        mean is not a real number, an image is not a NumPy or CuPy array, or\n"
    "        NumPy and CuPy arrays are mixed.\n";

const char* const kBlobsDoc =
    "Make an (N, 3, height, width) float32 network input from a list of (H, W, 3) images.\n"
    "\n"
    "Each image is resized and normalised as by to_blob; batch items in list order.\n"
    "\n"
    "Args:\n"
    "    images: a list (exactly a list) of (H, W, 3) arrays of one kind, any\n"
    "        element type to_float32 accepts; sizes may differ.\n"
    "    scalefactor: real number the centred values are multiplied by.\n"
    "    size: (width, height) of the network input, exactly a tuple of two\n"
    "        positive ints.\n"
    "    mean: (m0, m1, m2), exactly a tuple of three real numbers subtracted from\n"
    "        channels 0, 1, 2 (the image's own channel order is kept).\n"
    "\n"
    "Returns:\n"
    "    A new C-contiguous float32 array of shape (len(images), 3, height, width)\n"
    "    of the images' kind (the default kind for an empty list).\n"
    "\n"
    "Raises:\n"
    "    ValueError: an image is not (height, width, 3) or of a supported element\n"
    "        type; `size` is not two positive ints; `mean` does not hold three\n"
    "        values.\n"
    "    TypeError: `size` or `mean` is not exactly a tuple, `scalefactor` or a\n"
    "        mean is not a real number, an image is not a NumPy or CuPy array, or\n"
    "        NumPy and CuPy arrays are mixed; `images` is not exactly a list.\n";

// Annotations of both functions, which differ only in the name and type of the first parameter.
std::vector<std::pair<std::string, std::string>> annotations(const char* first, const char* type) {
    return {{first, type},
            {"scalefactor", "float"},
            {"size", "tuple[int, int]"},
            {"mean", "tuple[float, float, float]"},
            {"return", "cp.ndarray"}};
}

}  // namespace

QV_MODULE(blob, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    qv::import_from(m, "..transform.resize", {"INTER_AUTO", "resize"});
    qv::import_from(m, ".elemkind", {"to_float32"});

    // Both functions hold their own reference to the module, through which build_blobs finds
    // `resize`, `INTER_AUTO` and `to_float32` when it runs.
    nb::object module = m;
    qv::def(m,
            {"to_blob",
             "",
             kBlobDoc,
             {qv::param("image"), qv::param("scalefactor"), qv::param("size"), qv::param("mean")},
             annotations("image", "cp.ndarray")},
            [module](qv::CallArgs& a) {
                // The settings are read before the image, so a bad size is reported without any
                // resizing having been done.
                Target t = read_target(a[1], a[2], a[3]);
                // A single image is treated as a list of one, which gives the leading axis of
                // length 1.
                nb::list one;
                one.append(a[0]);
                return build_blobs(module, one, t);
            });
    qv::def(m,
            {"to_blobs",
             "",
             kBlobsDoc,
             {qv::param("images"), qv::param("scalefactor"), qv::param("size"), qv::param("mean")},
             annotations("images", "list[cp.ndarray]")},
            [module](qv::CallArgs& a) {
                // Tuples, generators and a bare array are refused here, before the other arguments
                // are looked at.
                qv::require_exact(a[0], "images", &PyList_Type);
                Target t = read_target(a[1], a[2], a[3]);
                return build_blobs(module, a[0], t);
            });
}
