"""Per-pixel functions on any element type, shape, layout and value: a result
of the documented kind, shape and element type, or ValueError / TypeError;
never a crash, and the input is never modified."""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import propertykit as pk
from quorvel.color import bgr, cubegrade, filmspace, hsv, ycbcr
from quorvel.utils import blob, elemkind

REFUSED = (ValueError, TypeError, IndexError)
SAME = "same"  # the input's element type
FLOAT = "floating"  # any floating type

C_ORDER = ["c", "offset", "readonly"]  # C-contiguous layouts

# function, element types it takes, element type of its result[, the layouts it
# takes where not every layout]
COLOUR = [
    (bgr.bgr_to_rgb, None, SAME),
    (bgr.rgb_to_bgr, None, SAME),
    (hsv.bgr_to_hsv, pk.ACCEPTED_DTYPES, "float32"),
    (hsv.rgb_to_hsv, pk.ACCEPTED_DTYPES, "float32"),
    (hsv.hsv_to_bgr, pk.ACCEPTED_DTYPES, "float32"),
    (hsv.hsv_to_rgb, pk.ACCEPTED_DTYPES, "float32"),
    (ycbcr.bgr_to_ycbcr, ["float32"], "float32", C_ORDER),
    (ycbcr.rgb_to_ycbcr, ["float32"], "float32", C_ORDER),
    (ycbcr.ycbcr_to_bgr, ["float32"], "float32", C_ORDER),
    (ycbcr.ycbcr_to_rgb, ["float32"], "float32", C_ORDER),
    (ycbcr.ycbcr_full_to_legal, ["float32"], "float32", C_ORDER),
    (ycbcr.ycbcr_legal_to_full, ["float32"], "float32", C_ORDER),
    (ycbcr.ycbcr_to_grayscale, None, SAME),
    (filmspace.aces2065_1_to_acescg, pk.ACCEPTED_DTYPES, FLOAT),
    (filmspace.acescg_to_aces2065_1, pk.ACCEPTED_DTYPES, FLOAT),
    (filmspace.aces2065_1_to_acescct, pk.ACCEPTED_DTYPES, FLOAT),
    (filmspace.acescct_to_aces2065_1, pk.ACCEPTED_DTYPES, FLOAT),
    (filmspace.rec709_to_aces2065_1, pk.ACCEPTED_DTYPES, FLOAT),
    (filmspace.aces2065_1_to_rec709, pk.ACCEPTED_DTYPES, FLOAT),
]


HUE_ASSERTED = (hsv.hsv_to_bgr, hsv.hsv_to_rgb)


def call(function, *args, **kwargs):
    """The function's result, or None where it refused the input."""
    try:
        return function(*args, **kwargs)
    except REFUSED:
        return None


def check_dtype(result, image, rule):
    if rule == SAME:
        assert result.dtype == image.dtype
    elif rule == FLOAT:
        assert result.dtype.kind == "f"
    else:
        assert result.dtype == np.dtype(rule)


@pytest.mark.parametrize("function, takes, gives, layouts", [c if len(c) == 4 else c + (pk.LAYOUTS,) for c in COLOUR],
                         ids=[c[0].__name__ for c in COLOUR])
@given(data=st.data())
def test_colour_conversions(function, takes, gives, layouts, data):
    valid = data.draw(st.booleans())
    if valid:
        image = data.draw(pk.images(dtypes=takes or pk.ACCEPTED_DTYPES, layouts=layouts))
    else:
        image = data.draw(pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()))
    guard = pk.Unchanged(image)
    if function in HUE_ASSERTED and valid and np.isnan(image[..., 0].astype(np.float32)).any():
        # The hue check is an assert statement: AssertionError for a NaN hue.
        with pytest.raises(AssertionError):
            function(image)
        guard.check()
        return
    result = function(image) if valid else call(function, image)
    guard.check()
    if result is None:
        return
    assert isinstance(result, np.ndarray) and result is not image
    check_dtype(result, image, gives)
    if function is ycbcr.ycbcr_to_grayscale:  # array steps: the first channel, three times
        if image.ndim == 3:
            assert result.shape == image.shape[:2] + (3,)
        return
    if function.__module__ == filmspace.__name__:  # matrix steps: any array of colour triples
        if image.ndim:  # (a 0-d array scales the matrix, as NumPy's product does)
            assert image.shape[-1] == 3 and result.shape == image.shape
        return
    assert image.ndim == 3 and image.shape[2] == 3 and result.shape == image.shape


@pytest.mark.parametrize("function, dtype", [
    (elemkind.to_uint8, "uint8"), (elemkind.to_uint16, "uint16"), (elemkind.to_float16, "float16"),
    (elemkind.to_float32, "float32"), (elemkind.to_float64, "float64")])
@given(image=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()))
def test_element_type_conversions(function, dtype, image):
    guard = pk.Unchanged(image)
    result = call(function, image)
    guard.check()
    if image.dtype.name in pk.ACCEPTED_DTYPES:
        assert isinstance(result, np.ndarray) and result.dtype == np.dtype(dtype) and result.shape == image.shape
        if dtype == "float32":
            assert result is not image and pk.finite_or_nan_within(result, 0.0, 1.0)
    else:
        assert result is None


@given(image=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()),
       name=st.sampled_from(pk.ACCEPTED_DTYPES + ["int32", "float", "", "uint8 "]))
def test_to_dtype_by_name(image, name):
    guard = pk.Unchanged(image)
    result = call(elemkind.to_dtype, image, name)
    guard.check()
    if result is not None:
        assert name in pk.ACCEPTED_DTYPES and result.dtype == np.dtype(name) and result.shape == image.shape


def luts():
    size = st.integers(2, 5)
    return size.flatmap(lambda n: pk.arrays(dtypes=["float32"], shapes=st.just((n, n, n, 3)), layouts=["c"]))


@pytest.mark.parametrize("function", [cubegrade.cubegrade, cubegrade.cubegrade_cp])
@given(image=pk.images(dtypes=pk.ACCEPTED_DTYPES), lut=luts(), interpolation=st.sampled_from([0, 1, 2, -1]))
def test_cubegrade(function, image, lut, interpolation):
    guard = pk.Unchanged(image, lut)
    result = call(function, image, lut, interpolation)
    guard.check()
    if interpolation in (0, 1):
        assert result is not None
    if result is not None:
        assert result.shape == image.shape and result.dtype == np.float32


@given(image=pk.arrays(dtypes=pk.ALL_DTYPES, shapes=pk.any_shapes()), lut=luts())
def test_cubegrade_refuses_or_grades_any_array(image, lut):
    guard = pk.Unchanged(image, lut)
    result = call(cubegrade.cubegrade, image, lut)
    guard.check()
    if result is not None:
        assert result.shape == image.shape and result.dtype == np.float32


@given(image=pk.images(dtypes=pk.ACCEPTED_DTYPES), width=st.integers(1, 9), height=st.integers(1, 9),
       scalefactor=st.sampled_from([1.0, 1 / 255, 0.0, -2.0, float("nan")]),
       mean=st.sampled_from([(0, 0, 0), (0.5, 0.5, 0.5), (1e30, 0, -1)]), count=st.integers(1, 3))
def test_blobs(image, width, height, scalefactor, mean, count):
    guard = pk.Unchanged(image)
    single = blob.to_blob(image, scalefactor, (width, height), mean)
    several = blob.to_blobs([image] * count, scalefactor, (width, height), mean)
    guard.check()
    assert single.shape == (1, 3, height, width) and single.dtype == np.float32
    assert several.shape == (count, 3, height, width) and several.dtype == np.float32
