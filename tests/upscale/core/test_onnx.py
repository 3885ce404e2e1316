"""The ONNX Runtime upscaler: models made here with onnx.helper, checked against a plain session."""
import warnings

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from quorvel.upscale.core import onnx as onnx_mod
from quorvel.upscale.core.onnx import OnnxUpscaler

# ONNX Runtime's CPU package warns that the CUDA provider it is asked for is missing.
pytestmark = pytest.mark.filterwarnings("ignore:Specified provider")


def sr_model(scale=2, out_type=TensorProto.FLOAT, planes=3, seed=0, input_name="lr", output_name="hr"):
    """Bytes of a model that resizes by `scale` (linear) and mixes the RGB planes into `planes`
    output planes with a seeded 1x1 convolution, then casts to `out_type`."""
    rng = np.random.default_rng(seed)
    weights = rng.normal(0, 0.5, (planes, 3, 1, 1)).astype(np.float32)
    bias = rng.normal(0, 0.1, planes).astype(np.float32)
    nodes = [
        helper.make_node("Resize", [input_name, "", "scales"], ["big"], mode="linear"),
        helper.make_node("Conv", ["big", "w", "b"], ["mixed"]),
        helper.make_node("Cast", ["mixed"], [output_name], to=out_type),
    ]
    initializers = [
        helper.make_tensor("scales", TensorProto.FLOAT, [4], [1, 1, scale, scale]),
        helper.make_tensor("w", TensorProto.FLOAT, weights.shape, weights.ravel()),
        helper.make_tensor("b", TensorProto.FLOAT, bias.shape, bias),
    ]
    graph = helper.make_graph(
        nodes, "sr",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, "h", "w"])],
        [helper.make_tensor_value_info(output_name, out_type, [1, planes, None, None])],
        initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 9
    return model.SerializeToString()


def reference(model, frame):
    """The same network through a plain session, with the conversions written in NumPy."""
    session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    if frame.ndim == 2:
        planes = np.stack([frame] * 3)
    else:
        planes = frame[..., 2::-1].transpose(2, 0, 1)
    out = session.run(None, {session.get_inputs()[0].name: planes[None].astype(np.float32)})[0]
    return np.ascontiguousarray(out[0].transpose(1, 2, 0)[..., ::-1])


class Recorder:
    """Wraps an object and records the calls of its public methods (name, keywords)."""

    def __init__(self, inner):
        self._inner = inner
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(self._inner, name)
        if name.startswith("_") or not callable(attr):
            return attr

        def call(*args, **kwargs):
            self.calls.append((name, kwargs))
            return attr(*args, **kwargs)

        return call


@pytest.fixture
def frame(rng):
    return rng.random((6, 7, 3), dtype=np.float32)


# ---- module surface ---------------------------------------------------------------


def test_module_body_and_class_surface():
    names = [n for n in vars(onnx_mod) if not n.startswith("__") or n == "__test__"]
    assert names == ["cp", "onnxruntime", "OnnxUpscaler", "__test__"]
    assert onnx_mod.onnxruntime is ort and onnx_mod.__test__ == {}
    methods = [n for n in vars(OnnxUpscaler) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "_ensure_buffers", "pre_process", "post_process", "get", "_get"]
    assert OnnxUpscaler.__module__ == "quorvel.upscale.core.onnx"
    assert OnnxUpscaler.__init__.__annotations__ == {
        "model_path": "str | None", "model_bytes": "bytes | None", "device_id": "int",
        "provider_options": "list | None", "return": "None"}
    assert OnnxUpscaler._ensure_buffers.__annotations__ == {}
    assert OnnxUpscaler.pre_process.__annotations__ == {"input_frame": "cp.ndarray", "return": "cp.ndarray"}
    assert OnnxUpscaler.post_process.__annotations__ == {"output_frame": "cp.ndarray", "return": "cp.ndarray"}
    assert OnnxUpscaler.get.__annotations__ == {
        "image": "cp.ndarray | list[cp.ndarray]", "return": "cp.ndarray | list[cp.ndarray]"}
    assert OnnxUpscaler._get.__annotations__ == {"image": "cp.ndarray", "return": "cp.ndarray"}
    assert OnnxUpscaler.__init__.__defaults__ == (None, None, 0, None)


