/*
 * Splits interleaved three-channel pixels into three consecutive planes in parallel, subtracting a
 * per-channel mean and then applying one common scale.
 */
#include "utils/blob/normalise.h"

#include "qv/plumbing/parallel.h"

namespace blob {

namespace {

// Pixels per chunk: enough that scheduling costs nothing next to the pass.
constexpr std::uint64_t kMinGrain = 1 << 14;

}  // namespace

void normalise_planes(const float* image, float* out, std::uint64_t pixels, const Normalise& n) {
    float* r = out;
    float* g = out + pixels;
    float* b = out + 2 * pixels;
    // Local copies are captured by value, so writes through the output pointers cannot alias them.
    // The mean is in input units: 0.75 with mean 0.5 and scale 2 gives 0.5.
    const float m0 = n.mean[0], m1 = n.mean[1], m2 = n.mean[2], s = n.scale;
    qv::parallel_for(pixels, qv::balanced_grain(pixels, kMinGrain),
                     [=](std::uint64_t begin, std::uint64_t end) {
                         for (std::uint64_t i = begin; i < end; ++i) {
                             const float* p = image + 3 * i;
                             r[i] = (p[0] - m0) * s;
                             g[i] = (p[1] - m1) * s;
                             b[i] = (p[2] - m2) * s;
                         }
                     });
}

}  // namespace blob
