// The ONNX Runtime face swap: the same swap as the TensorRT runner, with the
// network in an ONNX Runtime inference session whose execution provider a
// device string selects. The session takes and gives host arrays, so the
// blob and the latent go to the host and the network output comes back.
#include <nanobind/nanobind.h>

#include <string>

#include "qv/image/arrays.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/runtime/faces.h"
#include "qv/runtime/models.h"
#include "qv/runtime/prelude.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Builds the `FaceSwap` class around an ONNX Runtime session. The constructor checks its
// arguments, picks a provider from the device text, opens the session, and stores the projection
// matrix and the tensor names and size. `get` has the support library prepare the blob and latent,
// moves them to the host, runs the session, and brings the output back to be made into the crop.
// `forward` is a separate way into the same session for callers with prepared arrays. Calls read
// the object's attributes and write none.
const char* const kTrtCachePath = "models/trt_engine_cache";
constexpr long long kTrtWorkspace = 2147483648LL;  // 2 GiB

// Two parallel lists in the form the session takes: the options at an index belong to the provider
// at the same index, so both must have the same length.
struct Providers {
    nb::list providers;
    nb::list options;
};

// Settings for the TensorRT provider. Building an engine is slow, so engines and timings are
// cached for later sessions. The cache path is relative and thus depends on the directory the
// process runs in.
nb::dict trt_options() {
    nb::dict options;
    options["trt_max_workspace_size"] = nb::int_(kTrtWorkspace);
    options["trt_fp16_enable"] = false;
    options["trt_engine_cache_enable"] = true;
    options["trt_engine_cache_path"] = kTrtCachePath;
    options["trt_timing_cache_enable"] = true;
    options["trt_sparsity_enable"] = true;
    return options;
}

// The first matching row: "cuda:" anywhere (device id the text after the
// last colon), exactly "cuda", exactly "trt", else the CPU.
Providers select_providers(const std::string& device) {
    Providers p;
    nb::dict options;
    const char* provider = "CPUExecutionProvider";
    // Matches anywhere in the text and comes before the exact names. "cuda:1" gives device id "1",
    // and "x:cuda:0:2" gives "2", as the last colon counts. The id stays text and is not checked
    // here.
    if (device.find("cuda:") != std::string::npos) {
        provider = "CUDAExecutionProvider";
        options["device_id"] = device.substr(device.rfind(':') + 1);
    } else if (device == "cuda") {
        // No device id is set, so ONNX Runtime uses its default device.
        provider = "CUDAExecutionProvider";
    } else if (device == "trt") {
        // The comparison is exact and case-sensitive: "trt" selects TensorRT, while "TRT" or
        // "trt:0" falls through to the CPU.
        provider = "TensorrtExecutionProvider";
        options = trt_options();
    }
    p.providers.append(provider);
    // Added even when empty, so that the options list stays as long as the provider list.
    p.options.append(options);
    return p;
}

