"""Every file the package reads is opened once, without blocking, and the file
checked is the file read: a FIFO, a device, or a symlink flipped to one is a
ValueError at once, never a hang; a model file too large for protobuf is
refused by its size before any of it is read."""
import os
import struct

import cv2
import numpy as np
import onnx
import pytest

import capkit
import modelkit as mk
from quorvel.color.read_lut import read_lut
from quorvel.io.fileload import fileload
from quorvel.upscale.core.trt import TrtUpscaler

# Readers of image and table files: (the reader, the extension it expects).
FILE_READERS = {
    "fileload OpenCV": (lambda p: fileload(p), ".png"),
    "fileload OpenEXR": (lambda p: fileload(p), ".exr"),
    "fileload nvImageCodec": (lambda p: fileload(p, is_nvimgcodec=True), ".png"),
    "read_lut": (lambda p: read_lut(p), ".cube"),
}

NOT_FILES = {"FIFO without a writer": "a FIFO", "character device": "a character device"}


@pytest.mark.parametrize("kind", sorted(NOT_FILES))
@pytest.mark.parametrize("reader", sorted(FILE_READERS))
def test_files_that_are_not_regular_are_refused_at_once(tmp_path, reader, kind):
    read, extension = FILE_READERS[reader]
    path = tmp_path / ("input" + extension)
    if kind == "FIFO without a writer":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    with capkit.deadline(30), pytest.raises(ValueError, match=f"'{path}' is {NOT_FILES[kind]}, not a regular file"):
        read(str(path))


def test_image_files_are_decoded_from_the_bytes_read(tmp_path, monkeypatch):
    # Neither decoder is given the path: it cannot open the file again.
    path = tmp_path / "image.png"
    image = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    cv2.imwrite(str(path), image)
    monkeypatch.setattr(cv2, "imread", None)
    np.testing.assert_array_equal(fileload(str(path)), image)


RACE = """
import os, threading
from quorvel.upscale.core.onnx import OnnxUpscaler
"""

RACE_CALLS = """
link, targets = {link!r}, {targets!r}
stop = threading.Event()

def flip():
    while not stop.is_set():
        for target in targets:
            os.symlink(target, link + ".next")
            os.replace(link + ".next", link)

flipper = threading.Thread(target=flip)
flipper.start()
report = {{"ok": 0, "ValueError": 0}}
try:
    for _ in range(150):
        try:
            OnnxUpscaler(model_path=link)
            report["ok"] += 1
        except ValueError as e:
            assert "is a FIFO, not a regular file" in str(e), e
            report["ValueError"] += 1
finally:
    stop.set()
    flipper.join()
"""


def test_a_model_path_flipped_to_a_fifo_never_blocks(tmp_path):
    model, fifo = tmp_path / "model.onnx", tmp_path / "model.fifo"
    model.write_bytes(mk.upscaler_model(height=4, width=4))
    os.mkfifo(fifo)
    link = str(tmp_path / "link.onnx")
    os.symlink(model, link)
    result = capkit.run_capped(RACE_CALLS.format(link=link, targets=[str(model), str(fifo)]), RACE, timeout=300)
    assert result["error"] is None, result
    assert sum(result["report"].values()) == 150


# ---- model files larger than protobuf parses --------------------------------------------

READERS = """
from quorvel.face.enhancer import GFPGAN
from quorvel.face.swap import FaceSwap
from quorvel.upscale import convert
from quorvel.upscale.core.onnx import OnnxUpscaler
from quorvel.upscale.core.trt import TrtUpscaler
"""

# Each reader of a model file, called on `path` (Python source).
SPARSE_READERS = {
    "OnnxUpscaler": ("model.onnx", "OnnxUpscaler(model_path=path)"),
    "FaceSwap": ("model.onnx", "FaceSwap(model_path=path, device='cpu')"),
    "GFPGAN": ("model.onnx", "GFPGAN(path, providers=['CPUExecutionProvider'])"),
    "check_onnx_model": ("model.onnx", "convert.check_onnx_model(path)"),
    "onnx_to_trt_dynamic_shape": ("model.onnx", "convert.onnx_to_trt_dynamic_shape(path, path + '.engine')"),
    "TrtUpscaler": ("model.engine", "TrtUpscaler(model_path=path)"),
}

