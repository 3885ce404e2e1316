// Stand-in for NVIDIA TensorRT where the real package cannot run (it does not
// import, or no CUDA device is usable). It offers the runtime and builder calls
// the package uses, over an engine format of its own:
//
//   "QVTRTENG"  8 bytes   magic
//   version     u32 LE    format version (1)
//   header      u32 LE    length of the JSON header
//   model       u64 LE    length of the ONNX model
//   JSON header           tensors in engine order (name, mode, dtype, shape),
//                         optimization profiles, builder flags, workspace
//   ONNX model            the network as the parser received it
//   checksum    32 bytes  SHA-256 of everything before it
//
// Loading never runs code from the file: the header is JSON and the model is
// handed to ONNX Runtime. Bytes that are truncated, corrupted, foreign or
// oversized give no engine and an error through the logger. Engines run with
// ONNX Runtime on the CPU; the execution context binds the caller's tensor
// addresses through ONNX Runtime's I/O binding, so inputs are read from and
// outputs written to the caller's buffers without copies. Where a CUDA device
// is usable the addresses are device memory, and each run stages them through
// host arrays.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "qv/image/shapes.h"
#include "qv/plumbing/byte_view.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/module.h"
#include "qv/runtime/models.h"

namespace nb = nanobind;

namespace {

// ---- enumerations ----------------------------------------------------------------

enum class Severity { INTERNAL_ERROR = 0, ERROR = 1, WARNING = 2, INFO = 3, VERBOSE = 4 };
// The value 6 is not assigned, so a DataType is no index into kDataTypes: INT64 is 8 but sits at
// position 7 there. Look rows up with info_of.
enum class DataType { FLOAT = 0, HALF = 1, INT8 = 2, INT32 = 3, BOOL = 4, UINT8 = 5, BF16 = 7, INT64 = 8 };
// NONE is only the answer of Engine::mode for an unknown name. Tensors held in a header or a
// network are INPUT or OUTPUT; read_tensor refuses any other text.
enum class TensorIOMode { NONE = 0, INPUT = 1, OUTPUT = 2 };
enum class NetworkDefinitionCreationFlag { EXPLICIT_BATCH = 0 };
enum class MemoryPoolType { WORKSPACE = 0 };
// The values have gaps (7, 17), so code walks kFlags rather than counting through the enumerators.
// Flags are recorded in the engine header by name and do not change how the model runs.
enum class BuilderFlag { FP16 = 0, INT8 = 1, TF32 = 7, BF16 = 17 };

// One row ties together the four spellings of an element type: the enumerator, the header text,
// the ONNX number and the NumPy name.
struct DataTypeInfo {
    DataType type;
    const char* name;   // in the engine header
    int onnx;           // ONNX TensorProto element type
    const char* numpy;  // NumPy type name; nullptr: none
};

// The rows are searched by type, by name and by ONNX number, and module setup registers the Python
// DataType members from them. A new enumerator therefore needs a row here, or Python would lack it
// and info_of would take it for FLOAT. The array size must grow with it.
constexpr std::array<DataTypeInfo, 8> kDataTypes{{
    {DataType::FLOAT, "FLOAT", 1, "float32"},
    {DataType::HALF, "HALF", 10, "float16"},
    {DataType::INT8, "INT8", 3, "int8"},
    {DataType::INT32, "INT32", 6, "int32"},
    {DataType::BOOL, "BOOL", 9, "bool_"},
    {DataType::UINT8, "UINT8", 2, "uint8"},
    {DataType::BF16, "BF16", 16, nullptr},
    {DataType::INT64, "INT64", 7, "int64"},
}};

// Returns a reference into the constant table, so the result stays valid for the life of the
// program.
const DataTypeInfo& info_of(DataType type) {
    for (const DataTypeInfo& info : kDataTypes)
        if (info.type == type) return info;
    // Reached only by a value without a row; the eight enumerators above all have one.
    return kDataTypes[0];
}

// The match is exact, upper case included. An empty result lets read_tensor refuse the header with
// the offending text instead of falling back to FLOAT.
std::optional<DataType> type_named(const std::string& name) {
    for (const DataTypeInfo& info : kDataTypes)
        if (name == info.name) return info.type;
    return std::nullopt;
}

// Whatever is not INPUT reads as OUTPUT, which is enough because the tensors passed here carry one
// of those two modes. read_tensor turns the same two words back.
const char* mode_name(TensorIOMode mode) { return mode == TensorIOMode::INPUT ? "INPUT" : "OUTPUT"; }

struct FlagName {
    BuilderFlag flag;
    const char* name;
};
// The order of these rows is the order in which flag_names writes flags to the header. The same
// rows supply the Python BuilderFlag members.
constexpr std::array<FlagName, 4> kFlags{{{BuilderFlag::FP16, "FP16"},
                                          {BuilderFlag::INT8, "INT8"},
                                          {BuilderFlag::TF32, "TF32"},
                                          {BuilderFlag::BF16, "BF16"}}};

// Serves both the Python `nptype` and the binding of tensors. Only BF16 has no NumPy name and
// raises TypeError. A loaded header may still name BF16; execution then fails inside guarded and
// is logged rather than raised.
nb::object numpy_type(DataType type) {
    const DataTypeInfo& info = info_of(type);
    if (info.numpy == nullptr)
        qv::raise_type_error("Could not resolve TensorRT datatype to an equivalent numpy datatype.");
    return qv::numpy().attr(info.numpy);
}

// ---- the logger ------------------------------------------------------------------------

// Reports through the logger's own `log`, so a logger subclass sees every message.
void report(nb::handle logger, Severity severity, const std::string& message) {
    // `log` is looked up on the Python object at each call, and the severity arrives there as the
    // registered enum member, the type that Logger.log asks for. An exception raised by the logger
    // passes on to the caller.
    logger.attr("log")(severity, message);
}

void report_error(nb::handle logger, const std::string& message) { report(logger, Severity::ERROR, message); }

// The text of the Python exception being handled ("ValueError: ...").
std::string error_text(nb::python_error& e) {
    // The bare class name is used, without its module, followed by the text of the exception
    // value.
    nb::object type_name = e.type().attr("__name__");
    return nb::cast<std::string>(type_name) + ": " + qv::str_of(e.value());
}

// A failure the stand-in reports through the logger instead of raising.
struct Failure {
    // Not derived from std::exception, so it needs a catch clause of its own. Only guarded and
    // parse have one: call fail() only in code that runs beneath one of them.
    std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// Runs `step`; a Failure, or a Python exception derived from Exception,
// becomes an error report (prefixed by `context`) and a false result.
// Interrupts and the like pass through.
template <class Step>
bool guarded(nb::handle logger, const std::string& context, Step&& step) {
    // Filled in the handlers and reported after them. The logger is Python code, so it runs once
    // the caught exception has been let go, and an error of its own is not mistaken for a failure
    // of `step`.
    std::string message;
    try {
        step();
        return true;
    } catch (Failure& f) {
        message = f.message;
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave here and
        // still stop the program.
        if (!e.matches(PyExc_Exception)) throw;
        message = error_text(e);
    } catch (std::exception& e) {  // a failed conversion of an unexpected value
        message = e.what();
    }
    // With context "execute_async_v3" and a missing address the logger gets: execute_async_v3:
    // tensor 'x' has no address set.
    report_error(logger, context + ": " + message);
    return false;
}

// ---- tensors and profiles ----------------------------------------------------------------

using Shape = std::vector<std::int64_t>;

// In `shape`, -1 marks a size that is open until run time, and an empty vector is a scalar. Names
// are the lookup keys everywhere, so they must be unique within an engine.
struct TensorInfo {
    std::string name;
    TensorIOMode mode = TensorIOMode::INPUT;
    DataType type = DataType::FLOAT;
    Shape shape;
};

// An empty shape has no open size and counts as static, which is right for a scalar.
bool is_dynamic(const Shape& shape) {
    return std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; });
}

nb::tuple shape_tuple(const Shape& shape) {
    nb::list items;
    for (std::int64_t d : shape) items.append(d);
    return nb::tuple(items);
}

// For each dimension min <= opt <= max must hold. That is not enforced here or when a profile is
// filled, but by check_profiles when the engine is built.
struct ProfileShapes {
    Shape min, opt, max;
};
using Profile = std::map<std::string, ProfileShapes>;

// Applied on both sides: describe refuses a higher rank when a model is parsed, and read_shape
// when an engine is loaded. The limit is also spelled out as 8 in their messages.
constexpr std::size_t kMaxDims = 8;

}  // namespace

