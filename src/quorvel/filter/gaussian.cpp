// Separable Gaussian blur: the taps, the blur, and a blur object that keeps
// the taps of its last size and sigma.
//
// CuPy images run the two kernel texts on the GPU (a horizontal pass into a
// temporary image, then a vertical pass that clamps to [0, 1]); the kernels
// read three interleaved channels, so other channel counts are blurred three
// channels at a time. NumPy images run one fused pass on all cores
// (src/core/filter/gaussian) that gives the same bits as the two kernel launches, for
// any channel count, without the temporary image and, when the module's
// `to_float32` is the package's own, without its converted copy either.
#include <nanobind/nanobind.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/gaussian/blur.h"
#include "quorvel/filter/horizontal_blur_kernel.cu.h"
#include "quorvel/filter/vertical_blur_kernel.cu.h"
#include "qv/image/float_rows.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/sizes.h"

namespace nb = nanobind;

namespace {

constexpr unsigned kBlock = 16;
constexpr long long kIndexLimit = INT_MAX;  // the kernels index in 32-bit ints

const char* const kArrayText = "cp.ndarray";

// ---- kernel objects -------------------------------------------------------

// Arguments: input, output, kernel, height, width, kernel_size.
void validate_blur(const qv::KernelArgs& a) {
    a.require_range(3, 0, INT_MAX, "height");
    a.require_range(4, 0, INT_MAX, "width");
    a.require_range(5, 0, INT_MAX, "kernel_size");
    long long elements = a.require_elements({a.integer(3), a.integer(4), 3}, "height x width x 3");
    a.require_count(0, elements, "input");
    a.require_count(1, elements, "output");
    if (elements > 0) a.require_count(2, 2 * (a.integer(5) / 2) + 1, "kernel");
}

// ---- taps -----------------------------------------------------------------------

// The widest window: twice the largest image side of the package (2^24), so
// a window reaches across the whole image from any pixel of it. Wider windows
// only add taps outside every image, and their taps alone would need gigabytes.
constexpr long long kMaxWindow = 1LL << 25;

[[noreturn]] void window_too_wide(nb::handle size) {
    qv::raise_value_error("ksize must not exceed " + std::to_string(kMaxWindow) + ", got " +
                          qv::str_of(size));
}

// exp(-x^2 / (2 sigma^2)) for x from -(n - 1) / 2 to (n - 1) / 2, computed in
// float64 by the array library `xp` and stored as float32; an even size gives
// the taps of the next odd size, a negative one an empty array.
nb::object gaussian_taps(nb::handle xp, nb::handle ksize, double sigma) {
    qv::require_exact(ksize, "ksize", &PyLong_Type);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(ksize.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || value > kMaxWindow) window_too_wide(ksize);
    // Every negative size gives no taps; -1 stands for all of them.
    nb::object size = overflow < 0 || value < 0 ? nb::int_(-1) : nb::borrow(ksize);
    if (!qv::differs(size % nb::int_(2), nb::int_(0))) size = size + nb::int_(1);
    if (sigma <= 0) qv::raise_value_error("Sigma must be positive");
    nb::object centre = (size - nb::int_(1)) / nb::int_(2);
    nb::object x = xp.attr("arange")(size) - centre;
    double square = sigma * sigma;
    nb::object scaled = -(x * x) / nb::float_(square + square);
    return xp.attr("exp")(scaled).attr("astype")("float32");
}

// ---- arguments of the blur ---------------------------------------------------------

// A window size: a plain int (exactly int when the taps are computed from
// it), from 0 to kMaxWindow.
long long window_size(nb::handle size, bool exact) {
    if (exact || !PyLong_Check(size.ptr())) qv::require_exact(size, "ksize", &PyLong_Type);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0 || value > kMaxWindow) window_too_wide(size);
    if (overflow < 0 || value < 0) qv::raise_value_error("ksize must be 0 or more, got " + qv::str_of(size));
    return value;
}

long long taps_needed(long long size) { return 2 * (size / 2) + 1; }

