"""transform.affine: the warp's argument handling, automatic choice and one launch per
code, agreement with OpenCV's warpAffine, matrix inverses, and the landmark-aligned crop."""
import subprocess
import sys

import cv2
import numpy as np
import pytest
import torch

from quorvel.transform import affine as A
from quorvel.transform import schema
from quorvel.transform.interporation import area, bicubic, bilinear, lanczos, mitchell, nearest

CODES = ["INTER_AREA", "INTER_AUTO", "INTER_B_SPLINE", "INTER_CATMULL_ROM", "INTER_CUBIC", "INTER_LANCZOS2",
         "INTER_LANCZOS3", "INTER_LANCZOS4", "INTER_LINEAR", "INTER_MITCHELL", "INTER_NEAREST"]
KERNELS = ["area_affine_kernel", "bicubic_affine_kernel", "bilinear_affine_kernel", "lanczos_affine_kernel",
           "mitchell_affine_kernel", "nearest_affine_kernel"]
ROTATE_SCALE = np.array([[0.9 * np.cos(0.3), -0.9 * np.sin(0.3), 4.0], [0.9 * np.sin(0.3), 0.9 * np.cos(0.3), -2.0]])


@pytest.fixture
def src(rng):
    return rng.random((30, 40, 3), dtype=np.float32)


@pytest.fixture
def spies(spy_on):
    return spy_on(A, KERNELS)


def launched(spies):
    return [name for name, spy in spies.items() for _ in spy.launches]


# ---- module surface ----


def test_module_attributes_in_order():
    names = [n for n in vars(A) if not n.startswith("__")]
    assert names == ["cp", "np", *KERNELS, *CODES, "affine_transform", "get_inverse_matrix", "crop_from_kps"]
    assert A.cp is np and A.np is np  # host mode
    modules = [area, bicubic, bilinear, lanczos, mitchell, nearest]
    assert all(getattr(A, k) is getattr(m, k) for k, m in zip(KERNELS, modules))
    assert all(getattr(A, c) == getattr(schema, c) for c in CODES)


@pytest.mark.parametrize(
    "function, doc, defaults, annotations",
    [
        (A.affine_transform, "Apply an affine transformation to the input image. Using CUDA.", (schema.INTER_AUTO,),
         {"src": "cp.ndarray", "M": "cp.ndarray", "dsize": "tuple", "flags": "int", "return": "cp.ndarray"}),
        (A.get_inverse_matrix, "Get the inverse of the affine matrix.", None,
         {"M": "cp.ndarray", "return": "cp.ndarray"}),
        (A.crop_from_kps, "Get the affine matrix from keypoints.", (512,),
         {"image": "cp.ndarray", "kps": "cp.ndarray", "size": "int", "return": "tuple[cp.ndarray, cp.ndarray]"}),
    ],
)
def test_function_metadata(function, doc, defaults, annotations):
    name = function.__name__
    assert (function.__qualname__, function.__module__) == (name, "quorvel.transform.affine")
    assert function.__doc__.splitlines()[0] == doc
    assert function.__defaults__ == defaults
    assert function.__annotations__ == annotations


