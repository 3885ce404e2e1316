// TensorRT engine builders: the dynamic-shape builder with one optimization
// profile, the fixed-shape builder over a rewritten ONNX input, and the
// dispatcher between them.
#include <string>
#include <vector>

#include "qv/plumbing/checks.h"
#include "qv/plumbing/console.h"
#include "qv/plumbing/context.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/paths.h"
#include "qv/runtime/models.h"
#include "upscale/convert/tools.h"

namespace convert {

namespace {

using qv::Line;
using qv::print_out;

void say(const char* text) { print_out(Line(text)); }

// ---- files ------------------------------------------------------------------------

nb::object open_file(nb::handle path, const char* mode) {
    // Goes through Python's own `open`, so `path` may be anything that function accepts, and a
    // failure arrives as the usual Python exception.
    return nb::module_::import_("builtins").attr("open")(path, mode);
}

// `with open(path, "wb") as f: f.write(data)`, then the file must exist.
void save_engine(nb::handle module, nb::handle path, nb::handle data) {
    // "wb" empties an existing file as soon as it is opened. Both builders therefore call this
    // only once they hold the finished engine bytes, so a failed build leaves an earlier engine at
    // that path untouched.
    nb::object file = open_file(path, "wb");
    qv::with_context(file, [&] { file.attr("write")(data); });
    if (!qv::truth(module.attr("os").attr("path").attr("exists")(path)))
        qv::raise_with_path(PyExc_RuntimeError, "Failed to save TensorRT engine to ", path);
}

// Divides twice by 1024 with Python integers, rounding down: 1073741824 gives 1048576 and then
// 1024, while 1572864 gives 1536 and then 1. Used for printed text only; TensorRT receives the
// workspace value unconverted.
nb::object whole_mib(nb::handle bytes) {
    nb::object kib = nb::int_(1024);
    return nb::borrow(bytes).floor_div(kib).floor_div(kib);
}

// The model at `onnx_path`, checked, with its external data read from the
// file's real folder and brought into its bytes: what both builders parse.
qv::runtime::CheckedModel model_with_data(nb::handle onnx_path) {
    return qv::runtime::inline_external_data(qv::runtime::checked_onnx_model_file(onnx_path, "onnx_path"));
}

// ---- TensorRT objects ---------------------------------------------------------------

struct Session {
    // The TensorRT module is kept beside the objects made from it because the helpers below look
    // up its enums through the session. Members are released in reverse order of declaration, so
    // the parser goes before the network, the builder and the logger it was made from.
    nb::object trt, logger, builder, network, parser;
};

// Logger at warning severity, builder, explicit-batch network and ONNX parser.
Session open_session(nb::handle module) {
    Session s;
    s.trt = module.attr("trt");
    s.logger = s.trt.attr("Logger")(s.trt.attr("Logger").attr("WARNING"));
    s.builder = s.trt.attr("Builder")(s.logger);
    // The creation flags form a bit mask in which an enum member's number is its bit position. The
    // member is converted to its integer here and the mask is made by shifting 1 by it; passing
    // the number itself would select other bits.
    nb::object explicit_batch = nb::int_(s.trt.attr("NetworkDefinitionCreationFlag").attr("EXPLICIT_BATCH"));
    s.network = s.builder.attr("create_network")(nb::int_(1) << explicit_batch);
    // The parser is bound to this network: `parse` fills `s.network`, so the network's inputs can
    // be asked for only after a successful parse.
    s.parser = s.trt.attr("OnnxParser")(s.network, s.logger);
    return s;
}

// Parses the model; on failure every parser error goes to standard error and
// RuntimeError `message` is raised.
void parse(const Session& s, nb::handle data, const char* message) {
    if (qv::truth(s.parser.attr("parse")(data))) return;
    // The count is read once, after the failed parse, and the errors are fetched by index 0 to
    // count - 1. All of them are printed before the raise, since the exception itself carries only
    // `message`.
    long long count = qv::index_value(nb::int_(s.parser.attr("num_errors")));
    for (long long i = 0; i < count; ++i) qv::print_err(s.parser.attr("get_error")(i));
    qv::raise_runtime_error(message);
}

// Starts the configuration for both builders. The workspace limit goes in as given, in bytes; the
// precision flag and, for dynamic inputs, the optimization profile are added by the callers
// afterwards.
nb::object builder_config(const Session& s, nb::handle workspace) {
    nb::object config = s.builder.attr("create_builder_config")();
    config.attr("set_memory_pool_limit")(s.trt.attr("MemoryPoolType").attr("WORKSPACE"), workspace);
    return config;
}

// Python equality with the exact text, so case matters: "FP16" does not match "fp16".
bool is(nb::handle precision, const char* text) { return precision.equal(nb::str(text)); }

// `capability` is the name of a builder attribute that is read, not called, such as
// platform_has_fast_fp16.
bool capable(const Session& s, const char* capability) { return qv::truth(s.builder.attr(capability)); }

void set_flag(const Session& s, nb::handle config, const char* flag) {
    config.attr("set_flag")(s.trt.attr("BuilderFlag").attr(flag));
}

// ---- dynamic-shape builder ----------------------------------------------------------

// The request's precision, or TF32 when the text is not one with a flag or the
// GPU lacks the capability (BF16 is gated by fast FP16).
void set_dynamic_precision(const Session& s, nb::handle config, nb::handle precision) {
    // Each `return` leaves after setting its flag, so exactly one of the four flags is set. "int8"
    // on a GPU without fast INT8 fails all three tests and ends at TF32, as "fp32" does.
    if (is(precision, "fp16") && capable(s, "platform_has_fast_fp16")) return set_flag(s, config, "FP16");
    if (is(precision, "bf16") && capable(s, "platform_has_fast_fp16")) return set_flag(s, config, "BF16");
    if (is(precision, "int8") && capable(s, "platform_has_fast_int8")) return set_flag(s, config, "INT8");
    set_flag(s, config, "TF32");
}

// Indexes the three entries directly. The dynamic builder prints both triples before it opens a
// session, so a tuple with fewer than three entries fails here, ahead of any TensorRT work.
void print_requirements(const char* label, nb::handle triple) {
    print_out(Line(label) << "min=" << triple[0] << ", opt=" << triple[1] << ", max=" << triple[2]);
}

// The input's sizes in axis order, -1 marking a dynamic one, and the positions of those -1
// entries. A shape of (-1, 3, -1, -1) gives [-1, 3, -1, -1] and [0, 2, 3].
struct InputAxes {
    nb::list shape_list;
    nb::list dynamic_dims;
};

InputAxes read_input_axes(nb::handle shape) {
    InputAxes axes;
    // Length and items are read through Python's sequence protocol, because the shape is
    // TensorRT's own object and the printout and set_profile need a plain list.
    Py_ssize_t length = nb::len(shape);
    for (Py_ssize_t i = 0; i < length; ++i) {
        nb::object dim = shape[nb::int_(i)];
        axes.shape_list.append(dim);
        if (dim.equal(nb::int_(-1))) axes.dynamic_dims.append(i);
    }
    return axes;
}

// Minimum, optimum and maximum shapes by the axis rule: known sizes stay, a
// dynamic batch axis takes the batch triple, a dynamic channel axis (1, 3, 4)
// and every further dynamic axis the size triple.
void set_profile(nb::handle config, nb::handle profile, nb::handle input_name, const InputAxes& axes,
                 const DynamicBuild& build) {
    // All three triples are in the order minimum, optimum, maximum, so one index k selects the
    // same role in each of them and in `shapes`.
    std::vector<nb::object> size = qv::unpack(build.size_requirements, 3);
    std::vector<nb::object> batch = qv::unpack(build.batch_requirements, 3);
    std::vector<nb::object> channel = {nb::int_(1), nb::int_(3), nb::int_(4)};
    nb::list shapes[3];
    Py_ssize_t index = 0;
    for (nb::handle dim : axes.shape_list) {
        bool dynamic = dim.equal(nb::int_(-1));
        // The triple is chosen by position alone, never by an axis name. With batch (1, 1, 4) and
        // size (64, 512, 1024), an input of (-1, 3, -1, -1) gives minimum (1, 3, 64, 64), optimum
        // (1, 3, 512, 512) and maximum (4, 3, 1024, 1024).
        const std::vector<nb::object>& triple = index == 0 ? batch : index == 1 ? channel : size;
        // Left null for a dynamic axis, which is harmless because the append below then takes the
        // triple's entry. A known size goes unchanged into all three shapes.
        nb::object static_dim = dynamic ? nb::object() : nb::object(nb::int_(dim));
        for (int k = 0; k < 3; ++k) shapes[k].append(dynamic ? triple[k] : static_dim);
        ++index;
    }
    nb::tuple min_shape(shapes[0]), opt_shape(shapes[1]), max_shape(shapes[2]);
    say("Optimization profile set:");
    print_out(Line("  Min shape: ") << min_shape);
    print_out(Line("  Opt shape: ") << opt_shape);
    print_out(Line("  Max shape: ") << max_shape);
    // The shapes are tied to the input by its name in the parsed network, and they are set before
    // the profile is handed to the configuration.
    profile.attr("set_shape")(input_name, min_shape, opt_shape, max_shape);
    config.attr("add_optimization_profile")(profile);
}

// A substring search with lower-case keywords, so the caller has to lower the text first:
// "ForeignNode" in a TensorRT message matches only as "foreignnode". One hit is enough to choose
// the transformer advice.
bool names_transformer_operation(nb::handle error_msg) {
    for (const char* keyword : {"transpose", "reshape", "gather", "attention", "foreignnode"})
        if (qv::truth(error_msg.attr("__contains__")(keyword))) return true;
    return false;
}

void print_transformer_advice() {
    say("\n🔍 DETECTED: Transformer/Attention model incompatibility");
    say("   Your model appears to use Transformer operations (DAT, SwinIR, etc.)");
    say("   that are not well supported by TensorRT.");
    say("\n✅ RECOMMENDED SOLUTIONS:");
    say("   1. 🚀 Use PyTorch inference instead (fastest option):");
    say("      - Load model with spandrel and use model_desc(image)");
    say("   2. 📦 Try ONNX Runtime for inference:");
    say("      - onnxruntime-gpu provides good performance");
    say("   3. 🔄 Convert to simpler architecture:");
    say("      - Try ESRGAN, RealESRGAN, or EDSR models");
    say("      - These CNN-based models work better with TensorRT");
}

// Continues under the heading that build_with_advice prints. The workspace is passed along so that
// the second suggestion can name the current limit in MB.
void print_general_advice(nb::handle workspace) {
    say("   1. Try using onnx_to_trt_fixed_shape() with a fixed input size");
    print_out(Line("   2. Reduce workspace size further (current: ") << whole_mib(workspace) << "MB)");
    say("   3. Try FP32 precision instead of FP16");
    say("   4. Check if model operations are supported by TensorRT");
    say("   5. Consider using smaller size_requirements:");
    say("      - size_requirements=(64, 128, 256)");
    say("      - Or fixed shape like (1, 3, 256, 256)");
}

// Builds the engine; a failure prints the troubleshooting advice and raises
// RuntimeError with the failure as its context.
nb::object build_with_advice(const Session& s, nb::handle config, nb::handle workspace) {
    try {
        nb::object engine_bytes = s.builder.attr("build_serialized_network")(s.network, config);
        // Raised inside the try block, so a build that returns None gets the same advice and the
        // same wrapping as one that throws.
        if (engine_bytes.is_none()) qv::raise_runtime_error("Engine build failed - no bytes returned");
        return engine_bytes;
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception; they pass through
        // unchanged, without advice or wrapping.
        if (!e.matches(PyExc_Exception)) throw;
        // The error's text is taken once and serves three uses: the printed line, the keyword
        // search and the message of the new error.
        nb::str error_text = qv::text_of(e.value());
        print_out(Line("❌ TensorRT engine build failed: ") << error_text);
        say("\n💡 Troubleshooting suggestions:");
        if (names_transformer_operation(error_text.attr("lower")()))
            print_transformer_advice();
        else
            print_general_advice(workspace);
        // The new message repeats the original text, so a caller who sees only the RuntimeError
        // still learns the cause.
        Line failure("TensorRT build failed. See suggestions above. Error: ");
        qv::raise_in_context(e, PyExc_RuntimeError, (failure << error_text).text());
    }
}

// ---- fixed-shape builder ------------------------------------------------------------

// The input's dimensions as the printout shows them: the size, or -1 for a
// symbolic or unset one.
nb::list original_shape(nb::handle input_info) {
    nb::list shape;
    for (nb::handle dim : input_info.attr("type").attr("tensor_type").attr("shape").attr("dim")) {
        // Protobuf reads an unset dim_value as 0, so symbolic and unset dimensions both fail the
        // test below. Dimensions "batch", 3 and an empty one are shown as [-1, 3, -1].
        nb::object value = dim.attr("dim_value");
        shape.append(value > nb::int_(0) ? value : nb::object(nb::int_(-1)));
    }
    return shape;
}

// Changes the parsed model in place. The new rank is simply the length of `fixed_shape`; it is not
// compared with the rank the model declared.
void fix_input_shape(nb::handle input_info, nb::handle fixed_shape) {
    nb::object tensor_type = input_info.attr("type").attr("tensor_type");
    // Without clearing, the new dimensions would be appended after the old ones: a four-axis input
    // would end up with eight. Clearing also drops the symbolic names.
    tensor_type.attr("ClearField")("shape");
    for (nb::handle item : fixed_shape) {
        nb::object value = nb::int_(item);
        tensor_type.attr("shape").attr("dim").attr("add")().attr("dim_value") = value;
    }
}

// A failed check is reported and the build goes on with the rewritten model
// (serialized).
void check_rewritten(nb::handle onnx, nb::handle model) {
    try {
        // `model` is the serialized bytes here, which the ONNX checker accepts as well as a parsed
        // model.
        onnx.attr("checker").attr("check_model")(model);
        say("✓ Modified ONNX model is valid");
    } catch (nb::python_error& e) {
        // Only ordinary exceptions are reduced to a warning; an interrupt still stops the build.
        if (!e.matches(PyExc_Exception)) throw;
        print_out(Line("⚠ ONNX model validation warning: ") << e.value());
    }
}

// Unlike the dynamic builder there is no fallback flag: "bf16", "fp32" or a precision the GPU
// lacks sets nothing and leaves the configuration's default precision.
void set_fixed_precision(const Session& s, nb::handle config, nb::handle precision) {
    if (is(precision, "fp16") && capable(s, "platform_has_fast_fp16")) return set_flag(s, config, "FP16");
    if (is(precision, "int8") && capable(s, "platform_has_fast_int8")) return set_flag(s, config, "INT8");
}

// ---- dispatcher ---------------------------------------------------------------------

// Runs `build`; a failure prints the three lines of `hints` (the first with the
// error's text) and propagates unchanged.
template <class Build>
void announced(Build build, const char* failure, const char* suggestion, const char* instruction) {
    try {
        build();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_out(Line(failure) << e.value());
        say(suggestion);
        say(instruction);
        // A bare `throw` passes on the very same exception, so the caller sees the builder's own
        // error type, message and context; only the printed hints are added.
        throw;
    }
}

}  // namespace

// The order is fixed by what each step needs: the input's name and shape exist only once the model
// is parsed into the network, the profile needs both, and the configuration has to be complete
// before the build.
void onnx_to_trt_dynamic_shape(nb::handle module, const DynamicBuild& build) {
    print_out(Line("Building TensorRT engine for upscale model from ONNX model: ") << build.onnx_path);
    say("⚠️  WARNING: Transformer-based upscale models may not be compatible with TensorRT");
    print_requirements("Size requirements: ", build.size_requirements);
    print_requirements("Batch requirements: ", build.batch_requirements);
    Session s = open_session(module);
    // The checked model is a temporary that lives until this statement ends: long enough for the
    // parse, and gone before the long build starts.
    parse(s, model_with_data(build.onnx_path).bytes(), "Failed to parse the ONNX model");
    nb::object config = builder_config(s, build.workspace);
    set_dynamic_precision(s, config, build.precision);
    nb::object profile = s.builder.attr("create_optimization_profile")();
    nb::object input_tensor = s.network.attr("get_input")(0);
    nb::object input_name = input_tensor.attr("name");
    print_out(Line("Input tensor name: ") << input_name);
    print_out(Line("Input tensor shape: ") << input_tensor.attr("shape"));
    InputAxes axes = read_input_axes(input_tensor.attr("shape"));
    print_out(Line("Shape list: ") << axes.shape_list);
    print_out(Line("Dynamic dimensions detected at axes: ") << axes.dynamic_dims);
    // A fully static input is built without any profile; the one created above is then never added
    // to the configuration.
    if (nb::len(axes.dynamic_dims) == 0)
        say("No dynamic dimensions found - no optimization profile needed");
    else
        set_profile(config, profile, input_name, axes, build);
    say("Building TensorRT engine... This may take several minutes.");
    nb::object engine_bytes = build_with_advice(s, config, build.workspace);
    save_engine(module, build.engine_path, engine_bytes);
    print_out(Line("✅ TensorRT upscale engine saved to: ") << build.engine_path);
}

// Rewrites the first graph input to the given shape before TensorRT sees the model, so the network
// it parses has a static input and needs no profile. The session is opened only after the rewrite.
void onnx_to_trt_fixed_shape(nb::handle module, const FixedBuild& build) {
    print_out(Line("Building TensorRT engine with fixed shape from ONNX model: ") << build.onnx_path);
    print_out(Line("Fixed input shape: ") << build.fixed_shape);
    nb::object onnx = module.attr("onnx");
    nb::object model = parse_onnx(onnx, model_with_data(build.onnx_path));
    nb::object input_info = model.attr("graph").attr("input")[0];
    print_out(Line("Original ONNX input shape: ") << original_shape(input_info));
    fix_input_shape(input_info, build.fixed_shape);
    print_out(Line("Modified ONNX input to fixed shape: ") << build.fixed_shape);
    // From here on the model is its bytes alone: the parsed copy of its weights goes.
    nb::object data = model.attr("SerializeToString")();
    // `input_info` is a part of the parsed model and can keep it alive, so both references are
    // dropped. This has to follow the serialization, which is the last use of the parsed form.
    input_info.reset();
    model.reset();
    check_rewritten(onnx, data);
    Session s = open_session(module);
    parse(s, data, "Failed to parse the modified ONNX model");
    nb::object input_tensor = s.network.attr("get_input")(0);
    print_out(Line("TensorRT input tensor name: ") << input_tensor.attr("name"));
    print_out(Line("TensorRT input shape: ") << input_tensor.attr("shape"));
    nb::object config = builder_config(s, build.workspace);
    set_fixed_precision(s, config, build.precision);
    say("Using fixed shape - no optimization profile required");
    // No troubleshooting advice here: an error propagates as it is, and the dispatcher adds its
    // own hints when the call came through it.
    nb::object engine_bytes = s.builder.attr("build_serialized_network")(s.network, config);
    // Checked before saving, so that a None result never gets as far as opening the engine file.
    if (engine_bytes.is_none()) qv::raise_runtime_error("Engine build failed");
    save_engine(module, build.engine_path, engine_bytes);
    print_out(Line("✅ TensorRT engine with fixed shape saved to: ") << build.engine_path);
}

void onnx_to_trt(nb::handle module, const Conversion& c) {
    print_out(Line("Converting ONNX to TensorRT: ") << c.onnx_path << " → " << c.engine_path);
    // Only None selects the dynamic mode; an empty tuple still counts as a fixed shape.
    bool fixed = !c.input_shape.is_none();
    if (fixed) {
        print_out(Line("🔒 Using FIXED shape mode: ") << c.input_shape);
        say("⚠️  WARNING: Fixed shape may not work with Transformer-based models");
        announced(
            [&] {
                // Calls the builder through the module's attribute and not the C++ function
                // directly, so a Python-side replacement of it takes effect. The keyword names
                // must stay those the module function accepts.
                module.attr("onnx_to_trt_fixed_shape")(
                    nb::arg("onnx_path") = c.onnx_path, nb::arg("engine_path") = c.engine_path,
                    nb::arg("fixed_shape") = c.input_shape, nb::arg("precision") = c.precision,
                    nb::arg("workspace") = c.workspace);
            },
            "\n❌ Fixed shape conversion failed: ", "💡 Suggestion: Try dynamic shape mode instead",
            "   Remove input_shape parameter or set it to None");
    } else {
        say("🔄 Using DYNAMIC shape mode");
        say("⚠️  WARNING: Transformer-based models may not be compatible with TensorRT");
        announced(
            [&] {
                // The size and batch requirements are passed on only in this mode; the fixed mode
                // ignores them.
                module.attr("onnx_to_trt_dynamic_shape")(
                    nb::arg("onnx_path") = c.onnx_path, nb::arg("engine_path") = c.engine_path,
                    nb::arg("precision") = c.precision, nb::arg("workspace") = c.workspace,
                    nb::arg("size_requirements") = c.size_requirements,
                    nb::arg("batch_requirements") = c.batch_requirements);
            },
            "\n❌ Dynamic shape conversion failed: ", "💡 Suggestion: Try fixed shape mode instead",
            "   Use input_shape=(1, 3, 512, 512) for example");
    }
    // Reached only when the build succeeded, since `announced` rethrows every failure.
    say("\n✅ TensorRT conversion completed successfully!");
    print_out(Line("   Engine saved to: ") << c.engine_path);
    print_out(Line("   Mode: ") << (fixed ? "Fixed" : "Dynamic") << " shape");
    print_out(Line("   Precision: ") << c.precision);
    print_out(Line("   Workspace: ") << whole_mib(c.workspace) << "MB");
}

}  // namespace convert
