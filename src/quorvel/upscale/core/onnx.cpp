// Super-resolution through an ONNX Runtime inference session.
//
// The network reads a persistent (1, 3, H, W) float32 input buffer bound to
// the session by its address; the binding is made once per buffer shape. Its
// output is read in place from the memory ONNX Runtime allocated and copied
// once, planes to interleaved BGR, into a new array.
//
// Device mode binds CUDA memory (CuPy buffers). Host mode binds NumPy buffers
// as CPU memory; the buffer fill and the output copy then run as single
// passes over all cores. A session that runs on the CPU only (the CPU retry
// of a model with inconsistent types, or an ONNX Runtime without CUDA) gets
// host memory bound in either mode: in device mode the frame is copied to the
// host and the result back to the device.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qv/image/planes.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/console.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/runtime/frames.h"
#include "qv/runtime/models.h"
#include "qv/runtime/sharing.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using qv::runtime::kFrameText;
using qv::runtime::serialised;

// ---- small Python helpers ----------------------------------------------------

// ---- construction --------------------------------------------------------------

nb::object first_load_options(nb::handle ort) {
    // Both attempts start from the same session_options call. This first one adds full graph
    // optimisation, the memory pattern and the CPU arena, and relaxed_options leaves those two
    // memory settings as they come.
    nb::object options = qv::runtime::session_options(ort, 4);
    // A memory pattern plans allocations from the input shapes seen, which pays off here because
    // the buffer keeps its shape while frames keep their size.
    options.attr("enable_mem_pattern") = true;
    options.attr("enable_cpu_mem_arena") = true;
    options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    // Session config entries are text pairs, so the value is "1" and not a number. With prepacking
    // off, kernels use the weights in their stored layout instead of making a packed copy.
    options.attr("add_session_config_entry")("session.disable_prepacking", "1");
    return options;
}

nb::object relaxed_options(nb::handle ort) {
    nb::object options = qv::runtime::session_options(ort, 4);
    // With every optimisation level off the graph runs as the model states it, so no node fusion
    // can bring together values of different float types.
    options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_DISABLE_ALL");
    options.attr("add_session_config_entry")("session.disable_prepacking", "1");
    return options;
}

// Session errors that the CPU provider with relaxed settings may get past:
// a type error around LayerNormalization or between bound values.
bool is_type_inconsistency(nb::handle text) {
    // The search texts are lower case, so the message is lowered first. A text added to this test
    // must be lower case too, or it can never match.
    nb::object lowered = text.attr("lower")();
    // Both parts are needed: "Type Error: ... bound to different types" leads to the retry, while
    // a message holding only "type error" does not, and load_session passes that error on
    // unchanged.
    return qv::contains(lowered, "type error") &&
           (qv::contains(lowered, "layernormalization") || qv::contains(lowered, "bound to different types"));
}

// Ends the load when the CPU attempt fails as well. The retry's own error is printed, while the
// RuntimeError raised carries the text of the first error, which describes the clash in the model.
[[noreturn]] void report_failed_retry(nb::handle retry_error, const std::string& original) {
    qv::print_out(qv::Line("❌ CPU provider also failed: ") << retry_error);
    qv::print_out(qv::Line("💡 Suggestions:"));
    qv::print_out(qv::Line("   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)"));
    qv::print_out(qv::Line("   2. Use PyTorch inference instead"));
    qv::print_out(qv::Line("   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx"));
    qv::HandlingException handling(retry_error);
    qv::raise_runtime_error("ONNX model type inconsistency cannot be resolved. Original error: " + original);
}

// The second attempt after a type inconsistency: CPU provider, no graph
// optimisation. Sets `session`, `providers` and `provider_options`.
void retry_on_cpu(nb::handle self, nb::handle ort, const qv::runtime::CheckedModel& model,
                  nb::python_error& first) {
    // The text is taken once, up front, because it serves twice: in the warning here and, if the
    // retry fails, in the error report_failed_retry raises.
    std::string original = qv::str_of(first.value());
    qv::print_out(qv::Line("⚠️ Type inconsistency detected in ONNX model: ") << original);
    qv::print_out(qv::Line("🔧 Attempting to fix with CPU provider and relaxed settings..."));
    qv::HandlingException handling(first.value());
    nb::list cpu_providers;
    // Providers and their options are parallel lists, so the single CPU provider is matched by
    // exactly one dict, here empty.
    cpu_providers.append("CPUExecutionProvider");
    nb::list cpu_provider_options;
    cpu_provider_options.append(nb::dict());
    nb::object options = relaxed_options(ort);
    try {
        // The session is stored first and the two provider lists only after it has loaded, so a
        // failed retry leaves the provider options of the first attempt in place.
        nb::setattr(self, "session",
                    qv::runtime::inference_session(ort, model, options, cpu_providers, cpu_provider_options));
    } catch (nb::python_error& retry) {
        // KeyboardInterrupt and SystemExit do not derive from Exception. They pass through
        // unchanged, so an interrupted load is not reported as a model problem.
        if (!retry.matches(PyExc_Exception)) throw;
        report_failed_retry(retry.value(), original);
    }
    qv::print_out(qv::Line("✅ Successfully loaded model with CPU provider"));
    nb::setattr(self, "providers", cpu_providers);
    nb::setattr(self, "provider_options", cpu_provider_options);
}

