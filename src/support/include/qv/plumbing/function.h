// The package's function type: a callable with the attributes of a Python
// function (__name__, __qualname__, __module__, __doc__, __annotations__,
// __defaults__) that binds its arguments like one and raises the interpreter's
// own TypeErrors for a wrong argument count or keyword. As a class attribute it
// binds to the instance like a method.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

namespace nb = nanobind;

struct Param {
    std::string name;
    nb::object default_value;  // invalid handle: the parameter is required

    bool required() const { return !default_value.is_valid(); }
};

inline Param param(const char* name) { return Param{name, nb::object()}; }

template <class T>
Param param(const char* name, T&& default_value) {
    return Param{name, nb::cast(std::forward<T>(default_value))};
}

inline Param param_none(const char* name) { return Param{name, nb::none()}; }

// Bound arguments in declaration order; a defaulted parameter holds its default.
using CallArgs = std::vector<nb::object>;
using FunctionBody = std::function<nb::object(CallArgs&)>;

struct FunctionInfo {
    std::string name;
    std::string qualname;       // empty: same as name
    const char* doc = nullptr;  // nullptr: __doc__ is None
    std::vector<Param> params;
    // (parameter name or "return", annotation text) in the order they appear.
    std::vector<std::pair<std::string, std::string>> annotations;
    // Names of `*args` and `**kwargs` (empty: none): when named, positional
    // arguments beyond `params` arrive as one tuple and unknown keywords as one
    // dict, appended to the bound arguments in that order (after the declared
    // parameters). The signature shows them under these names.
    std::string var_positional{};
    std::string var_keyword{};
};

// Makes a function object whose __module__ is `module_name`.
nb::object make_function(const std::string& module_name, FunctionInfo info, FunctionBody body);

// Makes a function and binds it as attribute `info.name` of `scope` (a module
// or a class); the module name is taken from the scope.
nb::object def(nb::handle scope, FunctionInfo info, FunctionBody body);

}  // namespace qv
