#include "host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "lanes.h"
#include "qv/plumbing/parallel.h"

namespace resize_host {
namespace {

// Taps the tables of one stripe hold at most: outputs wider or taller than
// that are resampled a stripe of destination columns (or rows) at a time, so
// that the tables stay small beside the images however large those are.
constexpr std::int64_t kStripeTaps = std::int64_t{1} << 20;
// Filtered values the ring of one tile holds at most (unless the rows of a
// single destination column need more).
constexpr std::int64_t kRingValues = std::int64_t{1} << 19;
// The narrowest tile that splits few destination rows over the threads.
constexpr int kMinTileColumns = 256;

Bodies bodies() {
    if (qv::simd_level() == qv::SimdLevel::avx2) {
        Bodies avx2 = bodies_avx2();
        if (avx2.vertical != nullptr) return avx2;
    }
    return bodies_base();
}

FilterSpec spec_of(const Job& job) { return FilterSpec{job.filter, job.b, job.c, job.a}; }

// Destination coordinates [first, last).
struct Range {
    int first = 0, last = 0;
    int size() const { return last - first; }
};

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Stripes of at most `most` coordinates each, covering [0, size).
std::vector<Range> stripes(int size, std::int64_t most) {
    std::vector<Range> all;
    for (std::int64_t first = 0; first < size; first += most)
        all.push_back(
            Range{static_cast<int>(first), static_cast<int>(std::min<std::int64_t>(size, first + most))});
    return all;
}

std::int64_t stripe_size(const FilterSpec& spec, int size_in, int size_out) {
    return std::max<std::int64_t>(1, kStripeTaps / most_taps(spec, size_in, size_out));
}

// The horizontal taps of a stripe of destination columns, with their offsets
// into an interleaved row and, for Lanczos, their weights transposed for the
// weight sums (groups of kSumGroup columns, zeros past a column's own taps).
struct ColumnTaps {
    Range columns;
    Axis axis;
    std::vector<int> offset;
    std::vector<float> transposed;
    int fixed = 0;

