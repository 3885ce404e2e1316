/*
 * Turns a target crop and a source identity into the two inputs of a face swap network, and the
 * network's output back into a crop. swap_inputs checks both records, builds the image blob and
 * the latent, and notes the target's height and width; swapped_crop needs that same SwapInputs
 * afterwards to restore the size. Identities pass through require_identity and unit_length, which
 * raise for values without a direction. The remaining functions check a network's inputs and
 * outputs, derive its input size and assemble the docstring.
 */
#include "qv/runtime/faces.h"

#include "qv/image/arrays.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/operators.h"

namespace qv::runtime {

namespace {

using namespace nb::literals;

// Side of the square blob in pixels. The docstring in swap_get_doc spells out 128 as well, so the
// two have to change together.
constexpr long long kSwapSide = 128;

// Behaves like a Python assert: None raises only while assertions are on. With them off, None is
// returned and reaches the caller's next step.
nb::object attr_asserted(nb::handle record, const char* name) {
    nb::object value = record.attr(name);
    if (value.is_none() && assertions_enabled()) raise_assertion();
    return value;
}

// An identity vector with a NaN or an infinity has no direction.
void require_finite(nb::handle xp, nb::handle values, const std::string& what) {
    // A single infinity would make the peak infinite and turn the whole result into NaN, so this
    // has to run before any scaling.
    if (!truth(xp.attr("isfinite")(values).attr("all")()))
        raise_value_error(what +
                          " holds NaN or infinite values: it has no direction to normalise to unit length");
}

// values / max|values| in float64: components in [-1, 1], the largest 1.
// Float types of up to 8 bytes (and integers) are widened first, which is
// exact; a wider float is divided in its own type, so its range is not lost
// to the cast.
nb::object scaled_by_peak(nb::handle xp, nb::handle values, nb::handle dtype, const std::string& what) {
    const bool wide_float =
        nb::cast<std::string>(dtype.attr("kind")) == "f" && nb::cast<long long>(dtype.attr("itemsize")) > 8;
    nb::object source = wide_float ? nb::borrow(values) : values.attr("astype")(xp.attr("float64"));
    nb::object peak = xp.attr("max")(xp.attr("abs")(source));
    // A zero peak means that all components are zero, and the division below would yield NaN.
    if (equal(peak, nb::int_(0)))
        raise_value_error(what + " has zero length: it has no direction to normalise to unit length");
    // Scaling first keeps the squares in the later norm in range: [3e200, 4e200] becomes [0.75,
    // 1], while 4e200 squared would overflow float64.
    nb::object scaled = divide(source, peak);
    return wide_float ? scaled.attr("astype")(xp.attr("float64")) : scaled;
}

}  // namespace

// Goes by NumPy's one-letter dtype kind, so bool ("b") and complex ("c") are refused whatever
// their size.
void require_real_values(nb::handle values, const std::string& what) {
    nb::object dtype = values.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f")
        raise_value_error(what + " holds " + str_of(dtype) +
                          " values; it needs real numbers: an integer or float element type");
}

void require_identity(nb::handle values, std::int64_t length, const std::string& what) {
    // Called for its check alone; the array module it returns is not needed here.
    array_module_of(values, what.c_str());
    const std::vector<std::int64_t> shape = shape_of(values);
    const bool flat = shape.size() == 1 && shape[0] == length;
    const bool row = shape.size() == 2 && shape[0] == 1 && shape[1] == length;
    if (!flat && !row) {
        const std::string n = std::to_string(length);
        raise_value_error(what + " has shape " + shape_text(shape) + "; it needs " + n +
                          " values, of shape (" + n + ",) or (1, " + n + ")");
    }
    require_real_values(values, what);
}

// Works in float64 and casts once at the end: [3, 4] is scaled to [0.75, 1], whose norm is 1.25,
// giving [0.6, 0.8]. A null dtype keeps the input's own float type.
nb::object unit_length(nb::handle values, const std::string& what, const char* dtype) {
    nb::object xp = array_module_of(values, what.c_str());
    require_real_values(values, what);
    // An empty array would pass the finite check, as all() over nothing is true, and then fail
    // inside max().
    if (nb::cast<long long>(values.attr("size")) == 0)
        raise_value_error(what + " holds no values: it has no direction to normalise to unit length");
    require_finite(xp, values, what);
    nb::object own = values.attr("dtype");
    nb::object scaled = scaled_by_peak(xp, values, own, what);
    // The largest component is 1 in magnitude, so the norm is at least 1 and cannot be a zero
    // divisor.
    nb::object unit = divide(scaled, xp.attr("linalg").attr("norm")(scaled));
    if (dtype != nullptr) return unit.attr("astype")(dtype);
    const bool is_float = nb::cast<std::string>(own.attr("kind")) == "f";
    // Integer input gets float32, because casting back to its own type would truncate the
    // fractions to 0.
    return unit.attr("astype")(is_float ? own : nb::object(xp.attr("float32")));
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
    nb::object latentgrid = self.attr("latentgrid");
    const std::vector<std::int64_t> grid_shape = shape_of(latentgrid);
    const std::string source = "the source identity (normed_embedding)";
    // The identity must match the first dimension of latentgrid, which the dot product below sums
    // over. A grid without dimensions counts as length 0, so its empty shape is not indexed.
    require_identity(normed_embedding, grid_shape.empty() ? 0 : grid_shape[0], source);
    SwapInputs out;
    nb::object shape = image.attr("shape");
    out.height = shape[0];
    out.width = shape[1];

    nb::object side = nb::make_tuple(kSwapSide, kSwapSide);
    nb::object aimage = module.attr("bgr_to_rgb")(image);
    aimage = module.attr("resize")(aimage, side, "interpolation"_a = module.attr("INTER_AUTO"));
    nb::object mean = self.attr("input_mean");
    // Passed on as a factor, hence the reciprocal: an input_std of 2 gives 0.5.
    nb::object scale = divide(nb::float_(1.0), self.attr("input_std"));
    out.blob = module.attr("to_blob")(aimage, scale, side, nb::make_tuple(mean, mean, mean));

    // Made unit length first, so the product holds values of a plain size
    // whatever the scale of the identity given.
    nb::object latent =
        unit_length(normed_embedding, source, "float32").attr("reshape")(nb::make_tuple(1, -1));
    nb::object xp = array_module_of(latent, "normed_embedding");
    latent = xp.attr("dot")(latent, latentgrid);
    // The projection changes the length, so it is normalised again; this also refuses an identity
    // that projects to zero.
    out.latent =
        unit_length(latent, "the projected source identity (normed_embedding x latentgrid)", "float32");
    return out;
}

nb::object swapped_crop(nb::handle module, nb::handle net_out, const SwapInputs& inputs) {
    nb::object xp = array_module_of(net_out, "network output");
    // Moves the planes last, from (1, 3, H, W) to (1, H, W, 3), then takes the first image of the
    // batch.
    nb::object img_fake = net_out.attr("transpose")(0, 2, 3, 1)[nb::int_(0)];
    img_fake = xp.attr("clip")(img_fake, 0, 1).attr("astype")(xp.attr("float32"));
    img_fake = module.attr("rgb_to_bgr")(img_fake);
    // The size goes in as (width, height), the reverse of the order in the image's shape.
    return module.attr("resize")(img_fake, nb::make_tuple(inputs.width, inputs.height),
                                 "interpolation"_a = module.attr("INTER_AUTO"));
}

// Only too few are refused: a third input or a second output passes. output_word just completes
// the error message.
void require_swap_io(const nb::list& inputs, const nb::list& outputs, const char* network,
                     const char* output_word) {
    const std::string name = std::string("the face swap ") + network;
    if (nb::len(inputs) < 2)
        raise_value_error(name + " needs two inputs (the image blob and the latent), it has " +
                          std::to_string(nb::len(inputs)) + ": " + str_of(inputs));
    if (nb::len(outputs) == 0) raise_value_error(name + " has no " + output_word);
}

// Reads a shape ordered (batch, planes, height, width) and returns (width, height): [1, 3, 128,
// 96] gives (96, 128). Shorter shapes get the default square.
nb::object input_size_from(const nb::list& input_shape, long long default_side) {
    if (nb::len(input_shape) >= 4) return nb::make_tuple(input_shape[3], input_shape[2]);
    return nb::make_tuple(default_side, default_side);
}

// run_errors is appended directly after the last "Raises" entry, so it has to bring the same
// indentation.
std::string swap_get_doc(const char* run_errors) {
    static const char* const kShared =
        "Put the source face's identity onto the target face.\n"
        "\n"
        "Args:\n"
        "    target_face: a QvFace whose `image` is the target's aligned BGR crop\n"
        "        (any size and any element type to_float32 accepts).\n"
        "    source_face: a QvFace whose `normed_embedding` is the source identity, as\n"
        "        TrtFaceEmbedding.get leaves it: 512 integer or float values of shape\n"
        "        (512,) or (1, 512), of any finite non-zero length.\n"
        "\n"
        "Returns:\n"
        "    A new float32 BGR crop in 0..1 of the target crop's height and width: the\n"
        "    network's 128 x 128 output clipped to 0..1 and resized.\n"
        "\n"
        "Raises:\n"
        "    ValueError: the target crop is not (H, W, 3) or of a supported element\n"
        "        type; the source identity has another shape or element type (bool,\n"
        "        complex, ...); it or its projection has no direction (zero, or holding\n"
        "        NaN or infinities).\n"
        "    TypeError: the source identity is not a NumPy or CuPy array.\n"
        "    AssertionError: target `image` or source `normed_embedding` is None\n"
        "        (while assertions are on).\n"
        "    AttributeError: a record lacks the field.\n";
    return std::string(kShared) + run_errors;
}

}  // namespace qv::runtime
