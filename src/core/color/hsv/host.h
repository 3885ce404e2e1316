// The host passes of color.hsv: one sweep over an interleaved float32 image
// on all cores, giving the bits of to_float32's clip followed by the kernel
// text (and the channel swap of the BGR forms).
#pragma once

#include <cstdint>

namespace hsv_host {

// `pixels` pixels of `src` into `dst` (which must not overlap it). Need no GIL.
void to_hsv(const float* src, float* dst, std::uint64_t pixels, bool bgr);
// Returns true when some hue was NaN.
bool to_rgb(const float* src, float* dst, std::uint64_t pixels, bool bgr);

}  // namespace hsv_host
