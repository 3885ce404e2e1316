"""The face detector's own work against a NumPy transcription of the same steps.

Both sides read the same network run: the detector's engine runs once on the
frame, then its execution context is replaced by one that leaves the output
buffers as they are, and the transcription (tests/facekit.py: NumPy array
steps around the package's colour, resize, blob and crop functions) is handed
those buffers. What is timed is therefore everything but the network.

Cases: `get` on a 1920 x 1080 frame with 1 and with 20 faces (512 x 512
crops, which both sides cut with the package's crop_from_kps and resize),
the decoding of a 640 x 640 three-level two-anchor head (`forward` from a
prepared blob: the copy into the engine's input buffer and the decoding), and
`nms` on 5,000 candidates. Results are checked
to be identical first.
"""
import pathlib
import sys

import numpy as np
from harness import assert_agree, report

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import facekit  # noqa: E402

from quorvel.face.facelocate import TrtFaceDetection  # noqa: E402


class KeptOutputs:
    """An execution context whose runs leave the output buffers as they are."""

    def execute_async_v3(self, stream_handle):
        return True


def frame_with_faces(count):
    places = [(96 * (1 + 3 * (i % 6)), 96 * (1 + 2 * (i // 6)), 96, 0.6 + 0.015 * i, 0.1 * (i % 4))
              for i in range(count)]
    return facekit.draw_faces(1080, 1920, places, np.uint8)


def faces_as_arrays(faces):
    if not faces:
        return np.zeros(0)
    get = (lambda f, n: getattr(f, n)) if not isinstance(faces[0], dict) else (lambda f, n: f[n])
    return np.concatenate([np.ravel(get(f, n)).astype(np.float64)
                           for f in faces for n in ("bbox", "score", "kps", "matrix", "image")])


def bench_get(det, ref, faces):
    frame = frame_with_faces(faces)
    det.ctx = det.real_ctx
    det.get(frame)
    det.ctx = KeptOutputs()
    outs = [det.d_outputs[n] for n in det.output_names]
    found = det.get(frame)
    assert len(found) == faces, len(found)
    assert_agree(faces_as_arrays(found), faces_as_arrays(ref.get(frame, net_outs=outs)), exact=True)
    report(f"get 1920x1080, {faces} face{'s' if faces > 1 else ''}", lambda: det.get(frame),
           lambda: ref.get(frame, net_outs=outs), "NumPy steps", check=False)


def bench_forward(det, ref):
    canvas = np.zeros((640, 640, 3), np.float32)
    canvas[:360] = np.asarray(frame_with_faces(20)[::3, ::3, ::-1], np.float32) / 255
    det.ctx = det.real_ctx
    det.forward(canvas, 0.5)
    det.ctx = KeptOutputs()
    outs = [det.d_outputs[n] for n in det.output_names]
    blob = det.pre_process(canvas)
    # Decoding only: both sides start from the prepared blob, copy it into the
    # engine's input buffer and decode the same outputs.
    det.pre_process = lambda image: blob
    buffer = det.d_inputs[det.input_tensor]

    def numpy_steps():
        buffer[:] = blob
        return facekit.decode(outs, 640, 640, ref.strides, ref.anchors, ref.use_kps, 0.5)

    ours, theirs = det.forward(canvas, 0.5), numpy_steps()
    for got, want in zip(ours, theirs):
        for a, b in zip(got, want):
            assert_agree(a, b, exact=True)
    report("decode 640x640, 3 strides x 2 anchors", lambda: det.forward(canvas, 0.5), numpy_steps,
           "NumPy steps", check=False)
    del det.pre_process


def bench_nms(det):
    rng = np.random.default_rng(0)
    xy = rng.random((5000, 2)) * 1900
    wh = 20 + rng.random((5000, 2)) * 150
    dets = np.hstack([xy, xy + wh, rng.random((5000, 1))]).astype(np.float32)
    assert det.nms(dets) == facekit.nms(dets, det.nms_thresh)
    report("nms, 5000 candidates", lambda: det.nms(dets), lambda: facekit.nms(dets, 0.4), "NumPy steps",
           check=False)


def main():
    model = facekit.detector_model(outputs=9)
    det = TrtFaceDetection(model_bytes=facekit.detector_engine(outputs=9))
    det.real_ctx = det.ctx
    ref = facekit.Reference(model)
    bench_get(det, ref, 1)
    bench_get(det, ref, 20)
    bench_forward(det, ref)
    bench_nms(det)


if __name__ == "__main__":
    main()
