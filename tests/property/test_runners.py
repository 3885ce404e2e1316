"""Every model runner on frames of any element type, rank, layout and value: a
frame the runner documents gives the documented result, any other frame
ValueError or TypeError; never a crash, and the frame is never modified.

The networks are the tests' own small ones, built once per module."""
import contextlib
import io

import facekit
import facenets
import modelkit
import numpy as np
import pytest
import torch
from hypothesis import event, given
from hypothesis import strategies as st
from spandrel.architectures.Compact import Compact

import propertykit as pk
from quorvel.face.enhancer import GFPGAN
from quorvel.face.facelocate import TrtFaceDetection
from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.schema import QvFace
from quorvel.face.swap import FaceSwap
from quorvel.upscale.core.onnx import OnnxUpscaler
from quorvel.upscale.core.torch import TorchUpscaler
from quorvel.upscale.core.trt import TrtUpscaler

# ONNX Runtime's CPU package warns that the CUDA provider it is asked for is missing.
# The value strategy's float16 specials overflow as NumPy casts them.
pytestmark = [pytest.mark.filterwarnings("ignore:Specified provider"),
              pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")]

REFUSED = (ValueError, TypeError)
EVERY_DTYPE = pk.ALL_DTYPES + ["int16", "uint32", "uint64", "complex128"]
ENGINE_SIDES = (4, 5)  # (height, width) of the TensorRT upscaler's engine input
DETECTOR_SIDE = 128


def quiet(make):
    with contextlib.redirect_stdout(io.StringIO()):
        return make()


def plain_values(frame):
    """Integer or float16/32/64 values: what the upscalers that take values unscaled accept."""
    return frame.dtype.kind in "iu" or frame.dtype.name in ("float16", "float32", "float64")


def package_values(frame):
    """The package's element types: what the runners that convert with to_float32 accept."""
    return frame.dtype.name in pk.ACCEPTED_DTYPES


def colour(frame):
    return frame.ndim == 3 and frame.shape[2] == 3 and frame.shape[0] >= 1 and frame.shape[1] >= 1


def upscaler_frame(frame):
    if frame.ndim == 3:
        shaped = frame.shape[2] in (3, 4)
    else:
        shaped = frame.ndim == 2 and frame.shape[1] >= 3
    return shaped and frame.shape[0] >= 1 and frame.shape[1] >= 1 and plain_values(frame)


def crop_record(image):
    return QvFace(bbox=np.zeros(4, np.float32), score=np.float32(1), kps=np.zeros((5, 2), np.float32),
                  image=image, matrix=np.eye(2, 3))


def torch_checkpoint():
    torch.manual_seed(0)
    stream = io.BytesIO()
    torch.save(Compact(num_feat=4, num_conv=1, upscale=2).state_dict(), stream)
    return stream.getvalue()


def swap_source():
    return QvFace(None, None, None, None, None, None, facenets.unit_vector(np.random.default_rng(3)))


@pytest.fixture(scope="module")
def runners():
    engine_model = modelkit.upscaler_model(scale=2, height=ENGINE_SIDES[0], width=ENGINE_SIDES[1])
    detector = facekit.detector_engine(outputs=9, height=DETECTOR_SIDE, width=DETECTOR_SIDE)
    return {
        "OnnxUpscaler": OnnxUpscaler(model_bytes=modelkit.upscaler_model(scale=2, dynamic=True)),
        "TrtUpscaler": quiet(lambda: TrtUpscaler(model_bytes=modelkit.build_engine(engine_model))),
        "TorchUpscaler": TorchUpscaler(model_bytes=torch_checkpoint(), device="cpu"),
        "TrtFaceDetection": quiet(lambda: TrtFaceDetection(model_bytes=detector)),
        "TrtFaceEmbedding": quiet(
            lambda: TrtFaceEmbedding(model_bytes=modelkit.build_engine(facenets.embedder_model()))),
        "TrtFaceSwap": quiet(lambda: TrtFaceSwap(model_bytes=modelkit.build_engine(facenets.swap_model()))),
        "FaceSwap": FaceSwap(model_bytes=facenets.swap_model(), device="cpu"),
        "GFPGAN": GFPGAN(facenets.restorer_model(), providers=["CPUExecutionProvider"]),
    }


def upscaled(result, frame):
    h, w = frame.shape[:2]
    assert result.shape == (2 * h, 2 * w, 3) and result.dtype == np.float32


def detected(result, frame):
    assert isinstance(result, list) and all(isinstance(face, QvFace) for face in result)


def embedded(result, frame):
    assert result.embedding.shape == (512,) and result.normed_embedding.shape == (512,)
    assert np.isfinite(result.normed_embedding).all()


def swapped(result, frame):
    assert result.shape == frame.shape and result.dtype == np.float32


def restored(result, frame):
    assert result.shape == (512, 512, 3) and result.dtype == np.float32


def no_nan(frame):
    return frame.dtype.kind != "f" or not np.isnan(frame).any()


PLAIN_DTYPES = pk.ACCEPTED_DTYPES + ["int8", "int16", "int32", "int64", "uint32", "uint64"]
SIDE = st.integers(1, 7)

# Frames each runner documents, in any layout.
UPSCALER_FRAMES = pk.arrays(dtypes=PLAIN_DTYPES, shapes=st.one_of(
    st.tuples(SIDE, SIDE, st.sampled_from([3, 4])), st.tuples(SIDE, st.integers(3, 7))))
ENGINE_FRAMES = pk.arrays(dtypes=PLAIN_DTYPES, shapes=st.sampled_from(
    [ENGINE_SIDES + (3,), ENGINE_SIDES + (4,), ENGINE_SIDES]))
IMAGES = pk.images(dtypes=pk.ACCEPTED_DTYPES, channels=(3,), max_side=7)

# name: (call of the runner on a frame, frames it documents, is a frame one it documents, check of the
# result[, may the runner take a frame it does not document: where its result depends on the values])
RUNNERS = {
    "OnnxUpscaler": (lambda r, f: r.get(f), UPSCALER_FRAMES, upscaler_frame, upscaled),
    "TrtUpscaler": (lambda r, f: r.get(f), ENGINE_FRAMES,
                    lambda f: upscaler_frame(f) and f.shape[:2] == ENGINE_SIDES, upscaled),
    "TorchUpscaler": (lambda r, f: r.get(f), IMAGES, lambda f: colour(f) and package_values(f), upscaled),
    "TrtFaceDetection": (lambda r, f: r.get(f, crop_size=16), IMAGES, lambda f: colour(f) and package_values(f),
                         detected),
    # a crop holding NaN may give a NaN identity, which is refused
    "TrtFaceEmbedding": (lambda r, f: r.get(crop_record(f)), IMAGES.filter(no_nan),
                         lambda f: colour(f) and package_values(f) and no_nan(f), embedded,
                         lambda f: colour(f) and package_values(f)),
    "TrtFaceSwap": (lambda r, f: r.get(crop_record(f), swap_source()), IMAGES,
                    lambda f: colour(f) and package_values(f), swapped),
    "FaceSwap": (lambda r, f: r.get(crop_record(f), swap_source()), IMAGES,
                 lambda f: colour(f) and package_values(f), swapped),
    "GFPGAN": (lambda r, f: r.get(f), IMAGES, lambda f: colour(f) and package_values(f), restored),
}


def frame_shapes():
    """Any rank and size, sides of 0 included."""
    side = st.integers(0, 7)
    return st.one_of(pk.any_shapes(), pk.image_shapes(channels=(1, 3, 4), max_side=7), st.tuples(side, side))


@pytest.mark.parametrize("name", list(RUNNERS))
@given(data=st.data())
def test_runners_take_or_refuse_any_frame(runners, name, data):
    call, documented_frames, documented, check, *maybe = RUNNERS[name]
    may_take = maybe[0] if maybe else documented
    if data.draw(st.booleans()):
        frame = data.draw(documented_frames)
    else:
        frame = data.draw(pk.arrays(dtypes=EVERY_DTYPE, shapes=frame_shapes()))
    event("documented frame" if documented(frame) else "other frame")
    guard = pk.Unchanged(frame)
    try:
        result = call(runners[name], frame)
    except REFUSED:
        guard.check()
        assert not documented(frame), "a documented frame was refused"
        return
    guard.check()
    assert may_take(frame), "an undocumented frame was taken"
    check(result, frame)