def test_instance_attributes_in_order():
    upscaler = OnnxUpscaler(model_bytes=sr_model())
    assert list(vars(upscaler)) == [
        "device_id", "provider_options", "session", "input_name", "output_name", "io", "dtype_map",
        "input_buffer", "output_buffer", "last_input_shape", "binding_configured"]
    assert upscaler.device_id == 0
    assert upscaler.provider_options == [{"device_id": "0"}, {}]
    assert (upscaler.input_name, upscaler.output_name) == ("lr", "hr")
    assert list(upscaler.dtype_map.items()) == [
        ("tensor(float)", np.float32), ("tensor(float16)", np.float16), ("tensor(double)", np.float64),
        ("tensor(int32)", np.int32), ("tensor(int64)", np.int64), ("tensor(uint8)", np.uint8)]
    assert upscaler.input_buffer is None and upscaler.output_buffer is None
    assert upscaler.last_input_shape is None and upscaler.binding_configured is False
    assert not hasattr(upscaler, "providers")
    upscaler.note = 1  # attributes are real instance attributes


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"model_path": b"m.onnx"}, "model_path", "str", "bytes"),
    ({"model_bytes": bytearray(b"x")}, "model_bytes", "bytes", "bytearray"),
    ({"model_bytes": memoryview(b"x")}, "model_bytes", "bytes", "memoryview"),
    ({"model_bytes": b"x", "device_id": True}, "device_id", "int", "bool"),
    ({"model_bytes": b"x", "device_id": None}, "device_id", "int", "NoneType"),
    ({"model_bytes": b"x", "provider_options": ({},)}, "provider_options", "list", "tuple"),
])
def test_constructor_argument_types(kwargs, name, expected, got):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got {got}\)"):
        OnnxUpscaler(**kwargs)


def test_no_model_source_after_device_and_options():
    upscaler = OnnxUpscaler.__new__(OnnxUpscaler)
    with pytest.raises(ValueError, match="^model_path or model_bytes is required$"):
        upscaler.__init__(device_id=2)
    assert upscaler.device_id == 2 and upscaler.provider_options == [{"device_id": "2"}, {}]
    assert not hasattr(upscaler, "session")


def test_bytes_win_over_path_and_path_is_read(tmp_path, frame):
    model = sr_model()
    from_bytes = OnnxUpscaler(model_path=str(tmp_path / "missing.onnx"), model_bytes=model)
    path = tmp_path / "model.onnx"
    path.write_bytes(model)
    from_path = OnnxUpscaler(model_path=str(path))
    np.testing.assert_array_equal(from_bytes.get(frame), from_path.get(frame))
    with pytest.raises(FileNotFoundError):
        OnnxUpscaler(model_path=str(tmp_path / "missing.onnx"))


def spy_sessions(monkeypatch, raising=()):
    """Replaces the session constructor: records each call; the n-th call raises raising[n] when given."""
    real = ort.InferenceSession
    calls = []

    def construct(model, **kwargs):
        calls.append((model, kwargs))
        if len(calls) <= len(raising) and raising[len(calls) - 1] is not None:
            raise raising[len(calls) - 1]
        return real(model, **kwargs)

    monkeypatch.setattr(onnx_mod.onnxruntime, "InferenceSession", construct)
    return calls


def test_first_load_settings(monkeypatch):
    calls = spy_sessions(monkeypatch)
    model = sr_model()
    upscaler = OnnxUpscaler(model_bytes=model, device_id=1)
    [(given, kwargs)] = calls
    assert given is model
    assert kwargs["providers"] == ["CUDAExecutionProvider", "CPUExecutionProvider"]
    assert kwargs["provider_options"] == [{"device_id": "1"}, {}]
    assert kwargs["provider_options"] is upscaler.provider_options
    options = kwargs["sess_options"]
    assert options.log_severity_level == 4
    assert options.enable_mem_pattern and options.enable_cpu_mem_arena
    assert options.graph_optimization_level == ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    assert options.get_session_config_entry("session.disable_prepacking") == "1"


def test_callers_provider_options_object_is_kept(monkeypatch):
    calls = spy_sessions(monkeypatch)
    options = [{"device_id": "3"}, {}]
    upscaler = OnnxUpscaler(model_bytes=sr_model(), provider_options=options)
    assert upscaler.provider_options is options and calls[0][1]["provider_options"] is options


# ---- results ---------------------------------------------------------------------------


