import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

from quorvel.color import hsv


def hue_distance(a, b):
    """Distance between hues given as fractions of a turn (0 and 1 are the same hue)."""
    d = np.abs(a - b) % 1.0
    return np.minimum(d, 1.0 - d)


@pytest.fixture
def rgb(rng):
    # Components kept away from 0 so that OpenCV's epsilon in max / (max + eps) stays negligible.
    return rng.uniform(0.05, 1.0, (41, 57, 3)).astype(np.float32)


def test_rgb_to_hsv_matches_opencv(rgb):
    before = rgb.copy()
    result = hsv.rgb_to_hsv(rgb)
    assert result.dtype == np.float32 and result.shape == rgb.shape and result.flags.c_contiguous
    reference = cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV)  # hue in degrees
    # OpenCV divides by (max - min + FLT_EPSILON): a few 1e-6 of a turn on small spreads.
    assert hue_distance(result[..., 0], reference[..., 0] / 360).max() < 5e-6
    np.testing.assert_allclose(result[..., 1:], reference[..., 1:], rtol=0, atol=1e-6)
    np.testing.assert_array_equal(rgb, before)


def test_hsv_to_rgb_matches_opencv(rgb):
    result = hsv.hsv_to_rgb(rgb)
    reference = cv2.cvtColor(rgb * np.float32([360, 1, 1]), cv2.COLOR_HSV2RGB)
    np.testing.assert_allclose(result, reference, rtol=0, atol=2e-6)


def float32_rgb_to_hsv(rgb):
    """The kernel's steps in float32 array operations."""
    r, g, b = np.moveaxis(rgb, -1, 0)
    maxc, minc = np.fmax(r, np.fmax(g, b)), np.fmin(r, np.fmin(g, b))
    delta = maxc - minc
    with np.errstate(divide="ignore", invalid="ignore"):
        s = np.where(maxc == 0, np.float32(0), delta / maxc)
        h = np.where(r == maxc, (g - b) / delta, np.where(g == maxc, 2 + (b - r) / delta, 4 + (r - g) / delta))
    h = np.where(delta > 0, h * 60, np.float32(0))
    return np.stack([np.where(h < 0, h + 360, h) / 360, s, maxc], axis=-1)


def float32_hsv_to_rgb(image):
    h, s, v = np.moveaxis(image, -1, 0)
    c = v * s
    h = np.fmod(h * 360, np.float32(360))
    h_prime = np.where(h < 0, h + 360, h) / 60
    x = c * (1 - np.abs(np.fmod(h_prime, np.float32(2)) - 1))
    zero = np.zeros_like(c)
    rows = [(c, x, zero), (x, c, zero), (zero, c, x), (zero, x, c), (x, zero, c), (c, zero, x)]
    sectors = [(k <= h_prime) & (h_prime < k + 1) for k in range(6)]
    channels = [np.select(sectors, [row[i] for row in rows], zero) for i in range(3)]
    return np.stack(channels, axis=-1) + (v - c)[..., None]


def test_kernels_give_the_float32_steps_bit_for_bit(rng):
    # Straight into the kernels: out-of-range and NaN values are not clipped there.
    hues = np.concatenate([np.arange(-13, 14) / 6, rng.uniform(-3, 3, 200), [np.nan, 1e-30, -1e-30, 1e9]])
    image = np.stack([hues, rng.uniform(-0.2, 1.2, hues.size), rng.uniform(-0.2, 1.2, hues.size)], axis=-1)
    image = image.astype(np.float32).reshape(1, -1, 3)
    for kernel, steps in [(hsv.hsv_to_rgb_kernel, float32_hsv_to_rgb), (hsv.rgb_to_hsv_kernel, float32_rgb_to_hsv)]:
        out = np.empty_like(image)
        kernel((8, 1), (32, 32), (image, out, 1, image.shape[1]))
        np.testing.assert_array_equal(out, steps(image))


