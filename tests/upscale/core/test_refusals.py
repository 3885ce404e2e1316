"""What the three upscalers refuse: network outputs that are not one float image
(a sequence among them), frames without plain values, and frames whose `dtype`
attribute disagrees with their memory. Each is a ValueError before anything is
returned, and the frame is left as it was. Frames that are no NumPy or CuPy
array (a PyTorch tensor) are a TypeError in the TensorRT and ONNX Runtime
upscalers."""
import contextlib
import io

import modelkit as mk
import numpy as np
import onnx
import pytest
import torch
from onnx import helper
from spandrel.architectures.Compact import Compact

from quorvel.upscale.core.onnx import OnnxUpscaler
from quorvel.upscale.core.torch import TorchUpscaler
from quorvel.upscale.core.trt import TrtUpscaler

# ONNX Runtime's CPU package warns that the CUDA provider it is asked for is missing.
pytestmark = pytest.mark.filterwarnings("ignore:Specified provider")

H, W = 4, 5


def quiet(make):
    with contextlib.redirect_stdout(io.StringIO()):
        return make()


def onnx_runner(model):
    return OnnxUpscaler(model_bytes=model)


def trt_runner(model):
    return quiet(lambda: TrtUpscaler(model_bytes=mk.build_engine(model)))


@pytest.fixture(scope="module")
def torch_runner():
    torch.manual_seed(0)
    stream = io.BytesIO()
    torch.save(Compact(num_feat=4, num_conv=1, upscale=2).state_dict(), stream)
    return TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")


@pytest.fixture(scope="module")
def runners(torch_runner):
    model = mk.upscaler_model(scale=2, height=H, width=W)
    return {"onnx": onnx_runner(model), "trt": trt_runner(model), "torch": torch_runner}


def output_model(dtype, shape):
    """A network whose output, for a (1, 3, H, W) input, has the given element type and shape."""
    model, _ = mk.probe_model([("input", np.float32, (1, 3, H, W))], [("output", dtype, shape)])
    return model


# (element type, shape) of network outputs that are not one float image
BAD_OUTPUTS = [
    (np.float32, (2, 3, 2 * H, 2 * W)),  # two images
    (np.float32, (1, 3, 0, 2 * W)),  # no rows
    (np.float32, (1, 3, 2 * H, 0)),  # no columns
    (np.int32, (1, 3, 2 * H, 2 * W)),
    (np.uint8, (1, 3, 2 * H, 2 * W)),
    (np.int64, (1, 3, 2 * H, 2 * W)),
    (np.float64, (1, 3, 2 * H, 2 * W)),
]


@pytest.mark.parametrize("kind, dtype, shape", [(kind, dtype, shape) for kind in ("onnx", "trt", "torch")
                                                 for dtype, shape in BAD_OUTPUTS
                                                 if not (kind == "trt" and dtype == np.float64)])  # no such engines
def test_outputs_that_are_not_one_float_image_are_refused(torch_runner, rng, kind, dtype, shape):
    frame = rng.random((H, W, 3), dtype=np.float32)
    copy = frame.copy()
    if kind == "torch":
        tensor = torch.zeros(shape, dtype=torch.from_numpy(np.zeros(0, dtype)).dtype)
        with pytest.raises(ValueError, match="output"):
            torch_runner.post_process(tensor)
        return
    runner = (onnx_runner if kind == "onnx" else trt_runner)(output_model(dtype, shape))
    with pytest.raises(ValueError, match="output"):
        runner.get(frame)
    np.testing.assert_array_equal(frame, copy)


@pytest.mark.parametrize("kind", ["onnx", "trt", "torch"])
def test_float_outputs_of_one_image_pass(runners, rng, kind):
    frame = rng.random((H, W, 3), dtype=np.float32)
    assert runners[kind].get(frame).shape == (2 * H, 2 * W, 3)
    if kind != "torch":
        half = output_model(np.float16, (1, 3, 2 * H, 2 * W))
        runner = (onnx_runner if kind == "onnx" else trt_runner)(half)
        assert runner.get(frame).dtype == np.float16


