// Nearest-neighbour resampling of an interleaved float32 image to another
// size, one thread per destination pixel, with OpenCV's convention: destination
// pixel d copies source pixel floor(d * size_in / size_out), computed exactly.

extern "C" __global__ void nearest_kernel(const float* src, float* dst, const int width_in,
                                          const int height_in, const int width_out, const int height_out,
                                          const int channels) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width_out || y >= height_out) return;

    // Exact: the products stay below 2^53, and a correctly rounded quotient of
    // sizes below 2^24 never rounds up to the next whole number.
    const int sx = (int)((double)x * width_in / width_out);
    const int sy = (int)((double)y * height_in / height_out);
    const float* pixel = src + (sy * width_in + sx) * channels;
    float* out = dst + (y * width_out + x) * channels;
    for (int c = 0; c < channels; ++c) out[c] = pixel[c];
}
