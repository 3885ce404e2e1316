// Platform libraries that may be missing from a machine, with the package's
// own stand-ins in their place.
#pragma once

#include <nanobind/nanobind.h>

namespace qv {

namespace nb = nanobind;

// nvImageCodec's module for a module of the package: NVIDIA's where it
// imports, else the stand-in `_platform.nvimgcodec` of the module's own
// top-level package.
nb::object import_nvimgcodec(nb::handle module);

}  // namespace qv
