"""Loading a checkpoint is bounded before spandrel reads a key name: numbers in
the key names of the state dict detection reads (unwrapped and stripped of its
prefix as spandrel does) within a small multiple of its entries, training
metadata beside it left alone, and the whole load
(unpickling, detection and build) within a time limit of the file's size, by
every road that builds a network from a checkpoint. Also: tensors of no
elements load, foreign bytes and zip archives without records are refused by
the package, and check_torch_model opens its path once."""
import io
import json
import pathlib
import re
import subprocess
import sys
import zipfile

import capkit
import checkpointkit
import modelkit as mk
import pytest
import spandrel
import torch

from quorvel.upscale import convert
from quorvel.upscale.core.torch import TorchUpscaler

TESTS = pathlib.Path(__file__).resolve().parents[1]

linux_only = pytest.mark.skipif(sys.platform != "linux", reason="the address-space cap is measured from /proc")

KEY_REFUSAL = r"has a key '[^']+' naming a number above \d+, the most its dict of \d+ entries allows"
TIME_REFUSAL = r"took longer to load than its time limit of [\d.]+ s of processor time \("

IMPORTS = f"""
import sys, time, io, contextlib
sys.path.insert(0, {str(TESTS)!r})
from quorvel.upscale import convert
from quorvel.upscale.core.torch import TorchUpscaler
from torch.utils._python_dispatch import _get_current_dispatch_mode
"""

# Each road in turn, timed; then an honest load in the same thread, and no
# dispatch mode or pending exception left behind.
LOADS = """
path, honest = {path!r}, {honest!r}
data = open(path, "rb").read()
report = []
roads = (lambda: TorchUpscaler(model_bytes=data, device="cpu"), lambda: TorchUpscaler(path, device="cpu"),
         lambda: convert.check_torch_model(path), lambda: convert.torch_to_onnx(path, path + ".onnx", device="cpu"))
for load in roads:
    start = time.monotonic()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            load()
        outcome = ["loaded", "", None]
    except Exception as error:
        context = error.__context__
        outcome = [type(error).__name__, str(error), context and type(context).__name__]
    report.append(outcome + [time.monotonic() - start])
time.sleep(0.3)  # a late exception from the watchdog would fire here
after = TorchUpscaler(honest, device="cpu").architecture.id
report.append([after, _get_current_dispatch_mode() is None])
"""


@pytest.fixture(scope="module")
def honest_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("honest") / "compact.pth"
    torch.save(mk.tiny_state("NAFNet"), path)
    return str(path)


@linux_only
@pytest.mark.filterwarnings("ignore:torch.meshgrid")
@pytest.mark.parametrize("label", mk.KEY_BOMBS)
def test_checkpoints_whose_keys_make_detection_spend_are_refused(tmp_path, honest_path, label):
    """Each took 1 GB, 16 GB or minutes before: refused within 10 s and 256 MB
    by TorchUpscaler (bytes and path), the checkpoint report and the export
    alike."""
    path = tmp_path / "bomb.pth"
    path.write_bytes(mk.key_bomb_checkpoint(label))
    result = capkit.run_capped(LOADS.format(path=str(path), honest=honest_path), IMPORTS, timeout=120)
    assert result["error"] is None, result
    assert result["peak"] < 256 << 20
    *loads, (after, mode_left) = result["report"]
    why = TIME_REFUSAL if "dense" in label else KEY_REFUSAL
    names = ["the checkpoint given as model_bytes"] + [f"the checkpoint '{path}'"] * 3
    prefixes = ["", "", "Failed to load PyTorch model: ", ""]
    assert len(loads) == 4
    for (error, message, context, seconds), name, prefix in zip(loads, names, prefixes):
        assert error == ("RuntimeError" if prefix else "ValueError"), (error, message)
        assert re.match(re.escape(prefix + name + " ") + why, message), message
        assert context == ("ValueError" if prefix else None)
        assert seconds < 10
    assert (after, mode_left) == ("NAFNet", True)
    assert not pathlib.Path(f"{path}.onnx").exists()


