// Export of a PyTorch checkpoint to an ONNX file.
#include "qv/plumbing/checks.h"
#include "qv/plumbing/console.h"
#include "qv/plumbing/context.h"
#include "qv/plumbing/operators.h"
#include "upscale/convert/tools.h"

namespace convert {

namespace {

using qv::Line;
using qv::print_out;

nb::object loaded_model(nb::handle module, const ExportRequest& request) {
    install_extra_architectures(module);
    nb::object desc = load_checkpoint(module, request.model_path);
    nb::object device = module.attr("torch").attr("device")(request.device);
    return desc.attr("model").attr("to")(device).attr("eval")();
}

// The element type of the automatic-casting context.
nb::object casting_type(nb::handle torch, nb::handle precision) {
    if (precision.equal(nb::str("fp16"))) return torch.attr("float16");
    if (precision.equal(nb::str("bf16"))) return torch.attr("bfloat16");
    return torch.attr("float32");
}

// Batch, height and width symbolic on both tensors; the channel axis fixed.
nb::dict default_axes() {
    nb::dict axes;
    for (const char* tensor : {"input", "output"}) {
        nb::dict names;
        names[nb::int_(0)] = "batch_size";
        names[nb::int_(2)] = "height";
        names[nb::int_(3)] = "width";
        axes[tensor] = names;
    }
    return axes;
}

// `part in text.lower()`
bool contains_lowered(nb::handle text, const char* part) { return qv::contains(text.attr("lower")(), part); }

void export_model(nb::handle torch, nb::handle model, nb::handle dummy_input, const ExportRequest& request,
                  nb::handle axes) {
    nb::list input_names, output_names;
    input_names.append("input");
    output_names.append("output");
    // The TorchScript exporter writes the file described above: one file with
    // the weights inside and the symbolic axes under exactly the given names.
    // The default exporter of this PyTorch would write the weights to a side
    // file, name output axes after their derivation ("2*height") and print its
    // progress on standard output.
    torch.attr("onnx").attr("export")(model, nb::make_tuple(dummy_input), request.onnx_path,
                                      nb::arg("opset_version") = request.opset_version,
                                      nb::arg("export_params") = true, nb::arg("do_constant_folding") = true,
                                      nb::arg("input_names") = input_names,
                                      nb::arg("output_names") = output_names, nb::arg("dynamic_axes") = axes,
                                      nb::arg("optimize") = true, nb::arg("dynamo") = false);
}

void advise_on_failure(const ExportRequest& request, nb::python_error& error) {
    print_out(Line("❌ ONNX export failed: ") << error.value());
    if (contains_lowered(request.precision, "fp16") || contains_lowered(qv::text_of(error.value()), "half")) {
        print_out(Line("💡 Suggestion: Try exporting with fp32 precision to avoid type issues"));
        print_out(Line("   Use precision='fp32' parameter"));
    }
}

}  // namespace

void torch_to_onnx(nb::handle module, const ExportRequest& request) {
    print_out(Line("Exporting PyTorch model to ONNX: ") << request.model_path << " → " << request.onnx_path);
    print_out(Line("Precision: ") << request.precision << ", Device: " << request.device);
    nb::object model = loaded_model(module, request);
    nb::object torch = module.attr("torch");
    nb::object dtype = casting_type(torch, request.precision);
    nb::object axes = request.dynamic_axes;
    nb::object shape = request.input_shape;
    if (axes.is_none() && shape.is_none()) axes = default_axes();
    if (shape.is_none()) shape = nb::make_tuple(1, 3, 128, 128);
    print_out(Line("Input shape: ") << shape);
    print_out(Line("Dynamic axes: ") << axes);
    nb::object autocast = torch.attr("autocast")(request.device, nb::arg("dtype") = dtype);
    qv::with_context(autocast, [&] {
        nb::object dummy_input = torch.attr("randn")(shape, nb::arg("device") = request.device);
        try {
            export_model(torch, model, dummy_input, request, axes);
            print_out(Line("✅ ONNX model exported to: ") << request.onnx_path);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            advise_on_failure(request, e);
            throw;
        }
    });
}

}  // namespace convert
