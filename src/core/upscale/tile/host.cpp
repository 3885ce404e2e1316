/*
 * Pads an image by reflection and blends weighted tiles into one image, both split by rows over
 * the cores. For padding, mirror maps each output row and column back to a source index, so no
 * output row depends on another. For merging, merge picks a set of loops once, adds the tiles one
 * after another through add_tile, and divides by the summed weights only when the last tile is in.
 * The accumulators are shared by all tiles and must be zero on entry.
 */
#include "upscale/tile/host.h"

#include <cstring>

#include "qv/plumbing/parallel.h"

namespace tile_host {

namespace {

// The source index that padded index i reads: the image mirrored about its
// last index without repeating it, back and forth for pads longer than the
// image (NumPy's reflect mode); a single row or column repeats.
long long mirror(long long i, long long n) {
    // Without this case a length of 1 would give a period of 0 and a modulo by zero below.
    if (n <= 1) return 0;
    // With n = 4 the period is 6, so indices 4, 5, 6 and 7 read 2, 1, 0 and 1.
    const long long period = 2 * (n - 1);
    i %= period;
    return i < n ? i : period - i;
}

}  // namespace

void reflect_pad(const ReflectPad& job) {
    const std::size_t pixel_bytes = static_cast<std::size_t>(job.channels) * job.item;
    const long long item = static_cast<long long>(job.item);
    // Packed means a source row can be copied as one block. With a single channel the channel
    // stride is never stepped over, so its value does not matter.
    const bool packed = job.pixel_stride == static_cast<long long>(pixel_bytes) &&
                        (job.channels <= 1 || job.channel_stride == item);
    // The column map is the same for every row, so it is built once and then only read by the
    // chunks.
    std::vector<long long> columns(static_cast<std::size_t>(job.out_width));
    for (long long c = 0; c < job.out_width; ++c) columns[c] = mirror(c, job.width);
    const auto rows = static_cast<std::uint64_t>(job.out_height);
    qv::parallel_for(rows, qv::balanced_grain(rows, 4), [&](std::uint64_t first, std::uint64_t last) {
        for (auto r = static_cast<long long>(first); r < static_cast<long long>(last); ++r) {
            const char* src = job.src + mirror(r, job.height) * job.row_stride;
            char* dst = job.dst + r * job.out_width * static_cast<long long>(pixel_bytes);
            if (packed) {
                // Copies the whole source width in one go, so out_width must not be smaller than
                // width; only the columns past it are looked up in the map.
                std::memcpy(dst, src, job.width * pixel_bytes);
                for (long long c = job.width; c < job.out_width; ++c)
                    std::memcpy(dst + c * pixel_bytes, src + columns[c] * pixel_bytes, pixel_bytes);
                continue;
            }
            for (long long c = 0; c < job.out_width; ++c)
                for (long long k = 0; k < job.channels; ++k)
                    std::memcpy(dst + (c * job.channels + k) * item,
                                src + columns[c] * job.pixel_stride + k * job.channel_stride, job.item);
        }
    });
}

// ---- merging ------------------------------------------------------------------------

namespace {

// merged[i] += values[i] * weights[i] over one tile row, float64 arithmetic
// rounded once to float32.
void accumulate(float* __restrict merged, const float* __restrict values, const double* __restrict weights,
                long long n) {
    for (long long i = 0; i < n; ++i)
        merged[i] =
            static_cast<float>(static_cast<double>(merged[i]) + static_cast<double>(values[i]) * weights[i]);
}

void add_weights(float* __restrict sums, const double* __restrict weights, long long n) {
    for (long long i = 0; i < n; ++i) sums[i] = static_cast<float>(static_cast<double>(sums[i]) + weights[i]);
}

// The weight sum a pixel is divided by: pixels no tile covers hold zero
// values and a zero sum, and are divided by one.
inline float divisor(float sum) { return sum > 0.0f ? sum : 1.0f; }

// The three-channel case does the same divisions as the general loop below, written out with a
// fixed count per pixel. Each pixel's channels share one divisor.
void divide(float* __restrict merged, const float* __restrict sums, long long pixels, long long channels) {
    if (channels == 3) {
        for (long long p = 0; p < pixels; ++p) {
            const float d = divisor(sums[p]);
            merged[3 * p] = merged[3 * p] / d;
            merged[3 * p + 1] = merged[3 * p + 1] / d;
            merged[3 * p + 2] = merged[3 * p + 2] / d;
        }
        return;
    }
    for (long long p = 0; p < pixels; ++p) {
        const float d = divisor(sums[p]);
        for (long long c = 0; c < channels; ++c) merged[p * channels + c] = merged[p * channels + c] / d;
    }
}

void accumulate_base(float* m, const float* v, const double* w, long long n) { accumulate(m, v, w, n); }
void add_weights_base(float* s, const double* w, long long n) { add_weights(s, w, n); }
void divide_base(float* m, const float* s, long long pixels, long long channels) {
    divide(m, s, pixels, channels);
}
#if QV_HAVE_AVX2_BUILD
// These wrappers build the same loop templates for AVX2, so the arithmetic is defined in one place
// for both builds.
QV_TARGET_AVX2 QV_FLATTEN void accumulate_avx2(float* m, const float* v, const double* w, long long n) {
    accumulate(m, v, w, n);
}
QV_TARGET_AVX2 QV_FLATTEN void add_weights_avx2(float* s, const double* w, long long n) {
    add_weights(s, w, n);
}
QV_TARGET_AVX2 QV_FLATTEN void divide_avx2(float* m, const float* s, long long pixels, long long channels) {
    divide(m, s, pixels, channels);
}
#endif

struct Passes {
    void (*accumulate)(float*, const float*, const double*, long long);
    void (*add_weights)(float*, const double*, long long);
    void (*divide)(float*, const float*, long long, long long);
};

// Where no AVX2 build was compiled in, a request for it falls back to the base loops.
Passes passes(bool avx2) {
#if QV_HAVE_AVX2_BUILD
    if (avx2) return Passes{&accumulate_avx2, &add_weights_avx2, &divide_avx2};
#endif
    (void)avx2;
    return Passes{&accumulate_base, &add_weights_base, &divide_base};
}

// One tile added into the accumulators, its rows spread over the cores.
void add_tile(const MergeJob& job, const TileSource& tile, const Passes& p) {
    // Rows of one tile land in different rows of the accumulators, so the chunks need no locking.
    const long long n = job.size, channels = job.channels, span = n * channels;
    const qv::RowLoader load = qv::row_loader(tile.rows.read);
    const auto rows = static_cast<std::uint64_t>(n);
    qv::parallel_for(rows, qv::balanced_grain(rows, 8), [&](std::uint64_t first, std::uint64_t last) {
        // Scratch rows belong to the chunk and are reused for each of its rows, which keeps
        // threads apart without allocating per row.
        std::vector<float> values(static_cast<std::size_t>(span));
        std::vector<double> spread(static_cast<std::size_t>(span));
        for (auto r = static_cast<long long>(first); r < static_cast<long long>(last); ++r) {
            const double* w = job.weights + r * n;
            load(tile.rows, r, 0, n, values.data());
            // Repeats each pixel's weight once per channel, so weights {a, b} with three channels
            // become a a a b b b and accumulate can run as one flat loop.
            for (long long j = 0; j < n; ++j)
                for (long long c = 0; c < channels; ++c) spread[j * channels + c] = w[j];
            // In a 100-wide image, row 2 of a tile at y = 10, x = 5 starts at pixel 1205, which is
            // float 3615 of a three-channel merged.
            const long long pixel = (tile.y + r) * job.width + tile.x;
            p.accumulate(job.merged + pixel * channels, values.data(), spread.data(), span);
            p.add_weights(job.sums + pixel, w, n);
        }
    });
}

}  // namespace

void merge(const MergeJob& job, bool avx2) {
    const Passes p = passes(avx2);
    // Tiles go in sequence because they may overlap: adding two at once would race on shared
    // pixels, and another order could round differently.
    for (const TileSource& tile : job.tiles) add_tile(job, tile, p);
    const auto rows = static_cast<std::uint64_t>(job.height);
    const long long width = job.width, channels = job.channels;
    qv::parallel_for(rows, qv::balanced_grain(rows, 8), [&](std::uint64_t first, std::uint64_t last) {
        const auto r = static_cast<long long>(first);
        // The chunk's rows are contiguous in both buffers, so they are divided as one run of
        // pixels.
        const long long pixels = (static_cast<long long>(last) - r) * width;
        p.divide(job.merged + r * width * channels, job.sums + r * width, pixels, channels);
    });
}

}  // namespace tile_host
