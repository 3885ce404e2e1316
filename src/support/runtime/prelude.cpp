/*
 * Fills a module's namespace with the names its runner code needs. The backend choice decides
 * whether the TensorRT bindings appear as trt or onnxruntime is imported; a second function adds
 * the colour, resize, blob and dlpack helpers.
 */
#include "qv/runtime/prelude.h"

#include "qv/image/arrays.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/platform.h"

namespace qv::runtime {

void bind_runner_prelude(nb::module_& m, Inference inference) {
    init_module(m);
    // Only the TensorRT branch gets Optional.
    if (inference == Inference::tensorrt) import_from(m, "typing", {"Optional"});
    m.attr("cp") = cp_binding();
    m.attr("np") = numpy();
    if (inference == Inference::tensorrt)
        m.attr("trt") = import_tensorrt(m);
    else
        import_module(m, "onnxruntime");
}

void bind_face_steps(nb::module_& m) {
    import_from(m, "..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    import_from(m, "..transform.resize", {"INTER_AUTO", "resize"});
    import_from(m, "..utils.blob", {"to_blob"});
    import_from(m, "..utils.dlpack", {"to_cupy", "to_numpy"});
}

}  // namespace qv::runtime