SPARSE_SIZE = 3 * capkit.GIB


@pytest.mark.parametrize("reader", sorted(SPARSE_READERS))
def test_model_files_over_2_gib_are_refused_before_they_are_read(tmp_path, reader):
    name, call = SPARSE_READERS[reader]
    path = tmp_path / name
    with open(path, "wb") as f:
        if name.endswith(".engine"):  # a container that claims and holds a 3 GB model
            f.write(b"QVTRTENG" + struct.pack("<IIQ", 1, 2, SPARSE_SIZE - 58) + b"{}")
        f.truncate(SPARSE_SIZE)  # sparse: it takes no room on the disk
    try:
        result = capkit.run_capped(f"path = {str(path)!r}\n{call}\n", READERS)
    finally:
        path.unlink()
    assert result["error"] == "ValueError", result
    assert f"'{path}' holds {SPARSE_SIZE} bytes, more than the 2147483647" in result["message"]


def test_engines_claiming_an_oversized_model_are_refused_by_the_claim(tmp_path, capsys):
    engine = mk.build_engine(mk.upscaler_model(height=4, width=4))
    claim = bytearray(engine)
    claim[16:24] = struct.pack("<Q", 1 << 31)  # the data does not hold it: the claim alone is refused
    path = tmp_path / "model.engine"
    path.write_bytes(bytes(claim))
    with pytest.raises(RuntimeError, match="^Failed to deserialize the TensorRT engine$"):
        TrtUpscaler(model_path=str(path))
    assert f"the engine's model is oversized ({1 << 31} bytes, more than the 2147483647" in capsys.readouterr().err


# Readers that bring a model file's external data into the model they parse.
DATA_READERS = {
    "GFPGAN": "GFPGAN(path, providers=['CPUExecutionProvider'])",
    "onnx_to_trt_dynamic_shape": "convert.onnx_to_trt_dynamic_shape(path, path + '.engine')",
    "onnx_to_trt_fixed_shape": "convert.onnx_to_trt_fixed_shape(path, path + '.engine', fixed_shape=(1, 3, 4, 4))",
}


CALLS = """
report = {}
for case, (reader, path) in cases.items():
    try:
        eval(readers[reader], globals(), {"path": path})
        report[case] = None
    except Exception as e:
        report[case] = [type(e).__name__, str(e)]
"""


def test_models_over_2_gib_with_their_external_data_are_refused_before_it_is_read(tmp_path):
    # Every case in one capped interpreter: a data file read would pass the cap.
    limit = (1 << 31) - 1
    cases, expected = {}, {}
    for claim in ("by its length", "by the file's size"):
        model, _ = mk.external_data_model(mk.upscaler_model(height=4, width=4), "w.bin")
        if claim == "by its length":
            proto = onnx.ModelProto.FromString(model)
            entry = proto.graph.initializer[0].external_data.add()
            entry.key, entry.value = "length", str(SPARSE_SIZE)
            model = proto.SerializeToString()
        folder = tmp_path / claim.replace(" ", "_").replace("'", "")
        folder.mkdir()
        (folder / "model.onnx").write_bytes(model)
        with open(folder / "w.bin", "wb") as f:
            f.truncate(SPARSE_SIZE)
        for reader in DATA_READERS:
            cases[f"{reader} {claim}"] = (reader, str(folder / "model.onnx"))
            expected[f"{reader} {claim}"] = (
                f"the model with its external data holds at least {len(model) + SPARSE_SIZE} bytes, more than "
                f"the {limit}" if claim == "by its length" else
                f"external data file '{folder / 'w.bin'}' holds {SPARSE_SIZE} bytes, more than the "
                f"{limit - len(model)}")
    try:
        result = capkit.run_capped(f"cases, readers = {cases!r}, {DATA_READERS!r}\n{CALLS}", READERS)
    finally:
        for folder in tmp_path.iterdir():
            (folder / "w.bin").unlink()
    assert result["error"] is None, result
    for case, (error, message) in result["report"].items():
        assert error == "ValueError" and message.startswith(expected[case]), (case, message)
    assert sorted(result["report"]) == sorted(cases)
    assert not list(tmp_path.glob("*/*.engine"))
