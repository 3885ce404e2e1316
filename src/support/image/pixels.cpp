/*
 * Checks images before per-pixel work and runs kernels over them. convert_pixels goes from
 * require_kernel_image through an uninitialised output to launch_per_pixel, while
 * validate_pixel_launch checks the arguments of a launch against the width and height it was
 * given. For host passes, host_pass_image reports an unsuitable image by an empty result instead
 * of an error, and host_pass_reads_directly then tells whether its memory is already packed
 * float32.
 */
#include "qv/image/pixels.h"

#include <climits>

#include "qv/image/arrays.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"

namespace qv {

ImageSize unpack_image_shape(nb::handle image) {
    std::vector<std::int64_t> dims = unpack_shape(image.attr("shape"), 3);
    return ImageSize{dims[0], dims[1], dims[2]};
}

ImageSize require_float_image(nb::handle image, long long channels) {
    // Called only for its TypeError on anything but a NumPy or CuPy array; the returned module is
    // dropped.
    array_module_of(image);
    ImageSize size = unpack_image_shape(image);
    if (size.channels != channels)
        raise_value_error("expected an image of shape (height, width, " + std::to_string(channels) +
                          "), got shape " + shape_text(shape_of(image)));
    Elem elem = elem_of_dtype(image.attr("dtype"));
    if (elem != Elem::f32)
        raise_value_error(std::string("expected a float32 image, got ") +
                          (elem == Elem::other ? str_of(image.attr("dtype")).c_str() : elem_name(elem)));
    // Dividing the limit avoids overflow in the product and keeps every value index within int: 3
    // channels allow 2147483647 / 3 = 715827882 pixels.
    if (size.pixels() > INT_MAX / channels) raise_value_error("image has too many pixels for one launch");
    return size;
}

ImageSize require_kernel_image(nb::handle image, long long channels) {
    ImageSize size = require_float_image(image, channels);
    if (!is_c_contiguous(image))
        raise_value_error("expected a C-contiguous image (make one with ascontiguousarray)");
    return size;
}

void launch_per_pixel(nb::handle kernel, const ImageSize& size, nb::tuple args) {
    // CUDA rejects a grid with a zero dimension, so an empty image skips the launch and
    // convert_pixels returns its empty output.
    if (size.pixels() == 0) return;
    constexpr unsigned block = 32;
    kernel(grid_2d(size.width, size.height, block, block), block_dims(block, block), args);
}

nb::object convert_pixels(nb::handle kernel, nb::handle input, SizeOrder order) {
    ImageSize size = require_kernel_image(input, 3);
    nb::object output = array_module_of(input).attr("empty_like")(input);
    // Both sizes are plain integers, so a wrong order would raise no type error; it must follow
    // the kernel's own parameter list.
    nb::tuple args = order == SizeOrder::width_height
                         ? nb::make_tuple(input, output, size.width, size.height)
                         : nb::make_tuple(input, output, size.height, size.width);
    launch_per_pixel(kernel, size, args);
    return output;
}

void validate_pixel_launch(const KernelArgs& args, const PixelArgs& where) {
    args.require_range(where.width, 0, INT_MAX, "width");
    args.require_range(where.height, 0, INT_MAX, "height");
    // The ranges are checked first, so no negative size enters the product. A 640 x 480 launch
    // with 3 channels needs 921600 elements in both input and output.
    long long needed = args.require_elements(
        {args.integer(where.width), args.integer(where.height), where.channels}, "width x height x channels");
    args.require_count(where.input, needed, "input");
    args.require_count(where.output, needed, "output");
}

std::optional<ImageSize> host_pass_image(nb::handle image) {
    if (kind_of(image) != ArrayKind::host) return std::nullopt;
    std::vector<std::int64_t> shape = shape_of(image);
    if (shape.size() != 3 || shape[2] != 3) return std::nullopt;
    if (!is_image_elem(elem_of_dtype(image.attr("dtype")))) return std::nullopt;
    ImageSize size{shape[0], shape[1], 3};
    // The same bound as in require_float_image, with the channel count fixed at 3 by the shape
    // test above.
    if (size.pixels() > INT_MAX / 3) return std::nullopt;
    return size;
}

bool host_pass_reads_directly(nb::handle image) {
    return elem_of_dtype(image.attr("dtype")) == Elem::f32 && is_c_contiguous(image);
}

}  // namespace qv
