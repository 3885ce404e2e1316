import numpy as np
import pytest

from quorvel.draw import mask as mask_module
from quorvel.draw import shape
from quorvel.filter import gaussian
from quorvel.transform import resize as resize_module

create_rounded_mask = mask_module.create_rounded_mask


def rounded_rectangle(h, w, left, top, right, bottom, r):
    """The drawing as pixel sets: two bands and four discs (pixel centres within r of a corner centre)."""
    y, x = np.mgrid[0:h, 0:w]
    inside = ((x >= left) & (x < right) & (y >= top + r) & (y < bottom - r)) | (
        (x >= left + r) & (x < right - r) & (y >= top) & (y < bottom)
    )
    for cx, cy in [(left + r, top + r), (right - r, top + r), (left + r, bottom - r), (right - r, bottom - r)]:
        inside |= ((2 * x + 1 - 2 * cx) ** 2 + (2 * y + 1 - 2 * cy) ** 2 <= 4 * r * r) & (r > 0)
    return np.repeat(inside[:, :, None], 3, axis=2).astype(np.float32)


@pytest.fixture
def calls(monkeypatch):
    """Records the drawing calls while still drawing."""
    seen = []

    def recorder(name, draw):
        def record(mask, *args):
            seen.append((name, args))
            seen.append(("mask", mask))
            return draw(mask, *args)

        return record

    monkeypatch.setattr(mask_module, "circle", recorder("circle", shape.circle))
    monkeypatch.setattr(mask_module, "rectangle", recorder("rectangle", shape.rectangle))
    return seen


def test_default_mask_is_symmetric_with_equal_margins():
    result = create_rounded_mask()
    assert result.shape == (512, 512, 3) and result.dtype == np.float32
    np.testing.assert_array_equal(result, rounded_rectangle(512, 512, 51, 51, 461, 461, 51))
    plane = result[:, :, 0]
    for mirrored in (plane[::-1], plane[:, ::-1], plane.T):
        np.testing.assert_array_equal(plane, mirrored)
    rows = np.nonzero(plane.any(axis=1))[0]
    assert (rows[0], 511 - rows[-1]) == (51, 51)
    assert plane[51, 51] == 0 and plane[51, 102] == 1 and plane[256, 51] == 1


@pytest.mark.parametrize(
    "kwargs, radius, centres, bands",
    [
        ({}, 51, [(102, 102), (410, 102), (102, 410), (410, 410)], [(51, 102, 461, 410), (102, 51, 410, 461)]),
        (
            {"dsize": (256, 512)},
            25,
            [(76, 50), (436, 50), (76, 206), (436, 206)],
            [(51, 50, 461, 206), (76, 25, 436, 231)],
        ),
        (
            {"density": 2},
            102,
            [(204, 204), (820, 204), (204, 820), (820, 820)],
            [(102, 204, 922, 820), (204, 102, 820, 922)],
        ),
        (
            {"dsize": (100, 80), "mask_offsets": (0.05, 0.2, 0.15, 0.0), "radius_ratio": 0.33},
            26,
            [(42, 31), (54, 31), (42, 59), (54, 59)],
            [(16, 31, 80, 59), (42, 5, 54, 85)],
        ),
        ({"radius_ratio": 0}, 0, [(51, 51), (461, 51), (51, 461), (461, 461)], [(51, 51, 461, 461)] * 2),
    ],
)
def test_draws_four_discs_and_two_bands(calls, kwargs, radius, centres, bands):
    create_rounded_mask(**kwargs)
    drawn = [args for name, args in calls if name in ("circle", "rectangle")]
    assert drawn == [(cx, cy, radius) for cx, cy in centres] + bands
    assert all(type(v) is int for args in drawn for v in args)
    masks = [m for name, m in calls if name == "mask"]
    assert all(m is masks[0] for m in masks)
    assert masks[0].dtype == np.float32 and masks[0].shape[2] == 3


def test_density_one_without_blur_returns_the_drawn_mask(calls):
    result = create_rounded_mask(dsize=(64, 48))
    assert result is calls[1][1]


