/*
 * Checks and converts Python values for C++ callers, with failures leaving as Python exceptions
 * thrown through C++. Mismatches found here are raised with a message of their own, while an error
 * the interpreter has already set is carried on by throwing nb::python_error.
 */
#include "qv/plumbing/checks.h"

#include "qv/plumbing/errors.h"

namespace qv {

std::string tp_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

namespace {

std::string truncated(const std::string& text) { return text.substr(0, 200); }

}  // namespace

// The type is compared by identity, so a subclass is refused too: with PyLong_Type expected, True
// fails because its type is bool. None passes only with allow_none.
void require_exact(nb::handle value, const char* param, PyTypeObject* expected, bool allow_none) {
    if (Py_TYPE(value.ptr()) == expected) return;
    if (allow_none && value.is_none()) return;
    raise_type_error("Argument '" + truncated(param) + "' has incorrect type (expected " +
                     truncated(expected->tp_name) + ", got " + truncated(tp_name_of(value)) + ")");
}

long long expect_int(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr()))
        raise_type_error("Expected int, got " + truncated(tp_name_of(value)));
    return index_value(value);
}

// -1 is both a legal value and the error mark of PyLong_AsLongLong, so the pending error decides
// between them. An int outside the 64-bit range ends as OverflowError.
long long index_value(nb::handle value) {
    long long result = PyLong_AsLongLong(value.ptr());
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

std::optional<long long> expect_int_or_none(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return expect_int(value);
}

double real_arg(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Follows Python's `a, b = iterable`. At most count + 1 items are fetched, so an endless iterator
// is refused too: with count 2, the third item raises before it is stored.
std::vector<nb::object> unpack(nb::handle iterable, size_t count) {
    nb::object iterator = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!iterator.is_valid()) {
        // The interpreter's own wording: "cannot unpack non-iterable X object".
        PyErr_Clear();
        raise_type_error("cannot unpack non-iterable " + tp_name_of(iterable) + " object");
    }
    std::vector<nb::object> items;
    while (items.size() <= count) {
        nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
        // PyIter_Next gives null both at the end and when the iterator raised; only the pending
        // error tells them apart.
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        if (items.size() == count)
            raise_value_error("too many values to unpack (expected " + std::to_string(count) + ")");
        items.push_back(std::move(item));
    }
    if (items.size() < count)
        raise_value_error("not enough values to unpack (expected " + std::to_string(count) + ", got " +
                          std::to_string(items.size()) + ")");
    return items;
}

bool is_instance(nb::handle value, nb::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

std::string str_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// Asks the value's __format__ rather than its __str__, so the text may differ from str_of for a
// type that defines both.
std::string format_of(nb::handle value) {
    nb::object text = nb::steal(PyObject_Format(value.ptr(), nb::str("").ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(text);
}

}  // namespace qv
