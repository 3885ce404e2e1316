// RGB from HSV (hue as a fraction of a full turn), one thread per pixel of an
// interleaved float32 image. A hue on a sector boundary belongs to the sector
// above it; a hue that fits no sector (NaN) leaves only the grey v - v * s.
extern "C" __global__ void hsv_to_rgb_kernel_optimized(const float* hsv, float* rgb, int height, int width) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    int idx = (y * width + x) * 3;
    float h = hsv[idx] * 360.0f;
    float s = hsv[idx + 1];
    float v = hsv[idx + 2];
    float c = v * s;
    // fmodf(a, b) is a itself when |a| < |b|: the common case skips the call.
    if (!(fabsf(h) < 360.0f)) h = fmodf(h, 360.0f);
    if (h < 0.0f) h = h + 360.0f;
    float h_prime = h / 60.0f;
    // fmodf(h_prime, 2) without the call: h_prime is not negative here, and for
    // such values this difference is exact (halving and doubling are exact).
    float h_mod2 = h_prime < 2.0f ? h_prime : h_prime - 2.0f * floorf(h_prime * 0.5f);
    float x_tmp = c * (1.0f - fabsf(h_mod2 - 1.0f));
    float m = v - c;
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    if (0.0f <= h_prime && h_prime < 1.0f) {
        r = c;
        g = x_tmp;
    } else if (1.0f <= h_prime && h_prime < 2.0f) {
        r = x_tmp;
        g = c;
    } else if (2.0f <= h_prime && h_prime < 3.0f) {
        g = c;
        b = x_tmp;
    } else if (3.0f <= h_prime && h_prime < 4.0f) {
        g = x_tmp;
        b = c;
    } else if (4.0f <= h_prime && h_prime < 5.0f) {
        r = x_tmp;
        b = c;
    } else if (5.0f <= h_prime && h_prime < 6.0f) {
        r = c;
        b = x_tmp;
    }
    rgb[idx] = r + m;
    rgb[idx + 1] = g + m;
    rgb[idx + 2] = b + m;
}
