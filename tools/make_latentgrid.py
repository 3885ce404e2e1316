"""Writes the stored latent projection matrix of quorvel.face.latentgrid.

The face-swap networks take the source identity projected through a 512 x 512
float32 matrix that belongs with those networks. The package ships the
identity matrix in its place; this tool embeds a real one. The module keeps
the matrix as base64 text of a protocol-4 pickle of a little-endian, C-order
float32 (512, 512) NumPy array (1,398,320 characters); the build compiles
that text into the module.

Run from the repository root with NumPy 2, then rebuild the package:

  python tools/make_latentgrid.py MATRIX.npy

MATRIX.npy is read with allow_pickle=False and must hold a float32 array of
shape (512, 512) with finite values. The shipped placeholder is the identity:

  python -c "import numpy as np; np.save('eye.npy', np.eye(512, dtype=np.float32))"
  python tools/make_latentgrid.py eye.npy
"""
from __future__ import annotations

import argparse
import base64
import pathlib
import pickle
import sys

import numpy as np

SIDE = 512
DATA_BYTES = SIDE * SIDE * 4
STREAM_BYTES = 1_048_740
TEXT_CHARS = 1_398_320
# Where the element data sits in the stream: protocol header, the first
# frame (reconstruct call and array state up to the data), the bytes opcode.
DATA_OFFSET = 150
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT_FILE = ROOT / "src" / "core" / "face" / "latentgrid" / "data" / "latentgrid.b64"


def read_header(stream, path: pathlib.Path) -> tuple[tuple[int, ...], np.dtype]:
    """Shape and element type from a .npy header, read before any data so that a
    header claiming a huge or unfit array is refused without allocating it."""
    if stream.read(2) == b"PK":
        raise SystemExit(f"{path}: expected one array in .npy form, not an .npz archive")
    stream.seek(0)
    try:
        version = np.lib.format.read_magic(stream)
        read = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
        shape, _, dtype = read(stream)
    except ValueError as error:
        raise SystemExit(f"{path}: not a plain .npy array ({error})")
    return shape, dtype


def read_matrix(path: pathlib.Path) -> np.ndarray:
    with open(path, "rb") as stream:
        shape, dtype = read_header(stream, path)
        if dtype.hasobject:
            raise SystemExit(f"{path}: not a plain .npy array (it holds Python objects)")
        if shape != (SIDE, SIDE):
            raise SystemExit(f"{path}: expected shape ({SIDE}, {SIDE}), got {shape}")
        if dtype.kind != "f" or dtype.itemsize != 4:
            raise SystemExit(f"{path}: expected float32 values, got {dtype}")
        stream.seek(0)
        try:
            matrix = np.lib.format.read_array(stream, allow_pickle=False)
        except ValueError as error:
            raise SystemExit(f"{path}: not a plain .npy array ({error})")
    if not np.isfinite(matrix).all():
        raise SystemExit(f"{path}: the matrix holds NaN or infinite values")
    return np.ascontiguousarray(matrix, dtype="<f4")


def stored_text(matrix: np.ndarray) -> str:
    stream = pickle.dumps(matrix, protocol=4)
    data = matrix.tobytes()
    if (
        len(stream) != STREAM_BYTES
        or stream[DATA_OFFSET : DATA_OFFSET + DATA_BYTES] != data
        or b"numpy._core.multiarray" not in stream[:DATA_OFFSET]
    ):
        raise SystemExit(f"unexpected pickle layout from NumPy {np.__version__}; NumPy 2 is needed")
    text = base64.b64encode(stream).decode("ascii")
    assert len(text) == TEXT_CHARS
    return text


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("matrix", type=pathlib.Path, help="a float32 (512, 512) matrix in .npy form")
    parser.add_argument("--out", type=pathlib.Path, default=OUT_FILE, help=f"text file to write ({OUT_FILE})")
    args = parser.parse_args(argv)
    text = stored_text(read_matrix(args.matrix))
    args.out.write_text(text, encoding="ascii", newline="")
    print(f"wrote {args.out} ({len(text)} characters)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
