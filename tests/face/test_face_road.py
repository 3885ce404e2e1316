"""The whole face road on one frame: detector, embedder, both swaps, restorer."""
import facekit
import facenets
import modelkit
import numpy as np

from quorvel.face.enhancer import GFPGAN
from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.facelocate import TrtFaceDetection
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.swap import FaceSwap


def test_frame_to_restored_swapped_face(capsys):
    frame = facekit.draw_faces(480, 640, [(64, 64, 32, 0.9, 0.4), (320, 192, 32, 0.8, 0.7)])
    frame += np.random.default_rng(5).random(frame.shape, dtype=np.float32) * 0.05
    detector = TrtFaceDetection(model_bytes=facekit.detector_engine())
    embedder = TrtFaceEmbedding(model_bytes=modelkit.build_engine(facenets.embedder_model()))
    trt_swap = TrtFaceSwap(model_bytes=modelkit.build_engine(facenets.swap_model()))
    onnx_swap = FaceSwap(model_bytes=facenets.swap_model(), device="cpu")
    restorer = GFPGAN(facenets.restorer_model(), providers=["CPUExecutionProvider"])
    capsys.readouterr()

    faces = detector.get(frame, crop_size=256)
    assert len(faces) == 2
    target, source = (embedder.get(face) for face in faces)
    assert not np.allclose(target.normed_embedding, source.normed_embedding)

    swapped = trt_swap.get(target, source)
    assert swapped.shape == (256, 256, 3)
    np.testing.assert_allclose(onnx_swap.get(target, source), swapped, atol=1e-5)
    np.testing.assert_allclose(
        swapped, facenets.swap_reference(facenets.swap_model(), target.image, source.normed_embedding), atol=1e-5)
    assert np.abs(trt_swap.get(target, target) - swapped).max() > 0.05  # the identity carried over

    restored = restorer.get(swapped)
    assert restored.shape == (512, 512, 3) and 0.0 <= restored.min() and restored.max() <= 1.0
    np.testing.assert_allclose(restored, facenets.restore_reference(facenets.restorer_model(), swapped), atol=1e-5)
