/*
 * Checks the arguments of resize and affine launches, and picks a block size from an image height.
 * Each validator checks the sides first, then the image buffers against element counts made from
 * those sides. An output side may be 0, an input side may not.
 */
#include "qv/resampling/resample.h"

#include <climits>

namespace qv {
namespace {

// Arguments 0 and 1 are the source and destination images.
void require_images(const KernelArgs& args, long long height_in, long long width_in, long long height_out,
                    long long width_out, long long channels) {
    args.require_count(0, args.require_elements({height_in, width_in, channels}, "source"), "source");
    args.require_count(1, args.require_elements({height_out, width_out, channels}, "destination"),
                       "destination");
}

}  // namespace

void validate_resize_launch(const KernelArgs& args, std::size_t channels_index) {
    args.require_range(2, 1, kMaxResampleSide, "width_in");
    args.require_range(3, 1, kMaxResampleSide, "height_in");
    args.require_range(4, 0, kMaxResampleSide, "width_out");
    args.require_range(5, 0, kMaxResampleSide, "height_out");
    args.require_range(channels_index, 1, INT_MAX, "channels");
    // The resize arguments hold width before height, so they are swapped here; the affine ones
    // already have height first.
    require_images(args, args.integer(3), args.integer(2), args.integer(5), args.integer(4),
                   args.integer(channels_index));
}

void validate_affine_launch(const KernelArgs& args) {
    args.require_count(2, 6, "matrix");
    args.require_range(3, 1, kMaxResampleSide, "input_height");
    args.require_range(4, 1, kMaxResampleSide, "input_width");
    args.require_range(5, 0, kMaxResampleSide, "output_height");
    args.require_range(6, 0, kMaxResampleSide, "output_width");
    require_images(args, args.integer(3), args.integer(4), args.integer(5), args.integer(6), 3);
}

// Makes blocks taller to keep the grid within 65535 rows: a height of 1048560 fits 16 by 16
// blocks, while 1048561 would need 65536 rows and gets y 32, x 8. Halving x keeps 256 pixels per
// block until x reaches 1; y stops at 1024.
PixelBlock resample_block(long long height) {
    constexpr long long kMaxGridRows = 65535;
    PixelBlock block{16, 16};
    while ((height + block.y - 1) / block.y > kMaxGridRows && block.y < 1024) {
        block.y *= 2;
        block.x = block.x > 1 ? block.x / 2 : 1;
    }
    return block;
}

Validator resize_validator(std::size_t channels_index) {
    return [channels_index](const KernelArgs& args) { validate_resize_launch(args, channels_index); };
}

}  // namespace qv
