// Process-wide objects shared by all extension modules of the package.
#pragma once

#include <Python.h>

namespace qv {

// Returns the pointer published under `key` by the first module that asked,
// publishing `local` if none did yet. Needs the GIL.
const void* shared_pointer(const char* key, const void* local);

// Returns the object stored under `key`, storing the result of `make()` first
// if there is none yet. Returns a new reference, or NULL with an exception set.
PyObject* shared_object(const char* key, PyObject* (*make)());

}  // namespace qv