THREADS = """
import threading
import modelkit
bomb, honest = modelkit.key_bomb_checkpoint("DAT 20,000 dense keys"), open({honest!r}, "rb").read()
outcomes, done = [], threading.Event()

def load_bomb():
    try:
        TorchUpscaler(model_bytes=bomb, device="cpu")
        outcomes.append("loaded")
    except Exception as error:
        outcomes.append(str(error))
    done.set()

def load_honest():
    loads = []
    while not done.is_set():
        try:
            loads.append(TorchUpscaler(model_bytes=honest, device="cpu").architecture.id)
        except BaseException as error:
            loads.append(repr(error))
    outcomes.append(loads)

threads = [threading.Thread(target=load_bomb), threading.Thread(target=load_honest)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
report = outcomes
"""


@linux_only
def test_the_time_limit_interrupts_only_its_own_load(honest_path):
    """Honest loads in another thread, side by side with a load that runs out
    of time, all complete: the watchdog interrupts the thread of its load."""
    result = capkit.run_capped(THREADS.format(honest=honest_path), IMPORTS, timeout=120)
    assert result["error"] is None, result
    first, second = result["report"]
    bomb, honest = (first, second) if isinstance(first, str) else (second, first)
    assert re.match("the checkpoint given as model_bytes " + TIME_REFUSAL, bomb), bomb
    assert honest and set(honest) == {"NAFNet"}, honest[:5]


@pytest.mark.filterwarnings("ignore:torch.meshgrid", "ignore:Initializing zero-element tensors")
@pytest.mark.parametrize("name, case", [("DAT", "bare"), ("CRAFT", "bare"), ("NAFNet", "an empty extra tensor"),
                                        ("NAFNet", "non-tensor values")])
def test_tensors_of_no_elements_and_plain_values_load(tmp_path, name, case):
    """spandrel's own DAT and CRAFT at 16 features have weights of shape
    (0, n); wrappers and training state beside the weights stay as they are."""
    state = mk.tiny_state(name)
    if case == "bare":
        assert any(value.numel() == 0 for value in state.values())
        checkpoint = state
    elif case == "an empty extra tensor":
        checkpoint = {"params": state, "extra": torch.zeros(0, 64)}
    else:
        checkpoint = {"params_ema": state, "iter": 400_000, "epoch": 12, "note": "x2, 400k iterations"}
    path = tmp_path / "model.pth"
    torch.save(checkpoint, path)
    assert TorchUpscaler(str(path), device="cpu").architecture.id == name
    convert.check_torch_model(str(path))


def _lightning_checkpoint(folder):
    """A checkpoint as Lightning's Trainer writes it after two steps of a
    model whose generator is `netG` (a small Compact network): its callbacks'
    states are keyed by each callback's settings ("every_n_train_steps":
    2000), and the monitored one keeps its best files by path."""
    import lightning
    from lightning.pytorch.callbacks import ModelCheckpoint
    from spandrel.architectures.Compact import Compact

    class Upscaler(lightning.LightningModule):
        def __init__(self):
            super().__init__()
            self.netG = Compact(num_feat=8, num_conv=2, upscale=2)

        def training_step(self, batch, index):
            loss = (self.netG(batch[0])[..., ::2, ::2] - batch[0]).abs().mean()
            self.log("loss", loss)
            return loss

        def configure_optimizers(self):
            return torch.optim.Adam(self.parameters(), 1e-3)

    torch.manual_seed(0)
    frames = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(torch.rand(4, 3, 8, 8)), batch_size=2)
    saves = [ModelCheckpoint(every_n_train_steps=2000),
             ModelCheckpoint(monitor="loss", dirpath=folder, filename="{epoch}-{step}", every_n_train_steps=1)]
    trainer = lightning.Trainer(max_steps=2, callbacks=saves, logger=False, enable_progress_bar=False,
                                enable_model_summary=False, accelerator="cpu", default_root_dir=folder)
    trainer.fit(Upscaler(), frames)
    path = folder / "last.ckpt"
    trainer.save_checkpoint(path)
    return path


def _with_training_metadata(path):
    """The checkpoint at `path` with metadata keys naming steps and epochs, as
    longer trainings write them."""
    checkpoint = torch.load(path, weights_only=True)
    monitored = next(state for key, state in checkpoint["callbacks"].items() if "'monitor': 'loss'" in key)
    monitored["best_k_models"] = {f"/runs/x4/epoch={epoch}-step={40000 * epoch}.ckpt": torch.tensor(0.1)
                                  for epoch in (12, 13)}
    checkpoint["history"] = {"iter_100000": {"loss": 0.02}, "iter_200000": {"loss": 0.01}}
    extended = path.with_name("metadata.ckpt")
    torch.save(checkpoint, extended)
    return extended


