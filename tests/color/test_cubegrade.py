import re

import numpy as np
import pytest

from quorvel.color import cubegrade as module
from quorvel.color.cubegrade import cubegrade, cubegrade_cp

GRADERS = [cubegrade, cubegrade_cp]
TOL = dict(rtol=1e-6, atol=2e-6)


def identity_table(n):
    axis = np.linspace(0, 1, n)
    return np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).astype(np.float32)


def random_table(rng, n=4):
    return rng.random((n, n, n, 3), dtype=np.float32)


def trilinear_reference(image, lut):
    """Trilinear interpolation in float64 with NumPy, cell index clamped to 0..N-2."""
    n = lut.shape[0]
    coords = np.clip(image.astype(np.float64), 0, 1) * (n - 1)
    low = np.clip(np.floor(coords), 0, n - 2).astype(int)
    t = coords - low
    out = np.zeros(image.shape, np.float64)
    for corner in np.ndindex(2, 2, 2):
        weight = np.ones(image.shape[:2])
        for axis, bit in enumerate(corner):
            weight *= t[..., axis] if bit else 1 - t[..., axis]
        out += weight[..., None] * lut[low[..., 0] + corner[0], low[..., 1] + corner[1], low[..., 2] + corner[2]]
    return out


def tetrahedral_reference(image, lut):
    """Tetrahedral interpolation pixel by pixel in float64, with the six cases and their tie-breaks."""
    n = lut.shape[0]
    out = np.zeros(image.shape, np.float64)
    for i, j in np.ndindex(*image.shape[:2]):
        c = np.clip(image[i, j].astype(np.float64), 0, 1) * (n - 1)
        x0, y0, z0 = np.trunc(c).astype(int)
        x1, y1, z1 = (min(v + 1, n - 1) for v in (x0, y0, z0))
        dx, dy, dz = c - (x0, y0, z0)
        if dx > dy:
            if dy > dz:
                a, b, w = (x1, y0, z0), (x1, y1, z0), (1 - dx, dx - dy, dy - dz, dz)
            elif dx > dz:
                a, b, w = (x1, y0, z0), (x1, y0, z1), (1 - dx, dx - dz, dz - dy, dy)
            else:
                a, b, w = (x0, y0, z1), (x1, y0, z1), (1 - dz, dz - dx, dx - dy, dy)
        elif dz > dy:
            a, b, w = (x0, y0, z1), (x0, y1, z1), (1 - dz, dz - dy, dy - dx, dx)
        elif dz > dx:
            a, b, w = (x0, y1, z0), (x0, y1, z1), (1 - dy, dy - dz, dz - dx, dx)
        else:
            a, b, w = (x0, y1, z0), (x1, y1, z0), (1 - dy, dy - dx, dx - dz, dz)
        corners = [lut[x0, y0, z0], lut[a], lut[b], lut[x1, y1, z1]]
        out[i, j] = sum(wk * ck.astype(np.float64) for wk, ck in zip(w, corners))
    return out


REFERENCES = {0: trilinear_reference, 1: tetrahedral_reference}


@pytest.mark.parametrize("interpolation", [0, 1])
@pytest.mark.parametrize("grade", GRADERS)
@pytest.mark.parametrize("n", [2, 4, 9])
def test_matches_numpy_reference(grade, interpolation, n, rng):
    lut = random_table(rng, n)
    image = (rng.random((13, 17, 3)) * 0.999).astype(np.float32)
    image[0, :5] = [[0, 0, 0], [0.5, 0.25, 0.75], [0.125, 0.125, 0.125], [0.375, 0.375, 0.125], [0.6, 0.3, 0.3]]
    before_image, before_lut = image.copy(), lut.copy()
    result = grade(image, lut, interpolation)
    assert result.dtype == np.float32 and result.shape == image.shape
    np.testing.assert_allclose(result, REFERENCES[interpolation](image, lut), **TOL)
    np.testing.assert_array_equal(image, before_image)
    np.testing.assert_array_equal(lut, before_lut)


@pytest.mark.parametrize("interpolation", [0, 1])
@pytest.mark.parametrize("grade", GRADERS)
def test_identity_table_returns_the_image(grade, interpolation, rng):
    image = rng.random((20, 30, 3), dtype=np.float32)
    image[0, 0] = [1, 1, 1]
    image[0, 1] = [0, 1, 0.5]
    # The array form of the tetrahedral method stops 1e-05 short of the last index.
    atol = 2e-5 if (grade, interpolation) == (cubegrade_cp, 1) else 1e-6
    for n in (2, 17):
        np.testing.assert_allclose(grade(image, identity_table(n), interpolation), image, rtol=0, atol=atol)


