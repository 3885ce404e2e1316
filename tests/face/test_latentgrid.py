import base64
import importlib.util
import io
import pathlib
import pickle
import types

import numpy as np
import pytest

from quorvel.face import latentgrid

ROOT = pathlib.Path(__file__).resolve().parents[2]
STORED = ROOT / "src" / "core" / "face" / "latentgrid" / "data" / "latentgrid.b64"
TOOL = ROOT / "tools" / "make_latentgrid.py"


def load_tool():
    spec = importlib.util.spec_from_file_location("make_latentgrid", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_stored_text_is_base64_of_the_pickled_array():
    text = STORED.read_text(encoding="ascii")
    assert len(text) == 1_398_320 and "\n" not in text and not text.endswith("=")
    stream = base64.b64decode(text, validate=True)
    assert len(stream) == 1_048_740 and stream[:2] == b"\x80\x04"
    # Our own data file: unpickling it here checks the loader against the stream's meaning.
    expected = pickle.loads(stream)
    loaded = latentgrid.load_latentgrid()
    assert loaded.dtype == expected.dtype and loaded.shape == expected.shape
    np.testing.assert_array_equal(loaded, expected)


def test_each_call_returns_a_new_float32_array():
    first, second = latentgrid.load_latentgrid(), latentgrid.load_latentgrid()
    for matrix in (first, second):
        assert type(matrix) is np.ndarray and matrix.shape == (512, 512)
        assert matrix.dtype == np.dtype("<f4") and matrix.flags.c_contiguous and matrix.flags.writeable
    assert first is not second and not np.shares_memory(first, second)
    first[0, 0] = 42.0
    assert latentgrid.load_latentgrid()[0, 0] == second[0, 0]


def test_placeholder_is_the_identity():
    np.testing.assert_array_equal(latentgrid.load_latentgrid(), np.eye(512, dtype=np.float32))


def test_module_surface():
    names = [n for n in vars(latentgrid) if not n.startswith("__") or n == "__test__"]
    assert names == ["base64", "pickle", "load_latentgrid", "__test__"]
    assert latentgrid.__test__ == {}
    assert latentgrid.load_latentgrid.__doc__ is None and latentgrid.load_latentgrid.__annotations__ == {}
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        latentgrid.load_latentgrid(0)


class Boom:
    def __reduce__(self):
        return (exec, ("raise SystemExit('unpickled')",))


@pytest.mark.parametrize(
    "stream",
    [
        pickle.dumps(np.eye(512), protocol=4),  # float64
        pickle.dumps(np.eye(512, dtype=np.float32), protocol=5),
        pickle.dumps(np.eye(512, dtype=np.float32).T, protocol=4),  # Fortran order
        pickle.dumps(Boom(), protocol=4),
        b"",
    ],
)
def test_streams_of_another_layout_are_refused_without_running_them(monkeypatch, stream):
    fake = types.SimpleNamespace(b64decode=lambda text: stream)
    monkeypatch.setattr(latentgrid, "base64", fake)
    with pytest.raises(RuntimeError, match=r"not a float32 \(512, 512\) array"):
        latentgrid.load_latentgrid()


def test_generator_embeds_a_matrix(tmp_path, rng):
    tool = load_tool()
    matrix = rng.standard_normal((512, 512)).astype(np.float32)
    np.save(tmp_path / "m.npy", matrix.astype(">f4"))
    out = tmp_path / "latentgrid.b64"
    assert tool.main([str(tmp_path / "m.npy"), "--out", str(out)]) == 0
    stream = base64.b64decode(out.read_text(encoding="ascii"))
    assert len(stream) == 1_048_740
    np.testing.assert_array_equal(pickle.loads(stream), matrix)


@pytest.mark.parametrize(
    "value, message",
    [
        (np.eye(512), "expected float32 values"),
        (np.eye(256, dtype=np.float32), "expected shape (512, 512)"),
        (np.full((512, 512), np.nan, np.float32), "NaN or infinite"),
        (np.array([{"a": 1}], dtype=object), "not a plain .npy array"),
    ],
)
def test_generator_refuses_unfit_matrices(tmp_path, value, message):
    tool = load_tool()
    np.save(tmp_path / "m.npy", value, allow_pickle=True)
    out = tmp_path / "out.b64"
    with pytest.raises(SystemExit) as info:
        tool.main([str(tmp_path / "m.npy"), "--out", str(out)])
    assert message in str(info.value) and not out.exists()


@pytest.mark.parametrize(
    "header, message",
    [
        ({"descr": "<f4", "fortran_order": False, "shape": (10**9, 10**9)},
         "expected shape (512, 512), got (1000000000, 1000000000)"),
        ({"descr": "<f4", "fortran_order": False, "shape": (2**62, 2)}, "expected shape (512, 512)"),
        ({"descr": "<f8", "fortran_order": False, "shape": (512, 512)}, "expected float32 values, got float64"),
    ],
)
def test_generator_reads_the_header_before_the_data(tmp_path, header, message):
    """A header claiming an array far larger than the file is refused before any data is read."""
    tool = load_tool()
    stream = io.BytesIO()
    np.lib.format.write_array_header_1_0(stream, header)
    (tmp_path / "m.npy").write_bytes(stream.getvalue() + bytes(64))
    out = tmp_path / "out.b64"
    with pytest.raises(SystemExit) as info:
        tool.main([str(tmp_path / "m.npy"), "--out", str(out)])
    assert message in str(info.value) and not out.exists()
