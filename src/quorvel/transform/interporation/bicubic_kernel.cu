// Bicubic resampling of an interleaved float32 image to another size, one
// thread per destination pixel, with OpenCV's conventions: pixel centres at
// half-pixel positions, destination pixel d samples source position
// (d + 0.5) * size_in / size_out - 0.5 with the four taps around it weighted
// by the cubic convolution kernel with a = -0.75, taps beyond an edge take the
// edge pixel (replicated border). Each of the four rows is filtered
// horizontally first, then the rows vertically.

struct CubicTaps {
    int index[4];
    float weight[4];
};

__device__ CubicTaps cubic_taps(const int d, const int size_in, const int size_out) {
    // The position in double, so that its fraction keeps full float precision.
    const double position = (d + 0.5) * ((double)size_in / size_out) - 0.5;
    const int i = __double2int_rd(position);
    const float f = (float)(position - i);
    const float A = -0.75f;
    CubicTaps t;
    t.weight[0] = ((A * (f + 1.0f) - 5.0f * A) * (f + 1.0f) + 8.0f * A) * (f + 1.0f) - 4.0f * A;
    t.weight[1] = ((A + 2.0f) * f - (A + 3.0f)) * f * f + 1.0f;
    t.weight[2] = ((A + 2.0f) * (1.0f - f) - (A + 3.0f)) * (1.0f - f) * (1.0f - f) + 1.0f;
    t.weight[3] = 1.0f - t.weight[0] - t.weight[1] - t.weight[2];
#pragma unroll
    for (int k = 0; k < 4; ++k) t.index[k] = min(max(i - 1 + k, 0), size_in - 1);
    return t;
}

// Channels c0 .. c0 + N - 1 of one destination pixel.
template <int N>
__device__ void bicubic_channels(const float* src, const CubicTaps& tx, const CubicTaps& ty,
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

extern "C" __global__ void bicubic_kernel(const float* src, float* dst, const int width_in,
                                          const int height_in, const int width_out, const int height_out,
                                          const int channels) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width_out || y >= height_out) return;

    const CubicTaps tx = cubic_taps(x, width_in, width_out);
    const CubicTaps ty = cubic_taps(y, height_in, height_out);
    float* out = dst + (y * width_out + x) * channels;
    int c0 = 0;
    for (; c0 + 4 <= channels; c0 += 4) bicubic_channels<4>(src, tx, ty, width_in, channels, c0, out);
    switch (channels - c0) {
        case 3:
            bicubic_channels<3>(src, tx, ty, width_in, channels, c0, out);
            break;
        case 2:
            bicubic_channels<2>(src, tx, ty, width_in, channels, c0, out);
            break;
        case 1:
            bicubic_channels<1>(src, tx, ty, width_in, channels, c0, out);
            break;
    }
}
