
// One Gaussian pass along the columns of an interleaved 3-channel float image.
// Each thread computes one output pixel: the taps are centred on it, rows
// beyond the top or bottom edge repeat the edge row, the weighted sums are
// divided by the sum of the taps, and the result is clamped to [0, 1]
// (fminf/fmaxf return the other operand for NaN, so NaN becomes 1).
extern "C" __global__ void vertical_blur_kernel(const float* input, float* output, const float* kernel,
                                                int height, int width, int kernel_size) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (y >= height || x >= width) return;

    int radius = kernel_size / 2;
    float sum0 = 0.0f;
    float sum1 = 0.0f;
    float sum2 = 0.0f;
    float weight_sum = 0.0f;
    for (int k = -radius; k <= radius; ++k) {
        int py = min(max(y + k, 0), height - 1);
        int idx = (py * width + x) * 3;
        float t = kernel[k + radius];
        weight_sum += t;
        sum0 += input[idx] * t;
        sum1 += input[idx + 1] * t;
        sum2 += input[idx + 2] * t;
    }
    if (weight_sum > 0.0f) {
        sum0 /= weight_sum;
        sum1 /= weight_sum;
        sum2 /= weight_sum;
    }

    int out = (y * width + x) * 3;
    output[out] = fmaxf(0.0f, fminf(1.0f, sum0));
    output[out + 1] = fmaxf(0.0f, fminf(1.0f, sum1));
    output[out + 2] = fmaxf(0.0f, fminf(1.0f, sum2));
}
