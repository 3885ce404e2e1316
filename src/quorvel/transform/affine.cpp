// Affine warps of three-channel float32 images, inverses of affine matrices
// and landmark-aligned face crops.
//
// A forward matrix maps source pixels to destination pixels; the warp inverts
// it and hands the six float32 values of the inverse to one kernel launch,
// which samples the source at inverse(x, y) for every destination pixel (x, y).
// The kernels, the codes, `cp`, `np`, `get_inverse_matrix` and
// `affine_transform` are module attributes read at call time, so a replaced
// binding is honoured.
#include <nanobind/nanobind.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv/image/arrays.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/resampling/resample.h"
#include "qv/resampling/routes.h"
#include "transform/affine/host.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Route = qv::InterpolationRoute;

// The codes are tested in this order.
const char* const kOrder[] = {"INTER_LINEAR",   "INTER_NEAREST",     "INTER_AREA",     "INTER_CUBIC",
                              "INTER_MITCHELL", "INTER_CATMULL_ROM", "INTER_B_SPLINE", "INTER_LANCZOS2",
                              "INTER_LANCZOS3", "INTER_LANCZOS4"};

// The alignment template: eyes, nose tip and mouth corners in a 112 x 112 crop.
const double kTemplate[5][2] = {
    {38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655}, {70.7299, 92.2041},
};

// M[:2, :] when M has three rows (a projective last row is ignored).
nb::object first_two_rows(nb::handle matrix) {
    nb::object rows = matrix.attr("shape")[0];
    if (!rows.equal(nb::int_(3))) return nb::borrow(matrix);
    return matrix[nb::make_tuple(nb::slice(nb::none(), nb::int_(2), nb::none()), qv::full_slice())];
}

// The array library of a matrix or landmark array: CuPy for device arrays,
// NumPy for everything else (NumPy reads what it can convert).
nb::object library_of(nb::handle module, nb::handle value) {
    return module.attr(qv::kind_of(value) == qv::ArrayKind::device ? "cp" : "np");
}

bool all_finite(nb::handle xp, nb::handle values) {
    return qv::truth(xp.attr("isfinite")(values).attr("all")());
}

// Every value finite and within float32's range.
bool fits_float32(nb::handle xp, nb::handle values) {
    nb::object within = xp.attr("less_equal")(xp.attr("abs")(values), static_cast<double>(FLT_MAX));
    return qv::truth(within.attr("all")());
}

[[noreturn]] void raise_singular(nb::handle module) {
    qv::raise(module.attr("np").attr("linalg").attr("LinAlgError").ptr(), "Singular matrix");
}

// The length of the image of a unit vector: sqrt(M[0, j]^2 + M[1, j]^2) in M's element type.
nb::object column_norm(nb::handle xp, nb::handle matrix, int column) {
    nb::object top = matrix[nb::make_tuple(0, column)];
    nb::object bottom = matrix[nb::make_tuple(1, column)];
    return xp.attr("sqrt")(top * top + bottom * bottom);
}

// INTER_AUTO averages areas unless the matrix enlarges along either axis,
// where it takes the Mitchell filter; other codes are used as given.
nb::object chosen_code(nb::handle module, nb::handle matrix, nb::handle flags) {
    if (!flags.equal(module.attr("INTER_AUTO"))) return nb::borrow(flags);
    nb::object xp = library_of(module, matrix);
    nb::object scale_x = column_norm(xp, matrix, 0);
    nb::object scale_y = column_norm(xp, matrix, 1);
    nb::float_ one(1.0);
    bool enlarges = scale_x > one || scale_y > one;
    return module.attr(enlarges ? "INTER_MITCHELL" : "INTER_AREA");
}

// The source as the kernels read it: a C-contiguous float32 (height, width, 3)
// array (a strided one is copied).
nb::object kernel_source(nb::handle src) {
    nb::object xp = qv::array_module_of(src, "src");
    std::vector<std::int64_t> shape = qv::shape_of(src);
    qv::Elem elem = qv::elem_of_dtype(src.attr("dtype"));
    if (shape.size() != 3 || shape[2] != 3 || elem != qv::Elem::f32)
        qv::raise_value_error("src must be a float32 image of shape (height, width, 3), got " +
                              qv::str_of(src.attr("dtype")) + " of shape " + qv::shape_text(shape));
    return xp.attr("ascontiguousarray")(src);
}

