// Per-axis tap tables of the separable resize kernels, computed by the kernel
// texts' own device functions, so that a host pass sums exactly the products
// a kernel thread sums.
#pragma once

#include <vector>

namespace resize_host {

enum class Filter { linear, cubic, mitchell, area, lanczos };

// For every destination coordinate d: taps index[start[d] .. start[d] +
// count[d]) of the source with their weights, summed in that order.
struct Axis {
    std::vector<int> start, count, index;
    std::vector<float> weight;
    int most = 0;  // the largest count
    int span = 0;  // the largest distance between a coordinate's first and last tap, plus one
    // The sum starts as 0 + first product (true) or as the first product.
    bool zero_start = false;
};

// The taps of `filter` along an axis of `size_in` source and `size_out`
// destination pixels. `b` and `c` are the Mitchell family's B and C, `a` the
// Lanczos order. `vertical` picks the summation form of the kernel's second
// (vertical) sum, which for the cubic filters starts at 0.
//
// Lanczos weights are the kernel's, divided by their sum along the axis: the
// kernel's two-dimensional normalised sum taken as two one-dimensional ones.
Axis axis_taps(Filter filter, int size_in, int size_out, bool vertical, float b = 0.0f, float c = 0.0f,
               int a = 0);

// Source coordinate of destination coordinate d for nearest-neighbour
// resampling: floor(d * size_in / size_out), computed as the kernel does.
std::vector<int> nearest_index(int size_in, int size_out);

}  // namespace resize_host
