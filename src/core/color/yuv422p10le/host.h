// The host pass of color.yuv422p10le: the 10-bit 4:2:2 decoding kernel's
// result, row by row on all cores, bit for bit.
#pragma once

namespace yuv422p10le_host {

struct Job {
    const unsigned char* src = nullptr;  // planes Y, Cb, Cr of little-endian 16-bit words, any alignment
    float* dst = nullptr;                // C-contiguous (height, width, 3)
    int width = 0, height = 0;           // width even
};

// Needs no GIL.
void run(const Job& job);

}  // namespace yuv422p10le_host
