// Platform libraries that may be missing from a machine, with the package's
// own stand-ins in their place.
#pragma once

#include <nanobind/nanobind.h>

namespace qv {

namespace nb = nanobind;

// The package's stand-in `_platform.<name>` for a module of the package: imported
// relative to the module, from the module's own top-level package.
nb::object import_stand_in(nb::handle module, const char* name);

// nvImageCodec's module for a module of the package: NVIDIA's where it
// imports, else the stand-in `_platform.nvimgcodec` of the module's own
// top-level package.
nb::object import_nvimgcodec(nb::handle module);

// TensorRT's module for a module of the package: NVIDIA's `tensorrt` where it
// imports and a CUDA device is usable (the device is probed only then), else
// the stand-in `_platform.tensorrt` of the module's own top-level package,
// which runs engines on the host. The stand-in is never bound as `tensorrt`.
nb::object import_tensorrt(nb::handle module);

}  // namespace qv
