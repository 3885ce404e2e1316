#include "qv/runtime/device.h"

#include "qv/image/arrays.h"
#include "qv/plumbing/context.h"

namespace qv::runtime {

nb::object cuda_namespace() {
    if (device_mode()) return nb::module_::import_("cupy.cuda");
    return nb::module_::import_("quorvel._platform.cuda");
}

nb::object cuda_device(nb::handle ordinal) { return cuda_namespace().attr("Device")(ordinal); }

nb::object cuda_stream() { return cuda_namespace().attr("Stream")(); }

std::uintptr_t stream_handle(nb::handle stream) { return nb::cast<std::uintptr_t>(stream.attr("ptr")); }

void with_device(nb::handle ordinal, const std::function<void()>& body) {
    with_context(cuda_device(ordinal), body);
}

}  // namespace qv::runtime
