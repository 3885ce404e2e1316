// The TensorRT face swap: a network that puts a source identity onto a target
// face, compiled as a TensorRT engine and run through the support library's
// runner pattern. The network takes the target crop as a 128 x 128 RGB blob
// and the source identity as a unit-length latent (the source's unit-length
// embedding through the latent projection matrix); `get` returns the swapped
// crop in BGR at the target crop's size.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>

#include "qv/image/arrays.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/console.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/platform.h"
#include "qv/runtime/faces.h"
#include "qv/runtime/frames.h"
#include "qv/runtime/prelude.h"
#include "qv/runtime/runner.h"
#include "qv/runtime/sharing.h"

namespace nb = nanobind;
using qv::runtime::kFrameText;
using qv::runtime::RunnerSteps;
using qv::runtime::serialised;

namespace {

// Builds the `TrtFaceSwap` class on the shared runner, with hooks that load the projection matrix,
// store the tensor names and check that the engine fits a swap. `get` has the support library turn
// two face records into a blob and a latent, passes both through `forward`, and has the network's
// output made into the returned crop. Tensors are told apart by position: the image is the first
// input, the latent the second, the swapped face the first output. The engine's buffers are shared
// by all calls on an object, so `forward` and `get` are serialised and results are copied out.
constexpr long long kDefaultSide = 128;

// Takes the name lists straight from the runner, yet prints the names from the object, so the
// names hook must have stored them before this runs.
void finish_setup(nb::handle self, const nb::list& inputs, const nb::list& outputs) {
    // Has to come first: `inputs[0]` and `outputs[0]` below, and the second input name in
    // `forward`, rely on there being two inputs and an output.
    qv::runtime::require_swap_io(inputs, outputs, "engine", "output tensor");
    // Just the image input's shape is recorded; the latent's can be read from its buffer in
    // `d_inputs`.
    nb::list input_shape = qv::shape_list(qv::get_item(self.attr("d_inputs"), inputs[0]));
    nb::setattr(self, "input_shape", input_shape);
    nb::setattr(self, "input_size", qv::runtime::input_size_from(input_shape, kDefaultSide));
    nb::setattr(self, "output_shape", qv::shape_list(qv::get_item(self.attr("d_outputs"), outputs[0])));
    // Mean 0 and deviation 1 leave the blob unchanged, (0.7 - 0) / 1 = 0.7, so the network sees
    // values in 0..1. `forward` still applies both, so other values set on the object take effect.
    nb::setattr(self, "input_mean", nb::float_(0.0));
    nb::setattr(self, "input_std", nb::float_(1.0));
    qv::print_out(qv::Line("Input names: ") << self.attr("input_names"));
    qv::print_out(qv::Line("Output names: ") << self.attr("output_names"));
    qv::print_out(qv::Line("Input shape: ") << self.attr("input_shape"));
    qv::print_out(qv::Line("Input size: ") << self.attr("input_size"));
    qv::print_out(qv::Line("Output shape: ") << self.attr("output_shape"));
    nb::setattr(self, "input_buffer", nb::none());
    nb::setattr(self, "latent_buffer", nb::none());
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Face swap on a fixed-shape TensorRT engine: a source identity, a target face.\n"
    "\n"
    "The engine takes the target crop as a (1, 3, 128, 128) float32 RGB blob in\n"
    "0..1 and the source identity as a (1, 512) unit-length latent: the source's\n"
    "normed_embedding times the latent projection matrix (load_latentgrid; the\n"
    "package ships the identity matrix as a placeholder), normalised again. Its\n"
    "first output is the swapped (1, 3, 128, 128) RGB face. Without TensorRT and\n"
    "a GPU, engines built by the package's stand-in run on the CPU through ONNX\n"
    "Runtime. One object may be shared by threads: each object serialises its calls.\n"
    "\n"
    "Attributes: latentgrid, input_names, output_names, input_shape, input_size,\n"
    "output_shape, input_mean, input_std, and the runner's engine, ctx, stream,\n"
    "d_inputs, d_outputs, device_id.\n"
    "\n"
    "Example:\n"
    "    >>> swapper = TrtFaceSwap(\"swap.engine\")\n"
    "    >>> crop = swapper.get(target_face, embedder.get(source_face))\n";

// What this class's constructor does; the engine runners' shared arguments
// and errors follow it in the docstring.
const char* const kInitDoc =
    "Load a serialised TensorRT face-swap engine and set up its buffers.\n"
    "\n"
    "The engine is deserialised on CUDA device `device_id`, its text form printed\n"
    "after a banner, and initialize() run; the latent projection matrix is loaded.\n";

const char* const kInitializeDoc =
    "Make the engine's buffers and bind them to its execution context.\n"
    "\n"
    "Creates the stream and one uninitialised buffer per engine tensor\n"
    "(d_inputs, d_outputs: name -> array of the tensor's shape and element type)\n"
    "and records the input and output names and shapes.\n"
    "\n"
    "The engine must have two inputs (image blob, latent) and an output tensor. The\n"
    "constructor calls it.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the engine has dynamic shapes, fewer than two inputs, or no\n"
    "        output.\n";

const char* const kForwardDoc =
    "Run the engine on a prepared image blob and latent.\n"
    "\n"
    "Args:\n"
    "    img: (1, 3, H, W) float32 RGB blob of the engine's first input shape;\n"
    "        (img - input_mean) / input_std goes in.\n"
    "    latent: (1, 512) float32 projected identity of the second input's shape.\n"
    "\n"
    "Returns:\n"
    "    A new copy of the engine's first output, (1, 3, H', W') RGB.\n"
    "\n"
    "Raises:\n"
    "    ValueError: an input does not have its engine input's shape.\n"
    "    RuntimeError: the engine run fails.\n";

// Differs from a one-input runner in two ways: an extra hook loads the projection matrix, and
// whole name lists are stored because `forward` feeds two inputs.
std::shared_ptr<const RunnerSteps> swap_steps(nb::module_& m) {
    auto steps = std::make_shared<RunnerSteps>();
    steps->module = nb::borrow(m);
    steps->banner = "face swap engine loaded \u2714  tensors:";
    nb::object module = m;
    // The hook outlives this function, so it captures an owning reference to the module, not the
    // parameter `m`. The loader is looked up at each construction, and each object gets a matrix
    // of its own.
    steps->before_setup = [module](nb::handle self) {
        nb::object matrix = module.attr("load_latentgrid")();
        // The loader returns a host array. `asarray` hands it to the default array module, so it
        // becomes a GPU array where that module is CuPy.
        nb::setattr(self, "latentgrid", qv::default_array_module().attr("asarray")(matrix));
    };
    steps->names = [](nb::handle self, const nb::list& inputs, const nb::list& outputs) {
        nb::setattr(self, "input_names", inputs);
        nb::setattr(self, "output_names", outputs);
    };
    steps->finish_setup = finish_setup;
    // `forward` reads the output buffer right after the run without a wait of its own, so the run
    // must not return before the result is there.
    steps->wait = qv::runtime::Wait::after_run;
    steps->init_doc = kInitDoc;
    steps->initialize_doc = kInitializeDoc;
    return steps;
}

// Normalises the image, feeds both inputs by name and returns a copy of the first output. The
// latent goes in untouched and must already be projected and scaled to unit length.
nb::object forward(nb::handle self, const RunnerSteps& steps, nb::handle img, nb::handle latent) {
    // These are Python's operators and build new arrays, so the caller's `img` is not modified.
    // The mean and deviation are Python floats, which leave a float32 array float32.
    nb::object centred = img - self.attr("input_mean");
    nb::object normalized_img = centred / self.attr("input_std");
    nb::object names = self.attr("input_names");
    // Position decides which name gets which array. An engine exported with the latent first would
    // be given the image blob under the latent's name, and the shape check would refuse it.
    qv::runtime::run_engine(self, steps, {{names[0], normalized_img}, {names[1], latent}});
    nb::object output = qv::get_item(self.attr("d_outputs"), self.attr("output_names")[0]);
    // The next run reuses this buffer, so the caller is given a copy that later swaps cannot
    // overwrite.
    return qv::array_module_of(output, "engine output").attr("copy")(output);
}

// Leaves preparation and finishing to the support library and does just the network step itself.
// `inputs` is needed twice, for the run and again to turn the prediction into the crop.
nb::object get(nb::handle module, nb::handle self, nb::handle target_face, nb::handle source_face) {
    qv::runtime::SwapInputs inputs = qv::runtime::swap_inputs(module, self, target_face, source_face);
    // Called through the object, so an overriding `forward` is used, and the serialised call is
    // entered a second time by the same thread.
    nb::object pred = self.attr("forward")(inputs.blob, inputs.latent);
    return qv::runtime::swapped_crop(module, pred, inputs);
}

// Assembles the class from the runner's methods plus `forward` and `get`. The lambdas own their
// references to the steps and the module, so these live as long as the methods do.
nb::object make_swap_class(nb::module_& m) {
    std::shared_ptr<const RunnerSteps> steps = swap_steps(m);
    nb::object module = m;
    qv::ClassBuilder cls(m, "TrtFaceSwap");
    // A named string, not a temporary, because `c_str()` below gives a pointer that is valid only
    // while the string lives; this one lasts through `cls.build()`.
    const std::string get_doc = qv::runtime::swap_get_doc("    RuntimeError: the engine run fails.\n");
    cls.doc(kClassDoc);
    qv::runtime::add_runner_methods(cls, steps);
    cls.method(
        qv::method_info("forward", {qv::param("img"), qv::param("latent")},
                        {{"img", kFrameText}, {"latent", kFrameText}, {"return", kFrameText}}, kForwardDoc),
        serialised([steps](qv::CallArgs& a) { return forward(a[0], *steps, a[1], a[2]); }));
    cls.method(qv::method_info("get", {qv::param("target_face"), qv::param("source_face")},
                               {{"target_face", "QvFace"}, {"source_face", "QvFace"}, {"return", kFrameText}},
                               get_doc.c_str()),
               serialised([module](qv::CallArgs& a) { return get(module, a[0], a[1], a[2]); }));
    return cls.build();
}

}  // namespace

// `load_latentgrid` is called by name from the module when a swapper is constructed, so it has to
// be imported under exactly that name.
QV_MODULE(facetrade, m) {
    qv::runtime::bind_runner_prelude(m, qv::runtime::Inference::tensorrt);
    qv::runtime::bind_face_steps(m);
    qv::import_from(m, ".latentgrid", {"load_latentgrid"});
    qv::import_from(m, ".schema", {"QvFace"});
    m.attr("TrtFaceSwap") = make_swap_class(m);
    // doctest looks in `__test__` for extra examples; an empty dict gives it none.
    m.attr("__test__") = nb::dict();
}
