// The face record: one detected face with its box, score, landmarks, aligned
// crop and frame-to-crop matrix, and the identity vectors an embedder adds
// later. A plain mutable record: fields are ordinary instance attributes,
// neither checked nor copied when set.
#include <nanobind/nanobind.h>

#include <array>
#include <string>

#include "qv/image/shapes.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/module.h"

namespace nb = nanobind;

namespace {

// Defines the `QvFace` record from one table of field names. The table's order is the order of the
// constructor's parameters, of the assignments in it and of the fields in the repr, so moving a
// name changes the positional arguments callers pass. The repr goes through the fields and gives
// each as plain text, as the values of a small array, or as the type and shape of a large one.
constexpr std::array<const char*, 7> kFields = {"bbox",      "score",           "kps", "image", "matrix",
                                                "embedding", "normed_embedding"};
// The leading fields without a default.
constexpr std::size_t kRequired = 5;
// Arrays with at most this many values show their values in the repr.
constexpr long long kShownValues = 16;

// Values of a list (nested lists of numbers) with floats in short form.
std::string values_text(nb::handle value) {
    // Nested lists are handled by recursion, so [[1.0, 2.5], [3.0, 4.0]] becomes "[[1, 2.5], [3,
    // 4]]". A 0-dimensional array's `tolist` gives a bare number, which skips this branch.
    if (PyList_Check(value.ptr())) {
        std::string text = "[";
        bool first = true;
        for (nb::handle item : value) {
            if (!first) text += ", ";
            text += values_text(item);
            first = false;
        }
        return text + "]";
    }
    // Six significant digits keep the line short: 123.456789 reads 123.457 and 2.0 reads 2. The
    // text is for people and cannot be used to restore the exact values.
    if (PyFloat_Check(value.ptr())) {
        // `PyObject_Format` returns a new reference, or null with a Python error set. `steal`
        // takes over that reference, and the check below passes the error on.
        nb::object formatted = nb::steal(PyObject_Format(value.ptr(), nb::str(".6g").ptr()));
        if (!formatted.is_valid()) throw nb::python_error();
        return nb::cast<std::string>(formatted);
    }
    // Integers, booleans and whatever else is in the list keep their ordinary Python form.
    return nb::cast<std::string>(nb::repr(value));
}

// Tests for the attributes `field_text` relies on, not for a type, so NumPy and CuPy arrays both
// pass without either library being imported here.
bool looks_like_array(nb::handle value) {
    return nb::hasattr(value, "shape") && nb::hasattr(value, "dtype") && nb::hasattr(value, "tolist");
}

// Small arrays by their values, large ones by element type and shape.
std::string field_text(nb::handle value) {
    // Fields are not checked when set, so a value of any type can turn up here. None prints as
    // "None", and a plain list gets its usual repr without the short float form.
    if (!looks_like_array(value)) return nb::cast<std::string>(nb::repr(value));
    std::vector<std::int64_t> shape = qv::shape_of(value);
    // Starting from 1 makes a 0-dimensional score count as one value. An extent of 0 makes the
    // count 0, so an empty array is shown by its values too.
    long long count = 1;
    for (std::int64_t extent : shape) count *= extent;
    // The box (4 values), landmarks (10) and matrix (6) are printed in full; a 512-value embedding
    // or a crop is not. For a CuPy array `tolist` copies from the GPU, so the limit also keeps the
    // repr of a large array from fetching it.
    if (count <= kShownValues) return values_text(value.attr("tolist")());
    return "<" + qv::str_of(value.attr("dtype")) + " array " + qv::shape_text(shape) + ">";
}

std::string record_text(nb::handle self) {
    std::string text = "QvFace(";
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (i > 0) text += ", ";
        // The None default keeps the repr working on a record whose attribute was deleted or whose
        // `__init__` never ran.
        nb::object value = nb::getattr(self, kFields[i], nb::none());
        text += std::string(kFields[i]) + "=" + field_text(value);
    }
    return text + ")";
}

// ---- docstrings --------------------------------------------------------------

