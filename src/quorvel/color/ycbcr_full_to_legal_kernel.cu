// Full-range YCbCr to legal range with the 10-bit code levels: luma 0..1 to
// 64/1023..940/1023, chroma distances from 0.5 scaled by 896/1023. The
// constants are double literals, so each value is computed in double and
// stored as float. Nothing is clamped.
extern "C" __global__ void ycbcr_full_to_legal(const float* in, float* out, int w, int h) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= w || y >= h) return;
    int idx = (y * w + x) * 3;
    out[idx] = in[idx] * 0.856305 + 0.062561;
    out[idx + 1] = (in[idx + 1] - 0.500000) * 0.875855 + 0.500000;
    out[idx + 2] = (in[idx + 2] - 0.500000) * 0.875855 + 0.500000;
}
