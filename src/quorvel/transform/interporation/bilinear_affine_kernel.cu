// Bilinear sampling of an interleaved 3-channel float32 image through an
// inverse affine matrix, one thread per destination pixel. Destination pixel
// (x, y) samples the source at (m0 x + m1 y + m2, m3 x + m4 y + m5), pixel
// centres at whole coordinates, and blends the 2 x 2 pixels around that point.
// The source is surrounded by zeros (OpenCV's constant border of 0): taps
// outside it add nothing, so the warped image fades to black over its last
// pixel, and points farther out (or non-finite ones) give black. Each row pair
// is blended horizontally first, then the two rows vertically.

// floor() of a finite value within int range, as an int.
__device__ int floor_to_int(const float v) {
    const int i = __float2int_rz(v);
    return v < i ? i - 1 : i;
}

// The taps of one axis that lie inside the source, first..last of the two at
// index and index + 1, with their weights.
struct LinearAxis {
    int index, first, last;
    float weight[2];
};

__device__ LinearAxis linear_axis(const float position, const int size) {
    LinearAxis t;
    t.index = floor_to_int(position);
    const float f = position - t.index;
    t.weight[0] = 1.0f - f;
    t.weight[1] = f;
    t.first = t.index < 0 ? 1 : 0;
    t.last = t.index + 1 >= size ? 0 : 1;
    return t;
}

extern "C" __global__ void bilinear_affine_kernel(const float* __restrict__ input, float* __restrict__ output,
                                                  const float* __restrict__ matrix, const int input_height,
                                                  const int input_width, const int output_height,
                                                  const int output_width) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) return;

    const float src_x = matrix[0] * x + matrix[1] * y + matrix[2];
    const float src_y = matrix[3] * x + matrix[4] * y + matrix[5];
    float* out = output + (y * output_width + x) * 3;

    // Some tap lies inside the source only strictly between -1 and the size.
    if (!(src_x > -1.0f && src_x < input_width && src_y > -1.0f && src_y < input_height)) {
        out[0] = 0.0f;
        out[1] = 0.0f;
        out[2] = 0.0f;
        return;
    }
    const LinearAxis tx = linear_axis(src_x, input_width);
    const LinearAxis ty = linear_axis(src_y, input_height);
    if (tx.first + ty.first == 0 && tx.last + ty.last == 2) {
        // All four taps inside: the same sums without the edge bookkeeping.
        const float* top = input + (ty.index * input_width + tx.index) * 3;
        const float* bottom = top + input_width * 3;
#pragma unroll
        for (int c = 0; c < 3; ++c) {
            const float upper = top[c] * tx.weight[0] + top[c + 3] * tx.weight[1];
            const float lower = bottom[c] * tx.weight[0] + bottom[c + 3] * tx.weight[1];
            out[c] = upper * ty.weight[0] + lower * ty.weight[1];
        }
        return;
    }
    float sum[3] = {0.0f, 0.0f, 0.0f};
    for (int j = ty.first; j <= ty.last; ++j) {
        const float* row = input + (ty.index + j) * input_width * 3;
        float h[3] = {0.0f, 0.0f, 0.0f};
        for (int i = tx.first; i <= tx.last; ++i) {
            const float* pixel = row + (tx.index + i) * 3;
#pragma unroll
            for (int c = 0; c < 3; ++c) h[c] += pixel[c] * tx.weight[i];
        }
#pragma unroll
        for (int c = 0; c < 3; ++c) sum[c] += h[c] * ty.weight[j];
    }
    out[0] = sum[0];
    out[1] = sum[1];
    out[2] = sum[2];
}