def test_import_fails_on_a_default_code_that_is_no_int():
    code = ("import quorvel.transform.schema as s; s.INTER_AUTO = 1.5\n"
            "try:\n    import quorvel.transform.affine\nexcept TypeError as e:\n    print(e)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "Expected int, got float"


# ---- one kernel launch per code ----

F32 = np.float32


@pytest.mark.parametrize(
    "code, kernel, tail",
    [
        ("INTER_LINEAR", "bilinear_affine_kernel", ()),
        ("INTER_NEAREST", "nearest_affine_kernel", ()),
        ("INTER_AREA", "area_affine_kernel", ()),
        ("INTER_CUBIC", "bicubic_affine_kernel", ()),
        ("INTER_MITCHELL", "mitchell_affine_kernel", (F32(1 / 3), F32(1 / 3))),
        ("INTER_CATMULL_ROM", "mitchell_affine_kernel", (F32(0), F32(0.5))),
        ("INTER_B_SPLINE", "mitchell_affine_kernel", (F32(1), F32(0))),
        ("INTER_LANCZOS2", "lanczos_affine_kernel", (2,)),
        ("INTER_LANCZOS3", "lanczos_affine_kernel", (3,)),
        ("INTER_LANCZOS4", "lanczos_affine_kernel", (4,)),
    ],
)
def test_each_code_launches_its_kernel_once(code, kernel, tail, src, spies):
    result = A.affine_transform(src, ROTATE_SCALE, (21, 35), getattr(A, code))
    assert launched(spies) == [kernel]
    grid, block, args = spies[kernel].launches[0]
    assert grid == (3, 2) and block == (16, 16, 1)
    assert args[0] is src and result is args[1]
    inverse = np.linalg.inv(np.vstack([ROTATE_SCALE, [0, 0, 1]]))[:2].astype(np.float32).ravel()
    assert args[2].dtype == np.float32 and args[2].tolist() == inverse.tolist()
    assert args[3:] == (30, 40, 21, 35, *tail)
    assert all(type(v) is type(t) for v, t in zip(args[7:], tail))
    assert result.shape == (21, 35, 3) and result.dtype == np.float32


@pytest.mark.parametrize(
    "matrix, chosen",
    [
        ([[1, 0, 0], [0, 1, 0]], "area_affine_kernel"),  # 1.0 is not more than 1.0
        ([[2, 0, 0], [0, 0.5, 0]], "mitchell_affine_kernel"),  # enlarges along x only
        ([[0.5, 0, 0], [0, 1.25, 0]], "mitchell_affine_kernel"),  # enlarges along y only
        ([[0, -1, 99], [1, 0, 0]], "area_affine_kernel"),  # a quarter turn
        ([[0.7, 0.6, 300], [-0.6, 0.7, -50]], "area_affine_kernel"),  # the translation plays no part
        ([[0.8, 0.61, 0], [-0.61, 0.8, 0]], "mitchell_affine_kernel"),  # column norms 1.006
        # A turn by one degree: its column norms are exactly 1.0 in float32, above it in float64.
        (np.array([[0.9998477, -0.017452406, 0], [0.017452406, 0.9998477, 0]], np.float32), "area_affine_kernel"),
        (np.array([[0.9998477, -0.017452406, 0], [0.017452406, 0.9998477, 0]], np.float32).astype(np.float64),
         "mitchell_affine_kernel"),
    ],
)
def test_auto_chooses_by_the_column_norms(matrix, chosen, src, spies):
    A.affine_transform(src, np.asarray(matrix), (8, 9))
    assert launched(spies) == [chosen]
    if chosen == "mitchell_affine_kernel":
        assert spies[chosen].launches[0][2][7:] == (F32(1 / 3), F32(1 / 3))


def test_three_rows_use_the_first_two(src):
    expected = A.affine_transform(src, ROTATE_SCALE, (20, 25), A.INTER_CUBIC)
    for last in ([0, 0, 1], [0.5, 0, 1]):
        np.testing.assert_array_equal(A.affine_transform(src, np.vstack([ROTATE_SCALE, last]), (20, 25), A.INTER_CUBIC),
                                      expected)
    np.testing.assert_array_equal(A.get_inverse_matrix(np.vstack([ROTATE_SCALE, [0.5, 0, 1]])),
                                  A.get_inverse_matrix(ROTATE_SCALE))


# ---- results ----


def smooth_frame(height, width):
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    frame = 0.5 + 0.5 * np.stack([np.sin(x / 13), np.cos(y / 9), np.sin((x + y) / 17)], axis=-1)
    return frame.astype(np.float32)


@pytest.mark.parametrize(
    "code, flag, atol",
    [("INTER_NEAREST", cv2.INTER_NEAREST, 0.0), ("INTER_LINEAR", cv2.INTER_LINEAR, 0.01),
     ("INTER_CUBIC", cv2.INTER_CUBIC, 0.01)],
)
def test_agrees_with_opencv_warp_affine(code, flag, atol):
    # Rotated, enlarged and shifted so that part of the result lies outside the frame;
    # OpenCV samples the float32 inverse that the kernel receives. Its fixed-point
    # positions move values by at most the slope over 1/64 pixel (smooth frame).
    frame = smooth_frame(180, 240)
    M = np.array([[1.2 * np.cos(0.5), -1.2 * np.sin(0.5), 60.0], [1.2 * np.sin(0.5), 1.2 * np.cos(0.5), -40.0]])
    ours = A.affine_transform(frame, M, (200, 300), getattr(A, code))
    inverse = A.get_inverse_matrix(M).astype(np.float32).astype(np.float64)
    theirs = cv2.warpAffine(frame, inverse, (300, 200), flags=flag | cv2.WARP_INVERSE_MAP,
                            borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    assert (theirs == 0).all(axis=-1).mean() > 0.1  # the frame does not cover the result
    if atol == 0:
        assert (ours != theirs).any(axis=-1).mean() < 0.005
    else:
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=atol)


def test_result_is_not_clipped_and_the_source_is_left_alone():
    step = np.zeros((20, 20, 3), np.float32)
    step[:, 10:] = 1
    before = step.copy()
    shifted = A.affine_transform(step, np.array([[1, 0, 0.5], [0, 1, 0]]), (20, 20), A.INTER_LANCZOS3)
    assert shifted.max() > 1 and shifted.min() < 0
    np.testing.assert_array_equal(step, before)


def test_pixels_no_kernel_writes_stay_zero(src, monkeypatch):
    monkeypatch.setattr(A, "bilinear_affine_kernel", lambda grid, block, args: None)
    result = A.affine_transform(src, ROTATE_SCALE, (7, 9), A.INTER_LINEAR)
    assert result.shape == (7, 9, 3) and (result == 0).all()


def test_strided_source_reads_as_its_copy(rng):
    base = rng.random((40, 60, 3), dtype=np.float32)
    view = base[::2, ::-3]
    np.testing.assert_array_equal(A.affine_transform(view, ROTATE_SCALE, (15, 18), A.INTER_CUBIC),
                                  A.affine_transform(np.ascontiguousarray(view), ROTATE_SCALE, (15, 18), A.INTER_CUBIC))


def test_source_without_pixels_gives_black():
    result = A.affine_transform(np.zeros((0, 5, 3), np.float32), ROTATE_SCALE, (4, 6))
    assert result.shape == (4, 6, 3) and (result == 0).all()


# ---- refused input: nothing is launched ----


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: A.affine_transform(s, ROTATE_SCALE, [5, 5]), TypeError,
         "Argument 'dsize' has incorrect type (expected tuple, got list)"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, [5, 5], True), TypeError,
         "Argument 'dsize' has incorrect type (expected tuple, got list)"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (5, 5), True), TypeError,
         "Argument 'flags' has incorrect type (expected int, got bool)"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (5, 5), np.int64(1)), TypeError,
         "Argument 'flags' has incorrect type (expected int, got numpy.int64)"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (5.0, 5)), TypeError, "Expected int, got float"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (5, 5, 3)), ValueError, "too many values to unpack (expected 2)"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (5,)), ValueError, "need more than 1 value to unpack"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, ()), ValueError, "need more than 0 values to unpack"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (0, 5)), ValueError, "Output size must be positive, got (0, 5)"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (5, -2)), ValueError,
         "Output size must be positive, got (5, -2)"),
        (lambda s: A.affine_transform(s, ROTATE_SCALE, (5, 5), 99), ValueError, "Unsupported interpolation: 99"),
        (lambda s: A.affine_transform((s * 255).astype(np.uint8), ROTATE_SCALE, (5, 5)), ValueError,
         "src must be a float32 image of shape (height, width, 3), got uint8 of shape (30, 40, 3)"),
        (lambda s: A.affine_transform(s.astype(np.float64), ROTATE_SCALE, (5, 5)), ValueError,
         "src must be a float32 image of shape (height, width, 3), got float64 of shape (30, 40, 3)"),
        (lambda s: A.affine_transform(s[..., 0], ROTATE_SCALE, (5, 5)), ValueError,
         "src must be a float32 image of shape (height, width, 3), got float32 of shape (30, 40)"),
        (lambda s: A.affine_transform(np.dstack([s, s[..., :1]]), ROTATE_SCALE, (5, 5)), ValueError,
         "src must be a float32 image of shape (height, width, 3), got float32 of shape (30, 40, 4)"),
        (lambda s: A.affine_transform(s.tolist(), ROTATE_SCALE, (5, 5)), TypeError,
         "src must be a NumPy or CuPy array, got list"),
        (lambda s: A.affine_transform(s, np.array([[1, 2, 0], [2, 4, 0]]), (5, 5), 1), np.linalg.LinAlgError,
         "Singular matrix"),
        (lambda s: A.affine_transform(s, np.array([[1e-39, 0, 0], [0, 1e-39, 0]]), (5, 5), 1), np.linalg.LinAlgError,
         "Singular matrix"),  # an inverse beyond float32
        (lambda s: A.affine_transform(s, np.array([[1, 0, np.nan], [0, 1, 0]]), (5, 5), 1), ValueError,
         "The affine matrix must hold finite values"),
    ],
)
def test_refused_input(call, error, message, src, spies):
    with pytest.raises(error) as info:
        call(src)
    assert str(info.value) == message
    assert launched(spies) == []