// Reads provider_options from the object, not from an argument, so construct must set that
// attribute before calling. On return `session` holds either the first session or the CPU one;
// otherwise an error has been raised.
void load_session(nb::handle self, nb::handle ort, const qv::runtime::CheckedModel& model, nb::handle options,
                  nb::handle providers) {
    try {
        nb::setattr(
            self, "session",
            qv::runtime::inference_session(ort, model, options, providers, self.attr("provider_options")));
    } catch (nb::python_error& e) {
        // The class test comes first, so an interrupt is rethrown without its text being examined.
        // Only an Exception whose message fits is_type_inconsistency reaches the retry.
        if (!e.matches(PyExc_Exception) || !is_type_inconsistency(nb::str(e.value()))) throw;
        retry_on_cpu(self, ort, model, e);
    }
}

// Maps ONNX Runtime's type texts to array types. The keys must equal what an output value's
// data_type() returns, letter for letter, since element_type looks them up unchanged. An integer
// type listed here passes that lookup and is then judged by post_process.
nb::dict element_types(nb::handle cp) {
    nb::dict map;
    map["tensor(float)"] = cp.attr("float32");
    map["tensor(float16)"] = cp.attr("float16");
    map["tensor(double)"] = cp.attr("float64");
    map["tensor(int32)"] = cp.attr("int32");
    map["tensor(int64)"] = cp.attr("int64");
    map["tensor(uint8)"] = cp.attr("uint8");
    return map;
}

// The name of a session's first input or output; a model without any cannot
// upscale (ValueError).
nb::object first_name(nb::handle descriptions, const char* what) {
    if (nb::len(descriptions) == 0)
        qv::raise_value_error(std::string("the model has no ") + what +
                              ": an upscaler needs an image input and an image output");
    // Only the first description counts. Of a model with two inputs, the second is never bound by
    // bind, so such a model loads here but gets no value for it when run.
    return descriptions[nb::int_(0)].attr("name");
}

nb::object construct(nb::handle module, qv::CallArgs& a) {
    nb::handle self = a[0], model_path = a[1], model_bytes = a[2], device_id = a[3], provider_options = a[4];
    // All four type checks come before the first attribute is set, so a wrong argument raises
    // while the object is still untouched.
    qv::require_exact(model_path, "model_path", &PyUnicode_Type, true);
    qv::require_exact(model_bytes, "model_bytes", &PyBytes_Type, true);
    qv::require_exact(device_id, "device_id", &PyLong_Type);
    qv::require_exact(provider_options, "provider_options", &PyList_Type, true);

    nb::setattr(self, "device_id", device_id);
    nb::list providers;
    providers.append("CUDAExecutionProvider");
    providers.append("CPUExecutionProvider");
    if (provider_options.is_none()) {
        nb::dict cuda;
        // The default for device_id 1 is [{"device_id": "1"}, {}]: the number as text for CUDA,
        // then an empty dict for the CPU. The order follows `providers` above, as entries are
        // paired by position.
        cuda["device_id"] = nb::str(device_id);
        nb::list options;
        options.append(cuda);
        options.append(nb::dict());
        nb::setattr(self, "provider_options", options);
    } else {
        // The caller's own list is stored, not a copy, and its length is not compared with the two
        // providers here.
        nb::setattr(self, "provider_options", provider_options);
    }
    nb::object ort = module.attr("onnxruntime");
    nb::object options = first_load_options(ort);
    // The caller's bytes, else the whole file read at once.
    qv::runtime::CheckedModel model = qv::runtime::checked_onnx_model(qv::runtime::model_source(
        model_path, model_bytes, qv::runtime::ModelFirst::bytes, "model_path or model_bytes is required"));
    // Must follow the setting of provider_options above and precede the lines below, which read
    // names and the binding object from the session it stores.
    load_session(self, ort, model, options, providers);

    // Read back from the object because load_session may have stored the CPU retry's session,
    // whose names and binding must be the ones used.
    nb::object session = self.attr("session");
    nb::setattr(self, "input_name", first_name(session.attr("get_inputs")(), "inputs"));
    nb::setattr(self, "output_name", first_name(session.attr("get_outputs")(), "outputs"));
    // One binding object serves the whole life of the upscaler. bind clears and refills it, and
    // run hands it to the session, so it must come from this same session.
    nb::setattr(self, "io", session.attr("io_binding")());
    nb::setattr(self, "dtype_map", element_types(module.attr("cp")));
    // The empty state that starts the chain: no buffer makes ensure_buffers allocate on the first
    // frame, and binding_configured being false makes run bind it.
    nb::setattr(self, "input_buffer", nb::none());
    nb::setattr(self, "output_buffer", nb::none());
    nb::setattr(self, "last_input_shape", nb::none());
    nb::setattr(self, "binding_configured", nb::bool_(false));
    return nb::none();
}

