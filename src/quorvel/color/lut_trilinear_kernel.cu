// Applies a 3D lookup table of N x N x N entries (three floats each, indexed
// red, green, blue) to an interleaved 3-channel float32 image by trilinear
// interpolation. Channel 0 is the coordinate along the red axis, 1 along
// green, 2 along blue; values 0..1 span the table from its first to its last
// entry. The low corner of the cell is clamped to 0..N - 2, so every read
// stays inside the table whatever the value (NaN reads cell 0 and gives NaN).

extern "C" __global__ void lut_trilinear_kernel(const float* frame_rgb, const float* lut, float* result,
                                                int height, int width, int N) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;

    int i = (y * width + x) * 3;
    float r = frame_rgb[i] * (N - 1);
    float g = frame_rgb[i + 1] * (N - 1);
    float b = frame_rgb[i + 2] * (N - 1);

    int r_low = max(0, min(__float2int_rz(r), N - 2));
    int g_low = max(0, min(__float2int_rz(g), N - 2));
    int b_low = max(0, min(__float2int_rz(b), N - 2));
    int r_high = r_low + 1;
    int g_high = g_low + 1;
    int b_high = b_low + 1;

    float r_ratio = r - r_low;
    float g_ratio = g - g_low;
    float b_ratio = b - b_low;

    for (int c = 0; c < 3; ++c) {
        float c000 = lut[((r_low * N + g_low) * N + b_low) * 3 + c];
        float c001 = lut[((r_low * N + g_low) * N + b_high) * 3 + c];
        float c010 = lut[((r_low * N + g_high) * N + b_low) * 3 + c];
        float c011 = lut[((r_low * N + g_high) * N + b_high) * 3 + c];
        float c100 = lut[((r_high * N + g_low) * N + b_low) * 3 + c];
        float c101 = lut[((r_high * N + g_low) * N + b_high) * 3 + c];
        float c110 = lut[((r_high * N + g_high) * N + b_low) * 3 + c];
        float c111 = lut[((r_high * N + g_high) * N + b_high) * 3 + c];

        float c00 = c000 * (1 - r_ratio) + c100 * r_ratio;
        float c01 = c001 * (1 - r_ratio) + c101 * r_ratio;
        float c10 = c010 * (1 - r_ratio) + c110 * r_ratio;
        float c11 = c011 * (1 - r_ratio) + c111 * r_ratio;

        float c0 = c00 * (1 - g_ratio) + c10 * g_ratio;
        float c1 = c01 * (1 - g_ratio) + c11 * g_ratio;

        result[i + c] = c0 * (1 - b_ratio) + c1 * b_ratio;
    }
}
