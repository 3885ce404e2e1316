// The face detector: a single-stage multi-stride detection network compiled
// as a TensorRT engine, run through the support library's runner pattern.
// `get` letterboxes a BGR frame into the top-left of the network input,
// decodes the heads, suppresses overlapping candidates, optionally keeps the
// largest or most central faces and cuts an aligned crop per face.
//
// Head layouts by number of engine outputs (scores, box distances, landmark
// offsets; each group in stride order):
//    6: strides 8, 16, 32, two anchors per cell, no landmarks
//    9: the same with landmarks
//   10: strides 8 to 128, one anchor per cell, no landmarks
//   15: the same with landmarks
// Set-up refuses an engine whose maps do not have the rows its layout and
// input size give ((rows, C), or (1, rows, C) with a leading batch axis).
//
// NumPy maps are decoded in one pass per stride level and NumPy candidates
// suppressed in C++ (src/core/face/facelocate), with the float32 arithmetic
// of the array steps; CuPy arrays take those array steps. Package functions
// are module attributes read at call time, and the methods call one another
// through the instance, so replaced bindings and overrides are honoured (the
// fused decoding runs only while both decoders are the class's own).
#include <nanobind/nanobind.h>

#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "face/facelocate/decode.h"
#include "face/facelocate/suppress.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/platform.h"
#include "qv/runtime/frames.h"
#include "qv/runtime/prelude.h"
#include "qv/runtime/runner.h"
#include "qv/runtime/sharing.h"

namespace nb = nanobind;
using namespace nb::literals;
using qv::runtime::kFrameText;
using qv::runtime::RunnerSteps;
using qv::runtime::serialised;

namespace {

// Stands for both width and height until set_input_size finds an input tensor with a positive
// height and width in its shape.
constexpr long long kDefaultInputSide = 640;
// Overlap ratio for suppression. In nms_arrays a box survives at a ratio equal to it and is
// dropped above it.
constexpr double kNmsThresh = 0.4;
// Lowest score that get asks forward to keep. The array path compares with >=, so a score of
// exactly 0.5 passes.
constexpr double kDetThresh = 0.5;
constexpr double kInputMean = 0.5;
constexpr double kInputStd = 128.0 / 255.0;
// Bound on the entries anchor_centres stores per detector. Nothing is evicted: once the dict is
// full, centres of new sizes are built again on each call.
constexpr std::size_t kCacheLimit = 100;

// ---- small Python helpers -------------------------------------------------------

nb::object reversed_all() { return nb::slice(nb::none(), nb::none(), nb::int_(-1)); }

bool is_host(nb::handle array) { return qv::kind_of(array) == qv::ArrayKind::host; }

// Gate for the C++ sort and suppression, which read the data through raw float pointers. Host
// arrays of other element types go through array operations instead.
bool is_host_f32(nb::handle array) {
    return is_host(array) && qv::elem_of_dtype(array.attr("dtype")) == qv::Elem::f32;
}

// A double as float32 the way array libraries cast a Python float: values
// beyond float32's range become infinities.
float to_f32(double value) {
    // Converting a double beyond float's range with a plain cast is undefined in C++, so the range
    // is tested first. NaN fails both comparisons and reaches the cast, which keeps it NaN.
    if (value > FLT_MAX) return INFINITY;
    if (value < -FLT_MAX) return -INFINITY;
    return static_cast<float>(value);
}

// Copies C++ indices into a new NumPy array, so the result does not depend on the vector's
// lifetime. An empty vector gives an array of length 0, returned before a buffer is opened on it.
nb::object host_int64(const std::vector<std::int64_t>& values) {
    nb::object out = qv::empty_array(qv::numpy(), {static_cast<std::int64_t>(values.size())}, "int64");
    if (values.empty()) return out;
    qv::HostBuffer buffer(out, true);
    std::copy(values.begin(), values.end(), static_cast<std::int64_t*>(buffer.data()));
    return out;
}

// Indices by descending value, equal values later index first: a stable
// ascending sort reversed.
nb::object descending(nb::handle xp, nb::handle values) {
    // Device arrays are sorted by their own module, so the values never come to the host.
    if (!is_host(values)) return xp.attr("argsort")(values)[reversed_all()];
    // The C++ sort takes one float32 column. Other host input is sorted by NumPy, where
    // kind="stable" is what fixes the order of ties: [0.5, 0.9, 0.5] sorts to indices [0, 2, 1]
    // and reverses to [1, 2, 0].
    if (!is_host_f32(values) || qv::shape_of(values).size() != 1)
        return xp.attr("argsort")(values, "kind"_a = "stable")[reversed_all()];
    // The sort walks consecutive floats from a pointer, while a column cut out of a wider array
    // has gaps between its values. Here such a column is copied into a packed array; one that is
    // packed already is used as it is.
    nb::object packed = qv::numpy().attr("ascontiguousarray")(values);
    qv::HostBuffer in(packed);
    const auto* data = static_cast<const float*>(in.data());
    const auto count = static_cast<std::int64_t>(in.count());
    std::vector<std::int64_t> order;
    {
        // The block works on a raw pointer and a std::vector without touching Python objects,
        // which is the condition for running without the GIL. `packed` and `in` outlive it and
        // keep the memory valid.
        nb::gil_scoped_release unlocked;
        order = facelocate::descending_order(data, count);
    }
    return host_int64(order);
}

// True while `name` on `self` is the class's own method: neither a subclass
// nor the instance replaces it.
bool own_method(nb::handle self, const char* name, nb::handle own) {
    // An entry in the instance's own dict shadows a plain method of the class, so it is looked for
    // first. Objects without a __dict__ go straight to the type lookup.
    nb::object instance_dict = nb::getattr(self, "__dict__", nb::none());
    if (!instance_dict.is_none() && PyDict_Check(instance_dict.ptr()) &&
        PyDict_GetItemString(instance_dict.ptr(), name) != nullptr)
        return false;
    // Looking the name up on the type, not the instance, gives the plain function instead of a new
    // bound method. That makes the identity test below meaningful and also finds a subclass's
    // override.
    nb::object found =
        nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), name));
    // A failed lookup leaves a Python error pending. It is cleared because the answer is simply
    // "not the class's own", and forward then takes the array path.
    if (!found.is_valid()) {
        PyErr_Clear();
        return false;
    }
    return found.is(own);
}

// ---- head layout ------------------------------------------------------------------

struct Layout {
    // Number of stride levels, which is also the distance between groups in the output list: the
    // map of group g at level k is output g * fmc + k. With 9 outputs, fmc is 3 and the box map of
    // stride 16 is output 1 * 3 + 1 = 4.
    int fmc;
    std::vector<int> strides;
    // Anchors per grid cell. Each one has a row of its own in the maps, so it multiplies the row
    // count in level_rows and repeats the centres in anchor_centres.
    int anchors;
    bool kps;
};

// The output count settles the layout because it is the number of levels times the number of
// groups: 6 = 3 x 2, 9 = 3 x 3, 10 = 5 x 2 and 15 = 5 x 3. For another count it returns false and
// leaves `layout` untouched, so callers must test the result before using it.
bool layout_for(std::size_t outputs, Layout& layout) {
    switch (outputs) {
        case 6:
            layout = {3, {8, 16, 32}, 2, false};
            return true;
        case 9:
            layout = {3, {8, 16, 32}, 2, true};
            return true;
        case 10:
            layout = {5, {8, 16, 32, 64, 128}, 1, false};
            return true;
        case 15:
            layout = {5, {8, 16, 32, 64, 128}, 1, true};
            return true;
        default:
            return false;
    }
}

