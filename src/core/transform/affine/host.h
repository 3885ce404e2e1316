// The host pass of transform.affine: every destination pixel of a warp
// through an inverse affine matrix, as the code's kernel computes it, on all
// cores. Positions, taps and weights are computed in vector lanes by the
// kernel's own formulas in the kernel's order; pixels whose taps lie wholly
// inside the source are summed a pixel (three channels) at a time, the rest
// (edges, footprints that leave the source, non-finite positions) run the
// kernel text itself. Bit for bit the kernel object's result, except for
// Lanczos (a <= 4), whose kernel takes a sine per tap: there the weights come
// from vector sines within a few units in the last place of the C library's,
// summed in the kernel's order, within 1e-6 of it on 0..1 data.
#pragma once

namespace affine_host {

enum class Filter { nearest, linear, cubic, mitchell, area, lanczos };

struct Job {
    const float* src = nullptr;  // C-contiguous (height_in, width_in, 3)
    float* dst = nullptr;        // C-contiguous (height_out, width_out, 3)
    int height_in = 0, width_in = 0, height_out = 0, width_out = 0;
    float m[6] = {};  // the float32 inverse matrix the kernel receives
    Filter filter = Filter::linear;
    float b = 0.0f, c = 0.0f;  // the Mitchell family's B and C
    int a = 0;                 // the Lanczos order
};

// Needs no GIL.
void run(const Job& job);

}  // namespace affine_host
