"""Model tools: checkpoint and ONNX reports, ONNX export and the TensorRT
engine builders, compared line for line with the texts they must print.

Checkpoints are spandrel's compact network with seeded weights, saved at test
time; ONNX models are exported from them or made with onnx.helper; engines are
built by the package's TensorRT stand-in."""
import collections
import json
import os
import pathlib
import pickle
import re
import struct
import types

import capkit
import checkpointkit as ck
import modelkit as mk
import numpy as np
import onnx
import pytest
import torch
from onnx import helper

from quorvel._platform import tensorrt as trt_host
from quorvel.upscale import convert

ARROW = "\u2192"

DEFAULT_AXES = ("{'input': {0: 'batch_size', 2: 'height', 3: 'width'}, "
                "'output': {0: 'batch_size', 2: 'height', 3: 'width'}}")


# ---- fixtures ----------------------------------------------------------------------------------


def compact_network(seed=0):
    from spandrel.architectures.Compact import Compact

    torch.manual_seed(seed)
    return Compact(num_in_ch=3, num_out_ch=3, num_feat=8, num_conv=2, upscale=2)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("convert")


@pytest.fixture(scope="module")
def checkpoint(folder):
    path = folder / "compact.pth"
    torch.save(compact_network().state_dict(), path)
    return str(path)


@pytest.fixture(scope="module")
def exported(folder, checkpoint):
    """The checkpoint exported with the default axes ("dynamic") and with a
    fixed 16 x 16 input ("static")."""
    paths = {"dynamic": str(folder / "dynamic.onnx"), "static": str(folder / "static.onnx")}
    convert.torch_to_onnx(checkpoint, paths["dynamic"], device="cpu")
    convert.torch_to_onnx(checkpoint, paths["static"], input_shape=(1, 3, 16, 16), device="cpu")
    return paths


def out_lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


def dims(value_info):
    return [d.dim_param if d.HasField("dim_param") else d.dim_value for d in value_info.type.tensor_type.shape.dim]


def engine_header(path):
    data = pathlib.Path(path).read_bytes()
    return json.loads(data[24:24 + struct.unpack_from("<I", data, 12)[0]])


def onnx_file(folder, name, model_bytes):
    path = folder / name
    path.write_bytes(model_bytes)
    return str(path)


def identity_model(inputs, outputs=None):
    """Identity nodes from each input to an output of the same shape; specs
    are (name, dtype, shape) with None for an unnamed axis."""
    outputs = outputs or [("out%d" % i, dtype, shape) for i, (_, dtype, shape) in enumerate(inputs)]
    nodes = [helper.make_node("Identity", [i[0]], [o[0]]) for i, o in zip(inputs, outputs)]
    return mk.make_model(nodes, inputs, outputs)


# ---- the module ----------------------------------------------------------------------------------


def test_module_body():
    names = [n for n in vars(convert) if not n.startswith("__") or n == "__test__"]
    assert names == ["os", "sys", "onnx", "ex_arch", "trt", "torch", "ModelDescriptor", "ModelLoader",
                     "check_torch_model", "check_onnx_model", "torch_to_onnx", "onnx_to_trt_dynamic_shape",
                     "onnx_to_trt_fixed_shape", "onnx_to_trt", "__test__"]
    import spandrel
    import spandrel_extra_arches

    assert convert.__test__ == {} and convert.trt is trt_host
    assert convert.ex_arch is spandrel_extra_arches and convert.ModelLoader is spandrel.ModelLoader


@pytest.mark.parametrize("name, defaults, annotations", [
    ("check_torch_model", None, {"model_path": "str"}),
    ("check_onnx_model", None, {"model_path": "str"}),
    ("torch_to_onnx", (None, None, 20, "fp32", "cuda"),
     {"model_path": "str", "onnx_path": "str", "input_shape": "tuple | None", "dynamic_axes": "dict | None",
      "opset_version": "int", "precision": "str", "device": "str"}),
    ("onnx_to_trt_dynamic_shape", ("fp16", 1073741824, (16, 512, 2048), (1, 1, 1)),
     {"onnx_path": "str", "engine_path": "str", "precision": "str", "workspace": "int",
      "size_requirements": "tuple", "batch_requirements": "tuple"}),
    ("onnx_to_trt_fixed_shape", ((1, 3, 512, 512), "fp16", 1073741824),
     {"onnx_path": "str", "engine_path": "str", "fixed_shape": "tuple", "precision": "str", "workspace": "int"}),
    ("onnx_to_trt", (None, "fp16", 536870912, (16, 512, 2048), (1, 1, 1)),
     {"onnx_path": "str", "engine_path": "str", "input_shape": "tuple | None", "precision": "str",
      "workspace": "int", "size_requirements": "tuple", "batch_requirements": "tuple"}),
])
def test_function_objects(name, defaults, annotations):
    function = getattr(convert, name)
    assert function.__defaults__ == defaults
    # Every parameter is annotated, so the annotations list them in order.
    assert list(function.__annotations__.items()) == list(annotations.items()) + [("return", "None")]
    assert (function.__name__, function.__module__) == (name, "quorvel.upscale.convert") and function.__doc__


