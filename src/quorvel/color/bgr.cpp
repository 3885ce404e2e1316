// Channel-order swaps between BGR and RGB images.
#include <nanobind/nanobind.h>

#include <climits>

#include "quorvel/color/swap_channels_kernel.cu.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/sizes.h"

namespace nb = nanobind;

namespace {

// Block width in threads; the launch in swap_channels gives the same value to grid_1d and
// block_dims, so both must change together.
constexpr unsigned kBlock = 256;
// Pixels each kernel thread moves (SWAP_RUN in the kernel text).
constexpr long long kPixelsPerThread = 8;

// Reads the launch arguments by position: 0 source, 1 destination, 2 pixel count, 3 bytes per
// element. The tuple built in swap_channels must keep this order.
void validate_swap(const qv::KernelArgs& a) {
    a.require_range(2, 0, INT_MAX, "pixels");
    // The text moves whole elements of these sizes only.
    const long long elem_bytes = a.integer(3);
    if (elem_bytes != 1 && elem_bytes != 2 && elem_bytes != 4 && elem_bytes != 8)
        a.fail("elem_bytes must be 1, 2, 4 or 8, got " + std::to_string(elem_bytes));
    // Bytes, not elements, because both arrays arrive as uint8 views: 1920 x 1080 pixels of uint16
    // need 2073600 * 3 * 2 = 12441600. The range checks above cap the product at (2^31 - 1) * 24,
    // well inside 64 bits, so the result is dereferenced untested.
    long long bytes = *qv::size_product({a.integer(2), 3, elem_bytes});
    a.require_count(0, bytes, "src");
    a.require_count(1, bytes, "dst");
}

// A new C-contiguous copy of `image` with channels 0 and 2 exchanged.
nb::object swap_channels(nb::handle kernel, nb::handle image) {
    nb::object xp = qv::array_module_of(image);
    std::vector<std::int64_t> shape = qv::shape_of(image);
    if (shape.size() != 3 || shape[2] != 3)
        qv::raise_value_error("expected an image of shape (height, width, 3), got shape " +
                              qv::shape_text(shape));
    qv::Elem elem = qv::elem_of_dtype(image.attr("dtype"));
    if (elem == qv::Elem::other)
        qv::raise_value_error("Unsupported dtype " + qv::str_of(image.attr("dtype")));
    long long pixels = shape[0] * shape[1];
    if (pixels > INT_MAX) qv::raise_value_error("image has too many pixels for one launch");
    // Returns the caller's own array when it is already C-contiguous and copies otherwise, so src
    // may alias the input and must only be read.
    nb::object src = xp.attr("ascontiguousarray")(image);
    // Uninitialised memory: the kernel has to write every element of it.
    nb::object dst = xp.attr("empty_like")(src);
    // With no pixels the grid below would round to (0 + 7) / 8 = 0 threads, so the empty result is
    // returned without a launch.
    if (pixels == 0) return dst;
    // Values are moved as raw bytes, so one kernel serves every dtype of a given width; uint16 and
    // float16 both pass 2.
    nb::tuple args = nb::make_tuple(src.attr("view")("uint8"), dst.attr("view")("uint8"), pixels,
                                    static_cast<int>(qv::elem_size(elem)));
    // Rounds up so a partial run still gets a thread: 17 pixels give 24 / 8 = 3 threads, the last
    // with one pixel to move.
    kernel(qv::grid_1d((pixels + kPixelsPerThread - 1) / kPixelsPerThread, kBlock), qv::block_dims(kBlock),
           args);
    return dst;
}

// ---- docstrings --------------------------------------------------------------

const char* const kBgrToRgbDoc =
    "Swap the channel order of a BGR image to RGB.\n\n"
    "Args:\n"
    "    image: (height, width, 3) array in B, G, R order, any integer or floating\n"
    "        element type (not bool or complex), any strides.\n\n"
    "Returns:\n"
    "    A new C-contiguous array of the same shape, element type and array kind\n"
    "    (NumPy or CuPy) with channels 0 and 2 exchanged; values are unchanged.\n\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3), its element type is not\n"
    "        supported, or it has more than 2^31 - 1 pixels.\n"
    "    TypeError: `image` is not a NumPy or CuPy array.\n";

const char* const kRgbToBgrDoc =
    "Swap the channel order of an RGB image to BGR.\n\n"
    "Args:\n"
    "    image: (height, width, 3) array in R, G, B order, any integer or floating\n"
    "        element type (not bool or complex), any strides.\n\n"
    "Returns:\n"
    "    A new C-contiguous array of the same shape, element type and array kind\n"
    "    (NumPy or CuPy) with channels 0 and 2 exchanged; values are unchanged.\n\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3), its element type is not\n"
    "        supported, or it has more than 2^31 - 1 pixels.\n"
    "    TypeError: `image` is not a NumPy or CuPy array.\n";

}  // namespace

QV_MODULE(bgr, m) {
    qv::init_module(m);
    nb::object kernel = QV_BIND_KERNEL(m, swap_channels_kernel, validate_swap);

    const std::vector<std::pair<std::string, std::string>> annotations = {
        {"image", "np.ndarray | cp.ndarray"}, {"return", "np.ndarray | cp.ndarray"}};
    // The capture holds its own reference to the kernel object. Both functions below share this
    // callable, since exchanging channels 0 and 2 is its own inverse; only name and docstring
    // differ.
    auto swap = [kernel](qv::CallArgs& a) { return swap_channels(kernel, a[0]); };
    qv::def(m, {"bgr_to_rgb", "", kBgrToRgbDoc, {qv::param("image")}, annotations}, swap);
    qv::def(m, {"rgb_to_bgr", "", kRgbToBgrDoc, {qv::param("image")}, annotations}, swap);
}
