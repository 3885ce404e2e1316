// Decoding of raw planar 10-bit 4:2:2 little-endian video frames into YCbCr
// 4:4:4 images: (height, width, 3) float32, each 10-bit code divided by 1023.
//
// Two forms: one kernel that reads the frame where it lies and averages the
// chroma samples for odd columns, and a form made of array operations that
// goes through the frame's bytes and repeats each chroma sample.
#include <nanobind/nanobind.h>

#include <climits>
#include <optional>
#include <string>

#include "color/yuv422p10le/host.h"
#include "quorvel/color/yuv422p10le_to_ycbcr444_kernel.cu.h"
#include "qv/image/arrays.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/sizes.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr unsigned kBlock = 32;

// An exact-int size parameter; one beyond 64 bits can be no frame size.
long long read_size(nb::handle value, const char* param) {
    qv::require_exact(value, param, &PyLong_Type);
    int overflow = 0;
    long long size = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // An overflowing value also comes back as -1, so the flag decides here and not the size. A
    // true -1 passes and is refused later by size_problem.
    if (overflow != 0)
        qv::raise_value_error(std::string(param) + " is out of range, got " + qv::str_of(value));
    return size;
}

// Why width x height is no frame size, or an empty optional.
std::optional<std::string> size_problem(long long width, long long height) {
    // Two columns share one Cb and one Cr sample, so a row of 1919 pixels would need 959.5 of
    // each.
    if (width <= 0 || width % 2 != 0) return "width must be even and above 0, got " + std::to_string(width);
    // length_problem divides by the height, so its callers run this check first.
    if (height <= 0) return "height must be above 0, got " + std::to_string(height);
    return std::nullopt;
}

// Why `bytes` bytes named `what` cannot hold a frame of a valid size.
std::optional<std::string> length_problem(long long width, long long height, long long bytes,
                                          const char* what) {
    // 4 x width x height <= bytes, without overflow.
    if (width <= bytes / 4 / height) return std::nullopt;
    // A pixel takes 4 bytes: 2 of luma and, on average, 1 each of Cb and Cr. For 1920 x 1080 with
    // 8294399 bytes, one short, the divisions above give 2073599 and then 1919, which is below
    // 1920, so the frame is refused; 8294400 bytes give 1920 and pass.
    return std::string(what) + " holds " + std::to_string(bytes) + " bytes, fewer than the 4 x " +
           std::to_string(width) + " x " + std::to_string(height) + " a frame needs";
}

// The kernel indexes bytes with 32-bit integers. Call on a valid size.
bool too_large_for_launch(long long width, long long height) {
    // The limit is on the frame's bytes: 32768 x 16384 needs 2147483648, one above INT_MAX, and is
    // refused. A frame that passes also has a width and a height that fit an int, which the casts
    // in decode_with_kernel rely on.
    return !qv::size_product({4, width, height}, INT_MAX);
}

// Checks the launch arguments by position: 0 the source bytes, 1 the output floats, 2 the width, 3
// the height. decode_with_kernel builds its tuple in this order, and the two must change together.
void validate_decode(const qv::KernelArgs& a) {
    long long width = a.integer(2), height = a.integer(3);
    if (auto problem = size_problem(width, height)) a.fail(*problem);
    if (too_large_for_launch(width, height)) a.fail("frame is too large for one launch");
    if (auto problem = length_problem(width, height, static_cast<long long>(a.count(0)), "src"))
        a.fail(*problem);
    // The product cannot be empty here: 3 x width x height is below the 4 x width x height that
    // has just been shown to fit INT_MAX.
    a.require_count(1, *qv::size_product({3, width, height}), "dst");
}

