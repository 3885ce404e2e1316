"""The affine kernels of the companion modules: each against a float64 evaluation of its
filter on a zero-surrounded source, against OpenCV's warpAffine where it computes the same
thing, area averaging by its defining cases, and launches that do not fit refused."""
import time

import cv2
import numpy as np
import pytest

from quorvel.transform.interporation import area, bicubic, bilinear, mitchell, nearest

f32 = np.float32
MODULES = {"nearest": nearest, "bilinear": bilinear, "bicubic": bicubic, "area": area, "mitchell": mitchell}
MITCHELL = (f32(1 / 3), f32(1 / 3))


def affine_kernel(name):
    return getattr(MODULES[name], f"{name}_affine_kernel")


def warp(name, src, m, height, width, *extra):
    """Runs an affine kernel into a NaN-filled destination; returns the destination."""
    dst = np.full((height, width, 3), np.nan, np.float32)
    flat = np.asarray(m, np.float32).ravel()
    grid = ((width + 15) // 16, (height + 15) // 16)
    affine_kernel(name)(grid, (16, 16, 1), (src, dst, flat, src.shape[0], src.shape[1], height, width, *extra))
    return dst


# ---- reference: float32 source positions, as the kernels compute them, and float64 weights ----


def positions(m, height, width):
    m = np.asarray(m, np.float32).ravel()
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    return m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]


def keys_cubic(d, a=-0.75):
    d = np.abs(d)
    return np.where(d < 1, ((a + 2) * d - (a + 3)) * d * d + 1,
                    np.where(d < 2, ((a * d - 5 * a) * d + 8 * a) * d - 4 * a, 0.0))


def bc_filter(d, b, c):
    d = np.abs(d)
    near = ((12 - 9 * b - 6 * c) * d**3 + (-18 + 12 * b + 6 * c) * d**2 + (6 - 2 * b)) / 6
    far = ((-b - 6 * c) * d**3 + (6 * b + 30 * c) * d**2 + (-12 * b - 48 * c) * d + (8 * b + 24 * c)) / 6
    return np.where(d < 1, near, np.where(d < 2, far, 0.0))


def separable_reference(src, m, height, width, taps, weight):
    """Sum over the taps floor(p) + k, k in `taps`, of weight(p - tap) per axis; taps outside
    the source count as 0."""
    px, py = positions(m, height, width)
    ix, iy = np.floor(px).astype(np.int64), np.floor(py).astype(np.int64)
    out = np.zeros((height, width, 3))
    for j in taps:
        ty = iy + j
        wy = weight(py.astype(np.float64) - ty)
        for i in taps:
            tx = ix + i
            inside = (tx >= 0) & (tx < src.shape[1]) & (ty >= 0) & (ty < src.shape[0])
            values = src[np.clip(ty, 0, src.shape[0] - 1), np.clip(tx, 0, src.shape[1] - 1)].astype(np.float64)
            out += np.where(inside[..., None], values * (wy * weight(px.astype(np.float64) - tx))[..., None], 0.0)
    return out


def nearest_reference(src, m, height, width):
    """The pixel whose centre is nearest, halves up; the far edge itself still takes the last pixel."""
    px, py = positions(m, height, width)
    rx, ry = px + f32(0.5), py + f32(0.5)
    inside = (rx >= 0) & (rx <= src.shape[1]) & (ry >= 0) & (ry <= src.shape[0])
    ix = np.clip(np.floor(rx).astype(np.int64), 0, src.shape[1] - 1)
    iy = np.clip(np.floor(ry).astype(np.int64), 0, src.shape[0] - 1)
    return np.where(inside[..., None], src[iy, ix], 0.0)