def test_singular_matrices_are_value_errors_for_every_array_kind():
    assert issubclass(np.linalg.LinAlgError, ValueError)
    for M in (np.array([[1, 2, 0], [2, 4, 0]], np.float32), np.array([[1e-310, 0, 0], [0, 1e-310, 0]]),
              np.array([[np.inf, 0, 0], [0, 1, 0]])):
        with pytest.raises(ValueError):
            A.get_inverse_matrix(M)


# ---- inverses ----


@pytest.mark.parametrize("dtype, result", [(np.float32, np.float32), (np.float64, np.float64), (np.int64, np.float64)])
def test_inverse_keeps_the_kind_and_float_type(dtype, result):
    M = np.array([[2, 1, 3], [0, 4, 5]], dtype)
    inverse = A.get_inverse_matrix(M)
    assert type(inverse) is np.ndarray and inverse.dtype == result and inverse.shape == (2, 3)
    np.testing.assert_allclose(np.vstack([inverse, [0, 0, 1]]) @ np.vstack([M, [0, 0, 1]]), np.eye(3), atol=1e-6)
    np.testing.assert_allclose(A.get_inverse_matrix(inverse), M, rtol=1e-6, atol=1e-6)


def test_inverse_refuses_other_types():
    with pytest.raises(ValueError) as info:
        A.get_inverse_matrix(torch.eye(3)[:2])
    assert str(info.value) == "Unsupported type: <class 'torch.Tensor'>"
    with pytest.raises(AttributeError):
        A.get_inverse_matrix([[1, 0, 0], [0, 1, 0]])


