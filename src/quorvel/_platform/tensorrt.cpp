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

#include "qv/module.h"
#include "qv/runtime/models.h"
#include "qv/shapes.h"

namespace nb = nanobind;

namespace {

// ---- enumerations ----------------------------------------------------------------

enum class Severity { INTERNAL_ERROR = 0, ERROR = 1, WARNING = 2, INFO = 3, VERBOSE = 4 };
enum class DataType { FLOAT = 0, HALF = 1, INT8 = 2, INT32 = 3, BOOL = 4, UINT8 = 5, BF16 = 7, INT64 = 8 };
enum class TensorIOMode { NONE = 0, INPUT = 1, OUTPUT = 2 };
enum class NetworkDefinitionCreationFlag { EXPLICIT_BATCH = 0 };
enum class MemoryPoolType { WORKSPACE = 0 };
enum class BuilderFlag { FP16 = 0, INT8 = 1, TF32 = 7, BF16 = 17 };

struct DataTypeInfo {
    DataType type;
    const char* name;   // in the engine header
    int onnx;           // ONNX TensorProto element type
    const char* numpy;  // NumPy type name; nullptr: none
};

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

const DataTypeInfo& info_of(DataType type) {
    for (const DataTypeInfo& info : kDataTypes)
        if (info.type == type) return info;
    return kDataTypes[0];
}

std::optional<DataType> type_named(const std::string& name) {
    for (const DataTypeInfo& info : kDataTypes)
        if (name == info.name) return info.type;
    return std::nullopt;
}

const char* mode_name(TensorIOMode mode) { return mode == TensorIOMode::INPUT ? "INPUT" : "OUTPUT"; }

struct FlagName {
    BuilderFlag flag;
    const char* name;
};
constexpr std::array<FlagName, 4> kFlags{{{BuilderFlag::FP16, "FP16"},
                                          {BuilderFlag::INT8, "INT8"},
                                          {BuilderFlag::TF32, "TF32"},
                                          {BuilderFlag::BF16, "BF16"}}};

nb::object numpy_type(DataType type) {
    const DataTypeInfo& info = info_of(type);
    if (info.numpy == nullptr)
        qv::raise_type_error("Could not resolve TensorRT datatype to an equivalent numpy datatype.");
    return qv::numpy().attr(info.numpy);
}

// ---- the logger ------------------------------------------------------------------------

class Logger {
public:
    explicit Logger(Severity min_severity) : min_severity(min_severity) {}

    // Writes messages at least as severe as min_severity to sys.stderr.
    void log(Severity severity, const std::string& message) const {
        if (static_cast<int>(severity) > static_cast<int>(min_severity)) return;
        static const char* const kLetters = "FEWIV";
        std::string line =
            std::string("[TRT] [") + kLetters[static_cast<int>(severity)] + "] " + message + "\n";
        nb::module_::import_("sys").attr("stderr").attr("write")(line);
    }

    Severity min_severity;
};

// Reports through the logger's own `log`, so a logger subclass sees every message.
void report(nb::handle logger, Severity severity, const std::string& message) {
    logger.attr("log")(severity, message);
}

void report_error(nb::handle logger, const std::string& message) { report(logger, Severity::ERROR, message); }

// The text of the Python exception being handled ("ValueError: ...").
std::string error_text(nb::python_error& e) {
    nb::object type_name = e.type().attr("__name__");
    return nb::cast<std::string>(type_name) + ": " + qv::str_of(e.value());
}

// A failure the stand-in reports through the logger instead of raising.
struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// Runs `step`; a Failure, or a Python exception derived from Exception,
// becomes an error report (prefixed by `context`) and a false result.
// Interrupts and the like pass through.
template <class Step>
bool guarded(nb::handle logger, const std::string& context, Step&& step) {
    std::string message;
    try {
        step();
        return true;
    } catch (Failure& f) {
        message = f.message;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        message = error_text(e);
    } catch (std::exception& e) {  // a failed conversion of an unexpected value
        message = e.what();
    }
    report_error(logger, context + ": " + message);
    return false;
}

// ---- tensors and profiles ----------------------------------------------------------------

using Shape = std::vector<std::int64_t>;

struct TensorInfo {
    std::string name;
    TensorIOMode mode = TensorIOMode::INPUT;
    DataType type = DataType::FLOAT;
    Shape shape;
};

bool is_dynamic(const Shape& shape) {
    return std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; });
}

nb::tuple shape_tuple(const Shape& shape) {
    nb::list items;
    for (std::int64_t d : shape) items.append(d);
    return nb::tuple(items);
}

