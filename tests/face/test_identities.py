"""Identity vectors follow one rule in the embedder and both swaps: a real
(integer or float) vector of any finite non-zero length comes out of unit
length, however small or large it is; one without a direction (zero, NaN,
infinities) is refused with ValueError, and so is a source identity of another
shape or element type. Refused calls leave the records as they were."""
import contextlib
import io

import facenets
import modelkit
import numpy as np
import pytest

from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.latentgrid import load_latentgrid
from quorvel.face.schema import QvFace
from quorvel.face.swap import FaceSwap

NAN, INF = np.float32(np.nan), np.float32(np.inf)
RUNNERS = ["TrtFaceSwap", "FaceSwap"]


@pytest.fixture(scope="module")
def swappers():
    with contextlib.redirect_stdout(io.StringIO()):
        trt = TrtFaceSwap(model_bytes=modelkit.build_engine(facenets.swap_model()))
    return {"TrtFaceSwap": trt, "FaceSwap": FaceSwap(model_bytes=facenets.swap_model(), device="cpu")}


@pytest.fixture(scope="module")
def embedder():
    with contextlib.redirect_stdout(io.StringIO()):
        return TrtFaceEmbedding(model_bytes=modelkit.build_engine(facenets.embedder_model()))


class SessionRecorder:
    """Stands in for FaceSwap's session: records the feed and runs the real one."""

    def __init__(self, session):
        self.session, self.feeds = session, []

    def run(self, names, feed):
        self.feeds.append(feed)
        return self.session.run(names, feed)


def latent_reaching_the_network(swappers, runner, monkeypatch, target, source):
    """The swap's result and the latent its network was given."""
    swapper = swappers[runner]
    if runner == "TrtFaceSwap":
        seen = []
        real = swapper.forward
        monkeypatch.setattr(swapper, "forward", lambda img, latent: seen.append(latent) or real(img, latent),
                            raising=False)
        result = swapper.get(target, source)
        return result, seen[0]
    recorder = SessionRecorder(swapper.session)
    monkeypatch.setattr(swapper, "session", recorder)
    result = swapper.get(target, source)
    return result, recorder.feeds[0][swapper.input_names[1]]


def target_record(rng, height=64, width=48):
    return QvFace(bbox=np.zeros(4, np.float32), score=np.float32(1), kps=np.zeros((5, 2), np.float32),
                  image=rng.random((height, width, 3), dtype=np.float32), matrix=np.eye(2, 3))


def source_record(identity):
    return QvFace(None, None, None, None, None, None, identity)


def direction(values):
    """values / ||values||, computed exactly enough in float64 for any float32 or float64 scale."""
    wide = np.asarray(values, np.float64).ravel()
    wide = wide / np.abs(wide).max()
    return wide / np.linalg.norm(wide)


def spoiled(values, index, value):
    values = values.copy()
    values[index] = value
    return values


# a direction at a scale whose squares underflow or overflow the element type
SCALES = [(1.8e-22, np.float32), (1e-30, np.float32), (1e-40, np.float32), (1e20, np.float32),
          (1e30, np.float32), (1e-160, np.float64), (1e-310, np.float64), (1e300, np.float64)]


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("scale, dtype", SCALES)
def test_swaps_give_the_network_a_unit_latent_at_any_scale(swappers, rng, monkeypatch, runner, scale, dtype):
    identity = (facenets.unit_vector(rng, dtype=np.float64) * scale).astype(dtype)
    target = target_record(rng)
    result, latent = latent_reaching_the_network(swappers, runner, monkeypatch, target, source_record(identity))
    assert latent.dtype == np.float32 and latent.shape == (1, 512)
    assert abs(np.linalg.norm(latent.astype(np.float64)) - 1) < 1e-6
    # the placeholder latent matrix is the identity: the latent has the identity's direction
    np.testing.assert_allclose(latent[0], direction(identity), rtol=0, atol=1e-6)
    expected = facenets.swap_reference(facenets.swap_model(), target.image, direction(identity).astype(np.float32))
    np.testing.assert_allclose(result, expected, atol=1e-5)


