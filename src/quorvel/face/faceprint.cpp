// The face embedder: a face-recognition network compiled as a TensorRT
// engine, run through the support library's runner pattern. `get` turns the
// aligned crop of a face record into its identity vector and the unit-length
// form of it, both stored on the same record.
#include <nanobind/nanobind.h>

#include <memory>

#include "qv/image/arrays.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/console.h"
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

// Builds the `TrtFaceEmbedding` class by handing a set of hooks to the shared runner and adding
// three calls of its own. On construction the hooks choose the tensor names and then record
// shapes, size and normalisation from the buffers found under those names. At run time data goes
// from `get` to `get_feat` to `forward`, which runs the engine and copies its output buffer. Each
// step calls the next through the Python object, so an override takes part. The three serialised
// calls nest on one object, so serialisation has to admit the thread already inside.
constexpr long long kDefaultSide = 112;
// With mean and deviation both 0.5, a channel value of 0 becomes -1, 0.5 becomes 0 and 1 becomes
// 1.
constexpr double kInputMean = 0.5;
constexpr double kInputStd = 0.5;

// Looks the buffers up by `input_tensor` and `output_tensor`, so the names hook must have set both
// and the buffers must already be in `d_inputs` and `d_outputs` when this runs.
void finish_setup(nb::handle self) {
    nb::list input_shape = qv::shape_list(qv::get_item(self.attr("d_inputs"), self.attr("input_tensor")));
    nb::list output_shape = qv::shape_list(qv::get_item(self.attr("d_outputs"), self.attr("output_tensor")));
    nb::setattr(self, "input_shape", input_shape);
    nb::setattr(self, "output_shape", output_shape);
    // The size is taken from the engine's own input shape; the constant is handed over as the side
    // to fall back on.
    nb::setattr(self, "input_size", qv::runtime::input_size_from(input_shape, kDefaultSide));
    // Kept as attributes because `get_feat` reads them afresh on each call: setting `input_mean`
    // or `input_std` on an object changes its normalisation from the next call on.
    nb::setattr(self, "input_mean", nb::float_(kInputMean));
    nb::setattr(self, "input_std", nb::float_(kInputStd));
    qv::print_out(qv::Line("Input shape: ") << self.attr("input_shape"));
    qv::print_out(qv::Line("Output shape: ") << self.attr("output_shape"));
    qv::print_out(qv::Line("Input size: ") << self.attr("input_size"));
    // Python's own `str.format` fills the line, so the numbers read as Python prints them: "mean:
    // 0.5, std: 0.5".
    nb::object line = nb::str("Normalization - mean: {}, std: {}")
                          .attr("format")(self.attr("input_mean"), self.attr("input_std"));
    qv::print_out(qv::Line() << line);
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Face embedder on a fixed-shape TensorRT face-recognition engine.\n"
    "\n"
    "The engine takes (N, 3, S, S) float32 RGB crops (S = 112 unless the engine\n"
    "says otherwise), normalised as (value - 0.5) / 0.5, and gives one identity\n"
    "vector per crop (512 values as a rule). Without TensorRT and a GPU, engines\n"
    "built by the package's stand-in run on the CPU through ONNX Runtime.\n"
    "One object may be shared by threads: each object serialises its calls.\n"
    "\n"
    "Attributes: input_size (width, height), input_shape, output_shape,\n"
    "input_mean, input_std, and the runner's engine, ctx, stream, d_inputs,\n"
    "d_outputs, input_tensor, output_tensor, output_names, device_id.\n"
    "\n"
    "Example:\n"
    "    >>> embedder = TrtFaceEmbedding(\"arcface.engine\")\n"
    "    >>> face = embedder.get(detector.get(frame)[0])\n"
    "    >>> face.normed_embedding                     # unit-length identity\n";

// What this class's constructor does; the engine runners' shared arguments
// and errors follow it in the docstring.
const char* const kInitDoc =
    "Load a serialised TensorRT face-recognition engine and set up its buffers.\n"
    "\n"
    "The engine is deserialised on CUDA device `device_id`, its text form printed\n"
    "after a banner, and initialize() run; the input and output shapes are\n"
    "printed.\n";

const char* const kInitializeDoc =
    "Make the engine's buffers and bind them to its execution context.\n"
    "\n"
    "Creates the stream and one uninitialised buffer per engine tensor\n"
    "(d_inputs, d_outputs: name -> array of the tensor's shape and element type)\n"
    "and sets the tensor names, shapes, input size and normalisation. The\n"
    "constructor calls it.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the engine has dynamic shapes (see the constructor).\n";

const char* const kForwardDoc =
    "Run the engine on a prepared batch.\n"
    "\n"
    "Args:\n"
    "    batch_data: float32 array of exactly the engine input's shape\n"
    "        (N, 3, S, S).\n"
    "\n"
    "Returns:\n"
    "    A new copy of the engine output (N, D) float32 identity vectors.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the batch does not have the engine input's shape.\n"
    "    RuntimeError: the engine run fails.\n";

const char* const kGetFeatDoc =
    "Identity vectors of one RGB crop or a list of them.\n"
    "\n"
    "Args:\n"
    "    imgs: an (H, W, 3) float32 RGB crop in 0..1, or a list of them; each is\n"
    "        resized to input_size and normalised by to_blobs.\n"
    "\n"
    "Returns:\n"
    "    A new (N, D) float32 array, one identity vector per crop.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a crop is not (H, W, 3) of a supported element type, or the\n"
    "        batch does not fit the engine input (N must match its batch size).\n"
    "    RuntimeError: the engine run fails.\n";

const char* const kGetDoc =
    "Embed a face: fill its embedding and normed_embedding and return it.\n"
    "\n"
    "Args:\n"
    "    face: a QvFace whose `image` is its aligned BGR crop (as the detector\n"
    "        gives it); any element type to_float32 accepts.\n"
    "\n"
    "Returns:\n"
    "    The same record, with `embedding` the (D,) float32 identity vector and\n"
    "    `normed_embedding` that vector scaled to unit length (in its element\n"
    "    type; exact however small or large its values).\n"
    "\n"
    "Raises:\n"
    "    ValueError: the crop is not (H, W, 3) or of a supported element type; the\n"
    "        embedding has no direction (zero, or holding NaN or infinities); the\n"
    "        record is then left as it was.\n"
    "    AttributeError: `face` has no `image`.\n"
    "    RuntimeError: the engine run fails.\n";

// Collects what the shared runner needs to know about this network. The result is shared and
// const: the runner methods and the `forward` binding hold the same steps, and no embedder object
// can alter them for another.
std::shared_ptr<const RunnerSteps> embedder_steps(nb::module_& m) {
    auto steps = std::make_shared<RunnerSteps>();
    steps->module = nb::borrow(m);
    steps->banner = "face embedding engine loaded \u2714  tensors:";
    // The network is treated as having one input and one output of interest, the first of each
    // list, with a fixed name handed over as the fallback.
    steps->names = [](nb::handle self, const nb::list& inputs, const nb::list& outputs) {
        nb::setattr(self, "input_tensor", qv::runtime::first_or(inputs, "input"));
        nb::setattr(self, "output_tensor", qv::runtime::first_or(outputs, "output"));
        // The full list is kept for callers, although `forward` returns just the tensor named by
        // `output_tensor`.
        nb::setattr(self, "output_names", outputs);
    };
    // The hook is called with both name lists, but `finish_setup` reads the chosen names from the
    // object, so the lambda drops them.
    steps->finish_setup = [](nb::handle self, const nb::list&, const nb::list&) { finish_setup(self); };
    // `forward` copies the output buffer as soon as the run returns and does no waiting itself, so
    // the wait has to be part of the run; otherwise the copy could catch a half-written result.
    steps->wait = qv::runtime::Wait::after_run;
    steps->init_doc = kInitDoc;
    steps->initialize_doc = kInitializeDoc;
    return steps;
}

// Feeds the batch under the engine's input name, lets the run fill the buffer bound to the output,
// and returns a copy of that buffer. No normalisation happens here: the batch must already be
// prepared as `get_feat` does it.
nb::object forward(nb::handle self, const RunnerSteps& steps, nb::handle batch_data) {
    nb::object data = nb::borrow(batch_data);
    // A host batch is passed through the default array module, which puts it on the GPU when that
    // module is CuPy. Other kinds of array go on as they are.
    if (qv::kind_of(data) == qv::ArrayKind::host) data = qv::default_array_module().attr("asarray")(data);
    qv::runtime::run_engine(self, steps, {{self.attr("input_tensor"), data}});
    nb::object output = qv::get_item(self.attr("d_outputs"), self.attr("output_tensor"));
    // The output buffer belongs to the object and the next run writes over it. Without the copy, a
    // result the caller still holds would change under them.
    return qv::array_module_of(output, "engine output").attr("copy")(output);
}

// Turns the crops into one blob and makes a single engine run of it, never splitting a list. With
// an engine input of (1, 3, 112, 112), a list of two crops gives a batch of two and is refused.
nb::object get_feat(nb::handle module, nb::handle self, nb::handle imgs) {
    nb::object images = nb::borrow(imgs);
    // Just a Python list counts as several crops. A tuple or a stacked (N, H, W, 3) array is
    // wrapped as if it were one crop.
    if (!PyList_Check(images.ptr())) {
        nb::list one;
        one.append(images);
        images = one;
    }
    // `to_blobs` takes a factor where the object stores a divisor: 1.0 / 0.5 = 2.0, so a value of
    // 1 ends as (1 - 0.5) * 2 = 1.
    nb::object scale = qv::divide(nb::float_(1.0), self.attr("input_std"));
    nb::object mean = self.attr("input_mean");
    // One mean serves the three colour channels, hence the tuple of three equal values.
    nb::object blob =
        module.attr("to_blobs")(images, scale, self.attr("input_size"), nb::make_tuple(mean, mean, mean));
    return self.attr("forward")(blob);
}

// Both vectors are made before the record is touched, so a refused crop
// leaves the record as it was.
nb::object get(nb::handle module, nb::handle self, nb::handle face) {
    // The record holds its crop in BGR while `get_feat` expects RGB, so the channels are swapped
    // here. Code that calls `get_feat` directly has to do this itself.
    nb::object image = module.attr("to_float32")(module.attr("bgr_to_rgb")(face.attr("image")));
    // One crop comes back as a batch of one; flattening turns (1, 512) into the (512,) vector the
    // record stores.
    nb::object embedding = self.attr("get_feat")(image).attr("flatten")();
    // Scales the vector to length 1, as (3, 4) would become (0.6, 0.8).
    nb::object normed = qv::runtime::unit_length(embedding, "the face embedding");
    nb::setattr(face, "embedding", embedding);
    nb::setattr(face, "normed_embedding", normed);
    return nb::borrow(face);
}

// Puts the class together. The lambdas capture the steps and the module by value, which keeps both
// alive for as long as the methods exist, well after this function has returned.
nb::object make_embedder_class(nb::module_& m) {
    std::shared_ptr<const RunnerSteps> steps = embedder_steps(m);
    nb::object module = m;
    qv::ClassBuilder cls(m, "TrtFaceEmbedding");
    cls.doc(kClassDoc);
    // The constructor and `initialize` come from the runner, built from the hooks and docstrings
    // in the steps; what follows adds just the calls particular to this class.
    qv::runtime::add_runner_methods(cls, steps);
    // `a[0]` is the object itself and the declared parameters follow from `a[1]`. `forward` needs
    // the steps to run the engine, while the other two calls need the module for its helpers.
    cls.method(qv::method_info("forward", {qv::param("batch_data")},
                               {{"batch_data", kFrameText}, {"return", kFrameText}}, kForwardDoc),
               serialised([steps](qv::CallArgs& a) { return forward(a[0], *steps, a[1]); }));
    cls.method(
        qv::method_info("get", {qv::param("face")}, {{"face", "QvFace"}, {"return", "QvFace"}}, kGetDoc),
        serialised([module](qv::CallArgs& a) { return get(module, a[0], a[1]); }));
    cls.method(
        qv::method_info("get_feat", {qv::param("imgs")},
                        {{"imgs", "list[cp.ndarray] | cp.ndarray"}, {"return", kFrameText}}, kGetFeatDoc),
        serialised([module](qv::CallArgs& a) { return get_feat(module, a[0], a[1]); }));
    return cls.build();
}

}  // namespace

// The imported helpers become attributes of the module, and `get` and `get_feat` look them up by
// name at each call. They must therefore keep these names, and replacing one on the module takes
// effect at once.
QV_MODULE(faceprint, m) {
    qv::runtime::bind_runner_prelude(m, qv::runtime::Inference::tensorrt);
    qv::import_from(m, "..color.bgr", {"bgr_to_rgb"});
    qv::import_from(m, "..utils.blob", {"to_blobs"});
    qv::import_from(m, "..utils.dlpack", {"to_cupy"});
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    qv::import_from(m, ".schema", {"QvFace"});
    m.attr("TrtFaceEmbedding") = make_embedder_class(m);
}