struct ProfileShapes {
    Shape min, opt, max;
};
using Profile = std::map<std::string, ProfileShapes>;

constexpr std::size_t kMaxDims = 8;

}  // namespace

namespace {

// ---- the container -------------------------------------------------------------------

constexpr char kMagic[8] = {'Q', 'V', 'T', 'R', 'T', 'E', 'N', 'G'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kPrefix = 24;    // magic, version, header length, model length
constexpr std::size_t kChecksum = 32;  // SHA-256
constexpr std::uint32_t kMaxHeader = 16u << 20;

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_le(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// SHA-256 of `size` bytes at `data`, through hashlib (which releases the GIL
// for large inputs).
std::string sha256(const void* data, std::size_t size) {
    nb::object view = nb::steal(PyMemoryView_FromMemory(static_cast<char*>(const_cast<void*>(data)),
                                                        static_cast<Py_ssize_t>(size), PyBUF_READ));
    if (!view.is_valid()) throw nb::python_error();
    nb::bytes digest = nb::bytes(nb::module_::import_("hashlib").attr("sha256")(view).attr("digest")());
    return std::string(digest.c_str(), digest.size());
}

struct Sections {
    std::string header;  // JSON text
    const char* model = nullptr;
    std::size_t model_size = 0;
};

// Checks the framing and the checksum of a serialized engine.
Sections unframe(const unsigned char* data, std::size_t size) {
    if (size < kPrefix + kChecksum) fail("the engine data is truncated (" + std::to_string(size) + " bytes)");
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0)
        fail("the data is not a serialized engine of this runtime (unknown magic)");
    std::uint64_t version = get_le(data + 8, 4);
    if (version != kVersion) fail("unsupported engine format version " + std::to_string(version));
    std::uint64_t header_size = get_le(data + 12, 4);
    std::uint64_t model_size = get_le(data + 16, 8);
    if (header_size > kMaxHeader)
        fail("the engine header is oversized (" + std::to_string(header_size) + " bytes)");
    std::uint64_t body = size - kPrefix - kChecksum;
    if (header_size > body || model_size > body - header_size)
        fail("the engine data is truncated: its sections need more bytes than it holds");
    if (header_size + model_size != body) fail("the engine data has trailing bytes after its sections");
    std::string expected = sha256(data, size - kChecksum);
    if (std::memcmp(expected.data(), data + size - kChecksum, kChecksum) != 0)
        fail("the engine data is corrupted (checksum mismatch)");
    Sections s;
    s.header.assign(reinterpret_cast<const char*>(data + kPrefix), header_size);
    s.model = reinterpret_cast<const char*>(data + kPrefix + header_size);
    s.model_size = model_size;
    return s;
}

nb::bytes frame(const std::string& header, const std::string& model) {
    std::string out(kMagic, sizeof kMagic);
    put_le(out, kVersion, 4);
    put_le(out, header.size(), 4);
    put_le(out, model.size(), 8);
    out += header;
    out += model;
    out += sha256(out.data(), out.size());
    return nb::bytes(out.data(), out.size());
}

// ---- the JSON header --------------------------------------------------------------------

struct EngineHeader {
    std::vector<TensorInfo> tensors;
    std::vector<Profile> profiles;
    std::vector<std::string> flags;
    std::int64_t workspace = 0;
};

nb::list shape_list(const Shape& shape) {
    nb::list items;
    for (std::int64_t d : shape) items.append(d);
    return items;
}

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
    if (!PyDict_CheckExact(dict.ptr())) fail("malformed engine header: an entry is not an object");
    PyObject* value = PyDict_GetItemString(dict.ptr(), key);
    if (value == nullptr || Py_TYPE(value) != type)
        fail(std::string("malformed engine header: '") + key + "' is missing or of the wrong type");
    return nb::borrow(value);
}

std::int64_t bounded_int(nb::handle item, const char* what, long long low) {
    if (!PyLong_CheckExact(item.ptr()))
        fail(std::string("malformed engine header: ") + what + " is not an integer");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0 || v < low) fail(std::string("malformed engine header: ") + what + " is out of range");
    return v;
}

std::int64_t dim_value(nb::handle item) { return bounded_int(item, "a dimension", -1); }

