// TensorRT upscaler: runs a static-shape super-resolution engine on one BGR
// frame or a list of them and returns the enlarged BGR result. The runner
// pattern (construction, buffers, engine run) is the support library's; this
// module adds the upscaler's class steps and its four methods.
//
// On NumPy frames the BGR-to-planar-RGB float32 staging and the planar-to-BGR
// result copy are single passes on all cores; CuPy frames (and layouts the
// passes do not cover) take the array library's element-wise assignments.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "qv/image/planes.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/platform.h"
#include "qv/runtime/frames.h"
#include "qv/runtime/runner.h"
#include "qv/runtime/sharing.h"
#include "upscale/core/trt/staging.h"

namespace nb = nanobind;
using qv::runtime::kFramesText;
using qv::runtime::kFrameText;
using qv::runtime::RunnerSteps;
using qv::runtime::serialised;

namespace {

// Equality as Python's == sees it, with identical objects taken as equal at once. The C API
// reports an exception raised during the comparison as -1, which is rethrown here so that it
// cannot pass for "equal" or "different".
bool same(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// Builds the Python tuple that the array library's empty() takes, for example (512, 512, 3) from a
// vector of those three sizes.
nb::tuple shape_tuple(const std::vector<std::int64_t>& shape) {
    nb::list items;
    for (std::int64_t d : shape) items.append(d);
    return nb::tuple(items);
}

// Decides whether raw float32 values may be written straight through the array's memory. The
// buffer is read back from a Python attribute, so its kind, element type, contiguity and shape are
// tested on each call; the tests short-circuit in that order.
bool is_host_f32_buffer(nb::handle array, const std::vector<std::int64_t>& shape) {
    return qv::kind_of(array) == qv::ArrayKind::host &&
           qv::elem_of_dtype(array.attr("dtype")) == qv::Elem::f32 && qv::is_c_contiguous(array) &&
           qv::shape_of(array) == shape;
}

// ---- pre_process ----------------------------------------------------------------

// Frames whose staging none of the three fills covers would leave the network
// input unwritten (or, with more axes, fail to broadcast into it): refused
// before anything is made or run, as are element types without plain values.
void require_frame_layout(const std::vector<std::int64_t>& shape, nb::handle dtype) {
    // By these two tests (720, 1280, 3), (720, 1280, 4) and (720, 1280) pass, while (720, 1280, 1)
    // and (1, 3, 720, 1280) raise ValueError.
    const bool interleaved = shape.size() == 3 && (shape[2] == 3 || shape[2] == 4);
    if (!interleaved && shape.size() != 2)
        qv::raise_value_error("expected a frame of shape (H, W, 3), (H, W, 4) or (H, W), got shape " +
                              qv::shape_text(shape));
    // These run after the layout test, so a frame that is wrong in both shape and element type is
    // reported for its shape.
    qv::runtime::require_frame_pixels(shape);
    qv::runtime::require_frame_elem(dtype);
}

// Fast path of pre_process. A false result means nothing has been written, because the only write
// is the last step; the caller can then stage the same frame into the same buffer with
// stage_generic. Layout mismatches found on the way raise instead of returning false.
bool stage_on_host(nb::handle frame, nb::handle buffer, const std::vector<std::int64_t>& shape,
                   const std::vector<std::int64_t>& processed) {
    if (qv::kind_of(frame) != qv::ArrayKind::host || !is_host_f32_buffer(buffer, processed)) return false;
    bool interleaved = shape.size() == 3 && (shape[2] == 3 || shape[2] == 4);
    bool grey = shape.size() == 2 && shape[1] >= 5;  // narrower grey frames fail in the array library
    if (!interleaved && !grey) return false;
    qv::HostBuffer in(frame);
    // The staging reads the memory: it must hold what the frame's attributes say.
    in.require_layout(shape, frame.attr("dtype"));
    if (!trt_staging::stage_supported(in.elem())) return false;
    // The destination is checked as strictly as the source: the fill gets only a bare float
    // pointer for it, with no strides, so the planes must lie back to back in exactly the
    // processed shape.
    qv::HostBuffer out(buffer, true);
    out.require_layout(processed, qv::Elem::f32);
    out.require_c_contiguous();
    trt_staging::Frame f;
    f.data = static_cast<const char*>(in.data());
    f.elem = in.elem();
    f.height = shape[0];
    f.width = shape[1];
    // Strides come from the buffer and are not derived from the shape, so a view such as frame[:,
    // ::2] is described as it lies in memory and needs no contiguous copy first.
    f.row_stride = in.stride(0);
    f.pixel_stride = in.stride(1);
    // A grey frame has two axes and so no third stride to ask for; it is described as one channel
    // with stride 0. A BGRA frame keeps 4 channels here, and its alpha is left out by the table
    // below, which names channels 0 to 2 only.
    f.channels = interleaved ? shape[2] : 1;
    f.channel_stride = interleaved ? in.stride(2) : 0;
    // Entry p is the source channel for network plane p: plane 0 (R) reads channel 2 of a BGR
    // pixel, plane 1 reads channel 1 and plane 2 (B) reads channel 0. For grey, all three planes
    // read channel 0.
    const int bgr[3] = {2, 1, 0}, grey_planes[3] = {0, 0, 0};
    // From here on only raw pointers and plain numbers are used, so other Python threads may run.
    // The guard is declared after both HostBuffers and is therefore destroyed before them: the GIL
    // is held again when they are released. Keep that order, and add no Python call below this
    // line.
    nb::gil_scoped_release unlocked;
    trt_staging::stage_planes(f, interleaved ? bgr : grey_planes, static_cast<float*>(out.data()));
    return true;
}

// The array library's element-wise copies, on the caller's current stream.
void stage_generic(nb::handle frame, nb::handle buffer, const std::vector<std::int64_t>& shape) {
    // The last axis tells the layouts apart: 3 or 4 means channels, anything else is the width of
    // a grey frame.
    const long long last = shape.back();
    for (long long plane = 0; plane < 3; ++plane) {
        // The index (0, plane) selects one H x W plane of the buffer, and the assignment casts to
        // its element type. With 2 - plane, planes 0, 1, 2 take channels 2, 1, 0, the same order
        // as the table in stage_on_host; a grey frame is copied whole into each plane.
        nb::object target = nb::make_tuple(0, plane);
        if (last == 3 || last == 4)
            qv::set_item(buffer, target,
                         frame[nb::make_tuple(qv::full_slice(), qv::full_slice(), 2 - plane)]);
        else
            qv::set_item(buffer, target, frame);
    }
}

// Checks the frame first, then settles the buffer, then stages. A refused frame therefore leaves
// input_buffer and its contents as they were.
nb::object pre_process(nb::handle self, nb::handle frame) {
    nb::object shape_object = frame.attr("shape");
    qv::runtime::require_frame_array(frame);
    std::vector<std::int64_t> shape = qv::shape_of(frame);
    require_frame_layout(shape, frame.attr("dtype"));
    const std::int64_t last = shape.back();
    // A (720, 1280, 3) or (720, 1280, 4) frame gives {1, 3, 720, 1280}. So does a grey (720, 1280)
    // frame, whose last axis is the width 1280 and so also selects 3 planes.
    std::vector<std::int64_t> processed{1, last >= 3 ? 3 : last, shape[0], shape[1]};
    nb::object buffer = self.attr("input_buffer");
    // Frames of one size reuse the buffer; the first call and a change of size make a new one. The
    // None test must come first, since None has no shape to compare.
    if (buffer.is_none() || qv::shape_of(buffer) != processed) {
        buffer = qv::empty_array(qv::default_array_module(), processed, "float32");
        nb::setattr(self, "input_buffer", buffer);
    }
    if (!stage_on_host(frame, buffer, shape, processed)) stage_generic(frame, buffer, shape);
    return buffer;
}

// ---- post_process ---------------------------------------------------------------

// One float (1, C, H', W') image with C >= 3 and H', W' at least 1.
std::vector<std::int64_t> require_output_layout(nb::handle output) {
    // Returns the checked shape so that post_process can index all four axes without testing
    // again. The rank is tested first because the other two conditions read shape[0] and shape[1].
    std::vector<std::int64_t> shape = qv::shape_of(output);
    if (shape.size() != 4 || shape[0] != 1 || shape[1] < 3)
        qv::raise_value_error("the engine output must have shape (1, C, H', W') with C >= 3, got shape " +
                              qv::shape_text(shape));
    nb::object dtype = output.attr("dtype");
    qv::runtime::require_output_image(shape, qv::elem_of_dtype(dtype), qv::str_of(dtype));
    return shape;
}

// Counterpart of stage_on_host for the result: false is returned before anything is written, and
// post_process then copies channel by channel.
bool unstage_on_host(nb::handle output, nb::handle image, const std::vector<std::int64_t>& shape) {
    // The packed copy below writes pixels of exactly three values back to back, so an output with
    // more planes is left to the caller's loop.
    if (shape[1] != 3 || qv::kind_of(output) != qv::ArrayKind::host ||
        qv::kind_of(image) != qv::ArrayKind::host)
        return false;
    if (!qv::is_c_contiguous(output) || !qv::is_c_contiguous(image)) return false;
    // The copy moves elements by their byte size and converts nothing. Equal sizes would not be
    // enough: int16 and float16 both take 2 bytes but mean different values.
    if (!same(output.attr("dtype"), image.attr("dtype"))) return false;
    qv::HostBuffer in(output);
    in.require_layout(shape, in.elem());
    in.require_c_contiguous();
    qv::HostBuffer out(image, true);
    out.require_layout({shape[2], shape[3], 3}, in.elem());
    out.require_c_contiguous();
    if (!qv::plane_elem_supported(in.itemsize())) return false;
    const std::uint64_t pixels = static_cast<std::uint64_t>(shape[2] * shape[3]);
    const char* planes = static_cast<const char*>(in.data());
    const std::size_t plane_bytes = pixels * in.itemsize();
    // Planes are listed in the order their values appear in a pixel, so B comes first. For a 512 x
    // 512 float32 output a plane is 262144 x 4 = 1048576 bytes: B starts at byte 2097152, G at
    // 1048576 and R at 0.
    std::vector<const void*> order{planes + 2 * plane_bytes, planes + plane_bytes, planes};
    nb::gil_scoped_release unlocked;
    qv::interleave_planes(order, out.data(), pixels, in.itemsize());
    return true;
}

// The returned image is the object stored in output_buffer, not a copy. That is why get copies
// each result when it handles a list.
nb::object post_process(nb::handle self, nb::handle output) {
    std::vector<std::int64_t> shape = require_output_layout(output);
    // Axes move from (1, C, H', W') to (H', W', C): an output of (1, 3, 512, 512) needs an image
    // of (512, 512, 3).
    std::vector<std::int64_t> image_shape{shape[2], shape[3], shape[1]};
    nb::object image = self.attr("output_buffer");
    if (image.is_none() || qv::shape_of(image) != image_shape) {
        // Should the allocation below raise, the attribute is left as None and the next call
        // starts with a fresh allocation.
        if (!image.is_none()) nb::setattr(self, "output_buffer", nb::none());
        image = qv::default_array_module().attr("empty")(shape_tuple(image_shape),
                                                         nb::arg("dtype") = output.attr("dtype"));
        nb::setattr(self, "output_buffer", image);
    }
    if (!unstage_on_host(output, image, shape)) {
        // Image channel c takes plane 2 - c, so channel 0 (B) comes from plane 2 and channel 2 (R)
        // from plane 0.
        for (long long c = 0; c < 3; ++c)
            qv::set_item(image, nb::make_tuple(qv::full_slice(), qv::full_slice(), c),
                         output[nb::make_tuple(0, 2 - c)]);
    }
    return image;
}

// ---- _get and get ---------------------------------------------------------------

nb::object run_one(nb::handle self, const RunnerSteps& steps, nb::handle frame) {
    // Both steps are looked up on self rather than called as C++ functions, so an override in a
    // Python subclass takes effect.
    nb::object processed = self.attr("pre_process")(frame);
    qv::runtime::run_engine(self, steps, {{self.attr("input_tensor"), processed}});
    // The result is picked out of the object's d_outputs by name once the run has been issued. The
    // array belongs to the object and is used again by later runs, so post_process must read it
    // before the next one.
    nb::object result = self.attr("d_outputs")[self.attr("output_tensor")];
    return self.attr("post_process")(result);
}

// Only a list, or a subclass of list, is taken as several frames; anything else, a tuple included,
// goes to _get as a single frame.
nb::object get(nb::handle self, nb::handle frame) {
    if (!PyList_Check(frame.ptr())) {
        nb::object result = self.attr("_get")(frame);
        // _get itself does not wait for the stream, so the wait belongs here, before the image
        // reaches the caller.
        qv::runtime::wait_for_stream(self);
        return result;
    }
    nb::list results;
    // Each _get call hands back the same output_buffer while the size stays the same. Without the
    // copy, a list of three frames would return three references to the third frame's image.
    nb::object copy = qv::default_array_module().attr("copy");
    for (nb::handle item : frame) results.append(copy(self.attr("_get")(item)));
    // One wait after the loop serves the whole list instead of one per frame. An empty list also
    // passes through here and returns an empty list. If a frame raises, the exception leaves the
    // loop and the results gathered so far are dropped.
    qv::runtime::wait_for_stream(self);
    return results;
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Super-resolution upscaler on a fixed-shape TensorRT engine.\n"
    "\n"
    "The engine's first input is a (1, 3, H, W) float32 RGB image in planes and\n"
    "its first output a (1, C, H', W') image, C >= 3, of which planes 0..2 are\n"
    "R, G, B. Build such an engine with onnx_to_trt_fixed_shape (or onnx_to_trt\n"
    "with an input_shape). Without TensorRT and a GPU, engines built by the\n"
    "package's stand-in run on the CPU through ONNX Runtime.\n"
    "\n"
    "Frames must have the engine's input size; cut larger images with tile_image.\n"
    "Values go into the network unscaled: convert with to_float32 first for a\n"
    "network that expects 0..1. One object may be shared by threads: each object\n"
    "serialises its calls. A single frame's result is the object's own output\n"
    "buffer, overwritten by the next call: copy it to keep it.\n"
    "\n"
    "Attributes: engine, ctx, stream, d_inputs, d_outputs, input_tensor,\n"
    "output_tensor, input_buffer, output_buffer, device_id.\n"
    "\n"
    "Example:\n"
    "    >>> onnx_to_trt_fixed_shape(\"x4.onnx\", \"x4.engine\",\n"
    "    ...                         fixed_shape=(1, 3, 128, 128))\n"
    "    >>> upscaler = TrtUpscaler(\"x4.engine\")\n"
    "    >>> tiles, padded_shape = tile_image(to_float32(frame), 128, 16)\n"
    "    >>> image = merge_tiles(upscaler.get(tiles), frame.shape, padded_shape,\n"
    "    ...                     4, 128, 16)\n";

// What this class's constructor does; the engine runners' shared arguments
// and errors follow it in the docstring.
const char* const kInitDoc =
    "Load a serialised TensorRT super-resolution engine and set up its buffers.\n"
    "\n"
    "The engine is deserialised on CUDA device `device_id`, its text form printed\n"
    "after a banner, and initialize() run.\n";

const char* const kInitializeDoc =
    "Make the engine's buffers and bind them to its execution context.\n"
    "\n"
    "Creates the stream, one uninitialised buffer per engine tensor (d_inputs,\n"
    "d_outputs: name -> array of the tensor's shape and element type) and sets\n"
    "the class's tensor-name attributes. The constructor calls it.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the engine has dynamic shapes (see the constructor).\n";

const char* const kPreProcessDoc =
    "Stage one frame into the engine's input buffer.\n"
    "\n"
    "Args:\n"
    "    input_frame: (H, W, 3) BGR, (H, W, 4) BGRA (alpha ignored) or (H, W) grey\n"
    "        NumPy or CuPy array of the engine's input size, integer or\n"
    "        float16/32/64 values (not bool, complex, object, date or text);\n"
    "        values are cast to float32 as they are.\n"
    "\n"
    "Returns:\n"
    "    The object's input_buffer, a (1, 3, H, W) float32 array holding planes R,\n"
    "    G, B (a grey frame in all three), reused by the next call.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the frame is not (H, W, 3), (H, W, 4) or (H, W), or its\n"
    "        element type is not supported.\n"
    "    TypeError: the frame is not a NumPy or CuPy array (a PyTorch tensor, for\n"
    "        one).\n";

const char* const kPostProcessDoc =
    "Turn the engine's planar output into an interleaved BGR image.\n"
    "\n"
    "Args:\n"
    "    output_frame: the engine output, (1, C, H', W') with C >= 3, planes R, G, B\n"
    "        first, float16 or float32.\n"
    "\n"
    "Returns:\n"
    "    The object's output_buffer, an (H', W', 3) B, G, R array of the output's\n"
    "    element type, not clipped; overwritten by the next call.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the output is not one float16 or float32 (1, C >= 3, H', W')\n"
    "        image of at least 1 x 1.\n";

const char* const kGetDoc =
    "Upscale one frame or a list of frames.\n"
    "\n"
    "Args:\n"
    "    input_frame: one frame as pre_process takes it (the engine's input size),\n"
    "        or a list of such frames.\n"
    "\n"
    "Returns:\n"
    "    For one frame the object's output buffer: an (H', W', 3) BGR array of the\n"
    "    engine output's element type (float32 as a rule), not clipped, overwritten\n"
    "    by the next call. For a list, a new list of copies, one per frame.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a frame's shape, size or element type does not fit the\n"
    "        engine's input (the message names both shapes), or the engine's\n"
    "        output is not one float image.\n"
    "    TypeError: a frame is not a NumPy or CuPy array.\n"
    "    RuntimeError: the engine run fails (the logger prints why).\n";

// ---- the class ------------------------------------------------------------------

std::shared_ptr<const RunnerSteps> upscaler_steps(nb::module_& m) {
    // Filled in while mutable, then returned as a pointer to const: the runner methods and _get
    // share this one object, so nothing may change it after setup.
    auto steps = std::make_shared<RunnerSteps>();
    steps->module = nb::borrow(m);
    steps->banner = "engine loaded \u2714  tensors:";
    // Stores the tensor names that run_one relies on: input_tensor is the key under which the
    // staged frame is fed, and output_tensor selects the result from d_outputs.
    steps->names = [](nb::handle self, const nb::list& inputs, const nb::list& outputs) {
        nb::setattr(self, "input_tensor", qv::runtime::first_or(inputs, "input"));
        nb::setattr(self, "output_tensor", qv::runtime::first_or(outputs, "output"));
    };
    // Both attributes must exist before the first call, because pre_process and post_process read
    // them unconditionally. None makes each allocate its buffer on first use, when the frame or
    // output size is known.
    steps->finish_setup = [](nb::handle self, const nb::list&, const nb::list&) {
        nb::setattr(self, "input_buffer", nb::none());
        nb::setattr(self, "output_buffer", nb::none());
    };
    // Leaves the stream wait to get, which is what allows a list to be processed with a single
    // wait.
    steps->wait = qv::runtime::Wait::by_caller;
    steps->init_doc = kInitDoc;
    steps->initialize_doc = kInitializeDoc;
    return steps;
}

nb::object make_upscaler_class(nb::module_& m) {
    std::shared_ptr<const RunnerSteps> steps = upscaler_steps(m);
    qv::ClassBuilder cls(m, "TrtUpscaler");
    cls.doc(kClassDoc);
    qv::runtime::add_runner_methods(cls, steps);
    qv::runtime::add_frame_steps(cls, serialised(pre_process), serialised(post_process), kPreProcessDoc,
                                 kPostProcessDoc);
    // get calls _get, which calls pre_process and post_process, and all four are wrapped by
    // serialised. The wrapper therefore has to admit nested calls on one object from the same
    // thread; a plain non-recursive lock would block at the first inner call.
    cls.method(qv::method_info("get", {qv::param("input_frame")},
                               {{"input_frame", kFramesText}, {"return", kFramesText}}, kGetDoc),
               serialised([](qv::CallArgs& a) { return get(a[0], a[1]); }));
    // The lambda captures the shared pointer by value, which keeps the steps alive for as long as
    // the method exists, well after this function has returned.
    cls.method(qv::method_info("_get", {qv::param("input_frame")},
                               {{"input_frame", kFrameText}, {"return", kFrameText}}),
               serialised([steps](qv::CallArgs& a) { return run_one(a[0], *steps, a[1]); }));
    return cls.build();
}

}  // namespace

QV_MODULE(trt, m) {
    qv::init_module(m);
    qv::import_from(m, "typing", {"Optional"});
    // cp and trt are set on the same module object that the class's steps keep a reference to, and
    // both are in place before the class is built.
    m.attr("cp") = qv::cp_binding();
    m.attr("trt") = qv::import_tensorrt(m);
    m.attr("TrtUpscaler") = make_upscaler_class(m);
}
