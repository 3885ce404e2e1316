// The face restorer: a face-restoration network of the GFPGAN kind in an ONNX
// Runtime inference session. A BGR face image of any size becomes a restored
// float32 BGR face of 512 x 512 with values in 0..1; the network itself runs
// on host arrays, so the image makes one round trip to the host and back.
#include <nanobind/nanobind.h>

#include <string>

#include "qv/image/arrays.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/paths.h"
#include "qv/runtime/faces.h"
#include "qv/runtime/models.h"
#include "qv/runtime/prelude.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr long long kInputSize = 512;

bool is_path(nb::handle value) {
    return PyUnicode_Check(value.ptr()) ||
           qv::is_instance(value, nb::module_::import_("os").attr("PathLike"));
}

// The model the session will read must be an ONNX model: its bytes may not
// refer to external data, a model file only to files beside it, and a path
// must name a regular file whose size is not 0. Gives what the session reads:
// the bytes given, or a file's bytes as read and checked with its external
// data (read from the file's real folder) brought into them. The session
// never gets a path: nothing is opened again by name, and a path that cannot
// be opened raises the open's own error here.
nb::object session_model(nb::handle model_file) {
    if (PyBytes_Check(model_file.ptr())) {
        qv::runtime::checked_onnx_model({nb::borrow(model_file), nb::none()});
        return nb::borrow(model_file);
    }
    if (!is_path(model_file)) return nb::borrow(model_file);
    qv::runtime::ModelSource source = qv::runtime::model_file(model_file, "model_file");
    return qv::runtime::inline_external_data(qv::runtime::checked_onnx_model(source)).bytes();
}

nb::object construct(nb::handle module, qv::CallArgs& a) {
    // a: self, model_file, *args (ignored), **session_keywords (to the session)
    qv::require_no_nul(a[1]);
    nb::object session_type = module.attr("onnxruntime").attr("InferenceSession");
    nb::tuple model = nb::make_tuple(session_model(a[1]));
    PyObject* session = PyObject_Call(session_type.ptr(), model.ptr(), a[3].ptr());
    if (session == nullptr) throw nb::python_error();
    nb::setattr(a[0], "session", nb::steal(session));
    nb::setattr(a[0], "input_size", nb::int_(kInputSize));
    return nb::none();
}

// The network gives RGB planes: (N, 3, H, W). Anything else would come back
// as a garbled image.
void require_planes(nb::handle net_out) {
    std::vector<std::int64_t> shape = qv::shape_of(net_out);
    if (shape.size() != 4 || shape[0] < 1 || shape[1] != 3)
        qv::raise_value_error(
            "the restoration network's first output must have shape (N, 3, H, W), got shape " +
            qv::shape_text(shape));
}

nb::object square(nb::handle side) { return nb::make_tuple(side, side); }

nb::object prepare(nb::handle module, nb::handle self, nb::handle image_in, long long density) {
    nb::object image = module.attr("to_float32")(image_in);
    qv::runtime::require_face_image(image);
    const long long width = qv::expect_int(image.attr("shape")[1]);
    image = module.attr("bgr_to_rgb")(image);
    nb::object auto_kind = module.attr("INTER_AUTO");
    if (density > 1) {
        nb::object side = nb::int_(width / density);  // both positive: floor division
        image = module.attr("resize")(image, square(side), "interpolation"_a = auto_kind);
    }
    image = module.attr("resize")(image, square(self.attr("input_size")), "interpolation"_a = auto_kind);
    nb::object blob = (image - nb::float_(0.5)) * nb::int_(2);
    nb::object xp = qv::array_module_of(blob);
    blob = xp.attr("expand_dims")(blob, "axis"_a = 0).attr("transpose")(0, 3, 1, 2);
    return module.attr("to_numpy")(blob);
}

