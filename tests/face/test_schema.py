import numpy as np
import pytest

from quorvel.face.schema import QvFace


def fields():
    return dict(
        bbox=np.array([10, 20, 110.5, 140], np.float32),
        score=np.array(0.875, np.float32),
        kps=np.arange(10, dtype=np.float32).reshape(5, 2),
        image=np.zeros((512, 512, 3), np.float32),
        matrix=np.eye(2, 3),
    )


def test_keyword_construction_keeps_values_as_given():
    given = fields()
    face = QvFace(**given)
    for name, value in given.items():
        assert getattr(face, name) is value
    assert face.embedding is None and face.normed_embedding is None
    assert type(face).__module__ == "quorvel.face.schema" and type(face).__qualname__ == "QvFace"


def test_record_is_mutable():
    face = QvFace(**fields())
    vector = np.ones(512, np.float32)
    face.embedding, face.normed_embedding = vector, vector / np.linalg.norm(vector)
    face.bbox = "anything"
    face.extra = 1
    assert face.embedding is vector and face.bbox == "anything" and face.extra == 1


def test_repr_shows_small_values_and_summarises_large_arrays():
    text = repr(QvFace(**fields()))
    assert text == (
        "QvFace(bbox=[10, 20, 110.5, 140], score=0.875, "
        "kps=[[0, 1], [2, 3], [4, 5], [6, 7], [8, 9]], image=<float32 array (512, 512, 3)>, "
        "matrix=[[1, 0, 0], [0, 1, 0]], embedding=None, normed_embedding=None)"
    )


def test_missing_field_is_the_interpreters_type_error():
    given = fields()
    del given["matrix"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'matrix'"):
        QvFace(**given)
    with pytest.raises(TypeError, match="unexpected keyword argument 'landmarks'"):
        QvFace(**fields(), landmarks=None)
