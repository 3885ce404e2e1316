/*
 * Turns a filter and the sizes of one axis into flat tap tables: for each destination coordinate,
 * the source indices and weights to sum. axis_taps appends a coordinate's taps, then
 * close_coordinate records where that run starts and how long it is, so a coordinate's taps must
 * be complete before it is closed. Weights come from the kernels' own twins. Nearest-neighbour
 * needs just one index per coordinate and bypasses the tables.
 */
#include "taps.h"

#include <algorithm>

#include "quorvel/transform/interporation/area_kernel.cu.h"
#include "quorvel/transform/interporation/bicubic_kernel.cu.h"
#include "quorvel/transform/interporation/bilinear_kernel.cu.h"
#include "quorvel/transform/interporation/lanczos_kernel.cu.h"
#include "quorvel/transform/interporation/mitchell_kernel.cu.h"

namespace resize_host {
namespace {

// Index and weight grow in step, so one start and count address both.
void add_tap(Axis& axis, int index, float weight) {
    axis.index.push_back(index);
    axis.weight.push_back(weight);
}

// `first` is the table size before the coordinate's taps were added. At least one tap must follow
// it, as the minimum and maximum are dereferenced. Taps at 3 to 6 give a span of 4.
void close_coordinate(Axis& axis, int first) {
    const int count = static_cast<int>(axis.index.size()) - first;
    axis.start.push_back(first);
    axis.count.push_back(count);
    axis.most = std::max(axis.most, count);
    const auto begin = axis.index.begin() + first;
    const auto [lo, hi] = std::minmax_element(begin, axis.index.end());
    axis.span = std::max(axis.span, *hi - *lo + 1);
}

template <class Taps>
void add_four(Axis& axis, const Taps& t) {
    for (int k = 0; k < 4; ++k) add_tap(axis, t.index[k], t.weight[k]);
}

void add_lanczos(Axis& axis, int d, int size_in, int size_out, int a) {
    // As the kernel: position d / scale, window cx - a .. cx + a inside the image.
    qv_kernels::lanczos_kernel_twin twin;
    const float scale = (float)size_out / (float)size_in;
    const float position = d / scale;
    // With 8 to 4 and a = 3, d = 1 gives scale 0.5, position 2 and centre 2; the window -1 to 5 is
    // cut to 0 to 5, six taps instead of seven.
    const int centre = __float2int_rz(position);
    const int first = std::max(centre - a, 0), end = std::min(centre + a + 1, size_in);
    for (int k = first; k < end; ++k) add_tap(axis, k, twin.lanczos_weight(position - k, a));
}

}  // namespace

// Covers destination coordinates [first, last); the starts count from this table's own beginning,
// not from coordinate 0.
Axis axis_taps(const FilterSpec& spec, int size_in, int size_out, bool vertical, int first, int last) {
    Axis axis;
    const Filter filter = spec.filter;
    // Adding the first product to 0 turns -0.0 into +0.0, a difference the clean-up preserves.
    axis.zero_start =
        filter == Filter::area ||
        (vertical && (filter == Filter::cubic || filter == Filter::mitchell || filter == Filter::lanczos));
    const auto coordinates = static_cast<std::size_t>(last - first);
    axis.start.reserve(coordinates);
    axis.count.reserve(coordinates);
    const std::size_t taps = coordinates * static_cast<std::size_t>(most_taps(spec, size_in, size_out));
    axis.index.reserve(taps);
    axis.weight.reserve(taps);
    for (int d = first; d < last; ++d) {
        const int at = static_cast<int>(axis.index.size());
        switch (filter) {
            case Filter::linear: {
                const auto t = qv_kernels::bilinear_kernel_twin{}.linear_taps(d, size_in, size_out);
                add_tap(axis, t.first, t.w_first);
                add_tap(axis, t.second, t.w_second);
                break;
            }
            case Filter::cubic:
                add_four(axis, qv_kernels::bicubic_kernel_twin{}.cubic_taps(d, size_in, size_out));
                break;
            case Filter::mitchell:
                add_four(axis, qv_kernels::mitchell_kernel_twin{}.mitchell_taps(d, size_in, size_out, spec.b,
                                                                                spec.c));
                break;
            case Filter::area: {
                qv_kernels::area_kernel_twin twin;
                const auto s = twin.area_span(d, size_in, size_out);
                for (int i = s.first; i <= s.last; ++i) add_tap(axis, i, twin.area_weight(s, i));
                break;
            }
            case Filter::lanczos:
                add_lanczos(axis, d, size_in, size_out, spec.a);
                break;
        }
        close_coordinate(axis, at);
    }
    return axis;
}

// An upper bound per coordinate, used to reserve space. Area from 10 to 4 gives min(10, 9 / 4 + 2)
// = 4.
int most_taps(const FilterSpec& spec, int size_in, int size_out) {
    switch (spec.filter) {
        case Filter::linear:
            return 2;
        case Filter::cubic:
        case Filter::mitchell:
            return 4;
        case Filter::area:
            // A destination pixel covers size_in / size_out source pixels,
            // touching at most one more at either end.
            return static_cast<int>(std::min<long long>(size_in, (size_in - 1LL) / size_out + 2));
        case Filter::lanczos:
            return std::min(2 * spec.a + 1, size_in);
    }
    return 1;
}

std::vector<int> nearest_index(int size_in, int size_out) {
    // The kernel's expression: exact, as the products stay below 2^53.
    std::vector<int> index(static_cast<std::size_t>(size_out));
    // The cast truncates: 5 to 3 gives 0, 1, 3. As d < size_out, the index stays below size_in.
    for (int d = 0; d < size_out; ++d) index[d] = (int)((double)d * size_in / size_out);
    return index;
}

}  // namespace resize_host
