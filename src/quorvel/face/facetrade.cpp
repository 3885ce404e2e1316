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

constexpr long long kDefaultSide = 128;

void finish_setup(nb::handle self, const nb::list& inputs, const nb::list& outputs) {
    qv::runtime::require_swap_io(inputs, outputs, "engine", "output tensor");
    nb::list input_shape = qv::shape_list(qv::get_item(self.attr("d_inputs"), inputs[0]));
    nb::setattr(self, "input_shape", input_shape);
    nb::setattr(self, "input_size", qv::runtime::input_size_from(input_shape, kDefaultSide));
    nb::setattr(self, "output_shape", qv::shape_list(qv::get_item(self.attr("d_outputs"), outputs[0])));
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

std::shared_ptr<const RunnerSteps> swap_steps(nb::module_& m) {
    auto steps = std::make_shared<RunnerSteps>();
    steps->module = nb::borrow(m);
    steps->banner = "face swap engine loaded \u2714  tensors:";
    nb::object module = m;
    steps->before_setup = [module](nb::handle self) {
        nb::object matrix = module.attr("load_latentgrid")();
        nb::setattr(self, "latentgrid", qv::default_array_module().attr("asarray")(matrix));
    };
    steps->names = [](nb::handle self, const nb::list& inputs, const nb::list& outputs) {
        nb::setattr(self, "input_names", inputs);
        nb::setattr(self, "output_names", outputs);
    };
    steps->finish_setup = finish_setup;
    steps->wait = qv::runtime::Wait::after_run;
    return steps;
}

nb::object forward(nb::handle self, const RunnerSteps& steps, nb::handle img, nb::handle latent) {
    nb::object centred = img - self.attr("input_mean");
    nb::object normalized_img = centred / self.attr("input_std");
    nb::object names = self.attr("input_names");
    qv::runtime::run_engine(self, steps, {{names[0], normalized_img}, {names[1], latent}});
    nb::object output = qv::get_item(self.attr("d_outputs"), self.attr("output_names")[0]);
    return qv::array_module_of(output, "engine output").attr("copy")(output);
}

nb::object get(nb::handle module, nb::handle self, nb::handle target_face, nb::handle source_face) {
    qv::runtime::SwapInputs inputs = qv::runtime::swap_inputs(module, self, target_face, source_face);
    nb::object pred = self.attr("forward")(inputs.blob, inputs.latent);
    return qv::runtime::swapped_crop(module, pred, inputs);
}

nb::object make_swap_class(nb::module_& m) {
    std::shared_ptr<const RunnerSteps> steps = swap_steps(m);
    nb::object module = m;
    qv::ClassBuilder cls(m, "TrtFaceSwap");
    qv::runtime::add_runner_methods(cls, steps);
    cls.method(qv::method_info("forward", {qv::param("img"), qv::param("latent")},
                               {{"img", kFrameText}, {"latent", kFrameText}, {"return", kFrameText}}),
               serialised([steps](qv::CallArgs& a) { return forward(a[0], *steps, a[1], a[2]); }));
    cls.method(
        qv::method_info("get", {qv::param("target_face"), qv::param("source_face")},
                        {{"target_face", "QvFace"}, {"source_face", "QvFace"}, {"return", kFrameText}}),
        serialised([module](qv::CallArgs& a) { return get(module, a[0], a[1], a[2]); }));
    return cls.build();
}

}  // namespace

QV_MODULE(facetrade, m) {
    qv::runtime::bind_runner_prelude(m, qv::runtime::Inference::tensorrt);
    qv::runtime::bind_face_steps(m);
    qv::import_from(m, ".latentgrid", {"load_latentgrid"});
    qv::import_from(m, ".schema", {"QvFace"});
    m.attr("TrtFaceSwap") = make_swap_class(m);
    m.attr("__test__") = nb::dict();
}
