#include "filter/gaussian/blur.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qv/image/float_rows.h"
#include "qv/image/simd.h"
#include "qv/plumbing/parallel.h"

namespace gaussian_host {

Taps taps(const float* values, long long radius) {
    Taps t{values, radius, 0.0f};
    for (long long k = 0; k <= 2 * radius; ++k) t.sum += values[k];
    return t;
}

namespace {

inline LoadFn loader(Read read) { return qv::row_loader(read); }

// Pixels [first - radius, first + count + radius) of a row, columns outside
// the image repeating the edge pixel, as the horizontal kernel's clamp reads them.
inline void load_padded(const Source& s, LoadFn load, long long row, long long first, long long count,
                        long long radius, float* dst) {
    const long long c_count = s.channels;
    const long long lo = first - radius, hi = first + count + radius;
    const long long a = std::max(lo, 0LL), b = std::min(hi, s.width);
    load(s, row, a, b - a, dst + (a - lo) * c_count);
    const float* left = dst + (a - lo) * c_count;
    for (long long i = lo; i < a; ++i) std::memcpy(dst + (i - lo) * c_count, left, c_count * sizeof(float));
    const float* right = dst + (b - 1 - lo) * c_count;
    for (long long i = b; i < hi; ++i) std::memcpy(dst + (i - lo) * c_count, right, c_count * sizeof(float));
}

// ---- the two passes over one strip of a row --------------------------------------

// Values are computed in blocks of 8 vectors; spans are padded to whole blocks.
constexpr long long kSpanAlign = 64;
constexpr int kVectors = 8;

// dst[j] = sum over k of padded[j + k * channels] * tap[k], for j in [0, span).
template <class O>
inline void horizontal_strip(const float* padded, long long span, long long channels, const Taps& t,
                             float* dst) {
    constexpr int block = kVectors * O::lanes;
    const long long n = 2 * t.radius + 1;
    const float* taps = t.values;
    const bool divide = t.sum > 0.0f;
    const typename O::V sum = O::set1(t.sum);
    for (long long j = 0; j < span; j += block) {
        typename O::V acc[kVectors];
        for (int i = 0; i < kVectors; ++i) acc[i] = O::zero();
        const float* src = padded + j;
        for (long long k = 0; k < n; ++k) {
            const typename O::V w = O::set1(taps[k]);
            const float* s = src + k * channels;
            for (int i = 0; i < kVectors; ++i) acc[i] = O::add(acc[i], O::mul(O::load(s + i * O::lanes), w));
        }
        if (divide)
            for (int i = 0; i < kVectors; ++i) acc[i] = O::div(acc[i], sum);
        for (int i = 0; i < kVectors; ++i) O::store(dst + j + i * O::lanes, acc[i]);
    }
}

// Output rows r = 0 .. R - 1 at once: dst[r * stride + j] = clamp(sum over k
// of rows[r + k][j] * tap[k]) for j in [0, valid). Each kept row is loaded
// once for the R sums that read it; every sum still adds its taps in
// ascending order.
template <class O, int R, int N>
inline void vertical_strip(const float* const* rows, long long valid, const Taps& t, float* dst,
                           long long stride) {
    using V = typename O::V;
    constexpr int block = N * O::lanes;
    const long long n = 2 * t.radius + 1;
    const float* taps = t.values;
    const bool divide = t.sum > 0.0f;
    const V sum = O::set1(t.sum);
    const V zero = O::zero(), one = O::set1(1.0f);
    for (long long j = 0; j < valid; j += block) {
        V acc[R][N];
        for (int r = 0; r < R; ++r)
            for (int i = 0; i < N; ++i) acc[r][i] = O::zero();
        for (long long m = 0; m < n + R - 1; ++m) {
            V v[N];
            for (int i = 0; i < N; ++i) v[i] = O::load(rows[m] + j + i * O::lanes);
            for (int r = 0; r < R; ++r) {
                const long long k = m - r;
                if (k < 0 || k >= n) continue;
                const V w = O::set1(taps[k]);
                for (int i = 0; i < N; ++i) acc[r][i] = O::add(acc[r][i], O::mul(v[i], w));
            }
        }
        for (int r = 0; r < R; ++r) {
            // fmaxf(0, fminf(1, v)): NaN gives 1 and -0.0 stays -0.0 (negative
            // taps can make a sum -0.0). max(a, b) is a > b ? a : b, so zero
            // goes first for the second operand to win a tie of zeros.
            for (int i = 0; i < N; ++i) {
                V x = divide ? O::div(acc[r][i], sum) : acc[r][i];
                acc[r][i] = O::max(zero, O::min(x, one));
            }
            float* out = dst + r * stride + j;
            if (j + block <= valid) {
                for (int i = 0; i < N; ++i) O::store(out + i * O::lanes, acc[r][i]);
            } else {
                float last[block];
                for (int i = 0; i < N; ++i) O::store(last + i * O::lanes, acc[r][i]);
                std::memcpy(out, last, static_cast<std::size_t>(valid - j) * sizeof(float));
            }
        }
    }
}

// Rows of output computed together by the vertical pass.
constexpr int kRowBlock = 4;

using HorizontalFn = void (*)(const float*, long long, long long, const Taps&, float*);
using VerticalFn = void (*)(const float* const*, long long, const Taps&, float*, long long);

QV_FLATTEN inline void horizontal_base(const float* p, long long span, long long c, const Taps& t, float* d) {
    horizontal_strip<qv::F32Base>(p, span, c, t, d);
}
QV_FLATTEN inline void vertical_block_base(const float* const* r, long long valid, const Taps& t, float* d,
                                           long long stride) {
    vertical_strip<qv::F32Base, kRowBlock, 2>(r, valid, t, d, stride);
}
QV_FLATTEN inline void vertical_row_base(const float* const* r, long long valid, const Taps& t, float* d,
                                         long long stride) {
    vertical_strip<qv::F32Base, 1, 8>(r, valid, t, d, stride);
}
#if QV_HAVE_AVX2_BUILD
QV_TARGET_AVX2 QV_FLATTEN inline void horizontal_avx2(const float* p, long long span, long long c,
                                                      const Taps& t, float* d) {
    horizontal_strip<qv::F32x8>(p, span, c, t, d);
}
QV_TARGET_AVX2 QV_FLATTEN inline void vertical_block_avx2(const float* const* r, long long valid,
                                                          const Taps& t, float* d, long long stride) {
    vertical_strip<qv::F32x8, kRowBlock, 2>(r, valid, t, d, stride);
}
QV_TARGET_AVX2 QV_FLATTEN inline void vertical_row_avx2(const float* const* r, long long valid, const Taps& t,
                                                        float* d, long long stride) {
    vertical_strip<qv::F32x8, 1, 8>(r, valid, t, d, stride);
}
#endif

// ---- tiles ------------------------------------------------------------------------

inline long long round_up(long long v, long long m) { return (v + m - 1) / m * m; }

struct Tiling {
    long long strip_pixels = 1, strips = 1;
    long long band_rows = 1, bands = 1;
    long long slots = 1;       // rows of horizontal results a tile keeps
    long long span = 0;        // floats per kept row (a strip's values, padded)
    long long padded_len = 0;  // floats of one padded source strip
};

inline long long power_of_two_at_least(long long v) {
    long long p = 1;
    while (p < v) p *= 2;
    return p;
}

inline Tiling plan_tiles(const Job& job, unsigned threads) {
    const Source& s = job.src;
    const long long c_count = s.channels;
    Tiling t;
    const long long window = std::min(2 * job.ty.radius + kRowBlock, s.height);
    // The rows of one vertical window are consecutive, so a ring indexed by
    // row & (slots - 1) never overwrites a row the window still reads.
    t.slots = power_of_two_at_least(window);
    // Strips as wide as the rows a window keeps allow within about 384 KB of
    // the core's cache (whole rows stream through memory fastest), of equal
    // widths in multiples of 64 pixels so their values fill whole vector blocks.
    const long long strip_values = std::max<long long>(kSpanAlign * c_count, 98304 / window);
    const long long strips = (s.width * c_count + strip_values - 1) / strip_values;
    t.strip_pixels = round_up((s.width + strips - 1) / strips, kSpanAlign);
    t.strips = (s.width + t.strip_pixels - 1) / t.strip_pixels;
    // Bands split the rows as far as needed to keep every thread busy; each
    // band computes the horizontal pass of its window's extra rows again.
    const long long wanted = 4LL * threads;
    t.bands = std::clamp<long long>((wanted + t.strips - 1) / t.strips, 1, s.height);
    t.band_rows = (s.height + t.bands - 1) / t.bands;
    t.bands = (s.height + t.band_rows - 1) / t.band_rows;
    t.span = round_up(std::min(t.strip_pixels, s.width) * c_count, kSpanAlign);
    t.padded_len = t.span + 2 * job.tx.radius * c_count;
    return t;
}

// Working memory of one tile at a time; one set per thread, allocated up front.
struct Buffers {
    std::unique_ptr<float[]> padded, ring;
    std::unique_ptr<const float*[]> rows;
};

class BufferPool {
public:
    BufferPool(const Tiling& t, long long window, std::size_t count) : sets_(count) {
        for (std::size_t i = 0; i < count; ++i) {
            sets_[i].padded.reset(new float[t.padded_len]);
            sets_[i].ring.reset(new float[t.slots * t.span]);
            sets_[i].rows.reset(new const float*[window]);
            free_.push_back(i);
        }
    }

