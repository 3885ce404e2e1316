/*
 * Builds a Python class at run time. Methods, properties and attributes gather in one namespace
 * dict, and build() passes it to Python's `type`, as a class statement would; the adding calls
 * return the builder so they can be chained.
 */
#include "qv/plumbing/classes.h"

#include <nanobind/stl/string.h>

namespace qv {

FunctionInfo method_info(const char* name, std::vector<Param> params,
                         std::vector<std::pair<std::string, std::string>> annotations, const char* doc) {
    params.insert(params.begin(), param("self"));
    return {name, "", doc, std::move(params), std::move(annotations)};
}

ClassBuilder::ClassBuilder(nb::handle module, const char* name)
    : module_name_(nb::cast<std::string>(module.attr("__name__"))), name_(name) {
    body_["__module__"] = nb::str(module_name_.c_str());
    body_["__qualname__"] = nb::str(name);
    body_["__doc__"] = nb::none();
}

// The key is copied out first because info is moved into make_function in the same statement.
// Adding a name again replaces the earlier entry.
ClassBuilder& ClassBuilder::method(FunctionInfo info, FunctionBody body) {
    info.qualname = name_ + "." + info.name;
    std::string key = info.name;
    body_[key.c_str()] = make_function(module_name_, std::move(info), std::move(body));
    return *this;
}

// Only a getter is given to `property`, so assigning to the attribute on an instance raises
// AttributeError.
ClassBuilder& ClassBuilder::property(const char* name, FunctionBody get) {
    FunctionInfo info = method_info(name);
    info.qualname = name_ + "." + name;
    nb::object getter = make_function(module_name_, std::move(info), std::move(get));
    body_[name] = nb::module_::import_("builtins").attr("property")(getter);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::handle value) {
    body_[name] = value;
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    body_["__doc__"] = nb::str(text);
    return *this;
}

// `type` copies the namespace, so entries added to the builder afterwards do not reach a class
// already built.
nb::object ClassBuilder::build() {
    nb::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
    nb::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return type_type(nb::str(name_.c_str()), nb::make_tuple(object_type), body_);
}

}  // namespace qv