// The kernel's arguments: source, destination, matrix and the four sizes,
// then B and C of the cubic family or the Lanczos order.
nb::tuple launch_args(nb::handle module, const Route& route, nb::handle src, nb::handle output,
                      nb::handle inverse, const std::vector<std::int64_t>& src_shape, std::int64_t dst_h,
                      std::int64_t dst_w) {
    switch (route.form) {
        case Route::cubic_family: {
            nb::object f32 = module.attr("cp").attr("float32");
            return nb::make_tuple(src, output, inverse, src_shape[0], src_shape[1], dst_h, dst_w,
                                  f32(route.b), f32(route.c));
        }
        case Route::lanczos:
            return nb::make_tuple(src, output, inverse, src_shape[0], src_shape[1], dst_h, dst_w, route.a);
        default:
            return nb::make_tuple(src, output, inverse, src_shape[0], src_shape[1], dst_h, dst_w);
    }
}

// ---- host pass -------------------------------------------------------------------

// Sizes the kernels accept (see validate_affine_launch): a launch with any
// other size takes the kernel object and its errors.
bool within_kernel_limits(const std::vector<std::int64_t>& src_shape, std::int64_t dst_h,
                          std::int64_t dst_w) {
    const std::int64_t side = qv::kMaxResampleSide, most = INT_MAX / 3;
    const std::int64_t h = src_shape[0], w = src_shape[1];
    if (h < 1 || w < 1 || h > side || w > side || dst_h > side || dst_w > side) return false;
    return h * w <= most && dst_h * dst_w <= most;
}

affine_host::Filter filter_of(const Route& route) {
    const std::string name = route.affine_kernel;
    if (name == "nearest_affine_kernel") return affine_host::Filter::nearest;
    if (name == "bilinear_affine_kernel") return affine_host::Filter::linear;
    if (name == "bicubic_affine_kernel") return affine_host::Filter::cubic;
    if (name == "area_affine_kernel") return affine_host::Filter::area;
    if (route.form == Route::lanczos) return affine_host::Filter::lanczos;
    return affine_host::Filter::mitchell;
}

// Six float32 values, as the kernel reads the matrix.
bool readable_matrix(nb::handle inverse_flat) {
    if (qv::kind_of(inverse_flat) != qv::ArrayKind::host) return false;
    qv::HostBuffer matrix(inverse_flat);
    return matrix.elem() == qv::Elem::f32 && matrix.c_contiguous() && matrix.count() >= 6;
}

// Runs the host pass of the route's kernel over a host source into `output`.
void warp_on_host(const Route& route, nb::handle src, nb::handle output, nb::handle inverse_flat,
                  const std::vector<std::int64_t>& src_shape, std::int64_t dst_h, std::int64_t dst_w) {
    qv::HostBuffer in(src), out(output, true), matrix(inverse_flat);
    in.require_layout(src_shape, qv::Elem::f32);
    affine_host::Job job;
    job.src = static_cast<const float*>(in.data());
    job.dst = static_cast<float*>(out.data());
    job.height_in = static_cast<int>(src_shape[0]);
    job.width_in = static_cast<int>(src_shape[1]);
    job.height_out = static_cast<int>(dst_h);
    job.width_out = static_cast<int>(dst_w);
    const auto* m = static_cast<const float*>(matrix.data());
    for (int i = 0; i < 6; ++i) job.m[i] = m[i];
    job.filter = filter_of(route);
    job.b = static_cast<float>(route.b);
    job.c = static_cast<float>(route.c);
    job.a = route.a;
    nb::gil_scoped_release unlocked;
    affine_host::run(job);
}

// The parameters of affine_transform, as bound.
enum WarpArg { SRC, MATRIX, DSIZE, FLAGS };

