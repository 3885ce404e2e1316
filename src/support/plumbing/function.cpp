/*
 * Wraps C++ bodies in a Python callable type that binds positional and keyword arguments to named
 * parameters as an interpreter function does. make_function builds the object from parameter
 * names, defaults and a body; def also stores it on a module or class. A call enters
 * function_vectorcall, which fills one slot per parameter and then reaches the body through the
 * object's invoke pointer, where C++ exceptions become Python errors. Binding reads the object's C
 * fields, while names, docs and annotations for introspection live in its attribute dict.
 */
#include "qv/plumbing/function.h"

#include <structmember.h>

#include "qv/plumbing/errors.h"
#include "qv/plumbing/shared.h"

namespace qv {
namespace {

using InvokeFn = PyObject* (*)(void* body, PyObject* const* args, Py_ssize_t count);
using ReleaseFn = void (*)(void* body);

// Layout shared by every module of the package (the type object is created
// once per interpreter); only C types live here.
struct FunctionObject {
    PyObject_HEAD PyObject* dict;
    PyObject* names;     // tuple of parameter names
    // Aligned with the end of names: with three names and one default, defaults[0] belongs to
    // names[2].
    PyObject* defaults;  // tuple of defaults of the trailing parameters
    PyObject* qualname;  // name used in argument errors
    // Opaque to the type's slots. The invoke and release pointers stored beside it know its real
    // C++ type, so a module can call or free an object that another module made.
    void* body;
    InvokeFn invoke;
    // Null until body is set, so that function_dealloc can also destroy a partly built object.
    ReleaseFn release;
    vectorcallfunc vectorcall;
    PyObject* var_positional;  // name of the tuple of extra positionals, or nullptr
    PyObject* var_keyword;     // name of the dict of unknown keywords, or nullptr
};

// Returns a new string, or null with a Python error set. For a, b and c the loop at the end builds
// "'a', ", then "'a', 'b', ", then "'a', 'b', and 'c'".
PyObject* join_missing(PyObject* names_list) {
    // Formats 'a', 'a' and 'b', or 'a', 'b', and 'c' like the interpreter.
    Py_ssize_t count = PyList_GET_SIZE(names_list);
    PyObject* text = nullptr;
    if (count == 1) return PyUnicode_FromFormat("'%U'", PyList_GET_ITEM(names_list, 0));
    if (count == 2)
        return PyUnicode_FromFormat("'%U' and '%U'", PyList_GET_ITEM(names_list, 0),
                                    PyList_GET_ITEM(names_list, 1));
    text = PyUnicode_FromString("");
    for (Py_ssize_t i = 0; i < count && text != nullptr; ++i) {
        PyObject* piece = i + 1 < count ? PyUnicode_FromFormat("'%U', ", PyList_GET_ITEM(names_list, i))
                                        : PyUnicode_FromFormat("and '%U'", PyList_GET_ITEM(names_list, i));
        if (piece == nullptr) {
            Py_CLEAR(text);
            break;
        }
        PyObject* joined = PyUnicode_Concat(text, piece);
        Py_DECREF(piece);
        // Releases the old text and stores the new one. A failed concatenation stores null here,
        // which ends the loop and returns null with the error still pending.
        Py_SETREF(text, joined);
    }
    return text;
}

// With three parameters, one default and five positionals the message reads "f() takes from 2 to 3
// positional arguments but 5 were given". If formatting the range fails, that error stays pending
// instead, so the caller can return null either way.
void raise_too_many(FunctionObject* self, Py_ssize_t given) {
    Py_ssize_t total = PyTuple_GET_SIZE(self->names);
    Py_ssize_t defaults = PyTuple_GET_SIZE(self->defaults);
    PyObject* sig = defaults > 0 ? PyUnicode_FromFormat("from %zd to %zd", total - defaults, total)
                                 : PyUnicode_FromFormat("%zd", total);
    if (sig == nullptr) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", self->qualname, sig,
                 total != 1 ? "s" : "", given, given == 1 ? "was" : "were");
    Py_DECREF(sig);
}

void raise_missing(FunctionObject* self, PyObject* missing) {
    PyObject* listed = join_missing(missing);
    if (listed == nullptr) return;
    Py_ssize_t count = PyList_GET_SIZE(missing);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", self->qualname,
                 count, count != 1 ? "s" : "", listed);
    Py_DECREF(listed);
}

