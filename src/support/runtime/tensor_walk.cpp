#include "qv/runtime/tensor_walk.h"

#include <nanobind/stl/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::runtime {

namespace {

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

std::uint32_t number_of(nb::handle field) { return nb::cast<std::uint32_t>(field.attr("number")); }

// The part of ModelProto's schema through which a TensorProto can be reached,
// read from the installed onnx's descriptors: every message type that is a
// TensorProto or holds one however deep, each with those of its fields (of
// any kind: singular, repeated, map values) that lead to one. A field that a
// later onnx release adds is part of it with no change here. Each field also
// has its number, for reading the serialized model.
class TensorSchema {
public:
    struct Field {
        nb::object name;       // text
        nb::object full_name;  // "onnx.Type.field", for messages
        std::uint32_t number = 0;
        bool repeated = false, map = false;
        std::uint32_t value_number = 0;  // a map entry's value field
        std::size_t type = 0;            // the message type of its items (a map's values)
        Place place = Place::inherited;
    };
    struct Type {
        bool tensor = false;
        std::vector<Field> fields;

        // The field numbered `number`; nullptr when it leads to no tensor.
        const Field* field(std::uint64_t number) const {
            for (const Field& f : fields)
                if (f.number == number) return &f;
            return nullptr;
        }
    };
    static constexpr std::size_t kModel = 0;

