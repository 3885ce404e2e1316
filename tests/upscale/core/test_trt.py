import pathlib

import modelkit as mk
import numpy as np
import pytest

from quorvel._platform import tensorrt as trt_host
from quorvel.face.facelocate import TrtFaceDetection
from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.upscale.core import trt as mod
from quorvel.upscale.core.trt import TrtUpscaler

H, W = 8, 12


@pytest.fixture(scope="module")
def models():
    return {(scale, dtype): mk.upscaler_model(scale=scale, height=H, width=W, dtype=dtype)
            for scale in (2, 4) for dtype in ("float32", "float16")}


@pytest.fixture(scope="module")
def engines(models):
    return {key: mk.build_engine(model) for key, model in models.items()}


@pytest.fixture
def upscaler(engines, capsys):
    runner = TrtUpscaler(model_bytes=engines[2, "float32"])
    capsys.readouterr()
    return runner


def frame(rng, shape=(H, W, 3), dtype=np.float32):
    return rng.random(shape).astype(dtype)


# ---- module and class surface ---------------------------------------------------------------


def test_module_body():
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == ["Optional", "cp", "trt", "TrtUpscaler"]
    assert mod.trt is trt_host  # no TensorRT and no device here


def test_methods_and_signatures():
    methods = [n for n in vars(TrtUpscaler) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "initialize", "pre_process", "post_process", "get", "_get"]
    assert TrtUpscaler.__init__.__defaults__ == (None, None, 0)
    assert TrtUpscaler.__init__.__annotations__ == {"model_path": "Optional[str]", "model_bytes": "Optional[bytes]",
                                                    "device_id": "int", "return": "None"}
    assert TrtUpscaler.get.__annotations__ == {"input_frame": "cp.ndarray | list[cp.ndarray]",
                                               "return": "cp.ndarray | list[cp.ndarray]"}
    assert TrtUpscaler.post_process.__qualname__ == "TrtUpscaler.post_process"


def test_attributes_in_order(upscaler):
    assert list(vars(upscaler)) == ["device_id", "logger", "runtime", "engine", "ctx", "stream", "d_inputs",
                                    "d_outputs", "input_tensor", "output_tensor", "input_buffer", "output_buffer"]
    assert upscaler.device_id == 0 and upscaler.logger.min_severity == trt_host.Logger.WARNING
    assert (upscaler.input_tensor, upscaler.output_tensor) == ("input", "output")
    assert upscaler.input_buffer is None and upscaler.output_buffer is None
    assert upscaler.d_inputs["input"].shape == (1, 3, H, W) and upscaler.d_inputs["input"].flags.c_contiguous
    assert upscaler.d_outputs["output"].shape == (1, 3, 2 * H, 2 * W)
    assert upscaler.ctx.get_tensor_address("input") == upscaler.d_inputs["input"].ctypes.data


def test_banner(engines, capsys):
    runner = TrtUpscaler(model_bytes=engines[2, "float32"])
    assert capsys.readouterr().out == "engine loaded \u2714  tensors: " + str(runner.engine) + "\n"


# ---- results against ONNX Runtime ----------------------------------------------------------------


@pytest.mark.parametrize("scale", [2, 4])
@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_get_matches_onnx_runtime(models, engines, rng, capsys, scale, dtype):
    runner = TrtUpscaler(model_bytes=engines[scale, dtype])
    image = frame(rng)
    result = runner.get(image)
    assert result.shape == (H * scale, W * scale, 3) and result.dtype == np.dtype(dtype)
    np.testing.assert_allclose(result.astype(np.float32), mk.upscale_reference(models[scale, dtype], image),
                               rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float16, np.float64, np.int16, np.int32])
def test_frame_values_reach_the_network_unscaled(upscaler, models, rng, dtype):
    image = (rng.random((H, W, 3)) * 200).astype(dtype)
    result = upscaler.get(image)
    expected = mk.upscale_reference(models[2, "float32"], image.astype(np.float32))
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(upscaler.input_buffer[0], image.astype(np.float32)[:, :, ::-1].transpose(2, 0, 1))


