// Offline model tools of the upscaling package: reports on PyTorch checkpoints
// and ONNX models, export of a checkpoint to ONNX, and TensorRT engine builders.
//
// The tools print their progress and advice on standard output (parser errors
// on standard error) and leave their result in a file. The libraries they use
// are module attributes, looked up at call time: os, sys, onnx, the spandrel
// add-on `ex_arch`, TensorRT as `trt` (the package's stand-in where the real
// one cannot run), torch and spandrel's ModelDescriptor and ModelLoader.
#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/platform.h"
#include "upscale/convert/tools.h"

namespace nb = nanobind;

namespace {

constexpr long long kBuilderWorkspace = 1073741824;    // 1 GiB
constexpr long long kDispatcherWorkspace = 536870912;  // 512 MiB

// Declared parameter types: exactly this type on entry (None where allowed).
enum class Kind { text, integer, tuple, tuple_or_none, dict_or_none };

struct Declared {
    const char* name;
    Kind kind;
    nb::object default_value = nb::object();  // invalid: required
};

const char* annotation(Kind kind) {
    switch (kind) {
        case Kind::text:
            return "str";
        case Kind::integer:
            return "int";
        case Kind::tuple:
            return "tuple";
        case Kind::tuple_or_none:
            return "tuple | None";
        case Kind::dict_or_none:
            return "dict | None";
    }
    return "";
}

void require(nb::handle value, const Declared& d) {
    switch (d.kind) {
        case Kind::text:
            return qv::require_exact(value, d.name, &PyUnicode_Type);
        case Kind::integer:
            return qv::require_exact(value, d.name, &PyLong_Type);
        case Kind::tuple:
            return qv::require_exact(value, d.name, &PyTuple_Type);
        case Kind::tuple_or_none:
            return qv::require_exact(value, d.name, &PyTuple_Type, true);
        case Kind::dict_or_none:
            return qv::require_exact(value, d.name, &PyDict_Type, true);
    }
}

using Tool = std::function<void(nb::handle module, qv::CallArgs& args)>;

// Defines tool `name` with the declared parameters: each argument is checked
// for its exact type, in order, before the tool runs; the tool returns None.
void def_tool(nb::module_& m, const char* name, const std::vector<Declared>& declared, Tool tool) {
    qv::FunctionInfo info{name, "", nullptr, {}, {}};
    for (const Declared& d : declared) {
        info.params.push_back(qv::Param{d.name, d.default_value});
        info.annotations.emplace_back(d.name, annotation(d.kind));
    }
    info.annotations.emplace_back("return", "None");
    nb::object self = nb::borrow(m);
    qv::def(m, std::move(info), [self, declared, tool](qv::CallArgs& args) {
        for (size_t i = 0; i < declared.size(); ++i) require(args[i], declared[i]);
        tool(self, args);
        return nb::none();
    });
}

// The dynamic-shape builder reads items 0, 1 and 2 of its (minimum, optimum,
// maximum) triples before anything else uses them: a shorter tuple is refused
// up front.
void require_triple(nb::handle value, const char* name) {
    size_t count = nb::len(value);
    if (count < 3)
        qv::raise_value_error(std::string(name) + " must hold three items (minimum, optimum, maximum), got " +
                              std::to_string(count));
}

nb::object size_default() { return nb::make_tuple(16, 512, 2048); }
nb::object batch_default() { return nb::make_tuple(1, 1, 1); }

void def_tools(nb::module_& m) {
    def_tool(m, "check_torch_model", {{"model_path", Kind::text}},
             [](nb::handle self, qv::CallArgs& a) { convert::check_torch_model(self, a[0]); });
    def_tool(m, "check_onnx_model", {{"model_path", Kind::text}},
             [](nb::handle self, qv::CallArgs& a) { convert::check_onnx_model(self, a[0]); });
    def_tool(m, "torch_to_onnx",
             {{"model_path", Kind::text},
              {"onnx_path", Kind::text},
              {"input_shape", Kind::tuple_or_none, nb::none()},
              {"dynamic_axes", Kind::dict_or_none, nb::none()},
              {"opset_version", Kind::integer, nb::int_(20)},
              {"precision", Kind::text, nb::str("fp32")},
              {"device", Kind::text, nb::str("cuda")}},
             [](nb::handle self, qv::CallArgs& a) {
                 convert::torch_to_onnx(self, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
             });
    def_tool(m, "onnx_to_trt_dynamic_shape",
             {{"onnx_path", Kind::text},
              {"engine_path", Kind::text},
              {"precision", Kind::text, nb::str("fp16")},
              {"workspace", Kind::integer, nb::int_(kBuilderWorkspace)},
              {"size_requirements", Kind::tuple, size_default()},
              {"batch_requirements", Kind::tuple, batch_default()}},
             [](nb::handle self, qv::CallArgs& a) {
                 require_triple(a[4], "size_requirements");
                 require_triple(a[5], "batch_requirements");
                 convert::onnx_to_trt_dynamic_shape(self, {a[0], a[1], a[2], a[3], a[4], a[5]});
             });
    def_tool(m, "onnx_to_trt_fixed_shape",
             {{"onnx_path", Kind::text},
              {"engine_path", Kind::text},
              {"fixed_shape", Kind::tuple, nb::make_tuple(1, 3, 512, 512)},
              {"precision", Kind::text, nb::str("fp16")},
              {"workspace", Kind::integer, nb::int_(kBuilderWorkspace)}},
             [](nb::handle self, qv::CallArgs& a) {
                 convert::onnx_to_trt_fixed_shape(self, {a[0], a[1], a[2], a[3], a[4]});
             });
    def_tool(m, "onnx_to_trt",
             {{"onnx_path", Kind::text},
              {"engine_path", Kind::text},
              {"input_shape", Kind::tuple_or_none, nb::none()},
              {"precision", Kind::text, nb::str("fp16")},
              {"workspace", Kind::integer, nb::int_(kDispatcherWorkspace)},
              {"size_requirements", Kind::tuple, size_default()},
              {"batch_requirements", Kind::tuple, batch_default()}},
             [](nb::handle self, qv::CallArgs& a) {
                 convert::onnx_to_trt(self, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
             });
}

}  // namespace

QV_MODULE(convert, m) {
    qv::init_module(m);
    qv::import_module(m, "os");
    qv::import_module(m, "sys");
    qv::import_module(m, "onnx");
    m.attr("ex_arch") = nb::module_::import_("spandrel_extra_arches");
    m.attr("trt") = qv::import_tensorrt(m);
    qv::import_module(m, "torch");
    qv::import_from(m, "spandrel", {"ModelDescriptor", "ModelLoader"});
    def_tools(m);
    m.attr("__test__") = nb::dict();
}