// Rebuilds the layout from the instance's attributes, not from the output count, so values changed
// after set-up take effect in the next forward. A missing attribute raises AttributeError, as
// happens after set-up with an unsupported output count.
Layout layout_of(nb::handle self) {
    Layout layout;
    layout.fmc = static_cast<int>(qv::expect_int(self.attr("fmc")));
    for (nb::handle stride : self.attr("_feat_stride_fpn"))
        layout.strides.push_back(static_cast<int>(qv::expect_int(stride)));
    layout.anchors = static_cast<int>(qv::expect_int(self.attr("_num_anchors")));
    layout.kps = qv::truth(self.attr("use_kps"));
    return layout;
}

nb::list stride_list(const std::vector<int>& strides) {
    nb::list out;
    for (int s : strides) out.append(s);
    return out;
}

// ---- output maps --------------------------------------------------------------------

enum class MapKind { scores, boxes, kps };

// What the rows of a map must be, for messages and checks.
struct MapNeed {
    // Callers fill this by casting the group index, so the enumerators must stay in output order:
    // scores 0, boxes 1, kps 2.
    MapKind kind;
    std::int64_t rows;
    int stride;
    long long input_width, input_height;
};

// Words the expected shape for error messages. The landmark column count is written as 2L because
// the check accepts any positive even number, not just ten.
std::string need_text(const MapNeed& need) {
    std::string rows = std::to_string(need.rows);
    std::string shape = need.kind == MapKind::scores  ? "(" + rows + ", 1) scores"
                        : need.kind == MapKind::boxes ? "(" + rows + ", 4) box distances"
                                                      : "(" + rows + ", 2L) landmark offsets";
    return shape + " for stride " + std::to_string(need.stride) + " on a " +
           std::to_string(need.input_width) + " x " + std::to_string(need.input_height) + " input";
}

// The number of columns of a map that fits `need`, taken as (rows, C) or as
// (1, rows, C); 0 when it does not fit.
std::int64_t fitting_columns(const std::vector<std::int64_t>& shape, const MapNeed& need) {
    std::vector<std::int64_t> rows_cols = shape;
    // The batch axis is dropped from three-dimensional shapes alone, so (1, 12800, 4) is read as
    // (12800, 4), while a two-dimensional map with a single row keeps its first axis.
    if (rows_cols.size() == 3 && rows_cols[0] == 1) rows_cols.erase(rows_cols.begin());
    if (rows_cols.size() != 2 || rows_cols[0] != need.rows) return 0;
    const std::int64_t cols = rows_cols[1];
    switch (need.kind) {
        case MapKind::scores:
            return cols == 1 ? cols : 0;
        case MapKind::boxes:
            return cols == 4 ? cols : 0;
        default:
            // Landmark columns come in x, y pairs, so an odd count cannot be split into points.
            // Zero columns are refused too, and 0 doubles as the "does not fit" result.
            return cols > 0 && cols % 2 == 0 ? cols : 0;
    }
}

// Raises ValueError when the map does not fit and otherwise returns its column count, which
// check_maps uses to compare landmark maps between strides. Just the shape is inspected here; no
// map values are read.
std::int64_t require_map(nb::handle name, nb::handle map, const MapNeed& need) {
    std::vector<std::int64_t> shape = qv::shape_of(map);
    std::int64_t cols = fitting_columns(shape, need);
    if (cols == 0)
        qv::raise_value_error("output '" + qv::str_of(name) + "' has shape " + qv::shape_text(shape) +
                              "; the detector's head needs " + need_text(need));
    return cols;
}

// Rows a level must have: grid cells times anchors, with both divisions rounding down. A 640 x 640
// input with two anchors gives 80 * 80 * 2 = 12800 rows at stride 8, 3200 at stride 16 and 800 at
// stride 32. anchor_centres is given the same rounded cell counts, which keeps centres and map
// rows in step.
std::int64_t level_rows(const Layout& layout, std::size_t level, long long width, long long height) {
    const int s = layout.strides[level];
    return (height / s) * (width / s) * layout.anchors;
}

// Every map against the layout and the input size; landmark maps must agree
// on their column count (the levels are stacked).
void check_maps(const Layout& layout, nb::handle names, nb::handle maps_by_name, long long width,
                long long height) {
    // Without landmarks the third group does not exist, and asking for it would index past the end
    // of the output names.
    const std::size_t groups = layout.kps ? 3 : 2;
    std::int64_t kps_cols = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t k = 0; k < layout.strides.size(); ++k) {
            nb::object name = names[g * layout.fmc + k];
            MapNeed need{static_cast<MapKind>(g), level_rows(layout, k, width, height), layout.strides[k],
                         width, height};
            std::int64_t cols = require_map(name, qv::get_item(maps_by_name, name), need);
            // kps_cols is 0 until the first landmark map has been seen; a fitting map never has 0
            // columns, so 0 can safely mean "none yet".
            if (g == 2 && kps_cols != 0 && cols != kps_cols)
                qv::raise_value_error("output '" + qv::str_of(name) + "' has " + std::to_string(cols) +
                                      " landmark columns where the other strides have " +
                                      std::to_string(kps_cols));
            if (g == 2) kps_cols = cols;
        }
    }
}

// A map as (rows, C): its single batch item when it carries a batch axis.
nb::object rows_view(nb::handle map) {
    // Callers run require_map first, which has already established that a third axis in front has
    // length 1. Without that check, further batch items would be dropped silently.
    if (qv::shape_of(map).size() == 3) return qv::get_item(map, nb::int_(0));
    return nb::borrow(map);
}

// ---- set-up -------------------------------------------------------------------------

nb::tuple input_size_of(nb::handle self) {
    // Unpacking demands exactly two entries, so a malformed input_size set from Python stops here,
    // before get does its work on the frame.
    std::vector<nb::object> wh = qv::unpack(self.attr("input_size"), 2);
    return nb::make_tuple(wh[0], wh[1]);
}

void set_head_layout(nb::handle self, std::size_t outputs) {
    // The attributes are put back to "no landmarks, one anchor" first, because initialize can run
    // again on the same object and use_kps is only ever switched on below.
    nb::setattr(self, "use_kps", nb::bool_(false));
    nb::setattr(self, "_num_anchors", nb::int_(1));
    Layout layout;
    // An unsupported output count is not an error during set-up. The function returns without
    // setting fmc, and forward later fails on reading that attribute.
    if (!layout_for(outputs, layout)) return;
    nb::setattr(self, "fmc", nb::int_(layout.fmc));
    nb::setattr(self, "_feat_stride_fpn", stride_list(layout.strides));
    nb::setattr(self, "_num_anchors", nb::int_(layout.anchors));
    if (layout.kps) nb::setattr(self, "use_kps", nb::bool_(true));
}

void set_input_size(nb::handle self) {
    nb::object input = qv::get_item(self.attr("d_inputs"), self.attr("input_tensor"));
    std::vector<std::int64_t> shape = qv::shape_of(input);
    // The tensor is laid out as (N, C, H, W) while input_size is (width, height), hence index 3
    // before index 2. A shape with fewer axes or a size that is not positive leaves the earlier
    // value in place.
    if (shape.size() >= 4 && shape[2] > 0 && shape[3] > 0)
        nb::setattr(self, "input_size", nb::make_tuple(shape[3], shape[2]));
}

