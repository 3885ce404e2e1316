// Area averaging of an interleaved 3-channel float32 image through an inverse
// affine matrix, one thread per destination pixel. Destination pixel (x, y)
// is centred on the source point s = (m0 x + m1 y + m2, m3 x + m4 y + m5), and
// its square covers the parallelogram spanned there by a = (m0, m3) (one
// destination column) and b = (m1, m4) (one destination row): its footprint.
// The pixel is the mean of the source over the footprint, taken at a grid of
// nu x nv points spread evenly over it, at least one per source pixel each
// side spans (a side of length L gets ceil(L) points), each point read
// bilinearly. A footprint of at most one pixel each way is one bilinear sample
// at s, so the identity copies and a shift interpolates; a shrink by a whole
// factor averages exactly the source pixels each destination pixel covers.
// The source is surrounded by zeros: the share of a footprint outside it adds
// black, and a non-finite matrix gives black.
//
// Points that cannot reach the source are never visited: at the edges of the
// warped image each row of points is cut to the stretch that can, so a huge
// footprint costs what the source pixels inside it cost. A grid far denser
// than one point per source pixel (a long, thin footprint whose sides run
// almost parallel puts many rows of points over the same pixels) is walked a
// row in every k, each row standing for k, so that no destination pixel
// visits more than about kPointsPerSourcePixel points per source pixel.

// Side lengths up to this much above a whole number count as that number, so
// that rounding in a rotation's matrix keeps one point per side.
static constexpr float kLengthSlack = 1.0f / 256.0f;
// Points per side at most (float point indices stay exact).
static constexpr float kMaxPoints = 16777216.0f;
// Points one destination pixel visits at most, per source pixel (the source
// taken with a border of one pixel all round).
static constexpr float kPointsPerSourcePixel = 8.0f;

// Points along a side whose squared length is length2.
__device__ int points_per_side(const float length2) {
    const float most = 1.0f + kLengthSlack;
    if (length2 <= most * most) return 1;
    // ceil() of a value above 1.
    const float length = fminf(sqrtf(length2) - kLengthSlack, kMaxPoints);
    const int n = __float2int_rz(length);
    return n < length ? n + 1 : n;
}

// floor() of a finite value within int range, as an int.
__device__ int floor_to_int(const float v) {
    const int i = __float2int_rz(v);
    return v < i ? i - 1 : i;
}

// Adds to sum the bilinear value at (px, py), -1 < px < width and
// -1 < py < height; taps outside the source add nothing.
__device__ void add_bilinear(const float* input, const int height, const int width, const float px,
                             const float py, float* sum) {
    const int ix = floor_to_int(px);
    const int iy = floor_to_int(py);
    const float wx[2] = {1.0f - (px - ix), px - ix};
    const float wy[2] = {1.0f - (py - iy), py - iy};
    const int i_first = ix < 0 ? 1 : 0;
    const int i_last = ix + 1 >= width ? 0 : 1;
    const int j_first = iy < 0 ? 1 : 0;
    const int j_last = iy + 1 >= height ? 0 : 1;
    float value[3] = {0.0f, 0.0f, 0.0f};
    for (int j = j_first; j <= j_last; ++j) {
        const float* row = input + (iy + j) * width * 3;
        float h[3] = {0.0f, 0.0f, 0.0f};
        for (int i = i_first; i <= i_last; ++i) {
            const float* pixel = row + (ix + i) * 3;
#pragma unroll
            for (int c = 0; c < 3; ++c) h[c] += pixel[c] * wx[i];
        }
#pragma unroll
        for (int c = 0; c < 3; ++c) value[c] += h[c] * wy[j];
    }
#pragma unroll
    for (int c = 0; c < 3; ++c) sum[c] += value[c];
}

// The same for a point whose four taps lie inside the source (0 <= px <
// width - 1, likewise py); the tap indices are clamped all the same.
__device__ void add_bilinear_inside(const float* input, const int height, const int width, const float px,
                                    const float py, float* sum) {
    const int ix = min(max(__float2int_rz(px), 0), width - 2);
    const int iy = min(max(__float2int_rz(py), 0), height - 2);
    const float fx = px - ix;
    const float fy = py - iy;
    const float* top = input + (iy * width + ix) * 3;
    const float* bottom = top + width * 3;
#pragma unroll
    for (int c = 0; c < 3; ++c) {
        const float upper = top[c] * (1.0f - fx) + top[c + 3] * fx;
        const float lower = bottom[c] * (1.0f - fx) + bottom[c + 3] * fx;
        sum[c] += upper * (1.0f - fy) + lower * fy;
    }
}

// The grid of points over one footprint: point (p, q) lies at
// first + p * step_a + q * step_b, p < nu, q < nv.
struct Points {
    float first_x, first_y;
    float step_ax, step_ay, step_bx, step_by;
    int nu, nv;

    __device__ float x(const int p, const int q) const { return first_x + q * step_bx + p * step_ax; }
    __device__ float y(const int p, const int q) const { return first_y + q * step_by + p * step_ay; }
};

// The k of walking every k-th of `rows` rows of points, `points` points in
// all: 1 while they stay within the budget the source's size allows.
__device__ int row_stride(const float points, const int rows, const int height, const int width) {
    const float budget = kPointsPerSourcePixel * (width + 2.0f) * (height + 2.0f);
    if (!(points > budget)) return 1;
    return min(__float2int_ru(points / budget), rows);
}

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

