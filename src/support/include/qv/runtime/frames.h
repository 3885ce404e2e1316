// Host-side layout passes of the model runners: interleaved (height, width,
// channels) frames into the float32 planes a network reads. (The way back,
// planes into an interleaved image, is qv::interleave_planes.)
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qv/image/arrays.h"
#include "qv/plumbing/classes.h"

namespace qv::runtime {

namespace nb = nanobind;

// How frame values become float32.
enum class ToFloat {
    cast,  // as an element-wise assignment into float32: no scaling, no clipping
    unit,  // as the package's to_float32: uint8 / 255, uint16 / 65535, clipped to [0, 1]
};

// A host frame of shape (height, width) or (height, width, channels), read
// through byte strides (a 2-D frame has one channel).
struct HostFrame {
    const unsigned char* data = nullptr;
    Elem elem = Elem::other;
    std::int64_t height = 0, width = 0, channels = 0;
    std::int64_t row_stride = 0, column_stride = 0, channel_stride = 0;
};

// The frame a 2-D or 3-D NumPy buffer holds.
HostFrame describe_frame(const HostBuffer& buffer);

// Element types frame_to_planes reads: every integer type and float16/32/64
// for `cast`; uint8, uint16 and the three float types for `unit`.
bool frame_elem_supported(Elem elem, ToFloat mode);

// TypeError unless `frame` is a NumPy or CuPy array, the frames the
// TensorRT and ONNX Runtime upscalers take (a PyTorch tensor, for one, is
// named and pointed to to_cupy).
void require_frame_array(nb::handle frame);

// ValueError unless frames of `dtype` (a NumPy or CuPy element type) have
// values the upscalers can hand a network: integers and float16/32/64, in
// either byte order. Bool, complex, object, date and text frames are refused.
void require_frame_elem(nb::handle dtype);

// ValueError unless a frame of `shape` has at least one row and one column.
void require_frame_pixels(const std::vector<std::int64_t>& shape);

// ValueError unless a network output of `shape` and element type `elem`
// (`type_text` names it in the message) is one image an upscaler can return:
// (1, planes, height, width) with height and width at least 1 and float16 or
// float32 values. The plane count is each runner's own rule.
void require_output_image(const std::vector<std::int64_t>& shape, Elem elem, const std::string& type_text);

// require_output_image, and the image has 3 planes (RGB): the rule of the
// upscalers whose output is always turned into a BGR frame.
void require_rgb_output_image(const std::vector<std::int64_t>& shape, Elem elem,
                              const std::string& type_text);

// planes[k * height * width + y * width + x] = frame[y, x, sources[k]] for
// k = 0, 1, 2, converted as `mode` says. Runs on all cores; call with the GIL
// released. Every source must be a channel of the frame.
void frame_to_planes(const HostFrame& frame, const int (&sources)[3], float* planes, ToFloat mode);

// The runners' `get`: a list (a subclass too) gives a new list of
// self._get(frame) for each frame in order; anything else is one frame and
// gives self._get(image).
nb::object get_frames(nb::handle self, nb::handle image);

// The frame annotation texts of the runners' methods.
extern const char* const kFrameText;   // "cp.ndarray"
extern const char* const kFramesText;  // "cp.ndarray | list[cp.ndarray]"

// Adds the upscalers' `get(self, image)` (get_frames, docstring `get_doc`) and
// `_get(self, image)` (`run_one` on one frame) to a class being built.
void add_frame_methods(ClassBuilder& cls,
                       std::function<nb::object(nb::handle self, nb::handle image)> run_one,
                       const char* get_doc = nullptr);

// A frame step of a runner: (self, frame) -> frame.
using FrameStep = std::function<nb::object(nb::handle self, nb::handle frame)>;

// Adds `pre_process(self, input_frame)` and `post_process(self, output_frame)`,
// both taking and giving one frame, to a class being built, with their
// docstrings (nullptr: None).
void add_frame_steps(ClassBuilder& cls, FrameStep pre_process, FrameStep post_process,
                     const char* pre_doc = nullptr, const char* post_doc = nullptr);

}  // namespace qv::runtime