def test_density_draws_larger_and_averages_areas_down(monkeypatch):
    seen = []

    def recording_resize(src, dsize, interpolation):
        seen.append((src.shape, dsize, interpolation))
        return resize_module.resize(src, dsize, interpolation=interpolation)

    monkeypatch.setattr(mask_module, "resize", recording_resize)
    result = create_rounded_mask(dsize=(256, 512), density=2)
    assert seen == [((512, 1024, 3), (512, 256), resize_module.INTER_AUTO)]
    big = rounded_rectangle(512, 1024, 102, 51, 922, 461, 51)
    expected = big.reshape(256, 2, 512, 2, 3).mean(axis=(1, 3))
    assert result.shape == (256, 512, 3) and result.dtype == np.float32
    np.testing.assert_allclose(result, expected, rtol=0, atol=1e-6)
    assert np.any((result > 0) & (result < 1))
    np.testing.assert_array_equal(result, result[::-1, ::-1])


def test_blur_feathers_the_mask():
    sharp = create_rounded_mask(dsize=(120, 90))
    for blur_size, sigma in [(5, 2.0), (8, 3)]:
        np.testing.assert_array_equal(
            create_rounded_mask(dsize=(120, 90), blur_size=blur_size, sigma=sigma),
            gaussian.gaussian_blur(sharp, blur_size, float(sigma)),
        )
    np.testing.assert_array_equal(create_rounded_mask(dsize=(120, 90), blur_size=-3, sigma=0), sharp)


def test_corner_centres_may_pass_each_other():
    result = create_rounded_mask(dsize=(64, 64), radius_ratio=0.45)
    plane = result[:, :, 0]
    assert plane.any()
    np.testing.assert_array_equal(plane, plane[::-1, ::-1])
    np.testing.assert_array_equal(plane, plane.T)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"dsize": [512, 512]}, TypeError, "Argument 'dsize' has incorrect type (expected tuple, got list)"),
        ({"dsize": None}, TypeError, "Argument 'dsize' has incorrect type (expected tuple, got NoneType)"),
        (
            {"mask_offsets": [0.1] * 4},
            TypeError,
            "Argument 'mask_offsets' has incorrect type (expected tuple, got list)",
        ),
        ({"density": 2.0}, TypeError, "Argument 'density' has incorrect type (expected int, got float)"),
        ({"blur_size": True}, TypeError, "Argument 'blur_size' has incorrect type (expected int, got bool)"),
        ({"radius_ratio": "0.1"}, TypeError, "must be real number, not str"),
        ({"sigma": None, "dsize": [1, 2]}, TypeError, "must be real number, not NoneType"),
        ({"dsize": (1, 2, 3)}, ValueError, "too many values to unpack (expected 2)"),
        ({"dsize": (5,)}, ValueError, "need more than 1 value to unpack"),
        ({"dsize": ()}, ValueError, "need more than 0 values to unpack"),
        ({"blur_size": 3, "sigma": 0}, ValueError, "Sigma must be positive"),
        ({"mask_offsets": (0.1, 0.1)}, IndexError, "tuple index out of range"),
    ],
)
def test_refuses_bad_arguments(kwargs, error, message):
    with pytest.raises(error) as info:
        create_rounded_mask(**kwargs)
    assert str(info.value) == message


def test_module_surface():
    names = [n for n in vars(mask_module) if not n.startswith("__")]
    assert names == ["cp", "gaussian_blur", "INTER_AUTO", "resize", "circle", "rectangle", "create_rounded_mask"]
    assert mask_module.gaussian_blur is gaussian.gaussian_blur and mask_module.resize is resize_module.resize
    f = create_rounded_mask
    assert f.__doc__.splitlines()[0] == "Create a rounded rectangle mask with anti-aliasing and optional blurring."
    assert f.__defaults__ == ((512, 512), (0.1, 0.1, 0.1, 0.1), 0.1, 1, 0, 1.0)
    assert f.__annotations__ == {
        "dsize": "tuple",
        "mask_offsets": "tuple",
        "radius_ratio": "float",
        "density": "int",
        "blur_size": "int",
        "sigma": "float",
        "return": "cp.ndarray",
    }
    with pytest.raises(TypeError, match=r"^create_rounded_mask\(\) got an unexpected keyword argument 'size'$"):
        f(size=(5, 5))
