// Legal-range YCbCr (10-bit code levels) back to full range: the inverse of
// ycbcr_full_to_legal, computed in double and stored as float, unclamped.
extern "C" __global__ void ycbcr_legal_to_full(const float* in, float* out, int w, int h) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= w || y >= h) return;
    int idx = (y * w + x) * 3;
    out[idx] = (in[idx] - 0.062561) * 1.167808;
    out[idx + 1] = (in[idx + 1] - 0.500000) * 1.141741 + 0.500000;
    out[idx + 2] = (in[idx + 2] - 0.500000) * 1.141741 + 0.500000;
}