def without_plain_values(dtype):
    values = np.random.default_rng(5).random((H, W, 3))
    if dtype == "object":
        return values.astype(object)
    if dtype.startswith("datetime"):
        return np.zeros((H, W, 3), dtype)
    return (values + 1j * values).astype(dtype) if dtype.startswith("complex") else values.astype(dtype)


@pytest.mark.parametrize("dtype", ["complex64", "complex128", "object", "bool", "datetime64[s]"])
@pytest.mark.parametrize("kind", ["onnx", "trt", "torch"])
def test_frames_without_plain_values_are_refused(runners, kind, dtype):
    frame = without_plain_values(dtype)
    copy = frame.copy()
    with pytest.raises(ValueError):
        runners[kind].get(frame)
    assert frame.dtype == copy.dtype and np.array_equal(frame, copy)


class Claims(np.ndarray):
    """An array whose `dtype` attribute names float32, whatever its memory holds."""

    @property
    def dtype(self):
        return np.dtype(np.float32)


@pytest.mark.parametrize("memory", ["float64", "uint8", "int32", "float16", "complex64"])
@pytest.mark.parametrize("kind", ["onnx", "trt", "torch"])
def test_frames_whose_dtype_lies_are_refused(runners, kind, memory):
    values = np.random.default_rng(6).random((H, W, 3)) * (255 if memory in ("uint8", "int32") else 1)
    frame = values.astype(memory).view(Claims)
    copy = frame.view(np.ndarray).copy()
    with pytest.raises(ValueError):
        runners[kind].get(frame)
    np.testing.assert_array_equal(frame.view(np.ndarray), copy)


@pytest.mark.parametrize("kind", ["onnx", "trt"])
def test_integer_and_swapped_byte_order_frames_still_pass(runners, rng, kind):
    frame = rng.random((H, W, 3))
    for given, same_values in [(frame.astype(">f4"), frame.astype(np.float32)),
                               ((frame * 255).astype(np.int32), (frame * 255).astype(np.int32).astype(np.float32))]:
        result = runners[kind].get(given).copy()  # the TensorRT upscaler's result is its reused buffer
        np.testing.assert_array_equal(result, runners[kind].get(same_values))


def sequence_output_model():
    """A network whose first output is a sequence holding the input, not a tensor."""
    graph = helper.make_graph(
        [helper.make_node("SequenceConstruct", ["input"], ["output"])], "sequence",
        [helper.make_tensor_value_info("input", onnx.TensorProto.FLOAT, [1, 3, H, W])],
        [helper.make_tensor_sequence_value_info("output", onnx.TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", mk.OPSET)])
    model.ir_version = mk.IR_VERSION
    return model.SerializeToString()


def test_a_sequence_output_is_refused_as_no_image(rng):
    frame = rng.random((H, W, 3), dtype=np.float32)
    with pytest.raises(ValueError, match=r"the network output is not one image: the model's first output is a "
                                         r"seq\(tensor\(float\)\) value, not a tensor"):
        OnnxUpscaler(model_bytes=sequence_output_model()).get(frame)


@pytest.mark.parametrize("kind", ["onnx", "trt"])
@pytest.mark.parametrize("frame", [torch.zeros((H, W, 3)), torch.zeros((H, W), dtype=torch.float64)],
                         ids=["colour tensor", "grey tensor"])
def test_frames_that_are_not_arrays_are_refused_by_type(runners, kind, frame):
    with pytest.raises(TypeError, match=r"a frame must be a NumPy or CuPy array of shape \(H, W, 3\), "
                                        r"\(H, W, 4\) or \(H, W\), got torch.Tensor; convert a tensor with "
                                        r"quorvel.utils.dlpack.to_cupy first"):
        runners[kind].get(frame)
    with pytest.raises(TypeError, match="got torch.Tensor"):
        runners[kind].get([frame])


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("kind", ["onnx", "trt"])
def test_a_matrix_grey_frame_is_taken_as_its_array(runners, rng, kind):
    grey = rng.random((H, W)).astype(np.float32)
    expected = runners[kind].get(grey).copy()
    np.testing.assert_array_equal(runners[kind].get(np.matrix(grey)), expected)
