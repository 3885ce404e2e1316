// Copies an interleaved 3-channel image from src to dst with channels 0 and 2
// exchanged. Elements are elem_bytes wide (1, 2, 4 or 8), so one text serves
// every element type; the buffers are the images' bytes. Each thread moves a
// run of SWAP_RUN neighbouring pixels, a whole element at a time where the
// buffers are aligned to the element size.
#define SWAP_RUN 8

template <typename T>
__device__ __forceinline__ void swap_run(const unsigned char* src, unsigned char* dst, long long first,
                                         long long end) {
    const T* s = (const T*)src;
    T* d = (T*)dst;
    for (long long p = first * 3; p < end * 3; p += 3) {
        T c0 = s[p];
        T c1 = s[p + 1];
        T c2 = s[p + 2];
        d[p] = c2;
        d[p + 1] = c1;
        d[p + 2] = c0;
    }
}

extern "C" __global__ void swap_channels_kernel(const unsigned char* src, unsigned char* dst, int pixels,
                                                int elem_bytes) {
    long long first = ((long long)blockIdx.x * blockDim.x + threadIdx.x) * SWAP_RUN;
    if (first >= pixels) return;
    long long end = first + SWAP_RUN < pixels ? first + SWAP_RUN : pixels;
    unsigned long long misaligned = ((unsigned long long)src | (unsigned long long)dst) % elem_bytes;
    if (elem_bytes == 1) {
        swap_run<unsigned char>(src, dst, first, end);
        return;
    }
    if (misaligned != 0) {
        // Byte by byte: channel 2's bytes to channel 0 and back.
        for (long long p = first * 3 * elem_bytes; p < end * 3 * elem_bytes; p += 3 * elem_bytes) {
            for (int b = 0; b < elem_bytes; ++b) {
                unsigned char c0 = src[p + b];
                unsigned char c1 = src[p + elem_bytes + b];
                unsigned char c2 = src[p + 2 * elem_bytes + b];
                dst[p + b] = c2;
                dst[p + elem_bytes + b] = c1;
                dst[p + 2 * elem_bytes + b] = c0;
            }
        }
        return;
    }
    if (elem_bytes == 2)
        swap_run<unsigned short>(src, dst, first, end);
    else if (elem_bytes == 4)
        swap_run<unsigned int>(src, dst, first, end);
    else
        swap_run<unsigned long long>(src, dst, first, end);
}