nb::object decode_with_kernel(nb::handle kernel, nb::handle data, nb::handle width_arg,
                              nb::handle height_arg) {
    long long width = read_size(width_arg, "width");
    long long height = read_size(height_arg, "height");
    nb::object xp = qv::array_module_of(data, "ycbcr422_data");
    // The frame is read as one run of bytes, so gaps between elements would shift the planes. For
    // contiguous data the reshape below also gives a view and not a copy.
    if (!qv::is_c_contiguous(data)) qv::raise_value_error("ycbcr422_data must be C-contiguous");
    if (auto problem = size_problem(width, height)) qv::raise_value_error(*problem);
    if (too_large_for_launch(width, height))
        qv::raise_value_error("a " + std::to_string(width) + " x " + std::to_string(height) +
                              " frame is too large for one launch");
    // Flattening first gives the byte view a single axis to lengthen, whatever the shape and
    // element type: a uint16 array of 4147200 words becomes 8294400 bytes, enough for 1920 x 1080.
    nb::object bytes = data.attr("reshape")(-1).attr("view")("uint8");
    long long count = nb::cast<long long>(bytes.attr("size"));
    if (auto problem = length_problem(width, height, count, "ycbcr422_data")) qv::raise_value_error(*problem);
    nb::object frame = qv::empty_array(xp, {height, width, 3}, "float32");
    if (qv::kind_of(bytes) == qv::ArrayKind::host) {
        qv::HostBuffer in(bytes), out(frame, true);
        // The byte count above came from the view's attributes: the memory must hold the frame.
        if (in.elem() != qv::Elem::u8) in.require_layout({count}, qv::Elem::u8);
        if (auto problem = length_problem(width, height, static_cast<long long>(in.count()), "ycbcr422_data"))
            qv::raise_value_error(*problem);
        yuv422p10le_host::Job job;
        job.src = static_cast<const unsigned char*>(in.data());
        job.dst = static_cast<float*>(out.data());
        job.width = static_cast<int>(width);
        job.height = static_cast<int>(height);
        // Declared last, this is destroyed first, so the lock is held again before the two buffers
        // are released. The return moves `frame` and touches no reference count; a const `frame`
        // would be copied without the lock.
        nb::gil_scoped_release unlocked;
        yuv422p10le_host::run(job);
        return frame;
    }
    kernel(qv::grid_2d(width, height, kBlock, kBlock), qv::block_dims(kBlock, kBlock),
           nb::make_tuple(bytes, frame, static_cast<int>(width), static_cast<int>(height)));
    return frame;
}

// One plane of 10-bit codes as float32 values, `count` words from byte `offset`.
nb::object plane_values(nb::handle xp, nb::handle bytes, long long count, long long offset) {
    // `count` is in 16-bit words but `offset` is in bytes. The explicit "<u2" reads the low byte
    // first on a machine of either byte order.
    nb::object words =
        xp.attr("frombuffer")(bytes, "dtype"_a = "<u2", "count"_a = count, "offset"_a = offset);
    // Drops the upper six bits, so a stray bit there cannot push a value above 1.0: a word of 1600
    // becomes 576, which gives about 0.563.
    nb::object codes = words & nb::int_(1023);
    return codes.attr("astype")("float32") / nb::float_(1023.0);
}

nb::object decode_with_array_operations(nb::handle data, nb::handle width_arg, nb::handle height_arg) {
    long long width = read_size(width_arg, "width");
    long long height = read_size(height_arg, "height");
    // Input that is neither a NumPy nor a CuPy array is accepted as long as it has tobytes(); the
    // result then belongs to the default module.
    nb::object xp =
        qv::kind_of(data) == qv::ArrayKind::other ? qv::default_array_module() : qv::array_module_of(data);
    // tobytes() copies the elements in C order, so a strided array works here while
    // decode_with_kernel refuses it. A CuPy array passes through host memory on the way.
    nb::object bytes = data.attr("tobytes")();
    long long count = static_cast<long long>(nb::len(bytes));
    if (auto problem = size_problem(width, height)) qv::raise_value_error(*problem);
    if (auto problem = length_problem(width, height, count, "ycbcr422_data")) qv::raise_value_error(*problem);

    // The length check has shown that 4 x width x height fits, so these products cannot overflow.
    // For 1920 x 1080 Cb starts at byte 4147200, Cr starts at 6220800 and ends at 8294400; bytes
    // after that are ignored.
    const long long luma_bytes = 2 * width * height;
    const long long chroma_bytes = width * height;
    nb::object luma = plane_values(xp, bytes, width * height, 0).attr("reshape")(height, width);
    nb::tuple chroma_shape = nb::make_tuple(height, width / 2);
    nb::object cb = plane_values(xp, bytes, width * height / 2, luma_bytes).attr("reshape")(chroma_shape);
    nb::object cr =
        plane_values(xp, bytes, width * height / 2, luma_bytes + chroma_bytes).attr("reshape")(chroma_shape);
    // Each chroma sample stands in both of its columns.
    cb = xp.attr("repeat")(cb, 2, "axis"_a = 1);
    // Along axis 1 the samples 0.4, 0.6 become 0.4, 0.4, 0.6, 0.6. This brings the plane to the
    // luma's width, since the stack below needs equal shapes.
    cr = xp.attr("repeat")(cr, 2, "axis"_a = 1);
    nb::list planes;
    planes.append(luma);
    planes.append(cb);
    planes.append(cr);
    return xp.attr("stack")(planes, "axis"_a = 2);
}

