/*
 * Runs the requested pass over pixel ranges in parallel.
 */
#include "host.h"

#include "qv/plumbing/parallel.h"

namespace ycbcr_host {

void run(Pass pass, const float* src, float* dst, std::uint64_t pixels, bool bgr) {
    PassFn body = qv::simd_level() == qv::SimdLevel::avx2 ? body_avx2(pass) : nullptr;
    // Null here means either a lower SIMD level or a build without AVX2.
    if (body == nullptr) body = body_base(pass);
    qv::parallel_for(pixels, qv::balanced_grain(pixels, 1 << 13),
                     [=](std::uint64_t b, std::uint64_t e) { body(src, dst, b, e, bgr); });
}

}  // namespace ycbcr_host
