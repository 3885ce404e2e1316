import cv2
import numpy as np
import pytest

from quorvel.filter import gaussian
from quorvel.utils import elemkind


def launch_kernels(image, ksize_x, ksize_y, taps_x, taps_y):
    """The blur as two launches of the module's kernel objects on a 3-channel float32 image."""
    h, w, _ = image.shape
    src = np.ascontiguousarray(image).reshape(-1)
    temp = np.empty_like(src)
    out = np.empty_like(src)
    grid, block = ((w + 15) // 16, (h + 15) // 16), (16, 16)
    gaussian.horizontal_blur_kernel(grid, block, (src, temp, taps_x, h, w, ksize_x))
    gaussian.vertical_blur_kernel(grid, block, (temp, out, taps_y, h, w, ksize_y))
    return out.reshape(image.shape)


def kernel_reference(image, ksize_x, ksize_y, sigma):
    """Kernel launches on to_float32 of the image, three channels at a time."""
    x = elemkind.to_float32(image)
    if x.ndim == 2:
        x = x[:, :, None]
    taps_x = gaussian.get_gaussian_kernel(ksize_x, sigma)
    taps_y = gaussian.get_gaussian_kernel(ksize_y, sigma)
    out = np.empty(x.shape, np.float32)
    for c in range(x.shape[2]):
        plane = np.repeat(x[:, :, c : c + 1], 3, axis=2)
        out[:, :, c] = launch_kernels(plane, ksize_x, ksize_y, taps_x, taps_y)[:, :, 0]
    return out


def test_taps_are_unnormalised_gaussian_values():
    x = np.arange(-2.0, 3.0)
    expected = np.exp(-(x * x) / 2.0).astype(np.float32)
    taps = gaussian.get_gaussian_kernel(5, 1.0)
    assert taps.dtype == np.float32 and taps.shape == (5,)
    np.testing.assert_array_equal(taps, expected)
    assert taps[2] == 1.0 and taps.sum() == pytest.approx(2.4837, abs=1e-4)
    np.testing.assert_array_equal(gaussian.get_gaussian_kernel(4, 1.0), taps)
    np.testing.assert_array_equal(gaussian.get_gaussian_kernel(0, 1), [1.0])
    empty = gaussian.get_gaussian_kernel(-3, 2.0)
    assert empty.shape == (0,) and empty.dtype == np.float32


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((5, 0.0), ValueError, "Sigma must be positive"),
        ((5, -1), ValueError, "Sigma must be positive"),
        ((True, 1.0), TypeError, "Argument 'ksize' has incorrect type (expected int, got bool)"),
        ((5.0, 1.0), TypeError, "Argument 'ksize' has incorrect type (expected int, got float)"),
        ((5, "1"), TypeError, "must be real number, not str"),
    ],
)
def test_taps_refuse_bad_arguments(args, error, message):
    with pytest.raises(error) as info:
        gaussian.get_gaussian_kernel(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "shape, ksize, sigma",
    [
        ((64, 80, 3), 3, 0.8),
        ((64, 80, 3), 5, 1.5),
        ((120, 90, 3), 15, 3.0),
        ((70, 200, 3), 31, 5.0),
        ((9, 6, 3), 15, 4.0),  # smaller than the window: the border repeats
        ((40, 1, 3), 5, 2.0),  # one column wide
    ],
)
def test_matches_opencv_with_replicated_border(shape, ksize, sigma, rng):
    image = rng.random(shape, dtype=np.float32)
    ours = gaussian.gaussian_blur(image, ksize, sigma)
    peer = cv2.GaussianBlur(image, (ksize, ksize), sigma, borderType=cv2.BORDER_REPLICATE)
    np.testing.assert_allclose(ours, peer.reshape(shape), rtol=0, atol=2e-6)