const char* const kArrayDoc =
    "Convert YCbCr 4:2:2 to YCbCr 4:4:4\n"
    "\n"
    "Decodes one planar 10-bit 4:2:2 little-endian frame with array operations,\n"
    "through the frame's bytes; each chroma sample stands in both of its columns.\n"
    "\n"
    "Args:\n"
    "    ycbcr422_data: the frame's bytes, as a rule a one-dimensional uint8 array\n"
    "        (any array whose tobytes() gives them): planes Y, Cb, Cr of 16-bit\n"
    "        little-endian words, the low 10 bits of each carrying the code.\n"
    "    width: frame width in pixels (even).\n"
    "    height: frame height in pixels.\n"
    "\n"
    "Returns:\n"
    "    A new (height, width, 3) float32 array of Y, Cb, Cr, each code divided by\n"
    "    1023.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `width` is not even and above 0, `height` is not above 0, or\n"
    "        the data holds fewer than 4 x width x height bytes.\n"
    "    TypeError: `width` or `height` is not exactly an int.\n"
    "    AttributeError: `ycbcr422_data` has no tobytes() method.\n";

const char* const kKernelDoc =
    "Convert YCbCr 4:2:2 to YCbCr 4:4:4\n"
    "\n"
    "Decodes one planar 10-bit 4:2:2 little-endian frame with one kernel, reading\n"
    "it where it lies; odd columns take the mean of the chroma samples on both\n"
    "sides (the last column keeps its own).\n"
    "\n"
    "Args:\n"
    "    ycbcr422_data: a C-contiguous array holding the frame from its first byte,\n"
    "        as a rule a one-dimensional uint8 array of at least 4 x width x height\n"
    "        bytes: planes Y, Cb, Cr of 16-bit little-endian words, the low 10 bits\n"
    "        of each carrying the code.\n"
    "    width: frame width in pixels (even).\n"
    "    height: frame height in pixels.\n"
    "\n"
    "Returns:\n"
    "    A new (height, width, 3) float32 array of Y, Cb, Cr, each code divided by\n"
    "    1023.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `width` is not even and above 0, `height` is not above 0, or\n"
    "        the data holds fewer than 4 x width x height bytes or is not\n"
    "        C-contiguous, or the frame is too large for one launch.\n"
    "    TypeError: `width` or `height` is not exactly an int; `ycbcr422_data` is\n"
    "        not a NumPy or CuPy array.\n"
    "\n"
    "Example:\n"
    "    >>> raw = np.fromfile(\"frame.yuv\", np.uint8, count=4 * 1920 * 1080)\n"
    "    >>> ycbcr = yuv422p10le_to_ycbcr444(raw, 1920, 1080)\n";

}  // namespace

QV_MODULE(yuv422p10le, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    nb::object kernel = QV_KERNEL(yuv422p10le_to_ycbcr444_kernel, validate_decode);

    const std::vector<qv::Param> params = {qv::param("ycbcr422_data"), qv::param("width"),
                                           qv::param("height")};
    const std::vector<std::pair<std::string, std::string>> annotations = {
        {"ycbcr422_data", "cp.ndarray"}, {"width", "int"}, {"height", "int"}, {"return", "cp.ndarray"}};
    qv::def(m, {"yuv422p10le_to_ycbcr444_cp", "", kArrayDoc, params, annotations},
            [](qv::CallArgs& a) { return decode_with_array_operations(a[0], a[1], a[2]); });
    // The closure keeps its own reference to the kernel, so decoding does not depend on the module
    // attribute bound below.
    qv::def(m, {"yuv422p10le_to_ycbcr444", "", kKernelDoc, params, annotations},
            [kernel](qv::CallArgs& a) { return decode_with_kernel(kernel, a[0], a[1], a[2]); });

    QV_BIND_KERNEL_OBJECT(m, yuv422p10le_to_ycbcr444_kernel, kernel);
}
