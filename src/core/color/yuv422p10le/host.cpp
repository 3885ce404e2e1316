/*
 * Decodes the frame in parallel ranges of rows, each range reusing its own scratch buffer so that
 * threads never share one.
 */
#include "host.h"

#include <vector>

#include "lanes.h"
#include "qv/plumbing/parallel.h"

namespace yuv422p10le_host {

void run(const Job& job) {
    RowFn body = row_base();
    if (qv::simd_level() == qv::SimdLevel::avx2)
        if (RowFn avx2 = row_avx2()) body = avx2;
    const auto rows = static_cast<std::uint64_t>(job.height);
    // Kept in 64 bits because the row offset below can pass 2^31: 30000 rows of 30000 pixels make
    // 2.7 billion floats.
    const std::int64_t row_values = std::int64_t{job.width} * 3;
    qv::parallel_for(rows, qv::balanced_grain(rows, 8), [&](std::uint64_t first, std::uint64_t last) {
        // Zeroed: the slack that whole vectors read past a row holds no stale values.
        std::vector<float> scratch(static_cast<std::size_t>(scratch_floats(job.width)), 0.0f);
        for (std::uint64_t y = first; y < last; ++y)
            body(job.src, job.width, job.height, static_cast<int>(y), scratch.data(),
                 job.dst + static_cast<std::int64_t>(y) * row_values);
    });
}

}  // namespace yuv422p10le_host
