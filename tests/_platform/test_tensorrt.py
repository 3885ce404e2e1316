import gc
import hashlib
import json
import struct
import sys
import weakref

import modelkit as mk
import numpy as np
import pytest

from quorvel._platform import tensorrt as trt


class Recorder(trt.Logger):
    """A logger that keeps what it is told."""

    def __init__(self):
        super().__init__(trt.Logger.WARNING)
        self.messages = []

    def log(self, severity, msg):
        self.messages.append((severity, msg))


def errors(logger):
    return [m for s, m in logger.messages if s == trt.Logger.ERROR]


def bind_and_run(engine, feeds):
    """Runs an engine through its context on host buffers; returns (ok, outputs by name)."""
    ctx = engine.create_execution_context()
    buffers = {}
    for name in engine:
        shape = ctx.get_tensor_shape(name)
        dtype = trt.nptype(engine.get_tensor_dtype(name))
        if engine.get_tensor_mode(name) == trt.TensorIOMode.INPUT:
            buffers[name] = np.ascontiguousarray(feeds[name], dtype=dtype)
        else:
            buffers[name] = np.zeros(shape, dtype=dtype)
        assert ctx.set_tensor_address(name, buffers[name].ctypes.data)
    ok = ctx.execute_async_v3(0)
    return ok, {n: b for n, b in buffers.items() if engine.get_tensor_mode(n) == trt.TensorIOMode.OUTPUT}


@pytest.fixture(scope="module")
def upscaler_x2():
    model = mk.upscaler_model(scale=2, height=8, width=12, second_output=True)
    return model, mk.build_engine(model)


def test_stand_in_is_never_bound_as_tensorrt():
    assert trt.__name__ == "quorvel._platform.tensorrt"
    assert sys.modules.get("tensorrt") is not trt


# ---- build -> serialize -> deserialize -> run -------------------------------------------


@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_round_trip_runs_like_onnx_runtime(dtype, rng):
    model = mk.upscaler_model(scale=2, height=8, width=12, dtype=dtype, second_output=True)
    logger = Recorder()
    engine = trt.Runtime(logger).deserialize_cuda_engine(mk.build_engine(model))
    assert list(engine) == ["input", "output", "features"]
    assert engine.num_io_tensors == 3 and engine.get_tensor_name(2) == "features"
    assert [engine.get_tensor_mode(n) for n in engine] == [trt.TensorIOMode.INPUT, trt.TensorIOMode.OUTPUT,
                                                         trt.TensorIOMode.OUTPUT]
    half = trt.DataType.HALF if dtype == "float16" else trt.DataType.FLOAT
    assert {engine.get_tensor_dtype(n) for n in engine} == {half}
    assert engine.get_tensor_shape("output") == (1, 3, 16, 24)
    assert engine.get_tensor_shape("features") == (1, 12, 8, 12)
    x = rng.random((1, 3, 8, 12)).astype(dtype)
    ok, outputs = bind_and_run(engine, {"input": x})
    assert ok and not logger.messages
    expected = mk.run_onnx(model, {"input": x})
    np.testing.assert_array_equal(outputs["output"], expected[0])
    np.testing.assert_array_equal(outputs["features"], expected[1])


def test_engine_text_names_its_tensors(upscaler_x2):
    engine = trt.Runtime(Recorder()).deserialize_cuda_engine(upscaler_x2[1])
    text = str(engine)
    for part in ("input INPUT FLOAT (1, 3, 8, 12)", "output OUTPUT FLOAT (1, 3, 16, 24)", "features"):
        assert part in text


@pytest.mark.parametrize("dtype, numpy_type", [
    ("FLOAT", np.float32), ("HALF", np.float16), ("INT8", np.int8), ("INT32", np.int32),
    ("INT64", np.int64), ("UINT8", np.uint8), ("BOOL", np.bool_)])
def test_nptype(dtype, numpy_type):
    assert trt.nptype(getattr(trt.DataType, dtype)) is numpy_type


def test_nptype_without_numpy_equivalent():
    with pytest.raises(TypeError, match="numpy datatype"):
        trt.nptype(trt.DataType.BF16)


def test_fixed_shape_engine_learns_output_shapes_without_declared_ones(rng):
    # The declared output shape is symbolic; inference gives the static one.
    model = mk.upscaler_model(scale=4, height="h", width="w")
    engine_bytes = mk.build_engine(model, input_shapes={"input": (1, 3, 6, 10)})
    engine = trt.Runtime(Recorder()).deserialize_cuda_engine(engine_bytes)
    assert engine.get_tensor_shape("input") == (1, 3, 6, 10)
    assert engine.get_tensor_shape("output") == (1, 3, 24, 40)