// Serves as `__init__`. Arguments are checked before any work is done, and the session is opened
// before the matrix is decoded, so an unusable model fails early.
nb::object construct(nb::handle module, qv::CallArgs& a) {
    nb::handle self = a[0];
    // The last argument lets None through, as either source of the model may be left out. `device`
    // has no such allowance and must be a str.
    qv::require_exact(a[1], "model_path", &PyUnicode_Type, true);
    qv::require_exact(a[2], "model_bytes", &PyBytes_Type, true);
    qv::require_exact(a[3], "device", &PyUnicode_Type);
    nb::object ort = module.attr("onnxruntime");
    nb::object sees_options = qv::runtime::session_options(ort, 4);
    nb::setattr(sees_options, "log_verbosity_level", nb::int_(4));
    Providers p = select_providers(nb::cast<std::string>(a[3]));
    // The bytes win over the file: the path is not opened when bytes are given.
    qv::runtime::CheckedModel model = qv::runtime::checked_onnx_model(qv::runtime::model_source(
        a[1], a[2], qv::runtime::ModelFirst::bytes, "model or model_path is required"));
    nb::object session = qv::runtime::inference_session(ort, model, sees_options, p.providers, p.options);
    nb::setattr(self, "session", session);
    nb::object matrix = module.attr("load_latentgrid")();
    // The session works on host arrays, but the projection takes place before it, so the matrix is
    // kept in the default module's kind of array.
    nb::setattr(self, "latentgrid", qv::default_array_module().attr("asarray")(matrix));
    nb::setattr(self, "input_mean", nb::float_(0.0));
    nb::setattr(self, "input_std", nb::float_(1.0));
    // Held in a variable because it is needed twice: for the names here and for the first input's
    // shape further down.
    nb::object inputs = session.attr("get_inputs")();
    nb::list input_names = qv::runtime::names_of(inputs);
    nb::setattr(self, "input_names", input_names);
    nb::list output_names = qv::runtime::names_of(session.attr("get_outputs")());
    nb::setattr(self, "output_names", output_names);
    // Must come before `inputs[0]` is read below, and it assures `run_session` of its two input
    // names. A failure raises from the constructor.
    qv::runtime::require_swap_io(input_names, output_names, "model", "output");
    // A further output is refused just while Python's assertions are on. With them off, the model
    // is accepted and `run_session` uses its first output.
    if (nb::len(output_names) != 1 && qv::assertions_enabled()) qv::raise_assertion();
    // The shape is stored as ONNX Runtime reports it. A dynamic dimension appears there as a name
    // or None instead of a number, and passes into `input_size` the same way.
    nb::object input_shape = inputs[0].attr("shape");
    nb::setattr(self, "input_shape", input_shape);
    nb::list size;
    // Axis 3 comes before axis 2 because sizes are (width, height) while the blob is (N, C, H, W):
    // a shape of (1, 3, 128, 256) gives (256, 128). The length test skips axes the shape lacks, so
    // a shorter shape gives a shorter tuple.
    for (int axis : {3, 2})
        if (nb::len(input_shape) > static_cast<std::size_t>(axis)) size.append(input_shape[axis]);
    nb::setattr(self, "input_size", nb::tuple(size));
    return nb::none();
}

// The session call that `forward` and `get` have in common. Inputs are fed by position, image
// first and latent second, and both must already be host arrays.
nb::object run_session(nb::handle self, nb::handle img, nb::handle latent) {
    nb::object names = self.attr("input_names");
    nb::dict feed;
    feed[names[0]] = img;
    feed[names[1]] = latent;
    // The run returns a list with one entry per requested output name; the first is the swapped
    // face.
    return self.attr("session").attr("run")(self.attr("output_names"), feed)[0];
}

bool is_numpy_array(nb::handle value) { return qv::is_instance(value, qv::numpy().attr("ndarray")); }

// Normalises the image as the attributes say and runs the session. Nothing is moved between GPU
// and host here, so the caller must pass NumPy arrays.
nb::object forward(nb::handle self, nb::handle img, nb::handle latent) {
    nb::object centred = img - self.attr("input_mean");
    nb::object normalized = centred / self.attr("input_std");
    nb::object pred = run_session(self, normalized, latent);
    // ONNX Runtime can also return lists or dicts for models whose outputs are not tensors; this
    // catches them while assertions are on.
    if (!is_numpy_array(pred) && qv::assertions_enabled()) qv::raise_assertion();
    return pred;
}

