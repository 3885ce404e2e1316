import numpy as np
import pytest


def resize_launch(kernel, src, width, height, *extra, channels_last=False):
    """Runs a resize kernel into a NaN-filled destination; returns the destination.

    Resize kernels take (src, dst, width_in, height_in, width_out, height_out, ...): the
    channel count follows the sizes, or comes last when `channels_last` (Lanczos)."""
    h, w = src.shape[:2]
    channels = src.shape[2] if src.ndim == 3 else 1
    dst = np.full((height, width, channels), np.nan, np.float32)
    grid = ((width + 15) // 16, (height + 15) // 16)
    tail = (*extra, channels) if channels_last else (channels, *extra)
    kernel(grid, (16, 16), (src, dst, w, h, width, height, *tail))
    return dst


@pytest.fixture
def launch():
    return resize_launch


@pytest.fixture
def image(rng):
    """A (height, width, channels) float32 test image in [0, 1]."""

    def make(height, width, channels=3):
        return rng.random((height, width, channels), dtype=np.float32)

    return make
