#include "face/facelocate/suppress.h"

#include <algorithm>
#include <numeric>

namespace facelocate {

namespace {

inline bool is_nan(float v) { return v != v; }

// NumPy's maximum and minimum: NaN wins, otherwise the larger (smaller) value.
inline float nan_max(float a, float b) {
    if (is_nan(a)) return a;
    if (is_nan(b)) return b;
    return a >= b ? a : b;
}

inline float nan_min(float a, float b) {
    if (is_nan(a)) return a;
    if (is_nan(b)) return b;
    return a <= b ? a : b;
}

// The rows of the box table as separate columns, for a tight inner loop.
struct Columns {
    std::vector<float> x1, y1, x2, y2, area;
};

Columns columns_of(const float* dets, std::int64_t count) {
    Columns c;
    const auto n = static_cast<std::size_t>(count);
    c.x1.resize(n), c.y1.resize(n), c.x2.resize(n), c.y2.resize(n), c.area.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        const float* row = dets + 5 * r;
        c.x1[r] = row[0], c.y1[r] = row[1], c.x2[r] = row[2], c.y2[r] = row[3];
        c.area[r] = (row[2] - row[0] + 1.0f) * (row[3] - row[1] + 1.0f);
    }
    return c;
}

// Intersection over union of rows i and j, pixel-inclusive.
inline float overlap(const Columns& c, std::int64_t i, std::int64_t j) {
    const float xx1 = nan_max(c.x1[i], c.x1[j]);
    const float yy1 = nan_max(c.y1[i], c.y1[j]);
    const float xx2 = nan_min(c.x2[i], c.x2[j]);
    const float yy2 = nan_min(c.y2[i], c.y2[j]);
    const float w = nan_max(0.0f, xx2 - xx1 + 1.0f);
    const float h = nan_max(0.0f, yy2 - yy1 + 1.0f);
    const float inter = w * h;
    return inter / (c.area[i] + c.area[j] - inter);
}

}  // namespace

std::vector<std::int64_t> descending_order(const float* values, std::int64_t count, std::int64_t step) {
    std::vector<std::int64_t> order(static_cast<std::size_t>(count));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    auto less = [values, step](std::int64_t a, std::int64_t b) {
        const float va = values[a * step], vb = values[b * step];
        if (is_nan(vb)) return !is_nan(va);
        return va < vb;
    };
    std::stable_sort(order.begin(), order.end(), less);
    std::reverse(order.begin(), order.end());
    return order;
}

std::vector<std::int64_t> suppress(const float* dets, std::int64_t count, float thresh) {
    const Columns c = columns_of(dets, count);
    std::vector<std::int64_t> order = descending_order(dets + 4, count, 5);
    std::vector<std::int64_t> keep;
    std::size_t remaining = order.size();
    while (remaining > 0) {
        const std::int64_t i = order[0];
        keep.push_back(i);
        // Survivors move to the front of `order`, keeping their order.
        std::size_t kept = 0;
        for (std::size_t k = 1; k < remaining; ++k)
            if (overlap(c, i, order[k]) <= thresh) order[kept++] = order[k];
        remaining = kept;
    }
    return keep;
}

}  // namespace facelocate
