"""TrtUpscaler.get (the host TensorRT stand-in) against an ONNX Runtime
session on the same model and BGR float32 frames; the peer turns the frame
into planar RGB and the result back into BGR with NumPy."""
import pathlib
import sys
import tracemalloc

import numpy as np
import onnxruntime as ort
from harness import report

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import modelkit  # noqa: E402  (the tests' model maker)

from quorvel.upscale.core.trt import TrtUpscaler  # noqa: E402


def peer_upscale(session, frame):
    planes = np.ascontiguousarray(frame[:, :, ::-1].transpose(2, 0, 1)[None])
    out = session.run(None, {"input": planes})[0]
    return np.ascontiguousarray(out[0].transpose(1, 2, 0)[:, :, ::-1])


def bytes_allocated(fn):
    """Peak bytes Python and NumPy allocate during one steady-state call."""
    fn()
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main():
    rng = np.random.default_rng(0)
    for size in (256, 512):
        for scale in (2, 4):
            model = modelkit.upscaler_model(scale=scale, height=size, width=size)
            upscaler = TrtUpscaler(model_bytes=modelkit.build_engine(model))
            session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
            frame = rng.random((size, size, 3), dtype=np.float32)
            report(f"TrtUpscaler.get {size}x{size} x{scale}", lambda: upscaler.get(frame),
                   lambda: peer_upscale(session, frame), "onnxruntime", atol=1e-5)
            print(f"  steady-state allocation of get: {bytes_allocated(lambda: upscaler.get(frame))} bytes",
                  flush=True)


if __name__ == "__main__":
    main()
