import numpy as np
import pytest

from quorvel.color import ycbcr

# Rec.709 in float64: the reference the float32 kernels are held to.
KR, KB = 0.2126, 0.0722


def numpy_rgb_to_ycbcr(rgb):
    r, g, b = np.moveaxis(np.clip(rgb.astype(np.float64), 0, 1), -1, 0)
    y = KR * r + (1 - KR - KB) * g + KB * b
    return np.stack([y, (b - y) / (2 * (1 - KB)) + 0.5, (r - y) / (2 * (1 - KR)) + 0.5], axis=-1)


def numpy_ycbcr_to_rgb(image):
    y, cb, cr = np.moveaxis(image.astype(np.float64), -1, 0)
    cb, cr = cb - 0.5, cr - 0.5
    return np.stack([y + 1.5748 * cr, y - 0.1873 * cb - 0.4681 * cr, y + 1.8556 * cb], axis=-1)


def numpy_range_scaling(image, to_legal):
    """The six-decimal literals in double precision, stored as float32."""
    y, cb, cr = np.moveaxis(image.astype(np.float64), -1, 0)
    if to_legal:
        out = [y * 0.856305 + 0.062561, (cb - 0.5) * 0.875855 + 0.5, (cr - 0.5) * 0.875855 + 0.5]
    else:
        out = [(y - 0.062561) * 1.167808, (cb - 0.5) * 1.141741 + 0.5, (cr - 0.5) * 1.141741 + 0.5]
    return np.stack(out, axis=-1).astype(np.float32)


@pytest.fixture
def image(rng):
    return rng.uniform(-0.25, 1.25, (37, 45, 3)).astype(np.float32)


def test_rgb_to_ycbcr_matches_rec709_after_clipping(image):
    before = image.copy()
    result = ycbcr.rgb_to_ycbcr(image)
    assert result.dtype == np.float32 and result.shape == image.shape and result.flags.c_contiguous
    np.testing.assert_allclose(result, numpy_rgb_to_ycbcr(image), rtol=0, atol=2e-6)
    np.testing.assert_array_equal(result, ycbcr.rgb_to_ycbcr(np.clip(image, 0, 1)))
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize(
    "rgb, expected",
    [
        ((0, 0, 0), (0, 0.5, 0.5)),
        ((1, 1, 1), (1, 0.5, 0.5)),
        ((1, 0, 0), (0.2126, 0.5 - 0.2126 / 1.8556, 1.0)),
        ((0, 0, 1), (0.0722, 1.0, 0.5 - 0.0722 / 1.5748)),
        ((1.5, -0.2, 0.5), (0.2126 + 0.0722 * 0.5, 0.5 + (0.5 - 0.2487) / 1.8556, 0.5 + (1 - 0.2487) / 1.5748)),
    ],
)
def test_rgb_to_ycbcr_of_named_colours(rgb, expected):
    result = ycbcr.rgb_to_ycbcr(np.array([[rgb]], np.float32))
    np.testing.assert_allclose(result[0, 0], expected, rtol=0, atol=1e-6)


def test_ycbcr_to_rgb_matches_the_inverse_and_does_not_clip(image):
    result = ycbcr.ycbcr_to_rgb(image)
    np.testing.assert_allclose(result, numpy_ycbcr_to_rgb(image), rtol=0, atol=2e-6)
    corners = ycbcr.ycbcr_to_rgb(np.array([[[1, 1, 1], [0, 0.5, 0.5]]], np.float32))
    np.testing.assert_allclose(
        corners[0], [[1 + 0.5 * 1.5748, 1 - 0.5 * 0.1873 - 0.5 * 0.4681, 1 + 0.5 * 1.8556], [0, 0, 0]], atol=1e-6
    )


def test_round_trip_through_ycbcr(rng):
    rgb = rng.random((64, 48, 3), dtype=np.float32)
    back = ycbcr.ycbcr_to_rgb(ycbcr.rgb_to_ycbcr(rgb))
    # The inverse's green coefficients are rounded to four decimals.
    np.testing.assert_allclose(back, rgb, rtol=0, atol=5e-5)


@pytest.mark.parametrize(
    "name, ratio",
    [
        ("SCALE_Y_F2L", 876 / 1023),
        ("SCALE_C_F2L", 896 / 1023),
        ("OFFS_Y_L", 64 / 1023),
        ("OFFS_C_CENTER", 0.5),
        ("SCALE_Y_L2F", 1023 / 876),
        ("SCALE_C_L2F", 1023 / 896),
    ],
)
def test_constants_and_the_literals_of_the_range_kernels(name, ratio):
    value = getattr(ycbcr, name)
    assert type(value) is float and value == ratio
    code = ycbcr.ycbcr_full_to_legal_kernel_code + ycbcr.ycbcr_legal_to_full_kernel_code
    assert f"{value:.6f}" in code


