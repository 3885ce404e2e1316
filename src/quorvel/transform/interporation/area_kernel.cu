// Area-averaging resampling of an interleaved float32 image to another size,
// one thread per destination pixel. Along each axis destination pixel d covers
// the source interval [d * size_in / size_out, (d + 1) * size_in / size_out)
// (half-pixel centres), and every source pixel it touches is weighted by the
// share of that interval it covers. Shrinking averages boxes of source pixels;
// enlarging blends the one or two pixels an interval straddles. Each axis
// follows its own factor, so one axis may shrink while the other grows.
// Coverage is computed exactly in integers, in units of 1 / size_out of a
// source pixel. Rows are summed horizontally first, then vertically, as
// OpenCV's INTER_AREA does.

// The source pixels [first, last] one destination pixel covers along one axis
// and their weights: partial ones at both ends, a full pixel's share between.
struct AreaSpan {
    int first, last;
    float w_first, w_last, w_inner;
};

__device__ AreaSpan area_span(const int d, const int size_in, const int size_out) {
    const long long start = (long long)d * size_in;
    const long long stop = start + size_in;
    AreaSpan s;
    s.first = (int)(start / size_out);
    s.last = (int)((stop - 1) / size_out);
    const long long first_stop = min(stop, (long long)(s.first + 1) * size_out);
    const long long last_start = max(start, (long long)s.last * size_out);
    s.w_first = (float)(first_stop - start) / (float)size_in;
    s.w_last = (float)(stop - last_start) / (float)size_in;
    s.w_inner = (float)size_out / (float)size_in;
    return s;
}

__device__ float area_weight(const AreaSpan& s, const int i) {
    return i == s.first ? s.w_first : (i == s.last ? s.w_last : s.w_inner);
}

// Channels c0 .. c0 + N - 1 of one destination pixel.
template <int N>
__device__ void area_channels(const float* src, const AreaSpan& sx, const AreaSpan& sy, const int width_in,
                              const int channels, const int c0, float* out) {
    float sum[N];
#pragma unroll
    for (int k = 0; k < N; ++k) sum[k] = 0.0f;
    for (int y = sy.first; y <= sy.last; ++y) {
        const float wy = area_weight(sy, y);
        const float* row = src + y * width_in * channels + c0;
        float h[N];
#pragma unroll
        for (int k = 0; k < N; ++k) h[k] = 0.0f;
        for (int x = sx.first; x <= sx.last; ++x) {
            const float wx = area_weight(sx, x);
            const float* pixel = row + x * channels;
#pragma unroll
            for (int k = 0; k < N; ++k) h[k] += pixel[k] * wx;
        }
#pragma unroll
        for (int k = 0; k < N; ++k) sum[k] += wy * h[k];
    }
#pragma unroll
    for (int k = 0; k < N; ++k) out[c0 + k] = sum[k];
}

extern "C" __global__ void area_kernel(const float* src, float* dst, const int width_in, const int height_in,
                                       const int width_out, const int height_out, const int channels) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width_out || y >= height_out) return;

    const AreaSpan sx = area_span(x, width_in, width_out);
    const AreaSpan sy = area_span(y, height_in, height_out);
    float* out = dst + (y * width_out + x) * channels;
    int c0 = 0;
    for (; c0 + 4 <= channels; c0 += 4) area_channels<4>(src, sx, sy, width_in, channels, c0, out);
    switch (channels - c0) {
        case 3:
            area_channels<3>(src, sx, sy, width_in, channels, c0, out);
            break;
        case 2:
            area_channels<2>(src, sx, sy, width_in, channels, c0, out);
            break;
        case 1:
            area_channels<1>(src, sx, sy, width_in, channels, c0, out);
            break;
    }
}