@pytest.mark.parametrize("scale", [2, 4])
@pytest.mark.parametrize("out_type, dtype, tol", [
    (TensorProto.FLOAT, np.float32, 1e-6),
    (TensorProto.FLOAT16, np.float16, 0),
])
def test_result_matches_a_plain_session(frame, scale, out_type, dtype, tol):
    model = sr_model(scale, out_type)
    result = OnnxUpscaler(model_bytes=model).get(frame)
    assert result.dtype == dtype and result.shape == (6 * scale, 7 * scale, 3)
    assert result.flags.c_contiguous
    np.testing.assert_allclose(result.astype(np.float64), reference(model, frame).astype(np.float64),
                               rtol=tol, atol=tol)


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float64", "int32"])
def test_frame_values_reach_the_network_unscaled(rng, dtype):
    frame = (rng.random((5, 4, 3)) * 200).astype(dtype)
    upscaler = OnnxUpscaler(model_bytes=sr_model())
    buffer = upscaler.pre_process(frame)
    assert buffer is upscaler.input_buffer and buffer.dtype == np.float32 and buffer.shape == (1, 3, 5, 4)
    np.testing.assert_array_equal(buffer[0], frame[..., ::-1].transpose(2, 0, 1).astype(np.float32))


def test_strided_frame(rng):
    base = rng.random((12, 14, 4), dtype=np.float32)
    frame = base[::2, ::2, :3]
    model = sr_model()
    np.testing.assert_allclose(OnnxUpscaler(model_bytes=model).get(frame), reference(model, frame), atol=1e-6)


def test_bgra_drops_alpha_and_grey_fills_three_planes(rng):
    model = sr_model()
    upscaler = OnnxUpscaler(model_bytes=model)
    bgra = rng.random((4, 5, 4), dtype=np.float32)
    np.testing.assert_allclose(upscaler.get(bgra), reference(model, bgra[..., :3]), atol=1e-6)
    assert upscaler.input_buffer.shape == (1, 3, 4, 5)
    grey = rng.random((3, 640), dtype=np.float32)
    buffer = upscaler.pre_process(grey)
    for plane in range(3):
        np.testing.assert_array_equal(buffer[0, plane], grey)
    np.testing.assert_allclose(upscaler.get(grey), reference(model, grey), atol=1e-6)


def test_channel_order_in_and_out(frame):
    upscaler = OnnxUpscaler(model_bytes=sr_model())
    buffer = upscaler.pre_process(frame)
    np.testing.assert_array_equal(buffer[0, 0], frame[..., 2])
    np.testing.assert_array_equal(buffer[0, 2], frame[..., 0])
    planes = np.arange(3 * 4 * 5, dtype=np.float16).reshape(1, 3, 4, 5)
    out = upscaler.post_process(planes)
    assert out.shape == (4, 5, 3) and out.dtype == np.float16 and out is upscaler.output_buffer
    for channel in range(3):
        np.testing.assert_array_equal(out[..., channel], planes[0, 2 - channel])
    # Strided planes take the same way.
    np.testing.assert_array_equal(upscaler.post_process(planes[:, :, ::2]), out[::2])


# ---- buffers and binding -------------------------------------------------------------------


def test_buffer_and_binding_reused_for_same_size_and_renewed_for_another(rng, frame):
    upscaler = OnnxUpscaler(model_bytes=sr_model())
    io = upscaler.io = Recorder(upscaler.io)
    first = upscaler.get(frame)
    buffer = upscaler.input_buffer
    bound = [name for name, _ in io.calls if name.startswith(("clear", "bind"))]
    assert bound == ["clear_binding_inputs", "clear_binding_outputs", "bind_input", "bind_output"]
    bind_input = next(kw for name, kw in io.calls if name == "bind_input")
    assert bind_input["device_type"] == "cpu" and bind_input["buffer_ptr"] == buffer.ctypes.data
    assert bind_input["shape"] == (1, 3, 6, 7) and bind_input["element_type"] == np.float32
    assert bind_input["name"] == "lr"
    assert upscaler.last_input_shape == (1, 3, 6, 7) and upscaler.binding_configured is True
    kept = first.copy()

    io.calls.clear()
    second = upscaler.get(rng.random((6, 7, 3), dtype=np.float32))
    assert upscaler.input_buffer is buffer
    assert not [name for name, _ in io.calls if name.startswith(("clear", "bind"))]
    assert second is not first and second is upscaler.output_buffer
    np.testing.assert_array_equal(first, kept)

    io.calls.clear()
    other = rng.random((3, 4, 3), dtype=np.float32)
    result = upscaler.get(other)
    assert upscaler.input_buffer is not buffer and upscaler.input_buffer.shape == (1, 3, 3, 4)
    assert [name for name, _ in io.calls if name.startswith("bind")] == ["bind_input", "bind_output"]
    np.testing.assert_allclose(result, reference(sr_model(), other), atol=1e-6)