@pytest.mark.parametrize("call, message", [
    (lambda: convert.check_torch_model(pathlib.Path("a.pth")), "Argument 'model_path' has incorrect type "
                                                               "(expected str, got PosixPath)"),
    (lambda: convert.check_onnx_model(b"a.onnx"), "Argument 'model_path' has incorrect type "
                                                  "(expected str, got bytes)"),
    (lambda: convert.torch_to_onnx("a", "b", opset_version=True), "'opset_version'"),
    (lambda: convert.torch_to_onnx("a", "b", opset_version=20.0), "'opset_version'"),
    (lambda: convert.torch_to_onnx("a", "b", input_shape=[1, 3, 64, 64]), "(expected tuple, got list)"),
    (lambda: convert.torch_to_onnx("a", "b", dynamic_axes=collections.OrderedDict()), "'dynamic_axes'"),
    (lambda: convert.torch_to_onnx("a", "b", device=None), "'device'"),
    (lambda: convert.onnx_to_trt_dynamic_shape("a", "b", workspace=True), "'workspace'"),
    (lambda: convert.onnx_to_trt_dynamic_shape("a", "b", size_requirements=[16, 512, 2048]),
     "'size_requirements'"),
    (lambda: convert.onnx_to_trt_dynamic_shape("a", "b", precision=None), "'precision'"),
    (lambda: convert.onnx_to_trt_fixed_shape("a", "b", fixed_shape=None), "'fixed_shape'"),
    (lambda: convert.onnx_to_trt("a", "b", input_shape=[1, 3, 8, 8]), "'input_shape'"),
    (lambda: convert.onnx_to_trt("a", "b", batch_requirements=None), "'batch_requirements'"),
    (lambda: convert.onnx_to_trt("a"), "missing 1 required positional argument: 'engine_path'"),
    (lambda: convert.check_onnx_model("a", "b"), "takes 1 positional argument but 2 were given"),
])
def test_wrong_arguments_raise_type_error_before_any_output(capsys, call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert message in str(error.value)
    assert capsys.readouterr() == ("", "")


# ---- check_torch_model -------------------------------------------------------------------------


def test_torch_report_of_a_checkpoint(checkpoint, capsys):
    assert convert.check_torch_model(checkpoint) is None
    assert out_lines(capsys) == [
        "✅ Valid PyTorch model found at: " + checkpoint,
        "", "🏗️ Architecture: RealESRGAN Compact", "   ID: Compact", "   Purpose: SR",
        "", "📊 Model Properties:", "   Scale: 2x", "   Input channels: 3", "   Output channels: 3",
        "   Tiling support: SUPPORTED",
        "", "🎯 Precision Support:", "   FP16: ✅", "   BF16: ✅", "   FP32: ✅",
        "", "📏 Size Requirements:", "   Minimum size: 0 pixels", "   Multiple of: 1", "   Square required: ❌",
        "   🔄 No specific size constraints",
        "", "🎯 Recommended Input Size Ranges:", "   Minimum: 64x64", "   Optimal: 512x512, 768x768, 1024x1024",
        "   Maximum: 4096x4096 (practical limit)",
        "", "🧩 Tiling Recommendations:", "   ✅ Tiling supported - safe for large images",
        "   💡 Recommended tile size: 512x512 to 1024x1024",
        "", "🚀 ONNX Export Recommendations:", "   Recommended input_shape: (1, 3, 512, 512)",
        "   Dynamic axes suggested for flexible sizing",
        "", "🏷️ Model Tags: 8nf, 2nc",
    ]


def descriptor(minimum=0, multiple_of=1, square=False, none=True, tiling="SUPPORTED", tags=("fast",),
               half=True, bf16=False, channels=3):
    ns = types.SimpleNamespace
    return ns(architecture=ns(name="Fake Net", id="FakeNet"), purpose="SR", scale=4, input_channels=channels,
              output_channels=3, tiling=ns(name=tiling), supports_half=half, supports_bfloat16=bf16,
              size_requirements=ns(minimum=minimum, multiple_of=multiple_of, square=square, none=none),
              tags=list(tags))


@pytest.fixture
def fake_report(monkeypatch, checkpoint, capsys):
    """Runs check_torch_model on the checkpoint with spandrel's loader
    replaced by one that returns the given descriptor; gives the lines."""
    def report(desc):
        class Loader:
            def load_from_state_dict(self, state_dict):
                assert isinstance(state_dict, dict)
                return desc

        monkeypatch.setattr(convert, "ModelLoader", Loader)
        convert.check_torch_model(checkpoint)
        return out_lines(capsys)

    return report


def block(lines, heading):
    start = lines.index(heading) + 1
    end = lines.index("", start) if "" in lines[start:] else len(lines)
    return lines[start:end]


@pytest.mark.parametrize("minimum, multiple_of, channels, ranges, shape", [
    (16, 8, 3, ["64x64", "512x512, 768x768, 1024x1024", "4096x4096"], "(1, 3, 512, 512)"),
    (100, 12, 3, ["108x108", "516x516, 768x768, 1032x1032", "4092x4092"], "(1, 3, 516, 516)"),
    (600, 64, 3, ["640x640", "768x768, 1024x1024", "4096x4096"], "(1, 3, 768, 768)"),
    (2000, 1, 3, ["2000x2000", "", "4096x4096"], "(1, 3, 2000, 2000)"),
    (32, 1024, 3, ["1024x1024", "1024x1024, 1024x1024, 1024x1024", "4096x4096"], "(1, 3, 1024, 1024)"),
    (0, 1, 1, ["64x64", "512x512, 768x768, 1024x1024", "4096x4096"], "(1, 1, 512, 512)"),
    (8, 5000, 4, ["5000x5000", "5000x5000, 5000x5000, 5000x5000", "0x0"], "(1, 4, 5000, 5000)"),
])
def test_torch_report_size_ranges(fake_report, minimum, multiple_of, channels, ranges, shape):
    lines = fake_report(descriptor(minimum, multiple_of, channels=channels))
    assert block(lines, "🎯 Recommended Input Size Ranges:") == [
        "   Minimum: " + ranges[0], "   Optimal: " + ranges[1], "   Maximum: " + ranges[2] + " (practical limit)"]
    assert block(lines, "🚀 ONNX Export Recommendations:")[0] == "   Recommended input_shape: " + shape
    assert block(lines, "📏 Size Requirements:")[:2] == [f"   Minimum size: {minimum} pixels",
                                                         f"   Multiple of: {multiple_of}"]


@pytest.mark.parametrize("tiling, advice", [
    ("SUPPORTED", ["   ✅ Tiling supported - safe for large images", "   💡 Recommended tile size: 512x512 to 1024x1024"]),
    ("DISCOURAGED", ["   ⚠️ Tiling discouraged - may cause artifacts", "   💡 Use smaller images or full-size processing"]),
    ("INTERNAL", ["   🔄 Model handles tiling internally", "   💡 Do not tile externally - process full images"]),
    ("PARTIAL", []),
])
def test_torch_report_tiling_advice(fake_report, tiling, advice):
    lines = fake_report(descriptor(tiling=tiling))
    assert "   Tiling support: " + tiling in lines
    assert block(lines, "🧩 Tiling Recommendations:") == advice


@pytest.mark.parametrize("fields, expected, absent", [
    (dict(square=True, none=False, half=False, bf16=True),
     ["   FP16: ❌", "   BF16: ✅", "   Square required: ✅", "   ⚠️ Has size constraints",
      "   ⚠️ Model requires square input (width == height)"], []),
    (dict(tags=("a", "b", "c")), ["", "🏷️ Model Tags: a, b, c", "   🔄 No specific size constraints"],
     ["   ⚠️ Model requires square input (width == height)"]),
])
def test_torch_report_marks_and_optional_lines(fake_report, fields, expected, absent):
    lines = fake_report(descriptor(**fields))
    assert all(line in lines for line in expected)
    assert not any(line in lines for line in absent)


def test_torch_report_without_tags_ends_with_the_export_advice(fake_report):
    lines = fake_report(descriptor(tags=()))
    assert lines[-3:] == ["🚀 ONNX Export Recommendations:", "   Recommended input_shape: (1, 3, 512, 512)",
                          "   Dynamic axes suggested for flexible sizing"]


def test_torch_report_failure_keeps_printed_lines_and_chains(fake_report):
    desc = descriptor()
    del desc.tags
    with pytest.raises(RuntimeError) as error:
        fake_report(desc)
    assert str(error.value).startswith("Failed to load PyTorch model: ")
    assert "tags" in str(error.value)
    assert isinstance(error.value.__context__, AttributeError) and error.value.__cause__ is None


def test_torch_report_errors(folder, capsys):
    missing = str(folder / "missing.pth")
    with pytest.raises(FileNotFoundError, match="^Model file not found: " + missing + "$"):
        convert.check_torch_model(missing)
    junk = folder / "junk.pth"
    junk.write_bytes(b"not a checkpoint")
    with pytest.raises(RuntimeError, match="^Failed to load PyTorch model: ") as error:
        convert.check_torch_model(str(junk))
    assert error.value.__context__ is not None and error.value.__cause__ is None
    assert capsys.readouterr().out == ""


# ---- checkpoints that would run code, and the add-on's registration --------------------------------


class RunsCode:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (str(self.marker), "w"))