def test_model_without_inputs_and_several_output_types():
    model, constants = mk.probe_model([], [("a", np.float32, (2, 3)), ("b", np.int32, (4,))])
    engine = trt.Runtime(Recorder()).deserialize_cuda_engine(mk.build_engine(model))
    assert list(engine) == ["a", "b"]
    ok, outputs = bind_and_run(engine, {})
    assert ok
    np.testing.assert_array_equal(outputs["a"], constants["a"][0])
    np.testing.assert_array_equal(outputs["b"], constants["b"][0].astype(np.int32))


# ---- builder --------------------------------------------------------------------------------


def parsed(model, logger=None):
    logger = logger or Recorder()
    builder = trt.Builder(logger)
    network = builder.create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
    parser = trt.OnnxParser(network, logger)
    return builder, network, parser, parser.parse(model), logger


def test_network_reports_symbolic_axes_as_minus_one():
    builder, network, parser, ok, _ = parsed(mk.upscaler_model(dynamic=True))
    assert ok and parser.num_errors == 0
    assert network.num_inputs == 1 and network.num_outputs == 1
    tensor = network.get_input(0)
    assert tensor.name == "input" and tensor.shape == (-1, 3, -1, -1) and tensor.dtype == trt.DataType.FLOAT
    assert network.get_input(1) is None
    assert builder.platform_has_fast_fp16 is False and builder.platform_has_fast_int8 is False


@pytest.mark.parametrize("model", [b"", b"not an onnx model", b"\x08\x07" + bytes(range(256))])
def test_parser_refuses_bad_models(model):
    _, network, parser, ok, logger = parsed(model)
    assert not ok and parser.num_errors >= 1
    assert all(isinstance(str(parser.get_error(i)), str) for i in range(parser.num_errors))
    assert errors(logger) and network.num_inputs == 0


def test_dynamic_engine_keeps_profile_and_reports_minus_one():
    builder, network, parser, ok, logger = parsed(mk.upscaler_model(dynamic=True))
    config = builder.create_builder_config()
    config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, 1 << 30)
    config.set_flag(trt.BuilderFlag.TF32)
    assert config.get_flag(trt.BuilderFlag.TF32) and not config.get_flag(trt.BuilderFlag.FP16)
    assert builder.build_serialized_network(network, config) is None
    assert "no optimization profile" in errors(logger)[-1]
    profile = builder.create_optimization_profile()
    profile.set_shape("input", (1, 3, 16, 16), (1, 3, 512, 512), (1, 3, 2048, 2048))
    assert config.add_optimization_profile(profile) == 0
    engine = trt.Runtime(logger).deserialize_cuda_engine(builder.build_serialized_network(network, config))
    assert engine.get_tensor_shape("input") == (-1, 3, -1, -1)
    assert engine.get_tensor_shape("output") == (-1, 3, -1, -1)
    assert engine.num_optimization_profiles == 1
    assert engine.get_tensor_profile_shape("input", 0) == [(1, 3, 16, 16), (1, 3, 512, 512), (1, 3, 2048, 2048)]
    ctx = engine.create_execution_context()
    assert ctx.get_tensor_shape("input") == (-1, 3, -1, -1)
    logger.messages.clear()
    assert ctx.execute_async_v3(0) is False
    assert "dynamic shape" in errors(logger)[0]


@pytest.mark.parametrize("shapes, reason", [
    (((1, 3, 16), (1, 3, 16), (1, 3, 16)), "dimensions"),
    (((1, 3, 64, 64), (1, 3, 32, 32), (1, 3, 128, 128)), "min <= opt <= max"),
    (((1, 4, 16, 16), (1, 4, 16, 16), (1, 4, 16, 16)), "fixed size"),
])
def test_bad_profiles_fail_the_build(shapes, reason):
    builder, network, parser, ok, logger = parsed(mk.upscaler_model(dynamic=True))
    config = builder.create_builder_config()
    profile = builder.create_optimization_profile()
    profile.set_shape("input", *shapes)
    config.add_optimization_profile(profile)
    assert builder.build_serialized_network(network, config) is None
    assert reason in errors(logger)[-1]


def test_build_of_an_empty_network_fails():
    logger = Recorder()
    builder = trt.Builder(logger)
    assert builder.build_serialized_network(builder.create_network(0), builder.create_builder_config()) is None
    assert "empty" in errors(logger)[0]