def test_ensure_buffers_follows_the_last_axis():
    upscaler = OnnxUpscaler(model_bytes=sr_model())
    upscaler._ensure_buffers((4, 5, 4))
    assert upscaler.input_buffer.shape == (1, 3, 4, 5)
    buffer = upscaler.input_buffer
    upscaler.binding_configured = True
    assert upscaler._ensure_buffers((4, 5, 3)) is None
    assert upscaler.input_buffer is buffer and upscaler.binding_configured is True
    upscaler._ensure_buffers((4, 5, 2))
    assert upscaler.input_buffer.shape == (1, 2, 4, 5) and upscaler.binding_configured is False


def test_list_forms(rng):
    model = sr_model()
    upscaler = OnnxUpscaler(model_bytes=model)
    assert upscaler.get([]) == [] and upscaler.input_buffer is None

    class Frames(list):
        pass

    frames = [rng.random((4, 4, 3), dtype=np.float32), rng.random((5, 3, 3), dtype=np.float32),
              rng.random((4, 4, 3), dtype=np.float32)]
    results = upscaler.get(Frames(frames))
    assert type(results) is list and len(results) == 3
    assert len({id(r) for r in results}) == 3
    for got, one in zip(results, frames):
        np.testing.assert_allclose(got, reference(model, one), atol=1e-6)
    with pytest.raises(AttributeError):
        upscaler.get(tuple(frames))  # a tuple is one frame


def test_methods_called_through_the_instance(frame):
    upscaler = OnnxUpscaler(model_bytes=sr_model())
    seen = []
    original = upscaler.post_process
    upscaler.post_process = lambda out: seen.append(out.shape) or original(out)
    upscaler.get(frame)
    assert seen == [(1, 3, 12, 14)]


# ---- CPU retry ---------------------------------------------------------------------------

RETRY_LINES = ["🔧 Attempting to fix with CPU provider and relaxed settings..."]
SUGGESTIONS = [
    "💡 Suggestions:",
    "   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)",
    "   2. Use PyTorch inference instead",
    "   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx",
]


@pytest.mark.parametrize("text", [
    "[ONNXRuntimeError] : 1 : FAIL : Type Error: Type (tensor(float16)) of input of LayerNormalization",
    "TYPE ERROR in node 3: layerNORMalization",
    "Type error: Type parameter (T) of Optype (Add) bound to different types (tensor(float) and tensor(float16))",
])
def test_cpu_retry_after_a_type_inconsistency(monkeypatch, capsys, rng, text):
    calls = spy_sessions(monkeypatch, [RuntimeError(text)])
    model = sr_model()
    upscaler = OnnxUpscaler(model_bytes=model)
    assert capsys.readouterr().out.splitlines() == [
        "⚠️ Type inconsistency detected in ONNX model: " + text, *RETRY_LINES,
        "✅ Successfully loaded model with CPU provider"]
    assert len(calls) == 2
    retry_model, retry = calls[1]
    assert retry_model is model
    assert retry["providers"] == ["CPUExecutionProvider"] and retry["provider_options"] == [{}]
    options = retry["sess_options"]
    assert options.log_severity_level == 4
    assert options.graph_optimization_level == ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    assert options.get_session_config_entry("session.disable_prepacking") == "1"
    assert list(vars(upscaler))[:5] == ["device_id", "provider_options", "session", "providers", "input_name"]
    assert upscaler.providers == ["CPUExecutionProvider"] and upscaler.provider_options == [{}]

    # The session runs on the CPU: the binding names CPU memory.
    io = upscaler.io = Recorder(upscaler.io)
    frame = rng.random((4, 5, 3), dtype=np.float32)
    np.testing.assert_allclose(upscaler.get(frame), reference(model, frame), atol=1e-6)
    kinds = {kw["device_type"] for name, kw in io.calls if name.startswith("bind")}
    assert kinds == {"cpu"}


