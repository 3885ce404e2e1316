"""The PyTorch upscaler: spandrel checkpoints made here with seeded weights, checked against the network."""
import io
import pickle
import re

import capkit
import checkpointkit as ck
import modelkit
import numpy as np
import pytest
import torch
from spandrel import ImageModelDescriptor, ModelLoader, SizeRequirements
from spandrel.architectures.Compact import Compact
from spandrel.architectures.ESRGAN import ESRGAN
from spandrel.architectures.SPAN import SPAN

from quorvel.color.bgr import bgr_to_rgb, rgb_to_bgr
from quorvel.upscale.core import torch as torch_mod
from quorvel.upscale.core.torch import TorchUpscaler
from quorvel.utils.dlpack import to_cupy, to_tensor
from quorvel.utils.elemkind import to_float32

# Three architectures spandrel recognises: compact VGG-style, RRDB, and a lightweight attention one.
NETWORKS = {
    "Compact": lambda: Compact(num_feat=8, num_conv=2, upscale=2),
    "ESRGAN": lambda: ESRGAN(num_filters=8, num_blocks=1, scale=4),
    "SPAN": lambda: SPAN(num_in_ch=3, num_out_ch=3, feature_channels=8, upscale=2),
}


def checkpoint(name, seed=0):
    """(bytes of a saved state dict, the network in eval mode) for a seeded network."""
    torch.manual_seed(seed)
    net = NETWORKS[name]().eval()
    stream = io.BytesIO()
    torch.save(net.state_dict(), stream)
    return stream.getvalue(), net


@pytest.fixture(autouse=True, scope="module")
def one_torch_thread():
    """The networks here are tiny: PyTorch's thread team would only wait on a busy machine."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(scope="module")
def compact():
    return checkpoint("Compact")


def direct(net, frame):
    """The network on the frame with the conversions written in NumPy/PyTorch."""
    rgb = np.ascontiguousarray(frame[..., ::-1].transpose(2, 0, 1), dtype=np.float32)
    with torch.no_grad():
        out = net(torch.from_numpy(rgb)[None])
    return np.ascontiguousarray(out[0].numpy().transpose(1, 2, 0)[..., ::-1])


class Spy(torch.nn.Module):
    """Doubles the frame (nearest) and records each input and the grad mode it ran in."""

    def __init__(self):
        super().__init__()
        self.inputs = []
        self.grad = []
        self.weight = torch.nn.Parameter(torch.ones(1))

    def forward(self, x):
        self.inputs.append(x.detach().clone())
        self.grad.append(torch.is_grad_enabled())
        return torch.nn.functional.interpolate(x, scale_factor=2, mode="nearest") * self.weight


def use_descriptor(monkeypatch, purpose="SR", minimum=0):
    """Makes the module's loader return a descriptor around a Spy network."""
    spy = Spy()
    architecture = ModelLoader().load_from_state_dict(Compact(num_feat=4, num_conv=1).state_dict()).architecture
    descriptor = ImageModelDescriptor(
        spy, spy.state_dict(), architecture=architecture, purpose=purpose, tags=[], supports_half=False,
        supports_bfloat16=False, scale=2, input_channels=3, output_channels=3,
        size_requirements=SizeRequirements(minimum=minimum))

    class Loader:
        def load_from_state_dict(self, state_dict):
            return descriptor

    monkeypatch.setattr(torch_mod, "ModelLoader", Loader)
    return spy, descriptor


# ---- module surface ---------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::FutureWarning")  # torchvision's use of torch.jit.script
def test_spandrel_and_torchvision_import_together():
    import spandrel_extra_arches
    import torchvision.ops

    boxes = torch.tensor([[0.0, 0.0, 2.0, 2.0], [0.1, 0.1, 2.0, 2.0]])
    assert torchvision.ops.nms(boxes, torch.tensor([0.9, 0.8]), 0.5).tolist() == [0]
    assert callable(spandrel_extra_arches.install)


