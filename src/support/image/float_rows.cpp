/*
 * Describes a NumPy image as strided rows and picks the loader that reads them. describe_rows
 * records a Read value with the strides, and row_loader turns such a value into the load_pixels
 * instance for it. The two must agree, because the loader reinterprets raw bytes by that value
 * alone.
 */
#include "qv/image/float_rows.h"

#include "qv/image/arrays.h"

namespace qv {

namespace {

Read read_of(Elem elem) {
    switch (elem) {
        case Elem::f64:
            return Read::f64;
        case Elem::f16:
            return Read::f16;
        case Elem::u16:
            return Read::u16;
        case Elem::u8:
            return Read::u8;
        // f32 arrives here, but so would an integer type such as i32, whose bytes would then be
        // read as floats; callers must pass only types that to_float32 accepts.
        default:
            return Read::f32_clip;
    }
}

}  // namespace

FloatRows describe_rows(const HostBuffer& b, const std::vector<std::int64_t>& dims, bool converted) {
    // dims come from the array's attributes: they must be those of its memory.
    const std::vector<std::int64_t> memory = b.shape();
    // A 2-D array fits only as a single channel: memory (480, 640) matches dims (480, 640, 1) but
    // not (480, 640, 3).
    const bool fits =
        b.ndim() == 3 ? memory == dims
                      : memory.size() == 2 && memory[0] == dims[0] && memory[1] == dims[1] && dims[2] == 1;
    if (!fits || (converted && b.elem() != Elem::f32))
        b.require_layout(dims, converted ? Elem::f32 : b.elem());
    FloatRows s;
    s.data = static_cast<const char*>(b.data());
    s.height = dims[0];
    s.width = dims[1];
    s.channels = dims[2];
    s.row_stride = b.stride(0);
    s.pixel_stride = b.stride(1);
    // A 2-D buffer has no third stride; the channel index stays 0 there, so this value never moves
    // a read.
    s.channel_stride = b.ndim() == 3 ? b.stride(2) : static_cast<long long>(b.itemsize());
    s.read = converted ? Read::f32 : read_of(b.elem());
    return s;
}

RowLoader row_loader(Read read) {
    switch (read) {
        case Read::f32_clip:
            return &load_pixels<Read::f32_clip>;
        case Read::f64:
            return &load_pixels<Read::f64>;
        case Read::f16:
            return &load_pixels<Read::f16>;
        case Read::u16:
            return &load_pixels<Read::u16>;
        case Read::u8:
            return &load_pixels<Read::u8>;
        default:
            return &load_pixels<Read::f32>;
    }
}

}  // namespace qv
