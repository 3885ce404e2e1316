import numpy as np
import pytest

from quorvel.transform.resize import INTER_AUTO, resize
from quorvel.utils import blob

SCALE = 255 / 128
MEAN = (0.5, 0.25, 0.125)


def reference(image, scalefactor, size, mean):
    """The blob by NumPy: resize unless the size fits, then (v - mean) * scale in float32, planes first."""
    if image.shape[:2] != (size[1], size[0]):
        image = resize(image, size, interpolation=INTER_AUTO)
    image = image.astype(np.float32)
    planes = (image - np.asarray(mean, np.float32)) * np.float32(scalefactor)
    return np.ascontiguousarray(planes.transpose(2, 0, 1)[None])


@pytest.mark.parametrize(
    "shape, size",
    [
        ((48, 64, 3), (64, 48)),  # fits: no resize
        ((120, 90, 3), (64, 48)),  # shrinks: area
        ((30, 20, 3), (64, 48)),  # enlarges: Lanczos
        ((50, 40, 3), (50, 40)),  # width and height not swapped
    ],
)
def test_to_blob_matches_resize_then_normalise(shape, size, rng):
    image = rng.random(shape, dtype=np.float32)
    before = image.copy()
    out = blob.to_blob(image, SCALE, size, MEAN)
    assert out.shape == (1, 3, size[1], size[0]) and out.dtype == np.float32
    assert out.flags.c_contiguous
    np.testing.assert_array_equal(out, reference(image, SCALE, size, MEAN))
    np.testing.assert_array_equal(image, before)


def test_fitting_image_is_not_resampled_and_keeps_channel_order(rng):
    image = np.zeros((4, 5, 3), np.float32)
    image[..., 0], image[..., 1], image[..., 2] = 1.5, 0.25, -2.0  # resize would clip these
    out = blob.to_blob(image, 2.0, (5, 4), (0.5, 0.25, 0.0))
    np.testing.assert_array_equal(out[0, :, 0, 0], [2.0, 0.0, -4.0])
    view = np.asfortranarray(rng.random((6, 7, 3), dtype=np.float32))
    np.testing.assert_array_equal(blob.to_blob(view, 1.0, (7, 6), (0.0, 0.0, 0.0))[0], view.transpose(2, 0, 1))


def test_resize_binding_is_read_at_call_time_with_auto_interpolation(monkeypatch, rng):
    calls = []

    def spy(src, dsize=None, interpolation=None):
        calls.append((src.shape, dsize, interpolation))
        return resize(src, dsize, interpolation=interpolation)

    monkeypatch.setattr(blob, "resize", spy)
    blob.to_blob(rng.random((40, 30, 3), dtype=np.float32), 1.0, (15, 20), (0.0, 0.0, 0.0))
    blob.to_blob(rng.random((20, 15, 3), dtype=np.float32), 1.0, (15, 20), (0.0, 0.0, 0.0))
    assert calls == [((40, 30, 3), (15, 20), INTER_AUTO)]


def test_other_element_types_are_converted(rng):
    image = rng.integers(0, 256, (16, 12, 3), dtype=np.uint8)
    expected = reference(image.astype(np.float32) / 255, SCALE, (12, 16), MEAN)
    np.testing.assert_allclose(blob.to_blob(image, SCALE, (12, 16), MEAN), expected, rtol=0, atol=1e-6)
    shrunk = blob.to_blob(image, SCALE, (6, 8), MEAN)
    np.testing.assert_array_equal(shrunk, reference(image, SCALE, (6, 8), MEAN))


def test_to_blobs_batches_in_list_order(rng):
    images = [rng.random(shape, dtype=np.float32) for shape in [(112, 112, 3), (224, 224, 3), (60, 80, 3)]]
    out = blob.to_blobs(images, 2.0, (112, 112), (0.5, 0.5, 0.5))
    assert out.shape == (3, 3, 112, 112) and out.dtype == np.float32
    for i, image in enumerate(images):
        np.testing.assert_array_equal(out[i : i + 1], reference(image, 2.0, (112, 112), (0.5, 0.5, 0.5)))
    empty = blob.to_blobs([], 2.0, (112, 96), (0.5, 0.5, 0.5))
    assert empty.shape == (0, 3, 96, 112) and empty.dtype == np.float32


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda im: blob.to_blob(im, 1.0, [8, 8], MEAN), TypeError,
         "Argument 'size' has incorrect type (expected tuple, got list)"),
        (lambda im: blob.to_blob(im, 1.0, (8, 8), [0.5, 0.5, 0.5]), TypeError,
         "Argument 'mean' has incorrect type (expected tuple, got list)"),
        (lambda im: blob.to_blobs((im,), 1.0, (8, 8), MEAN), TypeError,
         "Argument 'images' has incorrect type (expected list, got tuple)"),
        (lambda im: blob.to_blob(im, "2", (8, 8), MEAN), TypeError, "must be real number, not str"),
        (lambda im: blob.to_blob(im, 1.0, (8.0, 8), MEAN), TypeError, "Expected int, got float"),
        (lambda im: blob.to_blob(im, 1.0, (0, 8), MEAN), ValueError,
         "size must be a positive (width, height), got (0, 8)"),
        (lambda im: blob.to_blob(im, 1.0, (8, 8), (0.5, 0.5)), ValueError, "need more than 2 values to unpack"),
        (lambda im: blob.to_blob(im[..., :2], 1.0, (8, 8), MEAN), ValueError,
         "expected an image of shape (height, width, 3), got shape (8, 8, 2)"),
        (lambda im: blob.to_blob(im.tolist(), 1.0, (8, 8), MEAN), TypeError, None),
    ],
)
def test_bad_arguments(call, error, message):
    image = np.zeros((8, 8, 3), np.float32)
    with pytest.raises(error) as info:
        call(image)
    if message is not None:
        assert str(info.value) == message
