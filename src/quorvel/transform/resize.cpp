// Resizing of one image, or of every image of a list, with one of the eleven
// interpolation codes. Each image becomes float32 (other element types through
// `to_float32`), is resampled by one kernel launch and comes back cleaned:
// NaN becomes 0 and every value is clipped to [0, 1].
//
// The kernels, the codes and `to_float32` are module attributes read at call
// time, so a replaced binding is honoured.
#include <nanobind/nanobind.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/image/shapes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/parallel.h"
#include "qv/resampling/resample.h"
#include "qv/resampling/routes.h"
#include "transform/resize/host.h"

namespace nb = nanobind;

namespace {

using Route = qv::InterpolationRoute;

// The codes are tested in this order.
const char* const kOrder[] = {"INTER_NEAREST",  "INTER_LINEAR",      "INTER_CUBIC",    "INTER_AREA",
                              "INTER_MITCHELL", "INTER_CATMULL_ROM", "INTER_B_SPLINE", "INTER_LANCZOS2",
                              "INTER_LANCZOS3", "INTER_LANCZOS4"};

// The parameters after `src`, as both functions bind them.
enum Arg { SRC, DSIZE, FX, FY, INTERPOLATION };

// The exact-type rule also refuses subclasses, so True is no interpolation code although bool
// derives from int. The trailing true lets None through for the three optional arguments.
// resize_any runs this before it looks at the images, and resize_one repeats it because `_resize`
// can be called directly.
void check_argument_types(const qv::CallArgs& a) {
    qv::require_exact(a[DSIZE], "dsize", &PyTuple_Type, true);
    qv::require_exact(a[FX], "fx", &PyFloat_Type, true);
    qv::require_exact(a[FY], "fy", &PyFloat_Type, true);
    qv::require_exact(a[INTERPOLATION], "interpolation", &PyLong_Type);
}

// Height comes first, as in an array's shape, while dsize and the kernel arguments put width
// first. Brace initialisers such as the one in resize_one depend on this order.
struct Size {
    long long height, width;
};

// int(extent * factor): the interpreter's truncation of the float product.
long long scaled(nb::handle extent, nb::handle factor) {
    // PyNumber_Multiply returns a new reference, which steal takes over, or null with the Python
    // error already set, which python_error passes on. Truncation drops the fraction: an extent of
    // 101 with a factor of 0.5 gives 50.5 and so 50, and 100 * 0.29 gives 28.999999999999996 and
    // so 28.
    nb::object product = nb::steal(PyNumber_Multiply(extent.ptr(), factor.ptr()));
    if (!product.is_valid()) throw nb::python_error();
    return qv::expect_int(qv::int_of(product));
}

// dsize wins when it is given, and the factors are then ignored. One factor alone is not enough
// and ends in the error.
Size output_size(const qv::CallArgs& a, nb::handle shape) {
    Size size;
    if (!a[DSIZE].is_none()) {
        // dsize is (width, height), so its items are read crosswise: (640, 360) gives height 360
        // and width 640.
        size.height = qv::expect_int(a[DSIZE][1]);
        size.width = qv::expect_int(a[DSIZE][0]);
    } else if (!a[FX].is_none() && !a[FY].is_none()) {
        size.height = scaled(shape[0], a[FY]);
        size.width = scaled(shape[1], a[FX]);
    } else {
        qv::raise_value_error("Either dsize or fx and fy must be specified.");
    }
    // Zero passes here on purpose: resize_one answers it with an empty array. The message lists
    // width before height, in the order of dsize.
    if (size.height < 0 || size.width < 0)
        qv::raise_value_error("Output size must not be negative, got (" + std::to_string(size.width) + ", " +
                              std::to_string(size.height) + ")");
    return size;
}

long long channel_count(nb::handle shape) {
    if (nb::len(shape) == 3) return qv::expect_int(shape[2]);
    // The unpacked sizes are dropped; the call only insists on exactly two dimensions, so that a
    // shape of some other rank is not taken for a one-channel image.
    qv::unpack_shape(shape, 2);
    return 1;
}

// The code `interpolation` stands for: INTER_AUTO averages areas when either
// axis shrinks and uses Lanczos-4 otherwise.
long long chosen_code(nb::handle module, nb::handle interpolation, Size in, Size out) {
    if (!interpolation.equal(module.attr("INTER_AUTO"))) return qv::expect_int(interpolation);
    // One smaller axis is enough: 100 x 100 to 200 high and 50 wide averages areas although the
    // height grows. An unchanged size counts as not shrinking and goes to Lanczos-4.
    bool shrinks = out.height < in.height || out.width < in.width;
    return qv::expect_int(module.attr(shrinks ? "INTER_AREA" : "INTER_LANCZOS4"));
}

// Builds the positional arguments of the resize kernels, width before height. The tail differs by
// family: B and C follow the channel count, whereas the Lanczos order stands before it, which is
// why the Lanczos validator looks for the order at 6 and the channels at 7.
nb::object launch_args(nb::handle module, const Route& route, nb::handle src, nb::handle dst, Size in,
                       Size out, long long channels) {
    switch (route.form) {
        case Route::cubic_family: {
            // CuPy passes a plain Python float to a kernel as a 64-bit double, so the wrap fixes B
            // and C at 32 bits.
            nb::object f32 = module.attr("cp").attr("float32");
            return nb::make_tuple(src, dst, in.width, in.height, out.width, out.height, channels,
                                  f32(route.b), f32(route.c));
        }
        case Route::lanczos:
            return nb::make_tuple(src, dst, in.width, in.height, out.width, out.height, route.a, channels);
        default:
            return nb::make_tuple(src, dst, in.width, in.height, out.width, out.height, channels);
    }
}

// The value np.nan_to_num followed by clip(0, 1) gives: NaN and -inf become 0,
// +inf becomes 1, everything else is clipped (-0.0 stays as it is).
inline float unit_clean(float v) {
    // Only NaN differs from itself. Without this test NaN would fail both comparisons below and
    // come back unchanged.
    if (v != v) return 0.0f;
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Cleans a fresh C-contiguous float32 host array in place, on all cores.
void clean_host(nb::handle array) {
    qv::HostBuffer buffer(array, true);
    float* values = static_cast<float*>(buffer.data());
    const std::uint64_t count = buffer.count();
    // The pointer and the count are fetched before the interpreter lock is released, so the loop
    // touches plain memory and no Python object.
    nb::gil_scoped_release unlocked;
    // Each element depends on itself alone and the ranges do not overlap, so the workers need no
    // locking.
    qv::parallel_for(count, qv::balanced_grain(count, 1 << 15), [values](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) values[i] = unit_clean(values[i]);
    });
}

// Gives both kinds of array the same final values. A host array is cleaned in place and handed
// back as the same object; a device array goes through CuPy, where nan_to_num first turns the
// infinities into the largest and smallest finite floats, which clip then brings to 1 and 0. Only
// the launch path comes here, so a host array arrives when host_job declined it.
nb::object cleaned(nb::handle xp, nb::object image) {
    if (qv::kind_of(image) == qv::ArrayKind::host) {
        clean_host(image);
        return image;
    }
    return xp.attr("nan_to_num")(image).attr("clip")(0, 1);
}

// ---- host pass ---------------------------------------------------------------

// The kernel objects the module imported: while a code's kernel attribute is
// still its own, a host image takes the host pass instead of the launch.
using OwnKernels = std::map<std::string, nb::object>;

// Tells whether the host pass may stand in for the launch. The output has no lower bound here
// because resize_one has already dealt with zero and negative output sizes.
bool within_kernel_limits(Size in, Size out, long long channels) {
    const long long side = qv::kMaxResampleSide;
    if (in.width < 1 || in.height < 1 || in.width > side || in.height > side) return false;
    if (out.width > side || out.height > side || channels < 1 || channels > INT_MAX) return false;
    // Dividing the limit keeps the arithmetic in range, where height * width * channels could
    // overflow 64 bits. The checks above rule out a division by zero and bound the products. With
    // 3 channels the limit is 715,827,882 pixels: 20000 x 20000 passes, 30000 x 30000 does not.
    return in.height * in.width <= INT_MAX / channels && out.height * out.width <= INT_MAX / channels;
}

// Decides between the two ways to resample: a filled job means the host pass, nullopt means that
// resize_one launches the kernel. The job leaves here without its source and destination pointers,
// which run_on_host adds.
std::optional<resize_host::Job> host_job(nb::handle module, const OwnKernels& own, const Route& route,
                                         nb::handle src, Size in, Size out, long long channels) {
    // The element type is tested again because to_float32 can be rebound and its result need not
    // be float32.
    if (qv::kind_of(src) != qv::ArrayKind::host || qv::elem_of_dtype(src.attr("dtype")) != qv::Elem::f32)
        return std::nullopt;
    // A kernel attribute that has been rebound must really be called, so the host pass is taken
    // only while the module still holds the object recorded at import.
    auto kernel = own.find(route.resize_kernel);
    if (kernel == own.end() || !qv::still_own(module, route.resize_kernel, kernel->second))
        return std::nullopt;
    if (!within_kernel_limits(in, out, channels)) return std::nullopt;
    resize_host::Job job;
    // These casts to int lose nothing, since within_kernel_limits has just bounded every side and
    // the channel count.
    job.width_in = static_cast<int>(in.width);
    job.height_in = static_cast<int>(in.height);
    job.width_out = static_cast<int>(out.width);
    job.height_out = static_cast<int>(out.height);
    job.channels = static_cast<int>(channels);
    const std::string name = route.resize_kernel;
    // Nearest has a flag of its own instead of a filter, so for that kernel none of the name tests
    // below applies. The tests on the form come last and would override a filter chosen by name.
    job.nearest = name == "nearest_kernel";
    if (name == "bilinear_kernel") job.filter = resize_host::Filter::linear;
    if (name == "bicubic_kernel") job.filter = resize_host::Filter::cubic;
    if (name == "area_kernel") job.filter = resize_host::Filter::area;
    if (route.form == Route::cubic_family) job.filter = resize_host::Filter::mitchell;
    if (route.form == Route::lanczos) job.filter = resize_host::Filter::lanczos;
    job.b = static_cast<float>(route.b);
    job.c = static_cast<float>(route.c);
    job.a = route.a;
    return job;
}

// The job is taken by value, so the pointers are set on a private copy and the caller's job stays
// without them.
void run_on_host(resize_host::Job job, nb::handle src, nb::handle output) {
    qv::HostBuffer in(src);
    // The sizes come from the source's attributes: its memory must hold them.
    const std::vector<std::int64_t> dims{job.height_in, job.width_in, job.channels};
    // The full layout check runs only when the element type or the count disagrees. This matters
    // for a 2-D image: its height * width elements match dims with one channel, so its
    // two-dimensional shape is not held against three dimensions. The product cannot overflow, as
    // host_job has already limited it to INT_MAX.
    if (in.elem() != qv::Elem::f32 || in.count() != static_cast<std::uint64_t>(dims[0] * dims[1] * dims[2]))
        in.require_layout(dims, qv::Elem::f32);
    qv::HostBuffer out(output, true);
    job.src = static_cast<const float*>(in.data());
    job.dst = static_cast<float*>(out.data());
    // Declared after both buffers and therefore destroyed before them, so the interpreter lock is
    // held again when they are released.
    nb::gil_scoped_release unlocked;
    resize_host::run(job);
}

// Settles everything that can be refused cheaply, namely types, sizes, channels and code, before
// it allocates. Then exactly one of two paths fills the output: the host pass, which cleans as it
// writes, or a kernel launch followed by cleaned().
nb::object resize_one(nb::handle module, const OwnKernels& own, const qv::CallArgs& a) {
    check_argument_types(a);
    nb::object src = a[SRC];
    if (src.attr("dtype").not_equal(module.attr("cp").attr("float32"))) src = module.attr("to_float32")(src);
    // Read after the conversion, so the sizes describe the array that is actually sampled.
    nb::object shape = src.attr("shape");
    const Size in{qv::expect_int(shape[0]), qv::expect_int(shape[1])};
    const Size out = output_size(a, shape);
    const long long channels = channel_count(shape);
    const long long code = chosen_code(module, a[INTERPOLATION], in, out);
    // The route is looked up before the early return for empty outputs, so an unknown code is
    // refused even when there is nothing to draw.
    const Route& route = qv::route_for(module, nb::int_(code), kOrder);

    nb::object xp = qv::array_module_of(src);
    // The array starts uninitialised, so whichever path runs has to write every element. It has
    // three dimensions even for a 2-D source.
    nb::object output = qv::empty_array(xp, {out.height, out.width, channels}, "float32");
    // This test must precede the one for an empty source: empty to empty is valid and returns
    // here, while only a non-empty output needs pixels to sample.
    if (out.height == 0 || out.width == 0 || channels == 0) return output;
    if (in.height == 0 || in.width == 0)
        qv::raise_value_error("Cannot resize an empty image to a non-empty size");

    // The kernels read the source as one C-contiguous buffer.
    src = xp.attr("ascontiguousarray")(src);
    // Asked only after the source has been made contiguous, because the job hands out a bare
    // pointer without strides.
    if (auto job = host_job(module, own, route, src, in, out, channels)) {
        run_on_host(*job, src, output);  // cleaned as it is written
        return output;
    }
    // Rounds the number of blocks up so that the last partial block is covered. If b.x were 16, a
    // width of 1920 would give 120 blocks and 1921 would give 121.
    const qv::PixelBlock b = qv::resample_block(out.height);
    nb::tuple grid = nb::make_tuple((out.width + b.x - 1) / b.x, (out.height + b.y - 1) / b.y);
    nb::tuple block = nb::make_tuple(b.x, b.y);
    // The kernel is fetched by name at this moment, which is how a rebound one takes effect.
    module.attr(route.resize_kernel)(grid, block, launch_args(module, route, src, output, in, out, channels));
    return cleaned(xp, std::move(output));
}

// Sends a single image or each item of a list through `_resize`, looked up on the module once per
// call, so a rebound `_resize` serves the whole list. With fx and fy, each image gets its own
// output size, and INTER_AUTO is decided image by image.
nb::object resize_any(nb::handle module, qv::CallArgs& a) {
    check_argument_types(a);
    nb::object one = module.attr("_resize");
    // Subclasses of list count as lists; a tuple does not and is passed on as if it were one
    // image.
    if (!PyList_Check(a[SRC].ptr())) return one(a[SRC], a[DSIZE], a[FX], a[FY], a[INTERPOLATION]);
    nb::list results;
    // The images are handled in order, and an error in one of them ends the call without returning
    // the earlier results.
    for (nb::handle image : a[SRC]) results.append(one(image, a[DSIZE], a[FX], a[FY], a[INTERPOLATION]));
    return results;
}

// Reads the default for interpolation once, while the module is being set up. Rebinding INTER_AUTO
// later leaves this default as it was, whereas chosen_code compares with the current binding.
std::vector<qv::Param> parameters(nb::handle module) {
    nb::object automatic = module.attr("INTER_AUTO");
    qv::expect_int_or_none(automatic);
    return {qv::param("src"), qv::param_none("dsize"), qv::param_none("fx"), qv::param_none("fy"),
            qv::Param{"interpolation", automatic}};
}

// The same text describes `src` and the return value, because a list in gives a list out.
std::vector<std::pair<std::string, std::string>> annotations(const char* image) {
    return {{"src", image},           {"dsize", "tuple[int, int] | None"},
            {"fx", "float | None"},   {"fy", "float | None"},
            {"interpolation", "int"}, {"return", image}};
}

// The Lanczos shift in numbers, for 100 pixels enlarged to 200: output pixel 10 samples 10 * 0.5 =
// 5.0, where the centre-based formula gives 10.5 * 0.5 - 0.5 = 4.75. The picture therefore moves
// by (0.5 - 1) / 2 = -0.25 input pixels, that is up and to the left.
const char* const kResizeDoc =
    "Resize the input image or list of images to the specified size.\n"
    "\n"
    "dsize is (width, height); without it, fx scales the width and fy the height.\n"
    "Images that are not float32 are converted with to_float32 first. The result is\n"
    "float32 with NaN replaced by 0 and values clipped to [0, 1]; a list gives a\n"
    "list.\n"
    "\n"
    "The Lanczos codes (INTER_LANCZOS2/3/4, and INTER_AUTO when it enlarges) map\n"
    "pixel corners, not pixel centres: output pixel x samples input position\n"
    "x * in_size / out_size, where OpenCV's INTER_LANCZOS4 samples input position\n"
    "(x + 0.5) * in_size / out_size - 0.5; against OpenCV's result the picture moves\n"
    "(in_size / out_size - 1) / 2 input pixels down and to the right (a quarter of a\n"
    "pixel up and left for a 2x enlargement). Their window reaches 2, 3 or 4 input\n"
    "pixels to each side at every scale: it is not widened when shrinking, so a\n"
    "shrink with them skips input pixels and aliases (fine stripes turn into\n"
    "moire). Use INTER_AREA to shrink; INTER_AUTO does.\n"
    "\n"
    "Args:\n"
    "    src: (height, width, channels) or (height, width) NumPy or CuPy array of\n"
    "        any element type to_float32 accepts, or a list of such arrays (each is\n"
    "        resized by _resize; other sequences are not lists).\n"
    "    dsize: output size as (width, height), exactly a tuple of two ints >= 0,\n"
    "        or None to scale by fx and fy instead.\n"
    "    fx: width factor, exactly a float (or None); the output width is\n"
    "        int(width * fx). Used only without dsize, and only together with fy.\n"
    "    fy: height factor, exactly a float (or None); the output height is\n"
    "        int(height * fy).\n"
    "    interpolation: exactly an int, one of the codes of\n"
    "        quorvel.transform.schema: INTER_NEAREST, INTER_LINEAR, INTER_CUBIC,\n"
    "        INTER_AREA, INTER_LANCZOS2/3/4, INTER_MITCHELL, INTER_CATMULL_ROM,\n"
    "        INTER_B_SPLINE, or INTER_AUTO (default), which averages areas when\n"
    "        either axis shrinks and uses Lanczos-4 otherwise.\n"
    "\n"
    "Returns:\n"
    "    For one image a new C-contiguous float32 array of shape\n"
    "    (out_height, out_width, channels) (channels 1 for a 2-D image), of the\n"
    "    image's kind, NaN and -inf as 0, clipped to 0..1; for a list a new list\n"
    "    of such arrays.\n"
    "\n"
    "Raises:\n"
    "    ValueError: neither dsize nor both fx and fy are given; a negative output\n"
    "        size; an unknown interpolation code; an element type to_float32 does\n"
    "        not take; an empty image resized to a non-empty size; a side above\n"
    "        2^24 (16,777,216) pixels.\n"
    "    TypeError: dsize, fx, fy or interpolation is not of its exact type (an\n"
    "        int fx is refused), or a dsize item is not an int.\n"
    "    IndexError: the image has fewer than two dimensions.\n"
    "    AttributeError: an image is not an array.\n"
    "\n"
    "Example:\n"
    "    >>> small = resize(frame, (640, 360), interpolation=INTER_AREA)  # 640 wide\n"
    "    >>> halves = resize([a, b], fx=0.5, fy=0.5)\n";

// Repeats the Lanczos and argument passages of kResizeDoc, so a change in behaviour has to be
// written into both texts.
const char* const kResizeOneDoc =
    "Resize the input image to the specified size.\n"
    "\n"
    "dsize is (width, height); without it, fx scales the width and fy the height.\n"
    "The result is a new float32 array of shape (height, width, channels), with NaN\n"
    "replaced by 0 and values clipped to [0, 1].\n"
    "\n"
    "The Lanczos codes (INTER_LANCZOS2/3/4, and INTER_AUTO when it enlarges) map\n"
    "pixel corners, not pixel centres: output pixel x samples input position\n"
    "x * in_size / out_size, where OpenCV's INTER_LANCZOS4 samples input position\n"
    "(x + 0.5) * in_size / out_size - 0.5; against OpenCV's result the picture moves\n"
    "(in_size / out_size - 1) / 2 input pixels down and to the right (a quarter of a\n"
    "pixel up and left for a 2x enlargement). Their window reaches 2, 3 or 4 input\n"
    "pixels to each side at every scale: it is not widened when shrinking, so a\n"
    "shrink with them skips input pixels and aliases (fine stripes turn into\n"
    "moire). Use INTER_AREA to shrink; INTER_AUTO does.\n"
    "\n"
    "Args:\n"
    "    src: (height, width, channels) or (height, width) NumPy or CuPy array of\n"
    "        any element type to_float32 accepts.\n"
    "    dsize: output size as (width, height), exactly a tuple of two ints >= 0,\n"
    "        or None to scale by fx and fy instead.\n"
    "    fx: width factor, exactly a float (or None); the output width is\n"
    "        int(width * fx). Used only without dsize, and only together with fy.\n"
    "    fy: height factor, exactly a float (or None); the output height is\n"
    "        int(height * fy).\n"
    "    interpolation: exactly an int, one of the codes of\n"
    "        quorvel.transform.schema: INTER_NEAREST, INTER_LINEAR, INTER_CUBIC,\n"
    "        INTER_AREA, INTER_LANCZOS2/3/4, INTER_MITCHELL, INTER_CATMULL_ROM,\n"
    "        INTER_B_SPLINE, or INTER_AUTO (default), which averages areas when\n"
    "        either axis shrinks and uses Lanczos-4 otherwise.\n"
    "\n"
    "Returns:\n"
    "    A new C-contiguous float32 array of shape (out_height, out_width, channels)\n"
    "    of the image's kind.\n"
    "\n"
    "Raises:\n"
    "    ValueError: neither dsize nor both fx and fy are given; a negative output\n"
    "        size; an unknown interpolation code; an element type to_float32 does\n"
    "        not take; an empty image resized to a non-empty size; a side above\n"
    "        2^24 (16,777,216) pixels.\n"
    "    TypeError: dsize, fx, fy or interpolation is not of its exact type (an\n"
    "        int fx is refused), or a dsize item is not an int.\n"
    "    IndexError: the image has fewer than two dimensions.\n"
    "    AttributeError: an image is not an array.\n";

}  // namespace

// The order matters: the kernels and codes must be on the module before parameters() reads
// INTER_AUTO and before the kernel objects are recorded.
QV_MODULE(resize, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    qv::import_interpolation_kernels(m, ".interporation", "_kernel");
    qv::import_interpolation_codes(m, ".schema");

    // The functions keep the module object itself rather than the values of its attributes, which
    // lets them see later rebindings.
    nb::object module = m;
    qv::def(m, {"resize", "", kResizeDoc, parameters(m), annotations("cp.ndarray | list[cp.ndarray]")},
            [module](qv::CallArgs& a) { return resize_any(module, a); });
    // Records the kernels as imported, the reference that host_job compares with at each call. The
    // map sits behind a shared pointer, so copies of the closure share one map.
    auto own = std::make_shared<OwnKernels>();
    for (const Route& route : qv::kInterpolationRoutes)
        (*own)[route.resize_kernel] = m.attr(route.resize_kernel);
    qv::def(m, {"_resize", "", kResizeOneDoc, parameters(m), annotations("cp.ndarray")},
            [module, own](qv::CallArgs& a) { return resize_one(module, *own, a); });
}
