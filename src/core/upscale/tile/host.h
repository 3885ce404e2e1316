// The CPU passes of upscale.tile: the reflect padding of an image and the
// weighted merge of upscaled tiles. Both run on all cores and are called with
// the GIL released.
//
// The merge gives the bits of the array steps it replaces. Per tile, in grid
// order, every value v (converted as to_float32 converts it, qv/image/float_rows.h)
// and the tile's float64 weight w at that pixel update
//     merged = float32(float64(merged) + float64(v) * w)
//     sums   = float32(float64(sums) + w)
// (NumPy's float32 += float64 computes in float64 and rounds once), and at the
// end merged = merged / sums in float32 where sums > 0 (elsewhere nothing was
// added and merged stays 0). The weight sums are the same for every channel,
// so one plane of them serves all channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qv/image/float_rows.h"
#include "qv/image/simd.h"

namespace tile_host {

// ---- reflect padding ---------------------------------------------------------------

// A (height, width, channels) source read through byte strides, written as a
// C-contiguous (out_height, out_width, channels) copy extended at the bottom
// and right.
struct ReflectPad {
    const char* src = nullptr;
    long long height = 0, width = 0, channels = 0;
    long long row_stride = 0, pixel_stride = 0, channel_stride = 0;  // in bytes
    std::size_t item = 0;                                            // bytes per element
    char* dst = nullptr;
    long long out_height = 0, out_width = 0;
};

void reflect_pad(const ReflectPad& job);

// ---- merging ------------------------------------------------------------------------

struct TileSource {
    qv::FloatRows rows;  // (size, size, channels)
    long long y = 0, x = 0;
};

struct MergeJob {
    float* merged = nullptr;  // C-contiguous (height, width, channels), zeros
    float* sums = nullptr;    // C-contiguous (height, width), zeros
    long long height = 0, width = 0, channels = 0;
    long long size = 0;               // tile size
    const double* weights = nullptr;  // C-contiguous (size, size)
    std::vector<TileSource> tiles;    // in grid order, each inside the image
};

// Adds every tile into the accumulators, then divides by the weight sums;
// `avx2` picks the AVX2 build of the loops.
void merge(const MergeJob& job, bool avx2 = qv::cpu_has_avx2());

}  // namespace tile_host
