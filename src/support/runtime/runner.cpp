/*
 * Builds and runs the TensorRT engine behind a Python runner object, whose attributes hold all the
 * state: engine, context, stream and one fixed buffer per tensor. Construction deserialises the
 * engine and then calls initialize, which allocates the buffers and gives their addresses to the
 * context. Each run copies its inputs into those same buffers and starts the engine on the stream.
 * Hooks in RunnerSteps let each runner class add its own setup between these stages.
 */
#include "qv/runtime/runner.h"

#include <nanobind/stl/string.h>

#include <string>

#include "qv/image/arrays.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/console.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/operators.h"
#include "qv/runtime/device.h"
#include "qv/runtime/models.h"
#include "qv/runtime/sharing.h"

namespace qv::runtime {

namespace {

// Item 0 of the arguments is the instance, so the Python parameters start at 1. The type checks
// come first, so a wrong argument type raises before any attribute is set.
void construct(nb::handle self, const CallArgs& a, const RunnerSteps& steps) {
    require_exact(a[1], "model_path", &PyUnicode_Type, true);
    require_exact(a[2], "model_bytes", &PyBytes_Type, true);
    // Unlike the two above, this check does not let None through.
    require_exact(a[3], "device_id", &PyLong_Type);
    nb::setattr(self, "device_id", a[3]);
    // Everything that touches the engine happens inside this callback, with the chosen device in
    // effect, including the buffers that initialize allocates.
    with_device(steps.module, a[3], [&] {
        nb::object trt = steps.module.attr("trt");
        nb::object logger = trt.attr("Logger")(trt.attr("Logger").attr("WARNING"));
        nb::setattr(self, "logger", logger);
        nb::object runtime = trt.attr("Runtime")(logger);
        nb::setattr(self, "runtime", runtime);
        // The engine is read from the file when a path is given, else from the bytes.
        nb::object model = model_source(a[1], a[2], ModelFirst::path,
                                        "model_bytes must be provided if model_path is not specified")
                               .bytes;
        nb::object engine = runtime.attr("deserialize_cuda_engine")(model);
        // The runtime has reported why through the logger; without an engine
        // there is nothing to run.
        if (engine.is_none()) raise_runtime_error("Failed to deserialize the TensorRT engine");
        nb::setattr(self, "engine", engine);
        nb::setattr(self, "ctx", engine.attr("create_execution_context")());
        print_out(Line(steps.banner) << " " << engine);
        // The hook runs once engine and ctx are set but before any buffer exists, so it can read
        // the former and not the latter.
        if (steps.before_setup) steps.before_setup(self);
        // Looked up on the instance rather than called directly, so a Python subclass that
        // overrides initialize gets its own version run, and the registered method takes the
        // instance lock.
        self.attr("initialize")();
    });
}

// The runners size every buffer once from the engine: a dimension the context
// reports as -1 (an engine built for dynamic shapes) has no size to give.
[[noreturn]] void raise_dynamic_shape(nb::handle trt, nb::handle engine, nb::handle name,
                                      const std::vector<std::int64_t>& shape) {
    // The mode only picks the word used in the message.
    const bool input = equal(engine.attr("get_tensor_mode")(name), trt.attr("TensorIOMode").attr("INPUT"));
    raise_value_error(std::string("the engine has dynamic ") + (input ? "input" : "output") +
                      " shapes (tensor '" + str_of(name) + "' has shape " + shape_text(shape) +
                      "); the TensorRT runners need a fixed-shape engine: build it with "
                      "onnx_to_trt_fixed_shape");
}

// A buffer of the tensor's shape (as the context reports it, in plain
// integers) and element type, uninitialised.
nb::object tensor_buffer(nb::handle trt, nb::handle engine, nb::handle ctx, nb::handle name) {
    std::vector<std::int64_t> dims;
    for (nb::handle dim : ctx.attr("get_tensor_shape")(name))
        dims.push_back(nb::cast<std::int64_t>(nb::int_(dim)));
    // All dimensions are collected before this check so that the message can show the whole shape:
    // (-1, 3, 640, 640) is refused at its first entry but reported in full.
    for (std::int64_t d : dims)
        if (d < 0) raise_dynamic_shape(trt, engine, name, dims);
    nb::list shape;
    for (std::int64_t d : dims) shape.append(d);
    nb::object dtype = trt.attr("nptype")(engine.attr("get_tensor_dtype")(name));
    return default_array_module().attr("empty")(shape, nb::arg("dtype") = dtype);
}

// Works in two passes over the engine's tensor names. The first allocates the buffers and sorts
// the names into inputs and outputs, the names hook then sees complete lists, and the second binds
// the addresses. Calling it again replaces the stream and both dicts and binds the new buffers.
void initialize(nb::handle self, const RunnerSteps& steps) {
    nb::object trt = steps.module.attr("trt");
    nb::setattr(self, "stream", cuda_stream(steps.module));
    nb::dict d_inputs, d_outputs;
    nb::setattr(self, "d_inputs", d_inputs);
    nb::setattr(self, "d_outputs", d_outputs);
    nb::list inputs, outputs;
    nb::object engine = self.attr("engine");
    nb::object ctx = self.attr("ctx");
    nb::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
    for (nb::handle name : engine) {
        nb::object buffer = tensor_buffer(trt, engine, ctx, name);
        bool input = equal(engine.attr("get_tensor_mode")(name), input_mode);
        (input ? d_inputs : d_outputs)[name] = buffer;
        (input ? inputs : outputs).append(name);
    }
    steps.names(self, inputs, outputs);
    for (nb::handle name : engine) {
        bool input = equal(engine.attr("get_tensor_mode")(name), input_mode);
        // Read back from the dict rather than kept from the first pass, so the address bound is
        // that of the buffer the dict holds after the names hook has run.
        nb::object buffer = get_item(input ? d_inputs : d_outputs, name);
        // The context receives a bare number, which keeps nothing alive: the dict entries own the
        // memory and must stay in place while the context may use it.
        ctx.attr("set_tensor_address")(name, buffer_address(buffer));
    }
    if (steps.finish_setup) steps.finish_setup(self, inputs, outputs);
}

// The arguments and errors every engine runner's constructor shares; its
// docstring is the class's own description followed by these.
constexpr const char* kEngineInitArgsDoc =
    "\n"
    "Args:\n"
    "    model_path: path of the engine file, or None; a path wins over bytes.\n"
    "    model_bytes: the engine's bytes, or None.\n"
    "    device_id: CUDA device number (host mode has device 0 only).\n"
    "\n"
    "Raises:\n"
    "    ValueError: neither model_path nor model_bytes is given; model_path is not\n"
    "        a regular file of non-zero size, or holds more than 2 GiB - 1 bytes;\n"
    "        the engine has dynamic input or output shapes (the runners need a\n"
    "        fixed-shape engine: build it with onnx_to_trt_fixed_shape).\n"
    "    FileNotFoundError: nothing exists at model_path.\n"
    "    RuntimeError: the engine cannot be deserialised (the TensorRT logger\n"
    "        prints why), or device_id names a device that is not available.\n"
    "    TypeError: model_path is not exactly a str, model_bytes not exactly\n"
    "        bytes, or device_id not exactly an int (None refused).\n";

}  // namespace

// Both lambdas hold a share of steps, so it lives as long as the methods do.
void add_runner_methods(ClassBuilder& cls, std::shared_ptr<const RunnerSteps> steps) {
    const std::string init_doc =
        std::string(steps->init_doc != nullptr ? steps->init_doc : "") + kEngineInitArgsDoc;
    cls.method(
        method_info("__init__", {param_none("model_path"), param_none("model_bytes"), param("device_id", 0)},
                    {{"model_path", "Optional[str]"},
                     {"model_bytes", "Optional[bytes]"},
                     {"device_id", "int"},
                     {"return", "None"}},
                    init_doc.c_str()),
        [steps](CallArgs& a) {
            construct(a[0], a, *steps);
            return nb::none();
        });
    // Runs under the instance lock, so two threads cannot rebuild the buffers of one runner at the
    // same time.
    cls.method(method_info("initialize", {}, {}, steps->initialize_doc), serialised([steps](CallArgs& a) {
                   initialize(a[0], *steps);
                   return nb::none();
               }));
}

// Checks every input before copying any, so a shape mismatch in the second input leaves the first
// one's buffer unchanged.
void run_engine(nb::handle self, const RunnerSteps& steps,
                const std::vector<std::pair<nb::object, nb::handle>>& inputs) {
    nb::object d_inputs = self.attr("d_inputs");
    std::vector<nb::object> buffers;
    for (const auto& [name, value] : inputs) {
        nb::object buffer = get_item(d_inputs, name);
        std::vector<std::int64_t> given = shape_of(value), bound = shape_of(buffer);
        // Shapes must be equal, not just compatible: the assignment below broadcasts, and would
        // otherwise spread a (1, 3, 1, 1) input over a (1, 3, 640, 640) buffer without an error.
        if (given != bound)
            raise_value_error("an input of shape " + shape_text(given) + " does not fit the engine input '" +
                              str_of(name) + "' of shape " + shape_text(bound));
        buffers.push_back(buffer);
    }
    // Assigning through the ellipsis writes into the existing memory. Putting a new array in the
    // dict instead would leave the engine reading the address bound earlier.
    nb::object all = nb::borrow(Py_Ellipsis);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (PyObject_SetItem(buffers[i].ptr(), all.ptr(), inputs[i].second.ptr()) != 0)
            throw nb::python_error();
    nb::object stream = self.attr("stream");
    bool ok = truth(self.attr("ctx").attr("execute_async_v3")(stream_handle(stream)));
    // A failed run waits too, whatever the wait setting, so work already queued on the stream has
    // ended before the error is raised.
    if (steps.wait == Wait::after_run || !ok) stream.attr("synchronize")();
    if (!ok)
        raise_runtime_error(
            "The TensorRT engine run failed (execute_async_v3 returned False; the logger has the reason)");
}

// For runs that did not wait themselves: until this returns, the output buffers may still be being
// written.
void wait_for_stream(nb::handle self) { self.attr("stream").attr("synchronize")(); }

nb::object first_or(const nb::list& names, const char* fallback) {
    if (nb::len(names) > 0) return names[0];
    return nb::str(fallback);
}

// A device array gives its pointer directly. A host array describes its memory as a pair of
// address and read-only flag, of which the first item is taken.
std::uintptr_t buffer_address(nb::handle array) {
    if (kind_of(array) == ArrayKind::device) return nb::cast<std::uintptr_t>(array.attr("data").attr("ptr"));
    nb::object interface = array.attr("__array_interface__");
    return nb::cast<std::uintptr_t>(nb::borrow<nb::tuple>(interface["data"])[0]);
}

}  // namespace qv::runtime
