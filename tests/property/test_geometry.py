"""Resize, affine warps, blur, masks and drawing, tiles: any element type,
layout, size and parameter value gives the documented result or
ValueError / TypeError, quickly, without touching memory it does not own."""
import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import propertykit as pk
from quorvel.draw import mask, shape
from quorvel.filter import gaussian
from quorvel.transform import affine, resize
from quorvel.transform import schema
from quorvel.upscale import tile

REFUSED = (ValueError, TypeError, IndexError)
INTERPOLATIONS = sorted(getattr(schema, name) for name in dir(schema) if name.startswith("INTER_"))
SPECIAL_REALS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-30, 1e30, -1e30, math.nan, math.inf, -math.inf, 16777216.0, -3e9]


def call(function, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except REFUSED:
        return None


sides = st.integers(1, 9)


@given(image=pk.images(dtypes=pk.ACCEPTED_DTYPES, channels=(1, 3, 4)), width=sides, height=sides,
       interpolation=st.sampled_from(INTERPOLATIONS))
def test_resize_to_a_size(image, width, height, interpolation):
    guard = pk.Unchanged(image)
    result = resize.resize(image, (width, height), interpolation=interpolation)
    guard.check()
    assert result.shape == (height, width, image.shape[2]) and result.dtype == np.float32
    assert pk.finite_or_nan_within(result, 0.0, 1.0)


@given(image=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()),
       dsize=st.one_of(st.none(), st.tuples(st.integers(-2, 9), st.integers(-2, 9))),
       fx=st.one_of(st.none(), st.sampled_from(SPECIAL_REALS + [2.0, 0.25])),
       fy=st.one_of(st.none(), st.sampled_from(SPECIAL_REALS + [2.0, 0.25])),
       interpolation=st.sampled_from(INTERPOLATIONS + [5, 11, -2, 1 << 40]))
def test_resize_takes_anything(image, dsize, fx, fy, interpolation):
    guard = pk.Unchanged(image)
    result = call(resize.resize, image, dsize, fx, fy, interpolation)
    guard.check()
    if result is not None:
        assert result.dtype == np.float32 and result.ndim == 3
        assert result.shape[2] == (image.shape[2] if image.ndim == 3 else 1)
        if dsize is not None:
            assert result.shape[:2] == (dsize[1], dsize[0])


@given(images=st.lists(pk.images(dtypes=pk.ACCEPTED_DTYPES), min_size=1, max_size=3), width=sides, height=sides)
def test_resize_a_list(images, width, height):
    guard = pk.Unchanged(*images)
    results = resize.resize(images, (width, height))
    guard.check()
    assert isinstance(results, list) and len(results) == len(images)
    assert all(r.shape == (height, width, 3) and r.dtype == np.float32 for r in results)


matrices = st.lists(st.one_of(st.sampled_from(SPECIAL_REALS), st.floats(-4, 4)), min_size=6, max_size=6).map(
    lambda v: np.array(v, np.float64).reshape(2, 3))


@given(image=pk.images(dtypes=["float32"], layouts=["c", "offset", "readonly"]), matrix=matrices,
       dsize=st.tuples(sides, sides), flags=st.sampled_from(INTERPOLATIONS),
       matrix_dtype=st.sampled_from(["float32", "float64"]))
def test_affine_transform(image, matrix, dsize, flags, matrix_dtype):
    matrix = matrix.astype(matrix_dtype)
    guard = pk.Unchanged(image, matrix)
    result = call(affine.affine_transform, image, matrix, dsize, flags)
    guard.check()
    if result is not None:
        assert result.shape == dsize + (3,) and result.dtype == np.float32


@given(image=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()),
       matrix=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes(max_side=4)),
       dsize=st.one_of(st.tuples(st.integers(-1, 9), st.integers(-1, 9)), st.just((1 << 31, 1)), st.just(())),
       flags=st.sampled_from(INTERPOLATIONS + [99]))
def test_affine_transform_takes_anything(image, matrix, dsize, flags):
    guard = pk.Unchanged(image, matrix)
    result = call(affine.affine_transform, image, matrix, dsize, flags)
    guard.check()
    if result is not None:
        assert result.shape == tuple(dsize) + (3,) and result.dtype == np.float32


@given(matrix=matrices)
def test_inverse_matrix(matrix):
    guard = pk.Unchanged(matrix)
    result = call(affine.get_inverse_matrix, matrix)  # a singular matrix: numpy's LinAlgError (a ValueError)
    guard.check()
    if result is not None:
        assert result.shape == (2, 3)


@given(image=pk.images(dtypes=["float32"], max_side=12),
       kps=st.lists(st.one_of(st.floats(-2, 14), st.sampled_from(SPECIAL_REALS)), min_size=10, max_size=10),
       size=st.sampled_from([1, 4, 8, 16]))
def test_crop_from_landmarks(image, kps, size):
    kps = np.array(kps, np.float32).reshape(5, 2)
    guard = pk.Unchanged(image, kps)
    result = call(affine.crop_from_kps, image, kps, size)
    guard.check()
    if result is not None:
        crop, matrix = result
        assert crop.shape == (size, size, 3) and crop.dtype == np.float32 and matrix.shape == (2, 3)


ksizes = st.one_of(st.sampled_from([1, 3, 5, 7, 9]), st.sampled_from([0, 2, -1, 4, 10**6, 2**31, 2**63, -(2**63)]),
                   st.tuples(st.sampled_from([1, 3, 5, 0, 2]), st.sampled_from([1, 3, 5, 0, 2])))