// Returns the parameter's index, or -1 with no error pending. The first pass compares pointers,
// which is cheap when the caller passes the same string object; the second compares text for equal
// but distinct strings.
Py_ssize_t find_param(PyObject* names, PyObject* key) {
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyTuple_GET_ITEM(names, i) == key) return i;
    for (Py_ssize_t i = 0; i < count; ++i) {
        int equal = PyUnicode_Compare(PyTuple_GET_ITEM(names, i), key);
        if (equal == 0) return i;
    }
    // PyUnicode_Compare reports failure through the error state. Clearing it lets -1 mean just "no
    // such name", so the caller can collect the keyword or raise its own error.
    PyErr_Clear();
    return -1;
}

// Appends the collected `*args` tuple and `**kwargs` dict to the bound
// arguments and calls the body.
PyObject* invoke_with_extras(FunctionObject* self, std::vector<PyObject*>& bound, PyObject* const* args,
                             Py_ssize_t given, const nb::object& extra_kwargs) {
    Py_ssize_t total = PyTuple_GET_SIZE(self->names);
    nb::object extra_args;
    if (self->var_positional) {
        // Five positionals for three parameters give a count of 2, taken from args[3] and args[4].
        // With no surplus the body still receives a tuple, an empty one.
        Py_ssize_t count = given > total ? given - total : 0;
        extra_args = nb::steal(PyTuple_New(count));
        if (!extra_args.is_valid()) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i) {
            // PyTuple_SET_ITEM steals a reference and args holds borrowed ones, so the tuple needs
            // a reference of its own.
            Py_INCREF(args[total + i]);
            PyTuple_SET_ITEM(extra_args.ptr(), i, args[total + i]);
        }
        // bound stores plain pointers; extra_args owns the tuple and has to stay in scope until
        // invoke returns.
        bound.push_back(extra_args.ptr());
    }
    if (self->var_keyword) bound.push_back(extra_kwargs.ptr());
    return self->invoke(self->body, bound.data(), static_cast<Py_ssize_t>(bound.size()));
}

// Binds in a fixed order: positionals, keywords, surplus check, defaults, missing names. A null
// slot in bound means "not given yet". The slots hold borrowed references, kept alive by the
// caller's argument array and by the defaults tuple.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<FunctionObject*>(callable);
    Py_ssize_t total = PyTuple_GET_SIZE(self->names);
    // nargsf can carry a flag bit beside the count, which the macro strips.
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    std::vector<PyObject*> bound(static_cast<size_t>(total), nullptr);
    for (Py_ssize_t i = 0; i < std::min(given, total); ++i) bound[i] = args[i];
    nb::object extra_kwargs;
    if (self->var_keyword) extra_kwargs = nb::steal(PyDict_New());
    if (self->var_keyword && !extra_kwargs.is_valid()) return nullptr;

    Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = find_param(self->names, key);
        if (index < 0 && self->var_keyword) {
            // Keyword values follow the positionals in args: after two positionals, keyword 0 has
            // its value in args[2].
            if (PyDict_SetItem(extra_kwargs.ptr(), key, args[given + k]) != 0) return nullptr;
            continue;
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", self->qualname,
                         key);
            return nullptr;
        }
        // The slot was filled by a positional or an earlier keyword, as in f(1, a=2) where a is
        // the first parameter.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", self->qualname, key);
            return nullptr;
        }
        bound[index] = args[given + k];
    }
    // Tested after the keywords, so an unknown or repeated keyword is reported ahead of surplus
    // positionals.
    if (given > total && !self->var_positional) {
        raise_too_many(self, given);
        return nullptr;
    }

    // Four names and two defaults give 2, so an empty slot 3 takes defaults[1], while an empty
    // slot 0 or 1 counts as missing.
    Py_ssize_t first_default = total - PyTuple_GET_SIZE(self->defaults);
    PyObject* missing = nullptr;
    for (Py_ssize_t i = 0; i < total; ++i) {
        if (bound[i] != nullptr) continue;
        if (i >= first_default) {
            bound[i] = PyTuple_GET_ITEM(self->defaults, i - first_default);
            continue;
        }
        // Created at the first gap, so a complete call allocates no list. The loop then goes on,
        // and one error names all the gaps.
        if (missing == nullptr && (missing = PyList_New(0)) == nullptr) return nullptr;
        PyList_Append(missing, PyTuple_GET_ITEM(self->names, i));
    }
    if (missing != nullptr) {
        raise_missing(self, missing);
        Py_DECREF(missing);
        return nullptr;
    }
    if (!self->var_positional && !self->var_keyword) return self->invoke(self->body, bound.data(), total);
    return invoke_with_extras(self, bound, args, given, extra_kwargs);
}

