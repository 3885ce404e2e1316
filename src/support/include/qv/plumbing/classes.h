// The package's class builder: a Python class (a heap type whose instances
// carry a __dict__, so their attributes are real, settable and seen by the
// garbage collector) whose methods are the project function type.
//
// Instances keep their state as ordinary instance attributes; a method body
// reads and writes them through `self` (its first argument), never through
// objects hidden in C++ closures.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>
#include <vector>

#include "qv/plumbing/function.h"

namespace qv {

namespace nb = nanobind;

// The FunctionInfo of a method: `self` followed by `params`, the annotation
// texts, and the docstring (nullptr: __doc__ is None).
FunctionInfo method_info(const char* name, std::vector<Param> params = {},
                         std::vector<std::pair<std::string, std::string>> annotations = {},
                         const char* doc = nullptr);

class ClassBuilder {
public:
    // The class's __module__ is the module's __name__.
    ClassBuilder(nb::handle module, const char* name);

    // Adds a method. `info.name` is the method name; the qualified name becomes
    // "<Class>.<name>"; `info.params` starts with param("self").
    ClassBuilder& method(FunctionInfo info, FunctionBody body);
    // A read-only property whose getter is a method "<Class>.<name>" of the
    // project function type taking only `self`; the getter may raise
    // AttributeError, which makes hasattr() false.
    ClassBuilder& property(const char* name, FunctionBody get);
    // A class attribute, in the order the calls come.
    ClassBuilder& attr(const char* name, nb::handle value);
    // The class docstring (None unless set).
    ClassBuilder& doc(const char* text);

    // Makes the type; it is not bound anywhere.
    nb::object build();

private:
    std::string module_name_;
    std::string name_;
    nb::dict body_;
};

}  // namespace qv
