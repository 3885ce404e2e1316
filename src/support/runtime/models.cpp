#include "qv/runtime/models.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Whether the resolved path `resolved` lies inside `folder` (a resolved path).
bool within(nb::handle folder, nb::handle resolved) {
    nb::list both;
    both.append(folder);
    both.append(resolved);
    return nb::module_::import_("os").attr("path").attr("commonpath")(both).equal(folder);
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
    if (!within(folder, resolved)) return false;
    return nb::cast<bool>(os_path.attr("isfile")(resolved));
}

// The folder of the file whose resolved path is `real`.
nb::object folder_of(nb::handle real) {
    return nb::module_::import_("os").attr("path").attr("dirname")(real);
}

// ---- external data brought into the model ------------------------------------------

const char* const kWhyModelLimit = ": protobuf cannot parse a model of 2 GiB or more";

// One tensor that keeps its data outside: where the data lies and which bytes
// of that file its entries claim.
struct ExternalTensor {
    nb::str name;        // which tensor and where it sits, for messages
    nb::object message;  // the TensorProto
    nb::object location;
    nb::object file;  // the location joined to the model's folder
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;  // to the end of the file when not given
    std::size_t source = 0;               // which of the data files read holds it
};

[[noreturn]] void refuse_oversized(std::uint64_t at_least) {
    PyErr_Format(PyExc_ValueError,
                 "the model with its external data holds at least %llu bytes, more than the %llu a model "
                 "may hold%s",
                 static_cast<unsigned long long>(at_least), static_cast<unsigned long long>(kModelFileLimit),
                 kWhyModelLimit);
    throw nb::python_error();
}

// An external data entry's offset or length: a whole number of bytes written
// in decimal digits.
std::uint64_t byte_count(const ExternalTensor& t, nb::handle key, nb::handle value) {
    constexpr std::uint64_t kMost = (UINT64_MAX - 9) / 10;  // one more digit cannot overflow
    std::uint64_t count = 0;
    bool digits = PyUnicode_Check(value.ptr()) && nb::len(value) > 0;
    if (digits) {
        for (char c : nb::cast<std::string>(value)) {
            digits = c >= '0' && c <= '9' && count <= kMost;
            if (!digits) break;
            count = count * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    if (!digits)
        refuse(t.name, t.location,
               nb::str("its {} {!r} is not a whole number of bytes that a file can hold").format(key, value));
    return count;
}

// The tensor `message` as its external data entries describe it (the last
// entry of a key counts, as in the onnx library).
ExternalTensor describe_external(const nb::str& name, nb::handle message, nb::handle folder) {
    ExternalTensor t;
    t.name = name;
    t.message = nb::borrow(message);
    t.location = nb::str("");
    nb::object offset, length;
    for (nb::handle entry : message.attr("external_data")) {
        nb::object key = entry.attr("key");
        if (key.equal(nb::str("location"))) t.location = entry.attr("value");
        if (key.equal(nb::str("offset"))) offset = entry.attr("value");
        if (key.equal(nb::str("length"))) length = entry.attr("value");
    }
    t.file = nb::module_::import_("os").attr("path").attr("join")(folder, t.location);
    if (offset.is_valid()) t.offset = byte_count(t, nb::str("offset"), offset);
    if (length.is_valid()) t.length = byte_count(t, nb::str("length"), length);
    return t;
}

// Every tensor of the model that keeps its data outside, once each.
std::vector<ExternalTensor> external_tensors(const CheckedModel& model, nb::handle proto) {
    std::vector<ExternalTensor> tensors;
    visit_external_tensors(model.bytes(), proto, [&](const nb::str& name, nb::handle, nb::handle message) {
        if (tensors.empty() || !tensors.back().message.is(message))
            tensors.push_back(describe_external(name, message, model.data_folder()));
    });
    return tensors;
}

// The size of the model with every claimed length brought in: a bound known
// before any data file is read.
void require_claims_fit(std::uint64_t own, const std::vector<ExternalTensor>& tensors) {
    std::uint64_t total = own;
    for (const ExternalTensor& t : tensors) {
        // total stays at most kModelFileLimit and a length below UINT64_MAX / 10: no overflow.
        total += t.length.value_or(0);
        if (total > kModelFileLimit) refuse_oversized(total);
    }
}

// Which file the status (an os.stat_result) is of: its device and inode.
nb::object identity(nb::handle status) {
    return nb::make_tuple(status.attr("st_dev"), status.attr("st_ino"));
}

// Each data file the tensors name, read once, in the order they first name
// it; each tensor's `source` is set to the index of its file. A file reached
// by several names (spelled otherwise, through a symlink, or a hard link) is
// kept once. Every read counts towards kModelFileLimit with the model's own
// bytes, judged by the file's size before it is read. A file must still lie
// inside `folder` as it was opened (a symlink changed since the model was
// checked is refused).
std::vector<nb::bytes> read_data_files(nb::handle folder, std::uint64_t own,
                                       std::vector<ExternalTensor>& tensors) {
    std::vector<nb::bytes> files;
    nb::dict by_name, by_identity;  // path as named, and (device, inode) -> index in files
    std::uint64_t room = kModelFileLimit - own;
    for (ExternalTensor& t : tensors) {
        if (!by_name.contains(t.file)) {
            FileRules rules;
            rules.what = "external data file";
            rules.most = room;
            rules.why_most =
                ": the model with its external data must stay below 2 GiB, which protobuf can parse";
            rules.empty_ok = true;
            rules.real_path = true;
            FileContents contents = read_file(t.file, rules);
            if (!within(folder, contents.real))
                refuse(t.name, t.location,
                       nb::str("external data must be a file in the model's own folder {!r}").format(folder));
            room -= static_cast<std::uint64_t>(nb::len(contents.bytes));
            nb::object file = identity(contents.status);
            if (!by_identity.contains(file)) {
                by_identity[file] = files.size();
                files.push_back(std::move(contents.bytes));
            }
            by_name[t.file] = by_identity[file];
        }
        t.source = nb::cast<std::size_t>(by_name[t.file]);
    }
    return files;
}

// How many bytes of `data` (its file's) the tensor claims. ValueError when
// they lie beyond its end.
std::uint64_t claimed_count(const ExternalTensor& t, const nb::bytes& data) {
    const auto size = static_cast<std::uint64_t>(nb::len(data));
    if (t.offset > size || t.length.value_or(0) > size - t.offset) {
        nb::str claim = t.length ? nb::str("{} bytes from offset {}").format(*t.length, t.offset)
                                 : nb::str("the bytes from offset {}").format(t.offset);
        refuse(t.name, t.location, nb::str("it claims {} but the file holds {} bytes").format(claim, size));
    }
    return t.length.value_or(size - t.offset);
}

// Every byte claimed is copied into the model: the claims must lie within
// their files and add up to no more than the files hold, each file counted
// once. Tensors sharing bytes of a file would otherwise make the model many
// times the size of its files. Checked on the bytes read, before any copy.
void require_claims_backed(const std::vector<ExternalTensor>& tensors, const std::vector<nb::bytes>& files) {
    std::uint64_t held = 0, claimed = 0;
    for (const nb::bytes& data : files) held += static_cast<std::uint64_t>(nb::len(data));
    // Fewer than 2^31 tensors (the model is smaller) claim below 2^31 bytes each: no overflow.
    for (const ExternalTensor& t : tensors) claimed += claimed_count(t, files[t.source]);
    if (claimed <= held) return;
    PyErr_Format(PyExc_ValueError,
                 "the model's external data claims %llu bytes in all, more than the %llu bytes of the data "
                 "files it names: tensors may not share the bytes of a file, since each would bring its own "
                 "copy of them into the model",
                 static_cast<unsigned long long>(claimed), static_cast<unsigned long long>(held));
    throw nb::python_error();
}

// The bytes of `data` the tensor claims (checked to lie within): `data`
// itself when it claims all of them, else a copy of its part.
nb::bytes claimed_bytes(const ExternalTensor& t, const nb::bytes& data) {
    const std::uint64_t count = claimed_count(t, data);
    if (t.offset == 0 && count == static_cast<std::uint64_t>(nb::len(data))) return data;
    PyObject* part = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count));
    if (part == nullptr) throw nb::python_error();
    nb::bytes result = nb::steal<nb::bytes>(part);
    {
        nb::gil_scoped_release unlocked;  // both objects stay alive, and bytes do not change
        std::memcpy(PyBytes_AS_STRING(part), data.c_str() + t.offset, count);
    }
    return result;
}

