// Module attributes bound from imports at module initialisation.
//
// Package modules are named as the module's own relative import statements
// name them: leading dots count the levels up from the importing module's
// package (in quorvel.color.hsv, ".bgr" is quorvel.color.bgr and
// "..utils.elemkind" is quorvel.utils.elemkind), so the package works under
// any name. The imports run through the interpreter's __import__ with the
// module's globals, exactly as those statements would.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace qv {

namespace nb = nanobind;

// `from <module> import <names...>`: binds each name as an attribute of `m`, in order.
void import_from(nb::module_& m, const char* module, std::initializer_list<const char*> names);

// `from <parent> import <last>` for a relative `module` ("..utils.dlpack"):
// the package module itself, for `m` to bind under a name of its choice.
nb::object import_relative(nb::handle m, const char* module);

// `import <module>` of a library (absolute name): binds the module under its own name.
void import_module(nb::module_& m, const char* module);

// True while attribute `name` of `module` is still `own`, the object bound at
// initialisation (a caller may have replaced it; fused host paths then step
// back to calling the names).
bool still_own(nb::handle module, const char* name, nb::handle own);

}  // namespace qv