nb::object affine_transform(nb::handle module, nb::handle own_kernels, const qv::CallArgs& a) {
    qv::require_exact(a[DSIZE], "dsize", &PyTuple_Type);
    qv::require_exact(a[FLAGS], "flags", &PyLong_Type);
    nb::object matrix = first_two_rows(a[MATRIX]);
    nb::object code = chosen_code(module, matrix, a[FLAGS]);
    std::vector<std::int64_t> size = qv::unpack_shape(a[DSIZE], 2);
    const std::int64_t dst_h = size[0], dst_w = size[1];
    if (dst_h <= 0 || dst_w <= 0)
        qv::raise_value_error("Output size must be positive, got " + qv::shape_text(size));
    nb::object src = kernel_source(a[SRC]);

    nb::object xp = qv::array_module_of(src);
    nb::object inverse = module.attr("get_inverse_matrix")(matrix);
    // An inverse beyond float32 (or not finite) cannot be sampled through.
    if (!fits_float32(library_of(module, inverse), inverse)) raise_singular(module);
    nb::object inverse_flat = xp.attr("asarray")(inverse, "dtype"_a = "float32").attr("ravel")();
    const Route& route = qv::route_for(module, code, kOrder);
    nb::object kernel = module.attr(route.affine_kernel);

    // The kernels of the package write every destination pixel (0 where the
    // source is out of reach); any other kernel gets a zero-filled destination.
    std::vector<std::int64_t> src_shape = qv::shape_of(src);
    const bool writes_all =
        kernel.is(own_kernels[route.affine_kernel]) && src_shape[0] > 0 && src_shape[1] > 0;
    nb::object output =
        xp.attr(writes_all ? "empty" : "zeros")(nb::make_tuple(dst_h, dst_w, 3), "dtype"_a = "float32");
    // Every destination point lies outside a source without pixels.
    if (src_shape[0] == 0 || src_shape[1] == 0) return output;
    // The package's own kernel on a host image: its host pass (the Lanczos
    // pass keeps windows of up to 16 taps at hand).
    if (writes_all && qv::kind_of(src) == qv::ArrayKind::host &&
        within_kernel_limits(src_shape, dst_h, dst_w) && route.a <= 8 && readable_matrix(inverse_flat)) {
        warp_on_host(route, src, output, inverse_flat, src_shape, dst_h, dst_w);
        return output;
    }
    const qv::PixelBlock b = qv::resample_block(dst_h);
    nb::tuple grid = nb::make_tuple((dst_w + b.x - 1) / b.x, (dst_h + b.y - 1) / b.y);
    nb::tuple block = nb::make_tuple(b.x, b.y, 1);
    kernel(grid, block, launch_args(module, route, src, output, inverse_flat, src_shape, dst_h, dst_w));
    return output;
}

nb::object get_inverse_matrix(nb::handle module, nb::handle matrix_arg) {
    nb::object matrix = first_two_rows(matrix_arg);
    nb::object xp;
    switch (qv::kind_of(matrix)) {
        case qv::ArrayKind::host:
            xp = module.attr("np");
            break;
        case qv::ArrayKind::device:
            xp = module.attr("cp");
            break;
        default:
            qv::raise_value_error("Unsupported type: " + qv::str_of(matrix.type()));
    }
    if (!all_finite(xp, matrix)) qv::raise_value_error("The affine matrix must hold finite values");
    nb::object last_row =
        xp.attr("array")(nb::make_tuple(nb::make_tuple(0, 0, 1)), "dtype"_a = matrix.attr("dtype"));
    nb::object square = xp.attr("concatenate")(nb::make_tuple(matrix, last_row), "axis"_a = 0);
    nb::object inverse = xp.attr("linalg").attr("inv")(square);
    // Near-singular matrices invert to infinities instead of failing.
    if (!all_finite(xp, inverse)) raise_singular(module);
    return inverse[nb::make_tuple(nb::slice(nb::none(), nb::int_(2), nb::none()), qv::full_slice())];
}

// The template of a `size` x `size` crop: multiples of 112 scale the 112
// template; other sizes scale the 128-pixel framing of it (the 112 template
// shifted right by 8) and shift x by int(8 * ratio).
nb::object crop_template(nb::handle xp, long long size) {
    const bool by_112 = size % 112 == 0;
    const double ratio = static_cast<double>(size) / (by_112 ? 112.0 : 128.0);
    const long long diff_x = by_112 ? 0 : static_cast<long long>(8.0 * ratio);
    nb::list rows;
    for (const auto& point : kTemplate) rows.append(nb::make_tuple(point[0], point[1]));
    nb::object dst = xp.attr("array")(rows, "dtype"_a = "float32") * nb::float_(ratio);
    nb::object x_column = dst[nb::make_tuple(qv::full_slice(), 0)];
    x_column += nb::int_(diff_x);
    return dst;
}