def test_header_records_flags_and_workspace(upscaler_x2):
    data = mk.build_engine(upscaler_x2[0], flags=("FP16",), workspace=12345)
    header = json.loads(data[24:24 + struct.unpack_from("<I", data, 12)[0]])
    assert header["flags"] == ["FP16"] and header["workspace"] == 12345
    assert [t["name"] for t in header["tensors"]] == ["input", "output", "features"]


# ---- loading bad bytes ------------------------------------------------------------------------


def reframe(data, header=None, model=None, version=1):
    """A container with a valid checksum around another header or model."""
    header_len = struct.unpack_from("<I", data, 12)[0]
    model_len = struct.unpack_from("<Q", data, 16)[0]
    old_header = data[24:24 + header_len]
    old_model = data[24 + header_len:24 + header_len + model_len]
    header = old_header if header is None else header
    model = old_model if model is None else model
    body = b"QVTRTENG" + struct.pack("<IIQ", version, len(header), len(model)) + header + model
    return body + hashlib.sha256(body).digest()


def forged_cases(data):
    header = json.loads(data[24:24 + struct.unpack_from("<I", data, 12)[0]])
    wrong_type = dict(header, workspace="big")
    bad_dim = json.loads(json.dumps(header))
    bad_dim["tensors"][0]["shape"][0] = -5
    renamed = json.loads(json.dumps(header))
    renamed["tensors"][0]["name"] = "other"
    twice = json.loads(json.dumps(header))
    twice["tensors"][1]["name"] = twice["tensors"][0]["name"]
    return {
        "empty": b"",
        "truncated": data[:-1],
        "trailing bytes": data + b"\0",
        "foreign": b"\x89PNG\r\n\x1a\n" + data[8:],
        "version": reframe(data, version=2),
        "header not json": reframe(data, header=b"\x80\x04not json"),
        "header wrong type": reframe(data, header=json.dumps(wrong_type).encode()),
        "negative dimension": reframe(data, header=json.dumps(bad_dim).encode()),
        "table does not match model": reframe(data, header=json.dumps(renamed).encode()),
        "duplicate names": reframe(data, header=json.dumps(twice).encode()),
        "model not onnx": reframe(data, model=b"garbage"),
        "oversized header": data[:12] + struct.pack("<I", 0xFFFFFFFF) + data[16:],
        "oversized model": data[:16] + struct.pack("<Q", 1 << 62) + data[24:],
    }


@pytest.mark.parametrize("case", ["empty", "truncated", "trailing bytes", "foreign", "version", "header not json",
                                  "header wrong type", "negative dimension", "table does not match model",
                                  "duplicate names", "model not onnx", "oversized header", "oversized model"])
def test_bad_bytes_give_none_and_an_error(upscaler_x2, case):
    logger = Recorder()
    data = forged_cases(upscaler_x2[1])[case]
    assert trt.Runtime(logger).deserialize_cuda_engine(data) is None
    assert len(errors(logger)) == 1 and errors(logger)[0].startswith("deserialize_cuda_engine: ")


def test_random_mutations_never_load(upscaler_x2):
    data = upscaler_x2[1]
    rng = np.random.default_rng(16)
    runtime = trt.Runtime(Recorder())
    for _ in range(3000):
        mutated = bytearray(data)
        kind = rng.integers(3)
        if kind == 0:  # flip bits
            for at in rng.integers(0, len(mutated), rng.integers(1, 4)):
                mutated[at] ^= 1 << int(rng.integers(8))
        elif kind == 1:  # cut
            mutated = mutated[:int(rng.integers(0, len(mutated)))]
        else:  # overwrite a run with random bytes
            at = int(rng.integers(0, len(mutated)))
            run = rng.integers(0, 256, int(rng.integers(1, 16)), dtype=np.uint8).tobytes()
            mutated[at:at + len(run)] = run
            if bytes(mutated) == data:
                continue
        assert runtime.deserialize_cuda_engine(bytes(mutated)) is None


def test_deserialize_takes_any_buffer(upscaler_x2):
    runtime = trt.Runtime(Recorder())
    assert runtime.deserialize_cuda_engine(memoryview(upscaler_x2[1])) is not None
    assert runtime.deserialize_cuda_engine(bytearray(upscaler_x2[1])) is not None
    with pytest.raises(TypeError):
        runtime.deserialize_cuda_engine("not bytes")


# ---- execution context -------------------------------------------------------------------------


def test_run_without_addresses_fails(upscaler_x2):
    logger = Recorder()
    ctx = trt.Runtime(logger).deserialize_cuda_engine(upscaler_x2[1]).create_execution_context()
    assert ctx.execute_async_v3(0) is False
    assert "no address" in errors(logger)[0]
    assert ctx.set_tensor_address("nope", 1234) is False
    assert "nope" in errors(logger)[-1]