def test_round_trip(rng):
    image = rng.random((64, 80, 3), dtype=np.float32)
    np.testing.assert_allclose(hsv.hsv_to_rgb(hsv.rgb_to_hsv(image)), image, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "rgb, expected",
    [
        ((1, 0, 0), (0, 1, 1)),
        ((0, 1, 0), (1 / 3, 1, 1)),
        ((0, 0, 1), (2 / 3, 1, 1)),
        ((1, 1, 0), (1 / 6, 1, 1)),  # red wins the tie with green
        ((1, 0, 1), (5 / 6, 1, 1)),  # -60 degrees wraps to 300
        ((0, 1, 1), (1 / 2, 1, 1)),
        ((0.5, 0.5, 0.5), (0, 0, 0.5)),
        ((0, 0, 0), (0, 0, 0)),
    ],
)
def test_rgb_to_hsv_of_named_colours(rgb, expected):
    np.testing.assert_allclose(hsv.rgb_to_hsv(np.array([[rgb]], np.float32))[0, 0], expected, atol=1e-7)


@pytest.mark.parametrize(
    "hsv_value, expected",
    [
        ((0, 1, 1), (1, 0, 0)),
        ((1, 1, 1), (1, 0, 0)),  # hue 1 is hue 0
        ((1 / 6, 1, 1), (1, 1, 0)),  # a sector boundary belongs to the sector above
        ((0.37, 0, 0.6), (0.6, 0.6, 0.6)),
        ((0.8, 0.9, 0), (0, 0, 0)),
        ((1.5, 1, 1), (1, 0, 0)),  # values beyond 0..1 are clipped first
    ],
)
def test_hsv_to_rgb_of_named_colours(hsv_value, expected):
    np.testing.assert_allclose(hsv.hsv_to_rgb(np.array([[hsv_value]], np.float32))[0, 0], expected, atol=1e-7)


def test_bgr_forms_reverse_the_channels(rgb):
    np.testing.assert_array_equal(hsv.bgr_to_hsv(rgb[..., ::-1].copy()), hsv.rgb_to_hsv(rgb))
    np.testing.assert_array_equal(hsv.hsv_to_bgr(rgb), hsv.hsv_to_rgb(rgb)[..., ::-1])


@pytest.mark.parametrize("convert", [hsv.rgb_to_hsv, hsv.hsv_to_rgb])
def test_inputs_go_through_to_float32(convert, rng):
    u8 = rng.integers(0, 256, (9, 11, 3), dtype=np.uint8)
    np.testing.assert_array_equal(convert(u8), convert(u8.astype(np.float32) / np.float32(255)))
    wide = rng.uniform(-1, 2, (9, 11, 3)).astype(np.float32)
    np.testing.assert_array_equal(convert(wide), convert(np.clip(wide, 0, 1)))
    with pytest.raises(ValueError, match="Unsupported dtype int32"):
        convert(np.zeros((2, 2, 3), np.int32))


def test_imported_names_are_looked_up_at_call_time(monkeypatch, rgb):
    seen = []
    original = hsv.to_float32
    monkeypatch.setattr(hsv, "to_float32", lambda image: seen.append(image) or original(image))
    hsv.bgr_to_hsv(rgb)
    hsv.hsv_to_bgr(rgb)
    assert len(seen) == 2 and seen[1] is rgb


def test_nan_hue_fails_the_assertion(rng):
    image = rng.random((300, 400, 3), dtype=np.float32)
    hsv.hsv_to_rgb(image)
    image[-1, -1, 0] = np.nan  # in the last of many chunks the hue plane is scanned in
    with pytest.raises(AssertionError):
        hsv.hsv_to_rgb(image)
    with pytest.raises(AssertionError):
        hsv.hsv_to_bgr(image)
    # The hue test (on the last axis) comes before the shape is unpacked.
    with pytest.raises(AssertionError):
        hsv.hsv_to_rgb(np.array([[0.5, 0.2], [np.nan, 0.1]], np.float32))