REFERENCES = {
    "nearest": ((), nearest_reference),
    "bilinear": ((), lambda s, m, h, w: separable_reference(s, m, h, w, (0, 1), lambda d: np.maximum(0, 1 - np.abs(d)))),
    "bicubic": ((), lambda s, m, h, w: separable_reference(s, m, h, w, (-1, 0, 1, 2), keys_cubic)),
}
for label, (b, c) in {"mitchell": (1 / 3, 1 / 3), "catmull_rom": (0, 0.5), "b_spline": (1, 0)}.items():
    REFERENCES[label] = ((f32(b), f32(c)), lambda s, m, h, w, b=b, c=c: separable_reference(
        s, m, h, w, (-1, 0, 1, 2), lambda d: bc_filter(d, b, c)))

# Inverse matrices (destination pixel -> source point); each sends part of a 24 x 30
# destination outside the 23 x 29 source.
MATRICES = {
    "rotate and enlarge": [0.62 * np.cos(0.5), -0.62 * np.sin(0.5), 6.3, 0.62 * np.sin(0.5), 0.62 * np.cos(0.5), -2.7],
    "rotate and shrink": [1.7 * np.cos(-1.1), -1.7 * np.sin(-1.1), 9.0, 1.7 * np.sin(-1.1), 1.7 * np.cos(-1.1), 14.2],
    "shear": [1.1, 0.35, -4.25, -0.2, 0.9, 1.5],
    "shift past the edges": [1, 0, -3.4, 0, 1, 2.6],
}


@pytest.mark.parametrize("matrix", MATRICES)
@pytest.mark.parametrize("label", REFERENCES)
def test_follows_its_filter_on_a_zero_surrounded_source(label, matrix, rng):
    extra, reference = REFERENCES[label]
    name = "mitchell" if extra else label
    src = rng.random((23, 29, 3), dtype=np.float32)
    ours = warp(name, src, MATRICES[matrix], 24, 30, *extra)
    np.testing.assert_allclose(ours, reference(src, MATRICES[matrix], 24, 30), rtol=0, atol=2e-6)


def test_nearest_rounds_halves_up_and_keeps_the_far_edge():
    src = np.tile(np.arange(10, dtype=np.float32)[None, :, None], (4, 1, 3))
    columns = warp("nearest", src, [1, 0, 0.5, 0, 1, 0], 4, 12)[0, :, 0]
    np.testing.assert_array_equal(columns, [1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 0, 0])
    columns = warp("nearest", src, [1, 0, -0.5, 0, 1, 0], 4, 12)[0, :, 0]
    np.testing.assert_array_equal(columns, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 0])


# ---- OpenCV's warpAffine (inverse map, constant border 0) ----

OPENCV = {
    "nearest": ((), cv2.INTER_NEAREST),
    "bilinear": ((), cv2.INTER_LINEAR),
    "bicubic": ((), cv2.INTER_CUBIC),
    "mitchell": ((f32(0), f32(0.75)), cv2.INTER_CUBIC),  # B = 0, C = 0.75 is OpenCV's bicubic
}


def opencv_warp(src, m, height, width, flag):
    m = np.asarray(m, np.float32).astype(np.float64).reshape(2, 3)
    return cv2.warpAffine(src, m, (width, height), flags=flag | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_CONSTANT, borderValue=0)


@pytest.mark.parametrize("name", OPENCV)
def test_agrees_with_opencv_where_it_samples_exactly(name, rng):
    # Source points on multiples of 1/8 that are never halves: OpenCV's fixed-point
    # positions are then exact, and no rounding tie arises.
    extra, flag = OPENCV[name]
    src = rng.random((37, 45, 3), dtype=np.float32)
    m = [0.75, -0.25, 3.125, 0.25, 0.75, -2.375]
    ours = warp(name, src, m, 50, 60, *extra)
    np.testing.assert_allclose(ours, opencv_warp(src, m, 50, 60, flag), rtol=0, atol=1e-6)


