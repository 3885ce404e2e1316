import numpy as np
import pytest

from quorvel.color import bgr


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float32", "float64"])
@pytest.mark.parametrize("swap", [bgr.bgr_to_rgb, bgr.rgb_to_bgr])
def test_swaps_channels_into_a_new_contiguous_array(swap, dtype, rng):
    image = rng.integers(0, 200, (37, 53, 3)).astype(dtype)
    before = image.copy()
    result = swap(image)
    np.testing.assert_array_equal(result, image[..., ::-1])
    assert result.dtype == image.dtype and result.flags.c_contiguous
    assert not np.shares_memory(result, image)
    np.testing.assert_array_equal(image, before)


def test_strided_and_read_only_input(rng):
    base = rng.random((40, 60, 3), dtype=np.float32)
    view = base[::3, ::-2]
    view.flags.writeable = False
    result = bgr.bgr_to_rgb(view)
    np.testing.assert_array_equal(result, view[..., ::-1])
    assert result.flags.c_contiguous


@pytest.mark.parametrize("dtype", ["uint16", "float32", "float64"])
def test_unaligned_buffers(dtype, rng):
    image = rng.integers(0, 200, (9, 7, 3)).astype(dtype)
    raw = np.zeros(image.nbytes + 1, np.uint8)
    unaligned = np.frombuffer(raw, dtype, offset=1, count=image.size).reshape(image.shape)
    unaligned[...] = image
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(bgr.bgr_to_rgb(unaligned), image[..., ::-1])


def test_large_image_uses_every_block(rng):
    image = rng.integers(0, 255, (1080, 1920, 3), dtype=np.uint8)
    np.testing.assert_array_equal(bgr.rgb_to_bgr(image), image[..., ::-1])


def test_empty_image():
    assert bgr.bgr_to_rgb(np.zeros((0, 5, 3), np.float32)).shape == (0, 5, 3)


@pytest.mark.parametrize("shape", [(4, 4), (4, 4, 1), (4, 4, 4), (2, 2, 2, 3)])
def test_refuses_other_shapes(shape):
    with pytest.raises(ValueError, match="shape"):
        bgr.bgr_to_rgb(np.zeros(shape, np.float32))


def test_refuses_non_arrays():
    with pytest.raises(TypeError):
        bgr.bgr_to_rgb([[[1, 2, 3]]])
