// The host pass of transform.resize: the separable sums of a resize kernel
// (horizontal first, as the kernels sum rows first) with resize's clean-up
// fused into the vertical sum, on all cores, a tile at a time; tap tables and
// working rows stay small beside the images however wide or tall those are.
// Bit for bit the kernel's result except for Lanczos, whose kernel sums its
// window in two dimensions at once and divides by the sum of the weights it
// used: there the separable sums are divided by that weight sum, computed as
// the kernel computes it, and agree with the kernel within a few float32
// roundings of the window's values: 1e-6 x max(1, the largest magnitude in the
// output pixel's window). Windows holding NaN, an infinity or a magnitude
// beyond kTameLimit (lanes.h), where a reordered sum could overflow, are
// summed whole in the kernel's order, bit for bit.
#pragma once

#include <cstdint>

#include "taps.h"

namespace resize_host {

struct Job {
    const float* src = nullptr;  // C-contiguous (height_in, width_in, channels)
    float* dst = nullptr;        // C-contiguous (height_out, width_out, channels)
    int width_in = 0, height_in = 0, width_out = 0, height_out = 0, channels = 0;
    bool nearest = false;  // otherwise `filter`
    Filter filter = Filter::linear;
    float b = 0.0f, c = 0.0f;  // the Mitchell family's B and C
    int a = 0;                 // the Lanczos order
};

// Needs no GIL.
void run(const Job& job);

}  // namespace resize_host