@pytest.mark.parametrize("to_legal", [True, False])
def test_range_scaling_is_the_double_formula_stored_as_float32(image, to_legal):
    convert = ycbcr.ycbcr_full_to_legal if to_legal else ycbcr.ycbcr_legal_to_full
    np.testing.assert_array_equal(convert(image), numpy_range_scaling(image, to_legal))


def test_range_scaling_points_and_round_trip(image):
    legal = ycbcr.ycbcr_full_to_legal(np.array([[[0, 0.5, 0.5], [1, 0, 1]]], np.float32))
    np.testing.assert_allclose(
        legal[0], [[0.062561, 0.5, 0.5], [0.856305 + 0.062561, 0.5 - 0.5 * 0.875855, 0.5 + 0.5 * 0.875855]],
        atol=1e-7,
    )
    full = ycbcr.ycbcr_legal_to_full(np.array([[[0.062561, 0.5, 0.5]]], np.float32))
    np.testing.assert_allclose(full[0, 0], [0, 0.5, 0.5], atol=1e-7)
    back = ycbcr.ycbcr_legal_to_full(ycbcr.ycbcr_full_to_legal(image))
    np.testing.assert_allclose(back, image, rtol=0, atol=2e-6)


def test_bgr_forms_reverse_the_channels(image):
    np.testing.assert_array_equal(ycbcr.bgr_to_ycbcr(image), ycbcr.rgb_to_ycbcr(image[..., ::-1].copy()))
    np.testing.assert_array_equal(ycbcr.ycbcr_to_bgr(image), ycbcr.ycbcr_to_rgb(image)[..., ::-1])


def test_bgr_forms_look_the_swaps_up_at_call_time(monkeypatch, image):
    calls = []

    def recording_swap(img):
        calls.append(img)
        return img[..., ::-1].copy()

    monkeypatch.setattr(ycbcr, "bgr_to_rgb", recording_swap)
    monkeypatch.setattr(ycbcr, "rgb_to_bgr", recording_swap)
    ycbcr.bgr_to_ycbcr(image)
    ycbcr.ycbcr_to_bgr(image)
    assert len(calls) == 2 and calls[0] is image


@pytest.mark.parametrize("dtype", ["uint8", "float32", "float64"])
def test_grayscale_repeats_the_luma_in_the_input_type(rng, dtype):
    image = (rng.random((20, 30, 3)) * 200).astype(dtype)
    result = ycbcr.ycbcr_to_grayscale(image)
    assert result.dtype == image.dtype
    np.testing.assert_array_equal(result, np.dstack([image[:, :, 0]] * 3))


def test_grayscale_of_single_channel_and_strided_input(rng):
    single = rng.random((8, 9, 1), dtype=np.float32)
    np.testing.assert_array_equal(ycbcr.ycbcr_to_grayscale(single), np.repeat(single, 3, axis=2))
    view = rng.random((20, 30, 4))[::-3, 1::2]
    np.testing.assert_array_equal(ycbcr.ycbcr_to_grayscale(view), np.dstack([view[:, :, 0]] * 3))
    with pytest.raises(IndexError):
        ycbcr.ycbcr_to_grayscale(np.zeros((4, 4), np.float32))


def test_kernel_covers_a_partial_block_and_writes_nothing_beyond():
    rgb = np.linspace(0, 1, 33 * 3, dtype=np.float32)
    out = np.full(33 * 3 + 30, -7.0, np.float32)
    ycbcr.rgb_to_ycbcr_kernel((2, 1), (32, 32), (rgb, out, 33, 1))
    np.testing.assert_allclose(out[:99], numpy_rgb_to_ycbcr(rgb.reshape(1, 33, 3)).ravel(), atol=2e-6)
    assert (out[99:] == -7.0).all()