def test_warp_then_inverse_warp_restores_the_interior(rng):
    frame = smooth_frame(60, 80)
    M = np.array([[np.cos(0.2), -np.sin(0.2), 10], [np.sin(0.2), np.cos(0.2), -5]])
    there = A.affine_transform(frame, M, (70, 90), A.INTER_CUBIC)
    back = A.affine_transform(there, A.get_inverse_matrix(M), (60, 80), A.INTER_CUBIC)
    np.testing.assert_allclose(back[20:40, 25:55], frame[20:40, 25:55], atol=5e-3)


def test_names_are_looked_up_at_call_time(src, monkeypatch):
    seen = []
    monkeypatch.setattr(A, "get_inverse_matrix", lambda M: seen.append(M) or np.array([[1.0, 0, 0], [0, 1, 0]]))
    monkeypatch.setattr(A, "INTER_LINEAR", 1000)
    result = A.affine_transform(src, ROTATE_SCALE, (30, 40), 1000)
    assert len(seen) == 1 and np.array_equal(result, src)  # the identity from the stand-in inverse
    with pytest.raises(ValueError, match="Unsupported interpolation: 1$"):
        A.affine_transform(src, ROTATE_SCALE, (3, 3), 1)


# ---- landmark-aligned crop ----

TEMPLATE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366], [41.5493, 92.3655],
                     [70.7299, 92.2041]])