Shape read_shape(nb::handle list) {
    if (!PyList_CheckExact(list.ptr())) fail("malformed engine header: a shape is not a list");
    if (nb::len(list) > kMaxDims) fail("malformed engine header: a shape has more than 8 dimensions");
    Shape shape;
    for (nb::handle item : list) shape.push_back(dim_value(item));
    return shape;
}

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
    nb::object decoded =
        nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!decoded.is_valid()) throw nb::python_error();
    nb::object root = nb::module_::import_("json").attr("loads")(decoded);
    EngineHeader h;
    std::set<std::string> names;
    for (nb::handle entry : field(root, "tensors", &PyList_Type)) {
        TensorInfo t = read_tensor(entry);
        if (t.name.empty() || !names.insert(t.name).second)
            fail("malformed engine header: tensor names must be unique and not empty");
        h.tensors.push_back(std::move(t));
    }
    for (nb::handle entry : field(root, "profiles", &PyList_Type)) h.profiles.push_back(read_profile(entry));
    for (nb::handle flag : field(root, "flags", &PyList_Type)) {
        if (!PyUnicode_CheckExact(flag.ptr())) fail("malformed engine header: a flag is not a text");
        h.flags.push_back(nb::cast<std::string>(flag));
    }
    h.workspace = bounded_int(field(root, "workspace", &PyLong_Type), "the workspace", 0);
    return h;
}

}  // namespace

namespace {

// ---- engines ----------------------------------------------------------------------------

nb::object new_session(nb::bytes model) {
    nb::module_ ort = nb::module_::import_("onnxruntime");
    // Errors only: the logger reports ours.
    nb::object options = qv::runtime::session_options(ort, 3);
    nb::list providers;
    providers.append("CPUExecutionProvider");
    return qv::runtime::inference_session(ort, model, options, providers);
}

std::set<std::string> session_names(nb::handle session, const char* getter) {
    std::set<std::string> names;
    for (nb::handle arg : session.attr(getter)()) names.insert(nb::cast<std::string>(arg.attr("name")));
    return names;
}

struct EngineData {
    EngineHeader header;
    nb::object session;
    nb::object logger;

    const TensorInfo* find(const std::string& name) const {
        for (const TensorInfo& t : header.tensors)
            if (t.name == name) return &t;
        return nullptr;
    }

    std::set<std::string> names(TensorIOMode mode) const {
        std::set<std::string> out;
        for (const TensorInfo& t : header.tensors)
            if (t.mode == mode) out.insert(t.name);
        return out;
    }
};

// Header and model must describe the same network.
void check_session(const EngineData& e) {
    if (session_names(e.session, "get_inputs") != e.names(TensorIOMode::INPUT) ||
        session_names(e.session, "get_outputs") != e.names(TensorIOMode::OUTPUT))
        fail("the engine's tensor table does not match its network");
}

class ExecutionContext;

class Engine {
public:
    explicit Engine(std::shared_ptr<const EngineData> data) : d_(std::move(data)) {}

    std::size_t num_io_tensors() const { return d_->header.tensors.size(); }

    std::string tensor_name(std::int64_t index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= num_io_tensors())
            throw nb::index_error("tensor index out of range");
        return d_->header.tensors[static_cast<std::size_t>(index)].name;
    }

    nb::object iter() const {
        nb::list names;
        for (const TensorInfo& t : d_->header.tensors) names.append(t.name);
        return nb::iter(names);
    }

    TensorIOMode mode(const std::string& name) const {
        const TensorInfo* t = d_->find(name);
        if (t == nullptr) {
            report_error(d_->logger, "get_tensor_mode: no tensor named '" + name + "'");
            return TensorIOMode::NONE;
        }
        return t->mode;
    }

    const TensorInfo& tensor(const std::string& name, const char* call) const {
        const TensorInfo* t = d_->find(name);
        if (t == nullptr) {
            std::string message = std::string(call) + ": no tensor named '" + name + "'";
            report_error(d_->logger, message);
            qv::raise_value_error(message);
        }
        return *t;
    }

    DataType dtype(const std::string& name) const { return tensor(name, "get_tensor_dtype").type; }
    nb::tuple shape(const std::string& name) const {
        return shape_tuple(tensor(name, "get_tensor_shape").shape);
    }

    std::size_t num_profiles() const { return d_->header.profiles.size(); }

    nb::list profile_shape(const std::string& name, std::int64_t index) const {
        tensor(name, "get_tensor_profile_shape");
        if (index < 0 || static_cast<std::size_t>(index) >= num_profiles())
            throw nb::index_error("optimization profile index out of range");
        const Profile& p = d_->header.profiles[static_cast<std::size_t>(index)];
        auto found = p.find(name);
        nb::list out;
        if (found == p.end()) return out;
        out.append(shape_tuple(found->second.min));
        out.append(shape_tuple(found->second.opt));
        out.append(shape_tuple(found->second.max));
        return out;
    }

