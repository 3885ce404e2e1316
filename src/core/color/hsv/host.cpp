/*
 * Chooses a vector body for each conversion and runs it over pixel ranges in parallel.
 */
#include "host.h"

#include <atomic>

#include "lanes.h"
#include "qv/plumbing/parallel.h"

namespace hsv_host {
namespace {

// 8192 pixels are 96 KiB of floats read and as much written.
constexpr std::uint64_t kGrain = 1 << 13;  // pixels

Bodies bodies() {
    if (qv::simd_level() == qv::SimdLevel::avx2) {
        // bodies_for fills both members together, so testing one also covers to_rgb.
        Bodies avx2 = bodies_avx2();
        if (avx2.to_hsv != nullptr) return avx2;
    }
    return bodies_base();
}

}  // namespace

void to_hsv(const float* src, float* dst, std::uint64_t pixels, bool bgr) {
    const ToHsvFn body = bodies().to_hsv;
    qv::parallel_for(pixels, qv::balanced_grain(pixels, kGrain),
                     [=](std::uint64_t b, std::uint64_t e) { body(src, dst, b, e, bgr); });
}

bool to_rgb(const float* src, float* dst, std::uint64_t pixels, bool bgr) {
    const ToRgbFn body = bodies().to_rgb;
    std::atomic<bool> nan_hue{false};
    qv::parallel_for(pixels, qv::balanced_grain(pixels, kGrain),
                     [=, &nan_hue](std::uint64_t b, std::uint64_t e) {
                         // Workers only ever set the flag to true, so their order doesn't matter
                         // and relaxed stores suffice; it is read once parallel_for is done.
                         if (body(src, dst, b, e, bgr)) nan_hue.store(true, std::memory_order_relaxed);
                     });
    return nan_hue.load();
}

}  // namespace hsv_host
