// Where a model runner's network comes from: the rule between its two model
// arguments, reading a model file, and ONNX Runtime sessions over the model.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::runtime {

namespace nb = nanobind;

// Which model argument a runner reads when both are given.
enum class ModelFirst {
    path,   // the file at model_path; the bytes are then ignored
    bytes,  // the bytes; the path is then not opened
};

// The serialized model: model_bytes itself or the whole file at model_path,
// as `first` says. Neither given: ValueError `missing`.
nb::object model_source(nb::handle model_path, nb::handle model_bytes, ModelFirst first, const char* missing);

// The whole contents of a model file: `with open(path, "rb") as f: f.read()`
// (the interpreter's errors pass through).
nb::object read_model_file(nb::handle path);

// ort.SessionOptions() with its log_severity_level set.
nb::object session_options(nb::handle ort, int log_severity_level);

// ort.InferenceSession(model, sess_options=options, providers=providers,
// provider_options=provider_options).
nb::object inference_session(nb::handle ort, nb::handle model, nb::handle options, nb::handle providers,
                             nb::handle provider_options = nb::none());

// The `name` of each of a session's input or output descriptions, in order.
nb::list names_of(nb::handle descriptions);

}  // namespace qv::runtime