namespace {

// ---- the container -------------------------------------------------------------------

constexpr char kMagic[8] = {'Q', 'V', 'T', 'R', 'T', 'E', 'N', 'G'};
// unframe accepts exactly this value, so a change to the layout or to the meaning of the header
// needs a new number; engines written before it are then refused rather than misread.
constexpr std::uint32_t kVersion = 1;
// 8 + 4 + 4 + 8 = 24. The fields start at offsets 0, 8, 12 and 16, which unframe uses as literals,
// and the header text starts at 24.
constexpr std::size_t kPrefix = 24;    // magic, version, header length, model length
constexpr std::size_t kChecksum = 32;  // SHA-256
// 16,777,216 bytes. The limit is tested before the header is copied and handed to the JSON parser.
constexpr std::uint32_t kMaxHeader = 16u << 20;

// Appends the low `bytes` bytes of `value`, least significant first, whatever the byte order of
// the machine: put_le(out, 1, 4) adds 01 00 00 00. `bytes` may be at most 8, the width of the
// value.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Starts at the most significant byte and shifts. For the bytes 10 01 00 00 (hex) the value goes
// 0, 0, 1 and then 0x110 = 272. Reading single bytes also needs no alignment of `p`.
std::uint64_t get_le(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// SHA-256 of `size` bytes at `data`, through hashlib (which releases the GIL
// for large inputs).
std::string sha256(const void* data, std::size_t size) {
    // The view borrows the memory without a copy, so `data` must stay alive and unchanged until
    // the digest is taken. PyBUF_READ makes the view read-only, which is what justifies casting
    // the const away.
    nb::object view = nb::steal(PyMemoryView_FromMemory(static_cast<char*>(const_cast<void*>(data)),
                                                        static_cast<Py_ssize_t>(size), PyBUF_READ));
    if (!view.is_valid()) throw nb::python_error();
    nb::bytes digest = nb::bytes(nb::module_::import_("hashlib").attr("sha256")(view).attr("digest")());
    // The length is given explicitly because a digest may contain zero bytes, at which a plain C
    // string would end.
    return std::string(digest.c_str(), digest.size());
}

// The header is a copy, but `model` points into the buffer that unframe was given. It is valid
// only as long as that buffer lives, so deserialize copies the model out while its ByteView still
// exists.
struct Sections {
    std::string header;  // JSON text
    const char* model = nullptr;
    std::size_t model_size = 0;
};

// Checks the framing and the checksum of a serialized engine.
Sections unframe(const unsigned char* data, std::size_t size) {
    // At least 24 + 32 = 56 bytes are needed. This test comes first because the reads of the
    // prefix fields below, and the subtraction that gives `body`, rely on it.
    if (size < kPrefix + kChecksum) fail("the engine data is truncated (" + std::to_string(size) + " bytes)");
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
        fail("the data is not a serialized engine of this runtime (unknown magic)");
    std::uint64_t version = get_le(data + 8, 4);
    if (version != kVersion) fail("unsupported engine format version " + std::to_string(version));
    std::uint64_t header_size = get_le(data + 12, 4);
    std::uint64_t model_size = get_le(data + 16, 8);
    if (header_size > kMaxHeader)
        fail("the engine header is oversized (" + std::to_string(header_size) + " bytes)");
    // The claim is weighed before the bytes are: a model protobuf cannot parse
    // is refused whatever the data holds, before any of it is hashed or copied.
    if (model_size > qv::runtime::kModelFileLimit)
        fail("the engine's model is oversized (" + std::to_string(model_size) + " bytes, more than the " +
             std::to_string(qv::runtime::kModelFileLimit) + " an ONNX model may hold)");
    // Cannot wrap below zero, since the size was tested at the top.
    std::uint64_t body = size - kPrefix - kChecksum;
    // The model size is compared with what remains after the header instead of being added to it,
    // so a huge 64-bit claim cannot wrap around and pass. With a body of 100 and a header of 40, a
    // model of 61 is more than the 60 left and is refused.
    if (header_size > body || model_size > body - header_size)
        fail("the engine data is truncated: its sections need more bytes than it holds");
    // The two sections must fill the body exactly: with a body of 100, sections of 40 and 59 leave
    // one byte unexplained and are refused.
    if (header_size + model_size != body) fail("the engine data has trailing bytes after its sections");
    // The digest covers the prefix as well as both sections; only the last 32 bytes, the stored
    // digest itself, are left out.
    std::string expected = sha256(data, size - kChecksum);
    if (std::memcmp(expected.data(), data + size - kChecksum, kChecksum) != 0)
        fail("the engine data is corrupted (checksum mismatch)");
    Sections s;
    // The sections are handed out only after the checksum has matched, so the JSON parser and the
    // ONNX code see the bytes that were written.
    s.header.assign(reinterpret_cast<const char*>(data + kPrefix), header_size);
    s.model = reinterpret_cast<const char*>(data + kPrefix + header_size);
    s.model_size = model_size;
    return s;
}

// The engine holding `header` and the serialized model `model`, written once
// into the bytes returned.
nb::bytes frame(const std::string& header, const nb::bytes& model) {
    // The length is passed so that the eight magic characters are taken as they are; the array has
    // no terminating zero.
    std::string prefix(kMagic, sizeof kMagic);
    put_le(prefix, kVersion, 4);
    put_le(prefix, header.size(), 4);
    put_le(prefix, model.size(), 8);
    // Everything before the checksum, and so also the offset at which the checksum is written.
    const std::size_t body = prefix.size() + header.size() + model.size();
    // With a null source Python allocates the bytes object without filling it. It may be written
    // to only here, before anyone else holds it. Filling it in place spares a second copy of the
    // model, which can be large.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body + kChecksum));
    if (out == nullptr) throw nb::python_error();
    // Takes ownership at once, so the object is released if hashing throws further down.
    nb::bytes engine = nb::steal<nb::bytes>(out);
    char* at = PyBytes_AS_STRING(out);
    std::memcpy(at, prefix.data(), prefix.size());
    std::memcpy(at + prefix.size(), header.data(), header.size());
    std::memcpy(at + prefix.size() + header.size(), model.c_str(), model.size());
    // Must come last, because it hashes the prefix, header and model already in place. The
    // temporary digest lives until the end of this statement, long enough for the copy.
    std::memcpy(at + body, sha256(at, body).data(), kChecksum);
    return engine;
}

// ---- the JSON header --------------------------------------------------------------------

struct EngineHeader {
    // Position in this vector is the tensor index of the whole runtime: get_tensor_name, the
    // context's addresses and its staging arrays all count this way. build_engine puts the inputs
    // first and the outputs after them.
    std::vector<TensorInfo> tensors;
    std::vector<Profile> profiles;
    std::vector<std::string> flags;
    // A limit carried along as a record, 0 when none was set. Running the engine does not consult
    // it.
    std::int64_t workspace = 0;
};

// The list form, as the header stores shapes and as the I/O binding is given them; shape_tuple
// makes the form that callers of the Python API receive.
nb::list shape_list(const Shape& shape) {
    nb::list items;
    for (std::int64_t d : shape) items.append(d);
    return items;
}

// The keys and JSON types written here are a contract with read_header, which demands every one of
// them. Change both together, and kVersion with them. json.dumps escapes non-ASCII tensor names by
// default, and json.loads restores them.
std::string header_json(const EngineHeader& h) {
    nb::list tensors;
    for (const TensorInfo& t : h.tensors) {
        nb::dict entry;
        entry["name"] = t.name;
        entry["mode"] = mode_name(t.mode);
        entry["dtype"] = info_of(t.type).name;
        entry["shape"] = shape_list(t.shape);
        tensors.append(entry);
    }
    nb::list profiles;
    for (const Profile& p : h.profiles) {
        nb::dict entry;
        // A Profile is a sorted map, so its inputs are written in name order, whatever order they
        // were set in.
        for (const auto& [name, s] : p) {
            nb::dict shapes;
            shapes["min"] = shape_list(s.min);
            shapes["opt"] = shape_list(s.opt);
            shapes["max"] = shape_list(s.max);
            entry[name.c_str()] = shapes;
        }
        profiles.append(entry);
    }
    nb::list flags;
    for (const std::string& f : h.flags) flags.append(f);
    nb::dict root;
    root["tensors"] = tensors;
    root["profiles"] = profiles;
    root["flags"] = flags;
    root["workspace"] = h.workspace;
    return nb::cast<std::string>(nb::module_::import_("json").attr("dumps")(root));
}

// Reading a header: every field has exactly the JSON type it is written with.
nb::object field(nb::handle dict, const char* key, PyTypeObject* type) {
    // The exact checks suit json.loads, which yields plain dict, list, str and int objects. They
    // also keep `true` from passing as an integer, since bool is a subclass of int in Python.
    if (!PyDict_CheckExact(dict.ptr())) fail("malformed engine header: an entry is not an object");
    // A borrowed reference, or null when the key is absent; nb::borrow below gives the result a
    // reference of its own.
    PyObject* value = PyDict_GetItemString(dict.ptr(), key);
    if (value == nullptr || Py_TYPE(value) != type)
        fail(std::string("malformed engine header: '") + key + "' is missing or of the wrong type");
    return nb::borrow(value);
}

std::int64_t bounded_int(nb::handle item, const char* what, long long low) {
    if (!PyLong_CheckExact(item.ptr()))
        fail(std::string("malformed engine header: ") + what + " is not an integer");
    // For a number beyond 64 bits Python reports overflow and returns -1 without raising. The flag
    // has to be tested too: 2**70 would otherwise come back as -1 and pass for an open dimension,
    // where the lower bound is -1.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0 || v < low) fail(std::string("malformed engine header: ") + what + " is out of range");
    return v;
}

// -1 is the one negative size accepted, the mark of a dynamic dimension. Zero is allowed too and
// makes an empty tensor.
std::int64_t dim_value(nb::handle item) { return bounded_int(item, "a dimension", -1); }

Shape read_shape(nb::handle list) {
    if (!PyList_CheckExact(list.ptr())) fail("malformed engine header: a shape is not a list");
    // Tested before the items are read, so an overlong list is refused without being converted.
    if (nb::len(list) > kMaxDims) fail("malformed engine header: a shape has more than 8 dimensions");
    Shape shape;
    for (nb::handle item : list) shape.push_back(dim_value(item));
    return shape;
}

// Each field is checked for presence and type by field() and then for its value. Any failure
// throws, so a half-filled TensorInfo never reaches the header.
TensorInfo read_tensor(nb::handle entry) {
    TensorInfo t;
    t.name = nb::cast<std::string>(field(entry, "name", &PyUnicode_Type));
    std::string mode = nb::cast<std::string>(field(entry, "mode", &PyUnicode_Type));
    if (mode != "INPUT" && mode != "OUTPUT")
        fail("malformed engine header: unknown tensor mode '" + mode + "'");
    t.mode = mode == "INPUT" ? TensorIOMode::INPUT : TensorIOMode::OUTPUT;
    std::string dtype = nb::cast<std::string>(field(entry, "dtype", &PyUnicode_Type));
    std::optional<DataType> type = type_named(dtype);
    if (!type) fail("malformed engine header: unknown data type '" + dtype + "'");
    t.type = *type;
    t.shape = read_shape(field(entry, "shape", &PyList_Type));
    return t;
}

// The outer keys are input names and need no type check, since keys of a JSON object are strings.
// Each value must in turn be an object with all three shapes; field() checks that.
Profile read_profile(nb::handle entry) {
    if (!PyDict_CheckExact(entry.ptr())) fail("malformed engine header: a profile is not an object");
    Profile p;
    for (auto [key, value] : nb::borrow<nb::dict>(entry)) {
        ProfileShapes s{read_shape(field(value, "min", &PyList_Type)),
                        read_shape(field(value, "opt", &PyList_Type)),
                        read_shape(field(value, "max", &PyList_Type))};
        p[nb::cast<std::string>(key)] = std::move(s);
    }
    return p;
}

EngineHeader read_header(const std::string& text) {
    // Strict decoding raises UnicodeDecodeError for bytes that are not UTF-8. Like the errors of
    // json.loads, it ends as a logged message, because deserialize calls this under guarded.
    nb::object decoded =
        nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!decoded.is_valid()) throw nb::python_error();
    nb::object root = nb::module_::import_("json").attr("loads")(decoded);
    EngineHeader h;
    std::set<std::string> names;
    for (nb::handle entry : field(root, "tensors", &PyList_Type)) {
        TensorInfo t = read_tensor(entry);
        // insert() reports false in `second` for a name seen before. Duplicates have to go because
        // find_tensor and the address lookups stop at the first match, leaving a second tensor of
        // that name out of reach.
        if (t.name.empty() || !names.insert(t.name).second)
            fail("malformed engine header: tensor names must be unique and not empty");
        h.tensors.push_back(std::move(t));
    }
    for (nb::handle entry : field(root, "profiles", &PyList_Type)) h.profiles.push_back(read_profile(entry));
    for (nb::handle flag : field(root, "flags", &PyList_Type)) {
        if (!PyUnicode_CheckExact(flag.ptr())) fail("malformed engine header: a flag is not a text");
        h.flags.push_back(nb::cast<std::string>(flag));
    }
    // Zero is the lower bound here, so a negative limit is refused just as set_memory_pool_limit
    // refuses it.
    h.workspace = bounded_int(field(root, "workspace", &PyLong_Type), "the workspace", 0);
    return h;
}

}  // namespace