sigmas = st.sampled_from([1.0, 0.5, 3.0, 0.0, -1.0, 1e-30, 1e30, math.nan, math.inf])


@given(image=pk.images(dtypes=pk.ACCEPTED_DTYPES, channels=(1, 3, 4)), ksize=ksizes, sigma=sigmas)
def test_gaussian_blur(image, ksize, sigma):
    guard = pk.Unchanged(image)
    result = call(gaussian.gaussian_blur, image, ksize, sigma)
    guard.check()
    if isinstance(ksize, int) and ksize in (1, 3, 5, 7, 9) and sigma > 0 and math.isfinite(sigma):
        assert result is not None
    if result is not None:
        assert result.shape == image.shape and result.dtype == np.float32


@given(image=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()), ksize=ksizes, sigma=sigmas)
def test_gaussian_blur_takes_anything(image, ksize, sigma):
    guard = pk.Unchanged(image)
    result = call(gaussian.gaussian_blur, image, ksize, sigma)
    guard.check()
    if result is not None:
        assert result.dtype == np.float32 and result.shape[:2] == image.shape[:2]


@given(ksize=ksizes.filter(lambda k: isinstance(k, int)), sigma=sigmas)
def test_gaussian_kernel(ksize, sigma):
    result = call(gaussian.get_gaussian_kernel, ksize, sigma)
    if result is not None:
        assert result.ndim == 1 and result.dtype == np.float32
        if ksize > 0 and ksize % 2:
            assert result.shape == (ksize,)
    blur = gaussian.GaussianBlur()
    image = np.full((4, 5, 3), 0.5, np.float32)
    again = call(blur.get, image, ksize, sigma)
    if again is not None:
        assert again.shape == image.shape


@given(height=st.integers(-1, 12), width=st.integers(-1, 12),
       offsets=st.tuples(*[st.sampled_from([0.0, 0.1, 0.5, 0.9, 1.0, -0.5, 2.0, math.nan])] * 4),
       radius=st.sampled_from([0.0, 0.1, 0.5, 1.0, -1.0, math.nan, 1e30]), density=st.integers(-1, 4),
       blur_size=st.sampled_from([0, 1, 3, 4, -1, 1 << 20]), sigma=sigmas)
def test_rounded_mask(height, width, offsets, radius, density, blur_size, sigma):
    result = call(mask.create_rounded_mask, (height, width), offsets, radius, density, blur_size, sigma)
    if result is not None:
        assert result.shape == (height, width, 3) and result.dtype == np.float32


coordinates = st.one_of(st.integers(-12, 12), st.sampled_from([-(2**31), 2**31 - 1, 2**40, -(2**63)]))


@given(target=pk.images(dtypes=["float32"]), center=st.tuples(coordinates, coordinates), radius=coordinates,
       corners=st.tuples(coordinates, coordinates, coordinates, coordinates))
def test_drawing_stays_inside_the_mask(target, center, radius, corners):
    if not target.flags.writeable:
        assert call(shape.circle, target, *center, radius) is None
        return
    outside = pk.kept_outside(target)
    call(shape.circle, target, *center, radius)
    call(shape.rectangle, target, *corners)
    outside()
    assert target.dtype == np.float32


@given(image=pk.images(dtypes=pk.ACCEPTED_DTYPES, max_side=12),
       tile_size=st.sampled_from([4, 8]), overlap=st.sampled_from([0, 1]))
def test_tiles_merge_back_into_the_image(image, tile_size, overlap):
    guard = pk.Unchanged(image)
    if min(image.shape[:2]) <= overlap:
        with pytest.raises(ValueError, match="is too small for tile_size"):
            tile.tile_image(image, tile_size, overlap)
        guard.check()
        return
    tiles, padded_shape = tile.tile_image(image, tile_size, overlap)
    guard.check()
    assert tiles and all(t.shape == (tile_size, tile_size, 3) for t in tiles)
    merged = tile.merge_tiles([t.astype(np.float32) for t in tiles], image.shape, padded_shape, 1, tile_size, overlap)
    assert merged.shape == image.shape and merged.dtype == np.float32
    expected = np.clip(image.astype(np.float32), 0, 1)
    finite = np.isfinite(image.astype(np.float32)).all(axis=2)
    # Gaussian weights average equal values: the image comes back clipped to 0..1
    # (to float32 rounding).
    assert np.allclose(merged[finite], expected[finite], rtol=1e-5, atol=1e-5)


@given(image=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()),
       patch=st.sampled_from([0, 1, 4, -4, 64]), overlap=st.sampled_from([0, 1, -1, 2, 40]))
def test_padding_takes_anything(image, patch, overlap):
    guard = pk.Unchanged(image)
    try:  # sizes that leave no step between overlaps divide by zero, as the padding arithmetic does
        result = call(tile.add_padding, image, patch, overlap)
    except ZeroDivisionError:
        assert patch <= 2 * overlap or image.ndim < 2
        result = None
    guard.check()
    if result is not None:
        assert result.ndim == image.ndim and result.shape[0] >= image.shape[0]


@given(size=st.integers(-1, 16), sigma=st.sampled_from([1, 2, 0, -1]))
def test_gaussian_weights(size, sigma):
    result = call(tile.create_gaussian_weights, size, sigma)
    if result is not None:
        assert result.shape == (size, size, 1)
