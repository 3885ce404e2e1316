import facenets
import modelkit
import numpy as np
import pytest

from quorvel.color.bgr import bgr_to_rgb
from quorvel.face import faceprint
from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.schema import QvFace
from quorvel.utils.blob import to_blobs
from quorvel.utils.elemkind import to_float32


@pytest.fixture(scope="module")
def engines():
    return modelkit.engine_cache(lambda **model: modelkit.build_engine(facenets.embedder_model(**model)))


@pytest.fixture
def embedder(engines, capsys):
    return modelkit.quiet_runner(TrtFaceEmbedding, engines, capsys)


def face_record(rng, side=512, dtype=np.float32):
    image = rng.random((side, side, 3), dtype=np.float32)
    if dtype == np.uint8:
        image = (image * 255).astype(np.uint8)
    return QvFace(bbox=np.zeros(4, np.float32), score=np.float32(0.9), kps=np.zeros((5, 2), np.float32),
                  image=image, matrix=np.eye(2, 3))


def direct(model, crops, side=112):
    """The network run directly on the blob the runner's own steps make."""
    blob = to_blobs([to_float32(bgr_to_rgb(c)) for c in crops], 2.0, (side, side), (0.5, 0.5, 0.5))
    return modelkit.run_onnx(model, {"input": blob.astype(np.float32)})[0]


def test_construction_prints_banner_and_four_lines(engines, capsys):
    runner = TrtFaceEmbedding(model_bytes=engines())
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("face embedding engine loaded \u2714  tensors: ")
    assert out[1:] == ["Input shape: [1, 3, 112, 112]", "Output shape: [1, 512]", "Input size: (112, 112)",
                       "Normalization - mean: 0.5, std: 0.5"]
    assert (runner.input_tensor, runner.output_tensor, runner.output_names) == ("input", "output", ["output"])
    assert (runner.input_mean, runner.input_std) == (0.5, 0.5)
    assert all(type(d) is int for d in runner.input_shape + runner.output_shape)


def test_flat_input_falls_back_to_112(embedder):
    runner = embedder(rank=2, side=64)
    assert runner.input_shape == [1, 3 * 64 * 64] and runner.input_size == (112, 112)


@pytest.mark.parametrize("side, dtype", [(512, np.float32), (112, np.float32), (200, np.uint8)])
def test_get_fills_the_two_fields_of_the_same_record(embedder, rng, side, dtype):
    runner = embedder()
    face = face_record(rng, side, dtype)
    before = {k: getattr(face, k) for k in ("bbox", "score", "kps", "image", "matrix")}
    image_copy = face.image.copy()
    result = runner.get(face)
    assert result is face
    assert all(getattr(face, k) is v for k, v in before.items())
    np.testing.assert_array_equal(face.image, image_copy)
    expected = direct(facenets.embedder_model(), [face.image])[0]
    assert face.embedding.shape == (512,) and face.embedding.dtype == np.float32
    np.testing.assert_allclose(face.embedding, expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(face.normed_embedding, expected / np.linalg.norm(expected), rtol=1e-5, atol=1e-6)
    assert np.linalg.norm(face.normed_embedding) == pytest.approx(1.0, abs=1e-5)


def test_get_gives_new_arrays_each_call(embedder, rng):
    runner = embedder()
    face = face_record(rng)
    runner.get(face)
    first = face.embedding
    first_copy = first.copy()
    face.image = rng.random((512, 512, 3), dtype=np.float32)
    runner.get(face)
    assert face.embedding is not first
    np.testing.assert_array_equal(first, first_copy)
    assert not np.allclose(face.embedding, first)


def test_get_feat_single_and_list(embedder, rng):
    crops = [rng.random((112, 112, 3), dtype=np.float32) for _ in range(2)]
    one = embedder().get_feat(crops[0])
    assert one.shape == (1, 512)
    two = embedder(batch=2).get_feat(crops)
    assert two.shape == (2, 512)
    expected = modelkit.run_onnx(facenets.embedder_model(batch=2),
                                 {"input": to_blobs(crops, 2.0, (112, 112), (0.5, 0.5, 0.5))})[0]
    np.testing.assert_allclose(two, expected, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(one[0], expected[0], rtol=1e-5, atol=1e-5)


def test_forward_copies_the_output(embedder, rng):
    runner = embedder()
    a = rng.random((1, 3, 112, 112), dtype=np.float32)
    b = rng.random((1, 3, 112, 112), dtype=np.float32)
    first = runner.forward(a)
    kept = first.copy()
    second = runner.forward(b)
    assert first is not second and first is not runner.d_outputs["output"]
    np.testing.assert_array_equal(first, kept)
    np.testing.assert_allclose(first, modelkit.run_onnx(facenets.embedder_model(), {"input": a})[0], rtol=1e-6)


def test_float16_engine_gives_float16_vectors(embedder, rng):
    runner = embedder(dtype=np.float16)
    face = runner.get(face_record(rng))
    assert face.embedding.dtype == np.float16 and face.normed_embedding.dtype == np.float16
    assert float(np.linalg.norm(face.normed_embedding.astype(np.float32))) == pytest.approx(1.0, abs=2e-3)


def test_zero_embedding_is_refused_and_the_record_kept(embedder, rng, monkeypatch):
    runner = embedder()
    face = face_record(rng)
    monkeypatch.setattr(runner, "get_feat", lambda imgs: np.zeros((1, 512), np.float32), raising=False)
    with pytest.raises(ValueError, match="zero length"):
        runner.get(face)
    assert face.embedding is None and face.normed_embedding is None


def test_zero_std_divides_by_zero(embedder, rng):
    runner = embedder()
    runner.input_std = 0.0
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        runner.get_feat(rng.random((112, 112, 3), dtype=np.float32))


def test_methods_are_looked_up_on_the_instance(embedder, rng, monkeypatch):
    runner = embedder()
    seen = []
    monkeypatch.setattr(faceprint, "to_blobs", lambda *a: seen.append(a) or to_blobs(*a))
    runner.get(face_record(rng))
    assert seen and seen[0][1:] == (2.0, (112, 112), (0.5, 0.5, 0.5))


@pytest.mark.parametrize("kwargs, error", [({"device_id": True}, TypeError), ({}, ValueError)])
def test_constructor_errors(kwargs, error):
    with pytest.raises(error):
        TrtFaceEmbedding(**kwargs)