namespace {

// ---- object state -------------------------------------------------------------------------------

// The classes are made by the support library's class builder. An instance
// keeps the Python objects it refers to (logger, session, network, binding)
// as instance attributes, where the garbage collector sees them, and its
// plain C++ values in a capsule under `_state`.
template <class T>
const char* state_name();

// The general template has no body, so a state type without its own specialization fails to link.
// PyCapsule_GetPointer compares this text, which is why each type needs a different one. The
// capsule keeps the pointer and not a copy, so it must be a literal or live as long.
template <>
const char* state_name<EngineHeader>() {
    return "quorvel._platform.tensorrt.ICudaEngine";
}

// The capsule's destructor: it runs when the last reference to the capsule goes, either with its
// instance or when set_state replaces `_state`.
template <class T>
void drop_state(PyObject* capsule) {
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, state_name<T>()));
}

// Calling this again on the same instance drops the old capsule and deletes its value, so
// references obtained earlier through state_of must not be used afterwards.
template <class T>
void set_state(nb::handle self, T value) {
    T* held = new T(std::move(value));
    PyObject* capsule = PyCapsule_New(held, state_name<T>(), &drop_state<T>);
    // Until the capsule exists nothing else owns the value, so it is deleted by hand on this path.
    if (capsule == nullptr) {
        delete held;
        throw nb::python_error();
    }
    nb::setattr(self, "_state", nb::steal(capsule));
}

// The reference points into the capsule and stays good only while the instance keeps its `_state`.
// An object without that attribute raises AttributeError, and a capsule of another state type
// ValueError, because its name differs.
template <class T>
T& state_of(nb::handle self) {
    nb::object capsule = self.attr("_state");
    void* p = PyCapsule_GetPointer(capsule.ptr(), state_name<T>());
    if (p == nullptr) throw nb::python_error();
    return *static_cast<T*>(p);
}

// An instance of a class made here, without running its __init__ (the
// classes whose objects only the stand-in makes refuse direct construction).
nb::object new_instance(nb::handle type) {
    // Since no __init__ runs, the caller must set every attribute and the `_state` that the
    // class's methods read.
    return nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__")(type);
}

// ---- arguments ------------------------------------------------------------------------------------

std::string text_arg(nb::handle value, const char* param) {
    // Subclasses of str pass, unlike in the header reader. A wrong argument type is raised to the
    // caller as TypeError here and in the helpers below; what is wrong with the content of an
    // engine or model mostly goes to the logger.
    if (!PyUnicode_Check(value.ptr()))
        qv::raise_type_error(std::string(param) + " must be str, not " + qv::tp_name_of(value));
    return nb::cast<std::string>(value);
}

std::int64_t int_arg(nb::handle value, const char* param) {
    // Subclasses of int pass as well, bool and integer enums among them.
    if (!PyLong_Check(value.ptr()))
        qv::raise_type_error(std::string(param) + " must be int, not " + qv::tp_name_of(value));
    return static_cast<std::int64_t>(qv::index_value(value));
}

std::uintptr_t address_arg(nb::handle value, const char* param) {
    if (!PyLong_Check(value.ptr()))
        qv::raise_type_error(std::string(param) + " must be int, not " + qv::tp_name_of(value));
    unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    // All bits set is a legal value and also the error mark, so only PyErr_Occurred tells the two
    // apart. A negative or too large integer raises OverflowError this way.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::uintptr_t>(v);
}

template <class E>
E enum_arg(nb::handle value, const char* param, const char* type_name) {
    // The `false` switches implicit conversion off. The cast error is turned into a TypeError that
    // names the parameter and the expected type.
    try {
        return nb::cast<E>(value, false);
    } catch (nb::cast_error&) {
        qv::raise_type_error(std::string(param) + " must be " + type_name + ", not " + qv::tp_name_of(value));
    }
}

// ---- engines ----------------------------------------------------------------------------

// A model carried in an engine or handed to the parser comes with no folder:
// it may not refer to external data (ValueError).
qv::runtime::CheckedModel checked_model(nb::handle bytes) {
    return qv::runtime::checked_onnx_model({nb::borrow(bytes), nb::none()});
}

nb::object new_session(const qv::runtime::CheckedModel& model) {
    nb::module_ ort = nb::module_::import_("onnxruntime");
    // Errors only: the logger reports ours.
    nb::object options = qv::runtime::session_options(ort, 3);
    // The CPU provider is the only one offered, in device mode too. That is why execution contexts
    // copy device tensors through host arrays.
    nb::list providers;
    providers.append("CPUExecutionProvider");
    return qv::runtime::inference_session(ort, model, options, providers);
}

// `getter` is the name of the session method to call, get_inputs or get_outputs.
std::set<std::string> session_names(nb::handle session, const char* getter) {
    std::set<std::string> names;
    for (nb::handle arg : session.attr(getter)()) names.insert(nb::cast<std::string>(arg.attr("name")));
    return names;
}

// The pointer leads into header.tensors and is valid while that vector is neither changed nor
// destroyed. Null means that no tensor has this name, and callers must test for it.
const TensorInfo* find_tensor(const EngineHeader& header, const std::string& name) {
    for (const TensorInfo& t : header.tensors)
        if (t.name == name) return &t;
    return nullptr;
}

std::set<std::string> tensor_names(const EngineHeader& header, TensorIOMode mode) {
    std::set<std::string> out;
    for (const TensorInfo& t : header.tensors)
        if (t.mode == mode) out.insert(t.name);
    return out;
}

// Header and model must describe the same network.
void check_session(const EngineHeader& header, nb::handle session) {
    // Sets are compared, so the order of the table need not be that of the model; tensors are
    // bound by name later. Initializers do not disturb the match, since parse_model leaves them
    // out of the inputs just as ONNX Runtime does.
    if (session_names(session, "get_inputs") != tensor_names(header, TensorIOMode::INPUT) ||
        session_names(session, "get_outputs") != tensor_names(header, TensorIOMode::OUTPUT))
        fail("the engine's tensor table does not match its network");
}