// Caller-given taps: a float32 array of the image's kind with enough values
// for the window, as a flat C-contiguous array.
nb::object user_taps(nb::handle taps, const char* name, long long size, qv::ArrayKind image_kind) {
    qv::ArrayKind kind = qv::kind_of(taps);
    if (kind == qv::ArrayKind::other)
        qv::raise_type_error(std::string(name) + " must be a NumPy or CuPy array, got " +
                             qv::tp_name_of(taps));
    if (kind != image_kind)
        qv::raise_type_error("arrays of different kinds (NumPy and CuPy) cannot be mixed in one call");
    qv::Elem elem = qv::elem_of_dtype(taps.attr("dtype"));
    if (elem != qv::Elem::f32)
        qv::raise_value_error(std::string(name) + " must be a float32 array, got " +
                              qv::str_of(taps.attr("dtype")));
    long long count = nb::cast<long long>(taps.attr("size"));
    if (count < taps_needed(size))
        qv::raise_value_error(std::string(name) + " holds " + std::to_string(count) + " taps but ksize " +
                              std::to_string(size) + " needs " + std::to_string(taps_needed(size)));
    nb::object xp = qv::array_module_of(taps);
    return xp.attr("ascontiguousarray")(taps).attr("reshape")(-1);
}

// ---- the blur ---------------------------------------------------------------------

struct Module {
    nb::object self;         // the module, for names looked up at call time
    nb::object own_float32;  // the package's to_float32, bound at import
    nb::object horizontal;   // kernel objects
    nb::object vertical;
};

struct Windows {
    long long x = 0, y = 0;
    nb::object taps_x, taps_y;
};

// The source of the blur: the image as the caller gave it (read through the
// package's float32 conversion) or the result of the module's to_float32.
struct Source {
    nb::object array;
    bool converted = false;  // already float32 from to_float32
};

bool fused_conversion(const Module& mod, nb::handle image) {
    if (!mod.self.attr("to_float32").is(mod.own_float32)) return false;
    if (qv::kind_of(image) != qv::ArrayKind::host) return false;
    qv::Elem e = qv::elem_of_dtype(image.attr("dtype"));
    return e == qv::Elem::u8 || e == qv::Elem::u16 || e == qv::Elem::f16 || e == qv::Elem::f32 ||
           e == qv::Elem::f64;
}

Source float32_source(const Module& mod, nb::handle image) {
    if (fused_conversion(mod, image)) return Source{nb::borrow(image), false};
    nb::object converted = mod.self.attr("to_float32")(image);
    qv::ArrayKind kind = qv::kind_of(converted);
    if (kind == qv::ArrayKind::other)
        qv::raise_type_error("to_float32 must return a NumPy or CuPy array, got " +
                             qv::tp_name_of(converted));
    if (qv::elem_of_dtype(converted.attr("dtype")) != qv::Elem::f32)
        qv::raise_value_error("to_float32 must return a float32 array, got " +
                              qv::str_of(converted.attr("dtype")));
    return Source{converted, true};
}

// (height, width, channels) of a 2-D or 3-D image; a 2-D image has one channel.
std::vector<std::int64_t> image_dims(nb::handle image) {
    std::vector<std::int64_t> shape = qv::shape_of(image);
    if (shape.size() == 2) shape.push_back(1);
    if (shape.size() != 3)
        qv::raise_value_error(
            "expected an image of shape (height, width) or (height, width, channels), got shape " +
            qv::shape_text(qv::shape_of(image)));
    return shape;
}

Windows resolve_windows(nb::handle image, nb::handle ksize, double sigma, nb::handle kernel) {
    nb::object size_x, size_y;
    if (PyLong_Check(ksize.ptr())) {
        size_x = size_y = nb::borrow(ksize);
    } else {
        std::vector<nb::object> pair = qv::unpack(ksize, 2);
        size_x = pair[0];
        size_y = pair[1];
    }
    Windows w;
    qv::ArrayKind kind = qv::kind_of(image);
    if (kernel.is_none()) {
        nb::object xp = qv::array_module_of(image);
        w.x = window_size(size_x, true);
        w.taps_x = gaussian_taps(xp, size_x, sigma);
        w.y = window_size(size_y, true);
        w.taps_y = gaussian_taps(xp, size_y, sigma);
        return w;
    }
    std::vector<nb::object> taps = qv::unpack(kernel, 2);
    w.x = window_size(size_x, false);
    w.y = window_size(size_y, false);
    w.taps_x = user_taps(taps[0], "kernel_x", w.x, kind);
    w.taps_y = user_taps(taps[1], "kernel_y", w.y, kind);
    return w;
}