@pytest.mark.filterwarnings("ignore")
def test_training_metadata_beside_the_weights_is_not_bounded_by_the_key_rule(tmp_path):
    """Lightning's checkpoints load by every road: only the state dict
    spandrel's detection reads (unwrapped, "netG." removed) is bounded."""
    path = _lightning_checkpoint(tmp_path)
    assert any("'every_n_train_steps': 2000" in key for key in torch.load(path, weights_only=True)["callbacks"])
    for checkpoint in (path, _with_training_metadata(path)):
        assert TorchUpscaler(model_bytes=checkpoint.read_bytes(), device="cpu").architecture.id == "Compact"
        assert TorchUpscaler(str(checkpoint), device="cpu").architecture.id == "Compact"
        convert.check_torch_model(str(checkpoint))
        convert.torch_to_onnx(str(checkpoint), str(checkpoint) + ".onnx", device="cpu")
        assert pathlib.Path(str(checkpoint) + ".onnx").stat().st_size > 0


@pytest.mark.parametrize("wrap", [
    lambda state: {"params_ema": state, "iter": 400_000},
    lambda state: {"state_dict": {f"module.{key}": value for key, value in state.items()}, "epoch": 3},
    lambda state: {"generator": {f"netG.{key}": value for key, value in state.items()}},
], ids=["params_ema", "state_dict with module.", "single key with netG."])
def test_a_key_bomb_is_refused_however_spandrel_unwraps_it(wrap):
    state = mk.tiny_state("ATD")
    state["layers.60000000.x"] = torch.zeros(1)
    stream = io.BytesIO()
    torch.save(wrap(state), stream)
    with pytest.raises(ValueError, match="^the checkpoint given as model_bytes " + KEY_REFUSAL):
        TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")


@pytest.mark.parametrize("unwraps", [1, 2])
def test_the_key_rule_reads_the_dicts_esrgan_unwraps_itself(unwraps):
    """ESRGAN's loader unwraps `params_ema` from the state dict spandrel
    canonicalised, and from that dict again: a layer number there sized its
    upsampling by 2 to the power of it."""
    weights = {"model.0.weight": torch.zeros(4, 3, 3, 3), "model.30000004.weight": torch.zeros(3, 4, 3, 3)}
    for _ in range(unwraps):
        weights = {"model.0.weight": torch.zeros(4, 3, 3, 3), "model.1.sub.0.RDB1.conv1.0.weight": torch.zeros(4, 4, 3, 3),
                   "params_ema": weights}
    stream = io.BytesIO()
    torch.save({"model_state_dict": weights}, stream)
    with pytest.raises(ValueError, match="^the checkpoint given as model_bytes has a key 'model.30000004.weight' "):
        TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")


def _compact(without=()):
    from spandrel.architectures.Compact import Compact

    torch.manual_seed(0)
    return {key: value for key, value in Compact(num_feat=8, num_conv=2).state_dict().items() if key not in without}


