/*
 * Wraps CPython object operations so that a failed call leaves as nb::python_error and a new
 * reference comes back owned by an nb::object. Both comparisons share one helper, and the text
 * form of contains goes through the object form.
 */
#include "qv/plumbing/operators.h"

#include "qv/plumbing/checks.h"

namespace qv {

nb::object get_item(nb::handle container, nb::handle key) {
    PyObject* item = PyObject_GetItem(container.ptr(), key.ptr());
    if (item == nullptr) throw nb::python_error();
    return nb::steal(item);
}

void set_item(nb::handle container, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

namespace {

// Unlike PyObject_RichCompareBool this has no identity shortcut, so a NaN is not equal to itself.
// The comparison may give an object other than a bool, which truth reduces to one.
bool compare(nb::handle a, nb::handle b, int op) {
    nb::object result = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    if (!result.is_valid()) throw nb::python_error();
    return truth(result);
}

}  // namespace

bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

bool differs(nb::handle a, nb::handle b) { return compare(a, b, Py_NE); }

nb::object divide(nb::handle a, nb::handle b) {
    PyObject* result = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

bool contains(nb::handle container, nb::handle part) {
    int found = PySequence_Contains(container.ptr(), part.ptr());
    // -1 means an error and must be caught before the result is reduced to a bool, or it would
    // read as absent.
    if (found < 0) throw nb::python_error();
    return found == 1;
}

bool contains(nb::handle container, const char* part) { return contains(container, nb::str(part)); }

nb::object full_slice() { return nb::slice(nb::none(), nb::none(), nb::none()); }

nb::object int_of(nb::handle value) {
    // Converts as Python's int() does: 2.7 gives 2.
    PyObject* result = PyNumber_Long(value.ptr());
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

nb::list shape_list(nb::handle array) {
    nb::list shape;
    for (nb::handle dim : array.attr("shape")) shape.append(nb::int_(dim));
    return shape;
}

}  // namespace qv
