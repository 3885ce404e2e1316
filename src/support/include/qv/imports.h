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

// True while attribute `name` of `module` is still `own`, the object bound at
// initialisation (a caller may have replaced it; fused host paths then step
// back to calling the names).
bool still_own(nb::handle module, const char* name, nb::handle own);

}  // namespace qv