    std::string repr() const {
        std::string text = "<ICudaEngine (host stand-in) " + std::to_string(num_io_tensors()) + " tensors:";
        for (const TensorInfo& t : d_->header.tensors)
            text += " " + t.name + " " + mode_name(t.mode) + " " + info_of(t.type).name + " " +
                    qv::shape_text(t.shape) + ";";
        if (!d_->header.tensors.empty()) text.pop_back();
        return text + ">";
    }

    const std::shared_ptr<const EngineData>& data() const { return d_; }

private:
    std::shared_ptr<const EngineData> d_;
};

// ---- execution contexts ---------------------------------------------------------------------

std::uint64_t volume(const Shape& shape) {
    std::uint64_t v = 1;
    for (std::int64_t d : shape) v *= static_cast<std::uint64_t>(d);
    return v;
}

class ExecutionContext {
public:
    explicit ExecutionContext(std::shared_ptr<const EngineData> data)
        : d_(std::move(data)), addresses_(d_->header.tensors.size(), 0) {}

    nb::tuple shape(const std::string& name) const { return Engine(d_).shape(name); }

    bool set_address(const std::string& name, std::uintptr_t address) {
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            if (d_->header.tensors[i].name != name) continue;
            addresses_[i] = address;
            binding_ = nb::object();
            return true;
        }
        report_error(d_->logger, "set_tensor_address: no tensor named '" + name + "'");
        return false;
    }

    std::uintptr_t address(const std::string& name) const {
        for (std::size_t i = 0; i < addresses_.size(); ++i)
            if (d_->header.tensors[i].name == name) return addresses_[i];
        report_error(d_->logger, "get_tensor_address: no tensor named '" + name + "'");
        return 0;
    }

    // Runs the network once, synchronously; the stream is not used on the host.
    bool execute(std::uintptr_t /*stream*/) {
        return guarded(d_->logger, "execute_async_v3", [&] {
            check_ready();
            bool staged = qv::device_mode();
            if (!binding_.is_valid()) bind(staged);
            if (staged) stage(true);
            d_->session.attr("run_with_iobinding")(binding_);
            if (staged) stage(false);
        });
    }

private:
    void check_ready() const {
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            const TensorInfo& t = d_->header.tensors[i];
            if (is_dynamic(t.shape))
                fail("tensor '" + t.name + "' has the dynamic shape " + qv::shape_text(t.shape) +
                     "; this runtime runs static shapes only");
            if (addresses_[i] == 0 && volume(t.shape) != 0)
                fail("tensor '" + t.name + "' has no address set");
        }
    }

    // Binds every tensor: the caller's memory itself, or (device memory) a
    // host array of the tensor's shape that each run copies through.
    void bind(bool staged) {
        nb::object binding = d_->session.attr("io_binding")();
        staging_.clear();
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            const TensorInfo& t = d_->header.tensors[i];
            nb::object type = numpy_type(t.type);
            std::uintptr_t address = addresses_[i];
            if (staged) {
                nb::object host = qv::numpy().attr("empty")(shape_tuple(t.shape), nb::arg("dtype") = type);
                address = nb::cast<std::uintptr_t>(host.attr("ctypes").attr("data"));
                staging_.push_back(host);
            }
            const char* method = t.mode == TensorIOMode::INPUT ? "bind_input" : "bind_output";
            binding.attr(method)(t.name, "cpu", 0, type, shape_list(t.shape), address);
        }
        binding_ = binding;
    }

    // Copies the inputs from device memory to their host arrays (before the
    // run) or the outputs back to device memory (after it).
    void stage(bool inputs) {
        nb::object memcpy = qv::cupy_or_none().attr("cuda").attr("runtime").attr("memcpy");
        const int kDefault = 4;  // cudaMemcpyDefault: the direction follows the addresses
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            const TensorInfo& t = d_->header.tensors[i];
            if ((t.mode == TensorIOMode::INPUT) != inputs) continue;
            nb::object host = staging_[i];
            std::uintptr_t host_address = nb::cast<std::uintptr_t>(host.attr("ctypes").attr("data"));
            std::size_t bytes = nb::cast<std::size_t>(host.attr("nbytes"));
            if (inputs)
                memcpy(host_address, addresses_[i], bytes, kDefault);
            else
                memcpy(addresses_[i], host_address, bytes, kDefault);
        }
    }

    std::shared_ptr<const EngineData> d_;
    std::vector<std::uintptr_t> addresses_;
    nb::object binding_;               // made at the first run after an address changed
    std::vector<nb::object> staging_;  // host arrays, device mode only
};

