#include "qv/plumbing/imports.h"

#include <nanobind/stl/string.h>

#include <string>

namespace qv {
namespace {

// __import__(name, globals, None, fromlist, level) as the import statements
// of module `m` call it; `module` carries the level as leading dots.
nb::object import_in(nb::handle m, const char* module, nb::handle fromlist) {
    int level = 0;
    while (module[level] == '.') ++level;
    nb::object import = nb::module_::import_("builtins").attr("__import__");
    return import(nb::str(module + level), m.attr("__dict__"), nb::none(), fromlist, level);
}

// One name of a `from ... import`: an attribute of the source, or its
// submodule of that name (as the interpreter's IMPORT_FROM finds it).
nb::object imported_name(nb::handle source, const char* name) {
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (value != nullptr) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    std::string full = nb::cast<std::string>(source.attr("__name__")) + "." + name;
    PyObject* submodule = PyImport_GetModule(nb::str(full.c_str()).ptr());
    if (submodule != nullptr) return nb::steal(submodule);
    if (PyErr_Occurred()) throw nb::python_error();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name,
                 nb::cast<std::string>(source.attr("__name__")).c_str());
    throw nb::python_error();
}

}  // namespace

void import_from(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    nb::list fromlist;
    for (const char* name : names) fromlist.append(nb::str(name));
    nb::object source = import_in(m, module, fromlist);
    for (const char* name : names) m.attr(name) = imported_name(source, name);
}

nb::object import_relative(nb::handle m, const char* module) {
    std::string text(module);
    std::size_t split = text.rfind('.');
    std::string parent = text.substr(0, split + 1);
    std::string last = text.substr(split + 1);
    // "..x.y" -> from ..x import y; ".y" -> from . import y.
    if (parent.size() > 1 && parent.find_first_not_of('.') != std::string::npos) parent.pop_back();
    nb::object source = import_in(m, parent.c_str(), nb::make_tuple(nb::str(last.c_str())));
    return imported_name(source, last.c_str());
}

void import_module(nb::module_& m, const char* module) { m.attr(module) = nb::module_::import_(module); }

bool still_own(nb::handle module, const char* name, nb::handle own) { return module.attr(name).is(own); }

}  // namespace qv
