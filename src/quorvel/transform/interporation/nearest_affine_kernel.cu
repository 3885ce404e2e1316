// Nearest-neighbour sampling of an interleaved 3-channel float32 image through
// an inverse affine matrix, one thread per destination pixel. Destination
// pixel (x, y) samples the source at (m0 x + m1 y + m2, m3 x + m4 y + m5) and
// copies the pixel whose centre is nearest, halves rounding up, as OpenCV's
// warpAffine rounds. The source covers [-0.5, size - 0.5] on each axis, its
// far edge included (that point takes the last pixel, as in OpenCV); it is
// surrounded by zeros, so points beyond it give black, as do non-finite ones.

extern "C" __global__ void nearest_affine_kernel(const float* __restrict__ input, float* __restrict__ output,
                                                 const float* __restrict__ matrix, const int input_height,
                                                 const int input_width, const int output_height,
                                                 const int output_width) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) return;

    const float src_x = matrix[0] * x + matrix[1] * y + matrix[2];
    const float src_y = matrix[3] * x + matrix[4] * y + matrix[5];
    float* out = output + (y * output_width + x) * 3;

    const float round_x = src_x + 0.5f;
    const float round_y = src_y + 0.5f;
    if (!(round_x >= 0.0f && round_x <= input_width && round_y >= 0.0f && round_y <= input_height)) {
        out[0] = 0.0f;
        out[1] = 0.0f;
        out[2] = 0.0f;
        return;
    }
    // Truncation is the floor of these non-negative positions.
    const int ix = min(__float2int_rz(round_x), input_width - 1);
    const int iy = min(__float2int_rz(round_y), input_height - 1);
    const float* pixel = input + (iy * input_width + ix) * 3;
    out[0] = pixel[0];
    out[1] = pixel[1];
    out[2] = pixel[2];
}