// ---- the runtime -------------------------------------------------------------------------------

// A read-only view of any object with the buffer interface.
class ByteView {
public:
    explicit ByteView(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

struct Runtime {
    nb::object logger;
};

nb::object deserialize(const Runtime& runtime, nb::handle data) {
    ByteView bytes(data);
    auto engine = std::make_shared<EngineData>();
    engine->logger = runtime.logger;
    bool ok = guarded(runtime.logger, "deserialize_cuda_engine", [&] {
        Sections s = unframe(bytes.data(), bytes.size());
        engine->header = read_header(s.header);
        engine->session = new_session(nb::bytes(s.model, s.model_size));
        check_session(*engine);
    });
    if (!ok) return nb::none();
    return nb::cast(Engine(engine));
}

}  // namespace

namespace {

// ---- networks and the ONNX parser --------------------------------------------------------------

struct NetworkData {
    std::string model;  // serialized ONNX model; empty until parsed
    nb::object proto;   // the parsed onnx.ModelProto
    std::vector<TensorInfo> inputs, outputs;
};

struct Tensor {
    std::string name;
    Shape dims;
    DataType type;
};

class Network {
public:
    Network() : d_(std::make_shared<NetworkData>()) {}

    std::size_t num_inputs() const { return d_->inputs.size(); }
    std::size_t num_outputs() const { return d_->outputs.size(); }
    nb::object input(std::int64_t i) const { return pick(d_->inputs, i); }
    nb::object output(std::int64_t i) const { return pick(d_->outputs, i); }
    const std::shared_ptr<NetworkData>& data() const { return d_; }

private:
    static nb::object pick(const std::vector<TensorInfo>& list, std::int64_t i) {
        if (i < 0 || static_cast<std::size_t>(i) >= list.size()) return nb::none();
        const TensorInfo& t = list[static_cast<std::size_t>(i)];
        return nb::cast(Tensor{t.name, t.shape, t.type});
    }

    std::shared_ptr<NetworkData> d_;
};

// ONNX dimension: its value when set, -1 when symbolic or unknown.
Shape onnx_dims(nb::handle value_info) {
    nb::object tensor_type = value_info.attr("type").attr("tensor_type");
    Shape dims;
    if (!nb::cast<bool>(tensor_type.attr("HasField")("shape"))) return dims;
    nb::object shape = tensor_type.attr("shape");
    nb::object dim_list = shape.attr("dim");
    for (nb::handle dim : dim_list) {
        bool known = nb::cast<bool>(dim.attr("HasField")("dim_value"));
        dims.push_back(known ? nb::cast<std::int64_t>(dim.attr("dim_value")) : -1);
    }
    return dims;
}

class OnnxParser {
public:
    OnnxParser(const Network& network, nb::object logger)
        : network_(network.data()), logger_(std::move(logger)) {}

    bool parse(nb::handle model) {
        errors_.clear();
        try {
            parse_model(model);
            return true;
        } catch (Failure& f) {
            errors_.push_back(f.message);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            errors_.push_back(error_text(e));
        } catch (std::exception& e) {
            errors_.push_back(e.what());
        }
        for (const std::string& e : errors_) report_error(logger_, "ONNX parser: " + e);
        return false;
    }

    std::size_t num_errors() const { return errors_.size(); }

    std::string error(std::int64_t i) const {
        if (i < 0 || static_cast<std::size_t>(i) >= errors_.size())
            throw nb::index_error("error index out of range");
        return errors_[static_cast<std::size_t>(i)];
    }

private:
    void parse_model(nb::handle model) {
        if (!network_->model.empty()) fail("the network already holds a parsed model");
        ByteView bytes(model);
        std::string data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        nb::module_ onnx = nb::module_::import_("onnx");
        nb::object proto = onnx.attr("ModelProto")();
        proto.attr("ParseFromString")(nb::bytes(data.data(), data.size()));
        onnx.attr("checker").attr("check_model")(proto);
        std::set<std::string> initializers;
        nb::object graph = proto.attr("graph");
        nb::object initializer_list = graph.attr("initializer");
        nb::object input_list = graph.attr("input");
        nb::object output_list = graph.attr("output");
        for (nb::handle init : initializer_list) {
            if (nb::cast<int>(init.attr("data_location")) != 0)
                fail("initializer '" + nb::cast<std::string>(init.attr("name")) +
                     "' keeps its data in an external file, which this parser cannot read");
            initializers.insert(nb::cast<std::string>(init.attr("name")));
        }
        std::vector<TensorInfo> inputs, outputs;
        for (nb::handle value : input_list) {
            std::string name = nb::cast<std::string>(value.attr("name"));
            if (!initializers.count(name)) inputs.push_back(describe(value, TensorIOMode::INPUT));
        }
        for (nb::handle value : output_list) outputs.push_back(describe(value, TensorIOMode::OUTPUT));
        if (outputs.empty()) fail("the model has no outputs");
        network_->inputs = std::move(inputs);
        network_->outputs = std::move(outputs);
        network_->proto = proto;
        network_->model = std::move(data);
    }

