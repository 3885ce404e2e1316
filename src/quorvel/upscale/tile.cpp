// Tiling and merging: lets an upscaler that takes a limited (or fixed) input
// size work on a larger image. The image is padded at the bottom and right by
// reflection so that a grid of overlapping square tiles covers it exactly, the
// tiles are cut as views of the padded copy, and the upscaled tiles are
// blended back into one image with a weight map, cropped to the upscaled size
// of the unpadded image. Two helpers pack tiles into one batch tensor for a
// PyTorch network and unpack a batch into tiles.
//
// The grid: with tile size t and overlap o the tile origins lie at 0, s, 2s,
// ... (s = t - o) for every origin with origin + t inside the padded size, row
// by row. Padding makes the padded size minus o a multiple of s, so the last
// tiles end at the padded border. An image no longer than the overlap on a
// side pads to no whole tile; it is refused rather than cut into no tiles.
//
// NumPy images pad in one parallel copy and NumPy tiles merge in one parallel
// pass per tile with the GIL released (src/core/upscale/tile); both give the bits of the
// array steps that CuPy images run on the array objects: float32 tile values
// clipped to [0, 1] times the float64 weight, added into float32 accumulators,
// then divided by the float32 weight sums where they are positive (pixels no
// tile covers stay zero), so tiles of one value merge back to that value.
#include <nanobind/nanobind.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/image/shapes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "upscale/tile/host.h"

namespace nb = nanobind;