def test_failed_retry_raises_with_the_retry_as_context(monkeypatch, capsys):
    first = RuntimeError("Type Error: LayerNormalization has mixed inputs")
    second = ValueError("still broken")
    spy_sessions(monkeypatch, [first, second])
    with pytest.raises(RuntimeError) as caught:
        OnnxUpscaler(model_bytes=sr_model())
    assert str(caught.value) == (
        "ONNX model type inconsistency cannot be resolved. Original error: "
        "Type Error: LayerNormalization has mixed inputs")
    assert caught.value.__context__ is second and caught.value.__cause__ is None
    assert second.__context__ is first
    assert capsys.readouterr().out.splitlines() == [
        "⚠️ Type inconsistency detected in ONNX model: Type Error: LayerNormalization has mixed inputs",
        *RETRY_LINES, "❌ CPU provider also failed: still broken", *SUGGESTIONS]


@pytest.mark.parametrize("error", [
    RuntimeError("Type Error: something else entirely"),
    RuntimeError("LayerNormalization is bound to different types"),
    KeyboardInterrupt("Type Error: LayerNormalization"),
])
def test_other_session_failures_pass_unchanged(monkeypatch, capsys, error):
    calls = spy_sessions(monkeypatch, [error])
    with pytest.raises(type(error)) as caught:
        OnnxUpscaler(model_bytes=sr_model())
    assert caught.value is error and len(calls) == 1
    assert capsys.readouterr().out == ""


# ---- mended faults -------------------------------------------------------------------------


def test_output_type_outside_the_map_is_refused(frame):
    upscaler = OnnxUpscaler(model_bytes=sr_model(out_type=TensorProto.INT8))
    with pytest.raises(ValueError, match=r"Unsupported output element type tensor\(int8\)"):
        upscaler.get(frame)


@pytest.mark.parametrize("shape", [(4, 5, 1), (4, 5, 2), (4, 5, 5), (20,), (1, 4, 5, 3), (4, 2), (4, 1)])
def test_unusable_frames_are_refused_before_the_run(shape):
    upscaler = OnnxUpscaler(model_bytes=sr_model())
    upscaler.session = Recorder(upscaler.session)
    with pytest.raises(ValueError, match="frame"):
        upscaler.get(np.zeros(shape, np.float32))
    assert upscaler.input_buffer is None and not upscaler.session.calls


def test_model_without_inputs_is_refused():
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Constant", [], ["hr"], value=helper.make_tensor("c", TensorProto.FLOAT, [1, 3, 2, 2],
                                                                            [0.5] * 12))],
        "constant", [], [helper.make_tensor_value_info("hr", TensorProto.FLOAT, [1, 3, 2, 2])]),
        opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 9
    with pytest.raises(ValueError, match="the model has no inputs: an upscaler needs an image input"):
        OnnxUpscaler(model_bytes=model.SerializeToString())


@pytest.mark.parametrize("planes", [1, 4])
def test_outputs_without_three_planes_are_refused(frame, planes):
    upscaler = OnnxUpscaler(model_bytes=sr_model(planes=planes))
    with pytest.raises(ValueError, match=f"has {planes} planes"):
        upscaler.get(frame)
    with pytest.raises(ValueError, match="shape"):
        upscaler.post_process(np.zeros((3, 4, 5), np.float32))


# ---- device mode ---------------------------------------------------------------------------


@pytest.mark.gpu
def test_device_frames_stay_on_the_device(frame):
    import cupy as cp

    model = sr_model()
    upscaler = OnnxUpscaler(model_bytes=model)
    result = upscaler.get(cp.asarray(frame))
    assert isinstance(result, cp.ndarray) and isinstance(upscaler.input_buffer, cp.ndarray)
    np.testing.assert_allclose(cp.asnumpy(result), reference(model, frame), atol=1e-5)


@pytest.mark.gpu
def test_device_frames_after_a_cpu_retry(monkeypatch, frame):
    import cupy as cp

    spy_sessions(monkeypatch, [RuntimeError("Type Error: LayerNormalization")])
    model = sr_model()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        upscaler = OnnxUpscaler(model_bytes=model)
    result = upscaler.get(cp.asarray(frame))
    assert isinstance(result, cp.ndarray)
    np.testing.assert_allclose(cp.asnumpy(result), reference(model, frame), atol=1e-5)