// ---- input buffer -----------------------------------------------------------------

nb::object ensure_buffers(nb::handle self, nb::handle input_shape) {
    nb::object last = input_shape[nb::int_(-1)];
    nb::object three = nb::int_(3);
    // The plane count is the smaller of the last axis and 3. A (720, 1280, 4) frame gives (1, 3,
    // 720, 1280); a grey (720, 1280) frame has last axis 1280, so it gives the same. A grey frame
    // 2 wide would give two planes, which is why require_frame_shape refuses it beforehand.
    nb::object channels = last < three ? last : three;
    nb::object processed = nb::make_tuple(1, channels, input_shape[nb::int_(0)], input_shape[nb::int_(1)]);
    nb::object buffer = self.attr("input_buffer");
    // An equal shape keeps the array, and with it the address the session is bound to. Only then
    // can run skip the binding.
    if (buffer.is_none() || qv::differs(buffer.attr("shape"), processed)) {
        // The memory starts uninitialised, so the fill that follows must write all three planes in
        // full.
        nb::setattr(self, "input_buffer",
                    qv::default_array_module().attr("empty")(processed, "dtype"_a = "float32"));
        // The new array lies at another address. Without this reset, run could keep a binding that
        // points into the dropped buffer.
        nb::setattr(self, "binding_configured", nb::bool_(false));
    }
    return nb::none();
}

// Frames the network can take: (H, W, 3) BGR, (H, W, 4) BGRA or (H, W) grey at
// least 3 pixels wide (the buffer's plane count follows the last axis), with
// at least one row and column.
void require_frame_shape(const std::vector<std::int64_t>& shape) {
    // Made before the tests because three of the messages below quote it.
    const std::string text = qv::shape_text(shape);
    qv::runtime::require_frame_pixels(shape);
    // From here each accepted form returns and each refused one raises, so the order picks the
    // message: (720, 1280, 1) gets the channel message, (720, 2) the width message, and a shape
    // with neither two nor three axes falls through to the last one.
    if (shape.size() == 3 && (shape[2] == 3 || shape[2] == 4)) return;
    if (shape.size() == 3)
        qv::raise_value_error("a frame needs 3 (BGR) or 4 (BGRA) channels, got " + std::to_string(shape[2]) +
                              " (shape " + text + ")");
    if (shape.size() == 2 && shape[1] >= 3) return;
    if (shape.size() == 2)
        qv::raise_value_error("a grey frame must be at least 3 pixels wide, got shape " + text);
    qv::raise_value_error(
        "expected a frame of shape (height, width, 3), (height, width, 4) or (height, width), got shape " +
        text);
}

// The buffer can take the frame in one host pass: both NumPy arrays, the
// buffer float32, C-contiguous and (1, >= 3, H, W) for the frame's H and W.
bool host_fill_possible(nb::handle buffer, nb::handle frame, const std::vector<std::int64_t>& frame_shape) {
    // A NumPy and CuPy mixture also returns false here. It then goes to fill_by_assignment, whose
    // first step is the check that refuses mixed kinds.
    if (qv::kind_of(buffer) != qv::ArrayKind::host || qv::kind_of(frame) != qv::ArrayKind::host) return false;
    // The fill writes through a plain float pointer with no strides, so another element type or a
    // gap between rows would put values in the wrong place.
    if (qv::elem_of_dtype(buffer.attr("dtype")) != qv::Elem::f32 || !qv::is_c_contiguous(buffer))
        return false;
    if (!qv::runtime::frame_elem_supported(qv::elem_of_dtype(frame.attr("dtype")),
                                           qv::runtime::ToFloat::cast))
        return false;
    std::vector<std::int64_t> b = qv::shape_of(buffer);
    // More than three planes are allowed, since the fill writes the first three and these lie at
    // the start of a contiguous buffer. Height and width must match exactly, or the writes would
    // run past a plane.
    return b.size() == 4 && b[0] == 1 && b[1] >= 3 && b[2] == frame_shape[0] && b[3] == frame_shape[1];
}