// An engine: its header is its C++ state; `_session` and `_logger` are
// attributes. One view serves one call.
class Engine {
public:
    // The header is held by reference in the engine's capsule, so this view must not outlive the
    // Python object. The class methods make a temporary one for each call, while the call's
    // arguments hold the object.
    explicit Engine(nb::handle self) : header_(state_of<EngineHeader>(self)), logger_(self.attr("_logger")) {}

    std::size_t num_io_tensors() const { return header_.tensors.size(); }

    std::string tensor_name(std::int64_t index) const {
        // The sign is tested before the cast, which would turn -1 into a huge index. Negative
        // indices do not count from the end as in a Python list.
        if (index < 0 || static_cast<std::size_t>(index) >= num_io_tensors())
            throw nb::index_error("tensor index out of range");
        return header_.tensors[static_cast<std::size_t>(index)].name;
    }

    // Iterates over a list of names built for this call, in engine order, so the iterator does not
    // depend on this short-lived view.
    nb::object iter() const {
        nb::list names;
        for (const TensorInfo& t : header_.tensors) names.append(t.name);
        return nb::iter(names);
    }

    // An unknown name is logged and answered with NONE, while the dtype and shape queries go
    // through tensor(), which logs and also raises.
    TensorIOMode mode(const std::string& name) const {
        const TensorInfo* t = find_tensor(header_, name);
        if (t == nullptr) {
            report_error(logger_, "get_tensor_mode: no tensor named '" + name + "'");
            return TensorIOMode::NONE;
        }
        return t->mode;
    }

    // `call` is the Python method to name in the message, so that log and exception point to what
    // the user called. On return the reference is good for the life of the header.
    const TensorInfo& tensor(const std::string& name, const char* call) const {
        const TensorInfo* t = find_tensor(header_, name);
        if (t == nullptr) {
            std::string message = std::string(call) + ": no tensor named '" + name + "'";
            report_error(logger_, message);
            qv::raise_value_error(message);
        }
        return *t;
    }

    DataType dtype(const std::string& name) const { return tensor(name, "get_tensor_dtype").type; }
    nb::tuple shape(const std::string& name) const {
        return shape_tuple(tensor(name, "get_tensor_shape").shape);
    }

    std::size_t num_profiles() const { return header_.profiles.size(); }

    nb::list profile_shape(const std::string& name, std::int64_t index) const {
        // Called for its check alone: an unknown name raises ValueError before the index is looked
        // at.
        tensor(name, "get_tensor_profile_shape");
        if (index < 0 || static_cast<std::size_t>(index) >= num_profiles())
            throw nb::index_error("optimization profile index out of range");
        const Profile& p = header_.profiles[static_cast<std::size_t>(index)];
        auto found = p.find(name);
        nb::list out;
        // Empty for a tensor the profile does not mention, such as an output or a static input,
        // which check_profiles lets a profile leave out. Otherwise the list holds min, opt and max
        // in this order.
        if (found == p.end()) return out;
        out.append(shape_tuple(found->second.min));
        out.append(shape_tuple(found->second.opt));
        out.append(shape_tuple(found->second.max));
        return out;
    }

    std::string repr() const {
        std::string text = "<ICudaEngine (host stand-in) " + std::to_string(num_io_tensors()) + " tensors:";
        for (const TensorInfo& t : header_.tensors)
            text += " " + t.name + " " + mode_name(t.mode) + " " + info_of(t.type).name + " " +
                    qv::shape_text(t.shape) + ";";
        // Drops the semicolon after the last tensor. Without tensors the text ends in the colon,
        // which has to stay.
        if (!header_.tensors.empty()) text.pop_back();
        return text + ">";
    }

private:
    const EngineHeader& header_;
    nb::object logger_;
};

// ---- execution contexts ---------------------------------------------------------------------

std::uint64_t volume(const Shape& shape) {
    // Starting at 1 gives a scalar one element, and a zero dimension makes the product 0. Only for
    // static shapes: -1 would turn into a huge factor, so check_ready tests for dynamic shapes
    // first.
    std::uint64_t v = 1;
    for (std::int64_t d : shape) v *= static_cast<std::uint64_t>(d);
    return v;
}

// The C++ state of a context: the address set for each tensor, in engine order.
struct ContextState {
    // 0 stands for not set. new_context gives the vector one entry per tensor and nothing resizes
    // it, which is what lets the loops below use one index for both lists.
    std::vector<std::uintptr_t> addresses;
};

template <>
const char* state_name<ContextState>() {
    return "quorvel._platform.tensorrt.IExecutionContext";
}

// An execution context: its addresses are its C++ state; `_engine` (the
// engine it runs), `_binding` (None until the first run after an address
// changed) and `_staging` (the host arrays of device-mode runs) are
// attributes. One view serves one call.
class ExecutionContext {
public:
    explicit ExecutionContext(nb::handle self)
        : self_(self),
          engine_(self.attr("_engine")),
          header_(state_of<EngineHeader>(engine_)),
          addresses_(state_of<ContextState>(self).addresses) {}

    bool set_address(const std::string& name, std::uintptr_t address) {
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            if (header_.tensors[i].name != name) continue;
            addresses_[i] = address;
            // A binding has the addresses fixed in it, so it is thrown away here and built again
            // by the next run. Setting several addresses in a row costs a single rebuild.
            nb::setattr(self_, "_binding", nb::none());
            return true;
        }
        report_error(logger(), "set_tensor_address: no tensor named '" + name + "'");
        return false;
    }

    // 0 comes back both for an unknown name and for an address not yet set; only the unknown name
    // is logged.
    std::uintptr_t address(const std::string& name) const {
        for (std::size_t i = 0; i < addresses_.size(); ++i)
            if (header_.tensors[i].name == name) return addresses_[i];
        report_error(logger(), "get_tensor_address: no tensor named '" + name + "'");
        return 0;
    }

    // Runs the network once, synchronously; the stream is not used on the host.
    bool execute() {
        // The order matters. Readiness is checked before anything is bound, bind creates the
        // arrays that stage fills, inputs are copied in before the run and outputs copied back
        // after it. A failure at any step is logged and gives false, and the later steps are
        // skipped.
        return guarded(logger(), "execute_async_v3", [&] {
            check_ready();
            bool staged = qv::device_mode();
            // Later runs with the same addresses reuse the binding and, in device mode, the same
            // host arrays.
            if (self_.attr("_binding").is_none()) bind(staged);
            if (staged) stage(true);
            engine_.attr("_session").attr("run_with_iobinding")(self_.attr("_binding"));
            if (staged) stage(false);
        });
    }

private:
    nb::object logger() const { return engine_.attr("_logger"); }

    void check_ready() const {
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            const TensorInfo& t = header_.tensors[i];
            if (is_dynamic(t.shape))
                fail("tensor '" + t.name + "' has the dynamic shape " + qv::shape_text(t.shape) +
                     "; this runtime runs static shapes only");
            // A tensor with no elements may keep the address 0: shape (0, 3) has volume 0 and
            // passes, while (2, 3) has volume 6 and needs an address.
            if (addresses_[i] == 0 && volume(t.shape) != 0)
                fail("tensor '" + t.name + "' has no address set");
        }
    }

    // Binds every tensor: the caller's memory itself, or (device memory) a
    // host array of the tensor's shape that each run copies through.
    void bind(bool staged) {
        nb::object binding = engine_.attr("_session").attr("io_binding")();
        nb::list staging;
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            const TensorInfo& t = header_.tensors[i];
            nb::object type = numpy_type(t.type);
            std::uintptr_t address = addresses_[i];
            if (staged) {
                // The array is left unfilled: stage copies the inputs in before each run, and the
                // run itself writes the outputs.
                nb::object host = qv::numpy().attr("empty")(shape_tuple(t.shape), nb::arg("dtype") = type);
                address = nb::cast<std::uintptr_t>(host.attr("ctypes").attr("data"));
                // One array is added for every tensor, so stage can use the tensor index here as
                // well. The list also keeps the arrays alive, because the binding is only given
                // their raw addresses.
                staging.append(host);
            }
            const char* method = t.mode == TensorIOMode::INPUT ? "bind_input" : "bind_output";
            // Device "cpu" with id 0 in both modes, as the address is host memory either way: the
            // caller's own or that of the staging array.
            binding.attr(method)(t.name, "cpu", 0, type, shape_list(t.shape), address);
        }
        // Both attributes are set only after every tensor has been bound. If one fails, `_binding`
        // stays None and the next run starts over.
        nb::setattr(self_, "_staging", staging);
        nb::setattr(self_, "_binding", binding);
    }

    // Copies the inputs from device memory to their host arrays (before the
    // run) or the outputs back to device memory (after it).
    void stage(bool inputs) {
        nb::object memcpy = qv::cupy_or_none().attr("cuda").attr("runtime").attr("memcpy");
        const int kDefault = 4;  // cudaMemcpyDefault: the direction follows the addresses
        nb::object staging = self_.attr("_staging");
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            const TensorInfo& t = header_.tensors[i];
            // With `inputs` true this skips everything but the inputs, and with false it skips the
            // inputs.
            if ((t.mode == TensorIOMode::INPUT) != inputs) continue;
            nb::object host = staging[i];
            std::uintptr_t host_address = nb::cast<std::uintptr_t>(host.attr("ctypes").attr("data"));
            std::size_t bytes = nb::cast<std::size_t>(host.attr("nbytes"));
            // The destination comes first, as in C's memcpy, so the two branches differ only in
            // the order of the addresses.
            if (inputs)
                memcpy(host_address, addresses_[i], bytes, kDefault);
            else
                memcpy(addresses_[i], host_address, bytes, kDefault);
        }
    }

    nb::handle self_;
    nb::object engine_;
    const EngineHeader& header_;
    std::vector<std::uintptr_t>& addresses_;
};