@pytest.mark.parametrize("scale, dtype", SCALES + [(1e-6, np.float16), (3e3, np.float16)])
def test_embedder_normalises_embeddings_at_any_scale(embedder, rng, monkeypatch, scale, dtype):
    features = (facenets.unit_vector(rng, dtype=np.float64) * scale).astype(dtype).reshape(1, 512)
    monkeypatch.setattr(embedder, "get_feat", lambda imgs: features, raising=False)
    face = embedder.get(target_record(rng, 112, 112))
    assert face.normed_embedding.dtype == dtype  # the engine output's element type is kept
    tolerance = 1e-3 if dtype == np.float16 else 1e-6
    assert abs(np.linalg.norm(face.normed_embedding.astype(np.float64)) - 1) < tolerance
    np.testing.assert_allclose(face.normed_embedding, direction(features), rtol=0, atol=tolerance)


# identities of another real element type or the row shape: taken as float32
TAKEN = [
    ("float64", lambda u: u.astype(np.float64)),
    ("int64", lambda u: np.round(u * 1000).astype(np.int64)),
    ("int8", lambda u: np.round(u * 127 / np.abs(u).max()).astype(np.int8)),
    ("uint16", lambda u: np.round((u - u.min()) * 1000).astype(np.uint16)),
    ("float16", lambda u: u.astype(np.float16)),
    ("one row", lambda u: u.reshape(1, 512)),
    ("strided", lambda u: np.repeat(u, 2)[::2]),
]


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("case, make", TAKEN, ids=[c[0] for c in TAKEN])
def test_swaps_take_real_identities_as_float32(swappers, rng, monkeypatch, runner, case, make):
    identity = make(facenets.unit_vector(rng))
    target = target_record(rng)
    result, latent = latent_reaching_the_network(swappers, runner, monkeypatch, target, source_record(identity))
    assert latent.dtype == np.float32 and latent.shape == (1, 512)
    np.testing.assert_allclose(latent[0], direction(identity), rtol=0, atol=1e-6)
    expected = facenets.swap_reference(facenets.swap_model(), target.image, direction(identity).astype(np.float32))
    np.testing.assert_allclose(result, expected, atol=1e-5)


# (source identity, error, message): the shape or element type given and the one needed
REFUSED_IDENTITIES = [
    ("complex64", lambda u: u.astype(np.complex64), ValueError,
     r"holds complex64 values; it needs real numbers: an integer or float element type"),
    ("bool", lambda u: u > 0, ValueError, r"holds bool values; it needs real numbers"),
    ("object", lambda u: u.astype(object), ValueError, r"holds object values; it needs real numbers"),
    ("two rows", lambda u: u.reshape(2, 256), ValueError,
     r"has shape \(2, 256\); it needs 512 values, of shape \(512,\) or \(1, 512\)"),
    ("a column", lambda u: u.reshape(512, 1), ValueError, r"has shape \(512, 1\); it needs 512 values"),
    ("three axes", lambda u: u.reshape(1, 1, 512), ValueError, r"has shape \(1, 1, 512\); it needs 512"),
    ("too short", lambda u: u[:500], ValueError, r"has shape \(500,\); it needs 512 values"),
    ("too long", lambda u: np.concatenate([u, u[:1]]), ValueError, r"has shape \(513,\); it needs 512"),
    ("a number", lambda u: u[:1].reshape(()), ValueError, r"has shape \(\); it needs 512"),
    ("a list", lambda u: u.tolist(), TypeError, r"must be a NumPy or CuPy array, got list"),
]


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("case, make, error, message", REFUSED_IDENTITIES, ids=[c[0] for c in REFUSED_IDENTITIES])
def test_swaps_refuse_identities_of_another_shape_or_type(swappers, rng, runner, case, make, error, message):
    target = target_record(rng)
    identity = make(facenets.unit_vector(rng))
    kept_image = target.image.copy()
    with pytest.raises(error, match=r"the source identity \(normed_embedding\) " + message):
        swappers[runner].get(target, source_record(identity))
    np.testing.assert_array_equal(target.image, kept_image)


