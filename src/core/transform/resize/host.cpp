#include "host.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lanes.h"
#include "qv/plumbing/parallel.h"

namespace resize_host {
namespace {

Bodies bodies() {
    if (qv::simd_level() == qv::SimdLevel::avx2) {
        Bodies avx2 = bodies_avx2();
        if (avx2.vertical != nullptr) return avx2;
    }
    return bodies_base();
}

// The horizontal taps with their offsets into an interleaved row.
struct RowTaps {
    std::vector<int> offset;
    Taps taps;
};

RowTaps row_taps(const Axis& a, int channels) {
    RowTaps t;
    t.offset.reserve(a.index.size());
    for (int i : a.index) t.offset.push_back(i * channels);
    int fixed = a.count.empty() ? 0 : a.count[0];
    for (int n : a.count)
        if (n != fixed) fixed = 0;
    t.taps = Taps{a.start.data(), a.count.data(), t.offset.data(), a.weight.data(), a.zero_start, fixed};
    return t;
}

std::uint64_t row_grain(const Job& job) {
    return qv::balanced_grain(static_cast<std::uint64_t>(job.height_out), 8);
}

void run_nearest(const Job& job, const Bodies& b) {
    const std::vector<int> xs = nearest_index(job.width_in, job.width_out);
    const std::vector<int> ys = nearest_index(job.height_in, job.height_out);
    const std::int64_t in_row = std::int64_t{job.width_in} * job.channels;
    const std::int64_t out_row = std::int64_t{job.width_out} * job.channels;
    qv::parallel_for(job.height_out, row_grain(job), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t y = first; y < last; ++y)
            b.nearest(job.src + ys[y] * in_row, xs.data(), job.width_out, job.channels,
                      job.dst + static_cast<std::int64_t>(y) * out_row);
    });
}

// Working memory of the calling thread, kept from call to call: the pool's
// threads live as long as the process, and fresh memory for every band of
// rows would be paged in (zeroed by the system) again and again.
float* scratch(std::size_t floats) {
    thread_local std::vector<float> memory;
    if (memory.size() < floats) memory.assign(floats, 0.0f);
    return memory.data();
}

// Filtered source rows of one band of destination rows, kept in a ring: the
// rows one destination row reads lie within `span` consecutive rows, so a
// ring of `span` slots indexed by row % span holds them all at once.
class RowCache {
public:
    RowCache(const Job& job, const Axis& ay, const Taps& tx, const Bodies& b)
        : job_(job),
          tx_(tx),
          b_(b),
          slots_(ay.span),
          in_values_(std::int64_t{job.width_in} * job.channels),
          out_values_(std::int64_t{job.width_out} * job.channels),
          held_(static_cast<std::size_t>(slots_), -1) {
        const std::size_t row = static_cast<std::size_t>(in_values_ + kRowSlack);
        row_ = scratch(row + static_cast<std::size_t>(slots_ * (out_values_ + kRowSlack)));
        ring_ = row_ + row;
        std::fill(row_ + in_values_, row_ + row, 0.0f);
    }

    const float* row(int y) {
        const int slot = y % slots_;
        float* filtered = ring_ + slot * (out_values_ + kRowSlack);
        if (held_[slot] != y) {
            // Whole vectors read a few values past the row: the next rows', or,
            // where fewer than kRowSlack values follow in the image (its last
            // row, or its last few when rows are shorter than a vector), the
            // slack of a copy.
            const float* source = job_.src + y * in_values_;
            if ((job_.height_in - 1 - y) * in_values_ < kRowSlack) {
                std::memcpy(row_, source, static_cast<std::size_t>(in_values_) * sizeof(float));
                source = row_;
            }
            b_.horizontal(source, tx_, job_.width_out, job_.channels, filtered);
            held_[slot] = y;
        }
        return filtered;
    }

private:
    const Job& job_;
    const Taps& tx_;
    const Bodies& b_;
    int slots_;
    std::int64_t in_values_, out_values_;
    float* row_ = nullptr;
    float* ring_ = nullptr;
    std::vector<int> held_;
};

void run_separable(const Job& job, const Bodies& b) {
    const Axis ax = axis_taps(job.filter, job.width_in, job.width_out, false, job.b, job.c, job.a);
    const Axis ay = axis_taps(job.filter, job.height_in, job.height_out, true, job.b, job.c, job.a);
    const RowTaps row = row_taps(ax, job.channels);
    const Taps& tx = row.taps;
    const std::int64_t out_values = std::int64_t{job.width_out} * job.channels;
    qv::parallel_for(job.height_out, row_grain(job), [&](std::uint64_t first, std::uint64_t last) {
        RowCache cache(job, ay, tx, b);
        std::vector<const float*> rows(static_cast<std::size_t>(ay.most));
        for (std::uint64_t y = first; y < last; ++y) {
            const int at = ay.start[y], n = ay.count[y];
            for (int k = 0; k < n; ++k) rows[k] = cache.row(ay.index[at + k]);
            b.vertical(rows.data(), ay.weight.data() + at, n, ay.zero_start,
                       job.dst + static_cast<std::int64_t>(y) * out_values, out_values);
        }
    });
}

}  // namespace

void run(const Job& job) {
    const Bodies b = bodies();
    if (job.nearest)
        run_nearest(job, b);
    else
        run_separable(job, b);
}

}  // namespace resize_host
