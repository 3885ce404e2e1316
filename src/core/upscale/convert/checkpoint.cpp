// Loading PyTorch checkpoints through spandrel without running code from the
// file, and ONNX model files with their external data.
#include "qv/plumbing/checks.h"
#include "qv/plumbing/paths.h"
#include "qv/runtime/budget.h"
#include "qv/runtime/checkpoints.h"
#include "qv/runtime/containers.h"
#include "qv/runtime/load_clock.h"
#include "upscale/convert/tools.h"

namespace convert {

void install_extra_architectures(nb::handle module) {
    // A second install in one process would find its architectures registered
    // already; spandrel then keeps the registered ones. Any other failure of
    // the registration still raises.
    module.attr("ex_arch").attr("install")(nb::arg("ignore_duplicates") = true);
}

namespace {

// The extensions spandrel reads with pickle (including TorchScript archives,
// which it would load as code).
bool pickled_checkpoint(nb::handle extension) {
    for (const char* pickled : {".pth", ".ckpt", ".pt"})
        if (extension.equal(nb::str(pickled))) return true;
    return false;
}

// io.BytesIO: the files are read whole first, so that no library reads them itself.
nb::object bytes_io() { return nb::module_::import_("io").attr("BytesIO"); }

}  // namespace

nb::object checkpoint_bytes(nb::handle module, nb::handle model_path) {
    nb::object extension = qv::lower_extension(module.attr("os"), model_path);
    if (pickled_checkpoint(extension) || extension.equal(nb::str(".safetensors")))
        return qv::runtime::read_model_file(model_path, "model_path");
    // Any other extension is refused by spandrel before it reads the file.
    qv::require_regular_file(model_path, "model_path");
    return nb::none();
}

nb::object load_checkpoint(nb::handle module, nb::handle model_path) {
    return load_checkpoint(module, model_path, checkpoint_bytes(module, model_path));
}

nb::object load_checkpoint(nb::handle module, nb::handle model_path, nb::handle data) {
    nb::object loader = module.attr("ModelLoader")();
    if (data.is_none()) return loader.attr("load_from_file")(model_path);
    nb::object torch = module.attr("torch");
    nb::str name = qv::runtime::checkpoint_name(model_path);
    const std::uint64_t stored_bytes = nb::len(data);
    qv::runtime::LoadClock clock(stored_bytes, name);
    nb::object state_dict;
    if (pickled_checkpoint(qv::lower_extension(module.attr("os"), model_path))) {
        // Weights-only reading: tensors, containers and plain values; a file
        // that needs any other object (code) is refused by PyTorch's reader.
        state_dict = clock.run(
            [&] { return qv::runtime::load_weights(torch, bytes_io(), data, nb::str("cpu"), name, clock); });
    } else {
        qv::runtime::require_bounded_safetensors_header(data, name);
        state_dict = clock.run([&] {
            nb::object state = nb::module_::import_("safetensors.torch").attr("load")(data);
            qv::runtime::require_stored_weights(torch, state, stored_bytes, name, clock);
            return state;
        });
    }
    // The network spandrel builds from the state dict stays within the checkpoint's budget.
    return qv::runtime::build_within_budget(torch, stored_bytes, name, [&] {
        return clock.run([&] { return qv::runtime::load_from_state_dict(loader, state_dict, name); });
    });
}

nb::object parse_onnx(nb::handle onnx, const qv::runtime::CheckedModel& model) {
    // External data comes in as the package brings it in for every reader:
    // each byte claimed backed by the data files, each file read once.
    return onnx.attr("load")(bytes_io()(qv::runtime::inline_external_data(model).bytes()));
}

}  // namespace convert
