// The host pass of color.cubegrade: to_float32's clip and the lookup-table
// kernel in one pass over interleaved three-channel pixels, on all cores, bit
// for bit what the kernel object gives on the clipped image.
#pragma once

#include <cstdint>

namespace cubegrade_host {

struct Job {
    const float* src = nullptr;  // (pixels, 3), clipped to [0, 1] as it is read
    const float* lut = nullptr;  // C-contiguous (size, size, size, 3)
    int size = 0;
    float* dst = nullptr;  // (pixels, 3)
    std::uint64_t pixels = 0;
    bool tetrahedral = false;
};

// Needs no GIL.
void run(const Job& job);

}  // namespace cubegrade_host
