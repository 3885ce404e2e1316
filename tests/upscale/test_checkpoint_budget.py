"""The memory budget of building a network from a checkpoint: files whose bytes
are honest but from which spandrel would build gigabytes of network (sized by a
key name, a width, a shape or a value) are refused before the memory goes, in
a child process under an address-space cap so that a regression fails by
exceeding it; honest checkpoints of spandrel's classes load, float32 and
float16; and each thread keeps its own count."""
import functools
import importlib
import io
import pathlib
import re
import sys

import capkit
import modelkit as mk
import publishedkit as pk
import pytest
import torch

from quorvel.upscale.core.torch import TorchUpscaler

TESTS = pathlib.Path(__file__).resolve().parents[1]

linux_only = pytest.mark.skipif(sys.platform != "linux", reason="the address-space cap is measured from /proc")


def refusal(name, size):
    return (f"{name} describes a network beyond its memory budget: building it would allocate more than "
            rf"(\d+) bytes, the budget for a checkpoint of {size} bytes ")


# Each bomb is loaded in a fresh interpreter (a forked child of the test
# process would inherit thread pools it cannot use), by TorchUpscaler and by the
# checkpoint report, under an address-space cap of 1 GiB beyond the
# interpreter's after its imports.
BOMB_IMPORTS = f"""
import sys
sys.path.insert(0, {str(TESTS)!r})
from quorvel.upscale import convert
from quorvel.upscale.core.torch import TorchUpscaler
"""

BOMB_LOADS = """
path = {path!r}
data = open(path, "rb").read()
report = []
for load in (lambda: TorchUpscaler(model_bytes=data, device="cpu"), lambda: convert.check_torch_model(path)):
    try:
        load()
        report.append(["loaded", "", None])
    except Exception as error:
        context = error.__context__
        report.append([type(error).__name__, str(error), context and type(context).__name__])
"""


@linux_only
@pytest.mark.parametrize("kind", mk.BOMB_KINDS)
def test_checkpoints_describing_networks_beyond_their_bytes_are_refused(tmp_path, kind):
    """Each would take 0.6 to 3 GB: refused with at most the budget spent,
    by TorchUpscaler and by the checkpoint report alike."""
    data = mk.bomb_checkpoint(kind)
    path = tmp_path / "bomb.pth"
    path.write_bytes(data)
    size = len(data)
    result = capkit.run_capped(BOMB_LOADS.format(path=str(path)), BOMB_IMPORTS, timeout=300)
    assert result["error"] is None, result
    assert result["peak"] < 256 << 20  # the budget, with the interpreter's own share
    (error, message, _), (report_error, report_message, context) = result["report"]
    assert error == "ValueError", (error, message)
    match = re.match(refusal("the checkpoint given as model_bytes", size), message)
    assert match, message
    budget = int(match.group(1))
    assert size < budget < 256 << 20
    # The report turns every failure to load into its RuntimeError, the budget's ValueError its context.
    assert (report_error, context) == ("RuntimeError", "ValueError"), result["report"]
    assert re.match("Failed to load PyTorch model: " + refusal(f"the checkpoint '{path}'", size),
                    report_message), report_message


# spandrel's classes at their default sizes (SwinIR at its usual window of 8,
# which its default image size of 64 takes).
HONEST = {"Compact": {}, "ESRGAN": {}, "SwinIR": {"window_size": 8}, "HAT": {}, "DAT": {}, "OmniSR": {}}


@functools.lru_cache(maxsize=None)
def honest_state(name):
    torch.manual_seed(7)
    architecture = importlib.import_module(f"spandrel.architectures.{name}")
    return getattr(architecture, name)(**HONEST[name]).state_dict()


def saved(state, dtype):
    stream = io.BytesIO()
    torch.save({key: value.to(dtype) if value.is_floating_point() else value for key, value in state.items()},
               stream)
    return stream.getvalue()


@pytest.mark.filterwarnings("ignore:torch.meshgrid")
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16], ids=["float32", "float16"])
@pytest.mark.parametrize("name", HONEST)
def test_honest_checkpoints_of_spandrels_classes_load(name, dtype):
    """A float16 checkpoint builds a float32 network: twice its bytes, and
    more where blocks make masks and tables as they are built."""
    state = honest_state(name)
    upscaler = TorchUpscaler(model_bytes=saved(state, dtype), device="cpu")
    assert upscaler.architecture.id == name
    loaded = upscaler.model.model.state_dict()
    for key, value in state.items():
        torch.testing.assert_close(loaded[key].to(value.dtype), value.to(dtype).to(value.dtype), rtol=0, atol=0)