void fill_on_host(nb::handle buffer, nb::handle frame, const std::vector<std::int64_t>& frame_shape,
                  bool grey) {
    qv::HostBuffer in(frame);
    // The fill was chosen by the frame's attributes: its memory must hold what they say.
    in.require_layout(frame_shape, frame.attr("dtype"));
    qv::HostBuffer out(buffer, true);
    qv::runtime::HostFrame view = qv::runtime::describe_frame(in);
    // The buffer was judged by its attributes: its memory must be (1, >= 3, H, W) float32.
    const std::vector<std::int64_t> held = out.shape();
    // The exact three-plane layout is demanded only when this looser test fails, so a (1, 4, H, W)
    // buffer that meets the other conditions is accepted.
    if (out.elem() != qv::Elem::f32 || !out.c_contiguous() || held.size() != 4 || held[0] != 1 ||
        held[1] < 3 || held[2] != view.height || held[3] != view.width)
        out.require_layout({1, 3, view.height, view.width}, qv::Elem::f32);
    // Entry p names the frame channel that goes into plane p. {2, 1, 0} turns B, G, R into R, G,
    // B, and alpha, channel 3, is never named and so is dropped. {0, 0, 0} repeats the single grey
    // channel.
    static const int kBgr[3] = {2, 1, 0};
    static const int kGrey[3] = {0, 0, 0};
    // Released only once both buffers are held and checked. Being declared last, it is destroyed
    // first, so the interpreter lock is held again when `out` and `in` let go of their Python
    // objects.
    nb::gil_scoped_release unlocked;
    // ToFloat::cast keeps values as they are: a uint8 255 becomes 255.0, not 1.0. Scaling is left
    // to the caller.
    qv::runtime::frame_to_planes(view, grey ? kGrey : kBgr, static_cast<float*>(out.data()),
                                 qv::runtime::ToFloat::cast);
}

// Element-wise assignment plane by plane (device arrays).
void fill_by_assignment(nb::handle buffer, nb::handle frame, bool grey) {
    qv::require_same_kind({buffer, frame});
    nb::object ellipsis = nb::borrow(Py_Ellipsis);
    for (int plane = 0; plane < 3; ++plane) {
        // Plane 0 takes channel 2 (red), plane 1 channel 1 and plane 2 channel 0. A grey frame has
        // no channel axis to index, so it is assigned whole to each plane.
        nb::object source = grey ? nb::borrow(frame) : frame[nb::make_tuple(ellipsis, 2 - plane)];
        // Assigning into the existing array converts to its element type and keeps its address, so
        // a binding already made stays valid.
        buffer[nb::make_tuple(0, plane)] = source;
    }
}

nb::object pre_process(nb::handle self, nb::handle frame) {
    nb::object shape = frame.attr("shape");
    // The kind, shape and element type are all checked before _ensure_buffers, so a refused frame
    // changes neither the buffer nor the binding.
    qv::runtime::require_frame_array(frame);
    std::vector<std::int64_t> dims = qv::shape_of(frame);
    require_frame_shape(dims);
    qv::runtime::require_frame_elem(frame.attr("dtype"));
    // Called through the object, so a subclass's own version takes effect. The buffer is read only
    // afterwards, since this call may replace it.
    self.attr("_ensure_buffers")(shape);
    nb::object buffer = self.attr("input_buffer");
    // ensure_buffers always leaves an array, so this can only trigger when something else stands
    // in for _ensure_buffers.
    if (buffer.is_none() && qv::assertions_enabled())
        qv::raise(PyExc_AssertionError, "Input buffer must be initialized before preprocessing.");
    const bool grey = dims.size() == 2;
    if (host_fill_possible(buffer, frame, dims))
        fill_on_host(buffer, frame, dims, grey);
    else
        fill_by_assignment(buffer, frame, grey);
    // This is the object's own buffer, not a copy. The next frame of the same size overwrites it,
    // so a caller who wants to keep the planes must copy them.
    return buffer;
}

// ---- output --------------------------------------------------------------------------

