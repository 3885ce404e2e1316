// Decodes one planar 10-bit 4:2:2 frame into interleaved YCbCr 4:4:4 float32.
//
// The frame holds three planes of unsigned 16-bit little-endian words, one
// after the other: Y (width x height), Cb and Cr (width / 2 x height each).
// Only the low 10 bits of a word carry the code; the result is code / 1023.
// Words are assembled from their two bytes, so the frame may start at any
// address. An odd column takes the mean of the chroma samples on both sides,
// except the last column, which keeps its own; the mean never crosses a row.

__device__ float decode_10bit(const unsigned char* frame, int word) {
    int low = frame[2 * word];
    int high = frame[2 * word + 1];
    return (float)((low | (high << 8)) & 0x3FF) / 1023.0f;
}

extern "C" __global__ void yuv422p10le_to_ycbcr444_kernel(const unsigned char* src, float* dst, int width,
                                                          int height) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) return;

    int frame_size = width * height;
    int uv_width = width / 2;
    int y_index = y * width + x;
    int u_index = frame_size + y * uv_width + x / 2;
    int v_index = u_index + frame_size / 2;

    float luma = decode_10bit(src, y_index);
    float cb = decode_10bit(src, u_index);
    float cr = decode_10bit(src, v_index);
    if ((x & 1) && x < width - 1) {
        cb = (cb + decode_10bit(src, u_index + 1)) / 2.0f;
        cr = (cr + decode_10bit(src, v_index + 1)) / 2.0f;
    }

    int dst_index = y_index * 3;
    dst[dst_index] = luma;
    dst[dst_index + 1] = cb;
    dst[dst_index + 2] = cr;
}