// Goes to `run_session` directly and not through `forward`, so an overridden `forward`, or the
// subtraction and division done there, has no part in this path.
nb::object get(nb::handle module, nb::handle self, nb::handle target_face, nb::handle source_face) {
    qv::runtime::SwapInputs inputs = qv::runtime::swap_inputs(module, self, target_face, source_face);
    // The prepared arrays may be on the GPU, and the session takes host arrays, so both inputs are
    // converted before the run.
    nb::object blob = module.attr("to_numpy")(inputs.blob);
    nb::object latent = module.attr("to_numpy")(inputs.latent);
    // Brings the host result back to the array kind used for frames before the crop is finished.
    nb::object net_out = module.attr("to_cupy")(run_session(self, blob, latent));
    return qv::runtime::swapped_crop(module, net_out, inputs);
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Face swap in an ONNX Runtime session: a source identity onto a target face.\n"
    "\n"
    "The same swap as TrtFaceSwap (128 x 128 RGB blob and unit-length projected\n"
    "latent in, swapped RGB face out), with the network in an ONNX Runtime\n"
    "session whose execution provider `device` selects. The session takes and\n"
    "gives host arrays. One object may be shared by threads: it keeps nothing\n"
    "between calls, so its calls take no lock and run side by side.\n"
    "\n"
    "Attributes: session, latentgrid, input_names, output_names, input_shape,\n"
    "input_size, input_mean, input_std.\n"
    "\n"
    "Example:\n"
    "    >>> swapper = FaceSwap(\"swap.onnx\", device=\"cpu\")\n"
    "    >>> crop = swapper.get(target_face, embedder.get(source_face))\n";

const char* const kInitDoc =
    "Load a face-swap ONNX model into an ONNX Runtime session.\n"
    "\n"
    "Args:\n"
    "    model_path: path of the ONNX file, or None; bytes win over a path.\n"
    "        External data it names must lie in the model's own folder.\n"
    "    model_bytes: the model's bytes, or None; they may name no external data.\n"
    "    device: execution provider: text containing \"cuda:\" gives CUDA on the\n"
    "        device after the last colon, \"cuda\" CUDA, \"trt\" TensorRT (engine and\n"
    "        timing caches in models/trt_engine_cache), anything else the CPU.\n"
    "        ONNX Runtime's CPU package warns about a missing provider and runs on\n"
    "        the CPU; pass \"cpu\" on a machine without CUDA.\n"
    "\n"
    "Raises:\n"
    "    ValueError: neither model_path nor model_bytes is given; model_path is not\n"
    "        a regular file of non-zero size, or holds more than 2 GiB - 1 bytes\n"
    "        (protobuf's limit); the model is not an ONNX model, or refers to\n"
    "        external data it may not use; the model has fewer than two\n"
    "        inputs or no output.\n"
    "    FileNotFoundError: nothing exists at model_path.\n"
    "    AssertionError: the model has more than one output (while assertions are\n"
    "        on).\n"
    "    onnxruntime's own errors for a model it cannot load.\n"
    "    TypeError: model_path or device is not exactly a str, or model_bytes not\n"
    "        exactly bytes.\n";

const char* const kForwardDoc =
    "Run the session on a prepared image blob and latent.\n"
    "\n"
    "Args:\n"
    "    img: (1, 3, H, W) float32 RGB NumPy blob; (img - input_mean) / input_std\n"
    "        goes in.\n"
    "    latent: (1, 512) float32 NumPy projected identity.\n"
    "\n"
    "Returns:\n"
    "    The session's first output, a NumPy (1, 3, H', W') RGB array.\n"
    "\n"
    "Raises:\n"
    "    AssertionError: the output is not a NumPy array (while assertions are on).\n"
    "    onnxruntime's own errors for inputs the model does not take.\n";

// Adds a constructor of its own, since there are no engine buffers for the shared runner to set
// up. If a method ever starts storing results on the object, it will need the serialising wrapper
// the TensorRT classes use.
nb::object make_swap_class(nb::module_& m) {
    nb::object module = m;
    qv::ClassBuilder cls(m, "FaceSwap");
    // `method_info` is given a pointer into this string, so it is a named local that stays alive
    // through `cls.build()`.
    const std::string get_doc =
        qv::runtime::swap_get_doc("    onnxruntime's own errors where the session cannot run.\n");
    cls.doc(kClassDoc);
    // Both model sources default to None, so leaving both out is caught inside `construct` and not
    // by the signature. The device defaults to "cuda", which makes CUDA the choice unless the
    // caller names another.
    cls.method(
        qv::method_info(
            "__init__",
            {qv::param_none("model_path"), qv::param_none("model_bytes"), qv::param("device", "cuda")},
            {{"model_path", "str | None"}, {"model_bytes", "bytes | None"}, {"device", "str"}}, kInitDoc),
        [module](qv::CallArgs& a) { return construct(module, a); });
    cls.method(qv::method_info("forward", {qv::param("img"), qv::param("latent")}, {{"return", "np.ndarray"}},
                               kForwardDoc),
               [](qv::CallArgs& a) { return forward(a[0], a[1], a[2]); });
    cls.method(
        qv::method_info("get", {qv::param("target_face"), qv::param("source_face")},
                        {{"target_face", "QvFace"}, {"source_face", "QvFace"}, {"return", "cp.ndarray"}},
                        get_doc.c_str()),
        [module](qv::CallArgs& a) { return get(module, a[0], a[1], a[2]); });
    return cls.build();
}

}  // namespace

// `construct` reads `onnxruntime` from the module, and `get` reads `to_numpy` and `to_cupy`. The
// two bind calls have to supply these, as no import below names them.
QV_MODULE(swap, m) {
    qv::runtime::bind_runner_prelude(m, qv::runtime::Inference::onnxruntime);
    qv::runtime::bind_face_steps(m);
    qv::import_from(m, ".latentgrid", {"load_latentgrid"});
    qv::import_from(m, ".schema", {"QvFace"});
    m.attr("FaceSwap") = make_swap_class(m);
    m.attr("__test__") = nb::dict();
}