// Lets a function stored on a class act as a method: access through an instance gives a bound
// method that passes the instance first, and access through the class gives the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Reports the references that can take part in a cycle, including the heap type, which each
// instance owns a reference to. The name fields hold just strings and cannot lead back here.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->defaults);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->defaults);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Has to precede the releases below: they can run other code and start a collection, which
    // must not walk a half-destroyed object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(fn->names);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->var_positional);
    Py_CLEAR(fn->var_keyword);
    if (fn->release != nullptr) fn->release(fn->body);
    type->tp_free(self);
    // The instance's reference to its heap type goes last, because tp_free is read from the type.
    Py_DECREF(type);
}

// inspect.Signature(parameters, return_annotation=...) of the function as it
// binds its arguments: every declared parameter positional-or-keyword, then
// `*args` and `**kwargs` under their names where the function collects them,
// the defaults it uses, and the annotation texts of its __annotations__. Built
// on request (the inspect module is imported then, never at module import); a
// value assigned to __signature__ takes its place, as on a Python function.
nb::object build_signature(FunctionObject* fn) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object annotations = nb::borrow(reinterpret_cast<PyObject*>(fn)).attr("__annotations__");
    // Reads __annotations__ at request time, so later edits show up. If the attribute was replaced
    // by something other than a dict, everything counts as unannotated.
    auto annotation_of = [&](nb::handle key) {
        if (!PyDict_Check(annotations.ptr())) return empty;
        PyObject* text = PyDict_GetItemWithError(annotations.ptr(), key.ptr());
        // A null result means either an absent key or a failed lookup; the error state tells them
        // apart.
        if (text == nullptr && PyErr_Occurred()) throw nb::python_error();
        return text != nullptr ? nb::borrow(text) : empty;
    };
    Py_ssize_t total = PyTuple_GET_SIZE(fn->names);
    Py_ssize_t first_default = total - PyTuple_GET_SIZE(fn->defaults);
    nb::list params;
    for (Py_ssize_t i = 0; i < total; ++i) {
        nb::handle name = PyTuple_GET_ITEM(fn->names, i);
        // Parameter.empty marks a required parameter, whereas None would show up as a real
        // default.
        nb::object value =
            i >= first_default ? nb::borrow(PyTuple_GET_ITEM(fn->defaults, i - first_default)) : empty;
        params.append(
            parameter(name, kind, nb::arg("default") = value, nb::arg("annotation") = annotation_of(name)));
    }
    auto append_collector = [&](PyObject* name, const char* collector_kind) {
        if (name == nullptr) return;
        nb::handle key = name;
        params.append(
            parameter(key, parameter.attr(collector_kind), nb::arg("annotation") = annotation_of(key)));
    };
    // The order matters: inspect.Signature rejects parameters whose kinds are out of sequence, so
    // the tuple collector precedes the dict collector and both follow the declared parameters.
    append_collector(fn->var_positional, "VAR_POSITIONAL");
    append_collector(fn->var_keyword, "VAR_KEYWORD");
    return inspect.attr("Signature")(params, nb::arg("return_annotation") = annotation_of(nb::str("return")));
}

PyObject* function_get_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    try {
        if (fn->dict != nullptr) {
            PyObject* given = PyDict_GetItemString(fn->dict, "__signature__");
            // The dict lookup returns a borrowed reference, but a getter has to return a new one.
            if (given != nullptr) return Py_NewRef(given);
        }
        return build_signature(fn).release().ptr();
    } catch (...) {
        restore_current_exception();
    }
    return nullptr;
}

// Keeps an assigned value in the instance dict, where function_get_signature looks first. A null
// value means deletion: it uncovers the built signature again, or raises AttributeError if nothing
// was assigned.
int function_set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (dict == nullptr) return -1;
    int status = 0;
    if (value != nullptr) {
        status = PyDict_SetItemString(dict, "__signature__", value);
    } else if (PyDict_GetItemString(dict, "__signature__") != nullptr) {
        status = PyDict_DelItemString(dict, "__signature__");
    } else {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        status = -1;
    }
    Py_DECREF(dict);
    return status;
}