@pytest.mark.parametrize("interpolation", [0, 1])
@pytest.mark.parametrize("grade", GRADERS)
def test_value_one_reads_the_last_entries(grade, interpolation, rng):
    lut = random_table(rng, 5)
    image = np.array([[[1, 1, 1], [1, 0.3, 0.6], [0.2, 1, 0.9], [0, 0, 1]]], np.float32)
    want = REFERENCES[interpolation](image, lut)
    np.testing.assert_allclose(want[0, 0], lut[-1, -1, -1])
    # The array form of the tetrahedral method stops 1e-05 short of the last index.
    tol = dict(rtol=0, atol=1e-4) if (grade, interpolation) == (cubegrade_cp, 1) else TOL
    np.testing.assert_allclose(grade(image, lut, interpolation), want, **tol)


@pytest.mark.parametrize("grade", GRADERS)
def test_tetrahedral_ties(grade, rng):
    """Fractions exact in float32 (N - 1 = 4): equal fractions use only the diagonal's ends."""
    lut = random_table(rng, 5)
    # cell (1, 2, 0); fractions (0.5, 0.5, 0.5), (0.5, 0.5, 0.25), (0.75, 0.25, 0.25)
    image = np.array([[[1.5, 2.5, 0.5], [1.5, 2.5, 0.25], [1.75, 2.25, 0.25]]], np.float32) / 4
    e = lambda x, y, z: lut[x, y, z].astype(np.float64)  # noqa: E731
    want = [
        0.5 * e(1, 2, 0) + 0.5 * e(2, 3, 1),
        0.5 * e(1, 2, 0) + 0.25 * e(2, 3, 0) + 0.25 * e(2, 3, 1),
        0.25 * e(1, 2, 0) + 0.5 * e(2, 2, 0) + 0.25 * e(2, 3, 1),
    ]
    np.testing.assert_allclose(grade(image, lut, 1)[0], want, **TOL)


@pytest.mark.parametrize("interpolation", [0, 1])
@pytest.mark.parametrize("grade", GRADERS)
def test_input_is_converted_and_clipped_first(grade, interpolation, rng):
    lut = random_table(rng, 4)
    clipped = np.array([[[1, 0, 0.5], [0, 1, 0.25]]], np.float32)
    want = grade(clipped, lut, interpolation)
    for image in (np.array([[[1.5, -0.5, 0.5], [-2, 7, 0.25]]], np.float64),
                  np.array([[[1.5, -0.5, 0.5], [-2, 7, 0.25]]], np.float16),
                  np.array([[[255, 0, 0], [0, 255, 0]]], np.uint8)):
        got = grade(image, lut, interpolation)
        if image.dtype == np.uint8:
            np.testing.assert_allclose(got[0, 0], lut[-1, 0, 0], rtol=0, atol=1e-4)
        else:
            np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("interpolation", [0, 1])
def test_kernel_and_array_forms_agree(interpolation, rng):
    lut = random_table(rng, 33)
    image = (rng.random((150, 260, 3)) * 0.999).astype(np.float32)
    np.testing.assert_allclose(cubegrade(image, lut, interpolation), cubegrade_cp(image, lut, interpolation),
                               **TOL)


@pytest.mark.parametrize("interpolation", [0, 1])
@pytest.mark.parametrize("grade", GRADERS)
def test_layouts_and_empty_images(grade, interpolation, rng):
    lut = random_table(rng, 6)
    image = rng.random((11, 7, 3), dtype=np.float32)
    want = grade(image, lut, interpolation)
    strided_lut = np.zeros((12, 6, 6, 3), np.float32)[::2]
    strided_lut[...] = lut
    fortran_image = np.asfortranarray(image)
    np.testing.assert_array_equal(grade(fortran_image, strided_lut, interpolation), want)
    np.testing.assert_array_equal(grade(image.transpose(1, 0, 2), lut, interpolation), want.transpose(1, 0, 2))
    assert grade(np.zeros((0, 5, 3), np.float32), lut, interpolation).shape == (0, 5, 3)


