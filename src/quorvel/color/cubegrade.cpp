// Grading with 3D lookup tables: an (N, N, N, 3) float32 table indexed red,
// green, blue, applied to 3-channel images by trilinear (code 0) or
// tetrahedral (code 1) interpolation. Images go through to_float32 first, so
// their values lie in 0..1 and span the table from its first to its last entry.
//
// `cubegrade` launches one kernel; `cubegrade_cp` computes the same with array
// operations of the image's array library and reports its failures on
// standard output before raising them.
#include <nanobind/nanobind.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "color/cubegrade/host.h"
#include "quorvel/color/lut_tetrahedral_kernel.cu.h"
#include "quorvel/color/lut_trilinear_kernel.cu.h"
#include "qv/image/arrays.h"
#include "qv/image/pixels.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/kernel.h"
#include "qv/plumbing/module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr unsigned kBlock = 32;
// Largest table whose entries (N^3 x 3 floats) 32-bit indices reach.
constexpr long long kMaxKernelLutSize = 894;

enum class Interpolation { trilinear = 0, tetrahedral = 1 };

// ---- kernel launch checks ---------------------------------------------------

// Both kernels take an image, a table and an output plus height, width and the
// table size as consecutive integers starting at argument `sizes`.
void validate_lut_launch(const qv::KernelArgs& a, std::size_t frame, std::size_t lut, std::size_t output,
                         const char* output_name, std::size_t sizes) {
    a.require_range(sizes, 0, INT_MAX, "height");
    a.require_range(sizes + 1, 0, INT_MAX, "width");
    a.require_range(sizes + 2, 2, kMaxKernelLutSize, "table size");
    long long height = a.integer(sizes), width = a.integer(sizes + 1), n = a.integer(sizes + 2);
    const long long elements = a.require_elements({height, width, 3}, "image");
    a.require_count(frame, elements, "frame_rgb");
    a.require_count(output, elements, output_name);
    a.require_count(lut, a.require_elements({n, n, n, 3}, "lut"), "lut");
}

void validate_trilinear(const qv::KernelArgs& a) { validate_lut_launch(a, 0, 1, 2, "result", 3); }

void validate_tetrahedral(const qv::KernelArgs& a) {
    validate_lut_launch(a, 0, 2, 1, "output", 3);
    if (a.integer(6) != a.integer(5) * a.integer(5)) a.fail("lutSizeSquared must be lutSize * lutSize");
}

// ---- checks shared by both forms ---------------------------------------------

struct Grading {
    nb::object image;  // float32, values in 0..1 (NaN aside)
    nb::object lut;
    nb::object xp;  // the array library of both
    long long height, width, size;
    Interpolation interpolation;
};

long long table_size(nb::handle lut) {
    qv::array_module_of(lut, "lut");
    std::vector<std::int64_t> shape = qv::shape_of(lut);
    bool cube =
        shape.size() == 4 && shape[0] >= 2 && shape[1] == shape[0] && shape[2] == shape[0] && shape[3] == 3;
    if (!cube || qv::elem_of_dtype(lut.attr("dtype")) != qv::Elem::f32)
        qv::raise_value_error("lut must be a float32 array of shape (N, N, N, 3) with N >= 2, got " +
                              qv::str_of(lut.attr("dtype")) + " array of shape " + qv::shape_text(shape));
    return shape[0];
}

Interpolation interpolation_of(nb::handle code) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (overflow == 0 && value == 0) return Interpolation::trilinear;
    if (overflow == 0 && value == 1) return Interpolation::tetrahedral;
    qv::raise_value_error("Unsupported interpolation: " + qv::str_of(code));
}