nb::object new_context(nb::handle context_type, nb::handle engine) {
    nb::object ctx = new_instance(context_type);
    // This reference keeps the engine, and with it the session and the header, alive as long as
    // the context exists.
    nb::setattr(ctx, "_engine", engine);
    set_state(ctx,
              ContextState{std::vector<std::uintptr_t>(state_of<EngineHeader>(engine).tensors.size(), 0)});
    nb::setattr(ctx, "_binding", nb::none());
    nb::setattr(ctx, "_staging", nb::list());
    return ctx;
}

// ---- the runtime -------------------------------------------------------------------------------

nb::object deserialize(nb::handle engine_type, nb::handle runtime, nb::handle data) {
    // Runs in three stages: unpack and parse under guarded, check the model for external data
    // outside it, then make the session under guarded again. Logged failures return None, while
    // the middle check raises to the caller.
    nb::object logger = runtime.attr("_logger");
    // Has to outlive the first stage, because the model section found by unframe points into this
    // buffer.
    qv::ByteView bytes(data);
    EngineHeader header;
    nb::object session, model_bytes, proto;
    bool ok = guarded(logger, "deserialize_cuda_engine", [&] {
        Sections s = unframe(bytes.data(), bytes.size());
        header = read_header(s.header);
        // A copy, so that the finished engine does not depend on the caller's buffer.
        model_bytes = nb::bytes(s.model, s.model_size);
        // Parsed once here and passed to the check below, which then has no need to parse the same
        // bytes again.
        proto = qv::runtime::onnx_model_proto(model_bytes);
    });
    if (!ok) return nb::none();
    // A container is untrusted: a model in it that refers to external data is
    // refused outright (ValueError), before any session could read a file.
    qv::runtime::CheckedModel model = qv::runtime::checked_onnx_model({model_bytes, nb::none()}, proto);
    ok = guarded(logger, "deserialize_cuda_engine", [&] {
        session = new_session(model);
        check_session(header, session);
    });
    if (!ok) return nb::none();
    // The engine object is made only now that the session exists and matches the header, so no
    // caller sees a partly filled one.
    nb::object engine = new_instance(engine_type);
    set_state(engine, std::move(header));
    nb::setattr(engine, "_session", session);
    nb::setattr(engine, "_logger", logger);
    return engine;
}

}  // namespace

namespace {

// ---- networks and the ONNX parser --------------------------------------------------------------

// The C++ state of a network. The serialized ONNX model is its `_model`
// attribute (bytes; None until parsed), and the model as shape inference
// reads it (shape_outline) its `_proto`.
struct NetworkData {
    // Both stay empty until parse_model succeeds. The inputs are those a caller has to feed,
    // without the ones an initializer supplies.
    std::vector<TensorInfo> inputs, outputs;
};

template <>
const char* state_name<NetworkData>() {
    return "quorvel._platform.tensorrt.INetworkDefinition";
}

// An ITensor: its name, shape (a tuple) and data type as attributes.
nb::object new_tensor(nb::handle tensor_type, const TensorInfo& t) {
    // A snapshot made anew for each request: assigning to its attributes does not change the
    // network.
    nb::object tensor = new_instance(tensor_type);
    nb::setattr(tensor, "name", nb::str(t.name.c_str()));
    nb::setattr(tensor, "shape", shape_tuple(t.shape));
    nb::setattr(tensor, "dtype", nb::cast(t.type));
    return tensor;
}

nb::object pick_tensor(nb::handle tensor_type, const std::vector<TensorInfo>& list, std::int64_t i) {
    // An index out of range gives None here, where Engine::tensor_name raises IndexError.
    if (i < 0 || static_cast<std::size_t>(i) >= list.size()) return nb::none();
    return new_tensor(tensor_type, list[static_cast<std::size_t>(i)]);
}

// ONNX dimension: its value when set, -1 when symbolic or unknown.
Shape onnx_dims(nb::handle value_info) {
    nb::object tensor_type = value_info.attr("type").attr("tensor_type");
    Shape dims;
    // A missing shape and a scalar both give an empty result. Where the difference counts, callers
    // test the shape field themselves, as describe does for inputs and output_shapes through
    // has_shape.
    if (!nb::cast<bool>(tensor_type.attr("HasField")("shape"))) return dims;
    nb::object shape = tensor_type.attr("shape");
    nb::object dim_list = shape.attr("dim");
    for (nb::handle dim : dim_list) {
        // Asks whether the field is set instead of looking at its value, since an unset dim_value
        // reads as 0 and would be taken for an empty dimension.
        bool known = nb::cast<bool>(dim.attr("HasField")("dim_value"));
        dims.push_back(known ? nb::cast<std::int64_t>(dim.attr("dim_value")) : -1);
    }
    return dims;
}

TensorInfo describe(nb::handle value, TensorIOMode mode) {
    TensorInfo t;
    t.name = nb::cast<std::string>(value.attr("name"));
    t.mode = mode;
    int elem = nb::cast<int>(value.attr("type").attr("tensor_type").attr("elem_type"));
    // Rows without a NumPy name are passed over, so a BF16 tensor (ONNX type 16) is refused when
    // the model is parsed, not later when it would have to be bound.
    auto found = std::find_if(kDataTypes.begin(), kDataTypes.end(),
                              [&](const DataTypeInfo& info) { return info.onnx == elem && info.numpy; });
    if (found == kDataTypes.end())
        fail("tensor '" + t.name + "' has ONNX element type " + std::to_string(elem) +
             ", which this runtime cannot bind");
    t.type = found->type;
    t.shape = onnx_dims(value);
    if (t.shape.size() > kMaxDims) fail("tensor '" + t.name + "' has more than 8 dimensions");
    // Only inputs must state a shape. An output may come without one, because output_shapes works
    // it out when the engine is built.
    if (mode == TensorIOMode::INPUT &&
        !nb::cast<bool>(value.attr("type").attr("tensor_type").attr("HasField")("shape")))
        fail("input '" + t.name + "' has no shape");
    return t;
}

// A tensor larger than this (serialized) never holds a shape, axes or
// scales, the values shape inference reads.
constexpr std::size_t kLargeTensor = 1024;

// The model `proto` as shape inference needs it, in a message of its own:
// its initializers of more than kLargeTensor bytes keep their names, types
// and dimensions without their data. The outputs inferred are the same, and
// the outline holds little beside the graph. `proto` loses that data too.
nb::object shape_outline(nb::handle proto) {
    // The fields in which an ONNX tensor can keep its values. Name, data type and dims are not
    // listed and so survive.
    const char* const data_fields[] = {"raw_data",   "float_data",  "int32_data", "string_data",
                                       "int64_data", "double_data", "uint64_data"};
    nb::object initializers = proto.attr("graph").attr("initializer");
    for (nb::handle tensor : initializers) {
        // ByteSize measures the whole message, name and dims included. A tensor of exactly 1024
        // bytes keeps its data, one of 1025 loses it.
        if (nb::cast<std::size_t>(tensor.attr("ByteSize")()) <= kLargeTensor) continue;
        for (const char* field : data_fields) tensor.attr("ClearField")(field);
    }
    // A message parsed anew: the one cleared still holds the data it let go.
    return nb::module_::import_("onnx")
        .attr("ModelProto")
        .attr("FromString")(proto.attr("SerializeToString")());
}

// The model's bytes, kept by the network: the bytes object given (it cannot
// change), or a copy of another buffer.
nb::bytes model_bytes(nb::handle model) {
    if (PyBytes_Check(model.ptr())) return nb::borrow<nb::bytes>(model);
    qv::ByteView bytes(model);
    return nb::bytes(bytes.data(), bytes.size());
}

// Parses `model` into the network (once). The network keeps the model's
// bytes and its outline, not a parsed copy of its weights.
void parse_model(nb::handle network, nb::handle model) {
    NetworkData& n = state_of<NetworkData>(network);
    // A network takes one model in its life; `_model` is the mark for that, None until a parse has
    // succeeded.
    if (!network.attr("_model").is_none()) fail("the network already holds a parsed model");
    nb::bytes data = model_bytes(model);
    nb::module_ onnx = nb::module_::import_("onnx");
    nb::object proto = qv::runtime::onnx_model_proto(data);
    // Called for its refusal of external data; the result is not needed. It has to run before
    // shape_outline, which empties the large tensors of `proto`.
    qv::runtime::checked_onnx_model({data, nb::none()}, proto);
    nb::object outline = shape_outline(proto);
    // Lets the parsed copy go before the checker, which is given the serialized model, needs
    // memory of its own.
    proto.reset();
    // Given the full bytes and not the outline, whose large tensors have lost the data that
    // belongs to their dimensions.
    onnx.attr("checker").attr("check_model")(data);
    std::set<std::string> initializers;
    nb::object graph = outline.attr("graph");
    nb::object initializer_list = graph.attr("initializer");
    nb::object input_list = graph.attr("input");
    nb::object output_list = graph.attr("output");
    for (nb::handle init : initializer_list) {
        initializers.insert(nb::cast<std::string>(init.attr("name")));
    }
    std::vector<TensorInfo> inputs, outputs;
    for (nb::handle value : input_list) {
        std::string name = nb::cast<std::string>(value.attr("name"));
        // ONNX allows an initializer to be listed among the graph inputs as well. It already has a
        // value, so it is not something the caller must supply.
        if (!initializers.count(name)) inputs.push_back(describe(value, TensorIOMode::INPUT));
    }
    for (nb::handle value : output_list) outputs.push_back(describe(value, TensorIOMode::OUTPUT));
    if (outputs.empty()) fail("the model has no outputs");
    // The network is changed only from here on, after every check has passed. A failed parse thus
    // leaves it empty, and another model can be parsed into it.
    n.inputs = std::move(inputs);
    n.outputs = std::move(outputs);
    nb::setattr(network, "_proto", outline);
    // Set last, since a `_model` that is not None tells parse_model and build_engine that the rest
    // is in place.
    nb::setattr(network, "_model", data);
}

// The C++ state of a parser: the errors of its last parse. The network it
// fills and its logger are its `_network` and `_logger` attributes.
struct ParserState {
    std::vector<std::string> errors;
};

template <>
const char* state_name<ParserState>() {
    return "quorvel._platform.tensorrt.OnnxParser";
}

bool parse(nb::handle parser, nb::handle model) {
    std::vector<std::string>& errors = state_of<ParserState>(parser).errors;
    // Errors belong to the latest parse only; earlier ones are gone even when this one succeeds.
    errors.clear();
    try {
        parse_model(parser.attr("_network"), model);
        return true;
    } catch (Failure& f) {
        errors.push_back(f.message);
    } catch (nb::python_error& e) {
        // The same rule as in guarded: interrupts pass through. The clauses are repeated here
        // because the message must also be kept for get_error.
        if (!e.matches(PyExc_Exception)) throw;
        errors.push_back(error_text(e));
    } catch (std::exception& e) {
        errors.push_back(e.what());
    }
    nb::object logger = parser.attr("_logger");
    // Walks a copy, since the logger is Python code and could call parse on this same parser,
    // which would clear the vector during the loop.
    for (const std::string& e : std::vector<std::string>(errors)) report_error(logger, "ONNX parser: " + e);
    return false;
}

std::string parser_error(nb::handle parser, std::int64_t i) {
    const std::vector<std::string>& errors = state_of<ParserState>(parser).errors;
    if (i < 0 || static_cast<std::size_t>(i) >= errors.size())
        throw nb::index_error("error index out of range");
    return errors[static_cast<std::size_t>(i)];
}

// ---- builder configuration and profiles ------------------------------------------------------

struct OptimizationProfile {
    Profile shapes;