def test_the_latent_length_is_that_of_the_latent_matrix(swappers, rng, monkeypatch):
    runner = swappers["TrtFaceSwap"]
    monkeypatch.setattr(runner, "latentgrid", load_latentgrid()[:256, :])
    with pytest.raises(ValueError, match=r"has shape \(512,\); it needs 256 values"):
        runner.get(target_record(rng), source_record(facenets.unit_vector(rng)))


# what happens to a unit-length source identity
SOURCE_IDENTITIES = [
    ("one NaN", lambda v: spoiled(v, 7, NAN), "NaN or infinite"),
    ("one infinity", lambda v: spoiled(v, 0, INF), "NaN or infinite"),
    ("one negative infinity", lambda v: spoiled(v, 511, -INF), "NaN or infinite"),
    ("all NaN", lambda v: np.full_like(v, NAN), "NaN or infinite"),
    ("zero", lambda v: np.zeros_like(v), "has zero length"),
    ("zero integers", lambda v: np.zeros(v.shape, np.int32), "has zero length"),
]


@pytest.mark.parametrize("runner", RUNNERS)
@pytest.mark.parametrize("case, spoil, message", SOURCE_IDENTITIES, ids=[c[0] for c in SOURCE_IDENTITIES])
def test_swaps_refuse_identities_without_a_direction(swappers, rng, runner, case, spoil, message):
    target = target_record(rng)
    image = target.image
    embedding = spoil(facenets.unit_vector(rng))
    source = source_record(embedding)
    kept_image, kept_embedding = image.copy(), embedding.copy()
    with pytest.raises(ValueError, match=message):
        swappers[runner].get(target, source)
    np.testing.assert_array_equal(target.image, kept_image)
    np.testing.assert_array_equal(source.normed_embedding, kept_embedding)


def test_a_projection_without_a_direction_is_refused(swappers, rng, monkeypatch):
    runner = swappers["FaceSwap"]
    grid = load_latentgrid()
    grid[:, :] = 0
    monkeypatch.setattr(runner, "latentgrid", grid)
    with pytest.raises(ValueError, match=r"the projected source identity .* has zero length"):
        runner.get(target_record(rng), source_record(facenets.unit_vector(rng)))


# (what the crop or the network gives, expected message)
EMBEDDINGS = [
    ("a NaN crop", None, "NaN or infinite"),
    ("one NaN", lambda: spoiled(np.ones((1, 512), np.float32), (0, 3), NAN), "NaN or infinite"),
    ("one infinity", lambda: spoiled(np.ones((1, 512), np.float32), (0, 3), INF), "NaN or infinite"),
    ("zero", lambda: np.zeros((1, 512), np.float32), "has zero length"),
    ("complex", lambda: np.ones((1, 512), np.complex64), "holds complex64 values; it needs real numbers"),
]


@pytest.mark.parametrize("case, features, message", EMBEDDINGS, ids=[c[0] for c in EMBEDDINGS])
def test_embedder_refuses_embeddings_without_a_direction(embedder, rng, monkeypatch, case, features, message):
    image = rng.random((112, 112, 3), dtype=np.float32)
    if features is None:
        image[:] = np.nan
    else:
        monkeypatch.setattr(embedder, "get_feat", lambda imgs: features(), raising=False)
    face = target_record(rng, 112, 112)
    face.image = image
    kept = image.copy()
    with pytest.raises(ValueError, match=message):
        embedder.get(face)
    assert face.embedding is None and face.normed_embedding is None
    np.testing.assert_array_equal(face.image, kept)
