// CUDA device scope and streams for the model runners. Device mode uses
// CuPy's `cupy.cuda.Device` and `cupy.cuda.Stream`; host mode uses the
// package's stand-in `_platform.cuda` (imported relative to the calling module,
// as qv::import_stand_in does), which offers the same surface for the one host
// "device" (ordinal 0). Runners call these helpers with their own module and
// never test the mode themselves.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>

namespace qv::runtime {

namespace nb = nanobind;

// The `cuda` namespace in use for `module`: `cupy.cuda` in device mode, the
// stand-in of the module's package otherwise.
nb::object cuda_namespace(nb::handle module);

// cupy.cuda.Device(ordinal) in device mode; the stand-in's Device otherwise.
nb::object cuda_device(nb::handle module, nb::handle ordinal);
// A new cupy.cuda.Stream() (default arguments: a blocking stream) or the stand-in's.
nb::object cuda_stream(nb::handle module);
// Integer handle of a stream (its `ptr`).
std::uintptr_t stream_handle(nb::handle stream);

// `with cuda_device(ordinal): body()` (qv::with_context): the device is
// current while `body` runs, and the one current before is current again on
// every exit.
void with_device(nb::handle module, nb::handle ordinal, const std::function<void()>& body);

}  // namespace qv::runtime
