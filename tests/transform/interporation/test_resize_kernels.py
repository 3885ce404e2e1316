"""What resize relies on from every resize kernel: each channel of each destination
pixel written, any channel count, a 2-D source read as one channel, and launches that
do not describe their buffers refused before anything runs."""
import cv2
import numpy as np
import pytest

from quorvel.transform.interporation import area, bicubic, bilinear, lanczos, mitchell, nearest

f32 = np.float32
KERNELS = {
    "nearest": (nearest, (), False),
    "bilinear": (bilinear, (), False),
    "bicubic": (bicubic, (), False),
    "area": (area, (), False),
    "mitchell": (mitchell, (f32(1 / 3), f32(1 / 3)), False),
    "catmull_rom": (mitchell, (f32(0), f32(0.5)), False),
    "b_spline": (mitchell, (f32(1), f32(0)), False),
    "lanczos": (lanczos, (3,), True),
}


def kernel_of(module):
    name = module.__name__.rsplit(".", 1)[1]
    return getattr(module, f"{name}_kernel")


@pytest.mark.parametrize("name", KERNELS)
@pytest.mark.parametrize("channels", [1, 2, 3, 4, 7, 9])
def test_writes_every_channel_of_every_pixel(name, channels, launch, image):
    module, extra, channels_last = KERNELS[name]
    src = image(13, 11, channels)
    for size in [(23, 17), (7, 5), (40, 9), (3, 30)]:
        dst = launch(kernel_of(module), src, *size, *extra, channels_last=channels_last)
        assert np.isfinite(dst).all()
        # Each channel is resampled on its own: channel c equals a one-channel run of it.
        for c in range(channels):
            alone = launch(kernel_of(module), np.ascontiguousarray(src[..., c]), *size, *extra,
                           channels_last=channels_last)
            np.testing.assert_array_equal(dst[..., c], alone[..., 0])


# OpenCV's float32 resize computes the same thing where the conventions agree: area
# averaging when both axes shrink or both grow (or the shrinking one by exactly 2), and
# the cubic family with B = 0, C = 0.75, which is OpenCV's bicubic (a = -0.75).
OPENCV = {
    "nearest": (nearest.nearest_kernel, (), cv2.INTER_NEAREST, 0.0),
    "bilinear": (bilinear.bilinear_kernel, (), cv2.INTER_LINEAR, 3e-7),
    "bicubic": (bicubic.bicubic_kernel, (), cv2.INTER_CUBIC, 2e-6),
    "area": (area.area_kernel, (), cv2.INTER_AREA, 3e-7),
    "mitchell B=0 C=0.75": (mitchell.mitchell_kernel, (f32(0), f32(0.75)), cv2.INTER_CUBIC, 2e-6),
}
# (height, width) -> (width_out, height_out)
OPENCV_SIZES = [
    ((37, 53), (61, 80)),  # both grow, by fractions
    ((30, 40), (120, 90)),  # both grow, by whole factors
    ((60, 90), (30, 20)),  # both shrink, by whole factors
    ((100, 90), (29, 31)),  # both shrink, by fractions
    ((37, 53), (40, 37)),  # one axis shrinks by less than 2, the other keeps its size
    ((30, 40), (20, 50)),  # one shrinks by 2, the other grows
    ((24, 31), (31, 24)),  # same size
]


@pytest.mark.parametrize("name", OPENCV)
@pytest.mark.parametrize("channels", [1, 3, 4])
def test_agrees_with_opencv(name, channels, launch, image):
    kernel, extra, flag, atol = OPENCV[name]
    for (height, width), size in OPENCV_SIZES:
        src = image(height, width, channels)
        ours = launch(kernel, src, *size, *extra)
        theirs = cv2.resize(src, size, interpolation=flag).reshape(ours.shape)
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=atol, err_msg=f"{(height, width)} -> {size}")


@pytest.mark.parametrize("name", KERNELS)
def test_flat_image_stays_flat(name, launch):
    module, extra, channels_last = KERNELS[name]
    src = np.empty((19, 14, 3), np.float32)
    src[...] = [0.25, 0.5, 0.75]
    for size in [(31, 40), (6, 5), (20, 7)]:
        dst = launch(kernel_of(module), src, *size, *extra, channels_last=channels_last)
        np.testing.assert_allclose(dst, np.broadcast_to(src[0, 0], dst.shape), rtol=1e-6)


@pytest.mark.parametrize("name", KERNELS)
def test_code_text_and_entry(name):
    module = KERNELS[name][0]
    kernel = kernel_of(module)
    entry = module.__name__.rsplit(".", 1)[1] + "_kernel"
    assert kernel.name == entry
    assert kernel.code == getattr(module, f"{entry}_code")
    assert f'extern "C" __global__ void {entry}(' in kernel.code


def good_args(channels_last):
    src = np.zeros((4, 5, 3), np.float32)
    dst = np.zeros((6, 7, 3), np.float32)
    return [src, dst, 5, 4, 7, 6] + ([2, 3] if channels_last else [3])


@pytest.mark.parametrize("channels_last", [False, True])
@pytest.mark.parametrize(
    "index, value, error, match",
    [
        (0, np.zeros((4, 5, 2), np.float32), ValueError, "source holds 40 elements but 60"),
        (1, np.zeros((6, 7, 2), np.float32), ValueError, "destination holds 84 elements but 126"),
        (0, np.zeros((4, 5, 3), np.float64), ValueError, "must be a float32 array"),
        (0, np.zeros((4, 10, 3), np.float32)[:, ::2], ValueError, "C-contiguous"),
        (2, 0, ValueError, "width_in must lie in"),
        (3, -1, ValueError, "height_in must lie in"),
        (4, 1 << 25, ValueError, "width_out must lie in"),
        ("channels", 0, ValueError, "channels must lie in"),
        (2, 7.0, TypeError, "must be an integer"),
    ],
)
def test_refuses_launches_that_do_not_fit_their_buffers(channels_last, index, value, error, match):
    kernel = lanczos.lanczos_kernel if channels_last else bilinear.bilinear_kernel
    args = good_args(channels_last)
    args[len(args) - 1 if index == "channels" else index] = value
    dst = args[1]
    before = dst.copy()
    with pytest.raises(error, match=match):
        kernel((1, 1), (16, 16), tuple(args))
    np.testing.assert_array_equal(dst, before)


def test_refuses_sizes_beyond_32_bit_indexing_and_huge_grids():
    src = np.zeros((1, 1, 1), np.float32)
    dst = np.zeros((1, 1, 1), np.float32)
    with pytest.raises(ValueError, match="too large for 32-bit indexing"):
        nearest.nearest_kernel((1, 1), (16, 16), (src, dst, 1 << 16, 1 << 16, 1, 1, 1))
    with pytest.raises(ValueError, match="32-bit coordinates"):
        nearest.nearest_kernel((1 << 28, 1), (16, 1), (src, dst, 1, 1, 1, 1, 1))
    with pytest.raises(ValueError, match="a must lie in"):
        lanczos.lanczos_kernel((1, 1), (16, 16), (src, dst, 1, 1, 1, 1, 0, 1))