void require_index_range(const std::vector<std::int64_t>& dims) {
    if (!qv::size_product({dims[0], dims[1], 3}, kIndexLimit))
        qv::raise_value_error("image of shape " + qv::shape_text(dims) +
                              " is too large for the blur kernels' 32-bit indexing "
                              "(height x width x 3 must not exceed 2147483647)");
}

// Host images: the fused pass over all cores.
nb::object blur_host(const Source& src, const std::vector<std::int64_t>& dims, const Windows& w) {
    nb::object output = qv::empty_array(qv::numpy(), dims, "float32");
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return output;
    qv::HostBuffer in(src.array);
    qv::HostBuffer out(output, true);
    qv::HostBuffer taps_x(w.taps_x);
    qv::HostBuffer taps_y(w.taps_y);

    gaussian_host::Job job;
    job.src = qv::describe_rows(in, dims, src.converted);
    job.out = static_cast<float*>(out.data());
    job.tx = gaussian_host::taps(static_cast<const float*>(taps_x.data()), w.x / 2);
    job.ty = gaussian_host::taps(static_cast<const float*>(taps_y.data()), w.y / 2);
    gaussian_host::Blur blur(job);
    nb::gil_scoped_release unlocked;
    blur.run();
    return output;
}

void launch_passes(const Module& mod, nb::handle xp, nb::handle image3, nb::handle output3, const Windows& w,
                   long long height, long long width) {
    nb::object temp = xp.attr("empty")(image3.attr("shape"), nb::arg("dtype") = "float32");
    nb::object grid = qv::grid_2d(width, height, kBlock, kBlock);
    nb::object block = qv::block_dims(kBlock, kBlock);
    nb::object flat_in = xp.attr("ascontiguousarray")(image3).attr("reshape")(-1);
    mod.horizontal(grid, block,
                   nb::make_tuple(flat_in, temp.attr("reshape")(-1), w.taps_x, height, width, w.x));
    mod.vertical(
        grid, block,
        nb::make_tuple(temp.attr("reshape")(-1), output3.attr("reshape")(-1), w.taps_y, height, width, w.y));
}

// Device images: the two kernels, three channels at a time.
nb::object blur_device(const Module& mod, nb::handle image, const std::vector<std::int64_t>& dims,
                       const Windows& w) {
    nb::object xp = qv::array_module_of(image);
    // A 2-D image is blurred as its one-channel 3-D view.
    nb::object image3 = image.attr("reshape")(nb::make_tuple(dims[0], dims[1], dims[2]));
    nb::object output = qv::empty_array(xp, dims, "float32");
    const long long height = dims[0], width = dims[1], channels = dims[2];
    if (height == 0 || width == 0 || channels == 0) return output;
    if (channels == 3) {
        launch_passes(mod, xp, image3, output, w, height, width);
        return output;
    }
    nb::object all = qv::full_slice();
    for (long long first = 0; first < channels; first += 3) {
        long long count = std::min<long long>(3, channels - first);
        nb::list picked;
        for (long long c = 0; c < 3; ++c) picked.append(first + std::min(c, count - 1));
        nb::object group = xp.attr("ascontiguousarray")(image3[nb::make_tuple(all, all, picked)]);
        nb::object blurred = xp.attr("empty")(group.attr("shape"), nb::arg("dtype") = "float32");
        launch_passes(mod, xp, group, blurred, w, height, width);
        nb::object target =
            nb::make_tuple(all, all, nb::slice(nb::int_(first), nb::int_(first + count), nb::none()));
        nb::object source = nb::make_tuple(all, all, nb::slice(nb::int_(0), nb::int_(count), nb::none()));
        output[target] = blurred[source];
    }
    return output;
}

nb::object gaussian_blur(const Module& mod, nb::handle image, nb::handle ksize, double sigma,
                         nb::handle kernel) {
    Source src = float32_source(mod, image);
    std::vector<std::int64_t> dims = image_dims(src.array);
    Windows w = resolve_windows(src.array, ksize, sigma, kernel);
    require_index_range(dims);
    if (qv::kind_of(src.array) == qv::ArrayKind::host) return blur_host(src, dims, w);
    return blur_device(mod, src.array, dims, w);
}

// ---- GaussianBlur -------------------------------------------------------------------

// The array library the taps for `image` belong to: the image's own, or the
// default one for anything that is not an array (which the blur then refuses).
nb::object taps_module_for(nb::handle image) {
    if (qv::kind_of(image) == qv::ArrayKind::other) return qv::default_array_module();
    return qv::array_module_of(image);
}

