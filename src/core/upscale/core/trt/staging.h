// Host loops of the TensorRT upscaler: a BGR(A) or grey frame into the
// network's planar RGB float32 input, in one pass over all cores. Call with the
// GIL released.
#pragma once

#include <cstdint>

#include "qv/image/arrays.h"

namespace trt_staging {

// A frame of shape (height, width, channels) or (height, width) in host
// memory, with byte strides (a 2-D frame has one channel).
struct Frame {
    const char* data = nullptr;
    qv::Elem elem = qv::Elem::other;
    std::int64_t height = 0, width = 0, channels = 1;
    std::int64_t row_stride = 0, pixel_stride = 0, channel_stride = 0;
};

// Element types stage_planes converts.
bool stage_supported(qv::Elem elem);

// planes[c * height * width + y * width + x] = float(frame[y, x, source[c]])
// for c = 0, 1, 2: values converted unscaled.
void stage_planes(const Frame& frame, const int source[3], float* planes);

}  // namespace trt_staging