@pytest.fixture
def hostile_checkpoints(tmp_path):
    """A pickled checkpoint that creates a file when unpickled (in torch.save's
    format and as a plain pickle), and a TorchScript archive."""
    marker = tmp_path / "code-ran"
    torch.save({"weight": torch.zeros(1), "payload": RunsCode(marker)}, tmp_path / "zip.pth")
    with open(tmp_path / "plain.ckpt", "wb") as f:
        pickle.dump({"payload": RunsCode(marker)}, f)
    torch.jit.save(torch.jit.trace(compact_network(), torch.zeros(1, 3, 8, 8)), tmp_path / "script.pt")
    return marker, [str(tmp_path / n) for n in ("zip.pth", "plain.ckpt", "script.pt")]


def test_checkpoints_that_need_code_are_refused(hostile_checkpoints, tmp_path, capsys):
    marker, paths = hostile_checkpoints
    for path in paths:
        with pytest.raises(RuntimeError, match="^Failed to load PyTorch model: "):
            convert.check_torch_model(path)
        with pytest.raises(Exception) as error:
            convert.torch_to_onnx(path, str(tmp_path / "out.onnx"), device="cpu")
        assert "Weights only load failed" in str(error.value) or "TorchScript" in str(error.value)
        assert out_lines(capsys)[2:] == []
    assert not marker.exists()
    assert not (tmp_path / "out.onnx").exists()


