// Loading PyTorch checkpoints through spandrel without running code from the file.
#include "qv/plumbing/checks.h"
#include "qv/plumbing/paths.h"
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

}  // namespace

nb::object load_checkpoint(nb::handle module, nb::handle model_path) {
    qv::require_regular_file(model_path, "model_path");
    nb::object loader = module.attr("ModelLoader")();
    nb::object extension = qv::lower_extension(module.attr("os"), model_path);
    if (!pickled_checkpoint(extension)) return loader.attr("load_from_file")(model_path);
    // Weights-only reading: tensors, containers and plain values; a file that
    // needs any other object (code) is refused by PyTorch's reader.
    nb::object state_dict = module.attr("torch").attr("load")(model_path, nb::arg("map_location") = "cpu",
                                                              nb::arg("weights_only") = true);
    return loader.attr("load_from_state_dict")(state_dict);
}

}  // namespace convert
