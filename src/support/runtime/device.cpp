#include "qv/runtime/device.h"

#include "qv/image/arrays.h"
#include "qv/plumbing/context.h"
#include "qv/plumbing/platform.h"

namespace qv::runtime {

nb::object cuda_namespace(nb::handle module) {
    if (device_mode()) return nb::module_::import_("cupy.cuda");
    return import_stand_in(module, "cuda");
}

nb::object cuda_device(nb::handle module, nb::handle ordinal) {
    return cuda_namespace(module).attr("Device")(ordinal);
}

nb::object cuda_stream(nb::handle module) { return cuda_namespace(module).attr("Stream")(); }

std::uintptr_t stream_handle(nb::handle stream) { return nb::cast<std::uintptr_t>(stream.attr("ptr")); }

void with_device(nb::handle module, nb::handle ordinal, const std::function<void()>& body) {
    with_context(cuda_device(module, ordinal), body);
}

}  // namespace qv::runtime
