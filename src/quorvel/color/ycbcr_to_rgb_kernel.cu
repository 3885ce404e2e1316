// RGB from full-range Rec.709 YCbCr, one thread per pixel of an interleaved
// float32 image. Results outside 0..1 are kept as they are.
extern "C" __global__ void ycbcr_to_rgb_kernel(const float* ycbcr, float* rgb, int width, int height) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;
    int idx = (y * width + x) * 3;
    float luma = ycbcr[idx];
    float cb = ycbcr[idx + 1] - 0.5f;
    float cr = ycbcr[idx + 2] - 0.5f;
    rgb[idx] = luma + 1.5748f * cr;
    rgb[idx + 1] = luma - 0.1873f * cb - 0.4681f * cr;
    rgb[idx + 2] = luma + 1.8556f * cb;
}
