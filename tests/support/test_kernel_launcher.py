"""Kernel objects check every launch before running the CPU twin."""
import numpy as np
import pytest

from quorvel.color import bgr

kernel = bgr.swap_channels_kernel


def launch(src, dst, pixels, elem_bytes=1, grid=None, block=(256, 1, 1)):
    grid = grid or ((pixels + 255) // 256 or 1,)
    kernel(grid, block, (src, dst, pixels, elem_bytes))


def test_attributes_match_the_code_constant():
    assert kernel.name == "swap_channels_kernel"
    assert kernel.code is bgr.swap_channels_kernel_code or kernel.code == bgr.swap_channels_kernel_code
    assert 'extern "C" __global__ void swap_channels_kernel' in kernel.code


def test_runs_the_kernel_text_on_the_cpu():
    src = np.arange(3 * 1000, dtype=np.uint8)
    dst = np.zeros_like(src)
    launch(src, dst, 1000)
    np.testing.assert_array_equal(dst.reshape(-1, 3), src.reshape(-1, 3)[:, ::-1])


def test_grid_larger_than_the_data_is_harmless():
    src = np.arange(30, dtype=np.uint8)
    dst = np.zeros_like(src)
    kernel((7, 2, 2), (64, 2, 1), (src, dst, 10, 1))
    np.testing.assert_array_equal(dst.reshape(-1, 3), src.reshape(-1, 3)[:, ::-1])


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((np.zeros(30, np.uint8), np.zeros(30, np.uint8), 11, 1), ValueError, "src holds 30 elements but 33"),
        ((np.zeros(33, np.uint8), np.zeros(30, np.uint8), 11, 1), ValueError, "dst holds 30"),
        ((np.zeros(30, np.uint8), np.zeros(30, np.uint8), -1, 1), ValueError, "pixels"),
        ((np.zeros(30, np.float32), np.zeros(30, np.uint8), 10, 1), ValueError, "must be a uint8 array"),
        ((np.zeros(60, np.uint8)[::2], np.zeros(30, np.uint8), 10, 1), ValueError, "C-contiguous"),
        ((np.zeros(30, np.uint8), np.zeros(30, np.uint8), 10.0, 1), TypeError, "must be an integer"),
        ((np.zeros(30, np.uint8), np.zeros(30, np.uint8), 2**40, 1), ValueError, "out of range"),
        (([0] * 30, np.zeros(30, np.uint8), 10, 1), TypeError, "NumPy or CuPy array"),
        ((np.zeros(30, np.uint8), np.zeros(30, np.uint8), 10), TypeError, "takes 4 kernel arguments"),
    ],
)
def test_refuses_bad_arguments(args, error, match):
    with pytest.raises(error, match=match):
        kernel((1,), (256,), args)


def test_refuses_read_only_output_and_bad_launch_shapes():
    src = np.zeros(30, np.uint8)
    dst = np.zeros(30, np.uint8)
    dst.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        kernel((1,), (256,), (src, dst, 10, 1))
    dst = np.zeros(30, np.uint8)
    for grid, block in [((0,), (1,)), ((1,), (2048,)), ((1, 1, 1, 1), (1,)), ((1, 70000), (1,))]:
        with pytest.raises(ValueError):
            kernel(grid, block, (src, dst, 10, 1))
    np.testing.assert_array_equal(dst, 0)
