"""The face runners per call on a 512 x 512 crop against a direct ONNX Runtime
run of the same network with the pre- and post-processing written in NumPy
(OpenCV for the resizes). Besides the total ratio, each case prints the
bare network time and the ratio of the two glues: ours (total minus the
network) against the NumPy glue (peer total minus the network)."""
import contextlib
import io
import pathlib
import sys

import cv2
import numpy as np
import onnxruntime as ort
from harness import median_time, report

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import facenets  # noqa: E402  (the tests' face networks)
import modelkit  # noqa: E402

from quorvel.face.enhancer import GFPGAN  # noqa: E402
from quorvel.face.faceprint import TrtFaceEmbedding  # noqa: E402
from quorvel.face.facetrade import TrtFaceSwap  # noqa: E402
from quorvel.face.latentgrid import load_latentgrid  # noqa: E402
from quorvel.face.schema import QvFace  # noqa: E402
from quorvel.face.swap import FaceSwap  # noqa: E402

CPU = ["CPUExecutionProvider"]


def quiet(make):
    with contextlib.redirect_stdout(io.StringIO()):
        return make()


def planes(image):
    return np.ascontiguousarray(image.transpose(2, 0, 1)[None])


def peer_embed(session, crop):
    rgb = np.clip(crop[:, :, ::-1], 0, 1)
    small = cv2.resize(rgb, (112, 112), interpolation=cv2.INTER_AREA)
    emb = session.run(None, {"input": planes((small - 0.5) * 2.0)})[0].ravel()
    return emb / np.linalg.norm(emb)


def peer_swap(session, grid, crop, normed):
    rgb = np.ascontiguousarray(crop[:, :, ::-1])
    small = cv2.resize(rgb, (128, 128), interpolation=cv2.INTER_AREA)
    latent = normed.reshape(1, -1) @ grid
    latent /= np.linalg.norm(latent)
    out = session.run(None, {"target": planes(small), "source": latent})[0]
    fake = np.ascontiguousarray(np.clip(out[0].transpose(1, 2, 0), 0, 1)[:, :, ::-1])
    big = cv2.resize(fake, (crop.shape[1], crop.shape[0]), interpolation=cv2.INTER_LANCZOS4)
    return np.clip(big, 0, 1)


def peer_restore(session, crop):
    rgb = np.clip(crop, 0, 1)[:, :, ::-1]
    rgb = cv2.resize(np.ascontiguousarray(rgb), (512, 512), interpolation=cv2.INTER_AREA)
    out = session.run(None, {"input": planes((rgb - 0.5) * 2)})[0][0]
    return np.ascontiguousarray((np.clip(out.transpose(1, 2, 0), -1, 1) / 2 + 0.5)[:, :, ::-1])


def case(name, ours, peer, network, atol):
    ratio = report(name, ours, peer, "onnxruntime+np", atol=atol)
    t_net = median_time(network)
    t_ours, t_peer = median_time(ours), median_time(peer)
    glue = (t_ours - t_net) / max(t_peer - t_net, 1e-9)
    print(f"  network alone {t_net * 1e3:.2f} ms; ours/network {t_ours / t_net:.3f}; "
          f"glue ours/numpy {glue:.3f} (ours {(t_ours - t_net) * 1e3:.2f} ms, "
          f"numpy {(t_peer - t_net) * 1e3:.2f} ms); total ours/peer {ratio:.3f}", flush=True)


def main():
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:512, 0:512].astype(np.float32) / 512
    crop = np.stack([x, y, 0.5 + 0.4 * np.sin(6 * x) * np.cos(5 * y)], axis=-1).astype(np.float32)
    face = QvFace(bbox=None, score=None, kps=None, image=crop, matrix=None)
    source = QvFace(None, None, None, None, None, None, facenets.unit_vector(rng))

    model = facenets.embedder_model()
    embedder = quiet(lambda: TrtFaceEmbedding(model_bytes=modelkit.build_engine(model)))
    session = ort.InferenceSession(model, providers=CPU)
    blob = rng.random((1, 3, 112, 112), dtype=np.float32)
    case("TrtFaceEmbedding.get 512", lambda: embedder.get(face).normed_embedding,
         lambda: peer_embed(session, crop), lambda: session.run(None, {"input": blob}), atol=1e-3)

    model = facenets.swap_model()
    grid = load_latentgrid()
    session = ort.InferenceSession(model, providers=CPU)
    feed = {"target": rng.random((1, 3, 128, 128), dtype=np.float32), "source": source.normed_embedding[None]}
    trt_swap = quiet(lambda: TrtFaceSwap(model_bytes=modelkit.build_engine(model)))
    onnx_swap = FaceSwap(model_bytes=model, device="cpu")
    for name, runner in (("TrtFaceSwap.get 512", trt_swap), ("FaceSwap.get 512", onnx_swap)):
        case(name, lambda: runner.get(face, source), lambda: peer_swap(session, grid, crop, source.normed_embedding),
             lambda: session.run(None, feed), atol=2e-2)

    model = facenets.restorer_model()
    restorer = GFPGAN(model, providers=CPU)
    session = ort.InferenceSession(model, providers=CPU)
    blob = rng.random((1, 3, 512, 512), dtype=np.float32)
    case("GFPGAN.get 512", lambda: restorer.get(crop), lambda: peer_restore(session, crop),
         lambda: session.run(None, {"input": blob}), atol=1e-4)


if __name__ == "__main__":
    main()