@pytest.mark.parametrize("layout", ["bgra", "grey", "strided", "channel-strided"])
def test_frame_layouts(upscaler, models, rng, layout):
    base = frame(rng, (H, W, 4))
    bgr = {"bgra": base[:, :, :3], "grey": np.repeat(base[:, :, :1], 3, axis=2),
           "strided": base[:, :, :3], "channel-strided": base[:, :, :3]}[layout]
    given = {"bgra": base, "grey": np.ascontiguousarray(base[:, :, 0]), "strided": base[:, :, :3],
             "channel-strided": np.ascontiguousarray(base[:, :, ::-1])[:, :, 3:0:-1]}[layout]
    if layout == "channel-strided":
        bgr = given
    result = upscaler.get(given)
    assert result.shape == (2 * H, 2 * W, 3)
    np.testing.assert_allclose(result, mk.upscale_reference(models[2, "float32"], np.ascontiguousarray(bgr)),
                               rtol=1e-6, atol=1e-6)


def test_further_outputs_are_bound_but_not_used(rng, capsys):
    model = mk.upscaler_model(scale=2, height=H, width=W, second_output=True)
    runner = TrtUpscaler(model_bytes=mk.build_engine(model))
    assert list(runner.d_outputs) == ["output", "features"]
    image = frame(rng)
    np.testing.assert_allclose(runner.get(image), mk.upscale_reference(model, image), rtol=1e-6, atol=1e-6)


def test_engine_output_with_more_planes(rng, capsys):
    model = mk.upscaler_model(scale=2, height=H, width=W, out_channels=4)
    runner = TrtUpscaler(model_bytes=mk.build_engine(model))
    image = frame(rng)
    result = runner.get(image)
    assert result.shape == (2 * H, 2 * W, 4)
    np.testing.assert_allclose(result[:, :, :3], mk.upscale_reference(model, image), rtol=1e-6, atol=1e-6)


# ---- buffer reuse and the list form ----------------------------------------------------------------


def test_single_frames_share_the_output_buffer(upscaler, models, rng):
    a, b = frame(rng), frame(rng)
    first = upscaler.get(a)
    staging = upscaler.input_buffer
    second = upscaler.get(b)
    assert second is first is upscaler.output_buffer and upscaler.input_buffer is staging
    np.testing.assert_allclose(first, mk.upscale_reference(models[2, "float32"], b), rtol=1e-6, atol=1e-6)


def test_list_gives_copies(upscaler, models, rng):
    a, b, c = frame(rng), frame(rng), frame(rng)
    results = upscaler.get([a, b])
    assert len(results) == 2 and results[0] is not results[1]
    assert all(r is not upscaler.output_buffer for r in results)
    kept = [r.copy() for r in results]
    upscaler.get(c)
    for r, k, src in zip(results, kept, (a, b)):
        np.testing.assert_array_equal(r, k)
        np.testing.assert_allclose(r, mk.upscale_reference(models[2, "float32"], src), rtol=1e-6, atol=1e-6)


class CountingStream:
    def __init__(self):
        self.ptr, self.waits = 7, 0

    def synchronize(self):
        self.waits += 1


@pytest.mark.parametrize("count", [None, 0, 3])
def test_one_wait_per_get(upscaler, rng, count):
    frames = frame(rng) if count is None else [frame(rng) for _ in range(count)]
    upscaler.stream = CountingStream()
    result = upscaler.get(frames)
    assert upscaler.stream.waits == 1
    if count == 0:
        assert result == []


def test_list_subclass_counts_as_list(upscaler, rng):
    class Frames(list):
        pass

    assert isinstance(upscaler.get(Frames([frame(rng)])), list)


def test_methods_are_called_through_the_instance(upscaler, rng):
    calls = []
    original = upscaler.pre_process
    upscaler.pre_process = lambda f: calls.append(f.shape) or original(f)
    upscaler.get([frame(rng), frame(rng)])
    assert calls == [(H, W, 3)] * 2


def test_output_shape_change_leaves_the_held_result(upscaler, rng):
    held = upscaler.post_process(np.ones((1, 3, 4, 5), np.float32))
    other = upscaler.post_process(np.zeros((1, 3, 6, 5), np.float32))
    assert other is not held and held.shape == (4, 5, 3) and np.all(held == 1)