const char* const kFaceDoc =
    "A detected face with its aligned crop and, once embedded, its identity.\n"
    "\n"
    "TrtFaceDetection.get makes one per face; TrtFaceEmbedding.get fills\n"
    "`embedding` and `normed_embedding`; the swaps read `image` of the target face\n"
    "and `normed_embedding` of the source face. A plain mutable record: the fields\n"
    "are ordinary attributes, neither checked nor copied when set. Arrays are of\n"
    "the frame's kind (CuPy, or NumPy in host mode).\n"
    "\n"
    "Attributes:\n"
    "    bbox: (4,) float32 box x1, y1, x2, y2 in frame pixels (not clipped to the\n"
    "        frame).\n"
    "    score: 0-dimensional float32 detection score.\n"
    "    kps: (5, 2) float32 landmarks (x, y) in frame pixels, in the detector\n"
    "        head's order (left eye, right eye, nose, left and right mouth corner\n"
    "        for the usual five-point heads).\n"
    "    image: (crop_size, crop_size, 3) float32 BGR aligned crop in 0..1.\n"
    "    matrix: (2, 3) float64 forward affine matrix from frame pixels to crop\n"
    "        pixels.\n"
    "    embedding: the identity vector an embedder stores (1-D, 512 values as a\n"
    "        rule), or None.\n"
    "    normed_embedding: `embedding` scaled to unit length, or None.\n";

const char* const kInitDoc =
    "Make a face record from its fields, stored as given.\n"
    "\n"
    "Args:\n"
    "    bbox: (4,) float32 box x1, y1, x2, y2 in frame pixels (not clipped to the\n"
    "        frame).\n"
    "    score: 0-dimensional float32 detection score.\n"
    "    kps: (5, 2) float32 landmarks (x, y) in frame pixels, in the detector\n"
    "        head's order (left eye, right eye, nose, left and right mouth corner\n"
    "        for the usual five-point heads).\n"
    "    image: (crop_size, crop_size, 3) float32 BGR aligned crop in 0..1.\n"
    "    matrix: (2, 3) float64 forward affine matrix from frame pixels to crop\n"
    "        pixels.\n"
    "    embedding: the identity vector an embedder stores (1-D, 512 values as a\n"
    "        rule), or None.\n"
    "    normed_embedding: `embedding` scaled to unit length, or None.\n"
    "\n"
    "Raises:\n"
    "    TypeError: a field is missing or unknown (the interpreter's own error).\n";

// Generates the constructor's signature from the field table, so a new field needs an entry there
// and, if it has no default, a larger `kRequired`.
nb::object make_face_class(nb::module_& m) {
    qv::ClassBuilder cls(m, "QvFace");
    cls.doc(kFaceDoc);
    // `self` is listed by hand because this method description is written out directly; the
    // `__repr__` one goes through `method_info` and does not list it.
    std::vector<qv::Param> params{qv::param("self")};
    // Indexes 0 to 4, `bbox` to `matrix`, are required; 5 and 6 default to None. Required fields
    // must stay in front, as Python allows no parameter without a default after one that has it.
    for (std::size_t i = 0; i < kFields.size(); ++i)
        params.push_back(i < kRequired ? qv::param(kFields[i]) : qv::param_none(kFields[i]));
    cls.method({"__init__", "", kInitDoc, params, {{"return", "None"}}}, [](qv::CallArgs& a) {
        // `a[0]` is the new record, so field i is argument i + 1: `bbox` comes from `a[1]` and
        // `normed_embedding` from `a[7]`. The record refers to the caller's own objects, so
        // changing an array in place later shows in the record.
        for (std::size_t i = 0; i < kFields.size(); ++i) nb::setattr(a[0], kFields[i], a[i + 1]);
        return nb::none();
    });
    cls.method(qv::method_info("__repr__", {}, {{"return", "str"}}),
               [](qv::CallArgs& a) { return nb::str(record_text(a[0]).c_str()); });
    return cls.build();
}

}  // namespace

QV_MODULE(schema, m) {
    qv::init_module(m);
    m.attr("QvFace") = make_face_class(m);
}
