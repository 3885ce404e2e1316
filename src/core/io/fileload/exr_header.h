// A structural check of an OpenEXR file's header, made before the file goes
// to the OpenEXR library: a malformed header must give an error, never a
// crash inside the library's header reading.
//
// Checked: the magic number and the version field's flags; every header's
// attribute list (names and type names NUL-terminated within their length
// limit, sizes inside the file, the values of known fixed-size types exactly
// their size, channel lists and the other structured values well formed); the
// required attributes of an image part with their types and sane values (data
// and display windows, compression, line order, tile description, channel
// sampling); and the chunk offset tables, which must lie inside the file and
// point inside it past their own end. Deep (non-image) files are refused: they
// hold no image to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace exr_header {

// Random access to the bytes of one file.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads `count` bytes from `offset`; false when they are not all there.
    virtual bool read(std::uint64_t offset, std::size_t count, unsigned char* out) = 0;
};

// The size of an image part's data window, in pixels.
struct Size {
    std::int64_t width = 0, height = 0;
};

// What makes the file unfit for the OpenEXR library, or nullopt when its
// header structure is sound; then `first`, when given, receives the data
// window of the file's first part (the one a reader of a single image reads).
std::optional<std::string> problem(Source& file, Size* first = nullptr);

}  // namespace exr_header