def test_initialize_resets_buffers(upscaler, rng):
    upscaler.get(frame(rng))
    old_stream, old_inputs = upscaler.stream, upscaler.d_inputs["input"]
    assert upscaler.initialize() is None
    assert upscaler.input_buffer is None and upscaler.output_buffer is None
    assert upscaler.stream is not old_stream and upscaler.d_inputs["input"] is not old_inputs


# ---- model source and argument types -----------------------------------------------------------------


def test_path_wins_over_bytes(engines, tmp_path, rng, capsys, models):
    path = tmp_path / "x4.engine"
    path.write_bytes(engines[4, "float32"])
    runner = TrtUpscaler(str(path), engines[2, "float32"])
    assert runner.get(frame(rng)).shape == (4 * H, 4 * W, 3)


@pytest.mark.parametrize("kwargs, message", [
    ({"model_bytes": bytearray(b"x")}, "Argument 'model_bytes' has incorrect type (expected bytes, got bytearray)"),
    ({"model_path": pathlib.Path("x")}, "Argument 'model_path' has incorrect type (expected str, got PosixPath)"),
    ({"model_bytes": b"", "device_id": True}, "Argument 'device_id' has incorrect type (expected int, got bool)"),
    ({"model_bytes": b"", "device_id": np.int64(0)}, "expected int, got numpy.int64"),
])
def test_argument_types(kwargs, message, capsys):
    with pytest.raises(TypeError) as error:
        TrtUpscaler(**kwargs)
    assert message in str(error.value)
    assert capsys.readouterr().out == ""


def test_neither_path_nor_bytes(capsys):
    with pytest.raises(ValueError, match="^model_bytes must be provided if model_path is not specified$"):
        TrtUpscaler()
    assert capsys.readouterr().out == ""


