// Offline model tools of the upscaling package: reports on PyTorch checkpoints
// and ONNX models, export of a checkpoint to ONNX, and TensorRT engine builders.
//
// The tools print their progress and advice on standard output (parser errors
// on standard error) and leave their result in a file. The libraries they use
// are module attributes, looked up at call time: os, sys, onnx, the spandrel
// add-on `ex_arch`, TensorRT as `trt` (the package's stand-in where the real
// one cannot run), torch and spandrel's ModelDescriptor and ModelLoader.
#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/platform.h"
#include "upscale/convert/tools.h"

namespace nb = nanobind;

namespace {

// Default workspace of both single-mode builders, onnx_to_trt_dynamic_shape and
// onnx_to_trt_fixed_shape. It is only a default: a caller's value replaces it and is tested here
// for being exactly an int, not for its range.
constexpr long long kBuilderWorkspace = 1073741824;    // 1 GiB
// Half of kBuilderWorkspace. onnx_to_trt passes its own workspace on, so a call through the
// dispatcher that leaves the argument out asks for 512 MiB, while a direct call of a builder asks
// for 1 GiB.
constexpr long long kDispatcherWorkspace = 536870912;  // 512 MiB

// Declared parameter types: exactly this type on entry (None where allowed).
enum class Kind { text, integer, tuple, tuple_or_none, dict_or_none };

// One row of a tool's parameter table. def_tool reads each row twice: at definition time for the
// signature and annotation, and at every call for the type check. The name must outlive the
// module's functions because only the pointer is kept; the string literals used below do.
struct Declared {
    const char* name;
    Kind kind;
    // None is a valid object, so a row with nb::none() is an optional parameter whose default is
    // None. Only an empty nb::object, which holds no Python object at all, marks the parameter as
    // required.
    nb::object default_value = nb::object();  // invalid: required
};

// Gives the annotation text for a Kind. The text only informs the reader of the signature; the
// enforcement is in require, so the two switches have to change together when a Kind is added or
// altered.
const char* annotation(Kind kind) {
    switch (kind) {
        case Kind::text:
            return "str";
        case Kind::integer:
            return "int";
        case Kind::tuple:
            return "tuple";
        case Kind::tuple_or_none:
            return "tuple | None";
        case Kind::dict_or_none:
            return "dict | None";
    }
    // Not reached for the five enumerators above. It gives the function a result on the path after
    // the switch, which the language still allows because an enum class variable can hold other
    // values.
    return "";
}

// Checks one argument against its declared row and raises on a mismatch, naming the parameter by
// d.name. There is no fallback case: a Kind added without a case here would fall out of the switch
// and leave its argument unchecked.
void require(nb::handle value, const Declared& d) {
    switch (d.kind) {
        case Kind::text:
            return qv::require_exact(value, d.name, &PyUnicode_Type);
        case Kind::integer:
            // Exact matching matters most here: bool is a subclass of int in Python, so True is
            // refused as a workspace or opset_version instead of passing as 1.
            return qv::require_exact(value, d.name, &PyLong_Type);
        case Kind::tuple:
            // A list is refused, and so is a named tuple, since it is a subclass of tuple. Code
            // behind this check can therefore treat the value as a plain tuple, but its length and
            // item types are still open.
            return qv::require_exact(value, d.name, &PyTuple_Type);
        case Kind::tuple_or_none:
            // The last argument admits None as well. The tool then receives None itself and has to
            // tell it apart from a tuple.
            return qv::require_exact(value, d.name, &PyTuple_Type, true);
        case Kind::dict_or_none:
            return qv::require_exact(value, d.name, &PyDict_Type, true);
    }
}

using Tool = std::function<void(nb::handle module, qv::CallArgs& args)>;

// Defines tool `name` with the declared parameters: each argument is checked
// for its exact type, in order, before the tool runs; the tool returns None.
void def_tool(nb::module_& m, const char* name, const char* doc, const std::vector<Declared>& declared,
              Tool tool) {
    // The two empty lists are the parameters and the annotations; the loop below fills both from
    // the same rows, so the signature cannot drift from the checks made at call time.
    qv::FunctionInfo info{name, "", doc, {}, {}};
    for (const Declared& d : declared) {
        // Table order becomes parameter order, and so the index used in args[i]. Moving a row also
        // moves the index every lambda in def_tools must use.
        info.params.push_back(qv::Param{d.name, d.default_value});
        info.annotations.emplace_back(d.name, annotation(d.kind));
    }
    info.annotations.emplace_back("return", "None");
    // An owning reference, held by the closure below, so the module stays alive as long as the
    // function does. The tools need it because they look up their libraries as attributes of this
    // module.
    nb::object self = nb::borrow(m);
    // Captures are by copy on purpose of lifetime: declared refers to a temporary vector built in
    // the caller's argument list, which is gone once def_tool returns, while this lambda runs at
    // every later call. info is moved from here and must not be used afterwards.
    qv::def(m, std::move(info), [self, declared, tool](qv::CallArgs& args) {
        // All rows are checked before the tool starts, so a wrong type in the last argument is
        // reported before any file is touched. With several wrong arguments the first in table
        // order is the one reported. The loop covers every declared position, so a default must
        // itself fit its Kind.
        for (size_t i = 0; i < declared.size(); ++i) require(args[i], declared[i]);
        tool(self, args);
        return nb::none();
    });
}

// The dynamic-shape builder reads items 0, 1 and 2 of its (minimum, optimum,
// maximum) triples before anything else uses them: a shorter tuple is refused
// up front.
void require_triple(nb::handle value, const char* name) {
    // The callers run after def_tool's type check, so value is exactly a tuple here and taking its
    // length cannot run a user-defined __len__.
    size_t count = nb::len(value);
    // Only a short tuple is stopped: (16, 512) gives count 2 and the message ends in "got 2".
    // Three or more items pass, and neither their types nor their order (minimum up to maximum) is
    // tested here.
    if (count < 3)
        qv::raise_value_error(std::string(name) + " must hold three items (minimum, optimum, maximum), got " +
                              std::to_string(count));
}

// Built by a function rather than kept as a namespace-scope object, so the tuple is created while
// the module initialises, with the interpreter running, and belongs to the parameter table instead
// of living until static destruction. Both tools with dynamic profiles take it from here, which
// keeps their defaults equal.
nb::object size_default() { return nb::make_tuple(16, 512, 2048); }
// Minimum, optimum and maximum are all 1, so by default the batch axis of the profile admits a
// single image per run.
nb::object batch_default() { return nb::make_tuple(1, 1, 1); }

// ---- docstrings --------------------------------------------------------------

const char* const kCheckTorchDoc =
    "Print a report on a PyTorch super-resolution checkpoint.\n"
    "\n"
    "The checkpoint is loaded with spandrel (its extra architectures installed);\n"
    "\".pth\", \".pt\" and \".ckpt\" files are read weights-only, so no code from the\n"
    "file runs. The report on standard output names the architecture, scale,\n"
    "channels, precisions, size requirements, tiling advice and a suggested\n"
    "export shape.\n"
    "\n"
    "Args:\n"
    "    model_path: path of the checkpoint, exactly a str.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: nothing exists at `model_path`.\n"
    "    ValueError: `model_path` is not a regular file of non-zero size, or it\n"
    "        changes while it is read.\n"
    "    RuntimeError: spandrel or PyTorch cannot load the checkpoint, it is empty\n"
    "        or truncated, or its tensors claim more weights than it holds, or\n"
    "        its container is not as torch.save or safetensors write it (zip\n"
    "        records not stored once, a safetensors header beyond its data), or\n"
    "        its network would pass the memory budget of its size, or it holds no\n"
    "        dict, or it nests containers more than 1000 deep, or a key of the\n"
    "        state dict spandrel's detection reads is not text, or a number in a\n"
    "        key name of it (or of the dicts ESRGAN's loader unwraps from it)\n"
    "        passes 4 times its entries (and 1024), or the load takes more\n"
    "        processor time than 5 s plus 1 s per MiB of the file, or no\n"
    "        architecture spandrel knows matches it (\"Failed to load PyTorch\n"
    "        model: ...\"; the original error, a ValueError or spandrel's\n"
    "        UnsupportedModelError naming the checkpoint, is its context).\n"
    "    TypeError: `model_path` is not exactly a str.\n";

const char* const kCheckOnnxDoc =
    "Print a report on an ONNX model's inputs and outputs.\n"
    "\n"
    "Lists each input and output with its element type and shape, marks the\n"
    "dynamic axes with hints on typical ranges, and prints TensorRT profile\n"
    "advice on standard output.\n"
    "\n"
    "Args:\n"
    "    model_path: path of the ONNX file, exactly a str.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: nothing exists at `model_path`.\n"
    "    ValueError: `model_path` is not a regular file of non-zero size, or holds\n"
    "        more than 2 GiB - 1 bytes (protobuf's limit), or the model refers to\n"
    "        external data outside its folder.\n"
    "    RuntimeError: ONNX cannot load the file, or its tensors claim more\n"
    "        bytes of external data than its data files hold (\"Failed to load\n"
    "        ONNX model: ...\"; the original error is its context).\n"
    "    TypeError: `model_path` is not exactly a str.\n";

// The signature shows None for input_shape and dynamic_axes; the (1, 3, 128, 128) shape and the
// dynamic axes named in this text are chosen by the tool after it receives None. A change of those
// fallbacks needs an edit here, since the table in def_tools does not hold them.
const char* const kTorchToOnnxDoc =
    "Export a PyTorch super-resolution checkpoint to an ONNX file.\n"
    "\n"
    "The checkpoint is loaded as check_torch_model loads it, moved to `device` and\n"
    "traced on a random input under automatic casting to `precision`; the ONNX\n"
    "file has one input \"input\" and one output \"output\" (N, C, H, W) float32 and\n"
    "holds its weights inside. Progress goes to standard output.\n"
    "\n"
    "Args:\n"
    "    model_path: path of the checkpoint, exactly a str.\n"
    "    onnx_path: path of the ONNX file to write, exactly a str.\n"
    "    input_shape: example input (N, C, H, W), exactly a tuple, or None for\n"
    "        (1, 3, 128, 128). Given alone, the export has fixed axes.\n"
    "    dynamic_axes: torch.onnx.export's dynamic_axes dict, or None; with\n"
    "        input_shape also None, batch, height and width of both tensors are\n"
    "        dynamic.\n"
    "    opset_version: ONNX opset, exactly an int.\n"
    "    precision: \"fp32\", \"fp16\" or \"bf16\" (the automatic-casting type; any\n"
    "        other text acts as \"fp32\").\n"
    "    device: PyTorch device of the export, such as \"cuda\" (default) or \"cpu\";\n"
    "        pass \"cpu\" on a machine without CUDA.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: the checkpoint does not exist.\n"
    "    ValueError: `model_path` is not a regular file of non-zero size; the\n"
    "        checkpoint is empty or truncated, or its tensors claim more weights\n"
    "        than it holds (refused before any network is built); a zip\n"
    "        checkpoint's records are not each stored once inside the file, as\n"
    "        torch.save writes them, or it is a TorchScript archive; a\n"
    "        safetensors header is longer than the tensor data it indexes (and\n"
    "        than 1 MiB) or than the file (refused before a library reads it);\n"
    "        building its network would allocate more than 8 times the\n"
    "        checkpoint's bytes plus 128 MiB (refused before the operation that\n"
    "        would pass it); it holds no dict; it nests containers more than 1000\n"
    "        deep (refused before PyTorch unpickles it); a key of the state dict\n"
    "        spandrel's detection reads is not text, or a number in a key name of\n"
    "        it (or of the dicts ESRGAN's loader unwraps from it) passes 4 times\n"
    "        its entries (and 1024); the load takes more processor time than 5 s\n"
    "        plus 1 s per MiB of the file; spandrel fails on its state dict,\n"
    "        damaged or partial (\"... holds a state dict spandrel could not build\n"
    "        a network from: ...\", spandrel's error is the cause).\n"
    "    spandrel's UnsupportedModelError: no architecture spandrel knows matches\n"
    "        the state dict (the message names the checkpoint).\n"
    "    RuntimeError: PyTorch refuses the device or the export (the failure is\n"
    "        printed first, with advice for fp16 problems).\n"
    "    TypeError: an argument is not of its exact type.\n"
    "\n"
    "Example:\n"
    "    >>> torch_to_onnx(\"x4.pth\", \"x4.onnx\", device=\"cpu\")   # dynamic 128 x 128\n"
    "    >>> torch_to_onnx(\"x4.pth\", \"x4_256.onnx\", input_shape=(1, 3, 256, 256),\n"
    "    ...               device=\"cpu\")\n";

const char* const kDynamicDoc =
    "Build a TensorRT engine with one optimization profile from an ONNX model.\n"
    "\n"
    "Dynamic axes of the first input take the profile (minimum, optimum, maximum):\n"
    "the batch axis from batch_requirements, a channel axis (1, 3, 4), every\n"
    "other dynamic axis from size_requirements. Progress, and advice on failure,\n"
    "go to standard output. Engines whose input is dynamic run on TensorRT; the\n"
    "package's upscaler runners need fixed-shape engines (onnx_to_trt_fixed_shape).\n"
    "\n"
    "Args:\n"
    "    onnx_path: path of the ONNX model, exactly a str.\n"
    "    engine_path: path of the engine file to write, exactly a str.\n"
    "    precision: \"fp16\", \"bf16\" or \"int8\" where the GPU supports it; anything\n"
    "        else (or an unsupported one) builds with TF32.\n"
    "    workspace: builder workspace in bytes, exactly an int.\n"
    "    size_requirements: (minimum, optimum, maximum) height and width, exactly\n"
    "        a tuple of three ints.\n"
    "    batch_requirements: (minimum, optimum, maximum) batch size, likewise.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: the ONNX file does not exist.\n"
    "    RuntimeError: the model cannot be parsed (the parser's errors go to\n"
    "        standard error), the build fails, or the engine cannot be saved.\n"
    "    ValueError: a requirements tuple holds fewer than three items;\n"
    "        `onnx_path` is not a regular file of non-zero size, or holds more\n"
    "        than 2 GiB - 1 bytes (protobuf's limit).\n"
    "    TypeError: an argument is not of its exact type.\n";

const char* const kFixedDoc =
    "Build a TensorRT engine for one fixed input shape from an ONNX model.\n"
    "\n"
    "The model's first input is rewritten to `fixed_shape` (the rewritten model is\n"
    "checked; a failed check is only reported) and built without a profile. The\n"
    "upscaler runners (TrtUpscaler) take such engines. Progress goes to standard\n"
    "output.\n"
    "\n"
    "Args:\n"
    "    onnx_path: path of the ONNX model, exactly a str.\n"
    "    engine_path: path of the engine file to write, exactly a str.\n"
    "    fixed_shape: the input shape (N, C, H, W), exactly a tuple of ints.\n"
    "    precision: \"fp16\" or \"int8\" where the GPU supports it; anything else\n"
    "        builds in FP32.\n"
    "    workspace: builder workspace in bytes, exactly an int.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: the ONNX file does not exist.\n"
    "    RuntimeError: the model cannot be parsed (the parser's errors go to\n"
    "        standard error), the build fails, or the engine cannot be saved.\n"
    "    ValueError: `onnx_path` is not a regular file of non-zero size, or holds\n"
    "        more than 2 GiB - 1 bytes (protobuf's limit), or the model refers to\n"
    "        external data outside its folder.\n"
    "    TypeError: an argument is not of its exact type.\n";

const char* const kDispatchDoc =
    "Build a TensorRT engine from an ONNX model: fixed shape or dynamic.\n"
    "\n"
    "With input_shape the module's onnx_to_trt_fixed_shape builds the engine,\n"
    "else onnx_to_trt_dynamic_shape with the requirements; a failure is printed\n"
    "with a suggestion to try the other mode and raised again unchanged.\n"
    "\n"
    "Args:\n"
    "    onnx_path: path of the ONNX model, exactly a str.\n"
    "    engine_path: path of the engine file to write, exactly a str.\n"
    "    input_shape: (N, C, H, W), exactly a tuple, for a fixed-shape engine; None\n"
    "        for a dynamic one.\n"
    "    precision: as the chosen builder takes it.\n"
    "    workspace: builder workspace in bytes, exactly an int.\n"
    "    size_requirements: (minimum, optimum, maximum) for the dynamic builder.\n"
    "    batch_requirements: (minimum, optimum, maximum) for the dynamic builder.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    The chosen builder's errors; TypeError for an argument that is not of its\n"
    "    exact type.\n"
    "\n"
    "Example:\n"
    "    >>> onnx_to_trt(\"x4.onnx\", \"x4.engine\",\n"
    "    ...             input_shape=(1, 3, 128, 128))  # for TrtUpscaler\n";

// Registers the six tools. Each lambda captures nothing and only maps argument positions to the
// function in convert that does the work. All a[i] have the same C++ type, so the compiler will
// not notice a swapped or shifted index: check the numbers against the table whenever a row
// changes.
void def_tools(nb::module_& m) {
    def_tool(m, "check_torch_model", kCheckTorchDoc, {{"model_path", Kind::text}},
             [](nb::handle self, qv::CallArgs& a) { convert::check_torch_model(self, a[0]); });
    def_tool(m, "check_onnx_model", kCheckOnnxDoc, {{"model_path", Kind::text}},
             [](nb::handle self, qv::CallArgs& a) { convert::check_onnx_model(self, a[0]); });
    // The first two rows have no default and are required; the other five may be left out.
    // Precision is tested only for being a str, so an unknown word reaches the tool, which the
    // docstring says treats it as "fp32".
    def_tool(m, "torch_to_onnx", kTorchToOnnxDoc,
             {{"model_path", Kind::text},
              {"onnx_path", Kind::text},
              {"input_shape", Kind::tuple_or_none, nb::none()},
              {"dynamic_axes", Kind::dict_or_none, nb::none()},
              {"opset_version", Kind::integer, nb::int_(20)},
              {"precision", Kind::text, nb::str("fp32")},
              {"device", Kind::text, nb::str("cuda")}},
             [](nb::handle self, qv::CallArgs& a) {
                 // The braces fill the tool's parameter object by position, in table order: a[2]
                 // is input_shape, a[3] dynamic_axes, a[6] device.
                 convert::torch_to_onnx(self, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
             });
    def_tool(m, "onnx_to_trt_dynamic_shape", kDynamicDoc,
             {{"onnx_path", Kind::text},
              {"engine_path", Kind::text},
              {"precision", Kind::text, nb::str("fp16")},
              {"workspace", Kind::integer, nb::int_(kBuilderWorkspace)},
              {"size_requirements", Kind::tuple, size_default()},
              {"batch_requirements", Kind::tuple, batch_default()}},
             [](nb::handle self, qv::CallArgs& a) {
                 // Indices 4 and 5 are the fifth and sixth rows of the table above. Both lengths
                 // are tested before the builder is entered, so a short tuple costs no model load;
                 // if both are short, size_requirements is the one reported.
                 require_triple(a[4], "size_requirements");
                 require_triple(a[5], "batch_requirements");
                 convert::onnx_to_trt_dynamic_shape(self, {a[0], a[1], a[2], a[3], a[4], a[5]});
             });
    // fixed_shape comes third here, where the dynamic builder has precision. A positional third
    // argument therefore does not carry over between the two: "fp16" in this place raises a
    // TypeError because it is not a tuple.
    def_tool(m, "onnx_to_trt_fixed_shape", kFixedDoc,
             {{"onnx_path", Kind::text},
              {"engine_path", Kind::text},
              {"fixed_shape", Kind::tuple, nb::make_tuple(1, 3, 512, 512)},
              {"precision", Kind::text, nb::str("fp16")},
              {"workspace", Kind::integer, nb::int_(kBuilderWorkspace)}},
             [](nb::handle self, qv::CallArgs& a) {
                 convert::onnx_to_trt_fixed_shape(self, {a[0], a[1], a[2], a[3], a[4]});
             });
    // input_shape selects the mode, so its default of None means a dynamic engine. The two
    // requirement rows matter only in that mode, yet their types are checked in both: a list for
    // size_requirements is refused even when input_shape is given.
    def_tool(m, "onnx_to_trt", kDispatchDoc,
             {{"onnx_path", Kind::text},
              {"engine_path", Kind::text},
              {"input_shape", Kind::tuple_or_none, nb::none()},
              {"precision", Kind::text, nb::str("fp16")},
              {"workspace", Kind::integer, nb::int_(kDispatcherWorkspace)},
              {"size_requirements", Kind::tuple, size_default()},
              {"batch_requirements", Kind::tuple, batch_default()}},
             [](nb::handle self, qv::CallArgs& a) {
                 // The triples go on without a length test at this point, unlike in the dynamic
                 // builder's own lambda. The module handle goes with them, and through it the
                 // dispatcher can reach the builders as module attributes.
                 convert::onnx_to_trt(self, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
             });
}

}  // namespace

QV_MODULE(convert, m) {
    qv::init_module(m);
    qv::import_module(m, "os");
    qv::import_module(m, "sys");
    qv::import_module(m, "onnx");
    // Stored by hand because the attribute name differs from the package's name. A missing package
    // raises here and the import of this module fails, even for a caller who wants only the ONNX
    // or TensorRT tools.
    m.attr("ex_arch") = nb::module_::import_("spandrel_extra_arches");
    m.attr("trt") = qv::import_tensorrt(m);
    qv::import_module(m, "torch");
    qv::import_from(m, "spandrel", {"ModelDescriptor", "ModelLoader"});
    // Comes after the imports, so a failed import ends the initialisation before any tool is
    // defined. The tools capture the module, not the libraries, and so see an attribute that is
    // replaced later.
    def_tools(m);
    // doctest reads this mapping for additional examples; an empty dict adds none. The examples in
    // the docstrings name model files that a test run would not have.
    m.attr("__test__") = nb::dict();
}