// The similarity (uniform scale, rotation, translation; never a mirror) that
// carries the landmarks onto the template: centroids matched, scale from the
// summed distances to the centroids, rotation by orthogonal Procrustes.
nb::object similarity_matrix(nb::handle xp, nb::handle kps, nb::handle dst) {
    nb::object linalg = xp.attr("linalg");
    std::vector<std::int64_t> kps_shape = qv::shape_of(kps);
    if (kps_shape != std::vector<std::int64_t>{5, 2})
        qv::raise_value_error("kps must hold five (x, y) landmarks, shape (5, 2), got shape " +
                              qv::shape_text(kps_shape));
    if (!all_finite(xp, kps)) qv::raise_value_error("kps must hold finite coordinates");
    nb::object src_mean = xp.attr("mean")(kps, "axis"_a = 0);
    nb::object dst_mean = xp.attr("mean")(dst, "axis"_a = 0);
    nb::object src_centered = kps - src_mean;
    nb::object dst_centered = dst - dst_mean;
    nb::object src_dists = linalg.attr("norm")(src_centered, "axis"_a = 1);
    nb::object dst_dists = linalg.attr("norm")(dst_centered, "axis"_a = 1);
    nb::object src_spread = xp.attr("sum")(src_dists);
    if (!(src_spread > nb::float_(0.0)) || !all_finite(xp, src_spread))
        qv::raise_value_error("The landmarks coincide: no similarity maps them onto the template");
    nb::object scale = xp.attr("sum")(dst_dists) / src_spread;

    nb::object cross = xp.attr("dot")(dst_centered.attr("T"), src_centered);
    std::vector<nb::object> usv = qv::unpack(linalg.attr("svd")(cross), 3);
    nb::object u = usv[0], vt = usv[2];
    nb::object rotation = xp.attr("dot")(u, vt);
    if (linalg.attr("det")(rotation) < nb::int_(0)) {
        nb::object last_column = u[nb::make_tuple(qv::full_slice(), -1)];
        last_column *= nb::int_(-1);
        rotation = xp.attr("dot")(u, vt);
    }
    nb::object translation = dst_mean - scale * xp.attr("dot")(rotation, src_mean);

    nb::object matrix = xp.attr("zeros")(nb::make_tuple(2, 3));
    matrix[nb::make_tuple(nb::slice(0, 2), nb::slice(0, 2))] = scale * rotation;
    matrix[nb::make_tuple(qv::full_slice(), 2)] = translation;
    return matrix;
}

nb::object crop_from_kps(nb::handle module, const qv::CallArgs& a) {
    qv::require_exact(a[2], "size", &PyLong_Type);
    const long long size = qv::expect_int(a[2]);
    if (size <= 0) qv::raise_value_error("size must be positive, got " + std::to_string(size));
    nb::handle image = a[0], kps = a[1];
    nb::object xp = library_of(module, kps);
    nb::object matrix = similarity_matrix(xp, kps, crop_template(xp, size));
    nb::object cropped = module.attr("affine_transform")(image, matrix, nb::make_tuple(size, size));
    return nb::make_tuple(cropped, matrix);
}

const char* const kAffineDoc =
    "Apply an affine transformation to the input image. Using CUDA.\n"
    "\n"
    "M maps source pixels to destination pixels (2 x 3, or 3 x 3 of which the first\n"
    "two rows are used); dsize is (height, width). src is a float32\n"
    "(height, width, 3) image. Destination points whose source lies outside src\n"
    "stay 0. INTER_AUTO takes the Mitchell filter when M enlarges along either axis,\n"
    "area averaging otherwise. On NumPy arrays the same kernel arithmetic runs on\n"
    "the CPU.\n"
    "\n"
    "Args:\n"
    "    src: float32 (height, width, 3) NumPy or CuPy array, any strides.\n"
    "    M: forward matrix from source to destination pixels, a (2, 3) or (3, 3)\n"
    "        array (NumPy, or CuPy with a CuPy src), finite and invertible.\n"
    "    dsize: output size as (height, width), exactly a tuple of two positive\n"
    "        ints.\n"
    "    flags: interpolation code, exactly an int: INTER_NEAREST, INTER_LINEAR,\n"
    "        INTER_CUBIC, INTER_AREA, INTER_LANCZOS2/3/4, INTER_MITCHELL,\n"
    "        INTER_CATMULL_ROM, INTER_B_SPLINE or INTER_AUTO (default).\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) array of src's kind, not clipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: src is not a float32 (height, width, 3) array; dsize is not\n"
    "        positive; M holds non-finite values; an unknown flags code; a side\n"
    "        above 2^24 pixels.\n"
    "    numpy.linalg.LinAlgError: M is singular or nearly so (its inverse does\n"
    "        not fit float32), or not (2, 3) or (3, 3).\n"
    "    TypeError: dsize is not exactly a tuple or flags not exactly an int.\n"
    "    AttributeError: M is not an array.\n";