    static TensorInfo describe(nb::handle value, TensorIOMode mode) {
        TensorInfo t;
        t.name = nb::cast<std::string>(value.attr("name"));
        t.mode = mode;
        int elem = nb::cast<int>(value.attr("type").attr("tensor_type").attr("elem_type"));
        auto found = std::find_if(kDataTypes.begin(), kDataTypes.end(),
                                  [&](const DataTypeInfo& info) { return info.onnx == elem && info.numpy; });
        if (found == kDataTypes.end())
            fail("tensor '" + t.name + "' has ONNX element type " + std::to_string(elem) +
                 ", which this runtime cannot bind");
        t.type = found->type;
        t.shape = onnx_dims(value);
        if (t.shape.size() > kMaxDims) fail("tensor '" + t.name + "' has more than 8 dimensions");
        if (mode == TensorIOMode::INPUT &&
            !nb::cast<bool>(value.attr("type").attr("tensor_type").attr("HasField")("shape")))
            fail("input '" + t.name + "' has no shape");
        return t;
    }

    std::shared_ptr<NetworkData> network_;
    nb::object logger_;
    std::vector<std::string> errors_;
};

// ---- builder configuration and profiles ------------------------------------------------------

struct OptimizationProfile {
    Profile shapes;

    void set_shape(const std::string& input, nb::handle min, nb::handle opt, nb::handle max) {
        shapes[input] = ProfileShapes{to_shape(min), to_shape(opt), to_shape(max)};
    }

    static Shape to_shape(nb::handle dims) {
        Shape shape;
        for (nb::handle d : dims) shape.push_back(qv::expect_int(nb::int_(d)));
        return shape;
    }
};

struct BuilderConfig {
    std::set<BuilderFlag> flags;
    std::int64_t workspace = 0;
    std::vector<Profile> profiles;