def test_assertion_is_skipped_under_optimize():
    script = (
        "import numpy as np\n"
        "from quorvel.color import hsv\n"
        "out = hsv.hsv_to_rgb(np.array([[[np.nan, 0.25, 0.8]]], np.float32))\n"
        "print(out.tolist())\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    # No sector matches a NaN hue: only the grey v - v * s is left.
    assert done.stdout.strip() == str([[[0.6000000238418579] * 3]])


CONVERSIONS = [hsv.rgb_to_hsv, hsv.bgr_to_hsv, hsv.hsv_to_rgb, hsv.hsv_to_bgr]


@pytest.mark.parametrize("convert", [hsv.rgb_to_hsv, hsv.hsv_to_rgb])
@pytest.mark.parametrize(
    "shape, message",
    [
        ((2, 2, 3, 1), r"^too many values to unpack \(expected 3\)$"),
        ((2, 2), "^need more than 2 values to unpack$"),
        ((5, 5, 1), r"shape \(height, width, 3\), got shape \(5, 5, 1\)"),
        ((5, 5, 4), "shape"),
    ],
)
def test_refuses_shapes_the_kernels_cannot_read(convert, shape, message):
    with pytest.raises(ValueError, match=message):
        convert(np.zeros(shape, np.float32))


@pytest.mark.parametrize("convert", CONVERSIONS)
def test_empty_images_give_empty_results(convert):
    result = convert(np.zeros((4, 0, 3), np.uint8))
    assert result.shape == (4, 0, 3) and result.dtype == np.float32


def test_kernels_take_height_before_width(rng):
    image = rng.random((3, 5, 3), dtype=np.float32)
    out = np.full(image.size + 6, -1.0, np.float32)
    hsv.rgb_to_hsv_kernel((1, 1), (32, 32), (image.ravel(), out, 3, 5))
    np.testing.assert_array_equal(out[:-6].reshape(image.shape), hsv.rgb_to_hsv(image))
    assert (out[-6:] == -1.0).all()
    with pytest.raises(ValueError, match="input holds 45 elements but 48"):
        hsv.hsv_to_rgb_kernel((1, 1), (32, 32), (image.ravel(), out, 4, 4))


@pytest.mark.gpu
def test_device_arrays_give_the_host_results(rgb):
    import cupy as cp

    for convert in CONVERSIONS:
        result = convert(cp.asarray(rgb))
        assert isinstance(result, cp.ndarray)
        np.testing.assert_allclose(cp.asnumpy(result), convert(rgb), rtol=0, atol=1e-6)


@pytest.mark.parametrize("shape", [(1, 1), (1, 37), (29, 1), (13, 29), (31, 67)])
@pytest.mark.parametrize("name, kernel_name, bgr", [
    ("rgb_to_hsv", "rgb_to_hsv_kernel", False), ("bgr_to_hsv", "rgb_to_hsv_kernel", True),
    ("hsv_to_rgb", "hsv_to_rgb_kernel", False), ("hsv_to_bgr", "hsv_to_rgb_kernel", True),
])  # fmt: skip
def test_host_pass_matches_kernel_object_at_each_dispatch_level(simd, host_image, per_pixel_kernel, shape, name,
                                                                kernel_name, bgr):
    image = host_image(*shape, seed=shape[1])
    if name.startswith("hsv"):
        image[..., 0] = np.where(np.isnan(image[..., 0]), 1.0, image[..., 0])  # a NaN hue fails the assertion
        image[:, ::3, 0] = 1.0  # hue exactly one turn
    before = image.copy()
    # to_float32 (a clip to 0..1, NaN kept), then one launch of the kernel object.
    rgb = image[..., ::-1] if name == "bgr_to_hsv" else image
    expected = per_pixel_kernel(getattr(hsv, kernel_name), np.ascontiguousarray(np.clip(rgb, 0, 1.0)), True)
    if name == "hsv_to_bgr":
        expected = expected[..., ::-1]
    result = getattr(hsv, name)(image)
    assert result.dtype == np.float32 and result.flags.c_contiguous
    np.testing.assert_array_equal(result.view(np.uint32), np.ascontiguousarray(expected).view(np.uint32))
    np.testing.assert_array_equal(image.view(np.uint32), before.view(np.uint32))
