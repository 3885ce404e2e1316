// The CPU blur of filter.gaussian: both Gaussian passes fused into one sweep.
//
// The result has exactly the bits of the two kernel launches
// (horizontal_blur_kernel into a temporary image, then vertical_blur_kernel),
// for every channel of any channel count: each horizontal sum starts at 0 and
// adds input x tap for the taps in ascending order, is divided by the tap sum
// when that is positive and stored as float32; each vertical sum does the same
// over those stored rows and is clamped to [0, 1] with NaN becoming 1.
//
// The work is split into tiles (a strip of columns by a band of rows). A tile
// keeps the horizontal results of the rows its vertical window needs in a
// small ring of rows, so the temporary image never goes to memory; it reads
// its source rows once (plus the window's halo), converting them the way
// to_float32 does, and writes its output rows once. Inner loops run over the
// interleaved values of a row: out[j] += in[j + k * channels] * tap[k], which
// the compiler turns into vector arithmetic without changing a single sum.
//
// Typed C++ only (no Python objects): the binding (src/quorvel/filter/gaussian.cpp)
// checks the arguments and describes the image; this runs the blur.
#pragma once

#include <cstdint>
#include <memory>

#include "qv/image/float_rows.h"

namespace gaussian_host {

struct Taps {
    const float* values = nullptr;
    long long radius = 0;  // 2 * radius + 1 taps are read
    float sum = 0.0f;      // summed in ascending order, as every kernel thread does
};

// The taps `values[0 .. 2 * radius]` with their sum.
Taps taps(const float* values, long long radius);

// How source values become float32 (qv/image/float_rows.h).
using Read = qv::Read;
using Source = qv::FloatRows;
using LoadFn = qv::RowLoader;

struct Job {
    Source src;
    float* out = nullptr;  // C-contiguous (height, width, channels)
    Taps tx, ty;
};

// The blur of one job. Allocates its working memory when made; running needs
// no GIL and spreads the tiles over the package's worker threads.
class Blur {
public:
    explicit Blur(const Job& job);
    ~Blur();
    Blur(const Blur&) = delete;
    Blur& operator=(const Blur&) = delete;

    void run();

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

}  // namespace gaussian_host
