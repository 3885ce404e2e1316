// Area averaging of an interleaved 3-channel float32 image through an inverse
// affine matrix, one thread per destination pixel. Destination pixel (x, y)
// is centred on the source point (m0 x + m1 y + m2, m3 x + m4 y + m5), and its
// square covers the parallelogram spanned there by a = (m0, m3) (one
// destination column) and b = (m1, m4) (one destination row): the footprint.
// The pixel is the mean of the source over its footprint, taken at a grid of
// points spread evenly over it, at least one per source pixel each side spans
// (a side of length L gets ceil(L) points), each point read bilinearly. A
// footprint of at most one pixel each way is one bilinear sample at its
// centre, so the identity copies and a shift interpolates; a shrink by a whole
// factor averages exactly the source pixels each destination pixel covers.
// The source is surrounded by zeros: the share of a footprint outside it adds
// black, and a non-finite matrix gives black.
//
// Points that cannot reach the source are never visited: each row of points
// is cut to the stretch that can, so a huge footprint costs what the source
// pixels inside it cost.

// Side lengths up to this much above a whole number count as that number, so
// that rounding in a rotation's matrix keeps one point per side.
static constexpr float kLengthSlack = 1.0f / 256.0f;
// Points per side at most (float point indices stay exact).
static constexpr float kMaxPoints = 16777216.0f;

// Narrows [lo, hi] to the t with low < base + t * step < high; hi < lo when none.
__device__ void narrow(const float base, const float step, const float low, const float high, float& lo,
                       float& hi) {
    if (step == 0.0f) {
        if (!(base > low && base < high)) hi = lo - 1.0f;
        return;
    }
    float t0 = (low - base) / step;
    float t1 = (high - base) / step;
    if (step < 0.0f) {
        const float t = t0;
        t0 = t1;
        t1 = t;
    }
    lo = fmaxf(lo, t0);
    hi = fminf(hi, t1);
}

// The indices of the points (k + 0.5) / n - 0.5, k in [0, n), that can lie in
// [lo, hi], one more on each side against rounding; last < first when none.
struct PointRange {
    int first, last;
};

__device__ PointRange point_range(const float lo, const float hi, const int n) {
    PointRange r;
    if (hi < lo) {
        r.first = 0;
        r.last = -1;
        return r;
    }
    r.first = max(0, __float2int_ru((lo + 0.5f) * n - 0.5f) - 1);
    r.last = min(n - 1, __float2int_rd((hi + 0.5f) * n - 0.5f) + 1);
    return r;
}

__device__ float point_offset(const int k, const int n) { return (k + 0.5f) / n - 0.5f; }

__device__ int points_per_side(const float length) {
    return max(1, __float2int_ru(fminf(length - kLengthSlack, kMaxPoints)));
}

// Adds the bilinear value of the source at (px, py) to sum; taps outside the
// source add nothing.
__device__ void add_bilinear(const float* input, const int height, const int width, const float px,
                             const float py, float* sum) {
    if (!(px > -1.0f && px < width && py > -1.0f && py < height)) return;
    const int ix = __float2int_rd(px);
    const int iy = __float2int_rd(py);
    const float fx = px - ix;
    const float fy = py - iy;
    const float wx[2] = {1.0f - fx, fx};
    const float wy[2] = {1.0f - fy, fy};
    const int i_first = ix < 0 ? 1 : 0;
    const int i_last = ix + 1 >= width ? 0 : 1;
    const int j_first = iy < 0 ? 1 : 0;
    const int j_last = iy + 1 >= height ? 0 : 1;
    for (int j = j_first; j <= j_last; ++j) {
        const float* row = input + (iy + j) * width * 3;
        float h[3] = {0.0f, 0.0f, 0.0f};
        for (int i = i_first; i <= i_last; ++i) {
            const float* pixel = row + (ix + i) * 3;
#pragma unroll
            for (int c = 0; c < 3; ++c) h[c] += pixel[c] * wx[i];
        }
#pragma unroll
        for (int c = 0; c < 3; ++c) sum[c] += h[c] * wy[j];
    }
}

extern "C" __global__ void area_affine_kernel(const float* __restrict__ input, float* __restrict__ output,
                                              const float* __restrict__ matrix, const int input_height,
                                              const int input_width, const int output_height,
                                              const int output_width) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) return;

    const float ax = matrix[0], bx = matrix[1], ay = matrix[3], by = matrix[4];
    const float src_x = ax * x + bx * y + matrix[2];
    const float src_y = ay * x + by * y + matrix[5];
    float* out = output + (y * output_width + x) * 3;
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float count = 1.0f;

    if (isfinite(ax) && isfinite(bx) && isfinite(ay) && isfinite(by) && isfinite(src_x) && isfinite(src_y)) {
        const int nu = points_per_side(sqrtf(ax * ax + ay * ay));
        const int nv = points_per_side(sqrtf(bx * bx + by * by));
        count = (float)nu * (float)nv;
        // Rows of points (offset v along b) whose stretch along a can meet the source.
        float v_lo = -0.5f, v_hi = 0.5f;
        narrow(src_x, bx, -1.0f - 0.5f * fabsf(ax), input_width + 0.5f * fabsf(ax), v_lo, v_hi);
        narrow(src_y, by, -1.0f - 0.5f * fabsf(ay), input_height + 0.5f * fabsf(ay), v_lo, v_hi);
        const PointRange rows = point_range(v_lo, v_hi, nv);
        for (int q = rows.first; q <= rows.last; ++q) {
            const float v = point_offset(q, nv);
            const float row_x = src_x + v * bx;
            const float row_y = src_y + v * by;
            float u_lo = -0.5f, u_hi = 0.5f;
            narrow(row_x, ax, -1.0f, (float)input_width, u_lo, u_hi);
            narrow(row_y, ay, -1.0f, (float)input_height, u_lo, u_hi);
            const PointRange points = point_range(u_lo, u_hi, nu);
            for (int p = points.first; p <= points.last; ++p) {
                const float u = point_offset(p, nu);
                add_bilinear(input, input_height, input_width, row_x + u * ax, row_y + u * ay, sum);
            }
        }
    }
    out[0] = sum[0] / count;
    out[1] = sum[1] / count;
    out[2] = sum[2] / count;
}
