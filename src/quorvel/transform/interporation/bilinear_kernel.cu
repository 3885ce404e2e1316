// Bilinear resampling of an interleaved float32 image to another size, one
// thread per destination pixel, with OpenCV's conventions: pixel centres at
// half-pixel positions, destination pixel d samples source position
// (d + 0.5) * size_in / size_out - 0.5, and positions beyond the outer pixel
// centres take the edge pixel (replicated border). Each row pair is blended
// horizontally first, then the two rows vertically.

struct LinearTaps {
    int first, second;
    float w_first, w_second;
};

__device__ LinearTaps linear_taps(const int d, const int size_in, const int size_out) {
    // The position in double, so that its fraction keeps full float precision.
    const double position = (d + 0.5) * ((double)size_in / size_out) - 0.5;
    int i = __double2int_rd(position);
    float f = (float)(position - i);
    if (i < 0) {
        i = 0;
        f = 0.0f;
    }
    if (i >= size_in - 1) {
        i = size_in - 1;
        f = 0.0f;
    }
    LinearTaps t;
    t.first = i;
    t.second = min(i + 1, size_in - 1);
    t.w_first = 1.0f - f;
    t.w_second = f;
    return t;
}

// Channels c0 .. c0 + N - 1 of one destination pixel.
template <int N>
__device__ void bilinear_channels(const float* top, const float* bottom, const LinearTaps& tx,
                                  const LinearTaps& ty, const int channels, float* out) {
    const float* p00 = top + tx.first * channels;
    const float* p01 = top + tx.second * channels;
    const float* p10 = bottom + tx.first * channels;
    const float* p11 = bottom + tx.second * channels;
#pragma unroll
    for (int k = 0; k < N; ++k) {
        const float upper = p00[k] * tx.w_first + p01[k] * tx.w_second;
        const float lower = p10[k] * tx.w_first + p11[k] * tx.w_second;
        out[k] = upper * ty.w_first + lower * ty.w_second;
    }
}

extern "C" __global__ void bilinear_kernel(const float* src, float* dst, const int width_in,
                                           const int height_in, const int width_out, const int height_out,
                                           const int channels) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width_out || y >= height_out) return;

    const LinearTaps tx = linear_taps(x, width_in, width_out);
    const LinearTaps ty = linear_taps(y, height_in, height_out);
    const float* top = src + ty.first * width_in * channels;
    const float* bottom = src + ty.second * width_in * channels;
    float* out = dst + (y * width_out + x) * channels;
    int c = 0;
    for (; c + 4 <= channels; c += 4) bilinear_channels<4>(top + c, bottom + c, tx, ty, channels, out + c);
    switch (channels - c) {
        case 3:
            bilinear_channels<3>(top + c, bottom + c, tx, ty, channels, out + c);
            break;
        case 2:
            bilinear_channels<2>(top + c, bottom + c, tx, ty, channels, out + c);
            break;
        case 1:
            bilinear_channels<1>(top + c, bottom + c, tx, ty, channels, out + c);
            break;
    }
}
