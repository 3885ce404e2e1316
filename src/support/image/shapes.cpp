/*
 * Formats shapes for error messages and unpacks Python sequences into exactly the expected number
 * of entries. unpack_shape builds on unpack_items, so a wrong count is reported before any entry
 * is converted to an integer.
 */
#include "qv/image/shapes.h"

#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"

namespace qv {

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    // Follows Python's tuple notation: one entry gives "(5,)", none gives "()".
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::vector<nb::object> unpack_items(nb::handle sequence, std::size_t count) {
    // Accepts any iterable and returns a new reference, which steal takes over without another
    // increment; null means a Python error is already set.
    PyObject* raw = PySequence_Tuple(sequence.ptr());
    if (raw == nullptr) throw nb::python_error();
    nb::tuple entries = nb::steal<nb::tuple>(raw);
    std::size_t given = entries.size();
    if (given > count)
        raise_value_error("too many values to unpack (expected " + std::to_string(count) + ")");
    if (given < count)
        raise_value_error("need more than " + std::to_string(given) + (given == 1 ? " value" : " values") +
                          " to unpack");
    std::vector<nb::object> items;
    for (nb::handle entry : entries) items.push_back(nb::borrow(entry));
    return items;
}

std::vector<std::int64_t> unpack_shape(nb::handle shape, std::size_t count) {
    std::vector<std::int64_t> sizes;
    for (nb::handle entry : unpack_items(shape, count)) sizes.push_back(expect_int(entry));
    return sizes;
}

}  // namespace qv
