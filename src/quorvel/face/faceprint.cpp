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

constexpr long long kDefaultSide = 112;
constexpr double kInputMean = 0.5;
constexpr double kInputStd = 0.5;

void finish_setup(nb::handle self) {
    nb::list input_shape = qv::shape_list(qv::get_item(self.attr("d_inputs"), self.attr("input_tensor")));
    nb::list output_shape = qv::shape_list(qv::get_item(self.attr("d_outputs"), self.attr("output_tensor")));
    nb::setattr(self, "input_shape", input_shape);
    nb::setattr(self, "output_shape", output_shape);
    nb::setattr(self, "input_size", qv::runtime::input_size_from(input_shape, kDefaultSide));
    nb::setattr(self, "input_mean", nb::float_(kInputMean));
    nb::setattr(self, "input_std", nb::float_(kInputStd));
    qv::print_out(qv::Line("Input shape: ") << self.attr("input_shape"));
    qv::print_out(qv::Line("Output shape: ") << self.attr("output_shape"));
    qv::print_out(qv::Line("Input size: ") << self.attr("input_size"));
    nb::object line = nb::str("Normalization - mean: {}, std: {}")
                          .attr("format")(self.attr("input_mean"), self.attr("input_std"));
    qv::print_out(qv::Line() << line);
}

std::shared_ptr<const RunnerSteps> embedder_steps(nb::module_& m) {
    auto steps = std::make_shared<RunnerSteps>();
    steps->module = nb::borrow(m);
    steps->banner = "face embedding engine loaded \u2714  tensors:";
    steps->names = [](nb::handle self, const nb::list& inputs, const nb::list& outputs) {
        nb::setattr(self, "input_tensor", qv::runtime::first_or(inputs, "input"));
        nb::setattr(self, "output_tensor", qv::runtime::first_or(outputs, "output"));
        nb::setattr(self, "output_names", outputs);
    };
    steps->finish_setup = [](nb::handle self, const nb::list&, const nb::list&) { finish_setup(self); };
    steps->wait = qv::runtime::Wait::after_run;
    return steps;
}

nb::object forward(nb::handle self, const RunnerSteps& steps, nb::handle batch_data) {
    nb::object data = nb::borrow(batch_data);
    if (qv::kind_of(data) == qv::ArrayKind::host) data = qv::default_array_module().attr("asarray")(data);
    qv::runtime::run_engine(self, steps, {{self.attr("input_tensor"), data}});
    nb::object output = qv::get_item(self.attr("d_outputs"), self.attr("output_tensor"));
    return qv::array_module_of(output, "engine output").attr("copy")(output);
}

nb::object get_feat(nb::handle module, nb::handle self, nb::handle imgs) {
    nb::object images = nb::borrow(imgs);
    if (!PyList_Check(images.ptr())) {
        nb::list one;
        one.append(images);
        images = one;
    }
    PyObject* scale = PyNumber_TrueDivide(nb::float_(1.0).ptr(), self.attr("input_std").ptr());
    if (scale == nullptr) throw nb::python_error();
    nb::object mean = self.attr("input_mean");
    nb::object blob = module.attr("to_blobs")(images, nb::steal(scale), self.attr("input_size"),
                                              nb::make_tuple(mean, mean, mean));
    return self.attr("forward")(blob);
}

// Both vectors are made before the record is touched, so a refused crop
// leaves the record as it was.
nb::object get(nb::handle module, nb::handle self, nb::handle face) {
    nb::object image = module.attr("to_float32")(module.attr("bgr_to_rgb")(face.attr("image")));
    nb::object embedding = self.attr("get_feat")(image).attr("flatten")();
    nb::object normed = qv::runtime::unit_length(embedding, "the face embedding");
    nb::setattr(face, "embedding", embedding);
    nb::setattr(face, "normed_embedding", normed);
    return nb::borrow(face);
}

nb::object make_embedder_class(nb::module_& m) {
    std::shared_ptr<const RunnerSteps> steps = embedder_steps(m);
    nb::object module = m;
    qv::ClassBuilder cls(m, "TrtFaceEmbedding");
    qv::runtime::add_runner_methods(cls, steps);
    cls.method(qv::method_info("forward", {qv::param("batch_data")},
                               {{"batch_data", kFrameText}, {"return", kFrameText}}),
               serialised([steps](qv::CallArgs& a) { return forward(a[0], *steps, a[1]); }));
    cls.method(qv::method_info("get", {qv::param("face")}, {{"face", "QvFace"}, {"return", "QvFace"}}),
               serialised([module](qv::CallArgs& a) { return get(module, a[0], a[1]); }));
    cls.method(qv::method_info("get_feat", {qv::param("imgs")},
                               {{"imgs", "list[cp.ndarray] | cp.ndarray"}, {"return", kFrameText}}),
               serialised([module](qv::CallArgs& a) { return get_feat(module, a[0], a[1]); }));
    return cls.build();
}

}  // namespace

QV_MODULE(faceprint, m) {
    qv::runtime::bind_runner_prelude(m, qv::runtime::Inference::tensorrt);
    qv::import_from(m, "..color.bgr", {"bgr_to_rgb"});
    qv::import_from(m, "..utils.blob", {"to_blobs"});
    qv::import_from(m, "..utils.dlpack", {"to_cupy"});
    qv::import_from(m, "..utils.elemkind", {"to_float32"});
    qv::import_from(m, ".schema", {"QvFace"});
    m.attr("TrtFaceEmbedding") = make_embedder_class(m);
}