// The image of a (1, 3, H, W) host array whose planes are each contiguous:
// the three planes straight into the interleaved result, in reverse order.
bool interleave_on_host(nb::handle output, const std::vector<std::int64_t>& shape, nb::handle result) {
    // Every false return comes before the first write to `result`, so post_process can go on with
    // interleave_by_assignment on the same array.
    if (qv::kind_of(output) != qv::ArrayKind::host) return false;
    qv::HostBuffer in(output);
    in.require_layout(shape, in.elem());
    const std::size_t e = in.itemsize();
    if (in.elem() == qv::Elem::other || !qv::plane_elem_supported(e)) return false;
    const std::int64_t height = in.shape(2), width = in.shape(3);
    // Pixels in a row and rows in a plane must follow without gaps: for float32 and width 4,
    // strides of 4 and 16 bytes. The distance between planes is free, because the plane pointers
    // below are built from stride(1).
    if (in.stride(3) != static_cast<std::int64_t>(e) || in.stride(2) != width * static_cast<std::int64_t>(e))
        return false;
    qv::HostBuffer out(result, true);
    out.require_layout({height, width, 3}, in.elem());
    const char* base = static_cast<const char*>(in.data());
    // The planes are listed B, G, R while the network's order is R, G, B. For a packed 2 x 4
    // float32 image stride(1) is 32 bytes, so they start at 64, 32 and 0.
    std::vector<const void*> planes = {base + 2 * in.stride(1), base + in.stride(1), base};
    nb::gil_scoped_release unlocked;
    qv::interleave_planes(planes, out.data(), static_cast<std::uint64_t>(height * width), e);
    return true;
}

// Handles what the single pass declines: CuPy arrays, element types it does not support and planes
// with gaps. Channel 0 of the result takes plane 2, so R, G, B becomes B, G, R here too.
void interleave_by_assignment(nb::handle output, nb::handle result) {
    nb::object ellipsis = nb::borrow(Py_Ellipsis);
    for (int channel = 0; channel < 3; ++channel)
        result[nb::make_tuple(ellipsis, channel)] = output[nb::make_tuple(0, 2 - channel)];
}

nb::object post_process(nb::handle self, nb::handle output) {
    std::vector<std::int64_t> shape = qv::shape_of(output);
    nb::object dtype = output.attr("dtype");
    // Must come first: the lines below index shape[1] to shape[3] and use shape[1] as the channel
    // count, which holds only for a (1, 3, H', W') output.
    qv::runtime::require_rgb_output_image(shape, qv::elem_of_dtype(dtype), qv::str_of(dtype));
    nb::object xp = qv::array_module_of(output, "output_frame");
    // Made by the output's own array module, so a NumPy output gives a NumPy image and a CuPy
    // output a CuPy one. A (1, 3, 2880, 5120) output gives (2880, 5120, 3).
    nb::object result = xp.attr("empty")(nb::make_tuple(shape[2], shape[3], shape[1]), "dtype"_a = dtype);
    if (!interleave_on_host(output, shape, result)) interleave_by_assignment(output, result);
    // The attribute and the caller share this one array. It is allocated anew on each call, so a
    // later frame does not overwrite an image already returned.
    nb::setattr(self, "output_buffer", result);
    return result;
}

// ---- binding and run ---------------------------------------------------------------

// Where the session reads its input and writes its output.
enum class Memory {
    device,  // CUDA memory: device mode with a session that runs on CUDA
    host,    // CPU memory: host mode
    staged,  // CPU memory for a CPU-only session in device mode: copies both ways
};

Memory memory_of(nb::handle self) {
    // Host mode is settled before the providers are asked: frames are NumPy arrays, so CPU memory
    // is bound even if the session runs on CUDA, and ONNX Runtime moves the data itself.
    if (!qv::device_mode()) return Memory::host;
    // The session is asked for the providers it really has, because CUDA may have been requested
    // and not obtained, or the CPU retry may have taken over.
    nb::object providers = self.attr("session").attr("get_providers")();
    return qv::contains(providers, "CUDAExecutionProvider") ? Memory::device : Memory::staged;
}

// Address of a host input: a C-contiguous float32 NumPy array.
// The session reads `shape` and `dtype` (read once from the array) from it.
std::uintptr_t host_address(nb::handle input, nb::handle shape, nb::handle dtype) {
    // The binding passes an address and a shape but no strides, so an array with gaps or in
    // another order would be read as scrambled pixels.
    if (qv::kind_of(input) != qv::ArrayKind::host || !qv::is_c_contiguous(input) ||
        qv::elem_of_dtype(dtype) != qv::Elem::f32)
        qv::raise_value_error("the input bound to the session must be a C-contiguous float32 NumPy array");
    qv::HostBuffer view(input);
    view.require_layout(qv::shape_values(shape), dtype);
    view.require_c_contiguous();
    // A bare address keeps nothing alive, and `view` ends with this function. The caller must hold
    // the array until the session has run.
    return reinterpret_cast<std::uintptr_t>(view.data());
}