@pytest.mark.filterwarnings("ignore:Validating sparse tensor invariants")
@pytest.mark.parametrize("kind", mk.INFLATED_KINDS + ("truncated",))
def test_checkpoints_that_claim_more_than_they_hold_are_refused(monkeypatch, tmp_path, capsys, kind):
    """Refused before spandrel builds a network (the replaced loader would fail
    the test): a checkpoint of a few kilobytes whose shapes describe a network
    12,000 features wide, or one cut in half."""
    class Loader:
        def load_from_state_dict(self, state_dict):
            raise AssertionError("a network was built from the checkpoint")

    monkeypatch.setattr(convert, "ModelLoader", Loader)
    path = tmp_path / "model.pth"
    if kind == "truncated":
        torch.save(compact_network().state_dict(), path)
        path.write_bytes(path.read_bytes()[:path.stat().st_size // 2])
        why = "is empty or truncated"
    else:
        path.write_bytes(mk.inflated_checkpoint(kind))
        # A tensor of no elements is refused where its other dimensions claim more than the file's bytes.
        tensor = "body.2.weight" if kind == "no elements" else "body.0.weight"
        why = f"claims more weights than it holds: its tensor '{tensor}'"
    with pytest.raises(RuntimeError, match=f"^Failed to load PyTorch model: the checkpoint '{path}' {why}") as error:
        convert.check_torch_model(str(path))
    assert isinstance(error.value.__context__, ValueError)
    with pytest.raises(ValueError, match=f"^the checkpoint '{path}' {why}"):
        convert.torch_to_onnx(str(path), str(tmp_path / "out.onnx"), device="cpu")
    assert not (tmp_path / "out.onnx").exists()


@pytest.mark.parametrize("network", ["Compact", "ESRGAN"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_safetensors_checkpoints_load(tmp_path, capsys, network, dtype):
    from safetensors.torch import save_file
    from spandrel.architectures.ESRGAN import ESRGAN

    net = compact_network() if network == "Compact" else ESRGAN(num_filters=8, num_blocks=1, scale=4)
    path = str(tmp_path / "model.safetensors")
    save_file({key: value.to(dtype) for key, value in net.state_dict().items()}, path)
    convert.check_torch_model(path)
    title = "RealESRGAN Compact" if network == "Compact" else "ESRGAN"
    assert out_lines(capsys)[:3] == ["✅ Valid PyTorch model found at: " + path, "", "🏗️ Architecture: " + title]


def safetensors_bytes(kind):
    """A safetensors file whose header a library would parse before seeing
    that nothing backs it: 1,000,000 empty tensors ("empty tensors", a 58 MB
    header and no data, which costs the library 1.4 GB), or a header length
    beyond the file ("beyond the file")."""
    if kind == "empty tensors":
        entry = '"t%d":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}'
        header = ("{" + ",".join(entry % i for i in range(1_000_000)) + "}").encode()
        return struct.pack("<Q", len(header)) + header
    return struct.pack("<Q", 1 << 40) + b'{"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}\0\0\0\0'


@pytest.mark.parametrize("kind, why", [
    ("empty tensors", r"has a safetensors header of 58888891 bytes, longer than the bound of 1048576 bytes "
                      r"\(the 0 bytes of tensor data it indexes, and never below 1048576\)"),
    ("beyond the file", r"declares a safetensors header of 1099511627776 bytes, beyond the 58 bytes that follow "
                        r"its length"),
])
def test_safetensors_headers_beyond_their_data_are_refused(tmp_path, kind, why):
    path = tmp_path / "model.safetensors"
    path.write_bytes(safetensors_bytes(kind))

    def load():
        convert.torch_to_onnx(str(path), str(tmp_path / "out.onnx"), device="cpu")

    outcome, growth = capkit.capped(load)
    name = re.escape(repr(str(path)))
    assert outcome[0] == "ValueError" and re.match(f"the checkpoint {name} {why}$", outcome[1]), outcome
    assert growth < 256 << 20
    assert not (tmp_path / "out.onnx").exists()


def test_extra_architectures_install_again_harmlessly(checkpoint, capsys):
    # Whatever ran before, the add-on's architectures are registered by now.
    convert.check_torch_model(checkpoint)
    convert.check_torch_model(checkpoint)
    assert out_lines(capsys).count("✅ Valid PyTorch model found at: " + checkpoint) == 2


def test_other_registration_errors_still_raise(monkeypatch, checkpoint, tmp_path, capsys):
    failure = ValueError("Circular dependency in architecture detection")

    def install(**keywords):
        raise failure

    monkeypatch.setattr(convert, "ex_arch", types.SimpleNamespace(install=install))
    with pytest.raises(RuntimeError, match="^Failed to load PyTorch model: Circular dependency") as error:
        convert.check_torch_model(checkpoint)
    assert error.value.__context__ is failure
    with pytest.raises(ValueError) as error:
        convert.torch_to_onnx(checkpoint, str(tmp_path / "m.onnx"), device="cpu")
    assert error.value is failure


# ---- check_onnx_model ----------------------------------------------------------------------------

SPATIAL = ["         💡 Likely spatial dimension (height/width)", "            🔍 Common ranges for upscaling models:",
           "               Min: 64-128 pixels", "               Max: 2048-8192 pixels",
           "               Optimal: 512-1024 pixels"]
BATCH = ["         💡 Likely batch dimension (typical range: 1-16)"]
CHANNEL = ["         💡 Likely channel dimension (typically fixed)"]
PROFILE_ADVICE = ["", "🚀 TensorRT optimization profile recommendations:",
                  "   For dynamic models, consider using these typical ranges:",
                  "   - Batch size: min=1, opt=1, max=4", "   - Height/Width: min=256, opt=512, max=2048",
                  "   - Use onnx_to_trt_dynamic_shape() for dynamic input handling"]


def onnx_report_cases(folder, exported):
    several = identity_model([("a", np.float32, [1, 3, None, 8]), ("b", np.float16, [2, 4])],
                             [("x", np.float32, [1, 3, None, 8]), ("y", np.float16, [2, 4])])
    channel = identity_model([("planes", np.float32, [1, "c", 8, 8])], [("same", np.float32, [1, "c", 8, 8])])
    return {
        "exported": (exported["dynamic"], [
            "", "📥 Input 1: input", "   Data Type: FLOAT", "   Shape: [batch_size, 3, height, width]",
            "   🔄 Dynamic dimensions: 3 found", "      Axis 0: batch_size", *BATCH, "      Axis 2: height", *SPATIAL,
            "      Axis 3: width", *SPATIAL,
            "", "📤 Output 1: output", "   Data Type: FLOAT", "   Shape: [batch_size, 3, height, width]"]),
        "static": (exported["static"], [
            "", "📥 Input 1: input", "   Data Type: FLOAT", "   Shape: [1, 3, 16, 16]",
            "   📏 Static shape (no dynamic dimensions)",
            "", "📤 Output 1: output", "   Data Type: FLOAT", "   Shape: [1, 3, 32, 32]"]),
        "unnamed axis, several tensors": (onnx_file(folder, "several.onnx", several), [
            "", "📥 Input 1: a", "   Data Type: FLOAT", "   Shape: [1, 3, ?, 8]", "   🔄 Dynamic dimensions: 1 found",
            "      Axis 2: unconstrained", *SPATIAL,
            "", "📥 Input 2: b", "   Data Type: FLOAT16", "   Shape: [2, 4]", "   📏 Static shape (no dynamic dimensions)",
            "", "📤 Output 1: x", "   Data Type: FLOAT", "   Shape: [1, 3, ?, 8]",
            "", "📤 Output 2: y", "   Data Type: FLOAT16", "   Shape: [2, 4]"]),
        "symbolic channel": (onnx_file(folder, "channel.onnx", channel), [
            "", "📥 Input 1: planes", "   Data Type: FLOAT", "   Shape: [1, c, 8, 8]",
            "   🔄 Dynamic dimensions: 1 found", "      Axis 1: c", *CHANNEL,
            "", "📤 Output 1: same", "   Data Type: FLOAT", "   Shape: [1, c, 8, 8]"]),
    }


@pytest.mark.parametrize("case", ["exported", "static", "unnamed axis, several tensors", "symbolic channel"])
def test_onnx_report(folder, exported, capsys, case):
    path, body = onnx_report_cases(folder, exported)[case]
    assert convert.check_onnx_model(path) is None
    assert out_lines(capsys) == ["✅ Valid ONNX model found at: " + path, *body, *PROFILE_ADVICE]


def test_onnx_report_errors(folder, capsys):
    missing = str(folder / "missing.onnx")
    with pytest.raises(FileNotFoundError, match="^ONNX model file not found: " + missing + "$"):
        convert.check_onnx_model(missing)
    junk = onnx_file(folder, "junk.onnx", b"\xff\x00 not a model")
    graph = helper.make_graph([helper.make_node("Relu", ["nowhere"], ["y"])], "broken", [],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1])])
    broken = onnx_file(folder, "broken.onnx", helper.make_model(graph).SerializeToString())
    for path in (junk, broken):
        with pytest.raises(RuntimeError, match="^Failed to load ONNX model: ") as error:
            convert.check_onnx_model(path)
        assert error.value.__context__ is not None and error.value.__cause__ is None
    assert capsys.readouterr().out == ""


# ---- torch_to_onnx -----------------------------------------------------------------------------------


@pytest.mark.parametrize("keywords, shape_line, axes_line, input_dims, output_dims, opset", [
    ({}, "(1, 3, 128, 128)", DEFAULT_AXES, ["batch_size", 3, "height", "width"],
     ["batch_size", 3, "height", "width"], 20),
    ({"input_shape": (1, 3, 16, 24)}, "(1, 3, 16, 24)", "None", [1, 3, 16, 24], [1, 3, 32, 48], 20),
    ({"dynamic_axes": {"input": {0: "n", 3: "w"}, "output": {0: "n", 3: "w2"}}, "opset_version": 17},
     "(1, 3, 128, 128)", "{'input': {0: 'n', 3: 'w'}, 'output': {0: 'n', 3: 'w2'}}", ["n", 3, 128, "w"],
     ["n", 3, 256, "w2"], 17),
])
def test_export(checkpoint, tmp_path, capsys, keywords, shape_line, axes_line, input_dims, output_dims, opset):
    target = str(tmp_path / "model.onnx")
    assert convert.torch_to_onnx(checkpoint, target, device="cpu", **keywords) is None
    assert out_lines(capsys) == [f"Exporting PyTorch model to ONNX: {checkpoint} {ARROW} {target}",
                                 "Precision: fp32, Device: cpu", "Input shape: " + shape_line,
                                 "Dynamic axes: " + axes_line, "✅ ONNX model exported to: " + target]
    assert os.listdir(tmp_path) == ["model.onnx"]  # the weights are inside, no side files
    model = onnx.load(target, load_external_data=False)
    onnx.checker.check_model(model)
    assert [(v.name, dims(v)) for v in model.graph.input] == [("input", input_dims)]
    assert [(v.name, dims(v)) for v in model.graph.output] == [("output", output_dims)]
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [opset]


def test_exported_model_computes_the_network(exported, rng):
    import onnxruntime as ort

    planes = rng.random((2, 3, 20, 28)).astype(np.float32)
    session = ort.InferenceSession(exported["dynamic"], providers=["CPUExecutionProvider"])
    result = session.run(None, {"input": planes})[0]
    with torch.no_grad():
        expected = compact_network().eval()(torch.from_numpy(planes)).numpy()
    np.testing.assert_allclose(result, expected, atol=1e-5)


@pytest.mark.parametrize("precision, dtype", [("fp16", torch.float16), ("bf16", torch.bfloat16),
                                              ("fp32", torch.float32), ("FP16", torch.float32),
                                              ("int8", torch.float32)])
def test_export_casting_context(monkeypatch, checkpoint, tmp_path, capsys, precision, dtype):
    calls = []
    real_autocast, real_randn = torch.autocast, torch.randn

    def autocast(*args, **keywords):
        calls.append(("autocast", args, keywords))
        return real_autocast(*args, **keywords)

    def randn(*args, **keywords):
        calls.append(("randn", args, keywords))
        return real_randn(*args, **keywords)

    def export(model, args, path, **keywords):
        calls.append(("export", type(model).__name__, model.training, len(args), path, list(keywords)))

    monkeypatch.setattr(torch, "autocast", autocast)
    monkeypatch.setattr(torch, "randn", randn)
    monkeypatch.setattr(torch.onnx, "export", export)
    target = str(tmp_path / "m.onnx")
    convert.torch_to_onnx(checkpoint, target, precision=precision, device="cpu")
    assert calls == [
        ("autocast", ("cpu",), {"dtype": dtype}),
        ("randn", ((1, 3, 128, 128),), {"device": "cpu"}),
        ("export", "SRVGGNetCompact", False, 1, target,
         ["opset_version", "export_params", "do_constant_folding", "input_names", "output_names", "dynamic_axes",
          "optimize", "dynamo"]),
    ]
    assert out_lines(capsys)[1] == f"Precision: {precision}, Device: cpu"


ADVICE = ["💡 Suggestion: Try exporting with fp32 precision to avoid type issues", "   Use precision='fp32' parameter"]


@pytest.mark.parametrize("precision, message, advice", [
    ("fp16", "unsupported operator", ADVICE),
    ("FP16", "unsupported operator", ADVICE),
    ("fp32", "Input type (HalfTensor) differs", ADVICE),
    ("fp32", "unsupported operator", []),
    ("int8", "unsupported operator", []),
])
def test_export_failure_advice(monkeypatch, checkpoint, tmp_path, capsys, precision, message, advice):
    failure = RuntimeError(message)

    def export(*args, **keywords):
        assert torch.is_autocast_enabled("cpu") == (precision == "fp16")
        raise failure

    monkeypatch.setattr(torch.onnx, "export", export)
    with pytest.raises(RuntimeError) as error:
        convert.torch_to_onnx(checkpoint, str(tmp_path / "m.onnx"), precision=precision, device="cpu")
    assert error.value is failure
    assert out_lines(capsys)[4:] == ["❌ ONNX export failed: " + message, *advice]
    assert not torch.is_autocast_enabled("cpu")  # the casting context was left


def test_export_interrupt_passes_without_advice(monkeypatch, checkpoint, tmp_path, capsys):
    def export(*args, **keywords):
        raise KeyboardInterrupt

    monkeypatch.setattr(torch.onnx, "export", export)
    with pytest.raises(KeyboardInterrupt):
        convert.torch_to_onnx(checkpoint, str(tmp_path / "m.onnx"), precision="fp16", device="cpu")
    assert len(out_lines(capsys)) == 4
    assert not torch.is_autocast_enabled("cpu")


def test_export_load_failure_passes_unchanged(folder, tmp_path, capsys):
    missing = str(folder / "missing.pth")
    target = str(tmp_path / "m.onnx")
    with pytest.raises(FileNotFoundError):
        convert.torch_to_onnx(missing, target, device="cpu")
    assert out_lines(capsys) == [f"Exporting PyTorch model to ONNX: {missing} {ARROW} {target}",
                                 "Precision: fp32, Device: cpu"]


# ---- engine builders ---------------------------------------------------------------------------------


def stand_in(fast_fp16=False, fast_int8=False, build=None, parse_errors=None):
    """The TensorRT stand-in with a builder of the given capabilities whose
    build may be replaced, and a parser that may fail with given errors."""
    reads = []

    class Builder(trt_host.Builder):
        @property
        def platform_has_fast_fp16(self):
            reads.append("fp16")
            return fast_fp16

        @property
        def platform_has_fast_int8(self):
            reads.append("int8")
            return fast_int8

        if build is not None:
            def build_serialized_network(self, network, config):
                return build(network, config)

    class OnnxParser(trt_host.OnnxParser):
        if parse_errors is not None:
            def parse(self, model):
                return False

            num_errors = len(parse_errors or ())

            def get_error(self, i):
                return parse_errors[i]

    names = {n: getattr(trt_host, n) for n in dir(trt_host) if not n.startswith("__")}
    names.update(Builder=Builder, OnnxParser=OnnxParser)
    return types.SimpleNamespace(**names), reads


def dynamic_lines(onnx_path, engine_path, shape="(-1, 3, -1, -1)", shape_list="[-1, 3, -1, -1]",
                  dynamic="[0, 2, 3]", profile=("(1, 3, 16, 16)", "(1, 3, 512, 512)", "(1, 3, 2048, 2048)"),
                  size="min=16, opt=512, max=2048", batch="min=1, opt=1, max=1", name="input", saved=True):
    lines = ["Building TensorRT engine for upscale model from ONNX model: " + onnx_path,
             "⚠️  WARNING: Transformer-based upscale models may not be compatible with TensorRT",
             "Size requirements: " + size, "Batch requirements: " + batch,
             "Input tensor name: " + name, "Input tensor shape: " + shape, "Shape list: " + shape_list,
             "Dynamic dimensions detected at axes: " + dynamic]
    if profile:
        lines += ["Optimization profile set:", "  Min shape: " + profile[0], "  Opt shape: " + profile[1],
                  "  Max shape: " + profile[2]]
    else:
        lines += ["No dynamic dimensions found - no optimization profile needed"]
    lines += ["Building TensorRT engine... This may take several minutes."]
    if saved:
        lines += ["✅ TensorRT upscale engine saved to: " + engine_path]
    return lines


@pytest.mark.parametrize("case", ["exported", "static", "batch triple", "dynamic channel", "long triple, static"])
def test_dynamic_builder(folder, exported, tmp_path, capsys, case):
    engine = str(tmp_path / "model.engine")
    channel = onnx_file(folder, "any_channel.onnx",
                        identity_model([("x", np.float32, ["n", "c", "h", "w"])], [("y", np.float32, ["n", "c", "h", "w"])]))
    onnx_path, keywords, expected, profile = {
        "exported": (exported["dynamic"], {}, {},
                     [[1, 3, 16, 16], [1, 3, 512, 512], [1, 3, 2048, 2048]]),
        "static": (exported["static"], {"batch_requirements": (1, 4, 8)},
                   dict(shape="(1, 3, 16, 16)", shape_list="[1, 3, 16, 16]", dynamic="[]", profile=None,
                        batch="min=1, opt=4, max=8"), None),
        "batch triple": (exported["dynamic"], {"size_requirements": (8, 32, 64), "batch_requirements": (1, 4, 8)},
                         dict(profile=("(1, 3, 8, 8)", "(4, 3, 32, 32)", "(8, 3, 64, 64)"),
                              size="min=8, opt=32, max=64", batch="min=1, opt=4, max=8"),
                         [[1, 3, 8, 8], [4, 3, 32, 32], [8, 3, 64, 64]]),
        "dynamic channel": (channel, {"size_requirements": (2, 5, 9), "batch_requirements": (7, 7, 7)},
                            dict(name="x", shape="(-1, -1, -1, -1)", shape_list="[-1, -1, -1, -1]",
                                 dynamic="[0, 1, 2, 3]", size="min=2, opt=5, max=9", batch="min=7, opt=7, max=7",
                                 profile=("(7, 1, 2, 2)", "(7, 3, 5, 5)", "(7, 4, 9, 9)")),
                            [[7, 1, 2, 2], [7, 3, 5, 5], [7, 4, 9, 9]]),
        "long triple, static": (exported["static"], {"size_requirements": (1, 2, 3, 4)},
                                dict(shape="(1, 3, 16, 16)", shape_list="[1, 3, 16, 16]", dynamic="[]",
                                     profile=None, size="min=1, opt=2, max=3"), None),
    }[case]
    assert convert.onnx_to_trt_dynamic_shape(onnx_path, engine, **keywords) is None
    assert out_lines(capsys) == dynamic_lines(onnx_path, engine, **expected)
    header = engine_header(engine)
    assert header["flags"] == ["TF32"] and header["workspace"] == 1073741824
    if profile is None:
        assert header["profiles"] == []
    else:
        name = header["tensors"][0]["name"]
        assert header["profiles"] == [{name: dict(zip(["min", "opt", "max"], profile))}]


def test_dynamic_builder_engine_is_refused_by_the_runner(exported, tmp_path, capsys):
    from quorvel.upscale.core.trt import TrtUpscaler

    engine = str(tmp_path / "dynamic.engine")
    convert.onnx_to_trt_dynamic_shape(exported["dynamic"], engine)
    with pytest.raises(Exception):
        TrtUpscaler(model_path=engine)


# Capabilities are read only for the texts that ask for them: BF16 rests on fast FP16 in the dynamic-shape
# builder and has no flag in the fixed-shape one.
@pytest.mark.parametrize("precision, fast_fp16, fast_int8, dynamic_flag, fixed_flags, dynamic_reads, fixed_reads", [
    ("fp16", True, False, "FP16", ["FP16"], ["fp16"], ["fp16"]),
    ("bf16", True, False, "BF16", [], ["fp16"], []),
    ("int8", False, True, "INT8", ["INT8"], ["int8"], ["int8"]),
    ("fp16", False, True, "TF32", [], ["fp16"], ["fp16"]),
    ("bf16", False, True, "TF32", [], ["fp16"], []),
    ("int8", True, False, "TF32", [], ["int8"], ["int8"]),
    ("FP16", True, True, "TF32", [], [], []),
    ("fp32", True, True, "TF32", [], [], []),
    ("half", True, True, "TF32", [], [], []),
])
def test_precision_flags(monkeypatch, exported, tmp_path, capsys, precision, fast_fp16, fast_int8, dynamic_flag,
                         fixed_flags, dynamic_reads, fixed_reads):
    trt, seen = stand_in(fast_fp16, fast_int8)
    monkeypatch.setattr(convert, "trt", trt)
    engine = str(tmp_path / "m.engine")
    convert.onnx_to_trt_dynamic_shape(exported["dynamic"], engine, precision=precision, workspace=12345)
    assert engine_header(engine)["flags"] == [dynamic_flag] and engine_header(engine)["workspace"] == 12345
    assert seen == dynamic_reads
    seen.clear()
    convert.onnx_to_trt_fixed_shape(exported["dynamic"], engine, (1, 3, 8, 8), precision, 54321)
    assert engine_header(engine)["flags"] == fixed_flags and engine_header(engine)["workspace"] == 54321
    assert seen == fixed_reads


GENERAL = ["   1. Try using onnx_to_trt_fixed_shape() with a fixed input size",
           "   2. Reduce workspace size further (current: {}MB)", "   3. Try FP32 precision instead of FP16",
           "   4. Check if model operations are supported by TensorRT",
           "   5. Consider using smaller size_requirements:", "      - size_requirements=(64, 128, 256)",
           "      - Or fixed shape like (1, 3, 256, 256)"]
TRANSFORMER = ["", "🔍 DETECTED: Transformer/Attention model incompatibility",
               "   Your model appears to use Transformer operations (DAT, SwinIR, etc.)",
               "   that are not well supported by TensorRT.",
               "", "✅ RECOMMENDED SOLUTIONS:", "   1. 🚀 Use PyTorch inference instead (fastest option):",
               "      - Load model with spandrel and use model_desc(image)", "   2. 📦 Try ONNX Runtime for inference:",
               "      - onnxruntime-gpu provides good performance", "   3. 🔄 Convert to simpler architecture:",
               "      - Try ESRGAN, RealESRGAN, or EDSR models",
               "      - These CNN-based models work better with TensorRT"]


def raising(error):
    def build(network, config):
        raise error
    return build


@pytest.mark.parametrize("case, workspace, build, message, advice", [
    ("no bytes", 1073741824, None, "Engine build failed - no bytes returned", [l.format(1024) for l in GENERAL]),
    ("no bytes, 512 MiB", 536870912 + 1000, None, "Engine build failed - no bytes returned",
     [l.format(512) for l in GENERAL]),
    ("foreign node", 1073741824, raising(RuntimeError("Could not find any implementation for node {ForeignNode[x]}")),
     "Could not find any implementation for node {ForeignNode[x]}", TRANSFORMER),
    ("reshape", 1073741824, raising(ValueError("RESHAPE layer failed")), "RESHAPE layer failed", TRANSFORMER),
    ("other error", 3 << 20, raising(MemoryError("out of device memory")), "out of device memory",
     [l.format(3) for l in GENERAL]),
])
def test_dynamic_build_failure_advice(monkeypatch, exported, tmp_path, capsys, case, workspace, build, message,
                                      advice):
    keywords = {"workspace": workspace}
    if build is None:  # the stand-in refuses a profile whose optimum is below its minimum
        keywords["size_requirements"] = (512, 16, 2048)
    else:
        monkeypatch.setattr(convert, "trt", stand_in(build=build)[0])
    engine = tmp_path / "m.engine"
    with pytest.raises(RuntimeError) as error:
        convert.onnx_to_trt_dynamic_shape(exported["dynamic"], str(engine), **keywords)
    assert str(error.value) == "TensorRT build failed. See suggestions above. Error: " + message
    assert str(error.value.__context__) == message and error.value.__cause__ is None
    lines = out_lines(capsys)
    start = lines.index("Building TensorRT engine... This may take several minutes.") + 1
    assert lines[start:] == ["❌ TensorRT engine build failed: " + message, "", "💡 Troubleshooting suggestions:",
                             *advice]
    assert not engine.exists()


def test_dynamic_builder_parse_failure(folder, tmp_path, capsys):
    junk = onnx_file(folder, "junk.onnx", b"\xff\x00 not a model")
    engine = tmp_path / "m.engine"
    with pytest.raises(RuntimeError, match="^Failed to parse the ONNX model$"):
        convert.onnx_to_trt_dynamic_shape(junk, str(engine))
    captured = capsys.readouterr()
    assert captured.out.split("\n")[:-1] == dynamic_lines(junk, "")[:4]
    parser_lines = [l for l in captured.err.split("\n") if l and not l.startswith("[TRT]")]
    assert len(parser_lines) == 1 and "[TRT] [E] ONNX parser: " + parser_lines[0] in captured.err
    assert not engine.exists()


def test_parser_errors_go_to_stderr_one_line_each(monkeypatch, exported, tmp_path, capsys):
    monkeypatch.setattr(convert, "trt", stand_in(parse_errors=["first error", "second error"])[0])
    for build, message in [(convert.onnx_to_trt_dynamic_shape, "Failed to parse the ONNX model"),
                           (convert.onnx_to_trt_fixed_shape, "Failed to parse the modified ONNX model")]:
        with pytest.raises(RuntimeError, match="^" + message + "$"):
            build(exported["dynamic"], str(tmp_path / "m.engine"))
        captured = capsys.readouterr()
        assert captured.err == "first error\nsecond error\n"
        assert "error" not in captured.out


@pytest.mark.parametrize("keywords, error, message, lines", [
    ({"size_requirements": (16, 512)}, ValueError, "size_requirements must hold three items", 0),
    ({"batch_requirements": ()}, ValueError, "batch_requirements must hold three items", 0),
    ({"size_requirements": (1, 2, 3, 4)}, ValueError, "too many values to unpack (expected 3)", 8),
    ({"batch_requirements": (1, 1, 1, 1)}, ValueError, "too many values to unpack (expected 3)", 8),
])
def test_requirement_tuples_of_other_lengths(exported, tmp_path, capsys, keywords, error, message, lines):
    with pytest.raises(error) as raised:
        convert.onnx_to_trt_dynamic_shape(exported["dynamic"], str(tmp_path / "m.engine"), **keywords)
    assert message in str(raised.value)
    assert len(out_lines(capsys)) == lines


def test_builders_missing_files_and_failed_saves(monkeypatch, folder, exported, tmp_path, capsys):
    missing = str(folder / "missing.onnx")
    with pytest.raises(FileNotFoundError):
        convert.onnx_to_trt_dynamic_shape(missing, str(tmp_path / "m.engine"))
    assert len(out_lines(capsys)) == 4
    with pytest.raises(FileNotFoundError):
        convert.onnx_to_trt_fixed_shape(missing, str(tmp_path / "m.engine"))
    assert len(out_lines(capsys)) == 2
    monkeypatch.setattr(convert, "os", types.SimpleNamespace(path=types.SimpleNamespace(exists=lambda p: False)))
    engine = str(tmp_path / "m.engine")
    for build in (convert.onnx_to_trt_dynamic_shape, convert.onnx_to_trt_fixed_shape):
        with pytest.raises(RuntimeError, match="^Failed to save TensorRT engine to " + engine + "$"):
            build(exported["static"], engine, workspace=1 << 20)
        assert "saved to" not in capsys.readouterr().out


def fixed_lines(onnx_path, engine_path, fixed="(1, 3, 512, 512)", original="[-1, 3, -1, -1]",
                check="✓ Modified ONNX model is valid", trt_shape=None, saved=True):
    lines = ["Building TensorRT engine with fixed shape from ONNX model: " + onnx_path, "Fixed input shape: " + fixed,
             "Original ONNX input shape: " + original, "Modified ONNX input to fixed shape: " + fixed, check,
             "TensorRT input tensor name: input", "TensorRT input shape: " + (trt_shape or fixed),
             "Using fixed shape - no optimization profile required"]
    return lines + (["✅ TensorRT engine with fixed shape saved to: " + engine_path] if saved else [])


@pytest.mark.parametrize("case", ["exported, defaults", "exported, 24 x 16", "static, other shape"])
def test_fixed_builder(exported, tmp_path, capsys, case):
    source, args, expected, shapes = {
        "exported, defaults": ("dynamic", (), {}, [[1, 3, 512, 512], [1, 3, 1024, 1024]]),
        "exported, 24 x 16": ("dynamic", ((2, 3, 24, 16), "fp32", 1 << 20), dict(fixed="(2, 3, 24, 16)"),
                              [[2, 3, 24, 16], [2, 3, 48, 32]]),
        "static, other shape": ("static", ((1, 3, 8, 8),), dict(fixed="(1, 3, 8, 8)", original="[1, 3, 16, 16]"),
                                [[1, 3, 8, 8]]),
    }[case]
    onnx_path, engine = exported[source], str(tmp_path / "m.engine")
    before = pathlib.Path(onnx_path).read_bytes()
    assert convert.onnx_to_trt_fixed_shape(onnx_path, engine, *args) is None
    assert out_lines(capsys) == fixed_lines(onnx_path, engine, **expected)
    header = engine_header(engine)
    # (the static model's output keeps its declared size: only the first input is rewritten)
    assert [t["shape"] for t in header["tensors"]][:len(shapes)] == shapes
    assert header["profiles"] == [] and header["flags"] == []
    assert pathlib.Path(onnx_path).read_bytes() == before  # the rewritten model is never written


def test_fixed_builder_check_warning_and_failures(monkeypatch, exported, tmp_path, capsys):
    def check_model(model):
        raise onnx.checker.ValidationError("rewritten input is odd")

    monkeypatch.setattr(convert, "onnx", types.SimpleNamespace(load=onnx.load,
                                                               checker=types.SimpleNamespace(check_model=check_model)))
    engine = tmp_path / "m.engine"
    convert.onnx_to_trt_fixed_shape(exported["dynamic"], str(engine), (1, 3, 8, 8))
    assert out_lines(capsys) == fixed_lines(exported["dynamic"], str(engine), fixed="(1, 3, 8, 8)",
                                            check="⚠ ONNX model validation warning: rewritten input is odd")
    engine.unlink()
    monkeypatch.setattr(convert, "trt", stand_in(build=lambda network, config: None)[0])
    with pytest.raises(RuntimeError, match="^Engine build failed$"):
        convert.onnx_to_trt_fixed_shape(exported["dynamic"], str(engine), (1, 3, 8, 8))
    failure = RuntimeError("Could not find any implementation for node {ForeignNode[x]}")
    monkeypatch.setattr(convert, "trt", stand_in(build=raising(failure))[0])
    with pytest.raises(RuntimeError) as error:
        convert.onnx_to_trt_fixed_shape(exported["dynamic"], str(engine), (1, 3, 8, 8))
    assert error.value is failure
    assert all(line.startswith(("Building", "Fixed", "Original", "Modified", "⚠", "TensorRT", "Using"))
               for line in out_lines(capsys))  # no advice on either failure
    assert not engine.exists()


# ---- onnx_to_trt ------------------------------------------------------------------------------------


def summary(engine, mode, precision="fp16", mib=512):
    return ["", "✅ TensorRT conversion completed successfully!", "   Engine saved to: " + engine,
            f"   Mode: {mode} shape", "   Precision: " + precision, f"   Workspace: {mib}MB"]


def test_dispatcher_dynamic_path(exported, tmp_path, capsys):
    onnx_path, engine = exported["dynamic"], str(tmp_path / "d.engine")
    assert convert.onnx_to_trt(onnx_path, engine) is None
    assert out_lines(capsys) == [f"Converting ONNX to TensorRT: {onnx_path} {ARROW} {engine}",
                                 "🔄 Using DYNAMIC shape mode",
                                 "⚠️  WARNING: Transformer-based models may not be compatible with TensorRT",
                                 *dynamic_lines(onnx_path, engine), *summary(engine, "Dynamic")]
    assert engine_header(engine)["workspace"] == 536870912


def test_dispatcher_fixed_path(exported, tmp_path, capsys):
    onnx_path, engine = exported["dynamic"], str(tmp_path / "f.engine")
    convert.onnx_to_trt(onnx_path, engine, (1, 3, 16, 16), "fp32", 1000, (9,), ())
    assert out_lines(capsys) == [f"Converting ONNX to TensorRT: {onnx_path} {ARROW} {engine}",
                                 "🔒 Using FIXED shape mode: (1, 3, 16, 16)",
                                 "⚠️  WARNING: Fixed shape may not work with Transformer-based models",
                                 *fixed_lines(onnx_path, engine, fixed="(1, 3, 16, 16)"),
                                 *summary(engine, "Fixed", "fp32", 0)]


class Calls(list):
    failure = None  # raised by every recorded call when set


@pytest.fixture
def recorded_builders(monkeypatch):
    """Replaces both builders by recorders of their keyword arguments."""
    calls = Calls()

    def recorder(name):
        def build(**keywords):
            calls.append((name, keywords))
            if calls.failure is not None:
                raise calls.failure
        return build

    monkeypatch.setattr(convert, "onnx_to_trt_fixed_shape", recorder("fixed"))
    monkeypatch.setattr(convert, "onnx_to_trt_dynamic_shape", recorder("dynamic"))
    return calls


@pytest.mark.parametrize("input_shape, name, keywords", [
    (None, "dynamic", {"onnx_path": "a.onnx", "engine_path": "b.engine", "precision": "fp32", "workspace": 7,
                       "size_requirements": (1, 2, 3), "batch_requirements": (4, 5, 6)}),
    ((), "fixed", {"onnx_path": "a.onnx", "engine_path": "b.engine", "fixed_shape": (), "precision": "fp32",
                   "workspace": 7}),
    ((1, 3, 4, 4), "fixed", {"onnx_path": "a.onnx", "engine_path": "b.engine", "fixed_shape": (1, 3, 4, 4),
                             "precision": "fp32", "workspace": 7}),
])
def test_dispatcher_calls_the_builder_by_keyword(recorded_builders, capsys, input_shape, name, keywords):
    convert.onnx_to_trt("a.onnx", "b.engine", input_shape, "fp32", 7, (1, 2, 3), (4, 5, 6))
    assert recorded_builders == [(name, keywords)]
    assert out_lines(capsys)[-3] == "   Mode: {} shape".format(name.capitalize())


@pytest.mark.parametrize("input_shape, hints", [
    (None, ["", "❌ Dynamic shape conversion failed: {}", "💡 Suggestion: Try fixed shape mode instead",
            "   Use input_shape=(1, 3, 512, 512) for example"]),
    ((1, 3, 8, 8), ["", "❌ Fixed shape conversion failed: {}", "💡 Suggestion: Try dynamic shape mode instead",
                    "   Remove input_shape parameter or set it to None"]),
])
@pytest.mark.parametrize("failure", [RuntimeError("TensorRT build failed. See suggestions above. Error: x"),
                                     ValueError("too many values to unpack (expected 3)")])
def test_dispatcher_failure_hints(recorded_builders, capsys, input_shape, hints, failure):
    recorded_builders.failure = failure
    with pytest.raises(type(failure)) as error:
        convert.onnx_to_trt("a.onnx", "b.engine", input_shape)
    assert error.value is failure
    assert out_lines(capsys)[3:] == [h.format(failure) for h in hints]


def test_dispatcher_lets_interrupts_pass(recorded_builders, capsys):
    recorded_builders.failure = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        convert.onnx_to_trt("a.onnx", "b.engine")
    assert len(out_lines(capsys)) == 3


def test_dispatcher_with_a_failing_dynamic_build(exported, tmp_path, capsys):
    with pytest.raises(RuntimeError) as error:
        convert.onnx_to_trt(exported["dynamic"], str(tmp_path / "m.engine"), size_requirements=(512, 16, 2048))
    message = "TensorRT build failed. See suggestions above. Error: Engine build failed - no bytes returned"
    assert str(error.value) == message
    lines = out_lines(capsys)
    assert lines[-14:] == ["❌ TensorRT engine build failed: Engine build failed - no bytes returned", "",
                           "💡 Troubleshooting suggestions:", *[l.format(512) for l in GENERAL],
                           "", "❌ Dynamic shape conversion failed: " + message,
                           "💡 Suggestion: Try fixed shape mode instead",
                           "   Use input_shape=(1, 3, 512, 512) for example"]


# ---- the whole road ---------------------------------------------------------------------------------


def upscaler_classes():
    """The three back ends; a missing one skips the road test with its reason."""
    classes = {}
    for module, name in [("trt", "TrtUpscaler"), ("onnx", "OnnxUpscaler"), ("torch", "TorchUpscaler")]:
        try:
            package = __import__("quorvel.upscale.core." + module, fromlist=[name])
            classes[name] = getattr(package, name)
        except (ImportError, AttributeError):
            pytest.skip(f"quorvel.upscale.core.{module}.{name} is not part of the package yet")
    return classes


def test_checkpoint_to_engine_road(checkpoint, tmp_path, capsys, rng):
    classes = upscaler_classes()
    onnx_path, engine = str(tmp_path / "road.onnx"), str(tmp_path / "road.engine")
    convert.torch_to_onnx(checkpoint, onnx_path, device="cpu")
    convert.onnx_to_trt(onnx_path, engine, input_shape=(1, 3, 24, 32))
    frame = rng.random((24, 32, 3)).astype(np.float32)
    results = {
        "TrtUpscaler": classes["TrtUpscaler"](model_path=engine).get(frame),
        "OnnxUpscaler": classes["OnnxUpscaler"](model_path=onnx_path).get(frame),
        "TorchUpscaler": classes["TorchUpscaler"](model_path=checkpoint, device="cpu").get(frame),
    }
    with torch.no_grad():
        planes = torch.from_numpy(np.ascontiguousarray(frame[:, :, ::-1].transpose(2, 0, 1))[None])
        expected = compact_network().eval()(planes)[0].numpy().transpose(1, 2, 0)[:, :, ::-1]
    for name, result in results.items():
        assert np.asarray(result).shape == (48, 64, 3), name
        np.testing.assert_allclose(np.asarray(result), expected, atol=1e-4, err_msg=name)