def test_new_address_is_honoured(upscaler_x2, rng):
    model, data = upscaler_x2
    engine = trt.Runtime(Recorder()).deserialize_cuda_engine(data)
    ctx = engine.create_execution_context()
    x1, x2 = (rng.random((1, 3, 8, 12), dtype=np.float32) for _ in range(2))
    out1, out2 = np.empty((1, 3, 16, 24), np.float32), np.empty((1, 3, 16, 24), np.float32)
    feat = np.empty((1, 12, 8, 12), np.float32)
    for name, buffer in (("input", x1), ("output", out1), ("features", feat)):
        ctx.set_tensor_address(name, buffer.ctypes.data)
    assert ctx.execute_async_v3(0)
    ctx.set_tensor_address("input", x2.ctypes.data)
    ctx.set_tensor_address("output", out2.ctypes.data)
    assert ctx.get_tensor_address("output") == out2.ctypes.data
    assert ctx.execute_async_v3(0)
    np.testing.assert_array_equal(out1, mk.run_onnx(model, {"input": x1})[0])
    np.testing.assert_array_equal(out2, mk.run_onnx(model, {"input": x2})[0])


def test_unknown_tensor_names(upscaler_x2):
    logger = Recorder()
    engine = trt.Runtime(logger).deserialize_cuda_engine(upscaler_x2[1])
    assert engine.get_tensor_mode("nope") == trt.TensorIOMode.NONE
    with pytest.raises(ValueError, match="nope"):
        engine.get_tensor_shape("nope")
    assert len(errors(logger)) == 2


# ---- logger -----------------------------------------------------------------------------------


def test_logger_writes_messages_at_or_above_its_severity(capsys):
    logger = trt.Logger(trt.Logger.WARNING)
    assert trt.Logger.WARNING == trt.Logger.Severity.WARNING and logger.min_severity == trt.Logger.WARNING
    logger.log(trt.Logger.INFO, "quiet")
    logger.log(trt.Logger.ERROR, "loud")
    logger.log(trt.Logger.WARNING, "careful")
    assert capsys.readouterr().err == "[TRT] [E] loud\n[TRT] [W] careful\n"


def test_default_logger_reports_a_failed_load_on_stderr(capsys):
    assert trt.Runtime(trt.Logger(trt.Logger.WARNING)).deserialize_cuda_engine(b"abc") is None
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.startswith("[TRT] [E] deserialize_cuda_engine: ")


# ---- the classes ------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: trt.ICudaEngine(), lambda: trt.IExecutionContext(), lambda: trt.ITensor(),
    lambda: trt.INetworkDefinition(), lambda: trt.IOptimizationProfile(), lambda: trt.IBuilderConfig()])
def test_objects_the_runtime_makes_refuse_direct_construction(make):
    with pytest.raises(TypeError, match="objects are made by"):
        make()


def test_arguments_of_the_wrong_type_raise_type_error(upscaler_x2):
    engine = trt.Runtime(Recorder()).deserialize_cuda_engine(upscaler_x2[1])
    ctx = engine.create_execution_context()
    builder = trt.Builder(Recorder())
    calls = [
        lambda: engine.get_tensor_shape(0), lambda: engine.get_tensor_name("0"),
        lambda: ctx.set_tensor_address("input", "1234"), lambda: trt.nptype("FLOAT"),
        lambda: trt.Logger(2), lambda: trt.Logger().log("ERROR", "x"),
        lambda: builder.create_builder_config().set_flag("FP16"),
        lambda: trt.OnnxParser("network", Recorder()),
        lambda: builder.build_serialized_network(builder.create_network(), "config"),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()


def test_objects_keep_their_python_references_where_the_collector_sees_them(upscaler_x2):
    # A logger that refers back to the runtime and the engine it made: the cycle is collected.
    logger = Recorder()
    runtime = trt.Runtime(logger)
    engine = runtime.deserialize_cuda_engine(upscaler_x2[1])
    logger.owner = (runtime, engine, engine.create_execution_context())
    probe = weakref.ref(engine)
    del logger, runtime, engine
    gc.collect()
    assert probe() is None


def test_tensors_carry_plain_attributes():
    network = parsed(mk.upscaler_model(scale=2, height=8, width=12))[1]
    tensor = network.get_input(0)
    assert (tensor.name, tensor.shape, tensor.dtype) == ("input", (1, 3, 8, 12), trt.DataType.FLOAT)
    assert network.get_input(1) is None and (network.num_inputs, network.num_outputs) == (1, 1)