    TensorSchema() {
        nb::module_ onnx = nb::module_::import_("onnx");
        nb::object tensor_descriptor = onnx.attr("TensorProto").attr("DESCRIPTOR");
        nb::object location = tensor_descriptor.attr("fields_by_name")["data_location"];
        location_ = number_of(location);
        external_ = nb::cast<std::int32_t>(
            location.attr("enum_type").attr("values_by_name")["EXTERNAL"].attr("number"));
        nb::object tensor_name = tensor_descriptor.attr("full_name");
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
                field.number = number_of(f);
                field.repeated = is_repeated(f);
                field.map = nb::cast<bool>(type.attr("GetOptions")().attr("map_entry"));
                if (field.map) {
                    nb::object value = type.attr("fields_by_name")["value"];
                    field.value_number = number_of(value);
                    type = value.attr("message_type");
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
    // TensorProto.data_location: its field number, and the value saying "external".
    std::uint32_t location() const { return location_; }
    std::int32_t external() const { return external_; }

private:
    std::vector<Type> types_;
    std::uint32_t location_ = 0;
    std::int32_t external_ = 0;
};

// ---- the serialized model ------------------------------------------------------------

// Protobuf wire types.
enum Wire : unsigned {
    kVarint = 0,
    kFixed64 = 1,
    kDelimited = 2,
    kGroupStart = 3,
    kGroupEnd = 4,
    kFixed32 = 5
};

// Reads the varint at `at`, moving `at` past it; false when it runs past `end`
// or over ten bytes.
bool read_varint(const unsigned char*& at, const unsigned char* end, std::uint64_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 64 && at < end; shift += 7) {
        const unsigned char byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Moves `at` past a value of wire type `wire` (not a group); false when it runs past `end`.
bool skip_value(unsigned wire, const unsigned char*& at, const unsigned char* end) {
    std::uint64_t size = 0;
    switch (wire) {
        case kVarint:
            return read_varint(at, end, size);
        case kFixed64:
            size = 8;
            break;
        case kFixed32:
            size = 4;
            break;
        case kDelimited:
            if (!read_varint(at, end, size)) return false;
            break;
        default:
            return false;
    }
    if (size > static_cast<std::uint64_t>(end - at)) return false;
    at += size;
    return true;
}

// Moves `at` past the group `number` whose start tag was just read, up to and
// including its end tag (groups nested in it included); false when the group
// is malformed or runs past `end`. A parser keeps such a group, of a field
// its message does not have, as unknown bytes.
bool skip_group(std::uint64_t number, const unsigned char*& at, const unsigned char* end) {
    std::vector<std::uint64_t> open{number};
    while (!open.empty()) {
        std::uint64_t tag = 0;
        if (!read_varint(at, end, tag)) return false;
        const unsigned wire = tag & 7;
        if (wire == kGroupStart) {
            open.push_back(tag >> 3);
        } else if (wire == kGroupEnd) {
            if (open.back() != tag >> 3) return false;
            open.pop_back();
        } else if (!skip_value(wire, at, end)) {
            return false;
        }
    }
    return true;
}

// Nesting beyond this depth of tensor-leading messages ends the scan
// undecided (no parser accepts it; memory for the scan's stack stays small).
constexpr std::size_t kMaxScanDepth = 1 << 16;

// Whether the serialized ModelProto in `data` may hold a tensor that keeps
// its data outside; false only when it surely holds none. Reads the protobuf
// wire format guided by `schema`: descends into every occurrence of a field
// that leads to a tensor (each occurrence of a singular message field is part
// of the one message a parser merges them into: every occurrence counts),
// skips everything else by its wire type without building anything, and finds
// in each TensorProto every occurrence of data_location. A tensor keeps its
// data outside when the value a parser keeps is EXTERNAL: one occurrence of
// it (in its low 32 bits, as an enum field is read) is enough to say "may".
// Anything a parser would not read as this scan does (a tensor-leading field
// or data_location in another wire type, malformed bytes) says "may" too: the
// walk over the parsed model then decides.
bool may_keep_data_outside(const TensorSchema& schema, const unsigned char* data, std::size_t size) {
    struct Span {
        const unsigned char *at, *end;
        std::size_t type;
        const TensorSchema::Field* map = nullptr;  // set for an entry of this map field
    };
    std::vector<Span> stack{{data, data + size, TensorSchema::kModel}};
    while (!stack.empty()) {
        Span& span = stack.back();
        if (span.at == span.end) {
            stack.pop_back();
            continue;
        }
        std::uint64_t tag = 0;
        if (!read_varint(span.at, span.end, tag)) return true;
        const std::uint64_t number = tag >> 3;
        const unsigned wire = tag & 7;
        const TensorSchema::Type& type = schema.type(span.type);
        // Where the field leads: a message type that is or holds a tensor, or (for a map) an entry.
        std::size_t target = 0;
        const TensorSchema::Field* entry = nullptr;
        bool leads = false;
        if (span.map != nullptr) {
            leads = number == span.map->value_number;
            target = span.type;
        } else if (type.tensor && number == schema.location()) {
            std::uint64_t value = 0;
            if (wire != kVarint || !read_varint(span.at, span.end, value)) return true;
            if (static_cast<std::int32_t>(static_cast<std::uint32_t>(value)) == schema.external())
                return true;
            continue;
        } else if (const TensorSchema::Field* field = type.field(number)) {
            leads = true;
            target = field->type;
            if (field->map) entry = field;
        }
        if (wire == kGroupStart) {
            if (leads || !skip_group(number, span.at, span.end)) return true;
            continue;
        }
        if (!leads) {
            if (!skip_value(wire, span.at, span.end)) return true;
            continue;
        }
        std::uint64_t length = 0;
        if (wire != kDelimited || !read_varint(span.at, span.end, length) ||
            length > static_cast<std::uint64_t>(span.end - span.at))
            return true;
        const unsigned char* start = span.at;
        span.at += length;  // `span` is not used past the push below, which may move it
        if (stack.size() >= kMaxScanDepth) return true;
        stack.push_back({start, start + length, target, entry});
    }
    return false;
}

// ---- the parsed model ----------------------------------------------------------------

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

// Walks every TensorProto of a parsed ModelProto, through every field that
// can lead to one (TensorSchema), and visits those that keep their data
// outside. The walk keeps its own stack: a deeply nested model cannot exhaust
// the C++ one.
class ExternalTensors {
public:
    ExternalTensors(const TensorSchema& schema, const ExternalVisitor& visit)
        : schema_(schema), visit_(visit) {}

    void model(nb::handle m) {
        std::vector<Frame> stack{{nb::borrow(m), TensorSchema::kModel, Owner{}}};
        std::vector<Frame> items;
        while (!stack.empty()) {
            Frame frame = std::move(stack.back());
            stack.pop_back();
            const TensorSchema::Type& type = schema_.type(frame.type);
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
        if (nb::cast<std::int32_t>(t.attr("data_location")) != schema_.external()) return;
        nb::str name = describe(t, owner);
        nb::str location_key("location");
        bool located = false;
        for (nb::handle entry : t.attr("external_data")) {
            if (!entry.attr("key").equal(location_key)) continue;
            visit_(name, entry.attr("value"), t);
            located = true;
        }
        if (!located) visit_(name, nb::str(""), t);
    }

    const TensorSchema& schema_;
    const ExternalVisitor& visit_;
};

}  // namespace

void visit_external_tensors(nb::handle bytes, nb::handle proto, const ExternalVisitor& visit) {
    TensorSchema schema;
    if (PyBytes_Check(bytes.ptr())) {
        const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()));
        if (!may_keep_data_outside(schema, data, size)) return;
    }
    ExternalTensors(schema, visit).model(proto);
}

}  // namespace qv::runtime