    void set_memory_pool_limit(MemoryPoolType, std::int64_t size) {
        if (size < 0) qv::raise_value_error("the memory pool limit must not be negative");
        workspace = size;
    }
    std::int64_t memory_pool_limit(MemoryPoolType) const { return workspace; }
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
    if (dynamic && profiles.empty())
        fail("the network has dynamic inputs, but no optimization profile has been defined");
    for (std::size_t p = 0; p < profiles.size(); ++p) {
        for (const auto& [name, s] : profiles[p]) {
            auto input = std::find_if(n.inputs.begin(), n.inputs.end(),
                                      [&](const TensorInfo& t) { return t.name == name; });
            if (input == n.inputs.end())
                fail("optimization profile " + std::to_string(p) + " names no input '" + name + "'");
            const Shape& dims = input->shape;
            if (s.min.size() != dims.size() || s.opt.size() != dims.size() || s.max.size() != dims.size())
                fail("optimization profile " + std::to_string(p) + ": the shapes of '" + name +
                     "' must have " + std::to_string(dims.size()) + " dimensions");
            for (std::size_t i = 0; i < dims.size(); ++i) {
                bool ordered = 0 <= s.min[i] && s.min[i] <= s.opt[i] && s.opt[i] <= s.max[i];
                bool fits = dims[i] < 0 || (s.min[i] == dims[i] && s.max[i] == dims[i]);
                if (!ordered || !fits)
                    fail("optimization profile " + std::to_string(p) + ": dimension " + std::to_string(i) +
                         " of '" + name +
                         "' must satisfy min <= opt <= max and match the input's fixed size");
            }
        }
        for (const TensorInfo& t : n.inputs)
            if (is_dynamic(t.shape) && !profiles[p].count(t.name))
                fail("optimization profile " + std::to_string(p) +
                     " gives no shapes for the dynamic input '" + t.name + "'");
    }
}

bool has_shape(nb::handle value_info) {
    return nb::cast<bool>(value_info.attr("type").attr("tensor_type").attr("HasField")("shape"));
}

// Output shapes by shape inference, -1 where a size stays open. A network
// whose inputs are all static gets every size: where inference leaves one
// open, from a run on zero inputs.
std::vector<Shape> output_shapes(const NetworkData& n, nb::handle session, bool dynamic) {
    nb::object inferred = nb::module_::import_("onnx").attr("shape_inference").attr("infer_shapes")(n.proto);
    std::vector<Shape> shapes;
    bool complete = true;
    nb::object graph = inferred.attr("graph");
    nb::object output_list = graph.attr("output");
    for (nb::handle value : output_list) {
        if (!has_shape(value)) {
            if (dynamic)
                fail("the rank of output '" + nb::cast<std::string>(value.attr("name")) + "' is unknown");
            complete = false;
        }
        shapes.push_back(onnx_dims(value));
        if (is_dynamic(shapes.back())) complete = false;
    }
    if (dynamic || (complete && shapes.size() == n.outputs.size())) return shapes;
    nb::dict feeds;
    for (const TensorInfo& t : n.inputs)
        feeds[t.name.c_str()] =
            qv::numpy().attr("zeros")(shape_tuple(t.shape), nb::arg("dtype") = numpy_type(t.type));
    nb::list names;
    for (const TensorInfo& t : n.outputs) names.append(t.name);
    shapes.clear();
    for (nb::handle result : session.attr("run")(names, feeds)) shapes.push_back(qv::shape_of(result));
    return shapes;
}

struct Builder {
    nb::object logger;
};

std::vector<std::string> flag_names(const BuilderConfig& config) {
    std::vector<std::string> names;
    for (const FlagName& f : kFlags)
        if (config.flags.count(f.flag)) names.push_back(f.name);
    return names;
}

nb::object build_engine(nb::handle logger, const Network& network, const BuilderConfig& config) {
    const NetworkData& n = *network.data();
    nb::object result = nb::none();
    guarded(logger, "build_serialized_network", [&] {
        if (n.model.empty()) fail("the network is empty: parse a model into it first");
        check_profiles(n, config.profiles);
        nb::object session = new_session(nb::bytes(n.model.data(), n.model.size()));
        bool dynamic = std::any_of(n.inputs.begin(), n.inputs.end(),
                                   [](const TensorInfo& t) { return is_dynamic(t.shape); });
        EngineHeader h;
        h.tensors = n.inputs;
        std::vector<TensorInfo> outputs = n.outputs;
        std::vector<Shape> shapes = output_shapes(n, session, dynamic);
        if (shapes.size() != outputs.size()) fail("shape inference lost track of the network's outputs");
        for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].shape = shapes[i];
        h.tensors.insert(h.tensors.end(), outputs.begin(), outputs.end());
        h.profiles = config.profiles;
        h.flags = flag_names(config);
        h.workspace = config.workspace;
        result = frame(header_json(h), n.model);
    });
    return result;
}

}  // namespace