// Converts the image with the module's to_float32 and checks it, the table and
// the interpolation code.
Grading prepare(nb::handle module, nb::handle image, nb::handle lut, nb::handle interpolation) {
    nb::object image_rgb = module.attr("to_float32")(image);
    std::vector<std::int64_t> dims = qv::unpack_shape(image_rgb.attr("shape"), 3);
    if (dims[2] != 3)
        qv::raise_value_error("image must have shape (height, width, 3), got " + qv::shape_text(dims));
    nb::object xp = qv::array_module_of(image_rgb);
    long long size = table_size(lut);
    qv::require_same_kind({image_rgb, lut});
    Interpolation method = interpolation_of(interpolation);
    return Grading{image_rgb, nb::borrow(lut), xp, dims[0], dims[1], size, method};
}

// ---- kernel form ---------------------------------------------------------------

struct Kernels {
    nb::object trilinear;
    nb::object tetrahedral;
};

void check_launch_sizes(const Grading& g) {
    if (g.height * g.width > INT_MAX / 3) qv::raise_value_error("image is too large for one launch");
    if (g.size > kMaxKernelLutSize)
        qv::raise_value_error("lut is too large for one launch: N must not exceed " +
                              std::to_string(kMaxKernelLutSize));
}

// to_float32 and the kernel in one host pass, while the module's to_float32 is
// still the package's own and image and table are host arrays; nullopt otherwise.
std::optional<nb::object> grade_on_host(nb::handle module, nb::handle own_to_float32, qv::CallArgs& a) {
    nb::handle image = a[0], lut_arg = a[1];
    std::optional<qv::ImageSize> size = qv::host_pass_image(image);
    if (!size || qv::kind_of(lut_arg) != qv::ArrayKind::host ||
        !qv::still_own(module, "to_float32", own_to_float32))
        return std::nullopt;
    // As prepare(), with to_float32's clip left to the pass where it can read the image as it lies.
    nb::object src =
        qv::host_pass_reads_directly(image) ? nb::borrow(image) : module.attr("to_float32")(image);
    Grading g{src,         nb::borrow(lut_arg), qv::numpy(),           size->height,
              size->width, table_size(lut_arg), interpolation_of(a[2])};
    check_launch_sizes(g);
    nb::object lut = g.xp.attr("ascontiguousarray")(g.lut);
    nb::object result = qv::empty_array(g.xp, {g.height, g.width, 3}, "float32");
    if (g.height == 0 || g.width == 0) return result;
    qv::HostBuffer in(src), table(lut), out(result, true);
    in.require_layout({g.height, g.width, 3}, qv::Elem::f32);
    in.require_c_contiguous();
    table.require_layout({g.size, g.size, g.size, 3}, qv::Elem::f32);
    cubegrade_host::Job job;
    job.src = static_cast<const float*>(in.data());
    job.lut = static_cast<const float*>(table.data());
    job.size = static_cast<int>(g.size);
    job.dst = static_cast<float*>(out.data());
    job.pixels = static_cast<std::uint64_t>(size->pixels());
    job.tetrahedral = g.interpolation == Interpolation::tetrahedral;
    nb::gil_scoped_release unlocked;
    cubegrade_host::run(job);
    return result;
}

nb::object grade_with_kernel(const Kernels& kernels, nb::handle module, nb::handle own_to_float32,
                             qv::CallArgs& a) {
    qv::require_exact(a[2], "interpolation", &PyLong_Type);
    if (auto graded = grade_on_host(module, own_to_float32, a)) return *graded;
    Grading g = prepare(module, a[0], a[1], a[2]);
    check_launch_sizes(g);
    nb::object image = g.xp.attr("ascontiguousarray")(g.image);
    nb::object lut = g.xp.attr("ascontiguousarray")(g.lut);
    nb::object result = qv::empty_array(g.xp, {g.height, g.width, 3}, "float32");
    if (g.height == 0 || g.width == 0) return result;
    nb::tuple grid = qv::grid_2d(g.width, g.height, kBlock, kBlock);
    nb::tuple block = qv::block_dims(kBlock, kBlock);
    if (g.interpolation == Interpolation::trilinear)
        kernels.trilinear(grid, block,
                          nb::make_tuple(image, lut.attr("reshape")(-1), result, g.height, g.width, g.size));
    else
        kernels.tetrahedral(grid, block,
                            nb::make_tuple(image, result, lut, g.height, g.width, g.size, g.size * g.size));
    return result;
}

