// Module attributes bound from imports at module initialisation.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace qv {

namespace nb = nanobind;

// `from <module> import <names...>`: binds each name as an attribute of `m`, in order.
void import_from(nb::module_& m, const char* module, std::initializer_list<const char*> names);

// `import <module>`: binds the module under its own name.
void import_module(nb::module_& m, const char* module);

}  // namespace qv