@pytest.mark.parametrize("shape", [(1, 1, 3), (33, 65, 3), (100, 37, 3), (64, 32, 3)])
def test_rgb_to_ycbcr_host_path_gives_the_kernel_objects_bits(rng, shape):
    # The host path runs the kernel's CPU twin a band of block rows at a time.
    image = rng.uniform(-0.25, 1.25, shape).astype(np.float32)
    height, width = shape[:2]
    expected = np.empty_like(image)
    ycbcr.rgb_to_ycbcr_kernel(((width + 31) // 32, (height + 31) // 32), (32, 32),
                              (np.clip(image, 0, 1).ravel(), expected.ravel(), width, height))
    np.testing.assert_array_equal(ycbcr.rgb_to_ycbcr(image), expected)


CONVERSIONS = [
    ycbcr.rgb_to_ycbcr,
    ycbcr.bgr_to_ycbcr,
    ycbcr.ycbcr_to_rgb,
    ycbcr.ycbcr_to_bgr,
    ycbcr.ycbcr_full_to_legal,
    ycbcr.ycbcr_legal_to_full,
]


@pytest.mark.parametrize("convert", CONVERSIONS)
@pytest.mark.parametrize(
    "bad, message",
    [
        (np.zeros((2, 2, 3, 1), np.float32), r"^too many values to unpack \(expected 3\)$"),
        (np.zeros((2, 2), np.float32), "^need more than 2 values to unpack$"),
        (np.zeros(2, np.float32), "^need more than 1 value to unpack$"),
        (np.zeros((4, 4, 1), np.float32), r"shape \(height, width, 3\), got shape \(4, 4, 1\)"),
        (np.zeros((4, 4, 4), np.float32), "shape"),
        (np.zeros((4, 4, 3), np.uint8), "float32"),
        (np.zeros((4, 4, 3), np.float16), "float32"),
        (np.zeros((4, 4, 3), np.float64), "float32"),
    ],
)
def test_refuses_images_the_kernels_cannot_read(convert, bad, message):
    # bgr_to_ycbcr hands the image to the channel swap first, whose own checks speak then.
    with pytest.raises(ValueError, match=None if convert is ycbcr.bgr_to_ycbcr else message):
        convert(bad)


def test_non_contiguous_and_non_array_input(image):
    view = image[::2]
    with pytest.raises(ValueError, match="C-contiguous"):
        ycbcr.ycbcr_to_rgb(view)
    # The clip makes a new contiguous array, so any layout converts.
    np.testing.assert_array_equal(ycbcr.rgb_to_ycbcr(view), ycbcr.rgb_to_ycbcr(view.copy()))
    with pytest.raises(TypeError):
        ycbcr.ycbcr_to_rgb([[[0.0, 0.5, 0.5]]])


@pytest.mark.parametrize("convert", CONVERSIONS + [ycbcr.ycbcr_to_grayscale])
def test_empty_images_give_empty_results(convert):
    result = convert(np.zeros((0, 7, 3), np.float32))
    assert result.shape == (0, 7, 3) and result.dtype == np.float32


@pytest.mark.parametrize(
    "args, match",
    [
        ((np.zeros(30, np.float32), np.zeros(36, np.float32), 4, 3), "input holds 30 elements but 36"),
        ((np.zeros(36, np.float32), np.zeros(35, np.float32), 4, 3), "output holds 35"),
        ((np.zeros(36, np.float32), np.zeros(36, np.float32), -4, 3), "width"),
        ((np.zeros(36, np.float32), np.zeros(36, np.float32), 2**20, 2**20), "32-bit"),
    ],
)
def test_kernel_objects_check_buffers_against_the_sizes(args, match):
    with pytest.raises(ValueError, match=match):
        ycbcr.ycbcr_to_rgb_kernel((1, 1), (32, 32), args)


@pytest.mark.gpu
def test_device_arrays_give_the_host_results(image):
    import cupy as cp

    for convert in CONVERSIONS + [ycbcr.ycbcr_to_grayscale]:
        result = convert(cp.asarray(image))
        assert isinstance(result, cp.ndarray)
        np.testing.assert_allclose(cp.asnumpy(result), convert(image), rtol=0, atol=1e-6)


@pytest.mark.parametrize("shape", [(1, 1), (1, 37), (29, 1), (13, 29), (31, 67)])
@pytest.mark.parametrize("name, kernel_name, clip, swap_in, swap_out", [
    ("rgb_to_ycbcr", "rgb_to_ycbcr_kernel", True, False, False),
    ("bgr_to_ycbcr", "rgb_to_ycbcr_kernel", True, True, False),
    ("ycbcr_to_rgb", "ycbcr_to_rgb_kernel", False, False, False),
    ("ycbcr_to_bgr", "ycbcr_to_rgb_kernel", False, False, True),
    ("ycbcr_full_to_legal", "ycbcr_full_to_legal_kernel", False, False, False),
    ("ycbcr_legal_to_full", "ycbcr_legal_to_full_kernel", False, False, False),
])  # fmt: skip
def test_host_pass_matches_kernel_object_at_each_dispatch_level(simd, host_image, per_pixel_kernel, shape, name,
                                                                kernel_name, clip, swap_in, swap_out):
    image = host_image(*shape, seed=shape[0])
    before = image.copy()
    # The wrapper's clip where it has one, then one launch of the kernel object.
    src = image[..., ::-1] if swap_in else image
    src = np.ascontiguousarray(np.clip(src, 0, 1.0) if clip else src)
    expected = per_pixel_kernel(getattr(ycbcr, kernel_name), src, False)
    if swap_out:
        expected = np.ascontiguousarray(expected[..., ::-1])
    result = getattr(ycbcr, name)(image)
    assert result.dtype == np.float32 and result.flags.c_contiguous
    np.testing.assert_array_equal(result.view(np.uint32), expected.view(np.uint32))
    np.testing.assert_array_equal(image.view(np.uint32), before.view(np.uint32))