# size -> (ratio, x shift) of the template placement
PLACEMENT = {112: (1.0, 0), 128: (1.0, 8), 224: (2.0, 0), 256: (2.0, 16), 300: (300 / 128, 18), 512: (4.0, 32),
             1024: (8.0, 64)}


def placed(size):
    ratio, shift = PLACEMENT[size]
    return (TEMPLATE.astype(np.float32) * np.float32(ratio) + [shift, 0]).astype(np.float32)


def similarity(points, scale, angle, shift, about):
    c, s = np.cos(angle), np.sin(angle)
    return ((points - about) @ (scale * np.array([[c, s], [-s, c]])) + about + shift).astype(np.float32)


@pytest.mark.parametrize("size", PLACEMENT)
def test_landmarks_on_the_placed_template_give_the_identity(size):
    # Rounding may tip the choice to the (smoothing) Mitchell filter: a smooth frame.
    image = smooth_frame(size + 10, size + 20)
    crop, M = A.crop_from_kps(image, placed(size), size)
    assert type(M) is np.ndarray and M.dtype == np.float64 and M.shape == (2, 3)
    np.testing.assert_allclose(M, [[1, 0, 0], [0, 1, 0]], atol=2e-4)
    assert crop.dtype == np.float32 and crop.shape == (size, size, 3)
    np.testing.assert_allclose(crop, image[:size, :size], atol=0.01)


