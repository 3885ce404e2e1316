// Launch checks shared by the interpolation kernels.
//
// Resize kernels take (source, destination, width_in, height_in, width_out,
// height_out, ...) with the channel count at a position of their own; affine
// kernels take (source, destination, matrix, height_in, width_in, height_out,
// width_out, ...) on three interleaved channels. Both index their buffers with
// 32-bit ints and map pixel positions through float32 arithmetic.
#pragma once

#include <cstddef>

#include "qv/plumbing/kernel.h"

namespace qv {

// Widths and heights beyond this lose whole pixels in float32 coordinates.
constexpr long long kMaxResampleSide = 1LL << 24;

// Sizes in [1, kMaxResampleSide] for the source and [0, kMaxResampleSide] for
// the destination, channels >= 1, buffers as large as the sizes say (each
// within 32-bit indexing), thread coordinates within int.
void validate_resize_launch(const KernelArgs& args, std::size_t channels_index);

// The same for an affine kernel, plus a matrix of at least six values.
void validate_affine_launch(const KernelArgs& args);

// Thread block of a launch over an output `height` rows tall, one thread per
// pixel: 16 x 16 threads, or for outputs taller than 65535 such block rows
// (the most a device's grid holds) narrower, taller blocks of 256 threads,
// down to 1 x 512 for the tallest output of kMaxResampleSide rows.
struct PixelBlock {
    unsigned x, y;
};
PixelBlock resample_block(long long height);

// A validator for resize kernels whose channel count is argument `channels_index`.
Validator resize_validator(std::size_t channels_index);

}  // namespace qv
