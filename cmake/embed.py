"""Writes the C++ that embeds one source-tree file into an extension module.

Run by the build (cmake/embed.cmake), never by hand:

    embed.py kernel <file.cu> <header>           kernel text and its CPU twin
    embed.py data <file> <header> <source> <id>  a data file's bytes

Outputs are rewritten only when their content changes, so an edit that leaves
the generated C++ as it was recompiles nothing.
"""
import pathlib
import re
import sys

# MSVC caps one string literal near 16 KB and a concatenation of literals at
# 64 KB; kernel texts are split into pieces well under the first cap.
LITERAL_PIECE = 8000
LITERAL_TOTAL = 60000
# Data files are arrays of numbers instead: no literal limit applies to them.
BYTES_PER_LINE = 32


def write_if_changed(path, text):
    path = pathlib.Path(path)
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8", newline="\n")


def kernel_header(cu_file):
    code = pathlib.Path(cu_file).read_bytes().decode("utf-8")
    if len(code.encode("utf-8")) > LITERAL_TOTAL:
        raise SystemExit(f"{cu_file}: kernel texts are limited to {LITERAL_TOTAL} bytes (MSVC string limit)")
    if ")qvcu\"" in code:
        raise SystemExit(f"{cu_file}: the text contains the raw-string delimiter )qvcu\"")
    kernel = pathlib.Path(cu_file).name.split(".")[0]
    pieces = "".join(
        f'    R"qvcu({code[i:i + LITERAL_PIECE]})qvcu"\n' for i in range(0, len(code), LITERAL_PIECE)
    ) or '    ""\n'
    # Entry points are members of the twin struct, which cannot have C linkage;
    # unrolling hints mean nothing to the host compiler, which would warn.
    twin = code.replace('extern "C"', "")
    twin = re.sub(r"#pragma unroll[^\n]*", "", twin)
    line_file = pathlib.Path(cu_file).as_posix()
    return (
        f"// Generated from {line_file}; do not edit.\n#pragma once\n#include \"qv/plumbing/cuda_shim.h\"\n\n"
        f"namespace qv_kernels {{\n\ninline constexpr char {kernel}_code[] =\n{pieces};\n\n"
        '#include "qv/plumbing/cuda_math_names.h"\n'
        f"struct {kernel}_twin : ::qv::cuda::ThreadContext {{\n#line 1 \"{line_file}\"\n{twin}\n}};\n"
        '#include "qv/plumbing/cuda_math_names_end.h"\n\n}  // namespace qv_kernels\n'
    )


def data_files(path, header_name, ident):
    data = pathlib.Path(path).read_bytes()
    origin = pathlib.Path(path).as_posix()
    header = (
        f"// Generated from {origin}; do not edit.\n#pragma once\n\n#include <cstddef>\n\n"
        f"namespace qv_data {{\n\n// The bytes of {pathlib.Path(path).name}, exactly (no terminator added).\n"
        f"extern const unsigned char {ident}[];\ninline constexpr std::size_t {ident}_size = {len(data)};\n\n"
        "}  // namespace qv_data\n"
    )
    lines = [",".join(map(str, data[i:i + BYTES_PER_LINE])) + ",\n" for i in range(0, len(data), BYTES_PER_LINE)]
    source = (
        f"// Generated from {origin}; do not edit.\n#include \"{header_name}\"\n\n"
        f"namespace qv_data {{\n\nextern const unsigned char {ident}[{max(len(data), 1)}] = {{\n"
        + ("".join(lines) if data else "0,\n")
        + "};\n\n}  // namespace qv_data\n"
    )
    return header, source


def main(argv):
    if len(argv) == 3 and argv[0] == "kernel":
        write_if_changed(argv[2], kernel_header(argv[1]))
    elif len(argv) == 5 and argv[0] == "data":
        header, source = data_files(argv[1], pathlib.Path(argv[2]).name, argv[4])
        write_if_changed(argv[2], header)
        write_if_changed(argv[3], source)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
