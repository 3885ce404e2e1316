// The host passes of color.ycbcr: one sweep over an interleaved float32 image
// on all cores, giving the bits of the kernel text (with the clip of RGB to
// YCbCr, and the channel swap of the BGR forms).
#pragma once

#include <cstdint>

#include "lanes.h"

namespace ycbcr_host {

// `pixels` pixels of `src` into `dst` (which must not overlap it). Needs no GIL.
void run(Pass pass, const float* src, float* dst, std::uint64_t pixels, bool bgr);

}  // namespace ycbcr_host
