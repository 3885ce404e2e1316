"""The CPU kernel path's inline CUDA math agrees with the C library bit for bit."""
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

HERE = Path(__file__).parent
INCLUDE = HERE.parents[1] / "src" / "support" / "include"


def compiler():
    return shutil.which(sysconfig.get_config_var("CXX").split()[0] or "") or shutil.which("c++") or shutil.which("g++")


@pytest.mark.skipif(sys.platform == "win32", reason="needs a Unix C++ compiler driver")
def test_inline_math_matches_the_c_library(tmp_path):
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path / "check"
    build = subprocess.run(
        [cxx, "-std=c++17", "-O2", "-ffp-contract=off", "-I", str(INCLUDE), str(HERE / "cuda_math_check.cpp"), "-o", str(exe)],
        capture_output=True, text=True,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
