// What the host pass takes from the kernel texts themselves (kernel.cpp, the
// baseline build, compiles the texts).
#pragma once

#include "host.h"

namespace affine_host {

// Runs the code's kernel text for destination pixel (x, y) alone.
void kernel_pixel(const Job& job, int x, int y);

// The cubic pieces of the Mitchell-Netravali filter for B and C
// (mitchell_filter of the Mitchell kernel).
struct CubicFamily {
    float near3, near2, near0;
    float far3, far2, far1, far0;
};
CubicFamily mitchell_coefficients(float b, float c);

// points_per_side and row_stride of the area kernel.
int area_points_per_side(float length2);
int area_row_stride(float points, int rows, int height, int width);

// weights[s - first] = lanczos(position - s, a) for s in [first, last], by
// the Lanczos kernel's own function.
void lanczos_weights(float position, int first, int last, int a, float* weights);

}  // namespace affine_host
