"""Containers nested deeper than torch.save writes are refused before PyTorch
unpickles them, by every road, in a fraction of a second and a few megabytes:
tuples as keys (whose hashing used to crash the process) and as values,
lists and dicts, built bottom up or filled through the memo after they were
placed, in either of PyTorch's formats. Wide shapes within the bound, and a
network beside metadata nested some hundreds deep, load as before."""
import io
import sys

import capkit
import checkpointkit as ck
import modelkit as mk
import pytest
import torch

linux_only = pytest.mark.skipif(sys.platform != "linux", reason="the address-space cap is measured from /proc")

# Each file by each road: its outcome and message, the processor time it
# took and the growth of the resident size at its peak.
LOADS = """
report = []
for path in {paths!r}:
    data = open(path, "rb").read()
    for load in roads(path, data):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = status("VmRSS")
        start = time.process_time()
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                load()
            outcome, message = "loaded", ""
        except Exception as error:
            outcome, message = type(error).__name__, str(error)
        report.append([outcome, message, time.process_time() - start, status("VmHWM") - base])
"""


def _run(tmp_path, files):
    """The LOADS report for `files` ({name: bytes}), per file: four rows."""
    paths = []
    for i, data in enumerate(files.values()):
        paths.append(str(tmp_path / f"shape{i}.pth"))
        (tmp_path / f"shape{i}.pth").write_bytes(data)
    honest = tmp_path / "honest.pth"
    torch.save(mk.tiny_state("NAFNet"), honest)
    result = capkit.run_capped(LOADS.format(paths=paths), ck.ROADS.format(honest=str(honest)), timeout=600)
    assert result["error"] is None, result
    rows = result["report"]
    return {name: rows[4 * i:4 * i + 4] for i, name in enumerate(files)}


DEEP = {
    "a tuple 200,000 deep as a key": lambda: ck.with_pickle(ck.deep_pickle("tuple key", 200_000)),
    "TUPLE1 8,400,000 deep": lambda: ck.with_pickle(ck.deep_pickle("TUPLE1", 8_400_000)),
    **{f"{shape} 100,000 deep": (lambda shape=shape: ck.with_pickle(ck.deep_pickle(shape, 100_000)))
       for shape in ["TUPLE2", "TUPLE3", "MARK TUPLE", "APPEND", "APPENDS", "SETITEM", "SETITEMS",
                     "lists filled later", "dicts filled later"]},
    "a tuple key in a record named DATA.PKL": lambda: ck.with_pickle(ck.deep_pickle("tuple key", 200_000), "DATA.PKL"),
    "a tuple key, older format": lambda: ck.legacy_checkpoint(ck.deep_pickle("tuple key", 200_000)),
    "lists filled later, older format": lambda: ck.legacy_checkpoint(ck.deep_pickle("lists filled later", 100_000)),
    "1,000 lists deep under the top dict": lambda: ck.with_pickle(ck.deep_pickle("APPEND", 1000)),
    # Lists that hold one another in a cycle count as a chain of them all.
    "a cycle of 1,000 lists": lambda: ck.with_pickle(ck.cycle_pickle(1000)),
    "a chain 200,000 deep through 200 pairs of lists that hold each other": lambda: ck.with_pickle(
        ck.hidden_chain_pickle(200, 990)),
}


@linux_only
def test_deep_nesting_is_refused_before_it_is_unpickled(tmp_path):
    files = {name: make() for name, make in DEEP.items()}
    for name, rows in _run(tmp_path, files).items():
        assert [row[0] for row in rows] == ["ValueError", "ValueError", "RuntimeError", "ValueError"], (name, rows)
        for outcome, message, seconds, peak in rows:
            assert "nests containers more than 1000 deep" in message, (name, message)
            assert seconds < 10, (name, seconds)
            assert peak < (64 << 20) + 8 * len(files[name]), (name, peak)


def _beside_weights(depth):
    """A small network's weights beside metadata nested `depth` lists deep, by torch.save."""
    meta = []
    for _ in range(depth):
        meta = [meta, "x"]
    stream = io.BytesIO()
    torch.save({"params": mk.tiny_state("NAFNet"), "meta": meta}, stream)
    return stream.getvalue()


WITHIN = {
    "999 lists deep under the top dict": lambda: ck.with_pickle(ck.deep_pickle("APPEND", 999)),
    "a cycle of 990 lists": lambda: ck.with_pickle(ck.cycle_pickle(990)),
    "a million 1-tuples side by side": lambda: ck.with_pickle(ck.in_dict(b"](" + b"N\x85" * 1_000_000 + b"e")),
    "a million empty lists side by side": lambda: ck.with_pickle(ck.in_dict(b"](" + b"]" * 1_000_000 + b"e")),
    "a million empty dicts side by side": lambda: ck.with_pickle(ck.in_dict(b"](" + b"}" * 1_000_000 + b"e")),
    "a network beside metadata 400 deep": lambda: _beside_weights(400),
}


@linux_only
def test_nesting_within_the_bound_loads(tmp_path):
    files = {name: make() for name, make in WITHIN.items()}
    unsupported = ["UnsupportedModelError"] * 2 + ["RuntimeError", "UnsupportedModelError"]
    for name, rows in _run(tmp_path, files).items():
        expected = ["loaded"] * 4 if "network" in name else unsupported
        assert [row[0] for row in rows] == expected, (name, rows)
        for outcome, message, seconds, peak in rows:
            assert seconds < 5 + len(files[name]) / (1 << 20), (name, seconds)
            assert peak < (64 << 20) + 50 * len(files[name]), (name, peak)
