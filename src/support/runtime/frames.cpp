/*
 * Converts host frames of many element types into three float32 planes, and supplies checks and
 * Python methods for upscaler classes. describe_frame reads a buffer's layout into a HostFrame;
 * from there frame_to_planes fixes the mode, dispatch the element type, run divides the rows into
 * chunks, and rows_to_planes picks typed or byte-strided reading. Each chunk writes only its own
 * rows of the planes, so chunks need no locking between them. The require_ functions raise on
 * unfit frames or network outputs, and get_frames with the add_ functions forms the Python side,
 * where a list is handled frame by frame.
 */
#include "qv/runtime/frames.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "qv/image/half.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/parallel.h"

namespace qv::runtime {
namespace {

// Pixels per chunk: enough that scheduling costs nothing next to the copy.
constexpr std::uint64_t kMinGrainPixels = 1 << 14;

template <class T>
T load(const unsigned char* p) {
    // Copied bytewise because a strided frame may place an element at an address not aligned for
    // T, where a direct typed read would be undefined.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// As NumPy's clip: NaN passes unchanged.
inline float unit_clip(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// One element to float32. float16 travels as its bits.
template <class In, ToFloat Mode>
float convert(In v) {
    float f;
    // Only unsigned 8 and 16 bit values are scaled in unit mode, by their maximum: for uint8, 255
    // becomes 1 and 51 becomes 0.2.
    if constexpr (std::is_same_v<In, std::uint16_t> && Mode == ToFloat::unit) {
        f = static_cast<float>(v) / 65535.0f;
    } else if constexpr (std::is_same_v<In, std::uint8_t> && Mode == ToFloat::unit) {
        f = static_cast<float>(v) / 255.0f;
    } else {
        // float32 holds integers exactly only up to 2^24, so 16777217 arrives as 16777216.
        f = static_cast<float>(v);
    }
    // Floats are clipped but not scaled in unit mode: 1.5 becomes 1, and 0.5 stays.
    return Mode == ToFloat::unit ? unit_clip(f) : f;
}

// A tag that keeps float16 apart from uint16, whose storage it shares: the bits 0x3C00 are 1.0 as
// float16 but 15360 as an integer.
struct Half {
    std::uint16_t bits;
};

template <ToFloat Mode>
float convert_half(std::uint16_t bits) {
    float f = half_to_float(bits);
    return Mode == ToFloat::unit ? unit_clip(f) : f;
}

// Takes a byte address of any alignment, for strided_rows; value_of is its counterpart for a value
// already loaded through a typed pointer.
template <class In, ToFloat Mode>
float read(const unsigned char* p) {
    if constexpr (std::is_same_v<In, Half>)
        return convert_half<Mode>(load<std::uint16_t>(p));
    else
        return convert<In, Mode>(load<In>(p));
}

// The type that really lies in memory. Its size is the element size in packed(), and packed_rows
// steps its pointers by it.
template <class In>
using Stored = std::conditional_t<std::is_same_v<In, Half>, std::uint16_t, In>;

template <class In, ToFloat Mode>
float value_of(Stored<In> v) {
    if constexpr (std::is_same_v<In, Half>)
        return convert_half<Mode>(v);
    else
        return convert<In, Mode>(v);
}

// Rows [begin, end) of a frame whose pixels are packed (channels adjacent,
// pixels adjacent, aligned): typed loads the compiler can vectorise.
template <class In, ToFloat Mode, int Channels>
void packed_rows(const HostFrame& f, const int (&sources)[3], float* const (&out)[3], std::uint64_t begin,
                 std::uint64_t end) {
    using T = Stored<In>;
    // sources[i] is the channel that fills plane i, so {2, 1, 0} reverses the channel order.
    const int s0 = sources[0], s1 = sources[1], s2 = sources[2];
    for (std::uint64_t y = begin; y < end; ++y) {
        // The stride counts bytes, so it is applied before the cast to T*. The signed product lets
        // a negative stride walk backwards through memory.
        const T* row = reinterpret_cast<const T*>(f.data + static_cast<std::int64_t>(y) * f.row_stride);
        // Planes have no row padding, whatever the frame has: with a width of 640, row 2 starts at
        // float 1280.
        const std::uint64_t base = y * static_cast<std::uint64_t>(f.width);
        float *o0 = out[0] + base, *o1 = out[1] + base, *o2 = out[2] + base;
        for (std::int64_t x = 0; x < f.width; ++x) {
            const T* px = row + x * Channels;
            o0[x] = value_of<In, Mode>(px[s0]);
            o1[x] = value_of<In, Mode>(px[s1]);
            o2[x] = value_of<In, Mode>(px[s2]);
        }
    }
}

// Rows [begin, end) of any frame, read through its byte strides.
template <class In, ToFloat Mode>
void strided_rows(const HostFrame& f, const int (&sources)[3], float* const (&out)[3], std::uint64_t begin,
                  std::uint64_t end) {
    // Byte offsets within a pixel. A two-dimensional frame has a channel stride of 0, so each
    // source then lands on its single value.
    const std::int64_t s0 = sources[0] * f.channel_stride, s1 = sources[1] * f.channel_stride,
                       s2 = sources[2] * f.channel_stride;
    for (std::uint64_t y = begin; y < end; ++y) {
        const unsigned char* row = f.data + static_cast<std::int64_t>(y) * f.row_stride;
        const std::uint64_t base = y * static_cast<std::uint64_t>(f.width);
        for (std::int64_t x = 0; x < f.width; ++x) {
            const unsigned char* px = row + x * f.column_stride;
            out[0][base + x] = read<In, Mode>(px + s0);
            out[1][base + x] = read<In, Mode>(px + s1);
            out[2][base + x] = read<In, Mode>(px + s2);
        }
    }
}

// Padding between rows is allowed, gaps within a row are not: a three-channel uint16 frame needs a
// channel stride of 2 and a column stride of 6.
template <class In>
bool packed(const HostFrame& f) {
    const std::int64_t e = sizeof(Stored<In>);
    // Checking the start and the row stride together makes the start of each row aligned, which
    // the typed pointers in packed_rows rely on.
    const bool aligned = reinterpret_cast<std::uintptr_t>(f.data) % e == 0 && f.row_stride % e == 0;
    const bool adjacent = f.channels == 1 || f.channel_stride == e;
    return aligned && adjacent && f.column_stride == f.channels * e;
}

template <class In, ToFloat Mode>
void rows_to_planes(const HostFrame& f, const int (&sources)[3], float* planes, std::uint64_t begin,
                    std::uint64_t end) {
    // planes must have room for three times this many floats, as the three outputs lie one after
    // another.
    const std::uint64_t plane = static_cast<std::uint64_t>(f.height * f.width);
    float* const out[3] = {planes, planes + plane, planes + 2 * plane};
    // The channel count becomes a template argument, so the pixel step is a constant in the inner
    // loop. Other counts and unpacked layouts fall through to strided_rows.
    if (packed<In>(f) && f.channels == 3) return packed_rows<In, Mode, 3>(f, sources, out, begin, end);
    if (packed<In>(f) && f.channels == 4) return packed_rows<In, Mode, 4>(f, sources, out, begin, end);
    // With one channel, all three sources have to be 0 here, since a higher index would read a
    // neighbouring pixel.
    if (packed<In>(f) && f.channels == 1) return packed_rows<In, Mode, 1>(f, sources, out, begin, end);
    strided_rows<In, Mode>(f, sources, out, begin, end);
}

template <class In, ToFloat Mode>
void run(const HostFrame& f, const int (&sources)[3], float* planes) {
    const std::uint64_t rows = static_cast<std::uint64_t>(f.height);
    const std::uint64_t width = f.width > 0 ? static_cast<std::uint64_t>(f.width) : 1;
    // Rows needed to reach the minimum chunk, rounded up: for a width of 640, (16384 + 639) / 640
    // gives 26 rows, or 16640 pixels. The width of at least 1 above avoids a division by zero.
    const std::uint64_t grain = balanced_grain(rows, (kMinGrainPixels + width - 1) / width);
    parallel_for(rows, grain, [&](std::uint64_t begin, std::uint64_t end) {
        rows_to_planes<In, Mode>(f, sources, planes, begin, end);
    });
}

// Mode and element type are settled here once per frame, so the pixel loops carry no run-time
// branch on either.
template <ToFloat Mode>
void dispatch(const HostFrame& f, const int (&sources)[3], float* planes) {
    switch (f.elem) {
        case Elem::u8:
            return run<std::uint8_t, Mode>(f, sources, planes);
        case Elem::i8:
            return run<std::int8_t, Mode>(f, sources, planes);
        case Elem::u16:
            return run<std::uint16_t, Mode>(f, sources, planes);
        case Elem::i16:
            return run<std::int16_t, Mode>(f, sources, planes);
        case Elem::u32:
            return run<std::uint32_t, Mode>(f, sources, planes);
        case Elem::i32:
            return run<std::int32_t, Mode>(f, sources, planes);
        case Elem::u64:
            return run<std::uint64_t, Mode>(f, sources, planes);
        case Elem::i64:
            return run<std::int64_t, Mode>(f, sources, planes);
        case Elem::f16:
            return run<Half, Mode>(f, sources, planes);
        case Elem::f32:
            return run<float, Mode>(f, sources, planes);
        case Elem::f64:
            return run<double, Mode>(f, sources, planes);
        // Returns with the planes unwritten and no error, so a caller has to ask
        // frame_elem_supported first.
        default:
            return;
    }
}

}  // namespace

// Expects two or three dimensions. The result holds a bare pointer into the buffer's memory, which
// must stay alive while the frame is read.
HostFrame describe_frame(const HostBuffer& buffer) {
    HostFrame f;
    f.data = static_cast<const unsigned char*>(buffer.data());
    f.elem = buffer.elem();
    f.height = buffer.shape(0);
    f.width = buffer.shape(1);
    f.row_stride = buffer.stride(0);
    f.column_stride = buffer.stride(1);
    const bool three = buffer.ndim() == 3;
    f.channels = three ? buffer.shape(2) : 1;
    f.channel_stride = three ? buffer.stride(2) : 0;
    return f;
}

// Must stay in step with the cases of dispatch: a type accepted here but absent there would leave
// the planes unwritten.
bool frame_elem_supported(Elem elem, ToFloat mode) {
    switch (elem) {
        case Elem::u8:
        case Elem::u16:
        case Elem::f16:
        case Elem::f32:
        case Elem::f64:
            return true;
        case Elem::i8:
        case Elem::i16:
        case Elem::u32:
        case Elem::i32:
        case Elem::u64:
        case Elem::i64:
            // convert has no unit scaling for these integers, and clipping alone would flatten
            // nearly all their values to 0 or 1.
            return mode == ToFloat::cast;
        default:
            return false;
    }
}

// Tests only the kind of object; the shapes named in the message are not checked here.
void require_frame_array(nb::handle frame) {
    if (kind_of(frame) != ArrayKind::other) return;
    nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(frame.ptr())));
    const std::string module = str_of(type.attr("__module__"));
    // The module prefix is dropped for built-in types: a list is reported as "list", a PyTorch
    // tensor as "torch.Tensor".
    const std::string name = (module == "builtins" ? "" : module + ".") + str_of(type.attr("__qualname__"));
    raise_type_error("a frame must be a NumPy or CuPy array of shape (H, W, 3), (H, W, 4) or (H, W), got " +
                     name + "; convert a tensor with quorvel.utils.dlpack.to_cupy first");
}

void require_frame_elem(nb::handle dtype) {
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    const long long size = nb::cast<long long>(dtype.attr("itemsize"));
    const bool integer = kind == "u" || kind == "i";
    // The size test keeps out extended floats, which share the kind "f" but take more than 8
    // bytes.
    const bool real = kind == "f" && (size == 2 || size == 4 || size == 8);
    if (!integer && !real)
        raise_value_error("frames of element type " + str_of(dtype) +
                          " are not taken: an upscaler takes integer or float16, float32 or float64 values");
}

// Judges only rows and columns: a shape with fewer than two dimensions passes, and so does any
// channel count.
void require_frame_pixels(const std::vector<std::int64_t>& shape) {
    if (shape.size() >= 2 && (shape[0] < 1 || shape[1] < 1))
        raise_value_error("a frame needs at least one row and one column, got shape " + shape_text(shape));
}

void require_output_image(const std::vector<std::int64_t>& shape, Elem elem, const std::string& type_text) {
    const std::string text = shape_text(shape);
    // Has to come first, because the checks below index all four dimensions.
    if (shape.size() != 4)
        raise_value_error("expected a network output of shape (1, planes, height, width), got shape " + text);
    if (shape[0] != 1)
        raise_value_error("the network output holds " + std::to_string(shape[0]) + " images (shape " + text +
                          "); an upscaler returns one");
    if (shape[2] < 1 || shape[3] < 1)
        raise_value_error("the network output is an empty image (shape " + text + ")");
    if (elem != Elem::f16 && elem != Elem::f32)
        raise_value_error("the network output holds " + type_text +
                          " values; an upscaler returns float16 or float32 images");
}

void require_rgb_output_image(const std::vector<std::int64_t>& shape, Elem elem,
                              const std::string& type_text) {
    // Also guarantees the four dimensions that make reading shape[1] valid.
    require_output_image(shape, elem, type_text);
    if (shape[1] != 3)
        raise_value_error("the network output has " + std::to_string(shape[1]) +
                          " planes; an RGB image needs 3 (shape " + shape_text(shape) + ")");
}

// Each source must be a channel the frame has, and planes must hold 3 x height x width floats. An
// empty frame leaves planes untouched.
void frame_to_planes(const HostFrame& frame, const int (&sources)[3], float* planes, ToFloat mode) {
    if (frame.height <= 0 || frame.width <= 0) return;
    if (mode == ToFloat::unit)
        dispatch<ToFloat::unit>(frame, sources, planes);
    else
        dispatch<ToFloat::cast>(frame, sources, planes);
}

// Only a list, or a subclass of it, counts as several frames; a tuple goes to _get whole. An empty
// list returns an empty list, and an exception in one frame drops the results gathered before it.
nb::object get_frames(nb::handle self, nb::handle image) {
    if (!PyList_Check(image.ptr())) return self.attr("_get")(image);
    nb::list results;
    for (nb::handle frame : image) results.append(self.attr("_get")(frame));
    return std::move(results);
}

const char* const kFrameText = "cp.ndarray";
const char* const kFramesText = "cp.ndarray | list[cp.ndarray]";

// The two methods belong together: get reaches run_one only by looking up _get on the instance, so
// a subclass that overrides _get changes both.
void add_frame_methods(ClassBuilder& cls,
                       std::function<nb::object(nb::handle self, nb::handle image)> run_one,
                       const char* get_doc) {
    cls.method(
        method_info("get", {param("image")}, {{"image", kFramesText}, {"return", kFramesText}}, get_doc),
        [](CallArgs& a) { return get_frames(a[0], a[1]); });
    // Captured by value, since the method is called long after this function's parameter is gone.
    cls.method(method_info("_get", {param("image")}, {{"image", kFrameText}, {"return", kFrameText}}),
               [run_one](CallArgs& a) { return run_one(a[0], a[1]); });
}

// As in add_frame_methods, the steps are copied into the lambdas; each receives self and the one
// frame.
void add_frame_steps(ClassBuilder& cls, FrameStep pre_process, FrameStep post_process, const char* pre_doc,
                     const char* post_doc) {
    cls.method(method_info("pre_process", {param("input_frame")},
                           {{"input_frame", kFrameText}, {"return", kFrameText}}, pre_doc),
               [pre_process](CallArgs& a) { return pre_process(a[0], a[1]); });
    cls.method(method_info("post_process", {param("output_frame")},
                           {{"output_frame", kFrameText}, {"return", kFrameText}}, post_doc),
               [post_process](CallArgs& a) { return post_process(a[0], a[1]); });
}

}  // namespace qv::runtime
