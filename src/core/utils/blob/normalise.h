// The host pass of the blob builders: an interleaved (height, width, 3)
// float32 image becomes three planes, each value (v - mean[c]) * scale.
#pragma once

#include <cstdint>

namespace blob {

struct Normalise {
    float mean[3];
    float scale;
};

// out[c * pixels + i] = (image[i * 3 + c] - mean[c]) * scale, float32
// arithmetic, each operation rounded once. Runs on all cores; call with the
// GIL released.
void normalise_planes(const float* image, float* out, std::uint64_t pixels, const Normalise& n);

}  // namespace blob