def test_missing_file(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        TrtUpscaler(str(tmp_path / "missing.engine"))
    assert capsys.readouterr().out == ""


@pytest.mark.host
def test_other_device_is_refused_in_host_mode(engines, capsys):
    with pytest.raises(RuntimeError, match="CUDA device 1 is not available"):
        TrtUpscaler(model_bytes=engines[2, "float32"], device_id=1)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("runner, banner", [
    (TrtUpscaler, "engine loaded"), (TrtFaceDetection, "face detection engine loaded"),
    (TrtFaceEmbedding, "face embedding engine loaded"), (TrtFaceSwap, "face swap engine loaded")])
def test_dynamic_engine_fails_at_buffer_set_up(capsys, runner, banner):
    model = mk.upscaler_model(dynamic=True)
    engine = mk.build_engine(model, profiles=[{"input": ((1, 3, 8, 8), (1, 3, 8, 8), (1, 3, 16, 16))}])
    message = (r"the engine has dynamic input shapes \(tensor 'input' has shape \(-1, 3, -1, -1\)\); the TensorRT "
               r"runners need a fixed-shape engine: build it with onnx_to_trt_fixed_shape")
    with pytest.raises(ValueError, match=message):
        runner(model_bytes=engine)
    assert capsys.readouterr().out.startswith(banner + " \u2714  tensors: ")


def test_engine_without_input(capsys):
    model, _ = mk.probe_model([], [("out", np.float32, (1, 3, 4, 4))])
    runner = TrtUpscaler(model_bytes=mk.build_engine(model))
    assert runner.input_tensor == "input" and runner.output_tensor == "out"
    with pytest.raises(KeyError, match="input"):
        runner.get(np.zeros((4, 4, 3), np.float32))


# ---- mended faults ----------------------------------------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"junk" * 10, "truncated"])
def test_undeserializable_bytes_raise(engines, capsys, data):
    if data == "truncated":
        data = engines[2, "float32"][:-10]
    with pytest.raises(RuntimeError, match="^Failed to deserialize the TensorRT engine$"):
        TrtUpscaler(model_bytes=data)
    captured = capsys.readouterr()
    assert captured.out == "" and "[TRT] [E]" in captured.err


def test_random_mutations_raise_cleanly(engines, capsys):
    data = engines[2, "float32"]
    rng = np.random.default_rng(7)
    for _ in range(200):
        mutated = bytearray(data)
        mutated[int(rng.integers(len(data)))] ^= 1 << int(rng.integers(8))
        with pytest.raises(RuntimeError, match="Failed to deserialize"):
            TrtUpscaler(model_bytes=bytes(mutated))
    assert capsys.readouterr().out == ""


def test_failed_engine_run_raises_after_the_wait(upscaler, rng):
    upscaler.stream = CountingStream()
    upscaler.ctx.set_tensor_address("input", 0)  # the engine refuses to run without it
    with pytest.raises(RuntimeError, match="engine run failed"):
        upscaler._get(frame(rng))
    assert upscaler.stream.waits == 1


@pytest.mark.parametrize("shape", [(H + 1, W, 3), (H, W - 2, 4), (H, W + 5)])
def test_frame_of_another_size_is_refused_before_any_copy(upscaler, rng, shape):
    bound = upscaler.d_inputs["input"]
    before = bound.copy()
    with pytest.raises(ValueError) as error:
        upscaler.get(frame(rng, shape))
    text = str(error.value)
    assert str((1, 3) + shape[:2]) in text and str((1, 3, H, W)) in text
    np.testing.assert_array_equal(bound, before)


@pytest.mark.parametrize("shape", [(H, W, 1), (H, W, 2), (H, W, 5), (1, 3, H, W), (1, H, W, 3), (1, H, W, 4),
                                   (W,), ()])
def test_frames_staging_cannot_fill_are_refused(upscaler, rng, shape):
    upscaler.get(frame(rng))
    staging, bound = upscaler.input_buffer, upscaler.d_inputs["input"].copy()
    with pytest.raises(ValueError, match=r"expected a frame of shape \(H, W, 3\), \(H, W, 4\) or \(H, W\)"):
        upscaler.pre_process(np.zeros(shape, np.float32))
    assert upscaler.input_buffer is staging
    np.testing.assert_array_equal(upscaler.d_inputs["input"], bound)


@pytest.mark.parametrize("shape", [(1, 2, 8, 8), (1, 1, 8, 8), (2, 3, 8, 8), (3, 8, 8), (1, 3, 8, 8, 1)])
def test_engine_output_layout_is_checked(upscaler, shape):
    with pytest.raises(ValueError, match=r"\(1, C, H', W'\) with C >= 3"):
        upscaler.post_process(np.zeros(shape, np.float32))
    assert upscaler.output_buffer is None


def test_one_plane_engine_fails_at_first_post_process(rng, capsys):
    model = mk.upscaler_model(scale=2, height=H, width=W, out_channels=1)
    runner = TrtUpscaler(model_bytes=mk.build_engine(model))
    with pytest.raises(ValueError, match="got shape \\(1, 1, 16, 24\\)"):
        runner.get(frame(rng))


# ---- other edge cases ------------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(H, 3), (H, 4)])
def test_two_dimensional_frame_of_width_three_or_four_meets_the_colour_tests(upscaler, shape):
    with pytest.raises(IndexError):
        upscaler.pre_process(np.zeros(shape, np.float32))


def test_argument_without_shape(upscaler):
    with pytest.raises(AttributeError, match="shape"):
        upscaler.get((np.zeros((H, W, 3), np.float32),))


def test_failing_list_element_stops_get(upscaler, rng):
    upscaler.stream = CountingStream()
    with pytest.raises(ValueError):
        upscaler.get([frame(rng), frame(rng, (H, W, 1))])
    assert upscaler.stream.waits == 0


@pytest.mark.gpu
def test_device_frames(models, engines, rng, capsys):
    import cupy as cp

    runner = TrtUpscaler(model_bytes=engines[2, "float32"])
    image = frame(rng)
    result = runner.get(cp.asarray(image))
    assert isinstance(result, cp.ndarray)
    np.testing.assert_allclose(cp.asnumpy(result), mk.upscale_reference(models[2, "float32"], image),
                               rtol=1e-5, atol=1e-5)