def test_module_body_and_class_surface():
    names = [n for n in vars(torch_mod) if not n.startswith("__") or n == "__test__"]
    assert names == [
        "BytesIO", "cp", "torch", "Architecture", "ImageModelDescriptor", "ModelLoader", "ModelTiling",
        "SizeRequirements", "bgr_to_rgb", "rgb_to_bgr", "INTER_AUTO", "resize", "to_cupy", "to_tensor",
        "to_float32", "TorchUpscaler", "__test__"]
    assert torch_mod.BytesIO is io.BytesIO and torch_mod.torch is torch and torch_mod.__test__ == {}
    assert torch_mod.bgr_to_rgb is bgr_to_rgb and torch_mod.to_float32 is to_float32
    methods = [n for n in vars(TorchUpscaler) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "pre_process", "post_process", "get", "_get"]
    assert TorchUpscaler.__init__.__annotations__ == {
        "model_path": "str | None", "model_bytes": "bytes | None", "device": "str", "return": "None"}
    assert TorchUpscaler.__init__.__defaults__ == (None, None, "cuda")
    assert TorchUpscaler.pre_process.__annotations__ == {"input_image": "cp.ndarray", "return": "torch.Tensor"}
    assert TorchUpscaler.post_process.__annotations__ == {"output_tensor": "torch.Tensor", "return": "cp.ndarray"}
    assert TorchUpscaler.get.__annotations__ == {
        "image": "cp.ndarray | list[cp.ndarray]", "return": "cp.ndarray | list[cp.ndarray]"}
    assert TorchUpscaler._get.__annotations__ == {"image": "cp.ndarray", "return": "cp.ndarray"}


def test_instance_attributes_in_order(compact):
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    assert list(vars(upscaler)) == [
        "model", "device_id", "device", "scale", "size_requirements", "tiling", "architecture", "purpose"]
    model = upscaler.model
    assert isinstance(model, ImageModelDescriptor)
    assert (upscaler.device_id, upscaler.device) == (0, torch.device("cpu"))
    assert upscaler.scale == 2 and upscaler.purpose == "SR" and upscaler.architecture.id == "Compact"
    assert upscaler.size_requirements is model.size_requirements and upscaler.tiling is model.tiling
    assert not model.model.training


# ---- loading ----------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, name, expected, got", [
    ({"model_path": b"m.pth"}, "model_path", "str", "bytes"),
    ({"model_bytes": bytearray(b"x")}, "model_bytes", "bytes", "bytearray"),
    ({"model_bytes": memoryview(b"x")}, "model_bytes", "bytes", "memoryview"),
    ({"model_bytes": b"x", "device": None}, "device", "str", "NoneType"),
])
def test_constructor_argument_types(kwargs, name, expected, got):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}, got {got}\)"):
        TorchUpscaler(**kwargs)


def test_model_sources(tmp_path, compact):
    data, net = compact
    frame = np.random.default_rng(3).random((5, 6, 3), dtype=np.float32)
    from_bytes = TorchUpscaler(model_path=str(tmp_path / "missing.pth"), model_bytes=data, device="cpu")
    path = tmp_path / "model.pth"
    path.write_bytes(data)
    from_path = TorchUpscaler(model_path=str(path), device="cpu")
    np.testing.assert_array_equal(from_bytes.get(frame), from_path.get(frame))
    with pytest.raises(ValueError, match="^Model or model_path must be provided$"):
        TorchUpscaler(device="cpu")
    with pytest.raises(FileNotFoundError):
        TorchUpscaler(model_path=str(tmp_path / "missing.pth"), device="cpu")


class Payload:
    """Anything but tensors and plain containers: a weights-only read refuses it."""


def test_checkpoints_are_read_weights_only():
    stream = io.BytesIO()
    torch.save({"weight": torch.zeros(1), "payload": Payload()}, stream)
    with pytest.raises(pickle.UnpicklingError):
        TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")


def never_built(monkeypatch):
    """Replaces the module's loader by one that fails the test when spandrel
    would build a network (so that a checkpoint that ought to be refused
    allocates nothing even where it is not)."""
    class Loader:
        def load_from_state_dict(self, state_dict):
            raise AssertionError("a network was built from the checkpoint")

    monkeypatch.setattr(torch_mod, "ModelLoader", Loader)