def test_separate_window_sizes_match_opencv(rng):
    image = rng.random((50, 60, 3), dtype=np.float32)
    peer = cv2.GaussianBlur(image, (3, 7), 1.5, sigmaY=1.5, borderType=cv2.BORDER_REPLICATE)
    for ksize in [(3, 7), [3, 7]]:
        np.testing.assert_allclose(gaussian.gaussian_blur(image, ksize, 1.5), peer, rtol=0, atol=2e-6)


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float32", "float64"])
@pytest.mark.parametrize("ksize", [(0, 1), (4, 5), (7, 3), (61, 9)])
def test_same_bits_as_the_kernel_launches(dtype, ksize, rng):
    # Large enough for several tiles in both directions; values outside
    # [0, 1] in the float types are clipped by to_float32 first.
    image = (rng.random((203, 1100, 3)) * 1.4 - 0.2).astype(dtype)
    if dtype in ("uint8", "uint16"):
        image = rng.integers(0, np.iinfo(dtype).max, (203, 1100, 3)).astype(dtype)
    result = gaussian.gaussian_blur(image, ksize, 2.5)
    assert result.dtype == np.float32 and result.shape == image.shape
    np.testing.assert_array_equal(result, kernel_reference(image, *ksize, 2.5))


def test_strided_and_read_only_input(rng):
    base = rng.random((90, 130, 3), dtype=np.float32)
    view = base[::2, ::-3, ::-1]
    view.flags.writeable = False
    before = base.copy()
    result = gaussian.gaussian_blur(view, 7, 2.0)
    np.testing.assert_array_equal(result, kernel_reference(np.ascontiguousarray(view), 7, 7, 2.0))
    np.testing.assert_array_equal(base, before)


@pytest.mark.parametrize("shape", [(37, 41), (37, 41, 1), (37, 41, 2), (37, 41, 4), (37, 41, 7)])
def test_every_channel_count_blurs_each_channel(shape, rng):
    image = rng.random(shape, dtype=np.float32)
    result = gaussian.gaussian_blur(image, 9, 2.0)
    expected_shape = shape if len(shape) == 3 else shape + (1,)
    assert result.shape == expected_shape
    np.testing.assert_array_equal(result, kernel_reference(image, 9, 9, 2.0))


def test_values_are_clamped_and_nan_reaches_one(rng):
    image = rng.random((30, 40, 3), dtype=np.float32)
    assert gaussian.gaussian_blur(np.full((8, 9, 3), 0.25, np.float32), 5, 1.0).tolist() == np.full(
        (8, 9, 3), 0.25
    ).tolist()
    np.testing.assert_array_equal(gaussian.gaussian_blur(image * 4 - 2, 1, 1.0), np.clip(image * 4 - 2, 0, 1))
    with_nan = image.copy()
    with_nan[15, 20, 1] = np.nan
    result = gaussian.gaussian_blur(with_nan, 5, 1.0)
    assert np.all(result[13:18, 18:23, 1] == 1.0)
    np.testing.assert_array_equal(result[:, :, 0], gaussian.gaussian_blur(image, 5, 1.0)[:, :, 0])
    assert np.all(gaussian.gaussian_blur(image, 5, float("nan")) == 1.0)


def test_given_taps_are_used_as_they_are(rng):
    image = rng.random((30, 40, 3), dtype=np.float32)
    taps_x = gaussian.get_gaussian_kernel(5, 1.0)
    taps_y = gaussian.get_gaussian_kernel(3, 2.0)
    expected = launch_kernels(image, 5, 3, taps_x, taps_y)
    for sigma in (1.0, 0, -7):
        result = gaussian.gaussian_blur(image, (5, 3), sigma, kernel=(taps_x, taps_y))
        np.testing.assert_array_equal(result, expected)
    scaled = gaussian.gaussian_blur(image, (5, 3), 1.0, kernel=(taps_x * 4, taps_y * 0.5))
    np.testing.assert_allclose(scaled, expected, rtol=0, atol=2e-7)


def rows_of(height, width, values):
    """An image whose row r holds values[r % len(values)] in every pixel and channel."""
    column = np.resize(np.asarray(values, np.float32), height)
    return np.ascontiguousarray(np.broadcast_to(column[:, None, None], (height, width, 3)))


