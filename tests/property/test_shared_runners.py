"""One runner object shared by threads: four threads call it with two inputs
in turn, and every call gives what the same runner gives that input when it
is called alone. Each runner family has a case; the models are the small
seeded ones the runner tests use."""
from __future__ import annotations

import io
import sys
import threading

import facekit
import facenets
import modelkit
import numpy as np
import pytest
import torch
from spandrel.architectures.Compact import Compact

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
pytestmark = pytest.mark.filterwarnings("ignore:Specified provider")

THREADS = 4
CALLS = 30  # per thread, alternating between the two inputs
SIDE = 48  # of the upscalers' frames


class KeepingTrtUpscaler(TrtUpscaler):
    """A single-frame result is the runner's own output buffer, which the
    runner's next call overwrites, from whichever thread it comes: this
    subclass copies it inside the call (`get` calls `_get` through the
    instance), which is what can be held against a reference."""

    def _get(self, input_frame):
        return TrtUpscaler._get(self, input_frame).copy()


def record(image=None, normed_embedding=None):
    return QvFace(bbox=np.zeros(4, np.float32), score=np.float32(1), kps=np.zeros((5, 2), np.float32),
                  image=image, matrix=np.eye(2, 3), embedding=None, normed_embedding=normed_embedding)


def frames(rng, count=2, shape=(SIDE, SIDE, 3)):
    return [rng.random(shape, dtype=np.float32) for _ in range(count)]


def quiet(make, capsys):
    runner = make()
    capsys.readouterr()
    return runner


# Each case: (runner, call(runner, input) -> result, the two inputs). Results
# are compared with equal_results.


def trt_upscaler(rng, capsys, listed):
    engine = modelkit.build_engine(modelkit.upscaler_model(scale=2, height=SIDE, width=SIDE))
    runner = quiet(lambda: (TrtUpscaler if listed else KeepingTrtUpscaler)(model_bytes=engine), capsys)
    a, b = frames(rng)
    if listed:  # the list form gives copies
        return runner, lambda r, pair: r.get(pair), [[a, b], [b, a]]
    return runner, lambda r, frame: r.get(frame), [a, b]


def onnx_upscaler(rng, capsys, listed):
    model = modelkit.upscaler_model(scale=2, height="height", width="width")
    runner = quiet(lambda: OnnxUpscaler(model_bytes=model), capsys)
    a, b = frames(rng)
    if listed:
        return runner, lambda r, pair: r.get(pair), [[a, b], [b, a]]
    return runner, lambda r, frame: r.get(frame), [a, b]


def torch_upscaler(rng, capsys):
    torch.manual_seed(0)
    stream = io.BytesIO()
    torch.save(Compact(num_feat=8, num_conv=2, upscale=2).eval().state_dict(), stream)
    runner = TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")
    return runner, lambda r, frame: r.get(frame), frames(rng)


def detector(rng, capsys):
    engine = facekit.detector_engine(height=128, width=128)
    runner = quiet(lambda: TrtFaceDetection(model_bytes=engine), capsys)
    inputs = [facekit.draw_faces(128, 128, [(32, 32, 32, 0.9, 0.2)]),
              facekit.draw_faces(128, 128, [(64, 0, 32, 0.8, 0.5), (0, 64, 32, 0.95, 0.1)])]
    return runner, lambda r, frame: r.get(frame, crop_size=64), inputs


def embedder(rng, capsys):
    engine = modelkit.build_engine(facenets.embedder_model())
    runner = quiet(lambda: TrtFaceEmbedding(model_bytes=engine), capsys)
    return runner, lambda r, crop: r.get(record(crop)).embedding, frames(rng, shape=(112, 112, 3))


def swap_pairs(rng):
    return [(record(crop), record(normed_embedding=facenets.unit_vector(rng)))
            for crop in frames(rng, shape=(128, 128, 3))]


def trt_swap(rng, capsys):
    engine = modelkit.build_engine(facenets.swap_model())
    runner = quiet(lambda: TrtFaceSwap(model_bytes=engine), capsys)
    return runner, lambda r, pair: r.get(*pair), swap_pairs(rng)


def onnx_swap(rng, capsys):
    runner = FaceSwap(model_bytes=facenets.swap_model(), device="cpu")
    return runner, lambda r, pair: r.get(*pair), swap_pairs(rng)


def restorer(rng, capsys):
    runner = GFPGAN(facenets.restorer_model(), providers=["CPUExecutionProvider"])
    return runner, lambda r, image: r.get(image), frames(rng, shape=(96, 96, 3))


