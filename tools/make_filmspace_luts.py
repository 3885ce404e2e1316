"""Generates the two Rec.709 lookup tables of quorvel.color.filmspace.

The tables hold the ACES 1.x output transform for SDR video (reference
rendering transform plus the Rec.709 output device transform, BT.1886 display
encoding) and its inverse, evaluated with OpenColorIO's built-in transforms.
Both are expressed in the module's shaper space: a table coordinate c stands
for the ACES2065-1 value exp(12.144 c) * 1.186e-3 - 1.5e-8.

  Log2_48_nits_Shaper.RRT.Rec.709.cube      input c, output Rec.709 code values
  InvRRT.Rec.709.Log2_48_nits_Shaper.cube   input Rec.709 code values, output c

Run from the repository root (needs the `tools` extra, PyOpenColorIO):

  python tools/make_filmspace_luts.py                 # writes both tables
  python tools/make_filmspace_luts.py --measure 33 48 65

--measure compares trilinear interpolation of tables of the given sizes with
OpenColorIO evaluated directly at random points and prints the errors; the
size written is chosen from those figures.
"""
from __future__ import annotations

import argparse
import pathlib

import numpy as np
import PyOpenColorIO as ocio

SIZE = 48
OUT_DIR = pathlib.Path(__file__).resolve().parent.parent / "src" / "quorvel" / "color" / "lut"
FORWARD_NAME = "Log2_48_nits_Shaper.RRT.Rec.709.cube"
INVERSE_NAME = "InvRRT.Rec.709.Log2_48_nits_Shaper.cube"

# The module's shaper: c = ln((aces - OFFSET) / SCALE) / RANGE.
SCALE = 10.0 ** -3.0 * 1.186
OFFSET = 10.0 ** -8.0 * -1.5
RANGE = 12.144

OUTPUT_TRANSFORM = (
    "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0",
    "DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709",
)


def shaper_to_aces(c: np.ndarray) -> np.ndarray:
    return np.exp(c * RANGE) * SCALE + OFFSET


def aces_to_shaper(aces: np.ndarray) -> np.ndarray:
    # Values at or below zero (out-of-gamut results of the inverse) take the
    # coordinate of zero, which the module's exponential maps back to 0.
    return np.log((np.maximum(aces, 0.0) - OFFSET) / SCALE) / RANGE


def output_transform(inverse: bool = False):
    """OpenColorIO's CPU processor: ACES2065-1 to Rec.709 code values, or back."""
    group = ocio.GroupTransform()
    for style in OUTPUT_TRANSFORM:
        group.appendTransform(ocio.BuiltinTransform(style))
    if inverse:
        group.setDirection(ocio.TRANSFORM_DIR_INVERSE)
    processor = ocio.Config.CreateRaw().getProcessor(group)
    cpu = processor.getOptimizedCPUProcessor(ocio.OPTIMIZATION_NONE)

    def apply(rgb: np.ndarray) -> np.ndarray:
        pixels = np.array(rgb, dtype=np.float32).reshape(-1, 3)
        cpu.applyRGB(pixels)
        return pixels.astype(np.float64).reshape(np.shape(rgb))

    return apply


def rec709_from_shaper(c: np.ndarray) -> np.ndarray:
    return output_transform()(shaper_to_aces(c))


def shaper_from_rec709(rec709: np.ndarray) -> np.ndarray:
    return aces_to_shaper(output_transform(inverse=True)(rec709))


def lattice(n: int) -> np.ndarray:
    """Grid points in table order: [r, g, b] -> (r, g, b) / (n - 1)."""
    axis = np.linspace(0.0, 1.0, n)
    return np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1)


def forward_table(n: int) -> np.ndarray:
    return rec709_from_shaper(lattice(n))


def inverse_table(n: int) -> np.ndarray:
    return shaper_from_rec709(lattice(n))


def write_cube(path: pathlib.Path, title: str, table: np.ndarray, comments: list[str]) -> None:
    """Writes a [r, g, b, channel] table as .cube text, red varying fastest."""
    n = table.shape[0]
    rows = table.transpose(2, 1, 0, 3).reshape(-1, 3)
    lines = [f"# {line}" for line in comments]
    lines += [f'TITLE "{title}"', f"LUT_3D_SIZE {n}", "DOMAIN_MIN 0.0 0.0 0.0", "DOMAIN_MAX 1.0 1.0 1.0"]
    body = "\n".join(f"{r:.6f} {g:.6f} {b:.6f}" for r, g, b in rows)
    path.write_text("\n".join(lines) + "\n" + body.replace("-0.000000", "0.000000") + "\n", newline="\n")