    // Setting the same input again replaces its shapes. All three are converted before the map
    // entry is assigned. Order and rank are not checked here, as the profile does not know the
    // network.
    void set_shape(const std::string& input, nb::handle min, nb::handle opt, nb::handle max) {
        shapes[input] = ProfileShapes{to_shape(min), to_shape(opt), to_shape(max)};
    }

    static Shape to_shape(nb::handle dims) {
        Shape shape;
        // Each item goes through Python's int conversion first, so NumPy integers are accepted as
        // dimensions too.
        for (nb::handle d : dims) shape.push_back(qv::expect_int(nb::int_(d)));
        return shape;
    }
};

// Only collects settings. They are checked against a network and written to the header by
// build_engine, so one configuration can serve several networks.
struct BuilderConfig {
    std::set<BuilderFlag> flags;
    std::int64_t workspace = 0;
    std::vector<Profile> profiles;

    void set_memory_pool_limit(std::int64_t size) {
        if (size < 0) qv::raise_value_error("the memory pool limit must not be negative");
        workspace = size;
    }
    // Stores a copy of the shapes: changing the profile object afterwards does not affect this
    // configuration. The result is the profile's index, 0 for the first.
    int add_profile(const OptimizationProfile& p) {
        profiles.push_back(p.shapes);
        return static_cast<int>(profiles.size()) - 1;
    }
};

// ---- the builder -------------------------------------------------------------------------------

// Every dynamic input needs shapes in every profile; shapes must fit the input.
void check_profiles(const NetworkData& n, const std::vector<Profile>& profiles) {
    bool dynamic = std::any_of(n.inputs.begin(), n.inputs.end(),
                               [](const TensorInfo& t) { return is_dynamic(t.shape); });
    // A static network may do without profiles, and the loop below then has nothing to check.
    if (dynamic && profiles.empty())
        fail("the network has dynamic inputs, but no optimization profile has been defined");
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        for (const auto& [name, s] : profiles[p]) {
            auto input = std::find_if(n.inputs.begin(), n.inputs.end(),
                                      [&](const TensorInfo& t) { return t.name == name; });
            if (input == n.inputs.end())
                fail("optimization profile " + std::to_string(p) + " names no input '" + name + "'");
            const Shape& dims = input->shape;
            // The ranks must agree before the loop below, which uses one index for all four
            // shapes.
            if (s.min.size() != dims.size() || s.opt.size() != dims.size() || s.max.size() != dims.size())
                fail("optimization profile " + std::to_string(p) + ": the shapes of '" + name +
                     "' must have " + std::to_string(dims.size()) + " dimensions");
            for (std::size_t i = 0; i < dims.size(); ++i) {
                bool ordered = 0 <= s.min[i] && s.min[i] <= s.opt[i] && s.opt[i] <= s.max[i];
                // For an input (-1, 3), min (1, 3), opt (4, 3) and max (8, 3) pass. A min of (1,
                // 2) fails, because 2 is not the fixed size 3. opt needs no test of its own:
                // `ordered` holds it between min and max, which both equal the fixed size.
                bool fits = dims[i] < 0 || (s.min[i] == dims[i] && s.max[i] == dims[i]);
                if (!ordered || !fits)
                    fail("optimization profile " + std::to_string(p) + ": dimension " + std::to_string(i) +
                         " of '" + name +
                         "' must satisfy min <= opt <= max and match the input's fixed size");
            }
        }
        // The check in the other direction: the loop above looked only at names the profile has,
        // this one finds dynamic inputs it lacks. Static inputs may be left out.
        for (const TensorInfo& t : n.inputs)
            if (is_dynamic(t.shape) && !profiles[p].count(t.name))
                fail("optimization profile " + std::to_string(p) +
                     " gives no shapes for the dynamic input '" + t.name + "'");
    }
}

// Tells an output of unknown rank from a scalar, which onnx_dims alone cannot do.
bool has_shape(nb::handle value_info) {
    return nb::cast<bool>(value_info.attr("type").attr("tensor_type").attr("HasField")("shape"));
}

// Output shapes by shape inference, -1 where a size stays open. A network
// whose inputs are all static gets every size: where inference leaves one
// open, from a run on zero inputs.
std::vector<Shape> output_shapes(const NetworkData& n, nb::handle proto, nb::handle session, bool dynamic) {
    nb::object inferred = nb::module_::import_("onnx").attr("shape_inference").attr("infer_shapes")(proto);
    std::vector<Shape> shapes;
    bool complete = true;
    nb::object graph = inferred.attr("graph");
    nb::object output_list = graph.attr("output");
    for (nb::handle value : output_list) {
        if (!has_shape(value)) {
            // A dynamic network can record an open size as -1, but there is no way to write an
            // unknown rank, so the build fails. A static network goes on, because the run below
            // will supply the shape.
            if (dynamic)
                fail("the rank of output '" + nb::cast<std::string>(value.attr("name")) + "' is unknown");
            complete = false;
        }
        shapes.push_back(onnx_dims(value));
        if (is_dynamic(shapes.back())) complete = false;
    }
    // Dynamic networks stop here and keep their -1 entries; running them would need concrete input
    // sizes. Static ones stop here when inference settled every size, which saves a run of the
    // model.
    if (dynamic || (complete && shapes.size() == n.outputs.size())) return shapes;
    nb::dict feeds;
    for (const TensorInfo& t : n.inputs)
        feeds[t.name.c_str()] =
            qv::numpy().attr("zeros")(shape_tuple(t.shape), nb::arg("dtype") = numpy_type(t.type));
    nb::list names;
    for (const TensorInfo& t : n.outputs) names.append(t.name);
    // The inferred shapes are dropped as a whole, not patched. The results come back in the order
    // of `names`, which is the order of n.outputs.
    shapes.clear();
    for (nb::handle result : session.attr("run")(names, feeds)) shapes.push_back(qv::shape_of(result));
    return shapes;
}

// Follows the order of kFlags, not that in which the flags were set, so equal settings always give
// the same header text.
std::vector<std::string> flag_names(const BuilderConfig& config) {
    std::vector<std::string> names;
    for (const FlagName& f : kFlags)
        if (config.flags.count(f.flag)) names.push_back(f.name);
    return names;
}

// Gives the memory freed so far back to the system. glibc keeps what a
// session frees (about the size of the model's weights) for allocations of
// the sizes it served, which the engine's single large block is not.
void return_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