// ---- array-operation form -----------------------------------------------------

// a[..., k]
nb::object plane(nb::handle a, int k) { return a[nb::make_tuple(nb::ellipsis(), k)]; }
// a[..., None]: a plane that broadcasts against (height, width, 3) entries.
nb::object column(nb::handle a) { return a[nb::make_tuple(nb::ellipsis(), nb::none())]; }

// Table entries (three components each) at per-pixel red, green, blue indices.
nb::object entries(const Grading& g, nb::handle r, nb::handle gr, nb::handle b) {
    return g.lut[nb::make_tuple(r, gr, b)];
}

// floor or ceil of the scaled coordinates as int32 table indices; a NaN
// coordinate reads entry 0 (its result stays NaN) instead of an arbitrary index.
nb::object table_index(const Grading& g, const char* rounding, nb::handle scaled) {
    nb::object rounded = g.xp.attr(rounding)(scaled);
    rounded = g.xp.attr("nan_to_num")(rounded, "copy"_a = false, "nan"_a = 0.0);
    return rounded.attr("astype")("int32");
}

nb::object lerp(nb::handle from, nb::handle to, nb::handle t) { return from * (nb::int_(1) - t) + to * t; }

nb::object trilinear_array(const Grading& g) {
    const long long last = g.size - 1;
    nb::object scaled = g.image * nb::int_(last);
    nb::object low = table_index(g, "floor", scaled);
    nb::object high = g.xp.attr("clip")(low + nb::int_(1), 0, last);
    // float32 minus int32: the interpolation runs in float64.
    nb::object fraction = scaled - low;
    nb::object r[2] = {plane(low, 0), plane(high, 0)};
    nb::object gr[2] = {plane(low, 1), plane(high, 1)};
    nb::object b[2] = {plane(low, 2), plane(high, 2)};
    nb::object fr = column(plane(fraction, 0)), fg = column(plane(fraction, 1)),
               fb = column(plane(fraction, 2));

    auto val = [&](int i, int j, int k) { return entries(g, r[i], gr[j], b[k]); };
    nb::object val00 = lerp(val(0, 0, 0), val(1, 0, 0), fr);
    nb::object val01 = lerp(val(0, 0, 1), val(1, 0, 1), fr);
    nb::object val10 = lerp(val(0, 1, 0), val(1, 1, 0), fr);
    nb::object val11 = lerp(val(0, 1, 1), val(1, 1, 1), fr);
    nb::object val0 = lerp(val00, val10, fg);
    nb::object val1 = lerp(val01, val11, fg);
    return lerp(val0, val1, fb).attr("astype")("float32");
}

// The six tetrahedra of a cell, chosen from the fractions with the same tests
// and tie-breaks as the tetrahedral kernel.
struct Tetrahedra {
    nb::object case_mask[6];

    Tetrahedra(nb::handle xp, nb::handle fx, nb::handle fy, nb::handle fz) {
        nb::object x_gt_y = xp.attr("greater")(fx, fy), y_gt_z = xp.attr("greater")(fy, fz);
        nb::object x_gt_z = xp.attr("greater")(fx, fz), z_gt_y = xp.attr("greater")(fz, fy);
        nb::object z_gt_x = xp.attr("greater")(fz, fx);
        nb::object not_x_gt_y = ~x_gt_y, not_y_gt_z = ~y_gt_z, not_z_gt_y = ~z_gt_y;
        case_mask[0] = x_gt_y & y_gt_z;                    // dx > dy > dz
        case_mask[1] = x_gt_y & not_y_gt_z & x_gt_z;       // dx > dz >= dy
        case_mask[2] = x_gt_y & not_y_gt_z & ~x_gt_z;      // dz >= dx > dy
        case_mask[3] = not_x_gt_y & z_gt_y;                // dz > dy >= dx
        case_mask[4] = not_x_gt_y & not_z_gt_y & z_gt_x;   // dy >= dz > dx
        case_mask[5] = not_x_gt_y & not_z_gt_y & ~z_gt_x;  // dy >= dx >= dz
    }

