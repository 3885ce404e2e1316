import types

import facenets
import modelkit
import numpy as np
import onnxruntime
import pytest

from quorvel.face import swap
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.latentgrid import load_latentgrid
from quorvel.face.schema import QvFace
from quorvel.face.swap import FaceSwap

TRT_OPTIONS = [("trt_max_workspace_size", 2147483648), ("trt_fp16_enable", False),
               ("trt_engine_cache_enable", True), ("trt_engine_cache_path", "models/trt_engine_cache"),
               ("trt_timing_cache_enable", True), ("trt_sparsity_enable", True)]


# Model bytes for the recording session, which takes them as they are (the
# runner checks first that they are an ONNX model).
MODEL = modelkit.onnx.ModelProto(producer_name="bytes").SerializeToString()
FILE_MODEL = modelkit.onnx.ModelProto(producer_name="from file").SerializeToString()


class RecordingSession:
    """Stands in for onnxruntime.InferenceSession: keeps what it was given and
    reports the inputs and outputs it was told to."""

    made = []

    def __init__(self, model, **kwargs):
        self.model, self.kwargs = model, kwargs
        RecordingSession.made.append(self)

    inputs = ["target", "source"]
    outputs = ["output"]

    def get_inputs(self):
        return [types.SimpleNamespace(name=n, shape=[1, 3, 128, 128] if i == 0 else [1, 512])
                for i, n in enumerate(self.inputs)]

    def get_outputs(self):
        return [types.SimpleNamespace(name=n, shape=[1, 3, 128, 128]) for n in self.outputs]


@pytest.fixture
def recording(monkeypatch):
    RecordingSession.made = []
    fake = types.SimpleNamespace(SessionOptions=onnxruntime.SessionOptions, InferenceSession=RecordingSession)
    monkeypatch.setattr(swap, "onnxruntime", fake)
    return RecordingSession


def records(rng, height=512, width=512):
    target = QvFace(bbox=np.zeros(4, np.float32), score=np.float32(1), kps=np.zeros((5, 2), np.float32),
                    image=rng.random((height, width, 3), dtype=np.float32), matrix=np.eye(2, 3))
    source = QvFace(None, None, None, None, None, None, facenets.unit_vector(rng))
    return target, source


@pytest.mark.parametrize(
    "device, provider, options",
    [("cuda", "CUDAExecutionProvider", {}),
     ("cuda:1", "CUDAExecutionProvider", {"device_id": "1"}),
     ("gpu-cuda:3", "CUDAExecutionProvider", {"device_id": "3"}),
     ("cuda:", "CUDAExecutionProvider", {"device_id": ""}),
     ("cuda:0:7", "CUDAExecutionProvider", {"device_id": "7"}),
     ("trt", "TensorrtExecutionProvider", dict(TRT_OPTIONS)),
     ("trt:0", "CPUExecutionProvider", {}),
     ("cpu", "CPUExecutionProvider", {}),
     ("gpu", "CPUExecutionProvider", {}),
     ("CUDA", "CPUExecutionProvider", {}),
     ("", "CPUExecutionProvider", {})],
)
def test_provider_selection(recording, device, provider, options):
    FaceSwap(model_bytes=b"model", device=device)
    (session,) = recording.made
    assert session.model == b"model"
    assert session.kwargs["providers"] == [provider]
    assert session.kwargs["provider_options"] == [options]
    if provider == "TensorrtExecutionProvider":
        assert list(session.kwargs["provider_options"][0].items()) == TRT_OPTIONS
    opts = session.kwargs["sess_options"]
    assert (opts.log_severity_level, opts.log_verbosity_level) == (4, 4)


def test_default_device_is_cuda(recording):
    runner = FaceSwap(model_bytes=MODEL)
    assert recording.made[0].kwargs["providers"] == ["CUDAExecutionProvider"]
    assert runner.input_names == ["target", "source"] and runner.output_names == ["output"]
    assert runner.input_shape == [1, 3, 128, 128] and runner.input_size == (128, 128)
    assert (runner.input_mean, runner.input_std) == (0.0, 1.0)
    np.testing.assert_array_equal(runner.latentgrid, load_latentgrid())