def spot_image(kps, height=420, width=520):
    """A dark frame with a small bright spot on each landmark."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    frame = np.zeros((height, width), np.float32)
    for px, py in kps:
        frame += np.exp(-((x - px) ** 2 + (y - py) ** 2) / 18)
    return np.repeat(frame[..., None], 3, axis=-1)


def spot_near(crop, point, reach=7):
    """Where the brightest pixel lies within `reach` of `point`."""
    px, py = np.round(point).astype(int)
    window = crop[py - reach:py + reach + 1, px - reach:px + reach + 1, 0]
    dy, dx = np.unravel_index(np.argmax(window), window.shape)
    return np.array([px - reach + dx, py - reach + dy])


@pytest.mark.parametrize(
    "scale, angle, kernel",
    [
        (2.0, 0.0, "area_affine_kernel"),  # the face is twice the crop's: it shrinks
        (0.5, 0.0, "mitchell_affine_kernel"),  # half the crop's: it is enlarged
        (1.3, np.pi / 2, "area_affine_kernel"),  # turned a quarter
        (0.8, -2.4, "mitchell_affine_kernel"),  # turned past a quarter, the other way
    ],
)
def test_crop_lands_the_landmarks_on_the_template(scale, angle, kernel, spies):
    size = 224
    kps = similarity(placed(size), scale, angle, [150, 120], placed(size).mean(axis=0))
    crop, M = A.crop_from_kps(spot_image(kps), kps, size)
    assert launched(spies) == [kernel]
    np.testing.assert_allclose(M[:, :2] @ kps.T.astype(np.float64) + M[:, 2:], placed(size).T, atol=2e-3)
    np.testing.assert_allclose(np.hypot(*M[:, :2].T), 1 / scale, rtol=1e-5)
    for point in placed(size):
        assert np.abs(spot_near(crop, point) - point).max() <= 1


def test_mirrored_landmarks_still_give_an_upright_unmirrored_crop():
    # The template flipped left to right, rows kept: no rotation can match a mirror.
    size = 224
    template = placed(size)
    kps = (template * [-1, 1] + [2 * template[:, 0].mean() + 100, 80]).astype(np.float32)
    crop, M = A.crop_from_kps(spot_image(kps), kps, size)
    assert np.linalg.det(M[:, :2]) > 0
    np.testing.assert_allclose(M[:, :2], np.eye(2), atol=0.02)  # the nearest proper fit: upright, unscaled
    np.testing.assert_allclose(M[:, :2] @ kps.mean(axis=0) + M[:, 2], template.mean(axis=0), atol=1e-3)
    # Each spot lands on the mirror image of its template point, which is again a template point.
    for point in template[[1, 0, 2, 4, 3]]:
        assert np.abs(spot_near(crop, point) - point).max() <= 2


def test_crop_warps_through_the_module_affine_transform(monkeypatch, rng):
    calls = []
    monkeypatch.setattr(A, "affine_transform", lambda *args, **kwargs: calls.append((args, kwargs)) or "crop")
    image = rng.random((40, 40, 3), dtype=np.float32)
    kps = similarity(placed(128), 0.3, 0.1, [5, 5], 0)
    crop, M = A.crop_from_kps(image, kps, 128)
    (args, kwargs), = calls
    assert crop == "crop" and kwargs == {} and len(args) == 3
    assert args[0] is image and args[1] is M and args[2] == (128, 128)
    assert A.crop_from_kps(image, kps)[0] == "crop" and calls[-1][0][2] == (512, 512)


@pytest.mark.parametrize(
    "size, kps, error, message",
    [
        (512.0, None, TypeError, "Argument 'size' has incorrect type (expected int, got float)"),
        (True, None, TypeError, "Argument 'size' has incorrect type (expected int, got bool)"),
        (np.int64(512), None, TypeError, "Argument 'size' has incorrect type (expected int, got numpy.int64)"),
        (0, None, ValueError, "size must be positive, got 0"),
        (-112, None, ValueError, "size must be positive, got -112"),
        (112, np.full((5, 2), 7.5, np.float32), ValueError,
         "The landmarks coincide: no similarity maps them onto the template"),
        (112, np.array([[1, 2], [3, np.nan], [5, 6], [7, 8], [9, 0]], np.float32), ValueError,
         "kps must hold finite coordinates"),
        (112, np.zeros((3, 2), np.float32), ValueError,
         "kps must hold five (x, y) landmarks, shape (5, 2), got shape (3, 2)"),
        (112, np.zeros(0), ValueError, "kps must hold five (x, y) landmarks, shape (5, 2), got shape (0,)"),
    ],
)
def test_crop_refuses_bad_size_and_degenerate_landmarks(size, kps, error, message, spies):
    kps = placed(112) if kps is None else kps
    with pytest.raises(error) as info:
        A.crop_from_kps(np.zeros((20, 20, 3), np.float32), kps, size)
    assert str(info.value) == message
    assert launched(spies) == []


@pytest.mark.gpu
def test_device_arrays_give_device_results(rng):
    import cupy

    frame = smooth_frame(120, 160)
    M = cupy.asarray(ROTATE_SCALE)
    result = A.affine_transform(cupy.asarray(frame), M, (100, 110), A.INTER_CUBIC)
    assert isinstance(result, cupy.ndarray)
    np.testing.assert_allclose(cupy.asnumpy(result), A.affine_transform(frame, ROTATE_SCALE, (100, 110), A.INTER_CUBIC),
                               atol=1e-5)
    inverse = A.get_inverse_matrix(M)
    assert isinstance(inverse, cupy.ndarray) and inverse.dtype == cupy.float64
    crop, M = A.crop_from_kps(cupy.asarray(frame), cupy.asarray(placed(112)), 112)
    assert isinstance(crop, cupy.ndarray) and isinstance(M, cupy.ndarray) and M.dtype == cupy.float64


# ---- host pass against the kernel objects ----

AFFINE_ROUTES = {
    "INTER_NEAREST": ("nearest_affine_kernel", ()), "INTER_LINEAR": ("bilinear_affine_kernel", ()),
    "INTER_CUBIC": ("bicubic_affine_kernel", ()), "INTER_AREA": ("area_affine_kernel", ()),
    "INTER_MITCHELL": ("mitchell_affine_kernel", (F32(1 / 3), F32(1 / 3))),
    "INTER_CATMULL_ROM": ("mitchell_affine_kernel", (F32(0), F32(0.5))),
    "INTER_B_SPLINE": ("mitchell_affine_kernel", (F32(1), F32(0))),
    "INTER_LANCZOS2": ("lanczos_affine_kernel", (2,)), "INTER_LANCZOS3": ("lanczos_affine_kernel", (3,)),
    "INTER_LANCZOS4": ("lanczos_affine_kernel", (4,)),
}  # fmt: skip


def kernel_warp(code, image, M, dsize):
    """One launch of the code's kernel object (INTER_AUTO: the one the column norms choose)."""
    if code == "INTER_AUTO":
        code = "INTER_MITCHELL" if max(np.hypot(*np.asarray(M)[:2, :2].T)) > 1 else "INTER_AREA"
    name, tail = AFFINE_ROUTES[code]
    inverse = A.get_inverse_matrix(M).astype(np.float32).ravel()
    out = np.empty((*dsize, 3), np.float32)
    h, w = image.shape[:2]
    getattr(A, name)(((dsize[1] + 15) // 16, (dsize[0] + 15) // 16), (16, 16, 1),
                     (image, out, inverse, h, w, *dsize, *tail))
    return out


def warps(h, w):
    """(forward matrix, dsize): upscale, downscale, a non-integer ratio and mixed axes, each turned
    a little and shifted so that the result reaches past the source's edges."""
    def turned(sx, sy, angle, dsize):
        c, s = np.cos(angle), np.sin(angle)
        linear = np.array([[c, -s], [s, c]]) @ np.diag([sx, sy])
        centre = np.array([w / 2, h / 2])
        shift = np.array([dsize[1] / 2, dsize[0] / 2]) - linear @ centre + 0.3
        return np.hstack([linear, shift[:, None]]), dsize

    return [turned(2.0, 3.0, 0.1, (3 * h + 2, 2 * w + 2)), turned(0.5, 1 / 3, -0.2, (h // 3 + 2, w // 2 + 2)),
            turned(1.37, 0.71, 0.35, (int(h * 0.71) + 3, int(w * 1.37) + 3)),
            turned(0.45, 2.2, 0.0, (int(h * 2.2) + 1, w // 2 + 1)), turned(1.0, 1.0, 0.0, (h, w))]


@pytest.mark.parametrize("shape", [(1, 1), (1, 37), (29, 1), (13, 29), (31, 67)])
@pytest.mark.parametrize("code", [*AFFINE_ROUTES, "INTER_AUTO"])
def test_host_pass_matches_kernel_object_at_each_dispatch_level(simd, host_image, same_bits, code, shape):
    image = host_image(*shape, seed=shape[1])
    lanczos = code.startswith("INTER_LANCZOS")
    if lanczos:  # its tolerance holds on 0..1 data: finite values clipped (NaN, inf, -0.0, denormals kept)
        finite = np.isfinite(image)
        image[finite] = np.clip(image[finite], 0, 1)
    before = image.copy()
    for M, dsize in warps(*shape):
        expected = kernel_warp(code, image, M, dsize)
        result = A.affine_transform(image, M, dsize, getattr(A, code))
        assert result.dtype == np.float32
        if lanczos:  # two one-dimensional normalised sums for the kernel's two-dimensional one
            np.testing.assert_array_equal(np.isnan(result), np.isnan(expected))
            np.testing.assert_allclose(result, expected, rtol=0, atol=1e-6)
        else:
            same_bits(result, expected)
    np.testing.assert_array_equal(image.view(np.uint32), before.view(np.uint32))


def test_area_on_a_long_thin_footprint_is_quick():
    # Both sides of the footprint run almost along x, 2^24 points each: its grid
    # crosses every source pixel in some 94,000 rows. Bounded, it takes well under
    # a second; walked in full it took minutes.
    code = ("import numpy as np\n"
            "from quorvel.transform import affine as A\n"
            "inverse = np.array([[16777216, -3e9, -1.784], [2.166, -0.872, -2.125]])\n"
            "src = np.random.default_rng(0).random((5, 65536, 3), dtype=np.float32)\n"
            "M = A.get_inverse_matrix(inverse)\n"
            "out = A.affine_transform(src, M, (1, 5))\n"
            "kernel = np.empty_like(out)\n"
            "flat = inverse.astype(np.float32).ravel()\n"
            "A.area_affine_kernel((1, 1), (16, 16, 1), (src, kernel, flat, 5, 65536, 1, 5))\n"
            "print(np.isfinite(out).all(), 0 <= out.min(), out.max() < 1e-3, (out == kernel).all())\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout.split() == ["True"] * 4