nb::object build_engine(nb::handle logger, nb::handle network, const BuilderConfig& config) {
    const NetworkData& n = state_of<NetworkData>(network);
    nb::object model = network.attr("_model");
    // Stays None if any step below fails, and that is what Python then receives, with the reason
    // in the log.
    nb::object result = nb::none();
    guarded(logger, "build_serialized_network", [&] {
        if (model.is_none()) fail("the network is empty: parse a model into it first");
        // Comes before the session, which is costly to create, so that a wrong profile is found
        // quickly.
        check_profiles(n, config.profiles);
        nb::object session = new_session(checked_model(model));
        bool dynamic = std::any_of(n.inputs.begin(), n.inputs.end(),
                                   [](const TensorInfo& t) { return is_dynamic(t.shape); });
        EngineHeader h;
        h.tensors = n.inputs;
        // A copy, because the shapes are filled in below and the network must stay as parsed,
        // ready for another build.
        std::vector<TensorInfo> outputs = n.outputs;
        std::vector<Shape> shapes = output_shapes(n, network.attr("_proto"), session, dynamic);
        session.reset();  // its copy of the weights goes before the engine is framed
        return_freed_memory();
        // The loop below indexes `shapes` by output, so the counts have to agree first.
        if (shapes.size() != outputs.size()) fail("shape inference lost track of the network's outputs");
        for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].shape = shapes[i];
        // Inputs before outputs: this fixes the tensor indices of the engine for good.
        h.tensors.insert(h.tensors.end(), outputs.begin(), outputs.end());
        h.profiles = config.profiles;
        h.flags = flag_names(config);
        h.workspace = config.workspace;
        result = frame(header_json(h), nb::borrow<nb::bytes>(model));
    });
    return result;
}

}  // namespace

namespace {

// ---- the classes -------------------------------------------------------------------------------

template <>
const char* state_name<OptimizationProfile>() {
    return "quorvel._platform.tensorrt.IOptimizationProfile";
}
template <>
const char* state_name<BuilderConfig>() {
    return "quorvel._platform.tensorrt.IBuilderConfig";
}

using qv::CallArgs;
using qv::method_info;
using qv::param;

// __init__ of a class whose objects only the stand-in makes.
void refuse_construction(qv::ClassBuilder& cls, const char* made_by) {
    // The message is copied into the lambda, which lives as long as the class. Instances are still
    // made through new_instance, which does not call __init__.
    std::string message = std::string(made_by);
    cls.method(method_info("__init__"),
               [message](CallArgs&) -> nb::object { qv::raise_type_error(message); });
}

// The instance `value` must be of `type` (a class made here).
void require_instance(nb::handle value, nb::handle type, const char* param_name) {
    // Run before state_of, so that a wrong object gives a TypeError naming the expected class and
    // not a complaint about a missing `_state`.
    if (!qv::is_instance(value, type))
        qv::raise_type_error(std::string(param_name) + " must be " +
                             nb::cast<std::string>(type.attr("__name__")) + ", not " + qv::tp_name_of(value));
}

Severity severity_arg(nb::handle value, const char* param_name) {
    return enum_arg<Severity>(value, param_name, "Logger.Severity");
}

nb::object make_logger(nb::handle m, nb::handle severity_type) {
    qv::ClassBuilder cls(m, "Logger");
    cls.attr("Severity", severity_type);
    // Makes each severity reachable as Logger.ERROR as well as Logger.Severity.ERROR.
    for (const char* name : {"INTERNAL_ERROR", "ERROR", "WARNING", "INFO", "VERBOSE"})
        cls.attr(name, severity_type.attr(name));
    cls.method(method_info("__init__", {param("min_severity", Severity::WARNING)}), [](CallArgs& a) {
        // Called for its type check only; the attribute stores the Python object as given.
        severity_arg(a[1], "min_severity");
        nb::setattr(a[0], "min_severity", a[1]);
        return nb::none();
    });
    // Writes messages at least as severe as min_severity to sys.stderr.
    cls.method(method_info("log", {param("severity"), param("msg")}), [](CallArgs& a) {
        Severity severity = severity_arg(a[1], "severity");
        std::string message = text_arg(a[2], "msg");
        // Read and checked at every message, since the attribute can be reassigned after
        // construction.
        Severity min_severity = severity_arg(a[0].attr("min_severity"), "min_severity");
        // Smaller numbers are more severe. With min_severity WARNING (2), INFO (3) is dropped,
        // while WARNING itself and ERROR (1) are written.
        if (static_cast<int>(severity) > static_cast<int>(min_severity)) return nb::none();
        // Indexed by the severity's value, 0 to 4, so the letters must follow the order of the
        // enum: ERROR (1) gives E.
        static const char* const kLetters = "FEWIV";
        std::string line =
            std::string("[TRT] [") + kLetters[static_cast<int>(severity)] + "] " + message + "\n";
        // sys.stderr is looked up for each message, so a stream that was replaced in the meantime
        // is used.
        nb::module_::import_("sys").attr("stderr").attr("write")(line);
        return nb::none();
    });
    return cls.build();
}

nb::object make_engine(nb::handle m, nb::handle context_type) {
    qv::ClassBuilder cls(m, "ICudaEngine");
    refuse_construction(cls, "ICudaEngine objects are made by Runtime.deserialize_cuda_engine");
    cls.method(method_info("__iter__"), [](CallArgs& a) { return Engine(a[0]).iter(); });
    cls.method(method_info("__repr__"), [](CallArgs& a) { return nb::str(Engine(a[0]).repr().c_str()); });
    cls.property("num_io_tensors", [](CallArgs& a) { return nb::cast(Engine(a[0]).num_io_tensors()); });
    cls.method(method_info("get_tensor_name", {param("index")}),
               [](CallArgs& a) { return nb::cast(Engine(a[0]).tensor_name(int_arg(a[1], "index"))); });
    cls.method(method_info("get_tensor_mode", {param("name")}),
               [](CallArgs& a) { return nb::cast(Engine(a[0]).mode(text_arg(a[1], "name"))); });
    cls.method(method_info("get_tensor_dtype", {param("name")}),
               [](CallArgs& a) { return nb::cast(Engine(a[0]).dtype(text_arg(a[1], "name"))); });
    cls.method(method_info("get_tensor_shape", {param("name")}),
               [](CallArgs& a) { return nb::object(Engine(a[0]).shape(text_arg(a[1], "name"))); });
    cls.property("num_optimization_profiles",
                 [](CallArgs& a) { return nb::cast(Engine(a[0]).num_profiles()); });
    cls.method(method_info("get_tensor_profile_shape", {param("name"), param("profile_index")}),
               [](CallArgs& a) {
                   return nb::object(
                       Engine(a[0]).profile_shape(text_arg(a[1], "name"), int_arg(a[2], "profile_index")));
               });
    // A handle does not own what it points to. The lambda outlives this function, so it captures
    // an object with a reference of its own; the other make_ functions do the same.
    nb::object context = nb::borrow(context_type);
    cls.method(method_info("create_execution_context"),
               [context](CallArgs& a) { return new_context(context, a[0]); });
    return cls.build();
}

nb::object make_context(nb::handle m) {
    qv::ClassBuilder cls(m, "IExecutionContext");
    refuse_construction(cls, "IExecutionContext objects are made by ICudaEngine.create_execution_context");
    cls.method(method_info("get_tensor_shape", {param("name")}), [](CallArgs& a) {
        return nb::object(Engine(a[0].attr("_engine")).shape(text_arg(a[1], "name")));
    });
    cls.method(method_info("set_tensor_address", {param("name"), param("memory")}), [](CallArgs& a) {
        return nb::cast(
            ExecutionContext(a[0]).set_address(text_arg(a[1], "name"), address_arg(a[2], "memory")));
    });
    cls.method(method_info("get_tensor_address", {param("name")}),
               [](CallArgs& a) { return nb::cast(ExecutionContext(a[0]).address(text_arg(a[1], "name"))); });
    cls.method(method_info("execute_async_v3", {param("stream_handle")}), [](CallArgs& a) {
        // Checked to be an unsigned integer and then dropped, because the run is synchronous.
        address_arg(a[1], "stream_handle");
        return nb::cast(ExecutionContext(a[0]).execute());
    });
    return cls.build();
}

nb::object make_runtime(nb::handle m, nb::handle engine_type) {
    qv::ClassBuilder cls(m, "Runtime");
    cls.method(method_info("__init__", {param("logger")}), [](CallArgs& a) {
        // Stored unchecked: whatever has a suitable `log` method can serve as the logger.
        nb::setattr(a[0], "_logger", a[1]);
        return nb::none();
    });
    nb::object engine = nb::borrow(engine_type);
    cls.method(method_info("deserialize_cuda_engine", {param("serialized_engine")}),
               [engine](CallArgs& a) { return deserialize(engine, a[0], a[1]); });
    return cls.build();
}

nb::object make_tensor(nb::handle m) {
    qv::ClassBuilder cls(m, "ITensor");
    refuse_construction(cls, "ITensor objects are made by INetworkDefinition.get_input and get_output");
    return cls.build();
}

nb::object make_network(nb::handle m, nb::handle tensor_type) {
    qv::ClassBuilder cls(m, "INetworkDefinition");
    refuse_construction(cls, "INetworkDefinition objects are made by Builder.create_network");
    // Both counts are 0 until a model has been parsed into the network.
    cls.property("num_inputs",
                 [](CallArgs& a) { return nb::cast(state_of<NetworkData>(a[0]).inputs.size()); });
    cls.property("num_outputs",
                 [](CallArgs& a) { return nb::cast(state_of<NetworkData>(a[0]).outputs.size()); });
    nb::object tensor = nb::borrow(tensor_type);
    cls.method(method_info("get_input", {param("index")}), [tensor](CallArgs& a) {
        return pick_tensor(tensor, state_of<NetworkData>(a[0]).inputs, int_arg(a[1], "index"));
    });
    cls.method(method_info("get_output", {param("index")}), [tensor](CallArgs& a) {
        return pick_tensor(tensor, state_of<NetworkData>(a[0]).outputs, int_arg(a[1], "index"));
    });
    return cls.build();
}

nb::object make_parser(nb::handle m, nb::handle network_type) {
    qv::ClassBuilder cls(m, "OnnxParser");
    nb::object network = nb::borrow(network_type);
    cls.method(method_info("__init__", {param("network"), param("logger")}), [network](CallArgs& a) {
        require_instance(a[1], network, "network");
        nb::setattr(a[0], "_network", a[1]);
        nb::setattr(a[0], "_logger", a[2]);
        // Calling __init__ again replaces the state and so drops the errors of an earlier parse.
        set_state(a[0], ParserState{});
        return nb::none();
    });
    cls.method(method_info("parse", {param("model")}),
               [](CallArgs& a) { return nb::cast(parse(a[0], a[1])); });
    cls.property("num_errors",
                 [](CallArgs& a) { return nb::cast(state_of<ParserState>(a[0]).errors.size()); });
    cls.method(method_info("get_error", {param("index")}),
               [](CallArgs& a) { return nb::cast(parser_error(a[0], int_arg(a[1], "index"))); });
    return cls.build();
}

nb::object make_profile(nb::handle m) {
    qv::ClassBuilder cls(m, "IOptimizationProfile");
    refuse_construction(cls, "IOptimizationProfile objects are made by Builder.create_optimization_profile");
    cls.method(method_info("set_shape", {param("input"), param("min"), param("opt"), param("max")}),
               [](CallArgs& a) {
                   state_of<OptimizationProfile>(a[0]).set_shape(text_arg(a[1], "input"), a[2], a[3], a[4]);
                   return nb::none();
               });
    return cls.build();
}

MemoryPoolType pool_arg(nb::handle value) {
    return enum_arg<MemoryPoolType>(value, "pool", "MemoryPoolType");
}
BuilderFlag flag_arg(nb::handle value) { return enum_arg<BuilderFlag>(value, "flag", "BuilderFlag"); }

nb::object make_config(nb::handle m, nb::handle profile_type) {
    qv::ClassBuilder cls(m, "IBuilderConfig");
    refuse_construction(cls, "IBuilderConfig objects are made by Builder.create_builder_config");
    cls.method(method_info("set_memory_pool_limit", {param("pool"), param("pool_size")}), [](CallArgs& a) {
        // There is one pool, so the argument is only checked for its type and the limit is kept as
        // a single number.
        pool_arg(a[1]);
        state_of<BuilderConfig>(a[0]).set_memory_pool_limit(int_arg(a[2], "pool_size"));
        return nb::none();
    });
    cls.method(method_info("get_memory_pool_limit", {param("pool")}), [](CallArgs& a) {
        pool_arg(a[1]);
        return nb::cast(state_of<BuilderConfig>(a[0]).workspace);
    });
    cls.method(method_info("set_flag", {param("flag")}), [](CallArgs& a) {
        // A set, so setting a flag twice changes nothing. There is no call to take one out again.
        state_of<BuilderConfig>(a[0]).flags.insert(flag_arg(a[1]));
        return nb::none();
    });
    cls.method(method_info("get_flag", {param("flag")}), [](CallArgs& a) {
        return nb::cast(state_of<BuilderConfig>(a[0]).flags.count(flag_arg(a[1])) != 0);
    });
    nb::object profile = nb::borrow(profile_type);
    cls.method(method_info("add_optimization_profile", {param("profile")}), [profile](CallArgs& a) {
        require_instance(a[1], profile, "profile");
        return nb::cast(state_of<BuilderConfig>(a[0]).add_profile(state_of<OptimizationProfile>(a[1])));
    });
    cls.property("num_optimization_profiles",
                 [](CallArgs& a) { return nb::cast(state_of<BuilderConfig>(a[0]).profiles.size()); });
    return cls.build();
}

// Bundles the three class objects that the builder makes instances of or checks arguments against.
struct BuilderTypes {
    nb::object network, config, profile;
};

nb::object make_builder(nb::handle m, const BuilderTypes& types) {
    qv::ClassBuilder cls(m, "Builder");
    cls.method(method_info("__init__", {param("logger")}), [](CallArgs& a) {
        nb::setattr(a[0], "_logger", a[1]);
        return nb::none();
    });
    nb::object network = types.network, config = types.config, profile = types.profile;
    cls.method(method_info("create_network", {param("flags", 0)}), [network](CallArgs& a) {
        // Must be an integer, but its value has no effect on the network created.
        int_arg(a[1], "flags");
        nb::object made = new_instance(network);
        set_state(made, NetworkData{});
        nb::setattr(made, "_proto", nb::none());
        // None marks the network as empty: parse_model requires it, and build_engine refuses it.
        nb::setattr(made, "_model", nb::none());
        return made;
    });
    cls.method(method_info("create_builder_config"), [config](CallArgs&) {
        nb::object made = new_instance(config);
        set_state(made, BuilderConfig{});
        return made;
    });
    cls.method(method_info("create_optimization_profile"), [profile](CallArgs&) {
        nb::object made = new_instance(profile);
        set_state(made, OptimizationProfile{});
        return made;
    });
    // Both answers are constant, as engines run on the CPU here whatever the machine has.
    cls.property("platform_has_fast_fp16", [](CallArgs&) { return nb::object(nb::bool_(false)); });
    cls.property("platform_has_fast_int8", [](CallArgs&) { return nb::object(nb::bool_(false)); });
    cls.method(method_info("build_serialized_network", {param("network"), param("config")}),
               [network, config](CallArgs& a) {
                   // Both arguments are checked before their state is read. A wrong type therefore
                   // raises, while a failed build is logged and returns None.
                   require_instance(a[1], network, "network");
                   require_instance(a[2], config, "config");
                   return build_engine(a[0].attr("_logger"), a[1], state_of<BuilderConfig>(a[2]));
               });
    return cls.build();
}

}  // namespace

