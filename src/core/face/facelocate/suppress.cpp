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

namespace {

bool any_nan(const Columns& c) {
    for (std::size_t r = 0; r < c.x1.size(); ++r)
        if (is_nan(c.x1[r]) || is_nan(c.y1[r]) || is_nan(c.x2[r]) || is_nan(c.y2[r])) return true;
    return false;
}

// Coordinates without NaN: the plain comparisons give what the NaN-aware
// maximum and minimum give (a NaN can then only arise as the second operand
// of the width and height maxima, where `a > b ? a : b` returns it too). The
// columns are laid out in visiting order and a pass clears the flag of every
// rival it drops in one branch-free, vectorisable sweep over the rest; the
// next box kept is the next one whose flag is still set.
std::vector<std::int64_t> suppress_packed(const Columns& all, const std::vector<std::int64_t>& order,
                                          float thresh) {
    const std::size_t n = order.size();
    std::vector<float> x1(n), y1(n), x2(n), y2(n), area(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t r = order[k];
        x1[k] = all.x1[r], y1[k] = all.y1[r], x2[k] = all.x2[r], y2[k] = all.y2[r], area[k] = all.area[r];
    }
    std::vector<unsigned char> alive(n, 1);
    std::vector<std::int64_t> keep;
    for (std::size_t p = 0; p < n; ++p) {
        if (!alive[p]) continue;
        keep.push_back(order[p]);
        const float ax1 = x1[p], ay1 = y1[p], ax2 = x2[p], ay2 = y2[p], aa = area[p];
        for (std::size_t k = p + 1; k < n; ++k) {
            const float xx1 = ax1 > x1[k] ? ax1 : x1[k];
            const float yy1 = ay1 > y1[k] ? ay1 : y1[k];
            const float xx2 = ax2 < x2[k] ? ax2 : x2[k];
            const float yy2 = ay2 < y2[k] ? ay2 : y2[k];
            const float dw = xx2 - xx1 + 1.0f, dh = yy2 - yy1 + 1.0f;
            const float w = 0.0f > dw ? 0.0f : dw;
            const float h = 0.0f > dh ? 0.0f : dh;
            const float inter = w * h;
            const unsigned char fits = inter / (aa + area[k] - inter) <= thresh;
            alive[k] &= fits;
        }
    }
    return keep;
}

}  // namespace

std::vector<std::int64_t> suppress(const float* dets, std::int64_t count, float thresh) {
    const Columns c = columns_of(dets, count);
    std::vector<std::int64_t> order = descending_order(dets + 4, count, 5);
    if (!any_nan(c)) return suppress_packed(c, order, thresh);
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
