#include "qv/runtime/models.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv/plumbing/errors.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/paths.h"

namespace qv::runtime {

namespace {

bool given(nb::handle value) { return !value.is_none(); }

// ---- external data ------------------------------------------------------------------

constexpr int kExternalLocation = 1;  // TensorProto.DataLocation.EXTERNAL
// The location ONNX Runtime reads as "the offset is a memory address".
const char* const kMemoryAddressTag = "*/_ORT_MEM_ADDR_/*";
// ONNX Runtime reads a model given as bytes with its external data taken from this folder.
const char* const kExternalFolderEntry = "session.model_external_initializers_file_folder_path";
// ONNX Runtime loads bytes holding this identifier at offset 4 in its own
// format (a flatbuffer) instead of as an ONNX model.
const char* const kOrtFormatIdentifier = "ORTM";

// How a tensor reached through a field is described in messages.
enum class Place {
    inherited,           // as the message holding the field is
    initializer,         // GraphProto.initializer
    sparse_initializer,  // GraphProto.sparse_initializer
    node_attribute,      // NodeProto.attribute
    function_default,    // FunctionProto.attribute_proto: an attribute's default value
    field,               // a field no place above encloses: named as itself
};

Place place_of(const std::string& field) {
    if (field == "onnx.GraphProto.initializer") return Place::initializer;
    if (field == "onnx.GraphProto.sparse_initializer") return Place::sparse_initializer;
    if (field == "onnx.NodeProto.attribute") return Place::node_attribute;
    if (field == "onnx.FunctionProto.attribute_proto") return Place::function_default;
    return Place::inherited;
}

bool is_repeated(nb::handle field) {
    // FieldDescriptor.label is gone from newer protobuf releases; is_repeated is new in them.
    if (nb::hasattr(field, "is_repeated")) return nb::cast<bool>(field.attr("is_repeated"));
    return field.attr("label").equal(field.attr("LABEL_REPEATED"));
}

// The part of ModelProto's schema through which a TensorProto can be reached,
// read from the installed onnx's descriptors: every message type that is a
// TensorProto or holds one however deep, each with those of its fields (of
// any kind: singular, repeated, map values) that lead to one. A field that a
// later onnx release adds is part of it with no change here.
class TensorSchema {
public:
    struct Field {
        nb::object name;       // text
        nb::object full_name;  // "onnx.Type.field", for messages
        bool repeated = false, map = false;
        std::size_t type = 0;  // the message type of its items (a map's values)
        Place place = Place::inherited;
    };
    struct Type {
        bool tensor = false;
        std::vector<Field> fields;
    };
    static constexpr std::size_t kModel = 0;

    TensorSchema() {
        nb::module_ onnx = nb::module_::import_("onnx");
        nb::object tensor_name = onnx.attr("TensorProto").attr("DESCRIPTOR").attr("full_name");
        std::vector<nb::object> descriptors{onnx.attr("ModelProto").attr("DESCRIPTOR")};
        std::unordered_map<std::string, std::size_t> index{
            {nb::cast<std::string>(descriptors[0].attr("full_name")), 0}};
        std::vector<std::vector<Field>> all;  // every message field of each type
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            all.emplace_back();
            for (nb::handle f : descriptors[i].attr("fields")) {
                nb::object type = f.attr("message_type");
                if (type.is_none()) continue;
                Field field;
                field.name = f.attr("name");
                field.full_name = f.attr("full_name");
                field.repeated = is_repeated(f);
                field.map = nb::cast<bool>(type.attr("GetOptions")().attr("map_entry"));
                if (field.map) {
                    type = type.attr("fields_by_name")["value"].attr("message_type");
                    if (type.is_none()) continue;
                }
                auto [at, added] =
                    index.emplace(nb::cast<std::string>(type.attr("full_name")), descriptors.size());
                if (added) descriptors.push_back(type);
                field.type = at->second;
                field.place = place_of(nb::cast<std::string>(field.full_name));
                all[i].push_back(std::move(field));
            }
        }
        types_.resize(descriptors.size());
        std::vector<bool> leads(descriptors.size(), false);
        for (std::size_t i = 0; i < descriptors.size(); ++i)
            leads[i] = types_[i].tensor = descriptors[i].attr("full_name").equal(tensor_name);
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t i = 0; i < all.size(); ++i)
                for (const Field& f : all[i])
                    if (leads[f.type] && !leads[i]) leads[i] = changed = true;
        }
        for (std::size_t i = 0; i < all.size(); ++i)
            for (Field& f : all[i])
                if (leads[f.type]) types_[i].fields.push_back(std::move(f));
    }

    const Type& type(std::size_t i) const { return types_[i]; }

