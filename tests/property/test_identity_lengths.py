"""Identity normalisation at any scale: a direction scaled anywhere from 1e-30 to
1e30 and stored as float16, float32 or float64 reaches the swap networks (both
swaps) as a float32 latent of unit length and the identity's direction, and
comes out of the embedder unit length in its own element type. A vector that
the element type holds only as zeros or infinities is refused instead."""
import contextlib
import io

import facenets
import modelkit
import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.schema import QvFace
from quorvel.face.swap import FaceSwap

LENGTH = 512
DTYPES = [np.float16, np.float32, np.float64]


class Recorder:
    """Stands in for a swap's network: keeps the latent it is given and returns a grey face."""

    def __init__(self):
        self.latents = []

    def output(self, latent):
        self.latents.append(latent)
        return np.full((1, 3, 128, 128), 0.5, np.float32)


class SessionRecorder(Recorder):
    def __init__(self, latent_name):
        super().__init__()
        self.latent_name = latent_name

    def run(self, names, feed):
        return [self.output(feed[self.latent_name])]


@pytest.fixture(scope="module")
def swaps():
    """Both swaps, their networks replaced by recorders."""
    with contextlib.redirect_stdout(io.StringIO()):
        trt = TrtFaceSwap(model_bytes=modelkit.build_engine(facenets.swap_model()))
    trt_recorder = Recorder()
    trt.forward = lambda img, latent: trt_recorder.output(latent)
    onnx = FaceSwap(model_bytes=facenets.swap_model(), device="cpu")
    onnx.session = SessionRecorder(onnx.input_names[1])
    return [(trt, trt_recorder), (onnx, onnx.session)]


@pytest.fixture(scope="module")
def embedder():
    with contextlib.redirect_stdout(io.StringIO()):
        runner = TrtFaceEmbedding(model_bytes=modelkit.build_engine(facenets.embedder_model()))
    runner.features = None
    runner.get_feat = lambda imgs: runner.features
    return runner


@st.composite
def directions(draw):
    """A float64 direction of 512 values: Gaussian, a few non-zero values, or
    values spread over many orders of magnitude."""
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    kind = draw(st.sampled_from(["gaussian", "sparse", "spread"]))
    event(kind)
    if kind == "gaussian":
        values = rng.standard_normal(LENGTH)
    elif kind == "sparse":
        values = np.zeros(LENGTH)
        count = draw(st.integers(1, 4))
        values[rng.choice(LENGTH, count, replace=False)] = rng.choice([-1.0, 1.0], count) * rng.random(count)
        values[values == 0] = 0  # -0.0 stays as zero
    else:
        values = rng.choice([-1.0, 1.0], LENGTH) * 10.0 ** rng.uniform(-8, 0, LENGTH)
    return values / np.abs(values).max()


def stored(direction, exponent, dtype):
    with np.errstate(over="ignore", under="ignore"):
        return (direction * 10.0 ** exponent).astype(dtype)


def unit_direction(values):
    wide = values.astype(np.float64).ravel()
    wide = wide / np.abs(wide).max()
    return wide / np.linalg.norm(wide)


def refusal(values):
    """The refusal a vector without a direction in its own element type gets, or None."""
    if not np.isfinite(values).all():
        return "NaN or infinite"
    if not values.any():
        return "has zero length"
    return None


def crop():
    return QvFace(bbox=np.zeros(4, np.float32), score=np.float32(1), kps=np.zeros((5, 2), np.float32),
                  image=np.full((8, 8, 3), 0.25, np.float32), matrix=np.eye(2, 3))


@given(direction=directions(), exponent=st.floats(-30, 30), dtype=st.sampled_from(DTYPES))
def test_swaps_give_a_unit_latent_of_the_identitys_direction(swaps, direction, exponent, dtype):
    identity = stored(direction, exponent, dtype)
    refused = refusal(identity)
    event("refused" if refused else "normalised")
    for swapper, recorder in swaps:
        recorder.latents.clear()
        source = QvFace(None, None, None, None, None, None, identity)
        if refused:
            with pytest.raises(ValueError, match=refused):
                swapper.get(crop(), source)
            continue
        swapper.get(crop(), source)
        (latent,) = recorder.latents
        assert latent.dtype == np.float32 and latent.shape == (1, LENGTH)
        assert abs(np.linalg.norm(latent.astype(np.float64)) - 1) <= 1e-6
        # the placeholder latent matrix is the identity matrix
        np.testing.assert_allclose(latent[0], unit_direction(identity), rtol=0, atol=1e-6)


@given(direction=directions(), exponent=st.floats(-30, 30), dtype=st.sampled_from(DTYPES))
def test_embedder_gives_unit_embeddings_in_their_own_type(embedder, direction, exponent, dtype):
    features = stored(direction, exponent, dtype).reshape(1, LENGTH)
    embedder.features = features
    face = crop()
    refused = refusal(features)
    if refused:
        with pytest.raises(ValueError, match=refused):
            embedder.get(face)
        assert face.embedding is None and face.normed_embedding is None
        return
    embedder.get(face)
    assert face.normed_embedding.dtype == dtype
    # float16 holds each value to about 5e-4
    tolerance = 1e-3 if dtype == np.float16 else 1e-6
    assert abs(np.linalg.norm(face.normed_embedding.astype(np.float64)) - 1) <= tolerance
    np.testing.assert_allclose(face.normed_embedding, unit_direction(features), rtol=0, atol=tolerance)
