import numpy as np
import pytest

from quorvel.draw import shape


def disc_reference(mask, cx, cy, r):
    """Pixels whose centre (x + 0.5, y + 0.5) lies within r of the grid point (cx, cy)."""
    h, w, _ = mask.shape
    y, x = np.mgrid[0:h, 0:w]
    inside = (2 * x + 1 - 2 * cx) ** 2 + (2 * y + 1 - 2 * cy) ** 2 <= 4 * r * r
    out = mask.copy()
    out[inside & (r > 0)] = 1.0
    return out


@pytest.fixture
def canvas(rng):
    # Random values show that uncovered pixels keep theirs.
    return rng.random((40, 50, 3), dtype=np.float32) * 0.5


@pytest.mark.parametrize(
    "cx, cy, r",
    [
        (25, 20, 10),
        (25, 20, 1),
        (0, 0, 7),
        (49, 39, 12),
        (-5, 20, 9),  # centre left of the image
        (25, 60, 25),  # centre below it
        (10, 10, 200),  # covers everything
        (25, 20, 0),
        (25, 20, -3),
    ],
)
def test_circle_covers_pixel_centres_within_the_radius(canvas, cx, cy, r):
    expected = disc_reference(canvas, cx, cy, r)
    shape.circle(canvas, cx, cy, r)
    np.testing.assert_array_equal(canvas, expected)


def test_circle_is_symmetric_and_fits_its_square():
    mask = np.zeros((30, 30, 3), np.float32)
    shape.circle(mask, 15, 15, 10)
    covered = mask[:, :, 0] == 1
    np.testing.assert_array_equal(covered, covered[::-1, :])
    np.testing.assert_array_equal(covered, covered[:, ::-1])
    np.testing.assert_array_equal(covered, covered.T)
    rows, cols = np.nonzero(covered)
    assert (rows.min(), rows.max(), cols.min(), cols.max()) == (5, 24, 5, 24)
    assert np.all(mask[covered] == 1.0)


@pytest.mark.parametrize(
    "corners, rows, cols",
    [
        ((5, 6, 20, 30), (6, 30), (5, 20)),
        ((20, 30, 5, 6), (6, 30), (5, 20)),  # reversed corners
        ((-10, -10, 5, 100), (0, 40), (0, 5)),  # clipped
        ((0, 0, 50, 40), (0, 40), (0, 50)),  # the whole image
        ((7, 3, 7, 30), (0, 0), (0, 0)),  # no width
        ((60, 3, 70, 30), (0, 0), (0, 0)),  # outside
    ],
)
def test_rectangle_covers_the_half_open_box(canvas, corners, rows, cols):
    expected = canvas.copy()
    expected[rows[0] : rows[1], cols[0] : cols[1]] = 1.0
    shape.rectangle(canvas, *corners)
    np.testing.assert_array_equal(canvas, expected)


def test_draws_into_strided_views(rng):
    base = np.zeros((40, 100, 3), np.float32)
    view = base[:, ::2]
    shape.circle(view, 20, 20, 8)
    shape.rectangle(view, 1, 2, 4, 5)
    expected = disc_reference(np.zeros((40, 50, 3), np.float32), 20, 20, 8)
    expected[2:5, 1:4] = 1.0
    np.testing.assert_array_equal(view, expected)
    assert not base[:, 1::2].any()


@pytest.mark.parametrize(
    "mask, args, error, match",
    [
        ([[[0.0, 0.0, 0.0]]], (0, 0, 1), TypeError, "NumPy or CuPy array, got list"),
        (np.zeros((5, 5, 3), np.float64), (0, 0, 1), ValueError, "float32 array, got float64"),
        (np.zeros((5, 5), np.float32), (0, 0, 1), ValueError, r"shape \(height, width, 3\), got shape \(5, 5\)"),
        (np.zeros((5, 5, 3), np.float32), (0.0, 0, 1), TypeError, "^Expected int, got float$"),
        (np.zeros((5, 5, 3), np.float32), (0, 0, True), TypeError, "^Expected int, got bool$"),
        (np.zeros((5, 5, 3), np.float32), (0, 2**40, 1), ValueError, "center_y must lie within"),
    ],
)
def test_circle_refuses_bad_arguments(mask, args, error, match):
    with pytest.raises(error, match=match):
        shape.circle(mask, *args)


def test_refuses_read_only_masks_and_non_int_corners():
    mask = np.zeros((5, 5, 3), np.float32)
    mask.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        shape.rectangle(mask, 0, 0, 3, 3)
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        shape.rectangle(np.zeros((5, 5, 3), np.float32), 0, 0, 3.0, 3)


@pytest.mark.gpu
def test_device_masks_match_host_masks():
    import cupy

    host = np.zeros((40, 50, 3), np.float32)
    device = cupy.asarray(host)
    for draw, args in [(shape.circle, (12, 14, 9)), (shape.rectangle, (30, 5, 45, 35)), (shape.circle, (49, 0, 6))]:
        draw(host, *args)
        draw(device, *args)
    np.testing.assert_array_equal(device.get(), host)