namespace {

const char* const kArrayText = "cp.ndarray";
const char* const kTilesText = "list[cp.ndarray]";
const char* const kShapeText = "tuple[int, int, int]";

struct Module {
    nb::object self;         // the module, for names looked up at call time
    nb::object own_float32;  // the package's to_float32, bound at import
};

// ---- Python numbers ----------------------------------------------------------------

nb::object checked(PyObject* result) {
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

nb::object py_sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object py_mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object py_mod(nb::handle a, nb::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
nb::object py_floordiv(nb::handle a, nb::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
nb::object py_pow(nb::handle a, nb::handle b) { return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
nb::object py_neg(nb::handle a) { return checked(PyNumber_Negative(a.ptr())); }

bool py_equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

void add_in_place(nb::handle target, nb::handle value) {
    // `target += value` on an array view writes into the array it views.
    checked(PyNumber_InPlaceAdd(target.ptr(), value.ptr()));
}

nb::object span(long long start, long long size) {
    return nb::slice(nb::int_(start), nb::int_(start + size), nb::none());
}

nb::object square(long long y, long long x, long long size) {
    return nb::make_tuple(span(y, size), span(x, size));
}

// ---- the grid ------------------------------------------------------------------------

// The values of range(0, stop, step), with range's ValueError for a zero step.
std::vector<long long> grid_starts(long long stop, long long step) {
    if (step == 0) qv::raise_value_error("range() arg 3 must not be zero");
    std::vector<long long> starts;
    for (long long v = 0; step > 0 ? v < stop : v > stop; v += step) {
        starts.push_back(v);
        if (step > 0 ? v > LLONG_MAX - step : v < LLONG_MIN - step) break;
    }
    return starts;
}

struct Grid {
    std::vector<long long> ys, xs;
    std::size_t count() const { return ys.size() * xs.size(); }
};

// The tile origins over a padded height and width (row-major order).
Grid tile_grid(long long height, long long width, long long size, long long step) {
    return Grid{grid_starts(height - size + 1, step), grid_starts(width - size + 1, step)};
}

// ---- sizes ---------------------------------------------------------------------------

// The tile size and overlap of a grid: the overlap may not be negative and
// must be smaller than the tile. Equal sizes are left to the caller: the
// padding arithmetic divides by their zero difference.
void require_overlap_below_tile(long long tile_size, long long overlap, bool allow_equal) {
    if (overlap < 0) qv::raise_value_error("overlap must not be negative, got " + std::to_string(overlap));
    if (overlap > tile_size || (overlap == tile_size && !allow_equal))
        qv::raise_value_error("overlap must be smaller than tile_size, got overlap " +
                              std::to_string(overlap) + " and tile_size " + std::to_string(tile_size));
}

// ---- weights ---------------------------------------------------------------------------

// The (size, size) float64 weight plane, computed by the array library `xp`:
// exp(-d^2 / (2 sigma^2)) over coordinates from -1 to 1, normalised to sum 1.
nb::object weight_plane(nb::handle xp, nb::handle size, nb::handle sigma) {
    nb::object line = xp.attr("linspace")(-1, 1, size);
    std::vector<nb::object> planes = qv::unpack(xp.attr("meshgrid")(line, line), 2);
    nb::object x = planes[0], y = planes[1];
    nb::object d = xp.attr("sqrt")(x * x + y * y);
    nb::object denominator = py_mul(nb::float_(2.0), py_pow(sigma, nb::int_(2)));
    nb::object gaussian = xp.attr("exp")(py_neg(qv::divide(py_pow(d, nb::int_(2)), denominator)));
    return qv::divide(gaussian, xp.attr("sum")(gaussian));
}

nb::object with_channel_axis(nb::handle plane) {
    nb::object all = qv::full_slice();
    return plane[nb::make_tuple(all, all, nb::none())];
}

bool py_positive(nb::handle value) {
    int result = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

nb::object gaussian_weights(nb::handle xp, nb::handle size, nb::handle sigma) {
    if (!py_positive(sigma)) qv::raise_value_error("sigma must be positive, got " + qv::str_of(sigma));
    return with_channel_axis(weight_plane(xp, size, sigma));
}

// ---- padding ---------------------------------------------------------------------------

// Rows (or columns) to add so that `size` - `overlap` becomes a multiple of
// `step` (floor modulo: the remainder takes the sign of the step); none when
// it already is one.
nb::object pad_amount(nb::handle size, nb::handle overlap, nb::handle step) {
    nb::object pad = py_sub(step, py_mod(py_sub(size, overlap), step));
    if (py_equal(pad, step)) return nb::int_(0);
    return pad;
}

// The host copy handles exact NumPy arrays of three dimensions and a numeric
// element type, padded by what reflection can supply; everything else goes
// to the array library's pad, which gives its own errors.
bool host_pads(nb::handle image, const std::vector<std::int64_t>& shape, long long pad_h, long long pad_w) {
    if (!Py_IS_TYPE(image.ptr(), reinterpret_cast<PyTypeObject*>(qv::numpy().attr("ndarray").ptr())))
        return false;
    if (shape.size() != 3 || pad_h < 0 || pad_w < 0) return false;
    if ((shape[0] == 0 && pad_h > 0) || (shape[1] == 0 && pad_w > 0)) return false;
    return qv::elem_of_dtype(image.attr("dtype")) != qv::Elem::other;
}

nb::object pad_host(nb::handle image, const std::vector<std::int64_t>& shape, long long pad_h,
                    long long pad_w) {
    qv::HostBuffer in(image);
    nb::object output = qv::numpy().attr("empty")(
        nb::make_tuple(shape[0] + pad_h, shape[1] + pad_w, shape[2]), nb::arg("dtype") = image.attr("dtype"));
    qv::HostBuffer out(output, true);
    tile_host::ReflectPad job;
    job.src = static_cast<const char*>(in.data());
    job.height = shape[0];
    job.width = shape[1];
    job.channels = shape[2];
    job.row_stride = in.stride(0);
    job.pixel_stride = in.stride(1);
    job.channel_stride = in.stride(2);
    job.item = in.itemsize();
    job.dst = static_cast<char*>(out.data());
    job.out_height = shape[0] + pad_h;
    job.out_width = shape[1] + pad_w;
    nb::gil_scoped_release unlocked;
    tile_host::reflect_pad(job);
    return output;
}

nb::object add_padding(nb::handle image, nb::handle patch_size, nb::handle overlap) {
    nb::object xp = qv::array_module_of(image, "input_image");
    nb::object shape = image.attr("shape");
    nb::object step = py_sub(patch_size, overlap);
    nb::object pad_h = pad_amount(shape[0], overlap, step);
    nb::object pad_w = pad_amount(shape[1], overlap, step);
    std::vector<std::int64_t> dims = qv::shape_of(image);
    long long ph = qv::index_value(pad_h), pw = qv::index_value(pad_w);
    if (host_pads(image, dims, ph, pw)) return pad_host(image, dims, ph, pw);
    nb::object pairs =
        nb::make_tuple(nb::make_tuple(0, pad_h), nb::make_tuple(0, pad_w), nb::make_tuple(0, 0));
    return xp.attr("pad")(image, pairs, nb::arg("mode") = "reflect");
}

// ---- tiling ----------------------------------------------------------------------------

// An image no longer than the overlap on a side pads to less than one tile:
// refused with the side that is too short.
void require_whole_tiles(nb::handle image, const Grid& grid, long long tile_size, long long overlap) {
    const char* side = grid.ys.empty() ? "height" : grid.xs.empty() ? "width" : nullptr;
    if (side == nullptr) return;
    nb::object length = image.attr("shape")[grid.ys.empty() ? 0 : 1];
    qv::raise_value_error("input_image " + std::string(side) + " " + qv::str_of(length) +
                          " is too small for tile_size " + std::to_string(tile_size) + " and overlap " +
                          std::to_string(overlap) + ": each side must be longer than the overlap");
}

nb::object tile_image(const Module& mod, nb::handle image, nb::handle tile_size, nb::handle overlap) {
    const long long size = qv::index_value(tile_size);
    require_overlap_below_tile(size, qv::index_value(overlap), true);
    nb::object padded =
        mod.self.attr("add_padding")(image, nb::arg("patch_size") = tile_size, nb::arg("overlap") = overlap);
    nb::object shape = padded.attr("shape");
    std::vector<nb::object> dims = qv::unpack(shape, 3);
    Grid grid = tile_grid(qv::index_value(dims[0]), qv::index_value(dims[1]), size,
                          qv::index_value(py_sub(tile_size, overlap)));
    require_whole_tiles(image, grid, size, qv::index_value(overlap));
    std::vector<nb::object> columns;
    for (long long x : grid.xs) columns.push_back(span(x, size));
    nb::list tiles;
    for (long long y : grid.ys) {
        nb::object rows = span(y, size);
        for (const nb::object& cols : columns) tiles.append(padded[nb::make_tuple(rows, cols)]);
    }
    return nb::make_tuple(tiles, shape);
}

// ---- merging ---------------------------------------------------------------------------

struct Merge {
    nb::object original_h, original_w;  // the crop, in upscaled pixels
    nb::object padded_shape;            // upscaled (height, width, channels)
    long long height = 0, width = 0, channels = 0;
    long long size = 0;  // upscaled tile size T
    nb::object size_value, sigma;
    Grid grid;
};

// The first three items of a shape tuple; fewer is an error.
std::vector<nb::object> shape_items(nb::handle shape, const char* name) {
    const Py_ssize_t count = PyTuple_GET_SIZE(shape.ptr());
    if (count < 3)
        qv::raise_value_error(std::string(name) + " must hold (height, width, channels), got " +
                              qv::str_of(shape));
    return {nb::borrow(PyTuple_GET_ITEM(shape.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(shape.ptr(), 1)),
            nb::borrow(PyTuple_GET_ITEM(shape.ptr(), 2))};
}

// The three items as integers, none negative.
std::vector<long long> shape_sizes(const std::vector<nb::object>& items, nb::handle shape, const char* name) {
    std::vector<long long> sizes;
    for (const nb::object& item : items) sizes.push_back(qv::index_value(item));
    for (long long size : sizes)
        if (size < 0)
            qv::raise_value_error(std::string(name) + " must not hold negative sizes, got " +
                                  qv::str_of(shape));
    return sizes;
}

// The unpadded image lies inside the padded one, and the padded one holds at
// least one whole tile on each side (else no tile would be merged).
void require_fitting_shapes(const std::vector<long long>& original, const std::vector<long long>& padded,
                            nb::handle original_shape, nb::handle padded_shape, long long tile_size) {
    const char* const sides[] = {"height", "width"};
    for (int i = 0; i < 2; ++i) {
        if (original[i] > padded[i])
            qv::raise_value_error("original_shape " + std::string(sides[i]) + " " +
                                  std::to_string(original[i]) + " is larger than padded_shape " + sides[i] +
                                  " " + std::to_string(padded[i]) + ": original_shape " +
                                  qv::str_of(original_shape) + ", padded_shape " + qv::str_of(padded_shape));
        if (padded[i] < tile_size)
            qv::raise_value_error("padded_shape " + std::string(sides[i]) + " " + std::to_string(padded[i]) +
                                  " is smaller than tile_size " + std::to_string(tile_size) +
                                  ": no tile fits in padded_shape " + qv::str_of(padded_shape));
    }
}

Merge plan_merge(const qv::CallArgs& a) {
    nb::handle scale = a[3];
    std::vector<nb::object> original = shape_items(a[1], "original_shape");
    std::vector<nb::object> padded = shape_items(a[2], "padded_shape");
    const long long tile_size = qv::index_value(a[4]);
    require_overlap_below_tile(tile_size, qv::index_value(a[5]), false);
    Merge m;
    m.size_value = py_mul(a[4], scale);
    nb::object overlap = py_mul(a[5], scale);
    m.size = qv::index_value(m.size_value);
    if (m.size < 4)
        qv::raise_value_error(
            "tile_size x scale must be at least 4 for a weight map with a positive sigma, got " +
            qv::str_of(m.size_value));
    m.sigma = py_floordiv(m.size_value, nb::int_(4));
    require_fitting_shapes(shape_sizes(original, a[1], "original_shape"),
                           shape_sizes(padded, a[2], "padded_shape"), a[1], a[2], tile_size);
    m.original_h = py_mul(original[0], scale);
    m.original_w = py_mul(original[1], scale);
    m.padded_shape = nb::make_tuple(py_mul(padded[0], scale), py_mul(padded[1], scale), padded[2]);
    m.height = qv::index_value(m.padded_shape[0]);
    m.width = qv::index_value(m.padded_shape[1]);
    m.channels = qv::index_value(padded[2]);
    m.grid = tile_grid(m.height, m.width, m.size, qv::index_value(py_sub(m.size_value, overlap)));
    return m;
}

const char* kind_text(qv::ArrayKind kind) { return kind == qv::ArrayKind::host ? "NumPy" : "CuPy"; }

// The element types to_float32 converts, named as str() gives them (so in
// native byte order).
bool float32_convertible(nb::handle dtype) {
    const std::string name = qv::str_of(dtype);
    return name == "float32" || name == "uint8" || name == "uint16" || name == "float16" || name == "float64";
}

// The list holds one tile per grid place: a missing tile would leave its
// place unblended and an extra one would be dropped unseen.
void require_tile_count(const nb::tuple& tiles, const qv::CallArgs& a, const Merge& m) {
    const std::size_t given = nb::len(tiles);
    if (given == m.grid.count()) return;
    qv::raise_value_error(
        "merge_tiles got " + std::to_string(given) + " tiles, but the grid of padded_shape " +
        qv::str_of(a[2]) + " with tile_size " + qv::str_of(a[4]) + " and overlap " + qv::str_of(a[5]) +
        " needs " + std::to_string(m.grid.count()) + " (" + std::to_string(m.grid.ys.size()) + " rows of " +
        std::to_string(m.grid.xs.size()) + "), in the order tile_image gave them");
}

// Every tile must be an array of the same kind as the first, of shape
// (T, T, channels) and of an element type to_float32 converts; checked before
// anything is accumulated.
void check_tiles(const nb::tuple& tiles, const Merge& m) {
    const std::vector<std::int64_t> expected{m.size, m.size, m.channels};
    qv::ArrayKind first = qv::ArrayKind::other;
    for (std::size_t i = 0; i < m.grid.count(); ++i) {
        nb::handle tile = PyTuple_GET_ITEM(tiles.ptr(), i);
        const std::string name = "tile " + std::to_string(i);
        qv::ArrayKind kind = qv::kind_of(tile);
        if (kind == qv::ArrayKind::other)
            qv::raise_type_error(name + " must be a NumPy or CuPy array, got " + qv::tp_name_of(tile));
        if (i == 0) first = kind;
        if (kind != first)
            qv::raise_type_error(name + " is a " + kind_text(kind) + " array but tile 0 is a " +
                                 kind_text(first) + " array; array kinds cannot be mixed in one call");
        std::vector<std::int64_t> shape = qv::shape_of(tile);
        if (shape != expected)
            qv::raise_value_error(name + " has shape " + qv::shape_text(shape) + ", expected " +
                                  qv::shape_text(expected) +
                                  " (tile_size x scale and the channels of padded_shape)");
        nb::object dtype = tile.attr("dtype");
        if (!float32_convertible(dtype))
            qv::raise_value_error(name + " has element type " + qv::str_of(dtype) +
                                  "; expected float32, uint8, uint16, float16 or float64");
    }
}

// The array library of the result: the tiles' own, else the default one.
nb::object merge_library(const nb::tuple& tiles) {
    if (nb::len(tiles) > 0) {
        nb::handle first = PyTuple_GET_ITEM(tiles.ptr(), 0);
        if (qv::kind_of(first) != qv::ArrayKind::other) return qv::array_module_of(first);
    }
    return qv::default_array_module();
}

nb::object crop(nb::handle merged, const Merge& m) {
    return merged[nb::make_tuple(nb::slice(nb::none(), m.original_h, nb::none()),
                                 nb::slice(nb::none(), m.original_w, nb::none()))];
}

// The array steps, on the array objects (CuPy, or tiles read through a
// replaced to_float32).
nb::object merge_steps(const Module& mod, nb::handle xp, const nb::tuple& tiles, const Merge& m) {
    nb::object merged = xp.attr("zeros")(m.padded_shape, nb::arg("dtype") = xp.attr("float32"));
    nb::object sums = xp.attr("zeros")(m.padded_shape, nb::arg("dtype") = xp.attr("float32"));
    nb::object weights = gaussian_weights(xp, m.size_value, m.sigma);
    nb::object to_float32 = mod.self.attr("to_float32");
    std::size_t index = 0;
    for (long long y : m.grid.ys)
        for (long long x : m.grid.xs) {
            nb::object tile = to_float32(nb::handle(PyTuple_GET_ITEM(tiles.ptr(), index++)));
            nb::object weighted = tile * weights;
            nb::object where = square(y, x, m.size);
            add_in_place(merged[where], weighted);
            add_in_place(sums[where], weights);
        }
    // Pixels no tile covers hold zero sums and zero values: divided by one.
    nb::object covered = checked(PyObject_RichCompare(sums.ptr(), nb::int_(0).ptr(), Py_GT));
    merged = qv::divide(merged, xp.attr("where")(covered, sums, 1));
    return crop(merged, m);
}

// NumPy tiles converted as the package's to_float32 does: one pass per tile.
nb::object merge_host(const nb::tuple& tiles, const Merge& m) {
    nb::module_ np = qv::numpy();
    nb::object merged = np.attr("zeros")(m.padded_shape, nb::arg("dtype") = "float32");
    nb::object sums = np.attr("zeros")(nb::make_tuple(m.height, m.width), nb::arg("dtype") = "float32");
    nb::object weights = np.attr("ascontiguousarray")(weight_plane(np, m.size_value, m.sigma));
    qv::HostBuffer merged_buf(merged, true), sums_buf(sums, true), weights_buf(weights);

    tile_host::MergeJob job;
    job.merged = static_cast<float*>(merged_buf.data());
    job.sums = static_cast<float*>(sums_buf.data());
    job.height = m.height;
    job.width = m.width;
    job.channels = m.channels;
    job.size = m.size;
    job.weights = static_cast<const double*>(weights_buf.data());
    std::vector<qv::HostBuffer> buffers;
    buffers.reserve(m.grid.count());
    std::size_t index = 0;
    const std::vector<std::int64_t> dims{m.size, m.size, m.channels};
    for (long long y : m.grid.ys)
        for (long long x : m.grid.xs) {
            buffers.emplace_back(nb::handle(PyTuple_GET_ITEM(tiles.ptr(), index++)));
            job.tiles.push_back({qv::describe_rows(buffers.back(), dims, false), y, x});
        }
    {
        nb::gil_scoped_release unlocked;
        tile_host::merge(job);
    }
    return crop(merged, m);
}

nb::object merge_tiles(const Module& mod, const qv::CallArgs& a) {
    Merge m = plan_merge(a);
    // The tiles as the call found them: a replaced to_float32, or a tile's
    // attributes, may change the caller's list while the merge runs.
    PyObject* snapshot = PySequence_Tuple(a[0].ptr());
    if (snapshot == nullptr) throw nb::python_error();
    nb::tuple tiles = nb::steal<nb::tuple>(snapshot);
    require_tile_count(tiles, a, m);
    check_tiles(tiles, m);
    nb::object xp = merge_library(tiles);
    const bool fused = xp.is(qv::numpy()) && mod.self.attr("to_float32").is(mod.own_float32);
    if (fused) return merge_host(tiles, m);
    return merge_steps(mod, xp, tiles, m);
}

// ---- batches ---------------------------------------------------------------------------

nb::object to_batch(const Module& mod, nb::handle tiles) {
    nb::list batch;
    for (nb::handle tile : tiles) {
        nb::object converted = mod.self.attr("to_float32")(tile);
        batch.append(mod.self.attr("to_tensor")(converted));
    }
    return mod.self.attr("torch").attr("cat")(batch, nb::arg("dim") = 0);
}

// A batch is (N, C, H, W): one (C, H, W) item per tile.
void require_batch_shape(nb::handle shape) {
    std::vector<std::int64_t> dims;
    for (nb::handle size : shape) dims.push_back(qv::index_value(size));
    if (dims.size() != 4)
        qv::raise_value_error("batch must have four dimensions (N, C, H, W), got shape " +
                              qv::shape_text(dims));
}

nb::object batch_to_tile(const Module& mod, nb::handle batch) {
    nb::list tiles;
    nb::object shape = batch.attr("shape");
    require_batch_shape(shape);
    const long long count = qv::index_value(shape[0]);
    for (long long i = 0; i < count; ++i) tiles.append(mod.self.attr("to_cupy")(batch[nb::int_(i)]));
    return tiles;
}

// ---- docstrings --------------------------------------------------------------

const char* const kToBatchDoc =
    "Pack a list of (t, t, C) tiles into one (N, C, t, t) float32 tensor.\n"
    "\n"
    "Args:\n"
    "    tiles: a list (exactly a list) of (t, t, C) NumPy or CuPy arrays of one\n"
    "        size, any element type to_float32 accepts.\n"
    "\n"
    "Returns:\n"
    "    A new float32 PyTorch tensor of shape (len(tiles), C, t, t), tiles in list\n"
    "    order, values clipped to 0..1 by to_float32; on the tiles' device (the CPU\n"
    "    in host mode).\n"
    "\n"
    "Raises:\n"
    "    TypeError: `tiles` is not exactly a list.\n"
    "    ValueError: a tile's element type is not supported, or the list is empty.\n"
    "    RuntimeError: PyTorch cannot stack the tiles (their shapes differ).\n";

const char* const kBatchToTileDoc =
    "Unpack an (N, C, H, W) batch tensor into a list of (H, W, C) arrays.\n"
    "\n"
    "Args:\n"
    "    batch: a PyTorch tensor of shape (N, C, H, W) with C, H and W above 1.\n"
    "\n"
    "Returns:\n"
    "    A new list of N device arrays (CuPy, or NumPy in host mode), each an\n"
    "    (H, W, C) view sharing the batch tensor's memory.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the batch does not have four dimensions.\n"
    "    RuntimeError: PyTorch refuses an item (C, H or W of 1).\n"
    "    AttributeError: `batch` has no shape.\n";

const char* const kTileImageDoc =
    "Pad an image by reflection and cut it into overlapping square tiles.\n"
    "\n"
    "The image is padded at the bottom and right (add_padding) so that tiles of\n"
    "tile_size with origins every tile_size - overlap pixels cover it exactly; the\n"
    "tiles are cut row by row, left to right.\n"
    "\n"
    "Args:\n"
    "    input_image: (height, width, channels) NumPy or CuPy array, any element\n"
    "        type.\n"
    "    tile_size: tile side in pixels, exactly an int.\n"
    "    overlap: pixels shared by neighbouring tiles, exactly an int.\n"
    "\n"
    "Returns:\n"
    "    (tiles, padded_shape): a list of (tile_size, tile_size, channels) views of\n"
    "    a new padded array (same element type, values unchanged), and that\n"
    "    array's shape (padded_height, padded_width, channels), which merge_tiles\n"
    "    takes.\n"
    "\n"
    "Raises:\n"
    "    ValueError: overlap is negative or larger than tile_size; a side of the\n"
    "        image is not longer than the overlap (no tile would cover it); the\n"
    "        image is not 3-dimensional.\n"
    "    ZeroDivisionError: tile_size equals overlap (the step between tiles is\n"
    "        zero).\n"
    "    TypeError: tile_size or overlap is not exactly an int, or the image is\n"
    "        not a NumPy or CuPy array.\n"
    "\n"
    "Example:\n"
    "    >>> work = to_float32(frame)           # networks take float32 in 0..1\n"
    "    >>> tiles, padded_shape = tile_image(work, tile_size=128, overlap=16)\n"
    "    >>> upscaled = upscaler.get(tiles)             # one x4 result per tile\n"
    "    >>> image = merge_tiles(upscaled, frame.shape, padded_shape, 4, 128, 16)\n";

const char* const kAddPaddingDoc =
    "Pad an image by reflection so that a tile grid covers it exactly.\n"
    "\n"
    "Rows are added at the bottom and columns at the right, mirroring the image\n"
    "about its last row and column, until height - overlap and width - overlap\n"
    "are multiples of patch_size - overlap; none are added where they already are.\n"
    "\n"
    "Args:\n"
    "    input_image: (height, width, channels) NumPy or CuPy array, any element\n"
    "        type.\n"
    "    patch_size: tile side in pixels, exactly an int.\n"
    "    overlap: pixels shared by neighbouring tiles, exactly an int.\n"
    "\n"
    "Returns:\n"
    "    A new array of the image's kind and element type, of shape\n"
    "    (padded_height, padded_width, channels).\n"
    "\n"
    "Raises:\n"
    "    ZeroDivisionError: patch_size equals overlap (the step between tiles is\n"
    "        zero).\n"
    "    ValueError: the image is not 3-dimensional.\n"
    "    TypeError: patch_size or overlap is not exactly an int, or the image is\n"
    "        not a NumPy or CuPy array.\n"
    "    IndexError: the image has fewer than two dimensions.\n";

const char* const kMergeTilesDoc =
    "Blend upscaled tiles back into one image.\n"
    "\n"
    "Each tile is converted with to_float32 (so clipped to 0..1), weighted with\n"
    "create_gaussian_weights(T, T // 4) for T = tile_size x scale, and added at its\n"
    "grid place; the sums are divided by the summed weights where any were added\n"
    "(a flat image merges back to its value) and the result cut to the upscaled\n"
    "size of the unpadded image.\n"
    "\n"
    "Args:\n"
    "    tiles: a list (exactly a list) of (T, T, channels) arrays of one kind, in\n"
    "        the order tile_image gave the unscaled tiles; any element type\n"
    "        to_float32 accepts; exactly as many as the grid has places.\n"
    "    original_shape: shape of the image before padding, (height, width,\n"
    "        channels), exactly a tuple.\n"
    "    padded_shape: the padded shape tile_image returned, exactly a tuple.\n"
    "    scale: the upscaler's integer factor, exactly an int.\n"
    "    tile_size: the tile_size given to tile_image (unscaled), exactly an int.\n"
    "    overlap: the overlap given to tile_image (unscaled), exactly an int.\n"
    "\n"
    "Returns:\n"
    "    A float32 array of shape (height x scale, width x scale, channels) of the\n"
    "    tiles' kind, values in 0..1: a view of the top-left part of a new merged\n"
    "    array.\n"
    "\n"
    "Raises:\n"
    "    ValueError: tile_size x scale is below 4; overlap is negative or not\n"
    "        smaller than tile_size; a shape tuple holds fewer than three items\n"
    "        or a negative one; original_shape is larger than padded_shape, or\n"
    "        padded_shape holds no whole tile; the list holds fewer or more tiles\n"
    "        than the grid; a tile has the wrong shape or element type.\n"
    "    TypeError: an argument is not of its exact type, a tile is not a NumPy\n"
    "        or CuPy array, or the tiles mix NumPy and CuPy arrays.\n"
    "\n"
    "Example:\n"
    "    >>> tiles, padded_shape = tile_image(to_float32(frame), 128, 16)\n"
    "    >>> image = merge_tiles(upscaler.get(tiles), frame.shape, padded_shape,\n"
    "    ...                     4, 128, 16)\n";

const char* const kWeightsDoc =
    "A (size, size, 1) Gaussian weight map that sums to 1.\n"
    "\n"
    "exp(-d^2 / (2 sigma^2)) with d the distance from the centre over coordinates\n"
    "running from -1 to 1 across the map, normalised to sum 1 (not to a peak of\n"
    "1); merge_tiles blends with it.\n"
    "\n"
    "Args:\n"
    "    size: side of the map, exactly an int.\n"
    "    sigma: standard deviation in units of the half side, exactly a positive\n"
    "        int.\n"
    "\n"
    "Returns:\n"
    "    A new float64 array of shape (size, size, 1) of the default kind (CuPy in\n"
    "    device mode, NumPy in host mode).\n"
    "\n"
    "Raises:\n"
    "    ValueError: sigma is not positive, or size is negative.\n"
    "    TypeError: size or sigma is not exactly an int.\n";

void require_int(nb::handle value, const char* name) { qv::require_exact(value, name, &PyLong_Type); }

}  // namespace

QV_MODULE(tile, m) {
    qv::init_module(m);
    Module mod;
    mod.self = nb::borrow(m);
    m.attr("cp") = qv::cp_binding();
    qv::import_module(m, "torch");
    qv::import_from(m, "..utils.dlpack", {"to_cupy", "to_tensor"});
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    mod.own_float32 = m.attr("to_float32");

    qv::def(m,
            {"to_batch",
             "",
             kToBatchDoc,
             {qv::param("tiles")},
             {{"tiles", kTilesText}, {"return", "torch.Tensor"}}},
            [mod](qv::CallArgs& a) {
                qv::require_exact(a[0], "tiles", &PyList_Type);
                return to_batch(mod, a[0]);
            });

    qv::def(m,
            {"batch_to_tile",
             "",
             kBatchToTileDoc,
             {qv::param("batch")},
             {{"batch", "torch.Tensor"}, {"return", kTilesText}}},
            [mod](qv::CallArgs& a) { return batch_to_tile(mod, a[0]); });

    qv::def(m,
            {"tile_image",
             "",
             kTileImageDoc,
             {qv::param("input_image"), qv::param("tile_size", 128), qv::param("overlap", 16)},
             {{"input_image", kArrayText},
              {"tile_size", "int"},
              {"overlap", "int"},
              {"return", "tuple[list[cp.ndarray], tuple]"}}},
            [mod](qv::CallArgs& a) {
                require_int(a[1], "tile_size");
                require_int(a[2], "overlap");
                return tile_image(mod, a[0], a[1], a[2]);
            });

    qv::def(
        m,
        {"add_padding",
         "",
         kAddPaddingDoc,
         {qv::param("input_image"), qv::param("patch_size", 128), qv::param("overlap", 16)},
         {{"input_image", kArrayText}, {"patch_size", "int"}, {"overlap", "int"}, {"return", kArrayText}}},
        [](qv::CallArgs& a) {
            require_int(a[1], "patch_size");
            require_int(a[2], "overlap");
            return add_padding(a[0], a[1], a[2]);
        });

    qv::def(m,
            {"merge_tiles",
             "",
             kMergeTilesDoc,
             {qv::param("tiles"), qv::param("original_shape"), qv::param("padded_shape"), qv::param("scale"),
              qv::param("tile_size", 128), qv::param("overlap", 16)},
             {{"tiles", kTilesText},
              {"original_shape", kShapeText},
              {"padded_shape", kShapeText},
              {"scale", "int"},
              {"tile_size", "int"},
              {"overlap", "int"},
              {"return", kArrayText}}},
            [mod](qv::CallArgs& a) {
                qv::require_exact(a[0], "tiles", &PyList_Type);
                qv::require_exact(a[1], "original_shape", &PyTuple_Type);
                qv::require_exact(a[2], "padded_shape", &PyTuple_Type);
                require_int(a[3], "scale");
                require_int(a[4], "tile_size");
                require_int(a[5], "overlap");
                return merge_tiles(mod, a);
            });

    qv::def(m,
            {"create_gaussian_weights",
             "",
             kWeightsDoc,
             {qv::param("size"), qv::param("sigma")},
             {{"size", "int"}, {"sigma", "int"}, {"return", kArrayText}}},
            [](qv::CallArgs& a) {
                require_int(a[0], "size");
                require_int(a[1], "sigma");
                return gaussian_weights(qv::default_array_module(), a[0], a[1]);
            });

    m.attr("__test__") = nb::dict();
}