    nb::object any(int a, int b) const { return case_mask[a] | case_mask[b]; }
    // The axis with the largest, middle and smallest fraction (0 red, 1 green, 2 blue).
    nb::object first(int axis) const { return axis == 0 ? any(0, 1) : axis == 1 ? any(4, 5) : any(2, 3); }
    nb::object middle(int axis) const { return axis == 0 ? any(2, 5) : axis == 1 ? any(0, 3) : any(1, 4); }
    nb::object last(int axis) const { return axis == 0 ? any(3, 4) : axis == 1 ? any(1, 2) : any(0, 5); }
};

// The fraction of the axis for which `is_axis(k)` holds, per pixel.
template <class Pick>
nb::object pick_fraction(nb::handle xp, Pick is_axis, const nb::object (&f)[3]) {
    return xp.attr("where")(is_axis(0), f[0], xp.attr("where")(is_axis(1), f[1], f[2]));
}

nb::object tetrahedral_array(const Grading& g) {
    const long long last = g.size - 1;
    // Clamped just below the last index, so floor and ceil stay within the table.
    nb::object scaled = g.xp.attr("clip")(g.image * nb::int_(last), 0, static_cast<double>(last) - 1e-05);
    nb::object floor_index = table_index(g, "floor", scaled);
    nb::object ceil_index = table_index(g, "ceil", scaled);
    nb::object weights = scaled - floor_index;
    const nb::object f[3] = {plane(weights, 0), plane(weights, 1), plane(weights, 2)};
    Tetrahedra t(g.xp, f[0], f[1], f[2]);

    nb::object lo[3], hi[3], a[3], b[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = plane(floor_index, k);
        hi[k] = plane(ceil_index, k);
        nb::object step = hi[k] - lo[k];
        a[k] = lo[k] + t.first(k) * step;  // one step along the largest fraction
        b[k] = hi[k] - t.last(k) * step;   // every step but the smallest
    }
    nb::object largest = pick_fraction(g.xp, [&](int k) { return t.first(k); }, f);
    nb::object middle = pick_fraction(g.xp, [&](int k) { return t.middle(k); }, f);
    nb::object smallest = pick_fraction(g.xp, [&](int k) { return t.last(k); }, f);

    nb::object w0 = column(nb::int_(1) - largest), w1 = column(largest - middle);
    nb::object w2 = column(middle - smallest), w3 = column(smallest);
    nb::object graded = w0 * entries(g, lo[0], lo[1], lo[2]) + w1 * entries(g, a[0], a[1], a[2]) +
                        w2 * entries(g, b[0], b[1], b[2]) + w3 * entries(g, hi[0], hi[1], hi[2]);
    return graded.attr("astype")("float32");
}

// Runs `steps`; an error of the ordinary exception class is announced on
// standard output as "Error cubegrade: <text>" and raised again unchanged.
nb::object announcing_failures(const std::function<nb::object()>& steps) {
    auto announce = [](const nb::python_error& e) {
        if (e.matches(PyExc_Exception))
            nb::module_::import_("builtins").attr("print")("Error cubegrade: " + qv::str_of(e.value()));
    };
    try {
        return steps();
    } catch (nb::python_error& e) {
        announce(e);
        throw;
    } catch (...) {
        qv::restore_current_exception();
        nb::python_error e;
        announce(e);
        throw e;
    }
}

nb::object grade_with_array_operations(nb::handle module, qv::CallArgs& a) {
    qv::require_exact(a[2], "interpolation", &PyLong_Type);
    return announcing_failures([&] {
        Grading g = prepare(module, a[0], a[1], a[2]);
        return g.interpolation == Interpolation::trilinear ? trilinear_array(g) : tetrahedral_array(g);
    });
}