    std::size_t take() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !free_.empty(); });
        std::size_t i = free_.back();
        free_.pop_back();
        return i;
    }

    void give(std::size_t i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(i);
        }
        ready_.notify_one();
    }

    Buffers& operator[](std::size_t i) { return sets_[i]; }

private:
    std::vector<Buffers> sets_;
    std::vector<std::size_t> free_;
    std::mutex mutex_;
    std::condition_variable ready_;
};

struct Passes {
    LoadFn load;
    HorizontalFn horizontal;
    VerticalFn vertical_block;  // kRowBlock rows
    VerticalFn vertical_row;    // one row
};

inline Passes choose_passes(Read read) {
#if QV_HAVE_AVX2_BUILD
    if (qv::cpu_has_avx2())
        return Passes{loader(read), &horizontal_avx2, &vertical_block_avx2, &vertical_row_avx2};
#endif
    return Passes{loader(read), &horizontal_base, &vertical_block_base, &vertical_row_base};
}

inline void blur_tile(const Job& job, const Tiling& t, const Passes& passes, Buffers& buf, long long strip,
                      long long band) {
    const Source& s = job.src;
    const long long c_count = s.channels;
    const long long first = strip * t.strip_pixels;
    const long long count = std::min(t.strip_pixels, s.width - first);
    const long long values = count * c_count;
    const long long span = round_up(values, kSpanAlign);
    const long long y0 = band * t.band_rows, y1 = std::min(s.height, y0 + t.band_rows);
    const long long rx = job.tx.radius, ry = job.ty.radius;
    auto clamp_row = [&](long long y) { return std::clamp<long long>(y, 0, s.height - 1); };

    // Lanes past the strip's values read zeros instead of stale memory.
    const long long filled = values + 2 * rx * c_count;
    std::fill(buf.padded.get() + filled, buf.padded.get() + span + 2 * rx * c_count, 0.0f);

    long long next = clamp_row(y0 - ry);
    for (long long y = y0; y < y1;) {
        const bool block = y1 - y >= kRowBlock;
        const long long rows = block ? kRowBlock : 1;
        for (const long long last = clamp_row(y + rows - 1 + ry); next <= last; ++next) {
            load_padded(s, passes.load, next, first, count, rx, buf.padded.get());
            passes.horizontal(buf.padded.get(), span, c_count, job.tx,
                              buf.ring.get() + (next & (t.slots - 1)) * t.span);
        }
        for (long long m = 0; m < 2 * ry + rows; ++m)
            buf.rows[m] = buf.ring.get() + (clamp_row(y - ry + m) & (t.slots - 1)) * t.span;
        float* out = job.out + (y * s.width + first) * c_count;
        (block ? passes.vertical_block : passes.vertical_row)(buf.rows.get(), values, job.ty, out,
                                                              s.width * c_count);
        y += rows;
    }
}

}  // namespace

struct Blur::Plan {
    explicit Plan(const Job& job)
        : job(job),
          tiles(plan_tiles(job, qv::parallel_threads())),
          passes(choose_passes(job.src.read)),
          pool(tiles, 2 * job.ty.radius + kRowBlock,
               static_cast<std::size_t>(
                   std::min<long long>(tiles.strips * tiles.bands, qv::parallel_threads()))) {}

    Job job;
    Tiling tiles;
    Passes passes;
    BufferPool pool;
};

Blur::Blur(const Job& job) : plan_(std::make_unique<Plan>(job)) {}

Blur::~Blur() = default;

void Blur::run() {
    Plan& p = *plan_;
    const long long tiles = p.tiles.strips * p.tiles.bands;
    qv::parallel_for(static_cast<std::uint64_t>(tiles), 1, [&p](std::uint64_t begin, std::uint64_t end) {
        std::size_t set = p.pool.take();
        for (std::uint64_t i = begin; i < end; ++i) {
            const long long tile = static_cast<long long>(i);
            blur_tile(p.job, p.tiles, p.passes, p.pool[set], tile % p.tiles.strips, tile / p.tiles.strips);
        }
        p.pool.give(set);
    });
}

}  // namespace gaussian_host
