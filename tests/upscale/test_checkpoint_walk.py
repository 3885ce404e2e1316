"""The package's own pass over a checkpoint's objects costs what the file's
bytes pay for: containers nested hundreds deep, one long key reused at every
level and one tensor referenced a million times load or are refused in a
fraction of a second and a few megabytes, by every road, while another thread
keeps running. A checkpoint that holds no dict is refused with a clear
error."""
import io
import sys

import capkit
import checkpointkit
import modelkit as mk
import pytest
import torch

from quorvel.upscale import convert
from quorvel.upscale.core.torch import TorchUpscaler

linux_only = pytest.mark.skipif(sys.platform != "linux", reason="the address-space cap is measured from /proc")

# Each road in turn, timed, while another thread notes the longest it waited
# to run again after a 1 ms sleep.
LOADS = """
path = {path!r}
waits, stop = [], threading.Event()

def ticker():
    last = time.monotonic()
    while not stop.is_set():
        time.sleep(0.001)
        now = time.monotonic()
        waits.append(now - last)
        last = now

report = []
for load in roads(path, open(path, "rb").read()):
    waits.clear()
    stop.clear()
    thread = threading.Thread(target=ticker)
    thread.start()
    start = time.monotonic()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            load()
        outcome = "loaded"
    except Exception as error:
        outcome = type(error).__name__
    seconds = time.monotonic() - start
    stop.set()
    thread.join()
    report.append([outcome, seconds, max(waits)])
"""


def _referenced_often():
    """A small network's weights beside one tensor referenced a million times."""
    stream = io.BytesIO()
    torch.save({"params": mk.tiny_state("NAFNet"), "refs": [torch.zeros(2)] * 1_000_000}, stream)
    return stream.getvalue()


# Each took hundreds of megabytes to gigabytes, or minutes, before: names of
# every object were joined from its keys, and each reference was walked again.
ROWS = {
    "2,000-character key through 200 dicts, 3,000 Nones": lambda: checkpointkit.nested_checkpoint(
        "dict", 200, 2000, 3000),
    "3,000-character key through 300 dicts, 5,000 Nones": lambda: checkpointkit.nested_checkpoint(
        "dict", 300, 3000, 5000),
    "3,000-character key through 300 mixed containers": lambda: checkpointkit.nested_checkpoint(
        "dict,list,tuple", 300, 3000, 5000),
    "900 dicts deep": lambda: checkpointkit.nested_checkpoint("dict", 900, 1000, 0),
    "900 lists deep": lambda: checkpointkit.nested_checkpoint("list", 900, 1000, 0),
    "900 tuples deep": lambda: checkpointkit.nested_checkpoint("tuple", 900, 1000, 0),
    "one tensor referenced a million times": _referenced_often,
}


@linux_only
@pytest.mark.parametrize("label", ROWS)
def test_nesting_and_sharing_cost_what_the_file_pays_for(tmp_path, label):
    data = ROWS[label]()
    path, honest = tmp_path / "shaped.pth", tmp_path / "honest.pth"
    path.write_bytes(data)
    torch.save(mk.tiny_state("NAFNet"), honest)
    result = capkit.run_capped(LOADS.format(path=str(path)), checkpointkit.ROADS.format(honest=str(honest)), timeout=300)
    assert result["error"] is None, result
    assert result["peak"] < (64 << 20) + 4 * len(data)
    # Nothing there is a network: spandrel finds no architecture (the
    # checkpoint report wraps its error in RuntimeError).
    unsupported = ["UnsupportedModelError"] * 2 + ["RuntimeError", "UnsupportedModelError"]
    expected = ["loaded"] * 4 if label.startswith("one tensor") else unsupported
    limit = 5 + len(data) / (1 << 20)  # the load's own time limit, in seconds
    assert [outcome for outcome, _, _ in result["report"]] == expected
    for _, seconds, longest_wait in result["report"]:
        assert seconds < limit + 1
        assert longest_wait < 0.5


TOP_LEVEL = {
    "a list": [torch.zeros(2)],
    "a tuple": (1, 2),
    "a tensor": torch.zeros(3),
    "an int": 5,
    "a str": "weights",
    "None": None,
}


@pytest.mark.parametrize("what", TOP_LEVEL)
def test_a_checkpoint_that_holds_no_dict_is_refused(tmp_path, what):
    stream = io.BytesIO()
    torch.save(TOP_LEVEL[what], stream)
    refusal = f"holds {what}, not a state dict"
    with pytest.raises(ValueError, match=f"^the checkpoint given as model_bytes {refusal}$"):
        TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")
    path = tmp_path / "model.pth"
    path.write_bytes(stream.getvalue())
    with pytest.raises(RuntimeError, match=f"^Failed to load PyTorch model: the checkpoint '{path}' {refusal}$") as caught:
        convert.check_torch_model(str(path))
    assert isinstance(caught.value.__context__, ValueError)


def test_a_tensor_is_named_by_the_keys_and_indices_that_lead_to_it():
    """Long keys are cut and deep names keep their first and last parts."""
    bad = torch.zeros(4).as_strided((4,), (0,))
    deep = bad
    for level in range(12):
        deep = {f"level{level}": [deep]}
    checkpoint = {"params": mk.tiny_state("NAFNet"), "k" * 300: {"x": [1, (2, bad)]}, "deep": deep}
    stream = io.BytesIO()
    torch.save(checkpoint, stream)
    with pytest.raises(ValueError, match=r"its tensor '" + "k" * 100 + r"\.\.\.\.x\[1\]\[1\]' repeats its data"):
        TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")
    del checkpoint["k" * 300]
    stream = io.BytesIO()
    torch.save(checkpoint, stream)
    with pytest.raises(ValueError, match=r"its tensor 'deep\.level11\[0\]\.level10 \.\.\. \.level1\[0\]\.level0\[0\]' "):
        TorchUpscaler(model_bytes=stream.getvalue(), device="cpu")