// ---- docstrings --------------------------------------------------------------

const char* const kKernelDoc =
    "Grade an RGB image through a 3D lookup table.\n"
    "\n"
    "Args:\n"
    "    image: (height, width, 3) array in R, G, B order of any element type\n"
    "        to_float32 accepts (uint8, uint16, float16, float32, float64); it is\n"
    "        scaled and clipped to 0..1 as to_float32 does, so 0..1 spans the table\n"
    "        from its first to its last entry.\n"
    "    lut: float32 array of shape (N, N, N, 3), N >= 2, indexed red, green,\n"
    "        blue, channel (read_lut gives one); the same array kind as `image`.\n"
    "    interpolation: 0 trilinear, 1 tetrahedral.\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) array of the same kind: the table\n"
    "    interpolated at each pixel's colour, not clipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3) or of a supported element\n"
    "        type; `lut` is not float32 (N, N, N, 3) with N >= 2; `interpolation`\n"
    "        is neither 0 nor 1; the image or table is too large for one launch.\n"
    "    TypeError: `interpolation` is not exactly an int; `image` and `lut` are\n"
    "        not both NumPy or both CuPy arrays.\n"
    "\n"
    "Example:\n"
    "    >>> lut = read_lut(\"look.cube\")\n"
    "    >>> graded = cubegrade(bgr_to_rgb(frame), lut, interpolation=1)\n";

const char* const kArrayDoc =
    "Grade an RGB image through a 3D lookup table with array operations.\n"
    "\n"
    "The same result as cubegrade (to float32 rounding), computed with the array\n"
    "library's own operations instead of one kernel; slower. A failure is also\n"
    "printed to standard output as \"Error cubegrade: <message>\" before it is raised.\n"
    "\n"
    "Args:\n"
    "    image: (height, width, 3) array in R, G, B order of any element type\n"
    "        to_float32 accepts (uint8, uint16, float16, float32, float64); it is\n"
    "        scaled and clipped to 0..1 as to_float32 does, so 0..1 spans the table\n"
    "        from its first to its last entry.\n"
    "    lut: float32 array of shape (N, N, N, 3), N >= 2, indexed red, green,\n"
    "        blue, channel (read_lut gives one); the same array kind as `image`.\n"
    "    interpolation: 0 trilinear, 1 tetrahedral.\n"
    "\n"
    "Returns:\n"
    "    A new float32 (height, width, 3) array of the same kind, not clipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is not (height, width, 3) or of a supported element\n"
    "        type; `lut` is not float32 (N, N, N, 3) with N >= 2; `interpolation`\n"
    "        is neither 0 nor 1; the image or table is too large for one launch.\n"
    "    TypeError: `interpolation` is not exactly an int; `image` and `lut` are\n"
    "        not both NumPy or both CuPy arrays.\n";

}  // namespace

QV_MODULE(cubegrade, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    qv::import_from(m, "..utils.elemkind", {"to_float32"});

    nb::object module = m;
    Kernels kernels{QV_KERNEL(lut_trilinear_kernel, validate_trilinear),
                    QV_KERNEL(lut_tetrahedral_kernel, validate_tetrahedral)};
    const std::vector<qv::Param> params = {qv::param("image"), qv::param("lut"),
                                           qv::param("interpolation", 0)};

    nb::object own_to_float32 = m.attr("to_float32");
    qv::def(m, {"cubegrade", "", kKernelDoc, params, {}}, [kernels, module, own_to_float32](qv::CallArgs& a) {
        return grade_with_kernel(kernels, module, own_to_float32, a);
    });
    QV_BIND_KERNEL_OBJECT(m, lut_trilinear_kernel, kernels.trilinear);
    QV_BIND_KERNEL_OBJECT(m, lut_tetrahedral_kernel, kernels.tetrahedral);
    qv::def(m, {"cubegrade_cp", "", kArrayDoc, params, {}},
            [module](qv::CallArgs& a) { return grade_with_array_operations(module, a); });
}
