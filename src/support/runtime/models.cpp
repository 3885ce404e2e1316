#include "qv/runtime/models.h"

#include <cstdint>
#include <functional>
#include <utility>

#include "qv/plumbing/context.h"
#include "qv/plumbing/errors.h"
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

// Where a tensor sits: a graph's initializers, or an attribute of a node.
struct Owner {
    const char* kind;
    nb::handle node, attribute;
};

// A text saying which tensor it is, for messages.
nb::str describe(nb::handle tensor, const Owner& owner) {
    if (!owner.node.is_valid()) return nb::str("tensor {!r} ({})").format(tensor.attr("name"), owner.kind);
    return nb::str("tensor {!r} (attribute {!r} of node {!r})")
        .format(tensor.attr("name"), owner.attribute.attr("name"), owner.node.attr("name"));
}

// Called with each tensor that keeps its data in an external file, a text
// saying which tensor it is, and its location as the model holds it (text, or
// bytes when it is not valid UTF-8; "" when the tensor names none).
using ExternalVisitor = std::function<void(const nb::str& tensor, nb::handle location)>;

// Walks every place of a ModelProto that can hold a TensorProto.
class ExternalTensors {
public:
    explicit ExternalTensors(ExternalVisitor visit) : visit_(std::move(visit)) {}

    void model(nb::handle m) {
        graph(m.attr("graph"));
        for (nb::handle function : m.attr("functions"))
            for (nb::handle n : function.attr("node")) node(n);
        for (nb::handle info : m.attr("training_info")) {
            graph(info.attr("initialization"));
            graph(info.attr("algorithm"));
        }
    }

private:
    void graph(nb::handle g) {
        for (nb::handle t : g.attr("initializer")) tensor(t, {"initializer", {}, {}});
        for (nb::handle s : g.attr("sparse_initializer")) sparse(s, {"sparse initializer", {}, {}});
        for (nb::handle n : g.attr("node")) node(n);
    }

    void node(nb::handle n) {
        for (nb::handle a : n.attr("attribute")) {
            Owner owner{"attribute", n, a};
            tensor(a.attr("t"), owner);
            for (nb::handle t : a.attr("tensors")) tensor(t, owner);
            sparse(a.attr("sparse_tensor"), owner);
            for (nb::handle s : a.attr("sparse_tensors")) sparse(s, owner);
            graph(a.attr("g"));
            for (nb::handle g : a.attr("graphs")) graph(g);
        }
    }

    void sparse(nb::handle s, const Owner& owner) {
        tensor(s.attr("values"), owner);
        tensor(s.attr("indices"), owner);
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

// The parsed model, or None when the bytes are not a ModelProto.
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

[[noreturn]] void refuse(const nb::str& tensor, nb::handle location, const nb::str& why) {
    nb::str message =
        nb::str("the model's {} keeps its data in the external file {!r}: {}").format(tensor, location, why);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

bool contains(nb::handle text, const nb::str& part) {
    int found = PySequence_Contains(text.ptr(), part.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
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

// The resolved folder of the model file at `path`.
nb::object folder_of(nb::handle path) {
    nb::module_ os_path = nb::module_::import_("os").attr("path");
    return os_path.attr("realpath")(os_path.attr("dirname")(os_path.attr("abspath")(path)));
}

}  // namespace

ModelSource model_source(nb::handle model_path, nb::handle model_bytes, ModelFirst first,
                         const char* missing) {
    if (first == ModelFirst::bytes && given(model_bytes)) return {nb::borrow(model_bytes), nb::none()};
    if (given(model_path)) return {read_model_file(model_path), nb::borrow(model_path)};
    if (given(model_bytes)) return {nb::borrow(model_bytes), nb::none()};
    raise_value_error(missing);
}

nb::object read_model_file(nb::handle path, const char* what) {
    require_regular_file(path, what);
    nb::object file = nb::module_::import_("builtins").attr("open")(path, "rb");
    nb::object bytes;
    with_context(file, [&] {
        // The file opened is the one read: its own status gives the size.
        nb::object status = nb::module_::import_("os").attr("fstat")(file.attr("fileno")());
        const std::uint64_t size = regular_file_size(status, path, what);
        bytes = file.attr("read")(size);
        const std::uint64_t got = static_cast<std::uint64_t>(nb::len(bytes));
        if (got != size) {
            PyErr_Format(PyExc_ValueError,
                         "%s %R ended after %llu of the %llu bytes its size reports: the file is truncated "
                         "or changed while it was read",
                         what, path.ptr(), static_cast<unsigned long long>(got),
                         static_cast<unsigned long long>(size));
            throw nb::python_error();
        }
    });
    return bytes;
}

CheckedModel::CheckedModel(nb::object bytes, nb::object data_folder)
    : bytes_(std::move(bytes)), data_folder_(std::move(data_folder)) {}

CheckedModel checked_onnx_model(const ModelSource& source) {
    nb::object proto = parsed_model(source.bytes);
    if (proto.is_none()) return CheckedModel(source.bytes, nb::none());
    nb::object folder = given(source.path) ? folder_of(source.path) : nb::none();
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

void check_onnx_model_file(nb::handle path, const char* what) {
    checked_onnx_model({read_model_file(path, what), nb::borrow(path)});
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
