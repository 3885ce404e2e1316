// Lanczos sampling of an interleaved 3-channel float32 image through an
// inverse affine matrix, one thread per destination pixel. Destination pixel
// (x, y) samples the source at (m0 x + m1 y + m2, m3 x + m4 y + m5). Points
// closer than a + 1 pixels to an edge of the source give black, so the
// 2a x 2a window always lies inside the image.
//
// Each channel accumulates its taps row by row, left to right, skipping taps
// of weight 0. A thread computes each weight of its window once and serves
// the three channels in one pass; the sums are the same, operation for
// operation, as computing the weights afresh for every channel.

// Widest window whose column weights a thread keeps at hand (a <= 8).
static constexpr int kCachedTaps = 16;

extern "C" __device__ float sinc(float x) {
    if (x == 0.0f) return 1.0f;
    const float pi_x = 3.14159265358979323846f * x;
    return sinf(pi_x) / pi_x;
}

extern "C" __device__ float lanczos(float x, int a) {
    if (x < -a || x > a) return 0.0f;
    if (x == 0.0f) return 1.0f;
    return sinc(x) * sinc(x / a);
}

extern "C" __global__ void lanczos_affine(const float* __restrict__ input, float* __restrict__ output,
                                          const float* __restrict__ matrix, const int input_height,
                                          const int input_width, const int output_height,
                                          const int output_width, const int a) {
    const int x_out = blockIdx.x * blockDim.x + threadIdx.x;
    const int y_out = blockIdx.y * blockDim.y + threadIdx.y;
    if (x_out >= output_width || y_out >= output_height) return;

    const float src_x = matrix[0] * x_out + matrix[1] * y_out + matrix[2];
    const float src_y = matrix[3] * x_out + matrix[4] * y_out + matrix[5];
    const int out_index = (y_out * output_width + x_out) * 3;

    const int margin = a + 1;
    if (src_x < margin || src_x >= input_width - margin || src_y < margin || src_y >= input_height - margin) {
        output[out_index] = 0.0f;
        output[out_index + 1] = 0.0f;
        output[out_index + 2] = 0.0f;
        return;
    }

    const int ix = __float2int_rd(src_x);
    const int iy = __float2int_rd(src_y);
    const int x_first = max(0, ix - a + 1);
    const int x_last = min(input_width - 1, ix + a);
    const int y_first = max(0, iy - a + 1);
    const int y_last = min(input_height - 1, iy + a);

    // The window's column weights, computed once; wider windows (a > 8)
    // compute them again for every row.
    float wx_cache[kCachedTaps];
    const bool cached = x_last - x_first < kCachedTaps;
    if (cached)
        for (int sx = x_first; sx <= x_last; ++sx) wx_cache[sx - x_first] = lanczos(src_x - sx, a);

    float sum[3] = {0.0f, 0.0f, 0.0f};
    float weight_sum = 0.0f;
#pragma unroll
    for (int sy = y_first; sy <= y_last; ++sy) {
        const float dy = src_y - sy;
        if (fabsf(dy) >= a) continue;
        const float wy = lanczos(dy, a);
#pragma unroll
        for (int sx = x_first; sx <= x_last; ++sx) {
            const float dx = src_x - sx;
            if (fabsf(dx) >= a) continue;
            const float wx = cached ? wx_cache[sx - x_first] : lanczos(dx, a);
            const float weight = wx * wy;
            if (weight == 0.0f) continue;
            const float* pixel = input + (sy * input_width + sx) * 3;
#pragma unroll
            for (int c = 0; c < 3; ++c) sum[c] += pixel[c] * weight;
            weight_sum += weight;
        }
    }

    float result[3];
#pragma unroll
    for (int c = 0; c < 3; ++c) result[c] = weight_sum > 0.0f ? sum[c] / weight_sum : 0.0f;
#pragma unroll
    for (int c = 0; c < 3; ++c) output[out_index + c] = result[c];
}