    // The taps from stripe column `first` on.
    Taps taps(int first) const {
        return Taps{axis.start.data() + first, axis.count.data() + first, offset.data(),
                    axis.weight.data(),        axis.zero_start,           fixed};
    }
    // The transposed weights from stripe column `first` (a multiple of kSumGroup) on.
    const float* sum_weights(int first) const {
        return transposed.data() + static_cast<std::int64_t>(first) * axis.most;
    }
};

ColumnTaps column_taps(const Job& job, Range columns) {
    ColumnTaps t;
    t.columns = columns;
    t.axis = axis_taps(spec_of(job), job.width_in, job.width_out, false, columns.first, columns.last);
    const Axis& a = t.axis;
    t.offset.reserve(a.index.size());
    for (int i : a.index) t.offset.push_back(i * job.channels);
    t.fixed = a.count.empty() ? 0 : a.count[0];
    for (int n : a.count)
        if (n != t.fixed) t.fixed = 0;
    if (job.filter == Filter::lanczos) {
        const std::int64_t groups = ceil_div(columns.size(), kSumGroup);
        t.transposed.assign(static_cast<std::size_t>(groups * kSumGroup * a.most), 0.0f);
        for (int x = 0; x < columns.size(); ++x) {
            float* group =
                t.transposed.data() + static_cast<std::int64_t>(x / kSumGroup) * kSumGroup * a.most;
            for (int i = 0; i < a.count[x]; ++i)
                group[i * kSumGroup + x % kSumGroup] = a.weight[a.start[x] + i];
        }
    }
    return t;
}

void run_nearest(const Job& job, const Bodies& b) {
    const std::vector<int> xs = nearest_index(job.width_in, job.width_out);
    const std::vector<int> ys = nearest_index(job.height_in, job.height_out);
    const std::int64_t in_row = std::int64_t{job.width_in} * job.channels;
    const std::int64_t out_row = std::int64_t{job.width_out} * job.channels;
    const auto rows = static_cast<std::uint64_t>(job.height_out);
    qv::parallel_for(rows, qv::balanced_grain(rows, 8), [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t y = first; y < last; ++y)
            b.nearest(job.src + ys[y] * in_row, xs.data(), job.width_out, job.channels,
                      job.dst + static_cast<std::int64_t>(y) * out_row);
    });
}

// Working memory of the calling thread, kept from call to call: the pool's
// threads live as long as the process, and fresh memory for every tile would
// be paged in (zeroed by the system) again and again.
float* scratch(std::size_t floats) {
    thread_local std::vector<float> memory;
    if (memory.size() < floats) memory.assign(floats, 0.0f);
    return memory.data();
}

// One tile: a band of a stripe's destination rows by the stripe columns
// `columns`. Source rows are filtered horizontally once each into a ring: the rows one destination row reads
// lie within `span` consecutive rows, so a ring of `span` slots indexed by row % span holds them all.
//
// For Lanczos the tile also watches the source: a filtered row remembers
// which of its columns read a wild value (NaN, an infinity or a magnitude
// beyond kTameLimit), and the destination pixels whose windows hold one are
// summed again whole.
class Tile {
public:
    Tile(const Job& job, const Bodies& b, const ColumnTaps& cx, const Axis& ay, int y_first, Range columns)
        : job_(job),
          b_(b),
          cx_(cx),
          ay_(ay),
          columns_(columns),
          tx_(cx.taps(columns.first)),
          slots_(ay.span),
          values_(std::int64_t{columns.size()} * job.channels),
          stride_(values_ >= 4 * kRowSlack ? values_ + kRowSlack : values_),
          held_(static_cast<std::size_t>(slots_), -1),
          rows_(static_cast<std::size_t>(ay.most)),
          lanczos_(job.filter == Filter::lanczos),
          y_first_(y_first) {
        const std::int64_t ring = slots_ * stride_ + kRowSlack;
        const std::int64_t sums = lanczos_ ? ceil_div(columns.size(), kSumGroup) * kSumGroup + kRowSlack : 0;
        const std::int64_t divisors = lanczos_ ? kDivisorRows * (values_ + kRowSlack) : 0;
        ring_ = scratch(static_cast<std::size_t>(ring + sums + divisors));
        sums_ = ring_ + ring;
        divisors_ = sums_ + sums;
        if (lanczos_) watch_source();
    }

    // Destination row `y` of the stripe, the tile's columns of it.
    void destination_row(int y) {
        const int at = ay_.start[y], n = ay_.count[y];
        bool wild = false;
        for (int k = 0; k < n; ++k) {
            rows_[k] = filtered(ay_.index[at + k]);
            wild = wild || (lanczos_ && wild_[slot(ay_.index[at + k])]);
        }
        const std::int64_t first_pixel =
            std::int64_t{y_first_ + y} * job_.width_out + cx_.columns.first + columns_.first;
        float* out = job_.dst + first_pixel * job_.channels;
        const float* divisor = lanczos_ ? divisors(ay_.weight.data() + at, n) : nullptr;
        b_.vertical(rows_.data(), ay_.weight.data() + at, n, ay_.zero_start, divisor, out, values_);
        if (wild) sum_wild_windows(at, n, out);
    }

private:
    static constexpr int kDivisorRows = 2;

    int slot(int y) const { return y % slots_; }

    const float* filtered(int y) {
        const int s = slot(y);
        float* values = ring_ + s * stride_;
        if (held_[s] != y) {
            const std::int64_t in_values = std::int64_t{job_.width_in} * job_.channels;
            const float* source = job_.src + y * in_values;
            // Whole vectors read a few values past a pixel: within the image
            // but for its last row (or last few, when rows are shorter than a
            // vector), whose reads stop at the image's end.
            const float* end = (job_.height_in - 1 - y) * in_values < kRowSlack
                                   ? job_.src + std::int64_t{job_.height_in} * in_values
                                   : nullptr;
            b_.horizontal(source, tx_, columns_.size(), job_.channels, values, end);
            held_[s] = y;
            if (lanczos_) wild_[s] = mark_wild_columns(source, s);
        }
        return values;
    }