// Cached taps of another array kind than the image (possible only where CuPy
// works) cannot serve it.
bool cached_for_other_kind(nb::handle cached, nb::handle image) {
    if (!PyTuple_Check(cached.ptr()) || PyTuple_GET_SIZE(cached.ptr()) == 0) return false;
    qv::ArrayKind taps_kind = qv::kind_of(PyTuple_GET_ITEM(cached.ptr(), 0));
    qv::ArrayKind image_kind = qv::kind_of(image);
    return taps_kind != qv::ArrayKind::other && image_kind != qv::ArrayKind::other && taps_kind != image_kind;
}

nb::object blur_object_get(const Module& mod, nb::handle self, nb::handle image, nb::handle ksize,
                           double sigma) {
    nb::object sigma_value = nb::float_(sigma);
    bool stale = qv::differs(self.attr("ksize"), ksize) || qv::differs(self.attr("sigma"), sigma_value) ||
                 cached_for_other_kind(self.attr("kernel"), image);
    if (stale) {
        window_size(ksize, true);
        nb::object taps = gaussian_taps(taps_module_for(image), ksize, sigma);
        nb::setattr(self, "ksize", ksize);
        nb::setattr(self, "sigma", sigma_value);
        nb::setattr(self, "kernel", nb::make_tuple(taps, taps));
    }
    nb::object kernel = self.attr("kernel");
    qv::require_exact(kernel, "kernel", &PyTuple_Type, true);
    return gaussian_blur(mod, image, nb::make_tuple(ksize, ksize), sigma, kernel);
}

// ---- docstrings --------------------------------------------------------------

const char* const kTapsDoc =
    "Gaussian taps exp(-x^2 / (2 sigma^2)) for the offsets of a window.\n"
    "\n"
    "The taps are not normalised (the centre tap is 1); the blur divides by their\n"
    "sum.\n"
    "\n"
    "Args:\n"
    "    ksize: window size, exactly an int; an even size gives the taps of the\n"
    "        next odd size, a negative one an empty array; at most 2^25.\n"
    "    sigma: standard deviation in pixels, a positive real number.\n"
    "\n"
    "Returns:\n"
    "    A new one-dimensional float32 array of max(ksize, 0) rounded up to odd\n"
    "    taps (computed in float64), of the default kind (CuPy in device mode,\n"
    "    NumPy in host mode).\n"
    "\n"
    "Raises:\n"
    "    ValueError: sigma is not positive, or ksize exceeds 2^25.\n"
    "    TypeError: ksize is not exactly an int or sigma is not a real number.\n";

const char* const kBlurDoc =
    "Blur an image with a separable Gaussian, borders replicated.\n"
    "\n"
    "A horizontal pass and then a vertical pass, each dividing the weighted sum by\n"
    "the sum of its taps; pixels beyond an edge repeat the edge pixel.\n"
    "\n"
    "Args:\n"
    "    image: (height, width) or (height, width, channels) NumPy or CuPy array of\n"
    "        any element type to_float32 accepts (converted, so clipped to 0..1).\n"
    "    ksize: window size, an int for both axes or an (x, y) pair of ints\n"
    "        (width-wise size first); 0 or 1 leaves the image as it is, an even size\n"
    "        acts as the next odd one; at most 2^25.\n"
    "    sigma: standard deviation in pixels, a positive real number (ignored with\n"
    "        `kernel`).\n"
    "    kernel: None, or (kernel_x, kernel_y): float32 tap arrays of the image's\n"
    "        kind with at least ksize rounded up to odd taps each, used instead of\n"
    "        Gaussian taps.\n"
    "\n"
    "Returns:\n"
    "    A new float32 array of shape (height, width, channels) (channels 1 for a\n"
    "    2-D image) of the image's kind, clipped to 0..1.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the image is not 2-D or 3-D or its element type is not\n"
    "        supported; ksize is negative or above 2^25; sigma is not positive;\n"
    "        kernel taps are not float32 or too few; height x width x 3 exceeds\n"
    "        2^31 - 1.\n"
    "    TypeError: ksize is not an int or a pair of them, sigma not a real\n"
    "        number, kernel not exactly a tuple (or None) of arrays, or NumPy and\n"
    "        CuPy arrays are mixed.\n"
    "    AttributeError: `image` is not an array.\n";

