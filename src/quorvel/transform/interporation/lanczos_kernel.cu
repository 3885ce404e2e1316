// Lanczos resampling of an interleaved float32 image to another size, one
// thread per destination pixel. The mapping is corner-aligned: destination
// pixel k samples source position k * width_in / width_out. The window holds
// the taps centre - a .. centre + a that lie inside the image, and the result
// is normalised by the sum of the weights it used.
//
// Every channel accumulates its taps row by row, left to right, each tap
// weighted wx * wy. A thread computes each weight of its window once and
// serves up to four channels per pass; the sums are the same, operation for
// operation, as computing the weights afresh for every tap of every channel.

// Widest window whose column weights a thread keeps at hand (a <= 8); wider
// windows compute them again for every row.
static constexpr int kCachedTaps = 17;

__device__ float lanczos_weight(const float d, const int a) {
    if (d == 0.0f) return 1.0f;
    if (fabsf(d) < a) {
        const float pi_d = 3.14159265358979323846f * d;
        return ((a * sinf(pi_d)) * sinf(pi_d / a)) / (pi_d * pi_d);
    }
    return 0.0f;
}

struct LanczosWindow {
    float x_in, y_in;
    int x_first, x_end, y_first, y_end;
    int a, width_in, channels;
    bool cached;
    float wx[kCachedTaps];
};

// Channels c0 .. c0 + N - 1 of one destination pixel.
template <int N>
__device__ void lanczos_channels(const LanczosWindow& w, const float* input, float* out, const int c0) {
    float sum[N];
#pragma unroll
    for (int k = 0; k < N; ++k) sum[k] = 0.0f;
    float weight_sum = 0.0f;
    for (int y_k = w.y_first; y_k < w.y_end; ++y_k) {
        const float wy = lanczos_weight(w.y_in - y_k, w.a);
        const float* row = input + (y_k * w.width_in) * w.channels + c0;
        for (int x_k = w.x_first; x_k < w.x_end; ++x_k) {
            const float wx = w.cached ? w.wx[x_k - w.x_first] : lanczos_weight(w.x_in - x_k, w.a);
            const float weight = wx * wy;
            const float* pixel = row + x_k * w.channels;
#pragma unroll
            for (int k = 0; k < N; ++k) sum[k] += weight * pixel[k];
            weight_sum += weight;
        }
    }
#pragma unroll
    for (int k = 0; k < N; ++k) out[c0 + k] = weight_sum > 0.0f ? sum[k] / weight_sum : 0.0f;
}

extern "C" __global__ void lanczos_kernel(const float* input, float* output, const int width_in,
                                          const int height_in, const int width_out, const int height_out,
                                          const int a, const int channels) {
    const int x_out = blockIdx.x * blockDim.x + threadIdx.x;
    const int y_out = blockIdx.y * blockDim.y + threadIdx.y;
    if (x_out >= width_out || y_out >= height_out) return;

    const float scale_x = (float)width_out / (float)width_in;
    const float scale_y = (float)height_out / (float)height_in;
    LanczosWindow w;
    w.x_in = x_out / scale_x;
    w.y_in = y_out / scale_y;
    const int cx = __float2int_rz(w.x_in);
    const int cy = __float2int_rz(w.y_in);
    w.x_first = max(cx - a, 0);
    w.x_end = min(cx + a + 1, width_in);
    w.y_first = max(cy - a, 0);
    w.y_end = min(cy + a + 1, height_in);
    w.a = a;
    w.width_in = width_in;
    w.channels = channels;
    w.cached = w.x_end - w.x_first <= kCachedTaps;
    if (w.cached)
        for (int x_k = w.x_first; x_k < w.x_end; ++x_k)
            w.wx[x_k - w.x_first] = lanczos_weight(w.x_in - x_k, a);

    float* out = output + (y_out * width_out + x_out) * channels;
    int c0 = 0;
    for (; c0 + 4 <= channels; c0 += 4) lanczos_channels<4>(w, input, out, c0);
    switch (channels - c0) {
        case 3:
            lanczos_channels<3>(w, input, out, c0);
            break;
        case 2:
            lanczos_channels<2>(w, input, out, c0);
            break;
        case 1:
            lanczos_channels<1>(w, input, out, c0);
            break;
    }
}
