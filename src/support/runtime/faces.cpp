#include "qv/runtime/faces.h"

#include "qv/image/arrays.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"

namespace qv::runtime {

namespace {

using namespace nb::literals;

constexpr long long kSwapSide = 128;

nb::object attr_asserted(nb::handle record, const char* name) {
    nb::object value = record.attr(name);
    if (value.is_none() && assertions_enabled()) raise_assertion();
    return value;
}

// An identity vector with a NaN or an infinity has no direction.
void require_finite(nb::handle xp, nb::handle values, const std::string& what) {
    if (!truth(xp.attr("isfinite")(values).attr("all")()))
        raise_value_error(what +
                          " holds NaN or infinite values: it has no direction to normalise to unit length");
}

}  // namespace

nb::object unit_length(nb::handle values, const std::string& what) {
    nb::object xp = array_module_of(values, what.c_str());
    require_finite(xp, values, what);
    nb::object norm = xp.attr("linalg").attr("norm")(values);
    int zero = PyObject_RichCompareBool(norm.ptr(), nb::int_(0).ptr(), Py_EQ);
    if (zero < 0) throw nb::python_error();
    if (zero == 1)
        raise_value_error(what + " has zero length: it has no direction to normalise to unit length");
    if (!truth(xp.attr("isfinite")(norm)))
        raise_value_error(what + " is too long for its element type: its length overflows to " +
                          str_of(norm));
    PyObject* result = PyNumber_TrueDivide(values.ptr(), norm.ptr());
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

void require_face_image(nb::handle image) {
    std::vector<std::int64_t> shape = shape_of(image);
    if (shape.size() != 3 || shape[2] != 3)
        raise_value_error("expected an image of shape (height, width, 3), got shape " + shape_text(shape));
}

SwapInputs swap_inputs(nb::handle module, nb::handle self, nb::handle target_face, nb::handle source_face) {
    nb::object image = attr_asserted(target_face, "image");
    nb::object normed_embedding = attr_asserted(source_face, "normed_embedding");
    require_face_image(image);
    SwapInputs out;
    nb::object shape = image.attr("shape");
    out.height = shape[0];
    out.width = shape[1];

    nb::object side = nb::make_tuple(kSwapSide, kSwapSide);
    nb::object aimage = module.attr("bgr_to_rgb")(image);
    aimage = module.attr("resize")(aimage, side, "interpolation"_a = module.attr("INTER_AUTO"));
    nb::object mean = self.attr("input_mean");
    PyObject* scale = PyNumber_TrueDivide(nb::float_(1.0).ptr(), self.attr("input_std").ptr());
    if (scale == nullptr) throw nb::python_error();
    out.blob = module.attr("to_blob")(aimage, nb::steal(scale), side, nb::make_tuple(mean, mean, mean));

    nb::object latent = normed_embedding.attr("reshape")(nb::make_tuple(1, -1));
    nb::object latentgrid = self.attr("latentgrid");
    nb::object xp = array_module_of(latent, "normed_embedding");
    require_finite(xp, latent, "the source identity (normed_embedding)");
    latent = xp.attr("dot")(latent, latentgrid);
    out.latent = unit_length(latent, "the projected source identity (normed_embedding x latentgrid)");
    return out;
}

nb::object swapped_crop(nb::handle module, nb::handle net_out, const SwapInputs& inputs) {
    nb::object xp = array_module_of(net_out, "network output");
    nb::object img_fake = net_out.attr("transpose")(0, 2, 3, 1)[nb::int_(0)];
    img_fake = xp.attr("clip")(img_fake, 0, 1).attr("astype")(xp.attr("float32"));
    img_fake = module.attr("rgb_to_bgr")(img_fake);
    return module.attr("resize")(img_fake, nb::make_tuple(inputs.width, inputs.height),
                                 "interpolation"_a = module.attr("INTER_AUTO"));
}

void require_swap_io(const nb::list& inputs, const nb::list& outputs, const char* network,
                     const char* output_word) {
    const std::string name = std::string("the face swap ") + network;
    if (nb::len(inputs) < 2)
        raise_value_error(name + " needs two inputs (the image blob and the latent), it has " +
                          std::to_string(nb::len(inputs)) + ": " + str_of(inputs));
    if (nb::len(outputs) == 0) raise_value_error(name + " has no " + output_word);
}

nb::object input_size_from(const nb::list& input_shape, long long default_side) {
    if (nb::len(input_shape) >= 4) return nb::make_tuple(input_shape[3], input_shape[2]);
    return nb::make_tuple(default_side, default_side);
}

std::string swap_get_doc(const char* run_errors) {
    static const char* const kShared =
        "Put the source face's identity onto the target face.\n"
        "\n"
        "Args:\n"
        "    target_face: a QvFace whose `image` is the target's aligned BGR crop\n"
        "        (any size and any element type to_float32 accepts).\n"
        "    source_face: a QvFace whose `normed_embedding` is the source identity\n"
        "        (512 values), as TrtFaceEmbedding.get leaves it.\n"
        "\n"
        "Returns:\n"
        "    A new float32 BGR crop in 0..1 of the target crop's height and width: the\n"
        "    network's 128 x 128 output clipped to 0..1 and resized.\n"
        "\n"
        "Raises:\n"
        "    ValueError: the target crop is not (H, W, 3) or of a supported element\n"
        "        type; the source identity or its projection has no direction (zero, or\n"
        "        holding NaN or infinities).\n"
        "    AssertionError: target `image` or source `normed_embedding` is None\n"
        "        (while assertions are on).\n"
        "    AttributeError: a record lacks the field.\n";
    return std::string(kShared) + run_errors;
}

}  // namespace qv::runtime