// Gives each tensor its data (raw_data) in place of its external data
// entries, one file at a time: a file's bytes are let go as soon as its
// tensors hold their copies, so the files and the model's copies together
// stay near the size of the files.
void bring_in(const std::vector<ExternalTensor>& tensors, std::vector<nb::bytes>& files) {
    std::vector<std::vector<const ExternalTensor*>> by_file(files.size());
    for (const ExternalTensor& t : tensors) by_file[t.source].push_back(&t);
    const nb::object in_model = nb::module_::import_("onnx").attr("TensorProto").attr("DEFAULT");
    for (std::size_t f = 0; f < files.size(); ++f) {
        for (const ExternalTensor* t : by_file[f]) {
            t->message.attr("raw_data") = claimed_bytes(*t, files[f]);
            t->message.attr("ClearField")("external_data");
            t->message.attr("data_location") = in_model;
        }
        files[f] = nb::bytes();
    }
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
    rules.why_most = kWhyModelLimit;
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
    visit_external_tensors(source.bytes, proto, [&](const nb::str& tensor, nb::handle location, nb::handle) {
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

CheckedModel inline_external_data(const CheckedModel& model) {
    if (!given(model.data_folder())) return model;
    nb::object proto = onnx_model_proto(model.bytes());
    std::vector<ExternalTensor> tensors = external_tensors(model, proto);
    const auto own = static_cast<std::uint64_t>(nb::len(model.bytes()));
    require_claims_fit(own, tensors);
    std::vector<nb::bytes> files = read_data_files(model.data_folder(), own, tensors);
    // The files read fit beside the model's own bytes within kModelFileLimit;
    // claims they back keep the model within it too.
    require_claims_backed(tensors, files);
    bring_in(tensors, files);
    // Each tensor loses its entries and gains its data: the result is no larger than the total.
    return CheckedModel(proto.attr("SerializeToString")(), nb::none());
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
