// What a model runner module binds first, in this order: the package's
// module set-up (qv::init_module), `Optional` from typing for the TensorRT
// runners, the array modules `cp` (CuPy, NumPy in host mode) and `np`, and its
// inference library: `trt` (qv::import_tensorrt) or `onnxruntime`.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::runtime {

namespace nb = nanobind;

enum class Inference { tensorrt, onnxruntime };

void bind_runner_prelude(nb::module_& m, Inference inference);

// The face steps the swap and restoration runners call, bound next in this
// order: bgr_to_rgb, rgb_to_bgr, INTER_AUTO, resize, to_blob, to_cupy, to_numpy.
void bind_face_steps(nb::module_& m);

}  // namespace qv::runtime
