// Where a model runner's network comes from: the rule between its two model
// arguments, reading a model file, the external data an ONNX model may use,
// and ONNX Runtime sessions over the model.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace qv::runtime {

namespace nb = nanobind;

// Which model argument a runner reads when both are given.
enum class ModelFirst {
    path,   // the file at model_path; the bytes are then ignored
    bytes,  // the bytes; the path is then not opened
};

// A serialized model and the file it was read from (None for bytes the caller gave).
struct ModelSource {
    nb::object bytes;
    nb::object path;               // as the caller gave it
    nb::object real = nb::none();  // the resolved path of the file read (text)
};

// The largest model file read, in bytes: protobuf cannot parse a message of
// 2 GiB or more, so a larger ONNX model (or an engine carrying one) cannot be
// loaded and is refused before it is read.
constexpr std::uint64_t kModelFileLimit = (std::uint64_t{1} << 31) - 1;

// The serialized model: model_bytes itself or the whole file at model_path
// (model_file), as `first` says. Neither given: ValueError `missing`.
ModelSource model_source(nb::handle model_path, nb::handle model_bytes, ModelFirst first,
                         const char* missing);

// The whole contents of the file at `path` and the resolved path of that very
// file, read once through one descriptor (qv::read_file): ValueError, naming
// the argument `what`, for what is not a regular file of non-zero size, a file
// larger than kModelFileLimit, or one that ends before its size; the
// interpreter's OSError for a file it cannot open.
ModelSource model_file(nb::handle path, const char* what = "model_path");

// The whole contents of a model file under model_file's rules, with no limit
// on its size (checkpoints, whose formats have none).
nb::object read_model_file(nb::handle path, const char* what = "model_path");

// A serialized ONNX model whose external data has been checked: it refers to
// none, or (for a model read from a file) only to regular files inside the
// real folder of the file read, where a session resolves it.
class CheckedModel {
public:
    const nb::object& bytes() const { return bytes_; }
    // The folder the external data lies in; None when the model has none.
    const nb::object& data_folder() const { return data_folder_; }

private:
    friend CheckedModel checked_onnx_model(const ModelSource& source, nb::handle proto);
    friend CheckedModel checked_onnx_model_file(nb::handle path, const char* what);
    friend CheckedModel inline_external_data(const CheckedModel& model);
    CheckedModel(nb::object bytes, nb::object data_folder);

    nb::object bytes_, data_folder_;
};

// The serialized model parsed as an onnx.ModelProto. ValueError when the
// bytes are not an ONNX model: they do not parse as one, or ONNX Runtime
// would load them in its own format (whose tensors the check cannot see).
nb::object onnx_model_proto(nb::handle bytes);

// Checks every tensor of the model that keeps its data in an external file:
// every TensorProto in it, found through every field of the installed onnx's
// schema that can hold one (initializers, tensor attributes of nodes,
// attribute defaults of functions, subgraphs, ...). Given as bytes (path
// None): any such tensor is refused. Read from a file: the location must name
// a regular file inside the real folder of the file read (source.real's
// folder, whatever symlinks or ".." the path given went through), relative
// and not leaving it through "..", symlinks or otherwise. A refusal is a ValueError naming the tensor,
// where it sits and its location; bytes that are not an ONNX model are
// refused first (onnx_model_proto).
CheckedModel checked_onnx_model(const ModelSource& source);

// The same for a model already parsed with onnx_model_proto(source.bytes).
CheckedModel checked_onnx_model(const ModelSource& source, nb::handle proto);

// The model file at `path`, read with model_file and checked, for the
// model tools, which hand its bytes to the onnx library: bytes that do not
// parse as an ONNX model come back unchecked (with no data folder), left to
// the onnx library to say why. Never give such a model to a session.
CheckedModel checked_onnx_model_file(nb::handle path, const char* what = "model_path");

// The model with the data of every external tensor brought into its bytes
// (raw_data), so that whoever parses them opens no file: each data file the
// model names is read once, whole, through qv::read_file from the model's
// folder, and must still lie inside it as opened; a file reached by several
// names (spellings, symlinks, hard links) is kept and counted once. The
// tensors get their data one file at a time, each file let go once its
// tensors hold their copies (a tensor claiming a whole file takes its bytes
// as they are), so the call holds at most the parsed model with its data and
// the serialization being made of it: about three times the result. The
// result has no data folder; a model without external data comes back as it
// is. ValueError, before any data file is read, when the model with the
// lengths its tensors claim would exceed kModelFileLimit (and before each
// file, by its size, when the files would); for an offset or length that is
// not a whole number or lies beyond the end of its file; and, before any
// data is copied, when the bytes the tensors claim (a tensor without a length
// claims to the end of its file) add up to more than the files hold, each
// file counted once: tensors may not share bytes, which would make the model
// many times the size of its files. read_file's errors for a data file that
// is not a regular file or cannot be opened (FileNotFoundError,
// PermissionError, ...).
CheckedModel inline_external_data(const CheckedModel& model);

// ort.SessionOptions() with its log_severity_level set.
nb::object session_options(nb::handle ort, int log_severity_level);

// ort.InferenceSession(model.bytes(), sess_options=options, providers=providers,
// provider_options=provider_options); a model with external data has it read
// from its own folder (set on `options`), never the working directory.
nb::object inference_session(nb::handle ort, const CheckedModel& model, nb::handle options,
                             nb::handle providers, nb::handle provider_options = nb::none());

// The `name` of each of a session's input or output descriptions, in order.
nb::list names_of(nb::handle descriptions);

}  // namespace qv::runtime