void bind(nb::handle self, nb::handle input, Memory memory) {
    nb::object io = self.attr("io");
    // The binding object is reused, so earlier entries are removed before new ones are added.
    // Otherwise an output value from a former frame size could remain bound.
    io.attr("clear_binding_inputs")();
    io.attr("clear_binding_outputs")();
    const bool on_device = memory == Memory::device;
    nb::object device_type = nb::str(on_device ? "cuda" : "cpu");
    nb::object device_id = on_device ? self.attr("device_id") : nb::int_(0);
    nb::object shape = input.attr("shape"), dtype = input.attr("dtype");
    // Only the device path reads a CuPy pointer. The other two memory kinds go through
    // host_address, which also checks the layout.
    nb::object address =
        on_device ? input.attr("data").attr("ptr") : nb::int_(host_address(input, shape, dtype));
    io.attr("bind_input")("name"_a = self.attr("input_name"), "device_type"_a = device_type,
                          "device_id"_a = device_id, "element_type"_a = dtype, "shape"_a = shape,
                          "buffer_ptr"_a = address);
    // The output gets a name and a device but no shape or address, so ONNX Runtime allocates it
    // during the run. Its size therefore need not be known beforehand.
    io.attr("bind_output")("name"_a = self.attr("output_name"), "device_type"_a = device_type,
                           "device_id"_a = device_id);
}

// A model's first output may be a sequence, a map or a sparse tensor, none
// of which is an image.
void require_tensor_output(nb::handle value) {
    // Tested before run asks for the shape and data pointer, which only a tensor has.
    if (qv::truth(value.attr("is_tensor")())) return;
    qv::raise_value_error(
        "the network output is not one image: the model's first output is a " +
        qv::str_of(value.attr("data_type")()) +
        " value, not a tensor; an upscaler returns one (1, 3, H', W') float16 or float32 image");
}

// The array element type of an output type text (mended: a type outside the
// map would otherwise be read as float32 over memory of another element size).
nb::object element_type(nb::handle self, nb::handle type_text) {
    nb::object map = self.attr("dtype_map");
    int found = PySequence_Contains(map.ptr(), type_text.ptr());
    // PySequence_Contains returns -1 with a Python error set, which must be passed on and not be
    // taken for "found".
    if (found < 0) throw nb::python_error();
    if (found == 0) qv::raise_value_error("Unsupported output element type " + qv::str_of(type_text));
    return map[type_text];
}

nb::dlpack::dtype dlpack_type(nb::handle dtype) {
    // Going through NumPy's dtype gives `kind` and `itemsize` whichever module the type came from.
    nb::object descr = qv::numpy().attr("dtype")(dtype);
    std::string kind = nb::cast<std::string>(descr.attr("kind"));
    nb::dlpack::dtype result;
    // Everything but f, u and b becomes a signed integer, which fits the int32 and int64 entries
    // of element_types. A new entry of another kind, such as complex, needs its own branch here.
    result.code = static_cast<std::uint8_t>(kind == "f"   ? nb::dlpack::dtype_code::Float
                                            : kind == "u" ? nb::dlpack::dtype_code::UInt
                                            : kind == "b" ? nb::dlpack::dtype_code::Bool
                                                          : nb::dlpack::dtype_code::Int);
    // DLPack counts bits where NumPy counts bytes: float16 has itemsize 2 and gives 16.
    result.bits = static_cast<std::uint8_t>(8 * nb::cast<int>(descr.attr("itemsize")));
    result.lanes = 1;
    return result;
}

// A NumPy array over host memory of ONNX Runtime's output value (kept alive
// by the array).
nb::object host_view(nb::handle value, const std::vector<std::int64_t>& shape, nb::handle dtype,
                     std::uintptr_t address) {
    std::vector<std::size_t> dims(shape.begin(), shape.end());
    // `value` is passed as the owner, so its memory lasts as long as the array. The null strides
    // mean C order without gaps.
    nb::ndarray<nb::numpy> view(reinterpret_cast<void*>(address), dims.size(), dims.data(), value, nullptr,
                                dlpack_type(dtype));
    return nb::cast(view);
}