# The smallest published configuration of each architecture, and those whose
# loads come nearest their budget (GRL, whose size tables do not shrink with
# its width; SwinIR for denoising, with the masks of its 128-pixel image).
PUBLISHED = ("Real-ESRGAN x2plus", "Compact x2", "SPAN x2", "OmniSR x4", "RealPLKSR x4", "SwinIR light x4",
             "SwinIR-M denoising", "Swin2SR light x2", "HAT-S x4", "DAT-light x4", "DRCT x4", "ATD-light x4",
             "RGT-S x4", "CRAFT x4", "SCUNet", "SRFormer-light x4", "GRL-T x4", "GRL-S x4")


FRESH_EXTRA_LOAD = """
import publishedkit as pk
upscaler = TorchUpscaler(model_bytes=pk.checkpoint("SRFormer-light x4", torch.float16), device="cpu")
report = [upscaler.architecture.id]
"""


def test_an_extra_architecture_loads_before_the_converter_has_run():
    """In a fresh interpreter, where nothing has registered spandrel's extra
    architectures yet, TorchUpscaler registers them itself."""
    result = capkit.run_capped(FRESH_EXTRA_LOAD, "import sys, torch\n" f"sys.path.insert(0, {str(TESTS)!r})\n"
                               "from quorvel.upscale.core.torch import TorchUpscaler\n", timeout=300)
    assert result["error"] is None, result["message"]
    assert result["report"] == ["SRFormer"]


@pytest.mark.filterwarnings("ignore:torch.meshgrid")
@pytest.mark.parametrize("name", PUBLISHED)
def test_published_networks_load_within_their_budget(tmp_path, name):
    """In float16, where a checkpoint builds twice its bytes: as `.pth` by
    TorchUpscaler, with every weight as stored, and as `.safetensors` behind
    a `module.` prefix by the checkpoint report."""
    from quorvel.upscale import convert

    upscaler = TorchUpscaler(model_bytes=pk.checkpoint(name, torch.float16), device="cpu")
    loaded = upscaler.model.model.state_dict()
    for key, value in pk.state_dict(name).items():
        stored = value.to(torch.float16).to(value.dtype) if value.is_floating_point() else value
        if key in loaded:
            torch.testing.assert_close(loaded[key].to(value.dtype), stored, rtol=0, atol=0)
    path = tmp_path / "model.safetensors"
    path.write_bytes(pk.checkpoint(name, torch.float16, "module.", ".safetensors"))
    convert.check_torch_model(str(path))


@pytest.mark.filterwarnings("ignore:torch.meshgrid")
@pytest.mark.parametrize("wrapper", pk.WRAPPERS)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16], ids=str)
def test_the_network_nearest_its_budget_loads_every_way(tmp_path, dtype, wrapper):
    """GRL-T, whose tables take the most beside its bytes, in every element
    type and wrapper, by every road that reads its format."""
    from quorvel.upscale import convert

    data = pk.checkpoint("GRL-T x4", dtype, wrapper)
    path = tmp_path / "model.pth"
    path.write_bytes(data)
    assert TorchUpscaler(model_bytes=data, device="cpu").architecture.id == "GRL"
    assert TorchUpscaler(model_path=str(path), device="cpu").architecture.id == "GRL"
    convert.check_torch_model(str(path))
    if wrapper in ("bare", "module."):
        path = tmp_path / "model.safetensors"
        path.write_bytes(pk.checkpoint("GRL-T x4", dtype, wrapper, ".safetensors"))
        convert.check_torch_model(str(path))


THREADS = """
import threading
import modelkit
from spandrel import ModelLoader
from quorvel.upscale.core import torch as torch_mod

honest, bomb = open({path!r}, "rb").read(), modelkit.bomb_checkpoint("wide layer")

def load(data):
    try:
        TorchUpscaler(model_bytes=data, device="cpu")
        return ["loaded", ""]
    except Exception as error:
        return [type(error).__name__, str(error)]

alone = load(bomb)
# Both builds start together, each inside its own budget, and interleave.
start = threading.Barrier(2)

class Loader:
    def load_from_state_dict(self, state_dict):
        start.wait(timeout=60)
        return ModelLoader().load_from_state_dict(state_dict)

torch_mod.ModelLoader = Loader
results = {{}}
threads = [threading.Thread(target=lambda n=name, d=data: results.update({{n: load(d)}}))
           for name, data in (("honest", honest), ("bomb", bomb))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
report = [alone, results["honest"], results["bomb"]]
"""


@linux_only
def test_each_thread_keeps_its_own_count(tmp_path):
    """An honest checkpoint loads beside a bomb built at the same time in
    another thread, and the bomb is refused exactly as when it builds alone:
    neither count takes in the other thread's allocations."""
    path = tmp_path / "honest.pth"
    path.write_bytes(saved(honest_state("ESRGAN"), torch.float32))
    result = capkit.run_capped(THREADS.format(path=str(path)), BOMB_IMPORTS, timeout=300)
    assert result["error"] is None, result
    alone, honest, bomb = result["report"]
    assert alone[0] == "ValueError" and "beyond its memory budget" in alone[1], alone
    assert honest[0] == "loaded", honest
    assert bomb == alone
