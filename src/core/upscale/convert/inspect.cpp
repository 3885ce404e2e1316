// Reports on a PyTorch checkpoint and on an ONNX model.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv/plumbing/checks.h"
#include "qv/plumbing/console.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/paths.h"
#include "qv/runtime/models.h"
#include "upscale/convert/tools.h"

namespace convert {

namespace {

using qv::Line;
using qv::print_out;

void say(const char* text) { print_out(Line(text)); }

// Follows Python truth, so None, 0 and empty values count as unsupported.
const char* mark(nb::handle value) { return qv::truth(value) ? "✅" : "❌"; }

// True for a directory as well; whether the path is a readable regular file is settled later, when
// the file is read.
bool path_exists(nb::handle module, nb::handle path) {
    return qv::truth(module.attr("os").attr("path").attr("exists")(path));
}

// ---- checkpoint report --------------------------------------------------------------

// ((size - 1) // step + 1) * step: `size` rounded up to a multiple of `step` (> 1).
long long round_up(long long size, long long step) { return ((size - 1) / step + 1) * step; }

// The initial values are the limits used when the model asks for nothing stricter: a lower bound
// of 64 and a practical upper bound of 4096 pixels.
struct SizeAdvice {
    long long min_size = 64;
    std::vector<long long> valid_optimal;
    long long max_size = 4096;
};

// Fits the usual sizes to the model's constraints. For a minimum of 100 and a multiple of 48, the
// lower bound becomes 144, the optimal sizes 528, 768 and 1056, and the upper bound 4080.
SizeAdvice size_advice(long long minimum, long long multiple_of) {
    SizeAdvice advice;
    advice.min_size = minimum > 64 ? minimum : 64;
    // The test for more than 1 also keeps a step of 0 away from the division in round_up. Rounding
    // up can only raise the bound, so the model's minimum still holds.
    if (multiple_of > 1) advice.min_size = round_up(advice.min_size, multiple_of);
    for (long long size : {512LL, 768LL, 1024LL}) {
        long long adjusted = multiple_of > 1 ? round_up(size, multiple_of) : size;
        // Sizes below the model's minimum are left out, so the list can be empty: a minimum of
        // 2000 with a multiple of 1 rejects all three.
        if (adjusted >= minimum) advice.valid_optimal.push_back(adjusted);
    }
    // Rounded down where the others are rounded up, so that the result is a valid multiple without
    // passing 4096.
    if (multiple_of > 1) advice.max_size = (4096 / multiple_of) * multiple_of;
    return advice;
}

std::string square_text(long long side) { return std::to_string(side) + "x" + std::to_string(side); }

void print_descriptor(nb::handle desc) {
    nb::object architecture = desc.attr("architecture");
    print_out(Line("\n🏗️ Architecture: ") << architecture.attr("name"));
    print_out(Line("   ID: ") << architecture.attr("id"));
    print_out(Line("   Purpose: ") << desc.attr("purpose"));
    say("\n📊 Model Properties:");
    print_out(Line("   Scale: ") << desc.attr("scale") << "x");
    print_out(Line("   Input channels: ") << desc.attr("input_channels"));
    print_out(Line("   Output channels: ") << desc.attr("output_channels"));
    print_out(Line("   Tiling support: ") << desc.attr("tiling").attr("name"));
    say("\n🎯 Precision Support:");
    print_out(Line("   FP16: ") << mark(desc.attr("supports_half")));
    print_out(Line("   BF16: ") << mark(desc.attr("supports_bfloat16")));
    // Constant: the descriptor is not asked about FP32.
    say("   FP32: ✅");
}

void print_size_requirements(nb::handle size_req) {
    say("\n📏 Size Requirements:");
    print_out(Line("   Minimum size: ") << size_req.attr("minimum") << " pixels");
    print_out(Line("   Multiple of: ") << size_req.attr("multiple_of"));
    print_out(Line("   Square required: ") << mark(size_req.attr("square")));
    // `none` is an attribute of the requirements object that is read as a flag; it is not a
    // comparison with Python's None.
    bool unconstrained = qv::truth(size_req.attr("none"));
    say(unconstrained ? "   🔄 No specific size constraints" : "   ⚠️ Has size constraints");
}

// Prints the size ranges; returns the side of the recommended export shape.
long long print_size_ranges(nb::handle size_req) {
    say("\n🎯 Recommended Input Size Ranges:");
    SizeAdvice advice =
        size_advice(qv::index_value(size_req.attr("minimum")), qv::index_value(size_req.attr("multiple_of")));
    print_out(Line("   Minimum: ") << square_text(advice.min_size));
    std::string optimal;
    // The separator is added only once there is text, giving "512x512, 768x768, 1024x1024" without
    // a leading comma, or an empty text for an empty list.
    for (long long side : advice.valid_optimal) optimal += (optimal.empty() ? "" : ", ") + square_text(side);
    print_out(Line("   Optimal: ") << optimal);
    print_out(Line("   Maximum: ") << square_text(advice.max_size) << " (practical limit)");
    if (qv::truth(size_req.attr("square"))) say("   ⚠️ Model requires square input (width == height)");
    // The smallest optimal size, or the lower bound when no usual size is large enough: 512 for an
    // unconstrained model, 2000 for a minimum of 2000 with a multiple of 1.
    return advice.valid_optimal.empty() ? advice.min_size : advice.valid_optimal.front();
}

// Chooses the advice by the enum member's name. A name other than these three prints the heading
// alone.
void print_tiling(nb::handle tiling) {
    say("\n🧩 Tiling Recommendations:");
    nb::object name = tiling.attr("name");
    if (name.equal(nb::str("SUPPORTED"))) {
        say("   ✅ Tiling supported - safe for large images");
        say("   💡 Recommended tile size: 512x512 to 1024x1024");
    } else if (name.equal(nb::str("DISCOURAGED"))) {
        say("   ⚠️ Tiling discouraged - may cause artifacts");
        say("   💡 Use smaller images or full-size processing");
    } else if (name.equal(nb::str("INTERNAL"))) {
        say("   🔄 Model handles tiling internally");
        say("   💡 Do not tile externally - process full images");
    }
}

// The extra architectures have to be registered before the load, because spandrel picks the
// network from those it knows. The line calling the model valid is printed only after the load has
// succeeded.
void report_checkpoint(nb::handle module, nb::handle model_path, nb::handle data) {
    install_extra_architectures(module);
    nb::object desc = load_checkpoint(module, model_path, data);
    print_out(Line("✅ Valid PyTorch model found at: ") << model_path);
    print_descriptor(desc);
    nb::object size_req = desc.attr("size_requirements");
    print_size_requirements(size_req);
    long long side = print_size_ranges(size_req);
    print_tiling(desc.attr("tiling"));
    // Batch of one, the model's own channel count and equal height and width, so the shape also
    // suits models that demand square input.
    nb::object shape = nb::make_tuple(1, desc.attr("input_channels"), side, side);
    say("\n🚀 ONNX Export Recommendations:");
    print_out(Line("   Recommended input_shape: ") << shape);
    say("   Dynamic axes suggested for flexible sizing");
    nb::object tags = desc.attr("tags");
    if (qv::truth(tags)) print_out(Line("\n🏷️ Model Tags: ") << nb::str(", ").attr("join")(tags));
}

// ---- ONNX model report --------------------------------------------------------------

struct Axes {
    // One text for every axis, in axis order; `dynamic_dims` repeats just the axes without a fixed
    // size.
    std::vector<nb::object> shape_str;
    std::vector<std::pair<size_t, nb::object>> dynamic_dims;  // (axis, name)
};

// Dimensions "batch_size", 3, "height" and an empty one give the texts batch_size, 3, height, ?
// and the dynamic axes (0, batch_size), (2, height), (3, unconstrained).
Axes read_axes(nb::handle value_info) {
    Axes axes;
    size_t dim_idx = 0;
    for (nb::handle dim : value_info.attr("type").attr("tensor_type").attr("shape").attr("dim")) {
        // Asks which field is set and not what it holds, because an unset dim_value also reads as
        // 0. An explicit 0 is thus shown as a fixed size.
        if (qv::truth(dim.attr("HasField")("dim_value"))) {
            // Converted to text because `joined` uses Python's str.join, which accepts strings
            // only.
            axes.shape_str.push_back(qv::text_of(dim.attr("dim_value")));
        } else if (qv::truth(dim.attr("HasField")("dim_param"))) {
            axes.shape_str.push_back(dim.attr("dim_param"));
            axes.dynamic_dims.emplace_back(dim_idx, dim.attr("dim_param"));
        } else {
            axes.shape_str.push_back(nb::str("?"));
            axes.dynamic_dims.emplace_back(dim_idx, nb::str("unconstrained"));
        }
        ++dim_idx;
    }
    return axes;
}

nb::object joined(const std::vector<nb::object>& texts) {
    nb::list items;
    for (const nb::object& text : texts) items.append(text);
    return nb::str(", ").attr("join")(items);
}

void print_value_head(nb::handle onnx, const char* heading, size_t n, nb::handle value_info) {
    print_out(Line(heading) << std::to_string(n) << ": " << value_info.attr("name"));
    nb::object code = value_info.attr("type").attr("tensor_type").attr("elem_type");
    // The element type is stored as a number; the ONNX enum turns it into its name, for example 1
    // into FLOAT.
    print_out(Line("   Data Type: ") << onnx.attr("TensorProto").attr("DataType").attr("Name")(code));
}

// Judged by position alone, assuming the order batch, channel, height, width; the axis name plays
// no part.
void print_axis_hint(size_t dim_idx) {
    if (dim_idx == 0) {
        say("         💡 Likely batch dimension (typical range: 1-16)");
    } else if (dim_idx == 1) {
        say("         💡 Likely channel dimension (typically fixed)");
    } else {
        say("         💡 Likely spatial dimension (height/width)");
        say("            🔍 Common ranges for upscaling models:");
        say("               Min: 64-128 pixels");
        say("               Max: 2048-8192 pixels");
        say("               Optimal: 512-1024 pixels");
    }
}

void print_input(nb::handle onnx, size_t n, nb::handle input_info) {
    print_value_head(onnx, "\n📥 Input ", n, input_info);
    Axes axes = read_axes(input_info);
    print_out(Line("   Shape: [") << joined(axes.shape_str) << "]");
    if (axes.dynamic_dims.empty()) {
        say("   📏 Static shape (no dynamic dimensions)");
        return;
    }
    print_out(Line("   🔄 Dynamic dimensions: ") << std::to_string(axes.dynamic_dims.size()) << " found");
    for (const auto& [dim_idx, dim_name] : axes.dynamic_dims) {
        print_out(Line("      Axis ") << std::to_string(dim_idx) << ": " << dim_name);
        print_axis_hint(dim_idx);
    }
}

void print_output(nb::handle onnx, size_t n, nb::handle output_info) {
    print_value_head(onnx, "\n📤 Output ", n, output_info);
    // Outputs show their axis texts only; the list of dynamic axes is not used for them.
    print_out(Line("   Shape: [") << joined(read_axes(output_info).shape_str) << "]");
}

void report_onnx(nb::handle module, nb::handle model_path, const qv::runtime::CheckedModel& checked) {
    nb::object onnx = module.attr("onnx");
    nb::object model = parse_onnx(onnx, checked);
    // Raises on an invalid model, so the line calling it valid and the rest of the report appear
    // only for one that passed.
    onnx.attr("checker").attr("check_model")(model);
    print_out(Line("✅ Valid ONNX model found at: ") << model_path);
    nb::object graph = model.attr("graph");
    size_t n = 0;
    // Incremented before use, so the printed numbers start at 1; the count restarts for the
    // outputs.
    for (nb::handle input_info : graph.attr("input")) print_input(onnx, ++n, input_info);
    n = 0;
    for (nb::handle output_info : graph.attr("output")) print_output(onnx, ++n, output_info);
    say("\n🚀 TensorRT optimization profile recommendations:");
    say("   For dynamic models, consider using these typical ranges:");
    say("   - Batch size: min=1, opt=1, max=4");
    say("   - Height/Width: min=256, opt=512, max=2048");
    say("   - Use onnx_to_trt_dynamic_shape() for dynamic input handling");
}

// Runs `report`; an Exception it raises becomes RuntimeError `prefix` + its
// text, raised while the first is handled (the first one is its context).
template <class Report>
void guarded_report(const char* prefix, Report report) {
    // Lines the report printed before it failed stay on the output; only the exception is
    // replaced.
    try {
        report();
    } catch (nb::python_error& e) {
        // Interrupts and exits are not Exceptions and leave unchanged, without the prefix.
        if (!e.matches(PyExc_Exception)) throw;
        qv::raise_in_context(e, PyExc_RuntimeError, (Line(prefix) << e.value()).text());
    }
}

}  // namespace

void check_torch_model(nb::handle module, nb::handle model_path) {
    // Tested outside the guarded report, so a missing file raises FileNotFoundError itself and not
    // the RuntimeError that later failures become.
    if (!path_exists(module, model_path))
        qv::raise_with_path(PyExc_FileNotFoundError, "Model file not found: ", model_path);
    // One open both checks that the path is a regular file and reads it. A
    // path that cannot be opened fails the report, as a file that cannot be
    // loaded does.
    nb::object data;
    // Carries a read failure from here into the guarded report below; empty when the read
    // succeeded.
    std::optional<nb::python_error> unreadable;
    try {
        data = checkpoint_bytes(module, model_path);
    } catch (nb::python_error& e) {
        // A ValueError leaves at once under its own type, as do interrupts. Other exceptions, such
        // as an OSError from opening the file, are kept for the report.
        if (e.matches(PyExc_ValueError) || !e.matches(PyExc_Exception)) throw;
        unreadable.emplace(std::move(e));
    }
    guarded_report("Failed to load PyTorch model: ", [&] {
        // Thrown inside the report, so the stored error gets the same prefix and RuntimeError as a
        // failed load. Moving it out is fine because the report runs only once.
        if (unreadable) throw std::move(*unreadable);
        report_checkpoint(module, model_path, data);
    });
}

void check_onnx_model(nb::handle module, nb::handle model_path) {
    if (!path_exists(module, model_path))
        qv::raise_with_path(PyExc_FileNotFoundError, "ONNX model file not found: ", model_path);
    // Runs outside the guarded report, so an error of this check keeps its own type; only failures
    // while parsing, checking or printing the model become RuntimeError.
    qv::runtime::CheckedModel checked = qv::runtime::checked_onnx_model_file(model_path, "model_path");
    guarded_report("Failed to load ONNX model: ", [&] { report_onnx(module, model_path, checked); });
}

}  // namespace convert
