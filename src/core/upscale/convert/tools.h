// The model tools of quorvel.upscale.convert. Each takes the module itself, so
// that the libraries it calls (os, onnx, ex_arch, trt, torch, ModelLoader) and
// the tools it dispatches to are looked up in the module's namespace at call
// time, and the arguments already checked by the binding.
#pragma once

#include <nanobind/nanobind.h>

#include "qv/runtime/models.h"

namespace convert {

namespace nb = nanobind;

// Reports what a PyTorch checkpoint holds.
void check_torch_model(nb::handle module, nb::handle model_path);

// Validates an ONNX model and reports its inputs and outputs.
void check_onnx_model(nb::handle module, nb::handle model_path);

struct ExportRequest {
    nb::object model_path, onnx_path, input_shape, dynamic_axes, opset_version, precision, device;
};
// Exports a checkpoint to an ONNX file.
void torch_to_onnx(nb::handle module, const ExportRequest& request);

struct DynamicBuild {
    nb::object onnx_path, engine_path, precision, workspace, size_requirements, batch_requirements;
};
// Builds an engine with one optimization profile over the dynamic input axes.
void onnx_to_trt_dynamic_shape(nb::handle module, const DynamicBuild& build);

struct FixedBuild {
    nb::object onnx_path, engine_path, fixed_shape, precision, workspace;
};
// Builds an engine for the model with its first input rewritten to a fixed shape.
void onnx_to_trt_fixed_shape(nb::handle module, const FixedBuild& build);

struct Conversion {
    nb::object onnx_path, engine_path, input_shape, precision, workspace, size_requirements,
        batch_requirements;
};
// Runs the fixed-shape builder when an input shape is given, else the dynamic-shape one.
void onnx_to_trt(nb::handle module, const Conversion& conversion);

// Shared by the tools.

// Registers the spandrel add-on's architectures; harmless when they are registered already.
void install_extra_architectures(nb::handle module);

// Loads a checkpoint into a spandrel model descriptor, reading the weights
// only (pickled and safetensors files are read whole by read_model_file and
// checked by qv::runtime::require_stored_weights before a network is built;
// the network is built within qv::runtime::build_budget of the file's size,
// and the whole load within qv::runtime::load_time_limit of it).
nb::object load_checkpoint(nb::handle module, nb::handle model_path);

// The bytes load_checkpoint reads from `model_path` (read_model_file) for
// pickled and safetensors checkpoints, or None for other extensions, whose
// path must be a regular file (spandrel refuses them before reading).
nb::object checkpoint_bytes(nb::handle module, nb::handle model_path);

// load_checkpoint of the bytes checkpoint_bytes gave for `model_path`, so that
// the path is opened once.
nb::object load_checkpoint(nb::handle module, nb::handle model_path, nb::handle data);

// The ModelProto of a checked model: `onnx.load` of its bytes, with its
// external data brought in from the model's own folder by
// qv::runtime::inline_external_data.
nb::object parse_onnx(nb::handle onnx, const qv::runtime::CheckedModel& model);

}  // namespace convert
