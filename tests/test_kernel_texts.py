"""Every kernel text the package carries compiles with the CUDA toolkit."""
import importlib
import pkgutil
import shutil
import subprocess
from pathlib import Path

import pytest

import quorvel


def kernel_texts():
    texts = []
    for info in pkgutil.walk_packages(quorvel.__path__, "quorvel."):
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if name.endswith("_code") and isinstance(value, str):
                texts.append(pytest.param(value, id=f"{info.name}.{name}"))
    return texts


def find_nvcc():
    return shutil.which("nvcc") or next(
        (str(p) for p in sorted(Path("/usr/local").glob("cuda*/bin/nvcc"))), None
    )


@pytest.mark.parametrize("code", kernel_texts())
def test_kernel_text_compiles_for_gpu(code, tmp_path):
    nvcc = find_nvcc()
    if nvcc is None:
        pytest.skip("CUDA toolkit not installed")
    source = tmp_path / "kernel.cu"
    source.write_text(code)
    result = subprocess.run(
        [nvcc, "-arch=sm_75", "-ptx", "-Werror=all-warnings", str(source), "-o", str(tmp_path / "k.ptx")],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr


def test_kernel_texts_found():
    names = {p.id for p in kernel_texts()}
    assert "quorvel.color.bgr.swap_channels_kernel_code" in names