SPANDREL_INTERNAL = "holds a state dict spandrel could not build a network from: "
UNSUPPORTED = "holds a state dict that no architecture spandrel knows matches"
# (checkpoint, the error TorchUpscaler and torch_to_onnx raise, its message
# after the checkpoint's name, the type of its cause)
CONTENT_ERRORS = {
    "a None key": ({None: torch.zeros(1)}, ValueError, "has a key in its state dict that is None, not text", None),
    "a float key": ({2.5: torch.zeros(1), "conv.weight": torch.zeros(1)}, ValueError,
                    "has a key in its state dict that is a float, not text", None),
    "a tuple key": ({("body", 0): torch.zeros(1)}, ValueError, "has a key in its state dict that is a tuple, not text",
                    None),
    "a bytes key": ({b"k": torch.zeros(1)}, ValueError, "has a key in its state dict that is a bytes, not text", None),
    "two ESRGAN keys": ({"model.0.weight": torch.zeros(8, 3, 3, 3),
                         "model.1.sub.0.RDB1.conv1.0.weight": torch.zeros(4, 8, 3, 3)},
                        ValueError, SPANDREL_INTERNAL + "TypeError: 'int' object is not iterable", TypeError),
    "Compact without its last bias": (_compact(["body.6.bias"]), ValueError, SPANDREL_INTERNAL + "KeyError: 'body.6.bias'",
                                      KeyError),
    "Compact without a weight": (_compact(["body.2.weight"]), ValueError,
                                 SPANDREL_INTERNAL + "RuntimeError: Error(s) in loading state_dict", RuntimeError),
    "a generator beside a discriminator": ({"generator": _compact(), "discriminator": _compact()},
                                           spandrel.UnsupportedModelError, UNSUPPORTED, spandrel.UnsupportedModelError),
}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("case", CONTENT_ERRORS)
def test_errors_from_a_checkpoints_content_name_it(tmp_path, case):
    checkpoint, error, message, cause = CONTENT_ERRORS[case]
    path = tmp_path / "model.pth"
    torch.save(checkpoint, path)
    roads = {"the checkpoint given as model_bytes": lambda: TorchUpscaler(model_bytes=path.read_bytes(), device="cpu"),
             f"the checkpoint '{path}'": lambda: convert.torch_to_onnx(str(path), str(path) + ".onnx", device="cpu")}
    for name, load in roads.items():
        with pytest.raises(error, match="^" + re.escape(f"{name} {message}")) as caught:
            load()
        assert caught.type is error
        assert type(caught.value.__cause__) is cause if cause else caught.value.__cause__ is None
    with pytest.raises(RuntimeError, match="^" + re.escape(f"Failed to load PyTorch model: the checkpoint '{path}' {message}")) as caught:
        convert.check_torch_model(str(path))
    assert type(caught.value.__context__) is error


def _zip_with_empty_end_in_comment(data):
    """The checkpoint with a comment whose last 22 bytes are an empty end record."""
    end = data.rindex(b"PK\x05\x06")
    empty_end = b"PK\x05\x06" + bytes(18)
    return data[:end + 20] + len(empty_end).to_bytes(2, "little") + empty_end


@pytest.mark.parametrize("case", ["bytes before the archive", "empty end record in the comment"])
def test_malformed_zip_checkpoints_are_refused_by_the_package(tmp_path, case):
    stream = io.BytesIO()
    torch.save(mk.tiny_state("NAFNet"), stream)
    data = stream.getvalue()
    if case == "bytes before the archive":
        data = b"GARBAGE!" * 4 + data
        why = (r"is not a checkpoint torch\.save writes: it begins with b'GARBAGE!GARBAGE!' \(its first 16 "
               r"bytes\), where a checkpoint begins with a zip archive")
    else:
        data = _zip_with_empty_end_in_comment(data)
        assert zipfile.ZipFile(io.BytesIO(data)).namelist() == []
        why = "is not a zip archive as torch.save writes it: its end-of-central-directory record at offset \\d+ lists no records"
    with pytest.raises(ValueError, match="^the checkpoint given as model_bytes " + why):
        TorchUpscaler(model_bytes=data, device="cpu")
    path = tmp_path / "model.pth"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=f"^Failed to load PyTorch model: the checkpoint '{path}' " + why):
        convert.check_torch_model(str(path))


OPENS = """
import io, contextlib, os, sys
from quorvel.upscale import convert
path = sys.argv[1]
opens = []
sys.addaudithook(lambda event, args: opens.append(event) if event == "open" and args[0] == path else None)
with contextlib.redirect_stdout(io.StringIO()):
    convert.check_torch_model(path)
print(len(opens))
"""


@pytest.mark.parametrize("extension", [".pth", ".safetensors"])
def test_check_torch_model_opens_its_path_once(tmp_path, extension):
    """Counted by the interpreter's audit hook on every open, in a fresh
    interpreter (audit hooks stay for the process)."""
    from safetensors.torch import save_file

    path = tmp_path / f"model{extension}"
    state = mk.tiny_state("NAFNet")
    torch.save(state, path) if extension == ".pth" else save_file(state, str(path))
    run = subprocess.run([sys.executable, "-c", OPENS, str(path)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split()[-1] == "1"
