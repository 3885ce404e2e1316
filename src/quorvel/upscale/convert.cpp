// Offline model tools of the upscaling package: reports on PyTorch checkpoints
// and ONNX models, export of a checkpoint to ONNX, and TensorRT engine builders.
//
// The tools print their progress and advice on standard output (parser errors
// on standard error) and leave their result in a file. The libraries they use
// are module attributes, looked up at call time: os, sys, onnx, the spandrel
// add-on `ex_arch`, TensorRT as `trt` (the package's stand-in where the real
// one cannot run), torch and spandrel's ModelDescriptor and ModelLoader.
#include <nanobind/nanobind.h>

#include <string>

#include "qv/imports.h"
#include "qv/platform.h"
#include "qv/module.h"
#include "upscale/convert/tools.h"

namespace nb = nanobind;

namespace {

constexpr long long kBuilderWorkspace = 1073741824;     // 1 GiB
constexpr long long kDispatcherWorkspace = 536870912;   // 512 MiB

void require_text(nb::handle value, const char* name) { qv::require_exact(value, name, &PyUnicode_Type); }
void require_int(nb::handle value, const char* name) { qv::require_exact(value, name, &PyLong_Type); }
void require_tuple(nb::handle value, const char* name, bool allow_none = false) {
    qv::require_exact(value, name, &PyTuple_Type, allow_none);
}

// The builders read items 0, 1 and 2 of a (minimum, optimum, maximum) triple
// before anything else uses it; a shorter tuple is refused up front.
void require_triple(nb::handle value, const char* name) {
    size_t count = nb::len(value);
    if (count < 3)
        qv::raise_value_error(std::string(name) + " must hold three items (minimum, optimum, maximum), got " +
                              std::to_string(count));
}

nb::object size_default() { return nb::make_tuple(16, 512, 2048); }
nb::object batch_default() { return nb::make_tuple(1, 1, 1); }

void def_inspectors(nb::module_& m) {
    nb::object self = nb::borrow(m);
    qv::def(m, {"check_torch_model", "", nullptr, {qv::param("model_path")}, {{"model_path", "str"}, {"return", "None"}}},
            [self](qv::CallArgs& a) {
                require_text(a[0], "model_path");
                convert::check_torch_model(self, a[0]);
                return nb::none();
            });
    qv::def(m, {"check_onnx_model", "", nullptr, {qv::param("model_path")}, {{"model_path", "str"}, {"return", "None"}}},
            [self](qv::CallArgs& a) {
                require_text(a[0], "model_path");
                convert::check_onnx_model(self, a[0]);
                return nb::none();
            });
}

void def_exporter(nb::module_& m) {
    nb::object self = nb::borrow(m);
    qv::def(m,
            {"torch_to_onnx",
             "",
             nullptr,
             {qv::param("model_path"), qv::param("onnx_path"), qv::param_none("input_shape"),
              qv::param_none("dynamic_axes"), qv::param("opset_version", 20), qv::param("precision", "fp32"),
              qv::param("device", "cuda")},
             {{"model_path", "str"},
              {"onnx_path", "str"},
              {"input_shape", "tuple | None"},
              {"dynamic_axes", "dict | None"},
              {"opset_version", "int"},
              {"precision", "str"},
              {"device", "str"},
              {"return", "None"}}},
            [self](qv::CallArgs& a) {
                require_text(a[0], "model_path");
                require_text(a[1], "onnx_path");
                require_tuple(a[2], "input_shape", true);
                qv::require_exact(a[3], "dynamic_axes", &PyDict_Type, true);
                require_int(a[4], "opset_version");
                require_text(a[5], "precision");
                require_text(a[6], "device");
                convert::torch_to_onnx(self, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
                return nb::none();
            });
}

void def_builders(nb::module_& m) {
    nb::object self = nb::borrow(m);
    qv::def(m,
            {"onnx_to_trt_dynamic_shape",
             "",
             nullptr,
             {qv::param("onnx_path"), qv::param("engine_path"), qv::param("precision", "fp16"),
              qv::param("workspace", kBuilderWorkspace), qv::param("size_requirements", size_default()),
              qv::param("batch_requirements", batch_default())},
             {{"onnx_path", "str"},
              {"engine_path", "str"},
              {"precision", "str"},
              {"workspace", "int"},
              {"size_requirements", "tuple"},
              {"batch_requirements", "tuple"},
              {"return", "None"}}},
            [self](qv::CallArgs& a) {
                require_text(a[0], "onnx_path");
                require_text(a[1], "engine_path");
                require_text(a[2], "precision");
                require_int(a[3], "workspace");
                require_tuple(a[4], "size_requirements");
                require_tuple(a[5], "batch_requirements");
                require_triple(a[4], "size_requirements");
                require_triple(a[5], "batch_requirements");
                convert::onnx_to_trt_dynamic_shape(self, {a[0], a[1], a[2], a[3], a[4], a[5]});
                return nb::none();
            });
    qv::def(m,
            {"onnx_to_trt_fixed_shape",
             "",
             nullptr,
             {qv::param("onnx_path"), qv::param("engine_path"), qv::param("fixed_shape", nb::make_tuple(1, 3, 512, 512)),
              qv::param("precision", "fp16"), qv::param("workspace", kBuilderWorkspace)},
             {{"onnx_path", "str"},
              {"engine_path", "str"},
              {"fixed_shape", "tuple"},
              {"precision", "str"},
              {"workspace", "int"},
              {"return", "None"}}},
            [self](qv::CallArgs& a) {
                require_text(a[0], "onnx_path");
                require_text(a[1], "engine_path");
                require_tuple(a[2], "fixed_shape");
                require_text(a[3], "precision");
                require_int(a[4], "workspace");
                convert::onnx_to_trt_fixed_shape(self, {a[0], a[1], a[2], a[3], a[4]});
                return nb::none();
            });
}

void def_dispatcher(nb::module_& m) {
    nb::object self = nb::borrow(m);
    qv::def(m,
            {"onnx_to_trt",
             "",
             nullptr,
             {qv::param("onnx_path"), qv::param("engine_path"), qv::param_none("input_shape"),
              qv::param("precision", "fp16"), qv::param("workspace", kDispatcherWorkspace),
              qv::param("size_requirements", size_default()), qv::param("batch_requirements", batch_default())},
             {{"onnx_path", "str"},
              {"engine_path", "str"},
              {"input_shape", "tuple | None"},
              {"precision", "str"},
              {"workspace", "int"},
              {"size_requirements", "tuple"},
              {"batch_requirements", "tuple"},
              {"return", "None"}}},
            [self](qv::CallArgs& a) {
                require_text(a[0], "onnx_path");
                require_text(a[1], "engine_path");
                require_tuple(a[2], "input_shape", true);
                require_text(a[3], "precision");
                require_int(a[4], "workspace");
                require_tuple(a[5], "size_requirements");
                require_tuple(a[6], "batch_requirements");
                convert::onnx_to_trt(self, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
                return nb::none();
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
    def_inspectors(m);
    def_exporter(m);
    def_builders(m);
    def_dispatcher(m);
    m.attr("__test__") = nb::dict();
}