// Last part of set-up, run once the tensors exist: it reads input_tensor, d_inputs and d_outputs
// from the instance. The input size has to be settled before check_maps, because the expected row
// counts derive from it.
void finish_setup(nb::handle self, const nb::list& outputs) {
    set_head_layout(self, nb::len(outputs));
    set_input_size(self);
    nb::setattr(self, "input_buffer", nb::none());
    nb::setattr(self, "output_buffer", nb::none());
    Layout layout;
    // The layout is worked out again from the output count. For an unsupported count there is
    // nothing to compare the maps with, so the check is skipped.
    if (!layout_for(nb::len(outputs), layout)) return;
    std::vector<nb::object> wh = qv::unpack(self.attr("input_size"), 2);
    check_maps(layout, outputs, self.attr("d_outputs"), qv::expect_int(wh[0]), qv::expect_int(wh[1]));
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Face detector on a fixed-shape TensorRT engine (SCRFD-style heads).\n"
    "\n"
    "The engine takes one (1, 3, H, W) float32 RGB image (640 x 640 unless the\n"
    "engine says otherwise) and gives 6, 9, 10 or 15 outputs: per stride (8, 16,\n"
    "32, and 64 and 128 for 10 and 15) a score map, box distances and, for 9 and\n"
    "15, five landmarks; maps may carry a leading batch axis of 1. Without\n"
    "TensorRT and a GPU, engines built by the package's stand-in run on the CPU\n"
    "through ONNX Runtime. One object may be shared by threads: each object\n"
    "serialises its calls.\n"
    "\n"
    "get(image, crop_size=512, max_num=0, metric=\"default\") is the main method:\n"
    "    image: (H, W, 3) BGR frame (NumPy or CuPy) of any element type to_float32\n"
    "        accepts; it is not modified.\n"
    "    crop_size: side of each face's aligned crop, exactly an int >= 1.\n"
    "    max_num: keep at most this many faces when > 0, exactly an int.\n"
    "    metric: \"max\" ranks the faces for max_num by box area alone; any other\n"
    "        text by area minus twice the squared distance from the frame centre.\n"
    "It letterboxes the frame into the input (aspect kept, top left), keeps scores\n"
    "of at least det_thresh (0.5), suppresses overlaps above nms_thresh (0.4) and\n"
    "returns a new list of QvFace records, best score first, each with box, score,\n"
    "landmarks, a (crop_size, crop_size, 3) float32 BGR crop in 0..1 and its\n"
    "frame-to-crop matrix. The crop (method crop) is cut by crop_from_kps at twice\n"
    "crop_size and then area-resized to crop_size (resize with INTER_AUTO, which\n"
    "averages areas when it shrinks), its matrix halved to match. It raises\n"
    "ValueError for a frame that is not (H, W, 3), empty, too elongated for the\n"
    "input, of an unsupported element type, or a crop_size below 1; TypeError for\n"
    "arguments of the wrong exact type.\n"
    "\n"
    "Attributes: input_size (width, height), det_thresh, nms_thresh, input_mean,\n"
    "input_std, use_kps, fmc, center_cache, and the runner's engine, ctx, stream,\n"
    "d_inputs, d_outputs, input_tensor, output_names, device_id.\n"
    "\n"
    "Example:\n"
    "    >>> detector = TrtFaceDetection(\"scrfd.engine\")\n"
    "    >>> faces = detector.get(frame, crop_size=256, max_num=1)\n"
    "    >>> faces[0].kps, faces[0].image.shape  # (5, 2) landmarks, (256, 256, 3)\n";

// What this class's constructor does; the engine runners' shared arguments
// and errors follow it in the docstring.
const char* const kInitDoc =
    "Load a serialised TensorRT face-detection engine and set up its buffers.\n"
    "\n"
    "The engine is deserialised on CUDA device `device_id`, its text form printed\n"
    "after a banner, and initialize() run; the head layout is read from the\n"
    "number of outputs and the input size from the input tensor.\n";

const char* const kInitializeDoc =
    "Make the engine's buffers and bind them to its execution context.\n"
    "\n"
    "Creates the stream and one uninitialised buffer per engine tensor\n"
    "(d_inputs, d_outputs: name -> array of the tensor's shape and element type)\n"
    "and sets the tensor names, the input size and the head layout; the\n"
    "maps of a supported layout are checked against the input size. The constructor\n"
    "calls it.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the engine has dynamic shapes (see the constructor).\n";

const char* const kPreProcessDoc =
    "Make the network input of a detector canvas.\n"
    "\n"
    "Args:\n"
    "    image: (H, W, 3) float32 RGB image in 0..1 (get passes the letterboxed\n"
    "        canvas of input_size).\n"
    "\n"
    "Returns:\n"
    "    A new (1, 3, height, width) float32 blob of input_size: (value -\n"
    "    input_mean) / input_std per channel, resized by to_blob if needed.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the image is not (H, W, 3) of a supported element type.\n";

const char* const kForwardDoc =
    "Run the engine on a canvas and decode every stride's maps.\n"
    "\n"
    "Args:\n"
    "    image: (H, W, 3) float32 RGB canvas of input_size.\n"
    "    threshold: lowest score kept, a real number.\n"
    "\n"
    "Returns:\n"
    "    (scores, bboxes, kpss): lists with one array per stride of the kept\n"
    "    candidates, in input pixels: scores (N, 1), boxes (N, 4) x1, y1, x2, y2,\n"
    "    landmarks (N, 5, 2) (kpss is empty without landmark heads).\n"
    "\n"
    "Raises:\n"
    "    ValueError: the canvas does not fit the engine input, or an output map\n"
    "        does not fit its stride.\n"
    "    AttributeError: the engine has no supported head layout (6, 9, 10 or 15\n"
    "        outputs).\n"
    "    TypeError: threshold is not a real number.\n"
    "    RuntimeError: the engine run fails.\n";

const char* const kBboxDoc =
    "Boxes from anchor centres and distances to the four sides.\n"
    "\n"
    "Args:\n"
    "    points: (N, 2) anchor centres (x, y).\n"
    "    distance: (N, 4) distances left, top, right, bottom.\n"
    "    max_shape: None, or (height, width) to clip the boxes to 0..width and\n"
    "        0..height.\n"
    "\n"
    "Returns:\n"
    "    A new (N, 4) float32 array of x1, y1, x2, y2.\n"
    "\n"
    "Raises:\n"
    "    TypeError: points is not a NumPy or CuPy array.\n";

const char* const kKpsDoc =
    "Landmarks from anchor centres and offsets.\n"
    "\n"
    "Args:\n"
    "    points: (N, 2) anchor centres (x, y).\n"
    "    distance: (N, 2K) offsets x0, y0, x1, y1, ...\n"
    "    max_shape: None, or (height, width) to clip x to 0..width and y to\n"
    "        0..height (without it, values are clipped below at 0 only).\n"
    "\n"
    "Returns:\n"
    "    A new (N, 2K) float32 array of landmark coordinates x0, y0, x1, y1, ...\n"
    "\n"
    "Raises:\n"
    "    TypeError: points is not a NumPy or CuPy array.\n";

// Collects what this detector adds to the shared engine runner: starting attributes, tensor names,
// the final set-up and the docstrings. The hooks capture nothing and work on the `self` they are
// given, so one RunnerSteps object can serve every instance of the class.
std::shared_ptr<const RunnerSteps> detector_steps(nb::module_& m) {
    auto steps = std::make_shared<RunnerSteps>();
    steps->module = nb::borrow(m);
    steps->banner = "face detection engine loaded \u2714  tensors:";
    // Gives each instance its starting values, including a centre cache of its own. finish_setup
    // may replace input_size with the engine's; the thresholds, mean and std are plain attributes
    // read again on use, so assigning to them changes later calls.
    steps->before_setup = [](nb::handle self) {
        nb::setattr(self, "input_size", nb::make_tuple(kDefaultInputSide, kDefaultInputSide));
        nb::setattr(self, "center_cache", nb::dict());
        nb::setattr(self, "nms_thresh", nb::float_(kNmsThresh));
        nb::setattr(self, "det_thresh", nb::float_(kDetThresh));
        nb::setattr(self, "input_mean", nb::float_(kInputMean));
        nb::setattr(self, "input_std", nb::float_(kInputStd));
    };
    // finish_setup looks the input tensor up by the name stored here. output_names keeps the
    // engine's order, on which the g * fmc + k indexing in check_maps and level_maps relies.
    steps->names = [](nb::handle self, const nb::list& inputs, const nb::list& outputs) {
        nb::setattr(self, "input_tensor", qv::runtime::first_or(inputs, "input"));
        nb::setattr(self, "output_names", outputs);
    };
    steps->finish_setup = [](nb::handle self, const nb::list&, const nb::list& outputs) {
        finish_setup(self, outputs);
    };
    steps->wait = qv::runtime::Wait::after_run;
    steps->init_doc = kInitDoc;
    steps->initialize_doc = kInitializeDoc;
    return steps;
}

// ---- pre_process ----------------------------------------------------------------------

nb::object pre_process(nb::handle module, nb::handle self, nb::handle image) {
    // Converting to a Python float up front lets input_mean be another numeric type, such as a
    // NumPy scalar, and makes an unusable value fail here with Python's own error.
    nb::object mean = nb::steal(PyNumber_Float(self.attr("input_mean").ptr()));
    if (!mean.is_valid()) throw nb::python_error();
    // The blob step takes a factor to multiply by, not a divisor, so the std is inverted: 128 /
    // 255 becomes 1.9921875.
    nb::object scalefactor = nb::float_(1.0) / self.attr("input_std");
    return module.attr("to_blob")(image, "scalefactor"_a = scalefactor, "size"_a = self.attr("input_size"),
                                  "mean"_a = nb::make_tuple(mean, mean, mean));
}

// ---- forward ----------------------------------------------------------------------------

struct Decoders {
    // Both are empty while the class is being built; make_detector_class fills them right after
    // cls.build(). forward compares them with what the instance resolves to.
    nb::object bbox;  // the class's own distance2bbox and distance2kps
    nb::object kps;
};

struct Level {
    nb::object scores, boxes, kps;  // (rows, C) views of the maps; kps may be invalid
    // One (x, y) row per map row, in input pixels. The array may be the cached one shared by later
    // calls, so it must not be written to.
    nb::object centres;
    int stride;
};

// Anchor centres of a level, from the cache or built (and cached while it
// holds fewer than kCacheLimit entries).
nb::object anchor_centres(nb::handle self, nb::handle xp, long long height, long long width, int stride,
                          long long anchors) {
    // Keyed by cell counts and stride, not by pixel size, so input sizes that round down to the
    // same grid share an entry.
    nb::object cache = self.attr("center_cache");
    nb::object key = nb::make_tuple(height, width, stride);
    if (qv::contains(cache, key)) return qv::get_item(cache, key);
    // A lookup that broke off with a Python error must not pass for an ordinary miss, so a pending
    // error is thrown before the centres are built.
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object grid =
        qv::get_item(xp.attr("mgrid"), nb::make_tuple(nb::slice(nb::none(), nb::int_(height), nb::none()),
                                                      nb::slice(nb::none(), nb::int_(width), nb::none())));
    // mgrid gives row indices first and column indices second. Reversing that axis puts x before
    // y, the order the decoders expect.
    nb::object cols_rows = grid[reversed_all()];
    nb::object centres = xp.attr("stack")(cols_rows, "axis"_a = -1).attr("astype")(xp.attr("float32"));
    // Cells are flattened row by row, matching the row order of the maps. At stride 8 on an
    // 80-cell-wide grid, the cell in row 1, column 2 becomes index 82 with centre (16, 8).
    centres = (centres * nb::int_(stride)).attr("reshape")(nb::make_tuple(-1, 2));
    if (anchors > 1) {
        nb::list copies;
        for (long long a = 0; a < anchors; ++a) copies.append(centres);
        // Stacking on axis 1 puts the copies of a centre next to each other, so the anchors of one
        // cell occupy neighbouring rows: with two anchors, cell 82 takes rows 164 and 165.
        // Stacking on axis 0 would list the whole grid twice and pair rows with the wrong cells.
        centres = xp.attr("stack")(copies, "axis"_a = 1).attr("reshape")(nb::make_tuple(-1, 2));
    }
    if (nb::len(cache) < kCacheLimit) qv::set_item(cache, key, centres);
    return centres;
}

// The maps of one level as (rows, C) arrays, checked against the rows the
// layout and the input size give.
Level level_maps(nb::handle self, const Layout& layout, std::size_t idx, nb::handle outs, nb::handle names,
                 long long input_width, long long input_height) {
    const auto fmc = static_cast<std::size_t>(layout.fmc);
    const int stride = layout.strides[idx];
    const std::int64_t rows = level_rows(layout, idx, input_width, input_height);
    const std::size_t groups = layout.kps ? 3 : 2;
    // The third entry stays an invalid object when the layout has no landmarks; decode_host tests
    // for that with is_valid().
    nb::object views[3];
    for (std::size_t g = 0; g < groups; ++g) {
        nb::object map = outs[g * fmc + idx];
        // The maps are checked on each run as well as at set-up, since input_size, the layout
        // attributes and the blob can change in between. The decoding that follows relies on the
        // row counts proved here.
        require_map(names[g * fmc + idx], map,
                    {static_cast<MapKind>(g), rows, stride, input_width, input_height});
        views[g] = rows_view(map);
    }
    // The centres are made with the score map's module, so NumPy maps get NumPy centres and CuPy
    // maps get CuPy ones when they are built.
    nb::object xp = qv::array_module_of(views[0], "output map");
    Level level{views[0], views[1], views[2], nb::object(), stride};
    level.centres =
        anchor_centres(self, xp, input_height / stride, input_width / stride, stride, layout.anchors);
    return level;
}

// A host array as C-contiguous float32 (a copy only where it is not one).
nb::object packed_f32(nb::handle array) {
    return qv::numpy().attr("ascontiguousarray")(array, "dtype"_a = "float32");
}

// One level on the host in one pass: (scores, boxes, landmarks or None).
nb::tuple decode_host(const Level& level, float threshold) {
    // Decodes in two passes: passing_rows lists the rows that reach the threshold, then
    // gather_level fills output arrays allocated for exactly that many. The results are new
    // arrays, so they do not alias the engine's output maps.
    nb::object scores = packed_f32(level.scores), boxes = packed_f32(level.boxes);
    nb::object centres = packed_f32(level.centres);
    const std::vector<std::int64_t> score_shape = qv::shape_of(scores);
    const std::int64_t rows = score_shape[0];
    // Box and landmark rows were checked in level_maps, but the centres may come from
    // center_cache, which Python code can reach and change. Their shape is confirmed before they
    // are read through a raw pointer.
    if (qv::shape_of(centres) != std::vector<std::int64_t>{rows, 2})
        qv::raise_value_error("anchor centres of shape " + qv::shape_text(qv::shape_of(centres)) +
                              " do not fit a level of " + std::to_string(rows) + " rows");
    nb::object kps = level.kps.is_valid() ? packed_f32(level.kps) : nb::object();
    qv::HostBuffer s(scores), b(boxes), c(centres);
    facelocate::LevelMaps maps;
    maps.scores = static_cast<const float*>(s.data());
    maps.boxes = static_cast<const float*>(b.data());
    maps.centres = static_cast<const float*>(c.data());
    maps.rows = rows;
    maps.stride = static_cast<float>(level.stride);
    std::vector<std::int64_t> kept;
    {
        nb::gil_scoped_release unlocked;
        kept = facelocate::passing_rows(maps.scores, rows, threshold);
    }
    // The outputs are Python objects, so they are created between the two blocks that release the
    // GIL and not inside either of them. A count of 0 gives arrays of shape (0, 1) and (0, 4),
    // which still stack with other levels.
    const auto count = static_cast<std::int64_t>(kept.size());
    nb::object np = qv::numpy();
    nb::object scores_out = qv::empty_array(np, {count, 1}, "float32");
    nb::object boxes_out = qv::empty_array(np, {count, 4}, "float32");
    nb::object kps_out = nb::none();
    // These buffers exist only with landmark heads, yet their pointers are used further down.
    // Holding them at function scope keeps the memory open until gather_level is done.
    std::unique_ptr<qv::HostBuffer> k, k_out;
    if (kps.is_valid()) {
        k = std::make_unique<qv::HostBuffer>(kps);
        maps.kps = static_cast<const float*>(k->data());
        maps.kps_cols = qv::shape_of(kps)[1];
        // Columns become x, y pairs: 10 landmark columns give an output of shape (count, 5, 2).
        kps_out = qv::empty_array(np, {count, maps.kps_cols / 2, 2}, "float32");
        k_out = std::make_unique<qv::HostBuffer>(kps_out, true);
    }
    qv::HostBuffer s_out(scores_out, true), b_out(boxes_out, true);
    {
        nb::gil_scoped_release unlocked;
        facelocate::gather_level(maps, kept, static_cast<float*>(s_out.data()),
                                 static_cast<float*>(b_out.data()),
                                 k_out ? static_cast<float*>(k_out->data()) : nullptr);
    }
    return nb::make_tuple(scores_out, boxes_out, kps_out);
}

// Returns the comparison's result object itself, an element-wise mask for arrays, where a C++ bool
// would need one truth value for the whole array. A null result means Python raised, and that
// error is passed on.
nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

// One level by array operations, the decoders called through the instance.
nb::tuple decode_arrays(nb::handle self, const Level& level, double threshold, bool with_kps) {
    nb::object xp = qv::array_module_of(level.scores, "output map");
    nb::object f32 = xp.attr("float32");
    nb::object stride = nb::int_(level.stride);
    // Decodes all rows of the level first and picks the passing ones afterwards, so a replaced
    // decoder receives the complete level. The fused path picks the rows before it gathers them.
    nb::object scores = level.scores.attr("astype")(f32);
    // The network states distances in units of the stride, so they are scaled to input pixels: a
    // raw 2.5 at stride 8 is 20 pixels. The landmark offsets below are scaled the same way.
    nb::object bbox_preds = level.boxes.attr("astype")(f32) * stride;
    // Scores have shape (rows, 1), so `where` returns row and column indices; the first array
    // holds the rows. Indexing with it keeps the scores two-dimensional, (N, 1), as get needs for
    // joining them to the boxes.
    nb::object pos_inds = xp.attr("where")(compare(scores, nb::float_(threshold), Py_GE))[0];
    nb::object bboxes = self.attr("distance2bbox")(level.centres, bbox_preds);
    nb::object kpss = nb::none();
    if (with_kps) {
        nb::object kps_preds = level.kps.attr("astype")(f32) * stride;
        nb::object decoded = self.attr("distance2kps")(level.centres, kps_preds);
        nb::object rows = decoded.attr("shape")[0];
        kpss = qv::get_item(decoded.attr("reshape")(nb::make_tuple(rows, -1, 2)), pos_inds);
    }
    return nb::make_tuple(qv::get_item(scores, pos_inds), qv::get_item(bboxes, pos_inds), kpss);
}

nb::object forward(nb::handle self, const RunnerSteps& steps, const Decoders& own, nb::handle image,
                   double threshold) {
    // Order matters here: the engine must have run before the output maps are read from d_outputs,
    // and the maps are collected by output_names so that the list follows the engine's order.
    nb::object blob = self.attr("pre_process")(image);
    qv::runtime::run_engine(self, steps, {{self.attr("input_tensor"), blob}});
    nb::object names = self.attr("output_names");
    nb::object d_outputs = self.attr("d_outputs");
    nb::list outs;
    for (nb::handle name : names) outs.append(qv::get_item(d_outputs, name));
    std::vector<std::int64_t> blob_shape = qv::shape_of(blob);
    if (blob_shape.size() != 4) qv::raise_value_error("the network input must have four dimensions");
    // Sizes come from the blob that was run, not from input_size, so a replaced pre_process that
    // makes another size is decoded against what the engine received.
    const long long input_height = blob_shape[2], input_width = blob_shape[3];
    self.attr("fmc");  // an engine without a supported head layout stops here
    const Layout layout = layout_of(self);

    // The fused pass never calls the Python-level decoders, so it is allowed only while neither
    // has been replaced. Replacing just one of them sends both through the array path.
    const bool fused =
        own_method(self, "distance2bbox", own.bbox) && own_method(self, "distance2kps", own.kps);
    nb::list scores_list, bboxes_list, kpss_list;
    for (std::size_t idx = 0; idx < layout.strides.size(); ++idx) {
        Level level = level_maps(self, layout, idx, outs, names, input_width, input_height);
        // The C++ pass reads host memory directly, so every map of the level has to be a NumPy
        // array; one device map is enough to choose the array path.
        bool host = is_host(level.scores) && is_host(level.boxes) && (!layout.kps || is_host(level.kps));
        nb::tuple decoded = fused && host ? decode_host(level, to_f32(threshold))
                                          : decode_arrays(self, level, threshold, layout.kps);
        scores_list.append(decoded[0]);
        bboxes_list.append(decoded[1]);
        // The landmark list stays empty without landmark heads, instead of holding a None per
        // level, so get consults use_kps before it stacks the list.
        if (layout.kps) kpss_list.append(decoded[2]);
    }
    return nb::make_tuple(scores_list, bboxes_list, kpss_list);
}

// ---- decoders ---------------------------------------------------------------------------

nb::object column(nb::handle array, long long c) {
    return qv::get_item(array, nb::make_tuple(qv::full_slice(), c));
}

nb::object clip(nb::handle xp, nb::handle values, nb::handle high) {
    return xp.attr("clip")(values, 0, high);
}

// Moves left and up by the first two distances and right and down by the last two: centre (16, 8)
// with distances (4, 2, 10, 20) gives the box (12, 6, 26, 28). Without max_shape nothing is
// clipped, so boxes may reach outside the input, which is how decode_arrays calls it.
nb::object distance2bbox(nb::handle points_in, nb::handle distance_in, nb::handle max_shape) {
    nb::object xp = qv::array_module_of(points_in, "points");
    nb::object points = points_in.attr("astype")(xp.attr("float32"));
    nb::object distance = distance_in.attr("astype")(xp.attr("float32"));
    nb::object x1 = column(points, 0) - column(distance, 0);
    nb::object y1 = column(points, 1) - column(distance, 1);
    nb::object x2 = column(points, 0) + column(distance, 2);
    nb::object y2 = column(points, 1) + column(distance, 3);
    if (!max_shape.is_none()) {
        // max_shape is (height, width), the order of an array's shape, so x is bounded by its
        // entry 1 and y by its entry 0.
        nb::object width = qv::get_item(max_shape, nb::int_(1)),
                   height = qv::get_item(max_shape, nb::int_(0));
        x1 = clip(xp, x1, width);
        y1 = clip(xp, y1, height);
        x2 = clip(xp, x2, width);
        y2 = clip(xp, y2, height);
    }
    return xp.attr("stack")(nb::make_tuple(x1, y1, x2, y2), "axis"_a = -1);
}

nb::object distance2kps(nb::handle points_in, nb::handle distance_in, nb::handle max_shape) {
    nb::object xp = qv::array_module_of(points_in, "points");
    nb::object points = points_in.attr("astype")(xp.attr("float32"));
    nb::object distance = distance_in.attr("astype")(xp.attr("float32"));
    const bool bounded = qv::truth(max_shape);
    // Infinity as the upper bound lets one clip call serve both cases: values are still raised to
    // 0 but have no upper limit. From centre (16, 8), the offsets (-20, 3) give (0, 11).
    nb::object bounds[2] = {xp.attr("inf"), xp.attr("inf")};
    if (bounded)
        bounds[0] = qv::get_item(max_shape, nb::int_(1)), bounds[1] = qv::get_item(max_shape, nb::int_(0));
    const long long columns = qv::expect_int(distance.attr("shape")[1]);
    nb::list preds;
    for (long long i = 0; i < columns; ++i) {
        // Even columns are x and odd ones y, so i % 2 picks both the matching centre coordinate
        // and the matching bound.
        nb::object value = column(points, i % 2) + column(distance, i);
        preds.append(clip(xp, value, bounds[i % 2]));
    }
    return xp.attr("stack")(preds, "axis"_a = -1);
}

// ---- nms --------------------------------------------------------------------------------

nb::list nms_host(nb::handle dets, float thresh) {
    // Columns after the fifth are cut off first, so wider detections are accepted while the
    // suppression gets rows of exactly five floats.
    nb::object rows5 =
        qv::get_item(dets, nb::make_tuple(qv::full_slice(), nb::slice(nb::none(), nb::int_(5), nb::none())));
    nb::object packed = packed_f32(rows5);
    qv::HostBuffer in(packed);
    if (in.ndim() != 2 || in.shape(1) != 5)
        qv::raise_value_error("dets must have five columns (x1, y1, x2, y2, score), got shape " +
                              qv::shape_text(in.shape()));
    const std::int64_t count = in.shape(0);
    std::vector<std::int64_t> keep;
    {
        nb::gil_scoped_release unlocked;
        keep = facelocate::suppress(static_cast<const float*>(in.data()), count, thresh);
    }
    nb::list out;
    // Iterating over the int64 array gives NumPy integer scalars, so the list holds the kind of
    // index that iterating an index array yields, not plain Python ints.
    for (nb::handle index : host_int64(keep)) out.append(index);
    return out;
}

// Greedy suppression: take the best remaining box, drop the boxes that overlap it too much,
// repeat. The kept indices refer to rows of `dets` and come out in descending score order.
nb::list nms_arrays(nb::handle dets, nb::handle thresh) {
    nb::object xp = qv::array_module_of(dets, "dets");
    nb::object f32 = xp.attr("float32");
    nb::object x1 = column(dets, 0), y1 = column(dets, 1), x2 = column(dets, 2), y2 = column(dets, 3);
    nb::object one = nb::int_(1);
    // Corners count as covered pixels, hence the + 1: a box from (0, 0) to (9, 9) has area 100.
    // The intersection below uses the same rule, and the two must agree for the ratio to be right.
    nb::object areas = (x2 - x1 + one) * (y2 - y1 + one);
    nb::object order = descending(xp, column(dets, 4));
    nb::list keep;
    nb::object maximum = xp.attr("maximum"), minimum = xp.attr("minimum");
    while (qv::expect_int(order.attr("size")) > 0) {
        nb::object i = qv::get_item(order, nb::int_(0));
        keep.append(i);
        nb::object rest = qv::get_item(order, nb::slice(nb::int_(1), nb::none(), nb::none()));
        nb::object xx1 = maximum(qv::get_item(x1, i), qv::get_item(x1, rest)).attr("astype")(f32);
        nb::object yy1 = maximum(qv::get_item(y1, i), qv::get_item(y1, rest)).attr("astype")(f32);
        nb::object xx2 = minimum(qv::get_item(x2, i), qv::get_item(x2, rest)).attr("astype")(f32);
        nb::object yy2 = minimum(qv::get_item(y2, i), qv::get_item(y2, rest)).attr("astype")(f32);
        // Boxes that do not meet give a negative width or height, which is raised to 0. Otherwise
        // two negative sides would multiply into a positive overlap.
        nb::object w = maximum(0.0, xx2 - xx1 + one);
        nb::object h = maximum(0.0, yy2 - yy1 + one);
        nb::object inter = w * h;
        // Intersection over union. Boxes (0, 0, 9, 9) and (0, 0, 9, 4) share 50 of 100 + 50 - 50 =
        // 100 pixels, a ratio of 0.5, so at a threshold of 0.4 the lower-scored one goes.
        nb::object ovr = inter / (qv::get_item(areas, i) + qv::get_item(areas, rest) - inter);
        nb::object inds = xp.attr("where")(compare(ovr, thresh, Py_LE))[0];
        // The indices count from the start of `rest`, which begins at order[1], so one is added to
        // make them positions in `order`. The box just kept is left out in this way, so the list
        // shrinks on every pass and the loop ends.
        order = qv::get_item(order, inds + one);
    }
    return keep;
}

nb::list nms(nb::handle self, nb::handle dets) {
    // Read from the instance on each call, so a changed nms_thresh applies from the next call on.
    nb::object thresh = self.attr("nms_thresh");
    if (is_host_f32(dets)) {
        std::vector<std::int64_t> shape = qv::shape_of(dets);
        // The C++ route needs float32 rows with at least five columns. Everything else, including
        // device arrays and host arrays of another element type, goes to nms_arrays.
        if (shape.size() == 2 && shape[1] >= 5) return nms_host(dets, to_f32(qv::real_arg(thresh)));
    }
    return nms_arrays(dets, thresh);
}

// ---- crop ---------------------------------------------------------------------------------

// The crop side: a positive integer (named `name` in the messages).
void require_crop_side(nb::handle size, const char* name) {
    // An exact type check refuses bool, which is a subclass of int in Python and would otherwise
    // pass as 0 or 1.
    qv::require_exact(size, name, &PyLong_Type);
    const long long side = qv::expect_int(size);
    if (side <= 0)
        qv::raise_value_error(std::string(name) + " must be positive, got " + std::to_string(side));
}

nb::tuple crop(nb::handle module, nb::handle image, nb::handle kps, nb::handle size) {
    require_crop_side(size, "size");
    // The face is cut at twice the side and then shrunk, so that each output pixel draws on more
    // than one sampled pixel: a size of 512 cuts 1024 x 1024 first.
    nb::object doubled = size * nb::int_(2);
    std::vector<nb::object> result = qv::unpack(module.attr("crop_from_kps")(image, kps, doubled), 2);
    nb::object output = module.attr("resize")(result[0], nb::make_tuple(size, size),
                                              "interpolation"_a = module.attr("INTER_AUTO"));
    nb::object matrix = result[1];
    // The matrix belongs to the doubled crop, so its output coordinates are halved: a point
    // landing at (300, 200) in the 1024 crop lands at (150, 100) in the 512 one.
    matrix /= nb::int_(2);
    return nb::make_tuple(output, matrix);
}

// ---- get ------------------------------------------------------------------------------------

struct Letterbox {
    long long width = 0, height = 0;  // of the frame inside the canvas
    // Canvas pixels per frame pixel. get divides boxes and landmarks by it to return to frame
    // coordinates.
    float det_scale = 0.0f;
};

// The frame's place in the top-left of the canvas, aspect kept. Frames whose
// block would have no rows or columns are refused before any work.
Letterbox letterbox(long long frame_w, long long frame_h, long long in_w, long long in_h) {
    if (frame_w <= 0 || frame_h <= 0)
        qv::raise_value_error("the frame is empty (" + std::to_string(frame_w) + " x " +
                              std::to_string(frame_h) + ")");
    if (in_w <= 0 || in_h <= 0) qv::raise_value_error("input_size must hold a positive width and height");
    // Both ratios are height over width. A frame relatively taller than the input is limited by
    // the input's height, any other by its width. A 1920 x 1080 frame on a 640 x 640 input has
    // 0.5625 against 1, so it becomes 640 wide and 360 high with a scale of 360 / 1080, about
    // 0.333.
    const double im_ratio = static_cast<double>(frame_h) / static_cast<double>(frame_w);
    const double model_ratio = static_cast<double>(in_h) / static_cast<double>(in_w);
    Letterbox box;
    if (im_ratio > model_ratio) {
        box.height = in_h;
        box.width = static_cast<long long>(static_cast<double>(box.height) / im_ratio);
    } else {
        box.width = in_w;
        box.height = static_cast<long long>(static_cast<double>(box.width) * im_ratio);
    }
    // The cast rounds down, so a very long frame can lose its short side: 10000 x 10 on a 640 x
    // 640 input gives a height of 0.64, cut to 0. Such a block could not be resized, and a height
    // of 0 would make the scale 0.
    if (box.width <= 0 || box.height <= 0)
        qv::raise_value_error("a " + std::to_string(frame_w) + " x " + std::to_string(frame_h) +
                              " frame is too elongated for the detector's " + std::to_string(in_w) + " x " +
                              std::to_string(in_h) + " input: it would fill " + std::to_string(box.width) +
                              " x " + std::to_string(box.height) + " pixels");
    box.det_scale = static_cast<float>(box.height) / static_cast<float>(frame_h);
    return box;
}

std::vector<std::int64_t> frame_shape(nb::handle image) {
    std::vector<std::int64_t> shape = qv::shape_of(image);
    // Checks the axes and the channel count but not for emptiness; a frame with no rows or columns
    // passes here and is refused by letterbox.
    if (shape.size() != 3 || shape[2] != 3)
        qv::raise_value_error("expected a frame of shape (H, W, 3), got shape " + qv::shape_text(shape));
    return shape;
}

nb::object canvas(nb::handle module, nb::handle image, const Letterbox& box, long long in_w, long long in_h) {
    nb::object xp = qv::array_module_of(image);
    nb::object resized = module.attr("resize")(image, nb::make_tuple(box.width, box.height));
    // The area outside the frame stays 0, which is black before normalisation. With the frame
    // anchored at the top left, canvas coordinates need only a division by the scale to become
    // frame coordinates, with no offset to subtract.
    nb::object det_image = xp.attr("zeros")(nb::make_tuple(in_h, in_w, 3), "dtype"_a = xp.attr("float32"));
    nb::object block = nb::make_tuple(nb::slice(nb::none(), nb::int_(box.height), nb::none()),
                                      nb::slice(nb::none(), nb::int_(box.width), nb::none()));
    qv::set_item(det_image, block, resized);
    return det_image;
}

// Rows in the order of the top-N ranking, cut to `max_num`.
nb::object top_rows(nb::handle xp, nb::handle det, long long frame_w, long long frame_h, bool by_area,
                    long long max_num) {
    nb::object f32 = xp.attr("float32");
    nb::object x1 = column(det, 0), y1 = column(det, 1), x2 = column(det, 2), y2 = column(det, 3);
    nb::object area = (x2 - x1) * (y2 - y1);
    nb::object values = area;
    if (!by_area) {
        // The centre is stored as (row, column) with integer halves, so index 1 is paired with x
        // and index 0 with y in the offsets below.
        nb::object center = xp.attr("asarray")(nb::make_tuple(frame_h / 2, frame_w / 2), "dtype"_a = f32);
        nb::object two = nb::int_(2);
        nb::object offsets = xp.attr("vstack")(
            nb::make_tuple((x1 + x2) / two - center[nb::int_(1)], (y1 + y2) / two - center[nb::int_(0)]));
        nb::object squared = xp.attr("sum")(xp.attr("power")(offsets, 2.0), 0);
        // Trades size against distance from the centre: a 100 x 100 box centred 50 pixels away
        // scores 10000 - 2 * 2500 = 5000, less than an 80 x 80 box at the centre with 6400. The
        // value can be negative, which is harmless since it is only ranked.
        values = area - squared * nb::float_(2.0);
    }
    return qv::get_item(descending(xp, values), nb::slice(nb::none(), nb::int_(max_num), nb::none()));
}

nb::list records(nb::handle module, nb::handle self, nb::handle image, nb::handle det, nb::handle kpss,
                 nb::handle crop_size) {
    nb::list results;
    const long long count = qv::expect_int(det.attr("shape")[0]);
    nb::object f32 = qv::array_module_of(det, "det").attr("float32");
    for (long long i = 0; i < count; ++i) {
        // A record needs landmarks to cut its crop, so without them every row is passed over and
        // the list comes back empty.
        if (kpss.is_none()) continue;
        nb::object bbox =
            qv::get_item(det, nb::make_tuple(i, nb::slice(nb::int_(0), nb::int_(4), nb::none())));
        // The trailing ellipsis keeps the score a zero-dimensional array of the detections' own
        // module instead of a bare scalar.
        nb::object score = qv::get_item(det, nb::make_tuple(i, 4, nb::ellipsis()));
        nb::object kps = qv::get_item(kpss, nb::int_(i));
        bbox = bbox.attr("astype")(f32);
        // Cut through the instance, so an overridden crop is used; whatever replaces it must
        // accept `size` by keyword and return exactly two values.
        std::vector<nb::object> cropped = qv::unpack(self.attr("crop")(image, kps, "size"_a = crop_size), 2);
        results.append(module.attr("QvFace")("bbox"_a = bbox, "score"_a = score, "kps"_a = kps,
                                             "image"_a = cropped[0], "matrix"_a = cropped[1]));
    }
    return results;
}

nb::object get(nb::handle module, nb::handle self, const qv::CallArgs& a) {
    // Arguments are checked before the frame is touched, so a bad call fails without paying for
    // conversion or an engine run.
    qv::require_exact(a[2], "crop_size", &PyLong_Type);
    qv::require_exact(a[3], "max_num", &PyLong_Type);
    qv::require_exact(a[4], "metric", &PyUnicode_Type);
    require_crop_side(a[2], "crop_size");
    nb::tuple input_size = input_size_of(self);
    const long long in_w = qv::expect_int(input_size[0]), in_h = qv::expect_int(input_size[1]);
    if (qv::kind_of(a[1]) != qv::ArrayKind::other) {
        std::vector<std::int64_t> shape = frame_shape(a[1]);
        // Called for its errors alone, with the result discarded: an empty or too elongated array
        // frame is refused before the colour and type conversions. Input that is not an array is
        // left for the conversions to judge.
        letterbox(shape[1], shape[0], in_w, in_h);
    }
    nb::object image = module.attr("to_float32")(module.attr("bgr_to_rgb")(a[1]));
    // The shape is read again from the converted image, which covers input that skipped the early
    // check.
    std::vector<std::int64_t> shape = frame_shape(image);
    const long long frame_h = shape[0], frame_w = shape[1];
    const Letterbox box = letterbox(frame_w, frame_h, in_w, in_h);
    nb::object xp = qv::array_module_of(image);
    nb::object det_image = canvas(module, image, box, in_w, in_h);

    // forward is called through the instance with the current det_thresh and must return three
    // values, one list each for scores, boxes and landmarks.
    std::vector<nb::object> found = qv::unpack(self.attr("forward")(det_image, self.attr("det_thresh")), 3);
    // Tests the number of stride levels, not of faces: an empty list cannot be stacked.
    if (nb::len(found[0]) == 0) return nb::list();
    nb::object f32 = xp.attr("float32");
    // Wrapped as a NumPy float32 scalar so that dividing the float32 arrays stays in float32. With
    // the 0.333 scale of a 1920 x 1080 frame, x = 320 on the canvas becomes about 960 in the
    // frame.
    nb::object det_scale = qv::numpy().attr("float32")(box.det_scale);
    nb::object scores = xp.attr("vstack")(found[0]).attr("astype")(f32);
    nb::object order = descending(xp, scores.attr("ravel")());
    nb::object bboxes = xp.attr("vstack")(found[1]).attr("astype")(f32) / det_scale;
    // Boxes and scores are joined into rows of x1, y1, x2, y2, score, the layout nms reads, and
    // sorted best first.
    nb::object pre_det = qv::get_item(xp.attr("hstack")(nb::make_tuple(bboxes, scores)), order);
    nb::object keep = self.attr("nms")(pre_det);
    nb::object det = qv::get_item(pre_det, keep);
    nb::object kpss = nb::none();
    if (qv::truth(self.attr("use_kps"))) {
        kpss = xp.attr("vstack")(found[2]).attr("astype")(f32) / det_scale;
        // Landmarks travel beside the detections, so they must take the same two selections in the
        // same order: `keep` indexes the sorted rows, and applying it before `order` would attach
        // landmarks to the wrong faces.
        kpss = qv::get_item(qv::get_item(kpss, order), keep);
    }
    const long long max_num = qv::expect_int(a[3]);
    // The ranking applies only when there are more faces than max_num; they then come out in
    // ranking order. Otherwise, and with max_num of 0 or less, the order given by nms stands.
    if (max_num > 0 && qv::expect_int(det.attr("shape")[0]) > max_num) {
        bool by_area = nb::str(a[4]).equal(nb::str("max"));
        nb::object bindex = top_rows(xp, det, frame_w, frame_h, by_area, max_num);
        det = qv::get_item(det, bindex);
        if (!kpss.is_none()) kpss = qv::get_item(kpss, bindex);
    }
    // Crops are cut from the full-size frame, not from the letterboxed canvas, and are promised as
    // BGR, so the channel order is turned back first.
    image = module.attr("rgb_to_bgr")(image);
    return records(module, self, image, det, kpss, a[2]);
}

// ---- the class ---------------------------------------------------------------------------------

const char* const kGetDoc = "Main detection method: one QvFace per face found in a BGR frame.";

// One signature for both decoders, with max_shape defaulting to None, so forward can call either
// with just points and distances.
qv::FunctionInfo decoder_info(const char* name, const char* doc) {
    return qv::method_info(name, {qv::param("points"), qv::param("distance"), qv::param_none("max_shape")},
                           {{"points", kFrameText}, {"distance", kFrameText}, {"return", kFrameText}}, doc);
}

nb::object make_detector_class(nb::module_& m) {
    std::shared_ptr<const RunnerSteps> steps = detector_steps(m);
    // Shared with the forward lambda, which has to be created before the class exists. Filling the
    // object after the build makes the functions visible to the lambda through the same pointer.
    auto own = std::make_shared<Decoders>();
    nb::object module = m;
    qv::ClassBuilder cls(m, "TrtFaceDetection");
    cls.doc(kClassDoc);
    qv::runtime::add_runner_methods(cls, steps);
    cls.method(qv::method_info("pre_process", {qv::param("image")},
                               {{"image", kFrameText}, {"return", kFrameText}}, kPreProcessDoc),
               [module](qv::CallArgs& a) { return pre_process(module, a[0], a[1]); });
    cls.method(qv::method_info("forward", {qv::param("image"), qv::param("threshold")},
                               {{"image", kFrameText}, {"threshold", "float"}}, kForwardDoc),
               serialised([steps, own](qv::CallArgs& a) {
                   double threshold = qv::real_arg(a[2]);
                   return forward(a[0], *steps, *own, a[1], threshold);
               }));
    // get calls forward through the instance while its own serialised call is still running, so
    // the wrapper has to allow nested calls on one object.
    cls.method(qv::method_info("get",
                               {qv::param("image"), qv::param("crop_size", 512), qv::param("max_num", 0),
                                qv::param("metric", "default")},
                               {{"image", kFrameText},
                                {"crop_size", "int"},
                                {"max_num", "int"},
                                {"metric", "str"},
                                {"return", "list[QvFace]"}},
                               kGetDoc),
               serialised([module](qv::CallArgs& a) { return get(module, a[0], a); }));
    cls.method(qv::method_info("nms", {qv::param("dets")}, {{"dets", kFrameText}}, "Non-Maximum Suppression"),
               [](qv::CallArgs& a) { return nms(a[0], a[1]); });
    cls.method(decoder_info("distance2bbox", kBboxDoc),
               [](qv::CallArgs& a) { return distance2bbox(a[1], a[2], a[3]); });
    cls.method(decoder_info("distance2kps", kKpsDoc),
               [](qv::CallArgs& a) { return distance2kps(a[1], a[2], a[3]); });
    cls.method(qv::method_info("crop", {qv::param("image"), qv::param("kps"), qv::param("size", 512)},
                               {{"image", kFrameText},
                                {"kps", kFrameText},
                                {"size", "int"},
                                {"return", "tuple[cp.ndarray, cp.ndarray]"}},
                               "Crop face image using keypoints"),
               [module](qv::CallArgs& a) { return crop(module, a[1], a[2], a[3]); });
    nb::object type = cls.build();
    // Taken from the type's __dict__ as the stored functions, the same objects own_method compares
    // against. Before this point the two are invalid, so this must happen before the class is
    // handed out.
    own->bbox = type.attr("__dict__")["distance2bbox"];
    own->kps = type.attr("__dict__")["distance2kps"];
    return type;
}

}  // namespace

// The methods look these imported names up on the module when they run, so the names bound here
// must match those used above; a missing one would show up at the first call that needs it, not at
// import.
QV_MODULE(facelocate, m) {
    qv::runtime::bind_runner_prelude(m, qv::runtime::Inference::tensorrt);
    qv::import_from(m, "..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    qv::import_from(m, "..transform.affine", {"crop_from_kps"});
    qv::import_from(m, "..transform.resize", {"INTER_AUTO", "resize"});
    qv::import_from(m, "..utils.blob", {"to_blob"});
    qv::import_from(m, "..utils.dlpack", {"to_cupy", "to_numpy"});
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    qv::import_from(m, ".schema", {"QvFace"});
    m.attr("TrtFaceDetection") = make_detector_class(m);
    m.attr("__test__") = nb::dict();
}
