// Per-axis tap tables of the separable resize kernels, computed by the kernel
// texts' own device functions, so that a host pass sums exactly the products
// a kernel thread sums.
#pragma once

#include <vector>

namespace resize_host {

enum class Filter { linear, cubic, mitchell, area, lanczos };

// A filter with its parameters: `b` and `c` are the Mitchell family's B and
// C, `a` the Lanczos order.
struct FilterSpec {
    Filter filter = Filter::linear;
    float b = 0.0f, c = 0.0f;
    int a = 0;
};

// For destination coordinates first .. first + start.size() - 1: the taps of
// coordinate d are index[start[d - first] .. + count[d - first]) of the
// source with their weights, summed in that order.
struct Axis {
    std::vector<int> start, count, index;
    std::vector<float> weight;
    int most = 0;  // the largest count
    int span = 0;  // the largest distance between a coordinate's first and last tap, plus one
    // The sum starts as 0 + first product (true) or as the first product.
    bool zero_start = false;
};

// The taps of destination coordinates [first, last) along an axis of
// `size_in` source and `size_out` destination pixels. `vertical` picks the
// summation form of the kernel's second (vertical) sum, which for the cubic
// filters and Lanczos starts at 0.
//
// Lanczos weights are the kernel's own, not normalised: the kernel divides
// its two-dimensional sum by the sum of the products of both axes' weights.
Axis axis_taps(const FilterSpec& spec, int size_in, int size_out, bool vertical, int first, int last);

// An upper bound of the taps of any one destination coordinate.
int most_taps(const FilterSpec& spec, int size_in, int size_out);

// Source coordinate of destination coordinate d for nearest-neighbour
// resampling: floor(d * size_in / size_out), computed as the kernel does.
std::vector<int> nearest_index(int size_in, int size_out);

}  // namespace resize_host