@pytest.mark.filterwarnings("ignore:Validating sparse tensor invariants")
@pytest.mark.parametrize("kind, why", [
    ("stride 0", r"'body.0.weight' repeats its data \(stride 0 along a dimension of size 12000\)"),
    ("overlapping", r"'body.0.weight' overlaps other tensors or itself: .* claim 1296000 bytes of the 48024"),
    ("no elements", r"'body.2.weight' holds no elements but has shape \(12000, 12000, 3, 0\), whose other "
                    r"dimensions claim 432000000 elements, beyond the \d+ bytes of the checkpoint"),
    ("meta", r"'body.0.weight' is a meta tensor"),
    ("sparse", r"'body.0.weight' is not a dense tensor \(layout torch.sparse_coo\)"),
])
def test_checkpoints_claiming_more_weights_than_they_hold_are_refused(monkeypatch, tmp_path, kind, why):
    """A few kilobytes whose tensor shapes describe a network 12,000 features
    wide: refused before any network is built."""
    never_built(monkeypatch)
    data = modelkit.inflated_checkpoint(kind)
    with pytest.raises(ValueError, match="^the checkpoint given as model_bytes claims more weights than it holds: "
                                         "its tensor " + why):
        TorchUpscaler(model_bytes=data, device="cpu")
    path = tmp_path / "wide.pth"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=f"^the checkpoint '{path}' claims more weights than it holds"):
        TorchUpscaler(model_path=str(path), device="cpu")


def shared_storage(state_dict):
    """The same tensors as disjoint views of one flat storage."""
    flat = torch.cat([t.reshape(-1) for t in state_dict.values()])
    views, start = {}, 0
    for key, t in state_dict.items():
        views[key] = flat[start:start + t.numel()].view(t.shape)
        start += t.numel()
    return views


@pytest.mark.parametrize("form", ["tied", "one storage", "older format"])
def test_checkpoints_sharing_storage_honestly_load(form):
    """Real checkpoints repeat tensors exactly (tied weights, the same weights
    under two keys), keep tensors as views of one storage, or use PyTorch's
    older format."""
    torch.manual_seed(4)
    net = NETWORKS["Compact"]().eval()
    state = net.state_dict()
    saved = {"tied": {"params": state, "params_ema": state}, "one storage": shared_storage(state),
             "older format": state}[form]
    stream = io.BytesIO()
    torch.save(saved, stream, _use_new_zipfile_serialization=form != "older format")
    frame = np.random.default_rng(2).random((6, 5, 3), dtype=np.float32)
    result = TorchUpscaler(model_bytes=stream.getvalue(), device="cpu").get(frame)
    np.testing.assert_allclose(result, direct(net, frame), rtol=1e-5, atol=1e-5)