@pytest.mark.parametrize("name", OPENCV)
def test_agrees_with_opencv_under_rotation(name):
    # A smooth source: OpenCV may quantise source points to 1/32 pixel, which moves a
    # value by at most the source's slope over 1/64 pixel per axis.
    extra, flag = OPENCV[name]
    y, x = np.mgrid[0:120, 0:160].astype(np.float32)
    src = 0.5 + 0.5 * np.stack([np.sin(x / 9), np.cos(y / 7), np.sin((x - y) / 11)], axis=-1)
    src = src.astype(np.float32)
    m = [1.3 * np.cos(0.4), -1.3 * np.sin(0.4), 20.2, 1.3 * np.sin(0.4), 1.3 * np.cos(0.4), -35.1]
    ours = warp(name, src, m, 110, 140, *extra)
    theirs = opencv_warp(src, m, 110, 140, flag)
    if name == "nearest":
        # Only points within a rounding step of a tie may take the other pixel.
        assert (ours != theirs).any(axis=-1).mean() < 0.005
    else:
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=0.01)


# ---- area averaging ----


def test_area_copies_under_the_identity_and_whole_turns(rng):
    src = rng.random((12, 17, 3), dtype=np.float32)
    np.testing.assert_array_equal(warp("area", src, [1, 0, 0, 0, 1, 0], 12, 17), src)
    # A quarter turn: destination (x, y) reads the source at (16 - y, x).
    turned = warp("area", src, [0, -1, 16, 1, 0, 0], 17, 12)
    np.testing.assert_array_equal(turned, np.rot90(src))


def test_area_of_a_shift_is_bilinear(rng):
    src = rng.random((12, 17, 3), dtype=np.float32)
    m = [1, 0, 0.3, 0, 1, -0.7]
    np.testing.assert_array_equal(warp("area", src, m, 12, 17), warp("bilinear", src, m, 12, 17))


@pytest.mark.parametrize("factor", [2, 3, 4])
def test_area_shrinking_by_a_whole_factor_is_the_block_mean(factor, rng):
    src = rng.random((12 * factor, 10 * factor, 3), dtype=np.float32)
    # Destination pixel x covers source pixels factor * x .. factor * x + factor - 1.
    offset = (factor - 1) / 2
    ours = warp("area", src, [factor, 0, offset, 0, factor, offset], 12, 10)
    blocks = src.reshape(12, factor, 10, factor, 3).mean(axis=(1, 3))
    np.testing.assert_allclose(ours, blocks, rtol=0, atol=1e-6)
    np.testing.assert_allclose(ours, cv2.resize(src, (10, 12), interpolation=cv2.INTER_AREA), rtol=0, atol=1e-6)


def test_area_averages_away_detail_finer_than_a_destination_pixel():
    # A one-pixel checkerboard, shrunk by 2.5 and turned: area averaging gives its mean,
    # single bilinear samples alias to values far from it.
    board = (np.indices((80, 80)).sum(axis=0) % 2).astype(np.float32)
    src = np.repeat(board[..., None], 3, axis=-1)
    m = [2.5 * np.cos(0.3), -2.5 * np.sin(0.3), 20, 2.5 * np.sin(0.3), 2.5 * np.cos(0.3), 10]
    averaged = warp("area", src, m, 12, 12)
    assert np.abs(averaged - 0.5).max() < 0.08
    assert np.abs(warp("bilinear", src, m, 12, 12) - 0.5).max() > 0.2


def test_area_counts_the_share_outside_the_source_as_black():
    src = np.ones((8, 8, 3), np.float32)
    # A 4x shrink: destination column 0 covers source columns -2 .. 1, half of it outside.
    out = warp("area", src, [4, 0, -0.5, 0, 4, 1.5], 2, 3)
    np.testing.assert_allclose(out[:, :, 0], [[0.5, 1, 0.5], [0.5, 1, 0.5]], rtol=1e-6)