private:
    std::vector<Type> types_;
};

// Where a tensor sits, for messages: a place, the message holding the field it
// was reached through, and the item of that field it lies in.
struct Owner {
    Place place = Place::field;
    const TensorSchema::Field* field = nullptr;
    nb::object holder, item;
};

// A text saying which tensor it is, for messages.
nb::str describe(nb::handle tensor, const Owner& owner) {
    nb::object name = tensor.attr("name");
    switch (owner.place) {
        case Place::initializer:
            return nb::str("tensor {!r} (initializer of graph {!r})").format(name, owner.holder.attr("name"));
        case Place::sparse_initializer:
            return nb::str("tensor {!r} (sparse initializer of graph {!r})")
                .format(name, owner.holder.attr("name"));
        case Place::node_attribute:
            return nb::str("tensor {!r} (attribute {!r} of node {!r})")
                .format(name, owner.item.attr("name"), owner.holder.attr("name"));
        case Place::function_default:
            return nb::str("tensor {!r} (default of attribute {!r} of function {!r})")
                .format(name, owner.item.attr("name"), owner.holder.attr("name"));
        default:
            if (owner.field == nullptr) return nb::str("tensor {!r}").format(name);
            return nb::str("tensor {!r} (field {})").format(name, owner.field->full_name);
    }
}

// Called with each tensor that keeps its data in an external file, a text
// saying which tensor it is, and its location as the model holds it (text, or
// bytes when it is not valid UTF-8; "" when the tensor names none).
using ExternalVisitor = std::function<void(const nb::str& tensor, nb::handle location)>;

// Walks every TensorProto of a ModelProto, through every field that can lead
// to one (TensorSchema), and visits those that keep their data outside. The
// walk keeps its own stack: a deeply nested model cannot exhaust the C++ one.
class ExternalTensors {
public:
    explicit ExternalTensors(ExternalVisitor visit) : visit_(std::move(visit)) {}

    void model(nb::handle m) {
        TensorSchema schema;
        std::vector<Frame> stack{{nb::borrow(m), TensorSchema::kModel, Owner{}}};
        std::vector<Frame> items;
        while (!stack.empty()) {
            Frame frame = std::move(stack.back());
            stack.pop_back();
            const TensorSchema::Type& type = schema.type(frame.type);
            if (type.tensor) tensor(frame.message, frame.owner);
            for (const TensorSchema::Field& field : type.fields) {
                items.clear();
                if (!field.repeated) {
                    if (nb::cast<bool>(frame.message.attr("HasField")(field.name)))
                        items.push_back(child(frame, field, frame.message.attr(field.name)));
                } else {
                    nb::object value = frame.message.attr(field.name);
                    if (field.map) value = value.attr("values")();
                    for (nb::handle item : value) items.push_back(child(frame, field, nb::borrow(item)));
                }
                // Reversed, so that items are visited in the model's order.
                for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(std::move(*it));
            }
        }
    }

private:
    struct Frame {
        nb::object message;
        std::size_t type;
        Owner owner;
    };

    static Frame child(const Frame& parent, const TensorSchema::Field& field, nb::object item) {
        Owner owner = parent.owner;
        if (field.place != Place::inherited)
            owner = {field.place, &field, parent.message, item};
        else if (owner.place == Place::field)
            owner.field = &field;  // no place encloses it yet: named by the innermost field
        return {std::move(item), field.type, std::move(owner)};
    }

    void tensor(nb::handle t, const Owner& owner) {
        if (nb::cast<int>(t.attr("data_location")) != kExternalLocation) return;
        nb::str name = describe(t, owner);
        nb::str location_key("location");
        bool located = false;
        for (nb::handle entry : t.attr("external_data")) {
            if (!entry.attr("key").equal(location_key)) continue;
            visit_(name, entry.attr("value"));
            located = true;
        }
        if (!located) visit_(name, nb::str(""));
    }

    ExternalVisitor visit_;
};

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
    ExternalTensors([&](const nb::str& tensor, nb::handle location) {
        if (folder.is_none())
            refuse(tensor, location,
                   nb::str("a model given as bytes or carried in an engine may not refer to external data"));
        if (!inside_folder(folder, location))
            refuse(tensor, location,
                   nb::str("external data must be a file in the model's own folder {!r}").format(folder));
        external = true;
    }).model(proto);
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