// PyType_FromSpec recognises these two member names and copies the offsets into the type; without
// them the interpreter would find neither the attribute dict nor the vectorcall pointer.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call turns a tuple-and-dict call into a vectorcall, so function_vectorcall is the
// one place that binds arguments.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter run obj.f(x) with obj as the first argument and
// no bound method object, which has to agree with function_descr_get. The GC flag requires the
// traverse slot and allocation with PyObject_GC_New.
PyType_Spec function_spec = {
    "quorvel.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyObject* create_function_type() { return PyType_FromSpec(&function_spec); }

PyTypeObject* function_type() {
    PyObject* type = shared_object("quorvel.function.v1", &create_function_type);
    if (type == nullptr) throw nb::python_error();
    Py_DECREF(type);  // kept alive by the interpreter's dict
    return reinterpret_cast<PyTypeObject*>(type);
}

// Holds a reference to each argument while the body runs and passes the result on as a new
// reference. The catch-all is needed because a C++ exception must not unwind through the
// interpreter's C frames.
PyObject* invoke_body(void* body, PyObject* const* args, Py_ssize_t count) {
    try {
        CallArgs bound;
        bound.reserve(static_cast<size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) bound.push_back(nb::borrow(args[i]));
        return (*static_cast<FunctionBody*>(body))(bound).release().ptr();
    } catch (...) {
        restore_current_exception();
    }
    return nullptr;
}

void release_body(void* body) { delete static_cast<FunctionBody*>(body); }

}  // namespace

nb::object make_function(const std::string& module_name, FunctionInfo info, FunctionBody body) {
    PyTypeObject* type = function_type();
    auto* fn = PyObject_GC_New(FunctionObject, type);
    if (fn == nullptr) throw nb::python_error();
    // The allocator leaves the fields uninitialised. They are nulled before result takes
    // ownership, so an exception in a later step can destroy the object through function_dealloc.
    fn->dict = nullptr;
    fn->body = nullptr;
    fn->release = nullptr;
    fn->invoke = &invoke_body;
    fn->vectorcall = &function_vectorcall;
    fn->var_positional = nullptr;
    fn->var_keyword = nullptr;
    fn->names = nullptr;
    fn->defaults = nullptr;
    fn->qualname = nullptr;
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(fn));

    std::string qualname = info.qualname.empty() ? info.name : info.qualname;
    nb::list names, defaults;
    for (const Param& p : info.params) {
        names.append(nb::str(p.name.c_str()));
        // Relies on required parameters preceding optional ones, since binding matches the
        // defaults to the end of the names.
        if (!p.required()) defaults.append(p.default_value);
    }
    fn->names = nb::tuple(names).release().ptr();
    fn->defaults = nb::tuple(defaults).release().ptr();
    fn->qualname = nb::str(qualname.c_str()).release().ptr();
    if (!info.var_positional.empty())
        fn->var_positional = nb::str(info.var_positional.c_str()).release().ptr();
    if (!info.var_keyword.empty()) fn->var_keyword = nb::str(info.var_keyword.c_str()).release().ptr();
    fn->body = new FunctionBody(std::move(body));
    fn->release = &release_body;

    nb::dict annotations;
    for (const auto& [key, text] : info.annotations) annotations[key.c_str()] = nb::str(text.c_str());
    result.attr("__name__") = nb::str(info.name.c_str());
    result.attr("__qualname__") = nb::str(qualname.c_str());
    result.attr("__module__") = nb::str(module_name.c_str());
    result.attr("__doc__") = info.doc != nullptr ? nb::object(nb::str(info.doc)) : nb::none();
    result.attr("__annotations__") = annotations;
    // For introspection: calls read the defaults field, so assigning to __defaults__ later does
    // not change how arguments bind.
    result.attr("__defaults__") = defaults.size() > 0 ? nb::object(nb::borrow(fn->defaults)) : nb::none();
    result.attr("__kwdefaults__") = nb::none();
    // Tracking waits until the fields are complete, so the collector does not visit an object
    // under construction.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
    return result;
}

// On a module the qualified name falls back to the plain name. On a class C a function f becomes
// "C.f", unless info already carries a qualified name, and the module name comes from the class.
nb::object def(nb::handle scope, FunctionInfo info, FunctionBody body) {
    std::string module_name;
    if (PyModule_Check(scope.ptr())) {
        module_name = nb::cast<std::string>(scope.attr("__name__"));
    } else {
        module_name = nb::cast<std::string>(scope.attr("__module__"));
        if (info.qualname.empty())
            info.qualname = nb::cast<std::string>(scope.attr("__qualname__")) + "." + info.name;
    }
    // Copied first because info is moved from in the next statement.
    std::string name = info.name;
    nb::object fn = make_function(module_name, std::move(info), std::move(body));
    nb::setattr(scope, name.c_str(), fn);
    return fn;
}

}  // namespace qv
