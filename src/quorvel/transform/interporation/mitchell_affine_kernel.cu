// Sampling of an interleaved 3-channel float32 image through an inverse
// affine matrix with the cubic filters of Mitchell and Netravali, one thread
// per destination pixel. B and C choose the filter: B = C = 1/3 is Mitchell's,
// B = 0, C = 0.5 Catmull-Rom, B = 1, C = 0 the cubic B-spline (B = 0,
// C = 0.75 is OpenCV's bicubic). Destination pixel (x, y) samples the source
// at (m0 x + m1 y + m2, m3 x + m4 y + m5), pixel centres at whole coordinates,
// from the 4 x 4 pixels around that point. The source is surrounded by zeros:
// taps outside it add nothing, and points whose taps all lie outside (or
// non-finite ones) give black. Rows are filtered horizontally first.

// The Mitchell-Netravali filter's two cubic pieces, for distances below 1 and
// from 1 to 2, with their coefficients worked out once from B and C.
struct MitchellFilter {
    float near3, near2, near0;
    float far3, far2, far1, far0;
};

__device__ MitchellFilter mitchell_filter(const float B, const float C) {
    MitchellFilter k;
    k.near3 = 12.0f - 9.0f * B - 6.0f * C;
    k.near2 = -18.0f + 12.0f * B + 6.0f * C;
    k.near0 = 6.0f - 2.0f * B;
    k.far3 = -B - 6.0f * C;
    k.far2 = 6.0f * B + 30.0f * C;
    k.far1 = -12.0f * B - 48.0f * C;
    k.far0 = 8.0f * B + 24.0f * C;
    return k;
}

__device__ float mitchell_near(const MitchellFilter& k, const float x) {
    return ((k.near3 * x + k.near2) * x * x + k.near0) * (1.0f / 6.0f);
}

__device__ float mitchell_far(const MitchellFilter& k, const float x) {
    return (((k.far3 * x + k.far2) * x + k.far1) * x + k.far0) * (1.0f / 6.0f);
}

// floor() of a finite value within int range, as an int.
__device__ int floor_to_int(const float v) {
    const int i = __float2int_rz(v);
    return v < i ? i - 1 : i;
}

// The four taps of one axis, index - 1 .. index + 2, with their weights; only
// taps first..last lie inside the source.
struct CubicAxis {
    int index, first, last;
    float weight[4];
};

__device__ CubicAxis mitchell_axis(const float position, const int size, const MitchellFilter& k) {
    CubicAxis t;
    t.index = floor_to_int(position);
    const float f = position - t.index;
    // The taps lie at distances 1 + f, f, 1 - f and 2 - f; both pieces meet at 1.
    t.weight[0] = mitchell_far(k, f + 1.0f);
    t.weight[1] = mitchell_near(k, f);
    t.weight[2] = mitchell_near(k, 1.0f - f);
    // Every filter of the family sums to 1 over its four taps; taking the last
    // weight as the remainder keeps that exact under rounding (flat stays flat).
    t.weight[3] = 1.0f - t.weight[0] - t.weight[1] - t.weight[2];
    t.first = max(0, 1 - t.index);
    t.last = min(3, size - t.index);
    return t;
}

extern "C" __global__ void mitchell_affine_kernel(const float* __restrict__ input, float* __restrict__ output,
                                                  const float* __restrict__ matrix, const int input_height,
                                                  const int input_width, const int output_height,
                                                  const int output_width, const float B, const float C) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) return;

    const float src_x = matrix[0] * x + matrix[1] * y + matrix[2];
    const float src_y = matrix[3] * x + matrix[4] * y + matrix[5];
    float* out = output + (y * output_width + x) * 3;

    // Some tap lies inside the source only strictly between -2 and size + 1.
    if (!(src_x > -2.0f && src_x < input_width + 1.0f && src_y > -2.0f && src_y < input_height + 1.0f)) {
        out[0] = 0.0f;
        out[1] = 0.0f;
        out[2] = 0.0f;
        return;
    }
    const MitchellFilter filter = mitchell_filter(B, C);
    const CubicAxis tx = mitchell_axis(src_x, input_width, filter);
    const CubicAxis ty = mitchell_axis(src_y, input_height, filter);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    if (tx.first + ty.first == 0 && tx.last + ty.last == 6) {
        // All sixteen taps inside: the same sums without the edge bookkeeping.
        const float* row = input + ((ty.index - 1) * input_width + tx.index - 1) * 3;
#pragma unroll
        for (int j = 0; j < 4; ++j) {
#pragma unroll
            for (int c = 0; c < 3; ++c) {
                const float h = row[c] * tx.weight[0] + row[3 + c] * tx.weight[1] +
                                row[6 + c] * tx.weight[2] + row[9 + c] * tx.weight[3];
                sum[c] += h * ty.weight[j];
            }
            row += input_width * 3;
        }
    } else {
        for (int j = ty.first; j <= ty.last; ++j) {
            const float* row = input + (ty.index - 1 + j) * input_width * 3;
            float h[3] = {0.0f, 0.0f, 0.0f};
            for (int i = tx.first; i <= tx.last; ++i) {
                const float* pixel = row + (tx.index - 1 + i) * 3;
#pragma unroll
                for (int c = 0; c < 3; ++c) h[c] += pixel[c] * tx.weight[i];
            }
#pragma unroll
            for (int c = 0; c < 3; ++c) sum[c] += h[c] * ty.weight[j];
        }
    }
    out[0] = sum[0];
    out[1] = sum[1];
    out[2] = sum[2];
}