@pytest.mark.parametrize("interpolation", [0, 1])
@pytest.mark.parametrize("grade", GRADERS)
def test_nan_pixels_grade_to_nan(grade, interpolation, rng):
    lut = random_table(rng, 4)
    image = rng.random((3, 4, 3), dtype=np.float32)
    want = grade(image, lut, interpolation)
    image[1, 2] = [np.nan, 0.5, 0.5]
    image[0, 0] = [np.nan, np.nan, np.nan]
    got = grade(image, lut, interpolation)
    assert np.isnan(got[1, 2]).all() and np.isnan(got[0, 0]).all()
    keep = ~np.isnan(image).any(axis=2)
    np.testing.assert_array_equal(got[keep], want[keep])


IMAGE_ERRORS = [
    (np.zeros((4, 4), np.float32), ValueError, "need more than 2 values to unpack"),
    (np.zeros(4, np.float32), ValueError, "need more than 1 value to unpack"),
    (np.zeros((2, 4, 4, 3), np.float32), ValueError, "too many values to unpack (expected 3)"),
    (np.zeros((4, 4, 4), np.float32), ValueError, "image must have shape (height, width, 3), got (4, 4, 4)"),
    (np.zeros((4, 4, 3), np.int32), ValueError, "Unsupported dtype int32"),
]
TABLE_ERRORS = [
    (np.zeros((4, 4, 3), np.float32), ValueError, "got float32 array of shape (4, 4, 3)"),
    (np.zeros((4, 4, 5, 3), np.float32), ValueError, "shape (N, N, N, 3) with N >= 2"),
    (np.zeros((4, 4, 4, 4), np.float32), ValueError, "shape (N, N, N, 3) with N >= 2"),
    (np.zeros((1, 1, 1, 3), np.float32), ValueError, "got float32 array of shape (1, 1, 1, 3)"),
    (np.zeros((4, 4, 4, 3), np.float64), ValueError, "lut must be a float32 array"),
    (np.zeros((4, 4, 4, 3)).tolist(), TypeError, "lut must be a NumPy or CuPy array, got list"),
]


@pytest.mark.parametrize("grade", GRADERS)
@pytest.mark.parametrize(
    "image, lut, interpolation, error, message",
    [(image, identity_table(2), 0, error, message) for image, error, message in IMAGE_ERRORS]
    + [(np.zeros((2, 2, 3), np.float32), lut, 1, error, message) for lut, error, message in TABLE_ERRORS]
    + [(np.zeros((2, 2, 3), np.float32), identity_table(2), code, ValueError, f"Unsupported interpolation: {code}")
       for code in (2, -1, 2**70)],
)
def test_errors_and_their_announcement(grade, image, lut, interpolation, error, message, capsys):
    with pytest.raises(error, match=re.escape(message)) as caught:
        grade(image, lut, interpolation)
    printed = capsys.readouterr().out
    if grade is cubegrade_cp:
        assert printed == f"Error cubegrade: {caught.value}\n"
    else:
        assert printed == ""


@pytest.mark.parametrize("grade", GRADERS)
@pytest.mark.parametrize("value, got", [(True, "bool"), (0.0, "float"), (None, "NoneType")])
def test_interpolation_must_be_an_exact_int(grade, value, got, capsys):
    message = f"Argument 'interpolation' has incorrect type (expected int, got {got})"
    with pytest.raises(TypeError, match=re.escape(message)):
        grade(np.zeros((2, 2, 3), np.float32), identity_table(2), value)
    assert capsys.readouterr().out == ""


def test_tetrahedral_kernel_stays_inside_the_table_for_any_value(rng):
    lut = random_table(rng, 4)
    image = np.array([[[-5, 0.5, 0.5], [7, 7, 7], [1e30, -1e30, 0.2], [np.inf, -np.inf, np.nan],
                       [0.25, 0.5, 0.75]]], np.float32)
    out = np.full(image.shape, -1, np.float32)
    module.lut_tetrahedral_kernel((1, 1), (32, 32), (image, out, lut, 1, 5, 4, 16))
    np.testing.assert_allclose(out[0, 4], tetrahedral_reference(image[:, 4:], lut)[0, 0], **TOL)
    assert np.isfinite(out[0, 0]).all() and np.isfinite(out[0, 1]).all()