QV_MODULE(tensorrt, m) {
    qv::init_module(m);

    // The severities are made at module level and moved into the Logger class.
    nb::enum_<Severity>(m, "Severity")
        .value("INTERNAL_ERROR", Severity::INTERNAL_ERROR)
        .value("ERROR", Severity::ERROR)
        .value("WARNING", Severity::WARNING)
        .value("INFO", Severity::INFO)
        .value("VERBOSE", Severity::VERBOSE);
    // Takes a reference before the module attribute is deleted, so the enum survives until Logger
    // holds it. It must be registered before make_logger runs, which uses its members and a
    // Severity default.
    nb::object severity = m.attr("Severity");
    nb::delattr(m, "Severity");
    // Makes the type name itself by its new place, Logger.Severity, in its repr.
    severity.attr("__qualname__") = "Logger.Severity";
    m.attr("Logger") = make_logger(m, severity);

    nb::enum_<DataType> data_type(m, "DataType");
    // Registered from the lookup table, so Python offers exactly the types that info_of knows.
    for (const DataTypeInfo& info : kDataTypes) data_type.value(info.name, info.type);
    nb::enum_<TensorIOMode>(m, "TensorIOMode")
        .value("NONE", TensorIOMode::NONE)
        .value("INPUT", TensorIOMode::INPUT)
        .value("OUTPUT", TensorIOMode::OUTPUT);
    // Arithmetic, so that a member can be used in integer expressions, such as shifting 1 by it to
    // form the flags of create_network.
    nb::enum_<NetworkDefinitionCreationFlag>(m, "NetworkDefinitionCreationFlag", nb::is_arithmetic())
        .value("EXPLICIT_BATCH", NetworkDefinitionCreationFlag::EXPLICIT_BATCH);
    nb::enum_<MemoryPoolType>(m, "MemoryPoolType").value("WORKSPACE", MemoryPoolType::WORKSPACE);
    nb::enum_<BuilderFlag> builder_flag(m, "BuilderFlag");
    for (const FlagName& f : kFlags) builder_flag.value(f.name, f.flag);

    qv::def(m, {"nptype", "", nullptr, {param("trt_type")}, {}},
            [](CallArgs& a) { return numpy_type(enum_arg<DataType>(a[0], "trt_type", "DataType")); });

    // The order follows the dependencies: a factory method captures the class it creates, so
    // context comes before engine, tensor before network and profile before config.
    nb::object context = make_context(m);
    nb::object engine = make_engine(m, context);
    nb::object tensor = make_tensor(m);
    nb::object network = make_network(m, tensor);
    nb::object profile = make_profile(m);
    nb::object config = make_config(m, profile);
    m.attr("ICudaEngine") = engine;
    m.attr("IExecutionContext") = context;
    m.attr("Runtime") = make_runtime(m, engine);
    m.attr("ITensor") = tensor;
    m.attr("INetworkDefinition") = network;
    m.attr("OnnxParser") = make_parser(m, network);
    m.attr("IOptimizationProfile") = profile;
    m.attr("IBuilderConfig") = config;
    // Comes last because it needs the network, config and profile classes finished. The same class
    // objects are published on the module, so instance checks agree with what users see.
    m.attr("Builder") = make_builder(m, {network, config, profile});
}
