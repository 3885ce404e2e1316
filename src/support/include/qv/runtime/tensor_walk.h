// Finding the tensors of an ONNX model that keep their data in external files:
// every TensorProto the model holds, reached through every field of the
// installed onnx's schema that can lead to one.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

namespace qv::runtime {

namespace nb = nanobind;

// Called with each tensor that keeps its data in an external file, a text
// saying which tensor it is and where it sits ("tensor 'w' (initializer of
// graph 'g')"), its location as the model holds it (text, or bytes when it is
// not valid UTF-8; "" when the tensor names none), and the TensorProto itself.
// A tensor with several location entries is visited once for each of them.
using ExternalVisitor = std::function<void(const nb::str& tensor, nb::handle location, nb::handle message)>;

// Visits every tensor of the onnx.ModelProto `proto` that keeps its data in an
// external file, in the model's order; `bytes` are the serialized model
// `proto` was parsed from. The serialized bytes are scanned first, by the
// protobuf wire format and without building a message: when no tensor in them
// can keep its data outside (the common case), nothing is visited without
// touching `proto`. Otherwise `proto` is walked message by message for the
// tensors and their descriptions. Neither walk recurses: a deeply nested model
// cannot exhaust the C++ stack.
void visit_external_tensors(nb::handle bytes, nb::handle proto, const ExternalVisitor& visit);

}  // namespace qv::runtime
