
// One Gaussian pass along the rows of an interleaved 3-channel float image.
// Each thread computes one output pixel: the taps are centred on it, columns
// beyond the left or right edge repeat the edge pixel, and the weighted sums
// are divided by the sum of the taps. The result is not clamped.
extern "C" __global__ void horizontal_blur_kernel(const float* input, float* output, const float* kernel,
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
        int px = min(max(x + k, 0), width - 1);
        int idx = (y * width + px) * 3;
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
    output[out] = sum0;
    output[out + 1] = sum1;
    output[out + 2] = sum2;
}