def trilinear(table: np.ndarray, points: np.ndarray) -> np.ndarray:
    """Trilinear interpolation of a [r, g, b, channel] table at points in 0..1."""
    n = table.shape[0]
    scaled = np.clip(points, 0.0, 1.0) * (n - 1)
    low = np.clip(np.floor(scaled), 0, n - 2).astype(int)
    t = scaled - low
    out = np.zeros(points.shape)
    for corner in np.ndindex(2, 2, 2):
        weight = np.ones(points.shape[:-1])
        for axis, bit in enumerate(corner):
            weight = weight * (t[..., axis] if bit else 1.0 - t[..., axis])
        out += weight[..., None] * table[low[..., 0] + corner[0], low[..., 1] + corner[1], low[..., 2] + corner[2]]
    return out


def measure(sizes: list[int], count: int = 200_000, seed: int = 0) -> None:
    """Prints interpolation errors against OpenColorIO at random points.

    Forward errors are in Rec.709 code values (1/255 is one 8-bit step), over
    the whole table and over the coordinates that ACES values in 0..1 reach
    (c <= 0.5548, the range the module's shaper gives after to_float32).
    Inverse errors are in shaper coordinates and, after the module's
    exponential and clip to 0..1, in ACES2065-1 values."""
    rng = np.random.default_rng(seed)
    points = rng.random((count, 3))
    working = points * (np.log((1.0 - OFFSET) / SCALE) / RANGE)
    exact = {
        "forward": rec709_from_shaper(points),
        "working": rec709_from_shaper(working),
        "inverse": shaper_from_rec709(points),
    }
    print(f"{'N':>4} {'forward max/mean':>20} {'working range max/mean':>24} "
          f"{'inverse c max/mean':>20} {'inverse ACES max/mean':>22} {'MB':>5}")
    for n in sizes:
        forward, inverse = forward_table(n), inverse_table(n)
        e_forward = np.abs(trilinear(forward, points) - exact["forward"])
        e_working = np.abs(trilinear(forward, working) - exact["working"])
        interpolated = trilinear(inverse, points)
        e_inverse = np.abs(interpolated - exact["inverse"])
        aces = lambda c: np.clip(shaper_to_aces(c), 0.0, 1.0)  # noqa: E731
        e_aces = np.abs(aces(interpolated) - aces(exact["inverse"]))
        megabytes = n ** 3 * 27 / 1e6
        print(f"{n:>4} {e_forward.max():>9.2e}/{e_forward.mean():.2e} {e_working.max():>13.2e}/{e_working.mean():.2e} "
              f"{e_inverse.max():>9.2e}/{e_inverse.mean():.2e} {e_aces.max():>11.2e}/{e_aces.mean():.2e} {megabytes:5.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=SIZE, help="table size N (default %(default)s)")
    parser.add_argument("--out", type=pathlib.Path, default=OUT_DIR, help="folder for the two tables")
    parser.add_argument("--measure", type=int, nargs="+", metavar="N", help="only print errors for these sizes")
    args = parser.parse_args()
    if args.measure:
        measure(args.measure)
        return
    source = [
        f"Generated by tools/make_filmspace_luts.py with OpenColorIO {ocio.__version__}:",
        " + ".join(OUTPUT_TRANSFORM) + ".",
        "Shaper coordinate c stands for ACES2065-1 exp(12.144 c) * 1.186e-3 - 1.5e-8.",
    ]
    args.out.mkdir(parents=True, exist_ok=True)
    write_cube(args.out / FORWARD_NAME, "ACES 1.x SDR video Rec.709 output transform from shaper space",
               forward_table(args.size), source)
    write_cube(args.out / INVERSE_NAME, "Inverse ACES 1.x SDR video Rec.709 output transform to shaper space",
               inverse_table(args.size), source)
    print(f"wrote {FORWARD_NAME} and {INVERSE_NAME} (N={args.size}) to {args.out}")


if __name__ == "__main__":
    main()
