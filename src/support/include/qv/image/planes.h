// Moving pixel data between separate channel planes and interleaved images
// (pixel i, channel c at element i * channels + c). Both run on all cores and
// must be called with the GIL released; elements are 1, 2, 4 or 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// image[i * planes.size() + c] = planes[c][i] for every pixel i. One plane may
// be given several times (a grey plane widened to three equal channels).
void interleave_planes(const std::vector<const void*>& planes, void* image, std::uint64_t pixels,
                       std::size_t elem_bytes);

// planes[c][i] = image[i * channels + c] for the first planes.size() channels.
void extract_planes(const void* image, std::size_t channels, const std::vector<void*>& planes,
                    std::uint64_t pixels, std::size_t elem_bytes);

// True for the element sizes the two functions above handle.
bool plane_elem_supported(std::size_t elem_bytes);

}  // namespace qv
