/*
 * Prepares what a warp needs once and spreads its destination rows over the cores. run picks one
 * row body for the whole warp, the AVX2 one when that level is reported and its build exists, then
 * hands it bands of rows. Bands share the job and the setup read-only and write separate
 * destination rows, so they need no locking.
 */
#include "host.h"

#include <cmath>

#include "kernel.h"
#include "lanes.h"
#include "qv/plumbing/parallel.h"

namespace affine_host {

Setup make_setup(const Job& j) {
    Setup s;
    if (j.filter == Filter::mitchell) s.cubic = mitchell_coefficients(j.b, j.c);
    // The fields below are read by the area rows alone; other filters keep the defaults.
    if (j.filter != Filter::area) return s;
    // As the area kernel computes them for every thread.
    const float ax = j.m[0], bx = j.m[1], ay = j.m[3], by = j.m[4];
    s.reach_x = 0.5f * (std::fabs(ax) + std::fabs(bx));
    s.reach_y = 0.5f * (std::fabs(ay) + std::fabs(by));
    s.reach_finite = std::isfinite(s.reach_x) && std::isfinite(s.reach_y);
    s.nu = area_points_per_side(ax * ax + ay * ay);
    s.nv = area_points_per_side(bx * bx + by * by);
    if (s.nu == 1 && s.nv == 1) return s;
    const float inv_nu = 1.0f / s.nu;
    const float inv_nv = 1.0f / s.nv;
    s.step_ax = ax * inv_nu;
    s.step_ay = ay * inv_nu;
    s.step_bx = bx * inv_nv;
    s.step_by = by * inv_nv;
    // With ax = 2 and nu = 4 the step is 0.5 and the lead 0.75, which puts the points at -0.75,
    // -0.25, 0.25 and 0.75 from the centre.
    s.lead_ax = 0.5f * (s.nu - 1) * s.step_ax;
    s.lead_bx = 0.5f * (s.nv - 1) * s.step_bx;
    s.lead_ay = 0.5f * (s.nu - 1) * s.step_ay;
    s.lead_by = 0.5f * (s.nv - 1) * s.step_by;
    s.half_x = 0.5f * ((s.nu - 1) * std::fabs(s.step_ax) + (s.nv - 1) * std::fabs(s.step_bx));
    s.half_y = 0.5f * ((s.nu - 1) * std::fabs(s.step_ay) + (s.nv - 1) * std::fabs(s.step_by));
    s.mean = inv_nu * inv_nv;
    // Any stride but 1 sends pixels to the kernel text, because area_footprint sums every grid
    // row.
    s.within_budget = area_row_stride(static_cast<float>(s.nu) * s.nv, s.nv, j.height_in, j.width_in) == 1;
    return s;
}

void run(const Job& job) {
    RowsFn body = rows_base();
    if (qv::simd_level() == qv::SimdLevel::avx2)
        if (RowsFn avx2 = rows_avx2()) body = avx2;
    const Setup setup = make_setup(job);
    const auto rows = static_cast<std::uint64_t>(job.height_out);
    // Bands of at least 32 rows: a band's first rows find no source pixels asked for ahead.
    qv::parallel_for(rows, qv::balanced_grain(rows, 32), [&](std::uint64_t first, std::uint64_t last) {
        body(job, setup, static_cast<int>(first), static_cast<int>(last));
    });
}

}  // namespace affine_host