@pytest.mark.parametrize(
    "image, taps_x, taps_y",
    [
        # A negative sum below the float range divides to -0.0, which the clamp keeps.
        (rows_of(3, 1, [0, 0, 1e-20]), [1.0], [1e30, 1, -1]),
        (rows_of(40, 70, [0, 0, 1e-20, 0, 1e-20]), [1.0], [1e30, 1, -1]),
        (rows_of(23, 41, [0, 1e-20]), [0.25, 1, 0.5], [-1, 1e30, 0]),
        (rows_of(11, 19, [0.75, 0.1, 1.0]), [-0.5, 2, -0.5], [-1, 3, -1]),
    ],
)
def test_given_taps_give_the_bits_of_the_kernel_launches(image, taps_x, taps_y):
    taps_x, taps_y = np.array(taps_x, np.float32), np.array(taps_y, np.float32)
    expected = launch_kernels(elemkind.to_float32(image), len(taps_x), len(taps_y), taps_x, taps_y)
    result = gaussian.gaussian_blur(image, (len(taps_x), len(taps_y)), 1.0, kernel=(taps_x, taps_y))
    assert result.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "ksize, kernel, error, match",
    [
        (3.0, None, TypeError, r"^cannot unpack non-iterable float object$"),
        (np.int64(3), None, TypeError, r"^cannot unpack non-iterable numpy.int64 object$"),
        ((3, 5, 7), None, ValueError, r"^too many values to unpack \(expected 2\)$"),
        ((3.0, 5), None, TypeError, r"^Argument 'ksize' has incorrect type \(expected int, got float\)$"),
        (-3, None, ValueError, r"^ksize must be 0 or more, got -3$"),
        ((3, -1), "taps", ValueError, r"^ksize must be 0 or more, got -1$"),
        (3, [None, None], TypeError, r"^Argument 'kernel' has incorrect type \(expected tuple, got list\)$"),
        (3, (None,), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        (7, "taps", ValueError, r"^kernel_x holds 5 taps but ksize 7 needs 7$"),
        (4, "short", ValueError, r"^kernel_x holds 4 taps but ksize 4 needs 5$"),
        (3, "float64", ValueError, r"^kernel_x must be a float32 array, got float64$"),
        (3, "list", TypeError, r"^kernel_x must be a NumPy or CuPy array, got list$"),
    ],
)
def test_refuses_bad_sizes_and_taps(ksize, kernel, error, match):
    taps = gaussian.get_gaussian_kernel(5, 1.0)
    named = {
        "taps": (taps, taps),
        "short": (taps[:4], taps),
        "float64": (taps.astype(np.float64), taps),
        "list": ([1.0, 2.0, 1.0], taps),
    }
    kernel = named[kernel] if isinstance(kernel, str) else kernel
    with pytest.raises(error, match=match):
        gaussian.gaussian_blur(np.zeros((5, 5, 3), np.float32), ksize, 1.0, kernel)


def test_refuses_unusable_images():
    with pytest.raises(ValueError, match="^Unsupported dtype int32$"):
        gaussian.gaussian_blur(np.zeros((4, 4, 3), np.int32), 3, 1.0)
    with pytest.raises(ValueError, match=r"got shape \(2, 4, 4, 3\)"):
        gaussian.gaussian_blur(np.zeros((2, 4, 4, 3), np.float32), 3, 1.0)
    # 46341 x 46341 x 3 passes 2**31: refused before any memory is touched.
    huge = np.broadcast_to(np.zeros((1, 1, 3), np.float32), (46341, 46341, 3))
    with pytest.raises(ValueError, match="32-bit indexing"):
        gaussian.gaussian_blur(huge, 3, 1.0)
    assert gaussian.gaussian_blur(np.zeros((0, 7, 3), np.uint8), 3, 1.0).shape == (0, 7, 3)


def test_result_is_a_new_array_and_the_input_is_kept(rng):
    image = rng.random((20, 30, 3), dtype=np.float32)
    before = image.copy()
    result = gaussian.gaussian_blur(image, 0, 1.0)
    assert not np.shares_memory(result, image)
    np.testing.assert_array_equal(result, image)
    np.testing.assert_array_equal(image, before)


def test_a_replaced_to_float32_is_honoured(monkeypatch, rng):
    image = rng.random((20, 30, 3), dtype=np.float32)
    monkeypatch.setattr(gaussian, "to_float32", lambda x: (x * 0 + 0.5).astype(np.float32))
    np.testing.assert_array_equal(gaussian.gaussian_blur(image, 5, 1.0), np.full(image.shape, 0.5, np.float32))