nb::object device_view(nb::handle module, const std::vector<std::int64_t>& shape, nb::handle dtype,
                       std::uintptr_t address) {
    nb::object cp = module.attr("cp");
    nb::object cuda = cp.attr("cuda");
    // CuPy neither frees this memory nor learns who owns it, as the owner argument is None. Unlike
    // host_view, the result is valid only while the caller keeps the output value alive.
    nb::object memory = cuda.attr("UnownedMemory")(address, 0, nb::none());
    nb::list dims;
    for (std::int64_t d : shape) dims.append(d);
    return cp.attr("ndarray")("shape"_a = nb::tuple(dims), "dtype"_a = dtype,
                              "memptr"_a = cuda.attr("MemoryPointer")(memory, 0));
}

nb::object run(nb::handle module, nb::handle self, nb::handle image) {
    nb::object input = self.attr("pre_process")(image);
    Memory memory = memory_of(self);
    nb::object bound = input;
    if (memory == Memory::staged) {
        // asnumpy makes a new host array for each frame, so its address changes and the binding is
        // redone on every call. `bound` holds the array until the session has run.
        bound = qv::cupy_or_none().attr("asnumpy")(input);
        bind(self, bound, memory);
    } else if (!qv::truth(self.attr("binding_configured")) ||
               qv::differs(self.attr("last_input_shape"), input.attr("shape"))) {
        bind(self, input, memory);
        // Recorded only after bind has succeeded, so if the first binding of a buffer raises, the
        // next call tries again.
        nb::setattr(self, "last_input_shape", input.attr("shape"));
        nb::setattr(self, "binding_configured", nb::bool_(true));
    }
    self.attr("session").attr("run_with_iobinding")(self.attr("io"));

    // bind names a single output, so index 0 is output_name. `value` must stay in scope to the end
    // of the function, since a device view does not keep it alive.
    nb::object value = self.attr("io").attr("get_outputs")()[0];
    require_tensor_output(value);
    std::vector<std::int64_t> shape;
    for (nb::handle d : value.attr("shape")()) shape.push_back(nb::cast<std::int64_t>(d));
    nb::object type_text = value.attr("data_type")();
    std::uintptr_t address = nb::cast<std::uintptr_t>(value.attr("data_ptr")());
    nb::object dtype = element_type(self, type_text);
    nb::object output;
    if (memory == Memory::device) {
        output = device_view(module, shape, dtype, address);
    } else {
        output = host_view(value, shape, dtype, address);
        // Brings the CPU result back to the device, so post_process returns a CuPy image as device
        // mode callers expect.
        if (memory == Memory::staged) output = qv::cupy_or_none().attr("asarray")(output);
    }
    // post_process copies the pixels into a new array, so nothing returned to the caller refers to
    // ONNX Runtime's memory once `value` is released.
    return self.attr("post_process")(output);
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Super-resolution upscaler on an ONNX model through ONNX Runtime.\n"
    "\n"
    "The model's first input is a (1, 3, H, W) float32 RGB image in planes (H and\n"
    "W may be dynamic) and its first output a (1, 3, H', W') float16 or float32\n"
    "image. The session asks for the CUDA provider, then the CPU one; ONNX\n"
    "Runtime's CPU package runs on the CPU. A model whose element types clash is\n"
    "loaded again on the CPU without graph optimisation.\n"
    "\n"
    "The input buffer is bound to the session by address and reused while frames\n"
    "keep their size. Values go into the network unscaled: convert with\n"
    "to_float32 first for a network that expects 0..1. One object may be shared\n"
    "by threads: each object serialises its calls.\n"
    "\n"
    "Attributes: session, providers, provider_options, input_name, output_name,\n"
    "io, input_buffer, device_id.\n"
    "\n"
    "Example:\n"
    "    >>> upscaler = OnnxUpscaler(\"x4.onnx\")\n"
    "    >>> image = upscaler.get(to_float32(frame))    # (4 H, 4 W, 3) float32 BGR\n";

const char* const kInitDoc =
    "Load an ONNX super-resolution model into an ONNX Runtime session.\n"
    "\n"
    "Args:\n"
    "    model_path: path of the ONNX file, or None; bytes win over a path. External\n"
    "        data it names must lie in the model's own folder.\n"
    "    model_bytes: the model's bytes, or None; they may name no external data.\n"
    "    device_id: CUDA device number for the CUDA provider.\n"
    "    provider_options: a list of option dicts, one per provider (CUDA, CPU),\n"
    "        or None for [{\"device_id\": str(device_id)}, {}].\n"
    "\n"
    "Raises:\n"
    "    ValueError: neither model_path nor model_bytes is given; model_path is not\n"
    "        a regular file of non-zero size, or holds more than 2 GiB - 1 bytes\n"
    "        (protobuf's limit); the model is not an ONNX model, or refers to\n"
    "        external data it may not use (any, for bytes; outside its\n"
    "        folder, for a path); the model has no input or no output.\n"
    "    FileNotFoundError: nothing exists at model_path.\n"
    "    RuntimeError: a clash of element types the CPU retry cannot resolve.\n"
    "    onnxruntime's own errors (for example InvalidArgument) for a model it\n"
    "        cannot load.\n"
    "    TypeError: an argument is not of its exact type (provider_options must\n"
    "        be a list or None).\n";

const char* const kPreProcessDoc =
    "Stage one frame into the session's input buffer.\n"
    "\n"
    "The buffer is made and bound for the frame's size (_ensure_buffers) when the\n"
    "size changes.\n"
    "\n"
    "Args:\n"
    "    input_frame: (H, W, 3) BGR, (H, W, 4) BGRA (alpha ignored) or (H, W) grey\n"
    "        array (at least 3 pixels wide), integer or float16/32/64 values (not\n"
    "        bool, complex, object, date or text), at least one row; values are\n"
    "        cast to float32 as they are.\n"
    "\n"
    "Returns:\n"
    "    The object's input_buffer, a (1, 3, H, W) float32 array holding planes R,\n"
    "    G, B (a grey frame in all three).\n"
    "\n"
    "Raises:\n"
    "    ValueError: the frame's shape or element type is not supported.\n"
    "    TypeError: the frame is not a NumPy or CuPy array, or NumPy and CuPy\n"
    "        arrays are mixed.\n";

const char* const kPostProcessDoc =
    "Turn the network's planar RGB output into a new interleaved BGR image.\n"
    "\n"
    "Args:\n"
    "    output_frame: the network output, (1, 3, H', W'), float16 or float32.\n"
    "\n"
    "Returns:\n"
    "    A new (H', W', 3) B, G, R array of the output's element type, not\n"
    "    clipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the output is not one float16 or float32 (1, 3, H', W')\n"
    "        image of at least 1 x 1.\n";

const char* const kGetDoc =
    "Upscale one frame or a list of frames.\n"
    "\n"
    "Args:\n"
    "    image: one frame as pre_process takes it, or a list of frames (sizes may\n"
    "        differ).\n"
    "\n"
    "Returns:\n"
    "    For one frame a new (H', W', 3) BGR array of the output's element type\n"
    "    (float32 as a rule), not clipped; for a list a new list of them.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a frame's shape or element type is not supported, or the\n"
    "        network's output is not one float image (a sequence, for one).\n"
    "    TypeError: a frame is not a NumPy or CuPy array (a PyTorch tensor, for\n"
    "        one).\n"
    "    onnxruntime's own errors where the session cannot run the frame (for\n"
    "        example a size a fixed-size model does not take).\n";

// ---- the class --------------------------------------------------------------------------

nb::object make_class(nb::module_& m) {
    // The methods below capture this reference by value. It keeps the module alive and lets them
    // read `cp` and `onnxruntime` from it at call time.
    nb::object module = m;
    qv::ClassBuilder cls(m, "OnnxUpscaler");
    cls.doc(kClassDoc);
    cls.method(qv::method_info("__init__",
                               {qv::param_none("model_path"), qv::param_none("model_bytes"),
                                qv::param("device_id", 0), qv::param_none("provider_options")},
                               {{"model_path", "str | None"},
                                {"model_bytes", "bytes | None"},
                                {"device_id", "int"},
                                {"provider_options", "list | None"},
                                {"return", "None"}},
                               kInitDoc),
               [module](qv::CallArgs& a) { return construct(module, a); });
    // run calls pre_process, which calls _ensure_buffers on the same object, and all three are
    // wrapped in `serialised`. The wrapper must therefore let the thread that is already inside
    // enter again.
    cls.method(qv::method_info("_ensure_buffers", {qv::param("input_shape")}, {}),
               serialised([](qv::CallArgs& a) { return ensure_buffers(a[0], a[1]); }));
    qv::runtime::add_frame_steps(cls, serialised(pre_process), serialised(post_process), kPreProcessDoc,
                                 kPostProcessDoc);
    qv::runtime::add_frame_methods(
        cls, serialised([module](nb::handle self, nb::handle image) { return run(module, self, image); }),
        kGetDoc);
    return cls.build();
}

}  // namespace

QV_MODULE(onnx, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    // Imported with the module, so a missing onnxruntime shows up at import and not when the first
    // upscaler is built.
    m.attr("onnxruntime") = nb::module_::import_("onnxruntime");
    m.attr("OnnxUpscaler") = make_class(m);
    m.attr("__test__") = nb::dict();
}