    // The source columns the tile's taps read.
    void watch_source() {
        const Axis& a = cx_.axis;
        lo_ = job_.width_in;
        hi_ = -1;
        for (int x = columns_.first; x < columns_.last; ++x) {
            const int* taps = a.index.data() + a.start[x];
            const auto [lo, hi] = std::minmax_element(taps, taps + a.count[x]);
            lo_ = std::min(lo_, *lo);
            hi_ = std::max(hi_, *hi);
        }
        wild_.assign(static_cast<std::size_t>(slots_), false);
        wild_columns_.assign(static_cast<std::size_t>(slots_) * columns_.size(), 0);
    }

    // Whether source row `row` holds a wild value where the tile reads it,
    // and if so which of the tile's columns read one (into slot s's flags).
    bool mark_wild_columns(const float* row, int s) {
        const int c = job_.channels;
        const float* first = row + static_cast<std::int64_t>(lo_) * c;
        if (b_.tame(first, static_cast<std::int64_t>(hi_ - lo_ + 1) * c)) return false;
        wild_source_.assign(static_cast<std::size_t>(hi_ - lo_ + 1), 0);
        for (int i = lo_; i <= hi_; ++i)
            for (int k = 0; k < c; ++k)
                if (!(std::fabs(row[static_cast<std::int64_t>(i) * c + k]) <= kTameLimit))
                    wild_source_[i - lo_] = 1;
        const Axis& a = cx_.axis;
        unsigned char* flags = wild_columns_.data() + static_cast<std::size_t>(s) * columns_.size();
        for (int x = 0; x < columns_.size(); ++x) {
            const int at = a.start[columns_.first + x], n = a.count[columns_.first + x];
            unsigned char any = 0;
            for (int i = 0; i < n; ++i) any |= wild_source_[a.index[at + i] - lo_];
            flags[x] = any;
        }
        return true;
    }

    // The Lanczos kernel's weight sums of the tile's columns for one
    // destination row, each repeated over the channels: rows with the same
    // weights (most of them, for many scale factors) share them.
    const float* divisors(const float* wy, int ny) {
        for (int k = 0; k < kDivisorRows; ++k)
            if (divisor_taps_[k].size() == static_cast<std::size_t>(ny) &&
                std::memcmp(divisor_taps_[k].data(), wy, static_cast<std::size_t>(ny) * sizeof(float)) == 0)
                return divisors_ + k * (values_ + kRowSlack);
        const int slot = next_divisor_;
        next_divisor_ = (next_divisor_ + 1) % kDivisorRows;
        divisor_taps_[slot].assign(wy, wy + ny);
        float* divisor = divisors_ + slot * (values_ + kRowSlack);
        const int groups = static_cast<int>(ceil_div(columns_.size(), kSumGroup));
        b_.weight_sums(cx_.sum_weights(columns_.first), cx_.axis.most, groups, wy, ny, sums_);
        const int c = job_.channels;
        for (int x = 0; x < columns_.size(); ++x)
            for (int k = 0; k < c; ++k) divisor[x * c + k] = sums_[x];
        return divisor;
    }

    // The kernel's own sums for the pixels of a destination row whose
    // windows hold a wild value, up to four pixels of the same width at once.
    void sum_wild_windows(int at, int n, float* out) {
        const Axis& a = cx_.axis;
        const std::int64_t in_values = std::int64_t{job_.width_in} * job_.channels;
        Windows w{job_.src,
                  job_.src + job_.height_in * in_values,
                  in_values,
                  job_.channels,
                  ay_.index.data() + at,
                  ay_.weight.data() + at,
                  n,
                  {},
                  {},
                  0,
                  {}};
        int count = 0;
        for (int x = 0; x < columns_.size(); ++x) {
            if (!wild_window(x, at, n)) continue;
            const int column = columns_.first + x;
            if (count > 0 && (count == 4 || a.count[column] != w.nx)) {
                b_.windows(w, count);
                count = 0;
            }
            const int xa = a.start[column];
            w.nx = a.count[column];
            w.xi[count] = a.index.data() + xa;
            w.wx[count] = a.weight.data() + xa;
            w.out[count] = out + static_cast<std::int64_t>(x) * job_.channels;
            ++count;
        }
        if (count > 0) b_.windows(w, count);
    }

