// Launching per-pixel kernels over interleaved (height, width, channels)
// float32 images: the launcher-side checks, the launch itself and the kernel
// objects' validator.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstddef>
#include <optional>

#include "qv/plumbing/kernel.h"

namespace qv {

namespace nb = nanobind;

struct ImageSize {
    long long height = 0;
    long long width = 0;
    long long channels = 0;
    long long pixels() const { return height * width; }
};

// Height, width and channel count of an array whose shape must have exactly
// three entries (the unpack errors of unpack_shape otherwise).
ImageSize unpack_image_shape(nb::handle image);

// Checks that `image` is a NumPy or CuPy float32 array of three dimensions
// with `channels` channels whose element indices fit in 32 bits. ValueError
// (TypeError for a non-array) with a clear message otherwise.
ImageSize require_float_image(nb::handle image, long long channels = 3);

// As require_float_image, and the array must be C-contiguous: it can go
// straight into a per-pixel kernel reading packed float32 values.
ImageSize require_kernel_image(nb::handle image, long long channels = 3);

// Launches `kernel` with one thread per pixel in blocks of 32 x 32 threads, the
// grid's x axis over the columns and its y axis over the rows. `args` are the
// kernel's arguments in the order its text declares them. Nothing is launched
// for an image without pixels.
void launch_per_pixel(nb::handle kernel, const ImageSize& size, nb::tuple args);

enum class SizeOrder { width_height, height_width };

// Runs a per-pixel kernel whose arguments are (input, output, and the image's
// width and height in `order`) over the three-channel float32 `input` into a
// new array of the same kind and shape, after require_kernel_image.
nb::object convert_pixels(nb::handle kernel, nb::handle input, SizeOrder order);

// Where a per-pixel kernel takes its arguments.
struct PixelArgs {
    std::size_t input;
    std::size_t output;
    std::size_t width;
    std::size_t height;
    long long channels;
};

// Validator of a per-pixel kernel object: non-negative sizes, element indices
// within 32 bits (also the thread coordinates the grid can produce), and both
// buffers holding width x height x channels elements.
void validate_pixel_launch(const KernelArgs& args, const PixelArgs& where);

// ---- fused host passes --------------------------------------------------------

// The size of a NumPy image that a fused host pass over interleaved pixels
// takes: shape (height, width, 3), one of the package's five element types
// (uint8, uint16, float16, float32, float64), element indices within 32 bits.
// Anything else gives nullopt and takes the launch path with its errors.
std::optional<ImageSize> host_pass_image(nb::handle image);

// True when the pass can read `image` directly (C-contiguous float32) and
// clip it as to_float32 would; otherwise the pass reads to_float32(image).
bool host_pass_reads_directly(nb::handle image);

}  // namespace qv
