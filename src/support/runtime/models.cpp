#include "qv/runtime/models.h"

#include <cstdint>
#include <utility>

#include "qv/plumbing/errors.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/paths.h"
#include "qv/runtime/tensor_walk.h"

namespace qv::runtime {

namespace {

bool given(nb::handle value) { return !value.is_none(); }

// ---- external data ------------------------------------------------------------------

// The location ONNX Runtime reads as "the offset is a memory address".
const char* const kMemoryAddressTag = "*/_ORT_MEM_ADDR_/*";
// ONNX Runtime reads a model given as bytes with its external data taken from this folder.
const char* const kExternalFolderEntry = "session.model_external_initializers_file_folder_path";
// ONNX Runtime loads bytes holding this identifier at offset 4 in its own
// format (a flatbuffer) instead of as an ONNX model.
const char* const kOrtFormatIdentifier = "ORTM";

// The bytes parsed as an onnx.ModelProto; None when they do not parse as one.
nb::object parsed_model(nb::handle bytes) {
    nb::object proto = nb::module_::import_("onnx").attr("ModelProto")();
    nb::object decode_error = nb::module_::import_("google.protobuf.message").attr("DecodeError");
    try {
        proto.attr("ParseFromString")(bytes);
    } catch (nb::python_error& e) {
        if (e.matches(decode_error)) return nb::none();
        throw;
    }
    return proto;
}

// Whether ONNX Runtime would load `bytes` in its own format rather than as an ONNX model.
bool in_ort_format(nb::handle bytes) {
    return nb::len(bytes) >= 8 && bytes[nb::slice(4, 8)].equal(nb::bytes(kOrtFormatIdentifier, 4));
}

[[noreturn]] void refuse(const nb::str& tensor, nb::handle location, const nb::str& why) {
    nb::str message =
        nb::str("the model's {} keeps its data in the external file {!r}: {}").format(tensor, location, why);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// Whether `location` (text), taken relative to `folder` (a resolved path),
// names a regular file inside it once every symlink is followed.
bool inside_folder(nb::handle folder, nb::handle location) {
    nb::module_ os_path = nb::module_::import_("os").attr("path");
    if (!PyUnicode_Check(location.ptr()) || nb::len(location) == 0 || contains(location, nb::str("\0", 1)) ||
        location.equal(nb::str(kMemoryAddressTag)))
        return false;
    if (nb::cast<bool>(os_path.attr("isabs")(location))) return false;
    nb::object resolved = os_path.attr("realpath")(os_path.attr("join")(folder, location));
    nb::list both;
    both.append(folder);
    both.append(resolved);
    if (!os_path.attr("commonpath")(both).equal(folder)) return false;
    return nb::cast<bool>(os_path.attr("isfile")(resolved));
}

// The folder of the file whose resolved path is `real`.
nb::object folder_of(nb::handle real) {
    return nb::module_::import_("os").attr("path").attr("dirname")(real);
}

}  // namespace

ModelSource model_source(nb::handle model_path, nb::handle model_bytes, ModelFirst first,
                         const char* missing) {
    if (first == ModelFirst::bytes && given(model_bytes)) return {nb::borrow(model_bytes), nb::none()};
    if (given(model_path)) return model_file(model_path);
    if (given(model_bytes)) return {nb::borrow(model_bytes), nb::none()};
    raise_value_error(missing);
}

ModelSource model_file(nb::handle path, const char* what) {
    FileRules rules;
    rules.what = what;
    rules.most = kModelFileLimit;
    rules.why_most = ": protobuf cannot parse a model of 2 GiB or more";
    rules.real_path = true;
    FileContents contents = read_file(path, rules);
    return {std::move(contents.bytes), nb::borrow(path), std::move(contents.real)};
}

nb::object read_model_file(nb::handle path, const char* what) {
    FileRules rules;
    rules.what = what;
    return read_file(path, rules).bytes;
}

CheckedModel::CheckedModel(nb::object bytes, nb::object data_folder)
    : bytes_(std::move(bytes)), data_folder_(std::move(data_folder)) {}

nb::object onnx_model_proto(nb::handle bytes) {
    if (in_ort_format(bytes))
        raise_value_error(
            "the model is in ONNX Runtime's own format, not an ONNX model; only ONNX models are accepted");
    nb::object proto = parsed_model(bytes);
    if (proto.is_none()) raise_value_error("the model is not an ONNX model: its bytes do not parse as one");
    return proto;
}

CheckedModel checked_onnx_model(const ModelSource& source) {
    return checked_onnx_model(source, onnx_model_proto(source.bytes));
}

CheckedModel checked_onnx_model(const ModelSource& source, nb::handle proto) {
    // External data lies beside the file read, in its real folder: not in a
    // folder the path given only spells (a symlink followed by "..").
    nb::object folder = given(source.real) ? folder_of(source.real) : nb::none();
    bool external = false;
    visit_external_tensors(source.bytes, proto, [&](const nb::str& tensor, nb::handle location) {
        if (folder.is_none())
            refuse(tensor, location,
                   nb::str("a model given as bytes or carried in an engine may not refer to external data"));
        if (!inside_folder(folder, location))
            refuse(tensor, location,
                   nb::str("external data must be a file in the model's own folder {!r}").format(folder));
        external = true;
    });
    return CheckedModel(source.bytes, external ? folder : nb::none());
}

CheckedModel checked_onnx_model_file(nb::handle path, const char* what) {
    ModelSource source = model_file(path, what);
    nb::object proto = parsed_model(source.bytes);
    if (proto.is_none()) return CheckedModel(source.bytes, nb::none());
    return checked_onnx_model(source, proto);
}

nb::object session_options(nb::handle ort, int log_severity_level) {
    nb::object options = ort.attr("SessionOptions")();
    options.attr("log_severity_level") = log_severity_level;
    return options;
}

nb::object inference_session(nb::handle ort, const CheckedModel& model, nb::handle options,
                             nb::handle providers, nb::handle provider_options) {
    if (given(model.data_folder()))
        options.attr("add_session_config_entry")(kExternalFolderEntry, model.data_folder());
    return ort.attr("InferenceSession")(model.bytes(), nb::arg("sess_options") = options,
                                        nb::arg("providers") = providers,
                                        nb::arg("provider_options") = provider_options);
}

nb::list names_of(nb::handle descriptions) {
    nb::list names;
    for (nb::handle d : descriptions) names.append(d.attr("name"));
    return names;
}

}  // namespace qv::runtime
