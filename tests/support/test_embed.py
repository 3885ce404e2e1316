"""The build rule that embeds files: generated C++ holds the exact bytes, texts and kernels."""
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).parents[2]
SCRIPT = ROOT / "cmake" / "embed.py"
INCLUDE = ROOT / "src" / "support" / "include"

# Prints the embedded bytes back as they are, followed by the size constant.
CHECK = r"""
#include <cstdio>
#include "DATA_HEADER"
int main() {
    std::fwrite(qv_data::IDENT, 1, qv_data::IDENT_size, stdout);
    std::printf("|%zu", static_cast<std::size_t>(qv_data::IDENT_size));
    return 0;
}
"""


def compiler():
    return shutil.which(sysconfig.get_config_var("CXX").split()[0] or "") or shutil.which("c++") or shutil.which("g++")


def embed(*args):
    result = subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result


def run_embedded(tmp_path, payload, name):
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler")
    data = tmp_path / name
    data.write_bytes(payload)
    ident = "".join(c if c.isalnum() or c == "_" else "_" for c in name)
    header, source = tmp_path / "gen" / f"{name}.h", tmp_path / "gen" / f"{name}.cpp"
    embed("data", data, header, source, ident)
    main = tmp_path / "main.cpp"
    main.write_text(CHECK.replace("DATA_HEADER", str(header.as_posix())).replace("IDENT", ident))
    exe = tmp_path / "check"
    build = subprocess.run([cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", str(main), str(source), "-o", str(exe)],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    out = subprocess.run([str(exe)], capture_output=True, check=True).stdout
    body, _, size = out.rpartition(b"|")
    return body, int(size)


@pytest.mark.skipif(sys.platform == "win32", reason="needs a Unix C++ compiler driver")
@pytest.mark.parametrize("payload", [
    pytest.param(bytes(range(256)) * 3 + b"\0\r\n\"\\??=", id="every-byte-value"),
    pytest.param(b"", id="empty"),
    pytest.param(np.random.default_rng(7).integers(0, 256, 1 << 20, dtype=np.uint8).tobytes(), id="1MiB-binary"),
])
def test_data_file_bytes_come_back_exactly(tmp_path, payload):
    body, size = run_embedded(tmp_path, payload, "weights.bin")
    assert size == len(payload)
    assert body == payload


@pytest.mark.skipif(sys.platform == "win32", reason="needs a Unix C++ compiler driver")
def test_data_file_names_become_identifiers(tmp_path):
    body, size = run_embedded(tmp_path, b"QUJD\n", "latent-grid.b64")
    assert (body, size) == (b"QUJD\n", 5)


def test_outputs_are_rewritten_only_when_their_content_changes(tmp_path):
    data = tmp_path / "table.txt"
    data.write_text("one")
    header, source = tmp_path / "table.txt.h", tmp_path / "table.txt.cpp"
    embed("data", data, header, source, "table_txt")
    first = (header.stat().st_mtime_ns, source.stat().st_mtime_ns)
    embed("data", data, header, source, "table_txt")
    assert (header.stat().st_mtime_ns, source.stat().st_mtime_ns) == first
    data.write_text("two!")
    embed("data", data, header, source, "table_txt")
    assert "table_txt_size = 4;" in header.read_text()


def test_kernel_header_holds_the_text_in_pieces_and_its_twin(tmp_path):
    # Longer than one literal piece, with a pragma the host compiler must not see.
    body = "".join(f"    out[{i}] = {i}.0f;\n" for i in range(700))
    text = f'extern "C" __global__ void fill_kernel(float* out) {{\n#pragma unroll 4\n{body}}}\n'
    cu = tmp_path / "fill_kernel.cu"
    cu.write_text(text)
    header = tmp_path / "fill_kernel.cu.h"
    embed("kernel", cu, header)
    generated = header.read_text()
    assert generated.count('R"qvcu(') == -(-len(text) // 8000) > 1
    assert "struct fill_kernel_twin : ::qv::cuda::ThreadContext" in generated
    twin = generated.split("struct fill_kernel_twin")[1]
    assert 'extern "C"' not in twin and "#pragma unroll" not in twin
    cxx = compiler()
    if cxx is None or sys.platform == "win32":
        return
    check = tmp_path / "check.cpp"
    check.write_text(f'#include <cstring>\n#include "{header.as_posix()}"\n'
                     "int main() { return std::strlen(qv_kernels::fill_kernel_code) == " f"{len(text)} ? 0 : 1; }}\n")
    build = subprocess.run([cxx, "-std=c++17", "-I", str(INCLUDE), str(check), "-o", str(tmp_path / "c")],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    assert subprocess.run([str(tmp_path / "c")]).returncode == 0
