/*
 * Lets callers in one interpreter use the same pointer or object: the first stores its own under a
 * key in the interpreter's dict, and later ones with that key get the stored one.
 */
#include "qv/plumbing/shared.h"

namespace qv {
namespace {

PyObject* interpreter_dict() {
    return PyInterpreterState_GetDict(PyThreadState_GetInterpreter(PyThreadState_Get()));
}

}  // namespace

const void* shared_pointer(const char* key, const void* local) {
    PyObject* dict = interpreter_dict();
    if (dict != nullptr) {
        PyObject* found = PyDict_GetItemString(dict, key);
        if (found != nullptr && PyCapsule_CheckExact(found)) {
            void* pointer = PyCapsule_GetPointer(found, key);
            if (pointer != nullptr) return pointer;
            PyErr_Clear();
        }
        // The capsule keeps the key pointer without copying it and has no destructor, so key and
        // local must both outlive it.
        PyObject* capsule = PyCapsule_New(const_cast<void*>(local), key, nullptr);
        if (capsule != nullptr) {
            PyDict_SetItemString(dict, key, capsule);
            Py_DECREF(capsule);
        }
    }
    // A failed store is not reported: the caller goes on with its own pointer.
    PyErr_Clear();
    return local;
}

PyObject* shared_object(const char* key, PyObject* (*make)()) {
    PyObject* dict = interpreter_dict();
    if (dict == nullptr) return make();
    PyObject* found = PyDict_GetItemString(dict, key);
    if (found != nullptr) {
        Py_INCREF(found);
        return found;
    }
    // The dict takes its own reference, so the one from make passes to the caller.
    PyObject* made = make();
    if (made != nullptr && PyDict_SetItemString(dict, key, made) != 0) {
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

}  // namespace qv
