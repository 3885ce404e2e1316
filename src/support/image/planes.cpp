/*
 * Copies between separate channel planes and one interleaved image, splitting the pixels across
 * parallel chunks. The two public functions choose an unsigned integer type by element width, so
 * values move as bit patterns and floats need no path of their own. Indexing uses no strides, so
 * planes and image must be tightly packed and aligned for that width. Each chunk writes only its
 * own pixel range, which is why no locking is needed.
 */
#include "qv/image/planes.h"

#include "qv/plumbing/parallel.h"

namespace qv {
namespace {

// Pixels per chunk: large enough that scheduling costs nothing next to the copy.
constexpr std::uint64_t kMinGrain = 1 << 14;

template <class T>
void interleave_typed(const std::vector<const void*>& planes, void* image, std::uint64_t pixels) {
    const std::size_t channels = planes.size();
    T* out = static_cast<T*>(image);
    parallel_for(pixels, balanced_grain(pixels, kMinGrain), [&](std::uint64_t begin, std::uint64_t end) {
        if (channels == 3) {
            // The common case, one pass that the compiler turns into shuffles.
            const T *a = static_cast<const T*>(planes[0]), *b = static_cast<const T*>(planes[1]),
                    *c = static_cast<const T*>(planes[2]);
            for (std::uint64_t i = begin; i < end; ++i) {
                out[3 * i] = a[i];
                out[3 * i + 1] = b[i];
                out[3 * i + 2] = c[i];
            }
            return;
        }
        // One pass per plane for other channel counts. With 4 channels, pixel 2 of plane 1 lands
        // at index 2 * 4 + 1 = 9.
        for (std::size_t c = 0; c < channels; ++c) {
            const T* in = static_cast<const T*>(planes[c]);
            for (std::uint64_t i = begin; i < end; ++i) out[i * channels + c] = in[i];
        }
    });
}

// The image's channel count is the step between pixels, while the number of planes decides how
// many channels are copied. Three planes from a 4-channel image leave the last channel out; more
// planes than channels would read into the following pixels.
template <class T>
void extract_typed(const void* image, std::size_t channels, const std::vector<void*>& planes,
                   std::uint64_t pixels) {
    const T* in = static_cast<const T*>(image);
    parallel_for(pixels, balanced_grain(pixels, kMinGrain), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::size_t c = 0; c < planes.size(); ++c) {
            T* out = static_cast<T*>(planes[c]);
            for (std::uint64_t i = begin; i < end; ++i) out[i] = in[i * channels + c];
        }
    });
}

}  // namespace

// Must list the same widths as the switches below, which copy nothing for any other.
bool plane_elem_supported(std::size_t elem_bytes) {
    return elem_bytes == 1 || elem_bytes == 2 || elem_bytes == 4 || elem_bytes == 8;
}

void interleave_planes(const std::vector<const void*>& planes, void* image, std::uint64_t pixels,
                       std::size_t elem_bytes) {
    switch (elem_bytes) {
        case 1:
            return interleave_typed<std::uint8_t>(planes, image, pixels);
        case 2:
            return interleave_typed<std::uint16_t>(planes, image, pixels);
        case 4:
            return interleave_typed<std::uint32_t>(planes, image, pixels);
        case 8:
            return interleave_typed<std::uint64_t>(planes, image, pixels);
        // An unsupported width returns without an error and leaves the image unwritten, so callers
        // need to ask plane_elem_supported first.
        default:
            return;
    }
}

void extract_planes(const void* image, std::size_t channels, const std::vector<void*>& planes,
                    std::uint64_t pixels, std::size_t elem_bytes) {
    switch (elem_bytes) {
        case 1:
            return extract_typed<std::uint8_t>(image, channels, planes, pixels);
        case 2:
            return extract_typed<std::uint16_t>(image, channels, planes, pixels);
        case 4:
            return extract_typed<std::uint32_t>(image, channels, planes, pixels);
        case 8:
            return extract_typed<std::uint64_t>(image, channels, planes, pixels);
        default:
            return;
    }
}

}  // namespace qv