    // Whether one of the source rows at ay_.index[at .. at + n) holds a wild
    // value that tile column x reads.
    bool wild_window(int x, int at, int n) const {
        for (int k = 0; k < n; ++k) {
            const int s = slot(ay_.index[at + k]);
            if (wild_[s] && wild_columns_[static_cast<std::size_t>(s) * columns_.size() + x]) return true;
        }
        return false;
    }

    const Job& job_;
    const Bodies& b_;
    const ColumnTaps& cx_;
    const Axis& ay_;
    Range columns_;
    Taps tx_;
    int slots_;
    std::int64_t values_;
    // Between the starts of two slots of the ring: short rows lie end to end,
    // long ones (faster so) a few values apart.
    std::int64_t stride_;
    std::vector<int> held_;
    std::vector<const float*> rows_;
    bool lanczos_;
    int y_first_;  // of the stripe
    float* ring_ = nullptr;
    float* sums_ = nullptr;
    float* divisors_ = nullptr;
    std::vector<std::vector<float>> divisor_taps_ = std::vector<std::vector<float>>(kDivisorRows);
    int next_divisor_ = 0;
    // Lanczos: the source columns read, and per slot whether its row holds a
    // wild value and which columns read one.
    int lo_ = 0, hi_ = -1;
    std::vector<bool> wild_;
    std::vector<unsigned char> wild_columns_, wild_source_;
};

// How a stripe is cut into tiles: `rows` destination rows by `columns`
// destination columns each (the last ones smaller).
struct Tiling {
    int rows, columns;
    std::int64_t row_tiles, column_tiles;
};

Tiling tiling(const Job& job, Range xs, Range ys, int span) {
    Tiling t;
    t.rows = static_cast<int>(qv::balanced_grain(static_cast<std::uint64_t>(ys.size()), 8));
    t.row_tiles = ceil_div(ys.size(), t.rows);
    // As many columns as the ring holds; narrower where there are too few
    // rows to keep every thread busy.
    std::int64_t columns = std::max<std::int64_t>(1, kRingValues / (std::int64_t{span} * job.channels));
    const std::int64_t wanted = std::int64_t{qv::parallel_threads()} * 4;
    if (t.row_tiles < wanted)
        columns = std::min(columns, std::max<std::int64_t>(
                                        kMinTileColumns, ceil_div(xs.size(), ceil_div(wanted, t.row_tiles))));
    // Tiles start at whole groups of the weight sums.
    columns = ceil_div(columns, kSumGroup) * kSumGroup;
    t.columns = static_cast<int>(std::min<std::int64_t>(columns, xs.size()));
    t.column_tiles = ceil_div(xs.size(), t.columns);
    return t;
}

void run_stripe(const Job& job, const Bodies& b, const ColumnTaps& cx, Range ys) {
    const Axis ay = axis_taps(spec_of(job), job.height_in, job.height_out, true, ys.first, ys.last);
    const Range xs = cx.columns;
    const Tiling t = tiling(job, xs, ys, ay.span);
    const auto tiles = static_cast<std::uint64_t>(t.row_tiles * t.column_tiles);
    qv::parallel_for(tiles, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t k = first; k < last; ++k) {
            const int row_tile = static_cast<int>(k / t.column_tiles);
            const int column_tile = static_cast<int>(k % t.column_tiles);
            const int x0 = column_tile * t.columns;
            const Range columns{x0, std::min(xs.size(), x0 + t.columns)};
            Tile tile(job, b, cx, ay, ys.first, columns);
            const int y0 = row_tile * t.rows;
            for (int y = y0; y < std::min(ys.size(), y0 + t.rows); ++y) tile.destination_row(y);
        }
    });
}

void run_separable(const Job& job, const Bodies& b) {
    const FilterSpec spec = spec_of(job);
    const std::vector<Range> row_stripes =
        stripes(job.height_out, stripe_size(spec, job.height_in, job.height_out));
    for (const Range& xs : stripes(job.width_out, stripe_size(spec, job.width_in, job.width_out))) {
        const ColumnTaps cx = column_taps(job, xs);
        for (const Range& ys : row_stripes) run_stripe(job, b, cx, ys);
    }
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
