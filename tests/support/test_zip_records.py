"""The zip record walk on archives too large to load: PyTorch's zip64 layout
(records past 4 GiB, a record of 4 GiB, 8-byte sizes in the data descriptors)
in a sparse file, read by a small program mapping it into memory."""
import os
import shutil
import struct
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest
import torch

HERE = Path(__file__).parent
SOURCE = HERE.parents[1] / "src" / "support"

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="needs a Unix C++ compiler driver and mmap")


@pytest.fixture(scope="module")
def walk(tmp_path_factory):
    cxx = shutil.which(sysconfig.get_config_var("CXX").split()[0] or "") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("walk") / "zip_records_check"
    build = subprocess.run([cxx, "-std=c++17", "-O1", "-I", str(SOURCE / "include"), str(HERE / "zip_records_check.cpp"),
                            str(SOURCE / "runtime" / "zip_records.cpp"), "-o", str(exe)], capture_output=True, text=True)
    assert build.returncode == 0, build.stderr

    def run(path):
        result = subprocess.run([str(exe), str(path)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stdout.strip()

    return run


@pytest.fixture(scope="module")
def beyond_4gib(tmp_path_factory):
    """torch.save's file of a 4 GiB tensor and a small one after it, written
    under skip_data (a sparse file: the tensor's bytes are never written)."""
    path = tmp_path_factory.mktemp("zip64") / "huge.pth"
    with torch.serialization.skip_data():
        torch.save({"w": torch.empty((1 << 30) + 16), "b": torch.empty(3)}, path)
    yield path
    path.unlink()


def test_torch_saves_zip64_layout_passes(walk, beyond_4gib):
    with zipfile.ZipFile(beyond_4gib) as archive:
        offsets = [info.header_offset for info in archive.infolist()]
    assert max(offsets) > 1 << 32  # the records after the tensor lie past 4 GiB
    assert walk(beyond_4gib) == "stored"


def test_a_zip64_descriptor_is_checked(walk, beyond_4gib, tmp_path):
    """The small record after the 4 GiB one has 8-byte sizes in its descriptor."""
    with zipfile.ZipFile(beyond_4gib) as archive:
        info = next(i for i in archive.infolist() if i.filename.endswith("/data/1"))
    copy = tmp_path / "copy.pth"
    subprocess.run(["cp", "--sparse=always", str(beyond_4gib), str(copy)], check=True)
    with open(copy, "r+b") as f:
        f.seek(info.header_offset + 26)
        name_length, extra_length = struct.unpack("<HH", f.read(4))
        f.seek(info.header_offset + 30 + name_length + extra_length + info.file_size + 16)
        f.write(struct.pack("<Q", 1 << 33))
    assert walk(copy) == ("refused: 'huge/data/1' declares 12 and 8589934592 bytes in its data descriptor where "
                          "the directory declares 12 and 12")
    copy.unlink()


def test_more_than_65535_records_pass(walk, tmp_path):
    """The entry count lies in the zip64 end record (the 16-bit one saturates)."""
    path = tmp_path / "many.zip"
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(70_000):
            archive.writestr(f"archive/data/{i}", b"\0\0\0\0")
    assert walk(path) == "stored"
    with open(path, "rb") as f:
        f.seek(-12, os.SEEK_END)
        assert struct.unpack("<H", f.read(2)) == (0xFFFF,)
