"""A kernel's CPU twin run from C++ takes arguments checked against the kernel's signature when it compiles."""
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
KERNEL = 'extern "C" __global__ void scale_kernel(const float* in, float* out, int count, float factor) {\n' \
         "    int i = blockIdx.x * blockDim.x + threadIdx.x;\n" \
         "    if (i < count) out[i] = in[i] * factor;\n}\n"

CALL = """
#include "qv/plumbing/kernel.h"
#include "scale_kernel.cu.h"
void validate(const qv::KernelArgs&) {}
void launch(const float* in, float* out) {
    qv::LaunchShape shape;
    qv::TwinLaunch<&qv_kernels::scale_kernel_twin::scale_kernel> launch("scale_kernel", validate, shape, ARGS);
    launch.run(0, shape.blocks());
}
"""


def compiler():
    return shutil.which(sysconfig.get_config_var("CXX").split()[0] or "") or shutil.which("c++") or shutil.which("g++")


@pytest.fixture(scope="module")
def compile_call(tmp_path_factory):
    cxx = compiler()
    if cxx is None or sys.platform == "win32":
        pytest.skip("needs a Unix C++ compiler driver")
    nanobind = pytest.importorskip("nanobind")
    folder = tmp_path_factory.mktemp("twin")
    (folder / "scale_kernel.cu").write_text(KERNEL)
    subprocess.run([sys.executable, str(ROOT / "cmake" / "embed.py"), "kernel", str(folder / "scale_kernel.cu"),
                    str(folder / "scale_kernel.cu.h")], check=True)

    def compile_with(args):
        source = folder / "call.cpp"
        source.write_text(CALL.replace("ARGS", args))
        return subprocess.run([cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-I", str(folder),
                               "-I", str(ROOT / "src" / "support" / "include"), "-I", nanobind.include_dir(),
                               "-I", sysconfig.get_paths()["include"], str(source)], capture_output=True, text=True)

    return compile_with


def test_arguments_of_the_kernels_types_compile(compile_call):
    result = compile_call("qv::Span<const float>{in, 4}, qv::Span<float>{out, 4}, 4, 2.0f")
    assert result.returncode == 0, result.stderr
    # A writable buffer may serve a read-only parameter.
    assert compile_call("qv::Span<float>{out, 4}, qv::Span<float>{out, 4}, 4, 2.0f").returncode == 0


@pytest.mark.parametrize("args, message", [
    ("qv::Span<const float>{in, 4}, qv::Span<float>{out, 4}, 4, 2.0", "exactly its C type"),  # double for float
    ("qv::Span<const float>{in, 4}, qv::Span<float>{out, 4}, 4LL, 2.0f", "exactly its C type"),  # long long for int
    ("in, qv::Span<float>{out, 4}, 4, 2.0f", "takes a Span"),  # a bare pointer: no element count
    ("qv::Span<const float>{in, 4}, qv::Span<const float>{in, 4}, 4, 2.0f", "its element type"),  # read-only output
    ("qv::Span<const float>{in, 4}, qv::Span<float>{out, 4}, 4", "wrong number of kernel arguments"),
])
def test_arguments_that_do_not_fit_the_signature_do_not_compile(compile_call, args, message):
    result = compile_call(args)
    assert result.returncode != 0 and message in result.stderr
