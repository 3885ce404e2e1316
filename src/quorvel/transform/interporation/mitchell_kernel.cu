// Resampling of an interleaved float32 image to another size with the cubic
// filters of Mitchell and Netravali, one thread per destination pixel. B and C
// choose the filter: B = C = 1/3 is Mitchell's, B = 0, C = 0.5 Catmull-Rom,
// B = 1, C = 0 the cubic B-spline (B = 0, C = 0.75 is OpenCV's bicubic). The
// geometry is that of the bicubic kernel: half-pixel centres, destination
// pixel d samples source position (d + 0.5) * size_in / size_out - 0.5, four
// taps per axis, replicated border, rows filtered horizontally first.

struct CubicTaps {
    int index[4];
    float weight[4];
};

// The Mitchell-Netravali filter at distance x.
__device__ float mitchell_weight(float x, const float B, const float C) {
    const float sixth = 1.0f / 6.0f;
    x = fabsf(x);
    if (x < 1.0f)
        return (((12.0f - 9.0f * B - 6.0f * C) * x + (-18.0f + 12.0f * B + 6.0f * C)) * x * x +
                (6.0f - 2.0f * B)) *
               sixth;
    if (x < 2.0f)
        return ((((-B - 6.0f * C) * x + (6.0f * B + 30.0f * C)) * x + (-12.0f * B - 48.0f * C)) * x +
                (8.0f * B + 24.0f * C)) *
               sixth;
    return 0.0f;
}

__device__ CubicTaps mitchell_taps(const int d, const int size_in, const int size_out, const float B,
                                   const float C) {
    // The position in double, so that its fraction keeps full float precision.
    const double position = (d + 0.5) * ((double)size_in / size_out) - 0.5;
    const int i = __double2int_rd(position);
    const float f = (float)(position - i);
    CubicTaps t;
    t.weight[0] = mitchell_weight(f + 1.0f, B, C);
    t.weight[1] = mitchell_weight(f, B, C);
    t.weight[2] = mitchell_weight(1.0f - f, B, C);
    // Every filter of the family sums to 1 over its four taps; taking the last
    // weight as the remainder keeps that exact under rounding (flat stays flat).
    t.weight[3] = 1.0f - t.weight[0] - t.weight[1] - t.weight[2];
#pragma unroll
    for (int k = 0; k < 4; ++k) t.index[k] = min(max(i - 1 + k, 0), size_in - 1);
    return t;
}

// Channels c0 .. c0 + N - 1 of one destination pixel.
template <int N>
__device__ void mitchell_channels(const float* src, const CubicTaps& tx, const CubicTaps& ty,
                                  const int width_in, const int channels, const int c0, float* out) {
    float sum[N];
#pragma unroll
    for (int k = 0; k < N; ++k) sum[k] = 0.0f;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
        const float* row = src + ty.index[j] * width_in * channels + c0;
#pragma unroll
        for (int k = 0; k < N; ++k) {
            float h = row[tx.index[0] * channels + k] * tx.weight[0];
#pragma unroll
            for (int i = 1; i < 4; ++i) h += row[tx.index[i] * channels + k] * tx.weight[i];
            sum[k] += ty.weight[j] * h;
        }
    }
#pragma unroll
    for (int k = 0; k < N; ++k) out[c0 + k] = sum[k];
}

extern "C" __global__ void mitchell_kernel(const float* src, float* dst, const int width_in,
                                           const int height_in, const int width_out, const int height_out,
                                           const int channels, const float B, const float C) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width_out || y >= height_out) return;

    const CubicTaps tx = mitchell_taps(x, width_in, width_out, B, C);
    const CubicTaps ty = mitchell_taps(y, height_in, height_out, B, C);
    float* out = dst + (y * width_out + x) * channels;
    int c0 = 0;
    for (; c0 + 4 <= channels; c0 += 4) mitchell_channels<4>(src, tx, ty, width_in, channels, c0, out);
    switch (channels - c0) {
        case 3:
            mitchell_channels<3>(src, tx, ty, width_in, channels, c0, out);
            break;
        case 2:
            mitchell_channels<2>(src, tx, ty, width_in, channels, c0, out);
            break;
        case 1:
            mitchell_channels<1>(src, tx, ty, width_in, channels, c0, out);
            break;
    }
}
