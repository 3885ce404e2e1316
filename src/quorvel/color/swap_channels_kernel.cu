// Copies an interleaved 3-channel image from src to dst with channels 0 and 2
// exchanged. Elements are elem_bytes wide (1, 2, 4 or 8), so one text serves
// every element type; the buffers are the images' bytes.
extern "C" __global__ void swap_channels_kernel(const unsigned char* src, unsigned char* dst, int pixels,
                                                int elem_bytes) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= pixels) return;
    long long first = (long long)i * 3 * elem_bytes;
    long long middle = first + elem_bytes;
    long long last = middle + elem_bytes;
    for (int b = 0; b < elem_bytes; ++b) {
        unsigned char c0 = src[first + b];
        unsigned char c1 = src[middle + b];
        unsigned char c2 = src[last + b];
        dst[first + b] = c2;
        dst[middle + b] = c1;
        dst[last + b] = c0;
    }
}