QV_MODULE(tensorrt, m) {
    qv::init_module(m);

    nb::class_<Logger> logger(m, "Logger");
    nb::enum_<Severity>(logger, "Severity")
        .value("INTERNAL_ERROR", Severity::INTERNAL_ERROR)
        .value("ERROR", Severity::ERROR)
        .value("WARNING", Severity::WARNING)
        .value("INFO", Severity::INFO)
        .value("VERBOSE", Severity::VERBOSE);
    for (const char* name : {"INTERNAL_ERROR", "ERROR", "WARNING", "INFO", "VERBOSE"})
        logger.attr(name) = logger.attr("Severity").attr(name);
    logger.def(nb::init<Severity>(), nb::arg("min_severity") = Severity::WARNING)
        .def_rw("min_severity", &Logger::min_severity)
        .def("log", &Logger::log, nb::arg("severity"), nb::arg("msg"));

    nb::enum_<DataType> data_type(m, "DataType");
    for (const DataTypeInfo& info : kDataTypes) data_type.value(info.name, info.type);
    nb::enum_<TensorIOMode>(m, "TensorIOMode")
        .value("NONE", TensorIOMode::NONE)
        .value("INPUT", TensorIOMode::INPUT)
        .value("OUTPUT", TensorIOMode::OUTPUT);
    nb::enum_<NetworkDefinitionCreationFlag>(m, "NetworkDefinitionCreationFlag", nb::is_arithmetic())
        .value("EXPLICIT_BATCH", NetworkDefinitionCreationFlag::EXPLICIT_BATCH);
    nb::enum_<MemoryPoolType>(m, "MemoryPoolType").value("WORKSPACE", MemoryPoolType::WORKSPACE);
    nb::enum_<BuilderFlag> builder_flag(m, "BuilderFlag");
    for (const FlagName& f : kFlags) builder_flag.value(f.name, f.flag);

    m.def("nptype", &numpy_type, nb::arg("trt_type"));

    nb::class_<Engine>(m, "ICudaEngine")
        .def("__iter__", &Engine::iter)
        .def("__repr__", &Engine::repr)
        .def_prop_ro("num_io_tensors", &Engine::num_io_tensors)
        .def("get_tensor_name", &Engine::tensor_name, nb::arg("index"))
        .def("get_tensor_mode", &Engine::mode, nb::arg("name"))
        .def("get_tensor_dtype", &Engine::dtype, nb::arg("name"))
        .def("get_tensor_shape", &Engine::shape, nb::arg("name"))
        .def_prop_ro("num_optimization_profiles", &Engine::num_profiles)
        .def("get_tensor_profile_shape", &Engine::profile_shape, nb::arg("name"), nb::arg("profile_index"))
        .def("create_execution_context", [](const Engine& e) { return ExecutionContext(e.data()); });

    nb::class_<ExecutionContext>(m, "IExecutionContext")
        .def("get_tensor_shape", &ExecutionContext::shape, nb::arg("name"))
        .def("set_tensor_address", &ExecutionContext::set_address, nb::arg("name"), nb::arg("memory"))
        .def("get_tensor_address", &ExecutionContext::address, nb::arg("name"))
        .def("execute_async_v3", &ExecutionContext::execute, nb::arg("stream_handle"));

    nb::class_<Runtime>(m, "Runtime")
        .def(nb::init<nb::object>(), nb::arg("logger"))
        .def("deserialize_cuda_engine", &deserialize, nb::arg("serialized_engine"));

    nb::class_<Tensor>(m, "ITensor")
        .def_ro("name", &Tensor::name)
        .def_prop_ro("shape", [](const Tensor& t) { return shape_tuple(t.dims); })
        .def_ro("dtype", &Tensor::type);

    nb::class_<Network>(m, "INetworkDefinition")
        .def_prop_ro("num_inputs", &Network::num_inputs)
        .def_prop_ro("num_outputs", &Network::num_outputs)
        .def("get_input", &Network::input, nb::arg("index"))
        .def("get_output", &Network::output, nb::arg("index"));

    nb::class_<OnnxParser>(m, "OnnxParser")
        .def(nb::init<const Network&, nb::object>(), nb::arg("network"), nb::arg("logger"),
             nb::keep_alive<1, 2>())
        .def("parse", &OnnxParser::parse, nb::arg("model"))
        .def_prop_ro("num_errors", &OnnxParser::num_errors)
        .def("get_error", &OnnxParser::error, nb::arg("index"));

    nb::class_<OptimizationProfile>(m, "IOptimizationProfile")
        .def("set_shape", &OptimizationProfile::set_shape, nb::arg("input"), nb::arg("min"), nb::arg("opt"),
             nb::arg("max"));

    nb::class_<BuilderConfig>(m, "IBuilderConfig")
        .def("set_memory_pool_limit", &BuilderConfig::set_memory_pool_limit, nb::arg("pool"),
             nb::arg("pool_size"))
        .def("get_memory_pool_limit", &BuilderConfig::memory_pool_limit, nb::arg("pool"))
        .def(
            "set_flag", [](BuilderConfig& c, BuilderFlag f) { c.flags.insert(f); }, nb::arg("flag"))
        .def(
            "get_flag", [](const BuilderConfig& c, BuilderFlag f) { return c.flags.count(f) != 0; },
            nb::arg("flag"))
        .def("add_optimization_profile", &BuilderConfig::add_profile, nb::arg("profile"))
        .def_prop_ro("num_optimization_profiles", [](const BuilderConfig& c) { return c.profiles.size(); });

    nb::class_<Builder>(m, "Builder")
        .def(nb::init<nb::object>(), nb::arg("logger"))
        .def(
            "create_network", [](const Builder&, std::int64_t) { return Network(); }, nb::arg("flags") = 0)
        .def("create_builder_config", [](const Builder&) { return BuilderConfig(); })
        .def("create_optimization_profile", [](const Builder&) { return OptimizationProfile(); })
        .def_prop_ro("platform_has_fast_fp16", [](const Builder&) { return false; })
        .def_prop_ro("platform_has_fast_int8", [](const Builder&) { return false; })
        .def(
            "build_serialized_network",
            [](const Builder& b, const Network& n, const BuilderConfig& c) {
                return build_engine(b.logger, n, c);
            },
            nb::arg("network"), nb::arg("config"));
}