def test_bytes_win_and_the_path_is_never_opened(recording, tmp_path):
    FaceSwap(str(tmp_path / "missing.onnx"), MODEL, "cpu")
    assert recording.made[0].model == MODEL
    path = tmp_path / "model.onnx"
    path.write_bytes(FILE_MODEL)
    FaceSwap(str(path), device="cpu")
    assert recording.made[1].model == FILE_MODEL
    with pytest.raises(FileNotFoundError):
        FaceSwap(str(tmp_path / "missing.onnx"), device="cpu")


@pytest.mark.parametrize(
    "inputs, outputs, error, message",
    [(["target", "source"], ["a", "b"], AssertionError, "^$"),
     (["target"], ["output"], ValueError, r"needs two inputs .* it has 1: \['target'\]"),
     (["target", "source"], [], ValueError, "has no output")],
)
def test_models_outside_the_contract(recording, monkeypatch, inputs, outputs, error, message):
    monkeypatch.setattr(RecordingSession, "inputs", inputs)
    monkeypatch.setattr(RecordingSession, "outputs", outputs)
    with pytest.raises(error, match=message):
        FaceSwap(model_bytes=MODEL, device="cpu")


@pytest.mark.parametrize(
    "kwargs, error",
    [(dict(), ValueError), (dict(model_bytes=bytearray(b"m")), TypeError), (dict(model_bytes=b"m", device=None),
                                                                          TypeError),
     (dict(model_path=b"x.onnx"), TypeError)],
)
def test_constructor_argument_errors(recording, kwargs, error):
    with pytest.raises(error):
        FaceSwap(**kwargs)
    assert not recording.made


def test_two_output_model_fails_its_assertion():
    with pytest.raises(AssertionError):
        FaceSwap(model_bytes=facenets.swap_model(outputs=2), device="cpu")


@pytest.fixture(scope="module")
def runner():
    return FaceSwap(model_bytes=facenets.swap_model(), device="cpu")


@pytest.mark.parametrize("height, width", [(512, 512), (256, 200), (128, 128)])
def test_get_matches_the_direct_network_run(runner, rng, height, width):
    target, source = records(rng, height, width)
    image_copy = target.image.copy()
    result = runner.get(target, source)
    assert result.shape == (height, width, 3) and result.dtype == np.float32
    expected = facenets.swap_reference(facenets.swap_model(), target.image, source.normed_embedding)
    np.testing.assert_allclose(result, expected, atol=1e-5)
    np.testing.assert_array_equal(target.image, image_copy)
    again = runner.get(target, source)
    assert again is not result


def test_same_result_as_the_tensorrt_runner(runner, rng, capsys):
    trt_runner = TrtFaceSwap(model_bytes=modelkit.build_engine(facenets.swap_model()))
    target, source = records(rng, 300, 300)
    np.testing.assert_allclose(runner.get(target, source), trt_runner.get(target, source), atol=1e-6)


def test_forward_on_host_arrays(runner, rng):
    img = rng.random((1, 3, 128, 128), dtype=np.float32)
    latent = facenets.unit_vector(rng).reshape(1, 512)
    out = runner.forward(img, latent)
    assert type(out) is np.ndarray and out.shape == (1, 3, 128, 128)
    expected = modelkit.run_onnx(facenets.swap_model(), {"target": img, "source": latent})[0]
    np.testing.assert_allclose(out, expected, atol=1e-6)


def test_zero_projected_latent_is_refused(runner, rng):
    target, source = records(rng)
    source.normed_embedding = np.zeros(512, np.float32)
    with pytest.raises(ValueError, match="zero length"):
        runner.get(target, source)


@pytest.mark.parametrize("field", ["image", "normed_embedding"])
def test_missing_fields_fail_the_assertion(runner, rng, field):
    target, source = records(rng)
    setattr(target if field == "image" else source, field, None)
    with pytest.raises(AssertionError):
        runner.get(target, source)
