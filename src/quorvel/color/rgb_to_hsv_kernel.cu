// HSV from RGB, one thread per pixel of an interleaved float32 image. Hue is a
// fraction of a full turn (degrees / 360), saturation (max - min) / max, value
// the largest component. Ties for the maximum go to red, then green.
extern "C" __global__ void rgb_to_hsv_kernel(const float* rgb, float* hsv, int height, int width) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    int idx = (y * width + x) * 3;
    float r = rgb[idx];
    float g = rgb[idx + 1];
    float b = rgb[idx + 2];
    float maxc = fmaxf(r, fmaxf(g, b));
    float minc = fminf(r, fminf(g, b));
    float delta = maxc - minc;
    float s = maxc == 0.0f ? 0.0f : delta / maxc;
    float h = 0.0f;
    if (delta > 0.0f) {
        if (r == maxc) {
            h = (g - b) / delta;
        } else if (g == maxc) {
            h = 2.0f + (b - r) / delta;
        } else {
            h = 4.0f + (r - g) / delta;
        }
        h = h * 60.0f;
        if (h < 0.0f) h = h + 360.0f;
    }
    hsv[idx] = h / 360.0f;
    hsv[idx + 1] = s;
    hsv[idx + 2] = maxc;
}
