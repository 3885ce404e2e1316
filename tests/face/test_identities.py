"""Identity vectors without a direction (NaN, infinities, a length that
overflows) are refused by the embedder and both swaps with ValueError, as zero
ones are, and the records are left as they were."""
import contextlib
import io

import facenets
import modelkit
import numpy as np
import pytest

from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.schema import QvFace
from quorvel.face.swap import FaceSwap

# NumPy reports the overflow of a length too large for float32 before the runner refuses it.
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")

NAN, INF = np.float32(np.nan), np.float32(np.inf)


@pytest.fixture(scope="module")
def swappers():
    with contextlib.redirect_stdout(io.StringIO()):
        trt = TrtFaceSwap(model_bytes=modelkit.build_engine(facenets.swap_model()))
    return {"TrtFaceSwap": trt, "FaceSwap": FaceSwap(model_bytes=facenets.swap_model(), device="cpu")}


@pytest.fixture(scope="module")
def embedder():
    with contextlib.redirect_stdout(io.StringIO()):
        return TrtFaceEmbedding(model_bytes=modelkit.build_engine(facenets.embedder_model()))


def spoiled(values, index, value):
    values = values.copy()
    values[index] = value
    return values


# what happens to a unit-length source identity
SOURCE_IDENTITIES = [
    ("one NaN", lambda v: spoiled(v, 7, NAN), "NaN or infinite"),
    ("one infinity", lambda v: spoiled(v, 0, INF), "NaN or infinite"),
    ("one negative infinity", lambda v: spoiled(v, 511, -INF), "NaN or infinite"),
    ("all NaN", lambda v: np.full_like(v, NAN), "NaN or infinite"),
    ("too long for float32", lambda v: v * np.float32(1e30), "overflows"),
]


@pytest.mark.parametrize("runner", ["TrtFaceSwap", "FaceSwap"])
@pytest.mark.parametrize("case, spoil, message", SOURCE_IDENTITIES, ids=[c[0] for c in SOURCE_IDENTITIES])
def test_swaps_refuse_identities_without_a_direction(swappers, rng, runner, case, spoil, message):
    image = rng.random((64, 48, 3), dtype=np.float32)
    target = QvFace(bbox=np.zeros(4, np.float32), score=np.float32(1), kps=np.zeros((5, 2), np.float32),
                    image=image, matrix=np.eye(2, 3))
    embedding = spoil(facenets.unit_vector(rng))
    source = QvFace(None, None, None, None, None, None, embedding)
    kept_image, kept_embedding = image.copy(), embedding.copy()
    with pytest.raises(ValueError, match=message):
        swappers[runner].get(target, source)
    np.testing.assert_array_equal(target.image, kept_image)
    np.testing.assert_array_equal(source.normed_embedding, kept_embedding)


# (what the crop or the network gives, expected message)
EMBEDDINGS = [
    ("a NaN crop", None, "NaN or infinite"),
    ("one NaN", lambda: spoiled(np.ones((1, 512), np.float32), (0, 3), NAN), "NaN or infinite"),
    ("one infinity", lambda: spoiled(np.ones((1, 512), np.float32), (0, 3), INF), "NaN or infinite"),
    ("too long for float32", lambda: np.full((1, 512), 1e30, np.float32), "overflows"),
]


@pytest.mark.parametrize("case, features, message", EMBEDDINGS, ids=[c[0] for c in EMBEDDINGS])
def test_embedder_refuses_embeddings_without_a_direction(embedder, rng, monkeypatch, case, features, message):
    image = rng.random((112, 112, 3), dtype=np.float32)
    if features is None:
        image[:] = np.nan
    else:
        monkeypatch.setattr(embedder, "get_feat", lambda imgs: features(), raising=False)
    face = QvFace(bbox=np.zeros(4, np.float32), score=np.float32(0.9), kps=np.zeros((5, 2), np.float32),
                  image=image, matrix=np.eye(2, 3))
    kept = image.copy()
    with pytest.raises(ValueError, match=message):
        embedder.get(face)
    assert face.embedding is None and face.normed_embedding is None
    np.testing.assert_array_equal(face.image, kept)