CASES = {
    "TrtUpscaler": lambda rng, capsys: trt_upscaler(rng, capsys, listed=False),
    "TrtUpscaler list": lambda rng, capsys: trt_upscaler(rng, capsys, listed=True),
    "OnnxUpscaler": lambda rng, capsys: onnx_upscaler(rng, capsys, listed=False),
    "OnnxUpscaler list": lambda rng, capsys: onnx_upscaler(rng, capsys, listed=True),
    "TorchUpscaler": torch_upscaler,
    "TrtFaceDetection": detector,
    "TrtFaceEmbedding": embedder,
    "TrtFaceSwap": trt_swap,
    "FaceSwap": onnx_swap,
    "GFPGAN": restorer,
}


def equal_results(got, want) -> bool:
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(map(equal_results, got, want))
    if isinstance(want, QvFace):
        fields = ("bbox", "score", "kps", "image", "matrix")
        return all(equal_results(getattr(got, name), getattr(want, name)) for name in fields)
    return np.shape(got) == np.shape(want) and np.array_equal(got, want)


@pytest.fixture(autouse=True)
def quick_thread_switches():
    """Threads hand over the interpreter often, so that calls interleave."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def call_from_threads(runner, call, inputs):
    """Every thread calls `call(runner, inputs[k])` CALLS times, k alternating;
    gives the calls whose result differs from the runner's result for that
    input called alone, as (thread, call, input), and the errors raised."""
    alone = [call(runner, item) for item in inputs]
    start = threading.Barrier(THREADS)
    wrong, errors = [], []

    def work(thread):
        start.wait()
        for n in range(CALLS):
            k = (thread + n) % len(inputs)
            try:
                result = call(runner, inputs[k])
            except Exception as error:  # reported by the test
                errors.append(error)
                return
            if not equal_results(result, alone[k]):
                wrong.append((thread, n, k))

    threads = [threading.Thread(target=work, args=(t,), daemon=True) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "the threads did not finish: a deadlock"
    return wrong, errors


@pytest.mark.parametrize("case", list(CASES))
def test_threads_sharing_a_runner_get_their_own_results(case, rng, capsys):
    runner, call, inputs = CASES[case](rng, capsys)
    wrong, errors = call_from_threads(runner, call, inputs)
    assert not errors, errors
    assert not wrong, f"{len(wrong)} of {THREADS * CALLS} calls gave another result: {wrong}"


# The class texts say whether calls wait for each other: "serialises its calls"
# for a runner that takes a lock, "take no lock" for one that does not.
class StoppingSession:
    """A session whose first run stops until released."""

    def __init__(self, session, stop):
        self.session, self.stop = session, stop

    def __getattr__(self, name):
        return getattr(self.session, name)

    def run(self, *args, **kwargs):
        self.stop()
        return self.session.run(*args, **kwargs)


def stop_inside(runner, stop):
    """Makes `stop` run inside every call of the runner: in what the call
    reaches through the instance (its `pre_process`, its ONNX Runtime session's
    run or its `forward`)."""
    if hasattr(type(runner), "pre_process"):
        method = runner.pre_process
        runner.pre_process = lambda *args: (stop(), method(*args))[1]
    elif hasattr(runner, "session"):
        runner.session = StoppingSession(runner.session, stop)
    else:
        method = runner.forward
        runner.forward = lambda *args: (stop(), method(*args))[1]


@pytest.mark.parametrize("case", [name for name in CASES if not name.endswith(" list")])
def test_class_text_tells_whether_calls_wait(case, rng, capsys):
    runner, call, inputs = CASES[case](rng, capsys)
    documented = next(c for c in type(runner).__mro__ if c.__module__.startswith("quorvel."))
    locks = "serialises its calls" in documented.__doc__
    assert locks != ("take no lock" in documented.__doc__), documented.__doc__
    # The first call stops inside until released; a second call from another
    # thread either finishes meanwhile or waits for the first.
    inside, release = threading.Event(), threading.Event()

    def stop():
        if not inside.is_set():
            inside.set()
            release.wait(timeout=120)

    stop_inside(runner, stop)
    first = threading.Thread(target=call, args=(runner, inputs[0]), daemon=True)
    second = threading.Thread(target=call, args=(runner, inputs[1]), daemon=True)
    first.start()
    assert inside.wait(timeout=60), "the call does not reach the stop"
    second.start()
    second.join(timeout=1 if locks else 60)
    waited = second.is_alive()
    release.set()
    first.join(timeout=60)
    second.join(timeout=60)
    assert waited == locks