nb::object get(nb::handle module, nb::handle self, nb::handle image, nb::handle density_arg) {
    qv::require_exact(density_arg, "density", &PyLong_Type);
    const long long density = qv::expect_int(density_arg);
    nb::object blob = prepare(module, self, image, density);
    nb::object session = self.attr("session");
    nb::dict feed;
    feed[session.attr("get_inputs")()[0].attr("name")] = blob;
    nb::object net_outs = session.attr("run")(nb::none(), feed);
    nb::object first = net_outs[0];
    if (!qv::is_instance(first, qv::numpy().attr("ndarray")) && qv::assertions_enabled())
        qv::raise(PyExc_AssertionError, "Output of the model is not a numpy array.");
    require_planes(first);
    nb::object result = module.attr("to_cupy")(first[nb::int_(0)]).attr("transpose")(1, 2, 0);
    nb::object xp = qv::array_module_of(result, "network output");
    result = xp.attr("clip")(result, -1, 1);
    result = result / nb::int_(2) + nb::float_(0.5);
    result = module.attr("rgb_to_bgr")(result);
    return module.attr("to_float32")(result);
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Face restorer (GFPGAN kind) in an ONNX Runtime session.\n"
    "\n"
    "The session is built from the keywords given to the constructor. The network\n"
    "takes a (1, 3, 512, 512) float32 RGB face in -1..1 and gives an (N, 3, H, W)\n"
    "RGB face in -1..1; get() returns it as a float32 BGR face in 0..1. Providers\n"
    "and session options are yours to give. One object may be shared by threads:\n"
    "it keeps nothing between calls, so its calls take no lock and run side by\n"
    "side.\n"
    "\n"
    "Attributes: session, input_size (512).\n"
    "\n"
    "Example:\n"
    "    >>> restorer = GFPGAN(\"gfpgan.onnx\", providers=[\"CPUExecutionProvider\"])\n"
    "    >>> face = restorer.get(crop)                  # (512, 512, 3) float32 BGR\n";

const char* const kInitDoc =
    "Open the restoration network in an ONNX Runtime session.\n"
    "\n"
    "Args:\n"
    "    model_file: path of the ONNX file, or its bytes. A file is read once and\n"
    "        the session is given its bytes, with any external data (files in\n"
    "        the model file's own folder) brought into them.\n"
    "    *args: ignored.\n"
    "    **session_keywords: passed to onnxruntime.InferenceSession, for example\n"
    "        providers=[...], sess_options=..., provider_options=[...].\n"
    "\n"
    "Raises:\n"
    "    ValueError: model_file holds a NUL character, or is not a regular file of\n"
    "        non-zero size, or holds more than 2 GiB - 1 bytes, or does with its\n"
    "        external data; the model is not an ONNX model, or refers to external\n"
    "        data it may not use (any, for bytes; outside the real folder of the\n"
    "        file read, for a path), or an external data file is not a regular\n"
    "        file or does not hold the bytes a tensor claims.\n"
    "    OSError: the model file or an external data file cannot be opened\n"
    "        (FileNotFoundError, PermissionError, ...).\n"
    "    onnxruntime's own errors (InvalidProtobuf, ...) and TypeError for\n"
    "        keywords InferenceSession does not take.\n";

const char* const kGetDoc =
    "Restore one face image.\n"
    "\n"
    "Args:\n"
    "    image: (H, W, 3) BGR face (an aligned crop as a rule) of any element type\n"
    "        to_float32 accepts; it is resized to 512 x 512.\n"
    "    density: 1, or n > 1 to shrink the face to a square of width // n pixels\n"
    "        first (restoring from a coarser face); exactly an int.\n"
    "\n"
    "Returns:\n"
    "    A new float32 BGR face in 0..1 at the size of the network's output\n"
    "    (512 x 512 for a network whose output matches its input), of the image's\n"
    "    kind.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the image is not (H, W, 3) or of a supported element type;\n"
    "        the network's first output is not one float (N, 3, H, W) image.\n"
    "    TypeError: density is not exactly an int.\n"
    "    onnxruntime's own errors where the session cannot run.\n";

nb::object make_restorer_class(nb::module_& m) {
    nb::object module = m;
    qv::ClassBuilder cls(m, "GFPGAN");
    cls.doc(kClassDoc);
    qv::FunctionInfo init = qv::method_info("__init__", {qv::param("model_file")}, {}, kInitDoc);
    init.var_positional = "args";
    init.var_keyword = "session_keywords";
    cls.method(init, [module](qv::CallArgs& a) { return construct(module, a); });
    cls.method(
        qv::method_info("get", {qv::param("image"), qv::param("density", 1)},
                        {{"image", "cp.ndarray"}, {"density", "int"}, {"return", "np.ndarray"}}, kGetDoc),
        [module](qv::CallArgs& a) { return get(module, a[0], a[1], a[2]); });
    return cls.build();
}

}  // namespace

QV_MODULE(enhancer, m) {
    qv::runtime::bind_runner_prelude(m, qv::runtime::Inference::onnxruntime);
    qv::runtime::bind_face_steps(m);
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    qv::import_from(m, ".schema", {"QvFace"});
    m.attr("GFPGAN") = make_restorer_class(m);
    m.attr("__test__") = nb::dict();
}
