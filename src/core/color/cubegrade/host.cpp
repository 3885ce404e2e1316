/*
 * Picks the vector body for the job's interpolation and splits its pixels across threads.
 */
#include "host.h"

#include "lanes.h"
#include "qv/plumbing/parallel.h"

namespace cubegrade_host {

void run(const Job& job) {
    Bodies b = bodies_base();
    if (qv::simd_level() == qv::SimdLevel::avx2) {
        const Bodies avx2 = bodies_avx2();
        if (avx2.trilinear != nullptr) b = avx2;
    }
    const PixelsFn body = job.tetrahedral ? b.tetrahedral : b.trilinear;
    // The lambda holds job and body by reference, so both must outlive every worker's range.
    qv::parallel_for(job.pixels, qv::balanced_grain(job.pixels, 1 << 12),
                     [&](std::uint64_t first, std::uint64_t last) { body(job, first, last); });
}

}  // namespace cubegrade_host
