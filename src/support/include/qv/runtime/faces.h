// Steps the face runners share: unit-length identity vectors, and the two
// halves of a face swap around the network (the target crop and the source
// identity made network inputs; the network output made a BGR crop again).
// Package functions are read from the calling module at call time, so a
// replaced binding there is honoured.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace qv::runtime {

namespace nb = nanobind;

// Identity vectors (embeddings, source identities, projected latents) hold
// real numbers: an integer or float element type. ValueError naming the
// element type otherwise (bool and complex values are refused).
void require_real_values(nb::handle values, const std::string& what);

// ValueError unless `values` is a NumPy or CuPy array of `length` real values
// of shape (length,) or (1, length); the message names the shape or element
// type given and the one needed. TypeError for anything but an array.
void require_identity(nb::handle values, std::int64_t length, const std::string& what);

// values / ||values|| (Euclidean norm over every element), a new array of
// element type `dtype` (nullptr: the values' own float type, float32 for
// integers). The length is taken of the values divided by their largest
// magnitude, in float64, so no square underflows or overflows: every finite
// non-zero vector comes out of unit length to the result's precision.
// ValueError for values that are not real (require_real_values) and for a
// vector without a direction: one holding NaN or infinities ("<what> holds
// NaN or infinite values ..."), a zero one ("<what> has zero length ...") and
// an empty one.
nb::object unit_length(nb::handle values, const std::string& what, const char* dtype = nullptr);

// ValueError unless `image` has shape (height, width, 3): a face image the
// face runners read the height and width of.
void require_face_image(nb::handle image);

// The swap feeds the first two inputs (image blob, latent) and reads the
// first output; a network without them cannot swap. ValueErrors name the
// network as `network` ("engine", "model") and end the missing-output one
// with `output_word` ("output tensor", "output").
void require_swap_io(const nb::list& inputs, const nb::list& outputs, const char* network,
                     const char* output_word);

// A runner's `input_size` from its input shape: (width, height) of an (N, C, H, W)
// shape, else (default_side, default_side).
nb::object input_size_from(const nb::list& input_shape, long long default_side);

// The network inputs of one swap.
struct SwapInputs {
    nb::object blob;    // (1, 3, 128, 128) float32 RGB planes of the target crop
    nb::object latent;  // (1, 512) float32 unit-length projected source identity
    nb::object height;  // of the target crop
    nb::object width;
};

// Reads `image` of the target record and `normed_embedding` of the source
// record (each asserted not None while assertions are on) and makes the
// network inputs with the runner's `input_mean`, `input_std` and
// `latentgrid`. The source identity must be a real vector of as many values
// as `latentgrid` has rows (require_identity); it is made unit length
// (unit_length, float32) before the projection, and the projection again
// after it. Neither record is changed.
SwapInputs swap_inputs(nb::handle module, nb::handle self, nb::handle target_face, nb::handle source_face);

// A (1, 3, H, W) RGB network output as a new float32 BGR crop of the target's
// height and width, clipped to [0, 1] before and by the resize.
nb::object swapped_crop(nb::handle module, nb::handle net_out, const SwapInputs& inputs);

// The docstring of the swaps' `get(target_face, source_face)`: what both
// swaps share, ending with `run_errors` (the Raises lines of the class's own
// network run, newline-terminated).
std::string swap_get_doc(const char* run_errors);

}  // namespace qv::runtime
