/*
 * Joins pieces of text into a line and prints through Python's own `print`, looked up at each
 * call, so a replaced builtins.print or sys.stderr takes effect.
 */
#include "qv/plumbing/console.h"

namespace qv {

nb::str text_of(nb::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (text == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

Line& Line::operator<<(const char* text) {
    parts_.append(nb::str(text));
    return *this;
}

// Converted to text at once; later changes to the value do not show in the line.
Line& Line::operator<<(nb::handle value) {
    parts_.append(text_of(value));
    return *this;
}

nb::str Line::text() const { return nb::borrow<nb::str>(nb::str("").attr("join")(parts_)); }

namespace {

nb::object builtin_print() { return nb::module_::import_("builtins").attr("print"); }

}  // namespace

void print_out(const Line& line) { builtin_print()(line.text()); }

void print_err(nb::handle value) {
    builtin_print()(value, nb::arg("file") = nb::module_::import_("sys").attr("stderr"));
}

}  // namespace qv