@pytest.mark.parametrize(
    "kernel, args, match",
    [("lut_trilinear_kernel", lambda i, o, t: (i, t.reshape(-1)[:-1], o, 2, 2, 4), "lut holds 191"),
     ("lut_trilinear_kernel", lambda i, o, t: (i, t.reshape(-1), o[:1], 2, 2, 4), "result holds 6"),
     ("lut_trilinear_kernel", lambda i, o, t: (i, t.reshape(-1), o, 2, 3, 4), "frame_rgb holds 12"),
     ("lut_trilinear_kernel", lambda i, o, t: (i, t[:1, :1, :1].reshape(-1), o, 2, 2, 1), "table size"),
     ("lut_tetrahedral_kernel", lambda i, o, t: (i, o, t, 2, 2, 4, 15), "lutSizeSquared"),
     ("lut_tetrahedral_kernel", lambda i, o, t: (i, o, t, 2, 2, 5, 25), "lut holds 192"),
     ("lut_tetrahedral_kernel", lambda i, o, t: (i, o, t, -1, 2, 4, 16), "height")],
)
def test_kernel_objects_validate_their_buffers(kernel, args, match, rng):
    image, out, lut = np.zeros((2, 2, 3), np.float32), np.zeros((2, 2, 3), np.float32), random_table(rng, 4)
    with pytest.raises(ValueError, match=match):
        getattr(module, kernel)((1, 1), (32, 32), args(image, out, lut))


def test_module_surface():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["cp", "to_float32", "cubegrade", "lut_trilinear_kernel_code", "lut_trilinear_kernel",
                     "lut_tetrahedral_kernel_code", "lut_tetrahedral_kernel", "cubegrade_cp"]
    from quorvel.utils import elemkind

    assert module.to_float32 is elemkind.to_float32
    for name in ("lut_trilinear_kernel", "lut_tetrahedral_kernel"):
        kernel = getattr(module, name)
        assert kernel.name == name and kernel.code == getattr(module, name + "_code")
        assert f'extern "C" __global__ void {name}(' in kernel.code
    assert "__device__ float3 get_lut_value(" in module.lut_tetrahedral_kernel_code
    for fn in GRADERS:
        assert fn.__module__ == "quorvel.color.cubegrade" and fn.__doc__.startswith("Grade an RGB image")
        assert fn.__defaults__ == (0,)


def test_to_float32_is_looked_up_at_call_time(monkeypatch):
    calls = []
    original = module.to_float32
    monkeypatch.setattr(module, "to_float32", lambda image: calls.append(image) or original(image))
    image = np.zeros((2, 2, 3), np.float32)
    cubegrade(image, identity_table(2))
    cubegrade_cp(image, identity_table(2))
    assert len(calls) == 2 and calls[0] is image


@pytest.mark.gpu
@pytest.mark.parametrize("interpolation", [0, 1])
def test_device_images_grade_like_host_images(interpolation, rng):
    import cupy

    lut = random_table(rng, 17)
    image = rng.random((40, 70, 3), dtype=np.float32)
    for grade in GRADERS:
        result = grade(cupy.asarray(image), cupy.asarray(lut), interpolation)
        assert isinstance(result, cupy.ndarray)
        np.testing.assert_allclose(result.get(), grade(image, lut, interpolation), **TOL)


@pytest.mark.parametrize("shape", [(1, 1), (1, 37), (29, 1), (13, 29), (31, 67)])
@pytest.mark.parametrize("n", [2, 3, 33])
@pytest.mark.parametrize("interpolation", [0, 1])
def test_host_pass_matches_kernel_object_at_each_dispatch_level(simd, host_image, same_bits, shape, n,
                                                                interpolation):
    image = host_image(*shape, seed=shape[1] + n)
    image[::2, ::3] = 1.0  # the table's top cell, whose last entry ends the table
    lut = np.random.default_rng(n).random((n, n, n, 3), dtype=np.float32)
    lut[0, 0, 0] = [np.nan, np.inf, -0.0]
    before, lut_before = image.copy(), lut.copy()
    # to_float32 (a clip to 0..1, NaN kept), then one launch of the kernel object.
    clipped = np.ascontiguousarray(np.clip(image, 0, 1))
    expected = np.empty_like(clipped)
    h, w = shape
    grid, block = ((w + 31) // 32, (h + 31) // 32), (32, 32)
    if interpolation == 0:
        module.lut_trilinear_kernel(grid, block, (clipped, lut.reshape(-1), expected, h, w, n))
    else:
        module.lut_tetrahedral_kernel(grid, block, (clipped, expected, lut, h, w, n, n * n))
    for source in (image, image.astype(np.float64), np.asfortranarray(image)):
        result = cubegrade(source, lut, interpolation)
        assert result.dtype == np.float32 and result.flags.c_contiguous
        same_bits(result, expected)
    np.testing.assert_array_equal(image.view(np.uint32), before.view(np.uint32))
    np.testing.assert_array_equal(lut.view(np.uint32), lut_before.view(np.uint32))