// Indices k in [0, n) with k in [lo, hi], widened by one against rounding;
// last < first when none.
struct IndexRange {
    int first, last;
};

__device__ IndexRange index_range(const float lo, const float hi, const int n) {
    IndexRange r;
    r.first = 0;
    r.last = -1;
    if (!(lo <= hi)) return r;
    r.first = max(0, __float2int_ru(lo) - 1);
    r.last = min(n - 1, __float2int_rd(hi) + 1);
    return r;
}

// Adds every point that can reach the source, row by row (every k-th row
// where they are too many); returns k.
__device__ int add_reaching_points(const float* input, const int height, const int width, const Points& g,
                                   float* sum) {
    // A row spans row_x + [0, (nu - 1) * step_ax] along x (likewise y).
    const float span_x = (g.nu - 1) * g.step_ax;
    const float span_y = (g.nu - 1) * g.step_ay;
    float q_lo = 0.0f, q_hi = g.nv - 1.0f;
    narrow(g.first_x, g.step_bx, -1.0f - fmaxf(span_x, 0.0f), width - fminf(span_x, 0.0f), q_lo, q_hi);
    narrow(g.first_y, g.step_by, -1.0f - fmaxf(span_y, 0.0f), height - fminf(span_y, 0.0f), q_lo, q_hi);
    const IndexRange rows = index_range(q_lo, q_hi, g.nv);
    if (rows.last < rows.first) return 1;
    // A row reaches the source along at most its two sides' length (points
    // lie at least half a pixel apart).
    const int row_count = rows.last - rows.first + 1;
    const float row_points = fminf((float)g.nu, 2.0f * (width + height) + 5.0f);
    const int stride = row_stride(row_count * row_points, row_count, height, width);
    for (int q = rows.first; q <= rows.last; q += stride) {
        float p_lo = 0.0f, p_hi = g.nu - 1.0f;
        narrow(g.x(0, q), g.step_ax, -1.0f, (float)width, p_lo, p_hi);
        narrow(g.y(0, q), g.step_ay, -1.0f, (float)height, p_lo, p_hi);
        const IndexRange points = index_range(p_lo, p_hi, g.nu);
        for (int p = points.first; p <= points.last; ++p) {
            const float px = g.x(p, q);
            const float py = g.y(p, q);
            if (px > -1.0f && px < width && py > -1.0f && py < height)
                add_bilinear(input, height, width, px, py, sum);
        }
    }
    return stride;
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
    // Footprints that cannot reach the source (or are not finite) give black:
    // the footprint lies within s +- (reach_x, reach_y).
    const float reach_x = 0.5f * (fabsf(ax) + fabsf(bx));
    const float reach_y = 0.5f * (fabsf(ay) + fabsf(by));
    if (!(src_x + reach_x > -1.0f && src_x - reach_x < input_width && src_y + reach_y > -1.0f &&
          src_y - reach_y < input_height && isfinite(reach_x) && isfinite(reach_y))) {
        out[0] = 0.0f;
        out[1] = 0.0f;
        out[2] = 0.0f;
        return;
    }

    Points g;
    g.nu = points_per_side(ax * ax + ay * ay);
    g.nv = points_per_side(bx * bx + by * by);
    if (g.nu == 1 && g.nv == 1) {
        // One point, at s, is its own mean.
        if (src_x > -1.0f && src_x < input_width && src_y > -1.0f && src_y < input_height)
            add_bilinear(input, input_height, input_width, src_x, src_y, sum);
        out[0] = sum[0];
        out[1] = sum[1];
        out[2] = sum[2];
        return;
    }
    const float inv_nu = 1.0f / g.nu;
    const float inv_nv = 1.0f / g.nv;
    g.step_ax = ax * inv_nu;
    g.step_ay = ay * inv_nu;
    g.step_bx = bx * inv_nv;
    g.step_by = by * inv_nv;
    g.first_x = src_x - 0.5f * (g.nu - 1) * g.step_ax - 0.5f * (g.nv - 1) * g.step_bx;
    g.first_y = src_y - 0.5f * (g.nu - 1) * g.step_ay - 0.5f * (g.nv - 1) * g.step_by;

    // The points lie within s +- (half_x, half_y).
    const float half_x = 0.5f * ((g.nu - 1) * fabsf(g.step_ax) + (g.nv - 1) * fabsf(g.step_bx));
    const float half_y = 0.5f * ((g.nu - 1) * fabsf(g.step_ay) + (g.nv - 1) * fabsf(g.step_by));
    int stride;
    if (src_x - half_x >= 0.0f && src_x + half_x < input_width - 1.0f && src_y - half_y >= 0.0f &&
        src_y + half_y < input_height - 1.0f) {
        stride = row_stride((float)g.nu * g.nv, g.nv, input_height, input_width);
        for (int q = 0; q < g.nv; q += stride)
            for (int p = 0; p < g.nu; ++p)
                add_bilinear_inside(input, input_height, input_width, g.x(p, q), g.y(p, q), sum);
    } else {
        stride = add_reaching_points(input, input_height, input_width, g, sum);
    }
    const float mean = inv_nu * inv_nv * stride;
#pragma unroll
    for (int c = 0; c < 3; ++c) out[c] = sum[c] * mean;
}
