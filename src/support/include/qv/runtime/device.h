// CUDA device scope and streams for the model runners. Device mode uses
// CuPy's `cupy.cuda.Device` and `cupy.cuda.Stream`; host mode uses the
// package's stand-in `_platform.cuda`, which offers the same surface for the
// one host "device" (ordinal 0). Runners call these helpers and never test the
// mode themselves.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>

namespace qv::runtime {

namespace nb = nanobind;

// The `cuda` namespace in use: `cupy.cuda` in device mode, the stand-in otherwise.
nb::object cuda_namespace();

// cupy.cuda.Device(ordinal) in device mode; the stand-in's Device otherwise.
nb::object cuda_device(nb::handle ordinal);
// A new cupy.cuda.Stream() (default arguments: a blocking stream) or the stand-in's.
nb::object cuda_stream();
// Integer handle of a stream (its `ptr`).
std::uintptr_t stream_handle(nb::handle stream);

// `with cuda_device(ordinal): body()` (qv::with_context): the device is
// current while `body` runs, and the one current before is current again on
// every exit.
void with_device(nb::handle ordinal, const std::function<void()>& body);

}  // namespace qv::runtime
