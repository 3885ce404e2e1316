import inspect
import types

import facenets
import modelkit
import numpy as np
import onnxruntime
import pytest
from onnx import helper

from quorvel.face import enhancer
from quorvel.face.enhancer import GFPGAN


@pytest.fixture(scope="module")
def restorer():
    return GFPGAN(facenets.restorer_model(), providers=["CPUExecutionProvider"])


@pytest.mark.parametrize(
    "shape, dtype, density",
    [((512, 512, 3), np.float32, 1), ((300, 200, 3), np.float32, 1), ((512, 512, 3), np.float32, 2),
     ((600, 400, 3), np.uint8, 4), ((128, 128, 3), np.uint16, 0), ((256, 256, 3), np.float16, -3)],
)
def test_get_matches_the_direct_network_run(restorer, rng, shape, dtype, density):
    image = rng.random(shape, dtype=np.float32)
    if dtype == np.uint8 or dtype == np.uint16:
        image = (image * np.iinfo(dtype).max).astype(dtype)
    else:
        image = image.astype(dtype)
    copy = image.copy()
    result = restorer.get(image, density)
    assert result.shape == (512, 512, 3) and result.dtype == np.float32
    np.testing.assert_allclose(result, facenets.restore_reference(facenets.restorer_model(), image, density),
                               atol=1e-5)
    np.testing.assert_array_equal(image, copy)


def test_density_shrinks_to_the_width_first(restorer, rng, monkeypatch):
    sizes = []
    original = enhancer.resize
    monkeypatch.setattr(enhancer, "resize", lambda img, size, **kw: sizes.append(size) or original(img, size, **kw))
    restorer.get(rng.random((600, 400, 3), dtype=np.float32), density=4)
    restorer.get(rng.random((512, 512, 3), dtype=np.float32))
    assert sizes == [(100, 100), (512, 512), (512, 512)]


def test_outputs_beyond_the_range_are_clipped(rng):
    wild = GFPGAN(facenets.restorer_model(gain=1.8), providers=["CPUExecutionProvider"])
    result = wild.get(rng.random((512, 512, 3), dtype=np.float32))
    assert result.min() == 0.0 and result.max() == 1.0
    image = np.full((512, 512, 3), 2.0, np.float32)  # clipped to 1 before anything else
    np.testing.assert_array_equal(wild.get(image), wild.get(np.ones_like(image)))


@pytest.mark.parametrize("density", [True, 2.0, None])
def test_density_must_be_an_int(restorer, rng, density):
    with pytest.raises(TypeError, match="density"):
        restorer.get(rng.random((64, 64, 3), dtype=np.float32), density)


def test_output_without_three_planes_is_refused(rng):
    restorer = GFPGAN(facenets.restorer_model(out_channels=1), providers=["CPUExecutionProvider"])
    with pytest.raises(ValueError, match=r"\(N, 3, H, W\).*\(1, 1, 512, 512\)"):
        restorer.get(rng.random((64, 64, 3), dtype=np.float32))


@pytest.mark.parametrize("pool", [2, 4])
def test_the_result_has_the_network_output_size(rng, pool):
    """The input is always 512 x 512; the result keeps whatever size the network gives back."""
    nodes = [helper.make_node("AveragePool", ["input"], ["pooled"], kernel_shape=[pool, pool], strides=[pool, pool]),
             helper.make_node("Tanh", ["pooled"], ["output"])]
    side = 512 // pool
    model = modelkit.make_model(nodes, [("input", np.float32, [1, 3, 512, 512])],
                                [("output", np.float32, [1, 3, side, side])])
    image = rng.random((300, 200, 3), dtype=np.float32)
    result = GFPGAN(model, providers=["CPUExecutionProvider"]).get(image)
    assert result.shape == (side, side, 3) and result.dtype == np.float32
    np.testing.assert_allclose(result, facenets.restore_reference(model, image), atol=1e-5)


def test_non_array_output_fails_the_assertion(restorer, rng, monkeypatch):
    session = types.SimpleNamespace(get_inputs=restorer.session.get_inputs, run=lambda names, feed: [[1.0]])
    monkeypatch.setattr(restorer, "session", session)
    with pytest.raises(AssertionError, match="Output of the model is not a numpy array."):
        restorer.get(rng.random((64, 64, 3), dtype=np.float32))


def test_session_gets_the_model_and_keywords_only(monkeypatch, tmp_path):
    made = []
    fake = types.SimpleNamespace(InferenceSession=lambda *a, **kw: made.append((a, kw)) or "session")
    monkeypatch.setattr(enhancer, "onnxruntime", fake)
    model = modelkit.onnx.ModelProto(producer_name="bytes").SerializeToString()  # checked, then passed on
    path = tmp_path / "face.onnx"
    path.write_bytes(model)
    restorer = GFPGAN(str(path), "ignored", 3, providers=["CPUExecutionProvider"], sess_options=None)
    assert made == [((model,), {"providers": ["CPUExecutionProvider"], "sess_options": None})]
    assert restorer.session == "session" and restorer.input_size == 512
    GFPGAN(model_file=model)
    assert made[1] == ((model,), {})
    with pytest.raises(FileNotFoundError, match="missing.onnx"):
        GFPGAN(str(tmp_path / "missing.onnx"))
    assert len(made) == 2
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model_file'"):
        GFPGAN()


def test_signature_shows_the_keywords_passed_to_the_session():
    signature = inspect.signature(GFPGAN)
    assert str(signature) == "(model_file, *args, **session_keywords)"
    bound = signature.bind("face.onnx", "ignored", providers=["CPUExecutionProvider"])
    assert bound.arguments["session_keywords"] == {"providers": ["CPUExecutionProvider"]}


def test_real_session_from_a_file(tmp_path, rng):
    path = tmp_path / "restorer.onnx"
    path.write_bytes(facenets.restorer_model())
    restorer = GFPGAN(str(path), sess_options=onnxruntime.SessionOptions(), providers=["CPUExecutionProvider"])
    assert restorer.get(rng.random((64, 64, 3), dtype=np.float32)).shape == (512, 512, 3)
