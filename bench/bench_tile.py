"""Tiling and merging against the same steps written in NumPy (the tests'
transcription): a 1080p frame cut into 128-pixel tiles, upscaled x4 into
512-pixel tiles (170 of them) and merged back."""
import importlib.util
import pathlib

import numpy as np
from harness import SIZES, report, test_image

from quorvel.upscale import tile

STEPS_PATH = pathlib.Path(__file__).resolve().parents[1] / "tests" / "upscale" / "tile_steps.py"


def numpy_steps():
    spec = importlib.util.spec_from_file_location("tile_steps", STEPS_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def upscaled(count, size, seed=0):
    """Distinct tiles as a network returns them: float32, a little outside 0..1."""
    rng = np.random.default_rng(seed)
    return [(rng.random((size, size, 3), dtype=np.float32) * 1.2 - 0.1) for _ in range(count)]


def check_tiles(ours, peer):
    (tiles, shape), (peer_tiles, peer_shape) = ours, peer
    if shape != peer_shape or len(tiles) != len(peer_tiles):
        raise AssertionError("tile grids differ")
    if not all(np.array_equal(a, b) for a, b in zip(tiles, peer_tiles)):
        raise AssertionError("tiles differ")


def main():
    steps = numpy_steps()
    image = test_image("1080p")
    for tile_size in (128, 512):
        check_tiles(tile.tile_image(image, tile_size), steps.tile_image(image, tile_size))
        report(f"tile_image 1080p t{tile_size}", lambda: tile.tile_image(image, tile_size),
               lambda: steps.tile_image(image, tile_size), "numpy", check=False)
    image8 = test_image("1080p", "uint8")
    report("tile_image 1080p uint8 t128", lambda: tile.tile_image(image8), lambda: steps.tile_image(image8),
           "numpy", check=False)

    grid, padded_shape = tile.tile_image(image)
    tiles = upscaled(len(grid), 512)
    shape = (*SIZES["1080p"], 3)
    report(f"merge_tiles 1080p x4 {len(tiles)} tiles of 512", lambda: tile.merge_tiles(tiles, shape, padded_shape, 4),
           lambda: steps.merge_tiles(tiles, shape, padded_shape, 4), "numpy", exact=True, repeat=3)


if __name__ == "__main__":
    main()