const char* const kInverseDoc =
    "Get the inverse of the affine matrix.\n"
    "\n"
    "Returns the 2 x 3 inverse, as an array of the same kind as M.\n"
    "\n"
    "Args:\n"
    "    M: (2, 3) affine matrix, or (3, 3) of which the first two rows are used;\n"
    "        a NumPy or CuPy array of finite values.\n"
    "\n"
    "Returns:\n"
    "    A new (2, 3) array of M's kind and floating element type (float64 for\n"
    "    integer M): the matrix that maps destination pixels back to source pixels.\n"
    "\n"
    "Raises:\n"
    "    ValueError: M holds non-finite values or has the wrong shape.\n"
    "    numpy.linalg.LinAlgError: M is singular (or its inverse not finite).\n"
    "    AttributeError: M has no shape.\n";

const char* const kCropDoc =
    "Get the affine matrix from keypoints.\n"
    "\n"
    "Fits the similarity that carries the five landmarks kps onto the alignment\n"
    "template scaled to size, and returns the size x size crop it makes of image\n"
    "together with that float64 2 x 3 matrix.\n"
    "\n"
    "Args:\n"
    "    image: float32 (height, width, 3) frame, as affine_transform takes it.\n"
    "    kps: (5, 2) array of finite landmark (x, y) pixel positions: left eye,\n"
    "        right eye, nose, left and right mouth corner (as the detector gives\n"
    "        them).\n"
    "    size: side of the square crop in pixels, exactly a positive int (default\n"
    "        512).\n"
    "\n"
    "Returns:\n"
    "    (crop, matrix): a new float32 (size, size, 3) crop of image's kind, made\n"
    "    by affine_transform with INTER_AUTO, and the float64 (2, 3) matrix from\n"
    "    frame pixels to crop pixels (of kps's kind).\n"
    "\n"
    "Raises:\n"
    "    ValueError: kps is not (5, 2) or holds non-finite values; the landmarks\n"
    "        coincide; size is not positive; and the errors of affine_transform.\n"
    "    TypeError: size is not exactly an int.\n"
    "    AttributeError: kps is not an array.\n";

}  // namespace

QV_MODULE(affine, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("np") = qv::numpy();
    qv::import_interpolation_kernels(m, ".interporation", "_affine_kernel");
    qv::import_interpolation_codes(m, ".schema");

    nb::object module = m;
    nb::dict own_kernels;
    for (const Route& route : qv::kInterpolationRoutes)
        own_kernels[route.affine_kernel] = m.attr(route.affine_kernel);
    nb::object automatic = m.attr("INTER_AUTO");
    qv::expect_int_or_none(automatic);
    qv::def(m,
            {"affine_transform",
             "",
             kAffineDoc,
             {qv::param("src"), qv::param("M"), qv::param("dsize"), qv::Param{"flags", automatic}},
             {{"src", "cp.ndarray"},
              {"M", "cp.ndarray"},
              {"dsize", "tuple"},
              {"flags", "int"},
              {"return", "cp.ndarray"}}},
            [module, own_kernels](qv::CallArgs& a) { return affine_transform(module, own_kernels, a); });
    qv::def(m,
            {"get_inverse_matrix",
             "",
             kInverseDoc,
             {qv::param("M")},
             {{"M", "cp.ndarray"}, {"return", "cp.ndarray"}}},
            [module](qv::CallArgs& a) { return get_inverse_matrix(module, a[0]); });
    qv::def(m,
            {"crop_from_kps",
             "",
             kCropDoc,
             {qv::param("image"), qv::param("kps"), qv::param("size", 512)},
             {{"image", "cp.ndarray"},
              {"kps", "cp.ndarray"},
              {"size", "int"},
              {"return", "tuple[cp.ndarray, cp.ndarray]"}}},
            [module](qv::CallArgs& a) { return crop_from_kps(module, a); });
}
