// Full-range Rec.709 YCbCr from RGB, one thread per pixel of an interleaved
// float32 image. Chroma is centred on 0.5; nothing is clamped.
extern "C" __global__ void rgb_to_ycbcr_kernel(const float* rgb, float* ycbcr, int width, int height) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    int idx = (y * width + x) * 3;
    float r = rgb[idx];
    float g = rgb[idx + 1];
    float b = rgb[idx + 2];
    float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    ycbcr[idx] = luma;
    ycbcr[idx + 1] = (b - luma) / 1.8556f + 0.5f;
    ycbcr[idx + 2] = (r - luma) / 1.5748f + 0.5f;
}