const char* const kBlurClassDoc =
    "A Gaussian blur that keeps its taps between calls.\n"
    "\n"
    "The attributes `ksize`, `sigma` and `kernel` hold the last window size, sigma\n"
    "and (taps, taps) pair; get() computes new taps only when its size, sigma or\n"
    "the image's array kind differs from them.\n"
    "\n"
    "Example:\n"
    "    >>> blur = GaussianBlur()\n"
    "    >>> soft = [blur.get(frame, 15, 4.0) for frame in frames]  # taps made once\n";

const char* const kBlurInitDoc = "Make a blur object with no taps yet (ksize, sigma, kernel all None).\n";

const char* const kBlurGetDoc =
    "Blur an image as gaussian_blur(image, (ksize, ksize), sigma) does.\n"
    "\n"
    "Args:\n"
    "    image: (height, width) or (height, width, channels) array of any element\n"
    "        type to_float32 accepts.\n"
    "    ksize: window size for both axes, exactly an int (0 to 2^25).\n"
    "    sigma: standard deviation in pixels, a positive real number.\n"
    "\n"
    "Returns:\n"
    "    A new float32 array of shape (height, width, channels), clipped to 0..1.\n"
    "\n"
    "Raises:\n"
    "    ValueError: as for gaussian_blur.\n"
    "    TypeError: ksize is not exactly an int, sigma not a real number, or the\n"
    "        `kernel` attribute was set to something other than a tuple or None.\n";

// The blur object keeps the last size, sigma and taps as its own attributes
// (`ksize`, `sigma`, `kernel`): real, settable, and read back on every call.
nb::object make_blur_class(nb::module_& m, const Module& mod) {
    qv::ClassBuilder cls(m, "GaussianBlur");
    cls.doc(kBlurClassDoc);
    cls.method(qv::method_info("__init__", {}, {}, kBlurInitDoc), [](qv::CallArgs& a) {
        nb::setattr(a[0], "ksize", nb::none());
        nb::setattr(a[0], "sigma", nb::none());
        nb::setattr(a[0], "kernel", nb::none());
        return nb::none();
    });
    cls.method(
        qv::method_info("get", {qv::param("image"), qv::param("ksize"), qv::param("sigma")},
                        {{"image", kArrayText}, {"ksize", "int"}, {"sigma", "float"}, {"return", kArrayText}},
                        kBlurGetDoc),
        [mod](qv::CallArgs& a) {
            double sigma = qv::real_arg(a[3]);
            qv::require_exact(a[2], "ksize", &PyLong_Type);
            return blur_object_get(mod, a[0], a[1], a[2], sigma);
        });
    return cls.build();
}

}  // namespace

QV_MODULE(gaussian, m) {
    qv::init_module(m);
    Module mod;
    mod.self = nb::borrow(m);
    m.attr("cp") = qv::cp_binding();
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    mod.own_float32 = m.attr("to_float32");
    mod.horizontal = QV_BIND_KERNEL(m, horizontal_blur_kernel, validate_blur);
    mod.vertical = QV_BIND_KERNEL(m, vertical_blur_kernel, validate_blur);

    qv::def(m,
            {"get_gaussian_kernel",
             "",
             kTapsDoc,
             {qv::param("ksize"), qv::param("sigma")},
             {{"ksize", "int"}, {"sigma", "float"}, {"return", kArrayText}}},
            [](qv::CallArgs& a) {
                double sigma = qv::real_arg(a[1]);
                qv::require_exact(a[0], "ksize", &PyLong_Type);
                return gaussian_taps(qv::default_array_module(), a[0], sigma);
            });

    qv::def(m,
            {"gaussian_blur",
             "",
             kBlurDoc,
             {qv::param("image"), qv::param("ksize"), qv::param("sigma"), qv::param_none("kernel")},
             {{"image", kArrayText},
              {"ksize", "int | tuple[int, int]"},
              {"sigma", "float"},
              {"kernel", "tuple[cp.ndarray, cp.ndarray] | None"},
              {"return", kArrayText}}},
            [mod](qv::CallArgs& a) {
                double sigma = qv::real_arg(a[2]);
                qv::require_exact(a[3], "kernel", &PyTuple_Type, true);
                return gaussian_blur(mod, a[0], a[1], sigma, a[3]);
            });

    m.attr("GaussianBlur") = make_blur_class(m, mod);
}