def test_area_footprint_larger_than_the_source_costs_only_the_source(rng):
    src = rng.random((30, 40, 3), dtype=np.float32)
    start = time.perf_counter()
    # Each destination pixel spans 10^4 x 10^4 source pixels; pixel (0, 0) holds the source.
    out = warp("area", src, [1e4, 0, 5e3 - 0.5, 0, 1e4, 5e3 - 0.5], 64, 64)
    assert time.perf_counter() - start < 2
    np.testing.assert_allclose(out[0, 0], src.sum(axis=(0, 1)) / 1e8, rtol=1e-3)
    assert (out.reshape(-1, 3)[1:] == 0).all()


# ---- what the warp relies on from every kernel ----

EVERY = {"nearest": (), "bilinear": (), "bicubic": (), "area": (), "mitchell": MITCHELL}


@pytest.mark.parametrize("name", EVERY)
def test_writes_every_pixel_and_black_where_the_source_is_out_of_reach(name, rng):
    src = rng.random((20, 20, 3), dtype=np.float32)
    out = warp(name, src, [1, 0, -30, 0, 1, 0], 20, 40, *EVERY[name])
    assert np.isfinite(out).all()
    assert (out[:, :27] == 0).all() and (out[:, 33:] != 0).any(axis=-1).all()
    for bad in ([np.nan, 0, 0, 0, 1, 0], [1, 0, np.inf, 0, 1, 0], [1e30, 1e30, 0, 1e30, -1e30, 0]):
        out = warp(name, src, bad, 6, 7, *EVERY[name])
        # Only destination pixel (0, 0) may reach the source.
        assert np.isfinite(out).all() and (out.reshape(-1, 3)[1:] == 0).all()


@pytest.mark.parametrize("name", EVERY)
def test_flat_source_stays_flat_inside(name):
    src = np.empty((30, 30, 3), np.float32)
    src[...] = [0.25, 0.5, 0.75]
    m = [0.8 * np.cos(0.7), -0.8 * np.sin(0.7), 15, 0.8 * np.sin(0.7), 0.8 * np.cos(0.7), 2]
    out = warp(name, src, m, 12, 12, *EVERY[name])
    np.testing.assert_allclose(out, np.broadcast_to(src[0, 0], out.shape), rtol=1e-6)


@pytest.mark.parametrize("name", EVERY)
@pytest.mark.parametrize(
    "index, value, error, match",
    [
        (0, np.zeros((5, 6, 3), np.float32), ValueError, "source holds 90 elements but 360"),
        (1, np.zeros((3, 5, 3), np.float32), ValueError, "destination holds 45 elements but 84"),
        (2, np.zeros(5, np.float32), ValueError, "matrix holds 5 elements but 6"),
        (0, np.zeros((10, 12, 3), np.float64), ValueError, "must be a float32 array"),
        (0, np.zeros((10, 24, 3), np.float32)[:, ::2], ValueError, "C-contiguous"),
        (3, 0, ValueError, "input_height must lie in"),
        (6, -1, ValueError, "output_width must lie in"),
        (5, 2.0, TypeError, "must be an integer"),
    ],
)
def test_refuses_launches_that_do_not_fit_their_buffers(name, index, value, error, match):
    args = [np.zeros((10, 12, 3), np.float32), np.zeros((4, 7, 3), np.float32), np.zeros(6, np.float32),
            10, 12, 4, 7, *EVERY[name]]
    args[index] = value
    dst = args[1]
    before = dst.copy()
    with pytest.raises(error, match=match):
        affine_kernel(name)((1, 1), (16, 16), tuple(args))
    np.testing.assert_array_equal(dst, before)


@pytest.mark.parametrize("name", MODULES)
def test_module_carries_both_kernels_with_their_texts(name):
    module = MODULES[name]
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "cp", f"{name}_kernel_code", f"{name}_kernel", f"{name}_affine_kernel_code", f"{name}_affine_kernel"]
    kernel = affine_kernel(name)
    assert kernel.name == f"{name}_affine_kernel"
    assert kernel.code == getattr(module, f"{name}_affine_kernel_code")
    assert f'extern "C" __global__ void {name}_affine_kernel(' in kernel.code