def cut(data, where):
    return {"empty": b"", "first byte": data[:1], "first half": data[:len(data) // 2],
            "all but the last byte": data[:-1]}[where]


@pytest.mark.parametrize("where", ["empty", "first byte", "first half", "all but the last byte"])
@pytest.mark.parametrize("zip_format", [True, False], ids=["zip", "older format"])
def test_empty_or_truncated_checkpoints_say_so(compact, where, zip_format):
    """PyTorch's own error on the bytes stays as the cause."""
    stream = io.BytesIO()
    torch.save(compact[1].state_dict(), stream, _use_new_zipfile_serialization=zip_format)
    data = cut(stream.getvalue(), where)
    with pytest.raises(Exception) as pytorch:
        torch.load(io.BytesIO(data), weights_only=True)
    with pytest.raises(ValueError, match="^the checkpoint given as model_bytes is empty or truncated") as error:
        TorchUpscaler(model_bytes=data, device="cpu")
    cause = error.value.__cause__
    assert (type(cause), str(cause)) == (type(pytorch.value), str(pytorch.value))


def test_a_truncated_checkpoint_file_says_so(tmp_path, compact):
    path = tmp_path / "cut.pth"
    path.write_bytes(compact[0][:len(compact[0]) // 2])
    with pytest.raises(ValueError, match=f"^the checkpoint '{path}' is empty or truncated"):
        TorchUpscaler(model_path=str(path), device="cpu")


# ---- zip records --------------------------------------------------------------------------


def refused_zip(kind, folder):
    """A zip checkpoint torch.save would not write: a record of 512 MB of
    zeros deflated to 0.5 MB ("deflated"); 150 directory entries that point at
    one stored 8 MB record, each a storage of 8 MB in the pickle ("repeated");
    or a small checkpoint with a record whose declared size runs into the
    next record ("overlapping"), whose directory entry points beyond the file
    ("beyond the file"), whose sizes differ between stored and uncompressed
    ("sizes differ") or between the directory and the data descriptor
    ("descriptor differs")."""
    if kind == "deflated":
        records = ck.skeleton({"body.0.weight": torch.empty(1 << 27)}, folder)
        data = ck.deflated_zeros(1 << 29)
        data.name = records[0].name.replace("data.pkl", "data/0")
        return ck.lay_out(records + [data])
    if kind == "repeated":
        records = ck.skeleton([torch.empty(1 << 21) for _ in range(150)], folder)
        folder_name = records[0].name.replace("data.pkl", "data/")
        data = ck.Record(folder_name + "0", bytes(8 << 20))
        pointers = [(f"{folder_name}{i}", len(records)) for i in range(1, 150)]
        return ck.lay_out(records + [data], pointers=pointers)
    records = ck.torch_records(checkpoint("Compact")[0])
    first = next(i for i, r in enumerate(records) if r.name.endswith("/data/0"))
    if kind == "overlapping":
        records[first].declared = 64
        return ck.lay_out(records, torch_style=False)
    if kind == "beyond the file":
        return ck.lay_out(records, offsets={first: 1 << 31})
    if kind == "sizes differ":
        records[first].central_size = 1 << 30
    if kind == "descriptor differs":
        records[first].descriptor_size = records[first].size + 4
    return ck.lay_out(records)


@pytest.mark.parametrize("kind, why", [
    ("deflated", r"its record 'skeleton/data/0' is compressed \(method 8\) where it must be stored"),
    ("repeated", r"its record 'skeleton/data/1' overlaps the record 'skeleton/data/0' \(bytes (\d+) to \d+\) "
                 r"from offset \1;"),
    ("overlapping", r"its record 'archive/data/1' overlaps the record 'archive/data/0'"),
    ("beyond the file", r"its record 'archive/data/0' has no local header at offset 2147483648 before"),
    ("sizes differ", r"its record 'archive/data/0' declares 864 bytes stored and 1073741824 uncompressed"),
    ("descriptor differs", r"its record 'archive/data/0' declares 864 and 868 bytes in its data descriptor where "
                           r"the directory declares 864 and 864"),
])
def test_zip_records_not_stored_once_are_refused(tmp_path, kind, why):
    """Refused from the directory, before torch.load reads a record: inflated
    or read once per entry, the first two would take 512 MB and 1.2 GB."""
    data = refused_zip(kind, str(tmp_path))
    outcome, growth = capkit.capped(lambda: TorchUpscaler(model_bytes=data, device="cpu"))
    assert outcome[0] == "ValueError", outcome
    assert re.match("the checkpoint given as model_bytes is not a zip archive as torch.save writes it: " + why,
                    outcome[1]), outcome[1]
    assert outcome[1].endswith("; torch.save writes every record stored, uncompressed, once")
    assert growth < 64 << 20


@pytest.mark.parametrize("name", list(NETWORKS) + ["zipfile layout"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_honest_zip_checkpoints_load(name, dtype):
    """torch.save's own files, float32 and float16 (and a checkpoint laid out
    as Python's zipfile writes it, sizes in the local headers), load and
    compute the network."""
    torch.manual_seed(3)
    net = NETWORKS["Compact" if name == "zipfile layout" else name]().eval()
    state = {key: value.to(dtype) for key, value in net.state_dict().items()}
    net.load_state_dict({key: value.float() for key, value in state.items()})
    stream = io.BytesIO()
    torch.save(state, stream)
    data = stream.getvalue()
    if name == "zipfile layout":
        data = ck.lay_out(ck.torch_records(data), torch_style=False)
    frame = np.random.default_rng(2).random((6, 5, 3), dtype=np.float32)
    result = TorchUpscaler(model_bytes=data, device="cpu").get(frame)
    np.testing.assert_allclose(result, direct(net, frame), rtol=1e-4, atol=1e-4)


def test_torchscript_archives_are_refused_before_they_are_read():
    stream = io.BytesIO()
    torch.jit.save(torch.jit.trace(NETWORKS["Compact"]().eval(), torch.zeros(1, 3, 4, 4)), stream)
    with pytest.raises(ValueError, match=r"^the checkpoint given as model_bytes is a TorchScript archive"):
        TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")


def test_a_descriptor_of_another_kind_fails_the_assertion(monkeypatch):
    class Loader:
        def load_from_state_dict(self, state_dict):
            return object()

    monkeypatch.setattr(torch_mod, "ModelLoader", Loader)
    with pytest.raises(AssertionError):
        TorchUpscaler(model_bytes=checkpoint("Compact")[0], device="cpu")


@pytest.mark.parametrize("device, ordinal, torch_device", [
    ("cuda:1", 1, torch.device("cuda", 1)),
    ("cuda", 0, torch.device("cuda")),
    ("cuda:0", 0, torch.device("cuda", 0)),
    ("cpu", 0, torch.device("cpu")),
])
def test_device_text(monkeypatch, compact, device, ordinal, torch_device):
    _, descriptor = use_descriptor(monkeypatch)
    moved = []
    descriptor.to = lambda target: moved.append(target) or descriptor
    upscaler = TorchUpscaler(model_bytes=compact[0], device=device)
    assert upscaler.device_id == ordinal and upscaler.device == torch_device
    assert moved == [torch_device]


@pytest.mark.parametrize("device, error", [("cuda:x", ValueError), ("gpu", RuntimeError)])
def test_bad_device_texts(compact, device, error):
    with pytest.raises(error):
        TorchUpscaler(model_bytes=compact[0], device=device)


# ---- results ------------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(NETWORKS))
def test_result_matches_the_network(name):
    data, net = checkpoint(name, seed=7)
    upscaler = TorchUpscaler(model_bytes=data, device="cpu")
    assert upscaler.architecture.id == name
    frame = np.random.default_rng(5).random((12, 10, 3), dtype=np.float32)
    result = upscaler.get(frame)
    scale = upscaler.scale
    assert result.shape == (12 * scale, 10 * scale, 3) and result.dtype == np.float32
    assert result.flags.c_contiguous
    np.testing.assert_allclose(result, direct(net, frame), rtol=1e-5, atol=1e-5)


def test_integer_frames_are_scaled(compact):
    data, net = compact
    upscaler = TorchUpscaler(model_bytes=data, device="cpu")
    frame = np.random.default_rng(1).integers(0, 65536, (6, 5, 3)).astype(np.uint16)
    np.testing.assert_allclose(upscaler.get(frame), direct(net, frame.astype(np.float32) / 65535), atol=1e-5)


def test_other_purposes_keep_the_frame_size_and_channel_order(monkeypatch, compact):
    spy, _ = use_descriptor(monkeypatch)
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    frame = np.random.default_rng(2).random((100, 60, 3), dtype=np.float32)
    result = upscaler.get(frame)
    [seen] = spy.inputs
    assert seen.shape == (1, 3, 100, 60) and spy.grad == [False]
    np.testing.assert_array_equal(seen[0, 0].numpy(), frame[..., 2])
    np.testing.assert_array_equal(seen[0, 2].numpy(), frame[..., 0])
    assert result.shape == (200, 120, 3)
    # Plane 0 of the output (frame channel 2, doubled) is channel 2 of the result.
    np.testing.assert_array_equal(result[::2, ::2], frame)


def test_face_sr_frames_take_the_minimum_size(monkeypatch, compact):
    spy, _ = use_descriptor(monkeypatch, purpose="FaceSR", minimum=32)
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    small = np.random.default_rng(4).random((16, 16, 3), dtype=np.float32)
    assert upscaler.get(small).shape == (64, 64, 3)
    assert spy.inputs[-1].shape == (1, 3, 32, 32)
    exact = np.random.default_rng(4).integers(0, 256, (32, 32, 3)).astype(np.uint8)
    assert upscaler.get(exact).shape == (64, 64, 3)
    np.testing.assert_array_equal(spy.inputs[-1][0].numpy(),
                                  exact[..., ::-1].transpose(2, 0, 1).astype(np.float32) / np.float32(255))


def test_list_forms(monkeypatch, compact):
    spy, _ = use_descriptor(monkeypatch)
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    assert upscaler.get([]) == [] and spy.inputs == []
    rng = np.random.default_rng(6)
    frames = [rng.random((4, 5, 3), dtype=np.float32), rng.random((3, 2, 3), dtype=np.float32)]
    results = upscaler.get(frames)
    assert type(results) is list and [r.shape for r in results] == [(8, 10, 3), (6, 4, 3)]
    np.testing.assert_array_equal(results[0][::2, ::2], frames[0])
    with pytest.raises(Exception):
        upscaler.get(tuple(frames))  # a tuple is one frame


# ---- the fused passes give what the package functions give -----------------------------


def unfused(monkeypatch):
    """Rebinds the module's swaps and conversion to wrappers, which turns the fused passes off."""
    monkeypatch.setattr(torch_mod, "bgr_to_rgb", lambda image: bgr_to_rgb(image))
    monkeypatch.setattr(torch_mod, "rgb_to_bgr", lambda image: rgb_to_bgr(image))
    monkeypatch.setattr(torch_mod, "to_float32", lambda image: to_float32(image))


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float32", "float64"])
def test_fused_pre_process_is_bit_exact(monkeypatch, compact, dtype):
    rng = np.random.default_rng(8)
    if dtype.startswith("uint"):
        frame = rng.integers(0, np.iinfo(dtype).max + 1, (7, 9, 3)).astype(dtype)
    else:
        frame = (rng.random((7, 9, 3)) * 1.4 - 0.2).astype(dtype)
        frame[0, 0] = [np.nan, -0.0, np.inf]
    frame = frame[:, ::-1]  # a strided view
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    fused = upscaler.pre_process(frame)
    assert fused.shape == (1, 3, 7, 9) and fused.dtype == torch.float32 and fused.is_contiguous()
    expected = to_tensor(to_float32(bgr_to_rgb(frame)), device="cpu")
    assert fused.numpy().tobytes() == expected.contiguous().numpy().tobytes()
    unfused(monkeypatch)
    assert upscaler.pre_process(frame).contiguous().numpy().tobytes() == fused.numpy().tobytes()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_fused_post_process_is_bit_exact(monkeypatch, compact, dtype):
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    output = torch.randn(1, 3, 5, 8, generator=torch.Generator().manual_seed(2)).to(dtype)
    fused = upscaler.post_process(output)
    expected = rgb_to_bgr(to_cupy(output))
    assert fused.dtype == expected.dtype and fused.flags.c_contiguous
    assert fused.tobytes() == expected.tobytes()
    channels_last = output.contiguous(memory_format=torch.channels_last)
    assert upscaler.post_process(channels_last).tobytes() == expected.tobytes()
    unfused(monkeypatch)
    assert upscaler.post_process(output).tobytes() == expected.tobytes()


def test_replaced_package_functions_are_used(monkeypatch, compact):
    calls = []
    monkeypatch.setattr(torch_mod, "to_tensor", lambda image, device=None: calls.append(device) or to_tensor(
        image, device=device))
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    upscaler.get(np.zeros((4, 4, 3), np.float32))
    assert calls == [torch.device("cpu")]


# ---- device scope ---------------------------------------------------------------------------


@pytest.mark.host
def test_each_method_runs_inside_the_device_scope(monkeypatch, compact):
    from quorvel._platform import cuda

    events = []
    real = cuda.Device

    class Device:
        def __init__(self, ordinal):
            self.inner = real(ordinal)
            self.ordinal = ordinal

        def __enter__(self):
            events.append(("enter", self.ordinal))
            return self.inner.__enter__()

        def __exit__(self, *exc):
            events.append(("exit", self.ordinal))
            return self.inner.__exit__(*exc)

    spy, _ = use_descriptor(monkeypatch)
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cpu")
    monkeypatch.setattr(cuda, "Device", Device)
    upscaler.get(np.zeros((2, 2, 3), np.float32))
    assert events == [("enter", 0), ("enter", 0), ("exit", 0), ("enter", 0), ("exit", 0), ("exit", 0)]

    events.clear()
    with pytest.raises(ValueError):
        upscaler.get(np.zeros((2, 2, 2), np.float32))  # bgr_to_rgb refuses two channels
    assert events == [("enter", 0), ("enter", 0), ("exit", 0), ("exit", 0)]


@pytest.mark.host
def test_an_unavailable_device_fails_on_entry(monkeypatch, compact):
    _, descriptor = use_descriptor(monkeypatch)
    descriptor.to = lambda target: descriptor
    upscaler = TorchUpscaler(model_bytes=compact[0], device="cuda:1")
    with pytest.raises(RuntimeError, match="CUDA device 1 is not available"):
        upscaler.get(np.zeros((2, 2, 3), np.float32))


@pytest.mark.gpu
def test_device_frames_on_cuda(compact):
    import cupy as cp

    data, net = compact
    upscaler = TorchUpscaler(model_bytes=data)
    frame = np.random.default_rng(9).random((8, 6, 3), dtype=np.float32)
    result = upscaler.get(cp.asarray(frame))
    assert isinstance(result, cp.ndarray)
    np.testing.assert_allclose(cp.asnumpy(result), direct(net, frame), atol=1e-4)