class TestGaussianBlur:
    def test_starts_empty_and_blurs_like_the_function(self, rng):
        blur = gaussian.GaussianBlur()
        assert vars(blur) == {"ksize": None, "sigma": None, "kernel": None}
        image = rng.random((25, 35, 3), dtype=np.float32)
        np.testing.assert_array_equal(blur.get(image, 6, 2), gaussian.gaussian_blur(image, 6, 2.0))
        assert blur.ksize == 6 and type(blur.sigma) is float and blur.sigma == 2.0
        taps_x, taps_y = blur.kernel
        assert taps_x is taps_y
        np.testing.assert_array_equal(taps_x, gaussian.get_gaussian_kernel(6, 2.0))

    def test_recomputes_taps_only_when_size_or_sigma_change(self, rng):
        blur = gaussian.GaussianBlur()
        image = rng.random((10, 10, 3), dtype=np.float32)
        blur.get(image, 5, 1.0)
        cached = blur.kernel
        blur.get(image, 5, 1)
        assert blur.kernel is cached
        blur.get(image, 5, 1.5)
        assert blur.kernel is not cached and blur.sigma == 1.5
        cached = blur.kernel
        blur.get(image, 7, 1.5)
        assert blur.kernel is not cached and blur.ksize == 7

    @pytest.mark.parametrize("ksize, sigma, error", [(5, 0, ValueError), (-1, 1.0, ValueError), (5, "x", TypeError)])
    def test_a_failed_call_keeps_the_cache(self, ksize, sigma, error, rng):
        blur = gaussian.GaussianBlur()
        image = rng.random((10, 10, 3), dtype=np.float32)
        blur.get(image, 3, 1.0)
        before = (blur.ksize, blur.sigma, blur.kernel)
        with pytest.raises(error):
            blur.get(image, ksize, sigma)
        assert (blur.ksize, blur.sigma, blur.kernel) == before

    def test_attributes_are_settable_and_used(self, rng):
        blur = gaussian.GaussianBlur()
        image = rng.random((10, 10, 3), dtype=np.float32)
        blur.ksize, blur.sigma = 3, 1.0
        taps = np.array([0.0, 1.0, 0.0], np.float32)
        blur.kernel = (taps, taps)
        np.testing.assert_array_equal(blur.get(image, 3, 1.0), image)  # the cached taps serve
        blur.kernel = [taps, taps]
        with pytest.raises(TypeError, match=r"Argument 'kernel' has incorrect type \(expected tuple, got list\)"):
            blur.get(image, 3, 1.0)

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: gaussian.GaussianBlur(1), "GaussianBlur.__init__() takes 1 positional argument but 2 were given"),
            (
                lambda: gaussian.GaussianBlur().get(None, 3),
                "GaussianBlur.get() missing 1 required positional argument: 'sigma'",
            ),
            (
                lambda: gaussian.GaussianBlur().get(None, (3, 3), 1.0),
                "Argument 'ksize' has incorrect type (expected int, got tuple)",
            ),
        ],
    )
    def test_argument_errors(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_kernel_texts_start_on_a_new_line():
    for name in ("horizontal_blur_kernel", "vertical_blur_kernel"):
        assert getattr(gaussian, name + "_code").startswith("\n")


def test_kernel_objects_refuse_launches_past_their_buffers():
    taps = gaussian.get_gaussian_kernel(5, 1.0)
    buf = np.zeros(30, np.float32)
    with pytest.raises(ValueError, match="output holds 30 elements but 36"):
        gaussian.vertical_blur_kernel((1, 1), (16, 16), (np.zeros(36, np.float32), buf, taps, 3, 4, 5))
    with pytest.raises(ValueError, match="kernel holds 5 elements but 7"):
        gaussian.horizontal_blur_kernel((1, 1), (16, 16), (buf, buf.copy(), taps, 2, 5, 7))
    with pytest.raises(ValueError, match="kernel_size"):
        gaussian.horizontal_blur_kernel((1, 1), (16, 16), (buf, buf.copy(), taps, 2, 5, -1))


@pytest.mark.gpu
@pytest.mark.parametrize("channels", [1, 3, 4])
def test_device_images_match_host_images(channels, rng):
    import cupy

    image = rng.random((70, 90, channels), dtype=np.float32)
    result = gaussian.gaussian_blur(cupy.asarray(image), (5, 9), 2.0)
    assert isinstance(result, cupy.ndarray)
    np.testing.assert_allclose(result.get(), gaussian.gaussian_blur(image, (5, 9), 2.0), rtol=0, atol=1e-6)
