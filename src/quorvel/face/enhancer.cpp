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

// The model the session will read: its bytes may not refer to external data,
// a model file only to files beside it, and a path must name a regular file.
// A path that cannot be examined is left to the session, which says why.
void check_model(nb::handle model_file) {
    if (PyBytes_Check(model_file.ptr())) {
        qv::runtime::checked_onnx_model({nb::borrow(model_file), nb::none()});
    } else if (is_path(model_file)) {
        qv::require_regular_file(model_file, "model_file");
        if (nb::cast<bool>(nb::module_::import_("os").attr("path").attr("isfile")(model_file)))
            qv::runtime::check_onnx_model_file(model_file, "model_file");
    }
}

nb::object construct(nb::handle module, qv::CallArgs& a) {
    // a: self, model_file, *args (ignored), **kwargs (to the session)
    qv::require_no_nul(a[1]);
    check_model(a[1]);
    nb::object session_type = module.attr("onnxruntime").attr("InferenceSession");
    nb::tuple model = nb::make_tuple(a[1]);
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

nb::object make_restorer_class(nb::module_& m) {
    nb::object module = m;
    qv::ClassBuilder cls(m, "GFPGAN");
    qv::FunctionInfo init = qv::method_info("__init__", {qv::param("model_file")});
    init.var_positional = true;
    init.var_keyword = true;
    cls.method(init, [module](qv::CallArgs& a) { return construct(module, a); });
    cls.method(qv::method_info("get", {qv::param("image"), qv::param("density", 1)},
                               {{"image", "cp.ndarray"}, {"density", "int"}, {"return", "np.ndarray"}}),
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
