import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quorvel
from quorvel.color import filmspace as module
from quorvel.color.cubegrade import cubegrade
from quorvel.utils.elemkind import to_float32

AP0_TO_AP1 = [[1.4514393161, -0.2365107469, -0.2149285693],
              [-0.0765537734, 1.1762296998, -0.0996759264],
              [0.0083161484, -0.0060324498, 0.9977163014]]
AP1_TO_AP0 = [[0.6954522414, 0.1406786965, 0.1638690622],
              [0.0447945634, 0.8596711185, 0.0955343182],
              [-0.0055258826, 0.0040252103, 1.0015006723]]
ACES_TO_XYZ = [[0.9525523959, 0.0, 9.36786e-05], [0.3439664498, 0.7281660966, -0.0721325464],
               [0.0, 0.0, 1.0088251844]]
XYZ_TO_709 = [[3.2096, -1.55743, -0.495805], [-0.970989, 1.88517, 0.0394894], [0.0597193, -0.210104, 1.14312]]

SCALE, OFFSET, RANGE = 1.186e-3, -1.5e-8, 12.144
CCT_ZERO = 0.0729055341958355
CCT_BREAK = 0.155251141552511
TABLE_SIZE = 48

MATRIX_FUNCTIONS = {
    "aces2065_1_to_acescg": AP0_TO_AP1,
    "acescg_to_aces2065_1": AP1_TO_AP0,
}
CURVE_FUNCTIONS = ["aces2065_1_to_acescct", "acescct_to_aces2065_1"]
REC709_FUNCTIONS = ["rec709_to_aces2065_1", "aces2065_1_to_rec709"]


def grey(value, dtype=np.float32):
    return np.full(3, value, dtype)


# ---- NumPy references, written as the conversions' steps ------------------------

def cct_encode(ap1):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(ap1 <= 0.0078125, 10.5402377416545 * ap1 + CCT_ZERO, (np.log2(ap1) + 9.72) / 17.52)


def cct_decode(cct):
    top = (np.log2(65504) + 9.72) / 17.52
    with np.errstate(over="ignore"):
        upper = np.where(cct >= top, np.float32(65504), np.exp2(cct * 17.52 - 9.72))
    return np.where(cct <= CCT_BREAK, (cct - CCT_ZERO) / 10.5402377416545, upper)


def shaper(v):
    return np.log((v - OFFSET) / SCALE) / RANGE


def inverse_shaper(c):
    return np.exp(c * RANGE) * SCALE + OFFSET


# ---- module surface ------------------------------------------------------------

def test_module_attributes_in_order():
    names = list(vars(module))
    names = names[names.index("__file__") + 1:]
    assert names == ["os", "cp", "np", "to_float32", "cubegrade", "read_lut", "current_dir",
                     "ap0_to_ap1_matrix", "ap1_to_ap0_matrix", "aces_to_xyz_matrix", "xyz_to_709_matrix",
                     "rrt_lut", "inv_rrt_lut", *REC709_FUNCTIONS, *CURVE_FUNCTIONS, *MATRIX_FUNCTIONS]
    assert module.os is os and module.np is np and module.to_float32 is to_float32
    assert module.cubegrade is cubegrade and module.read_lut.__module__ == "quorvel.color.read_lut"
    assert module.current_dir == os.path.dirname(os.path.abspath(module.__file__))


@pytest.mark.host
def test_constants_are_host_arrays_in_host_mode():
    assert module.cp is np
    matrices = {"ap0_to_ap1_matrix": AP0_TO_AP1, "ap1_to_ap0_matrix": AP1_TO_AP0,
                "aces_to_xyz_matrix": ACES_TO_XYZ, "xyz_to_709_matrix": XYZ_TO_709}
    for name, rows in matrices.items():
        matrix = getattr(module, name)
        assert type(matrix) is np.ndarray and matrix.dtype == np.float64
        np.testing.assert_array_equal(matrix, rows)
    for table in (module.rrt_lut, module.inv_rrt_lut):
        assert type(table) is np.ndarray and table.dtype == np.float32 and table.flags.c_contiguous
        assert table.shape == (TABLE_SIZE,) * 3 + (3,)


@pytest.mark.parametrize("name", REC709_FUNCTIONS + CURVE_FUNCTIONS + list(MATRIX_FUNCTIONS))
def test_function_surface(name):
    fn = getattr(module, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (name, name, module.__name__, None)
    image = {"image": "cp.ndarray | np.ndarray"}
    if name in REC709_FUNCTIONS:
        assert fn.__annotations__ == {**image, "tonemap": "bool", "return": "cp.ndarray | np.ndarray"}
        assert fn.__defaults__ == (True,)
        assert fn(image=np.zeros((1, 1, 3)), tonemap=False).shape == (1, 1, 3)
    else:
        assert fn.__annotations__ == {**image, "return": "cp.ndarray | np.ndarray"}
        assert fn.__defaults__ is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'img'"):
        fn(img=np.zeros((1, 1, 3)))


# ---- matrix conversions -----------------------------------------------------------

@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float32", "float64"])
@pytest.mark.parametrize("shape", [(3,), (7, 3), (5, 6, 3)])
@pytest.mark.parametrize("name", MATRIX_FUNCTIONS)
def test_matrix_products_match_numpy(name, shape, dtype, rng):
    values = rng.uniform(-0.2, 1.2, shape)
    image = (values * np.iinfo(dtype).max).clip(0).astype(dtype) if dtype.startswith("u") else values.astype(dtype)
    before = image.copy()
    result = getattr(module, name)(image)
    expected = np.dot(to_float32(image), np.array(MATRIX_FUNCTIONS[name]).T)
    assert result.dtype == np.float64 and result.shape == shape
    np.testing.assert_allclose(result, expected, rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(image, before)


def test_inputs_are_clipped_first():
    # Scene-linear values above 1 and below 0 do not survive to_float32.
    result = module.aces2065_1_to_acescg(np.array([[4.0, -1.0, 0.5]], np.float32))
    np.testing.assert_allclose(result, np.dot([[1.0, 0.0, 0.5]], np.array(AP0_TO_AP1).T), rtol=1e-12)


@pytest.mark.parametrize("name", CURVE_FUNCTIONS + list(MATRIX_FUNCTIONS))
@pytest.mark.parametrize("value", [0.0, 0.0078125, 0.18, 0.5, 1.0])
def test_neutral_grey_stays_neutral(name, value):
    result = getattr(module, name)(np.full((2, 2, 3), value, np.float32))
    np.testing.assert_allclose(result, result[..., :1].repeat(3, axis=-1), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("name", CURVE_FUNCTIONS + list(MATRIX_FUNCTIONS))
def test_errors(name):
    fn = getattr(module, name)
    with pytest.raises(ValueError, match="^Unsupported dtype "):
        fn(np.zeros((2, 3), np.int32))
    with pytest.raises(ValueError, match="not aligned"):
        fn(np.zeros((2, 4), np.float32))


# ---- ACEScct --------------------------------------------------------------------

@pytest.mark.parametrize("linear, encoded", [
    (0.0, CCT_ZERO),
    (0.0078125, CCT_BREAK),
    (1.0, 9.72 / 17.52),
    (0.18, (np.log2(0.18) + 9.72) / 17.52),
])
def test_acescct_values(linear, encoded):
    # The rows of both matrices sum to 1 within 1e-9, so grey carries its AP1 value.
    np.testing.assert_allclose(module.aces2065_1_to_acescct(grey(linear)), grey(encoded, np.float64), atol=1e-8)
    np.testing.assert_allclose(module.acescct_to_aces2065_1(grey(encoded)), grey(linear, np.float64),
                               rtol=1e-6, atol=1e-8)


def test_acescct_decodes_zero_and_one_to_the_round_trip_limits():
    result = module.acescct_to_aces2065_1(np.array([grey(0.0), grey(1.0)]))
    np.testing.assert_allclose(result[:, 0], [-CCT_ZERO / 10.5402377416545, 2 ** 7.8], rtol=1e-6)


@pytest.mark.parametrize("name, join, value", [
    ("aces2065_1_to_acescct", 0.0078125, CCT_BREAK),
    ("acescct_to_aces2065_1", CCT_BREAK, 0.0078125),
])
def test_acescct_segments_join(name, join, value):
    # One float32 step below, at and above the join: the two segments meet there.
    steps = np.nextafter(np.float32(join), np.float32([0, join, 1]))
    result = getattr(module, name)(steps[:, None].repeat(3, axis=1))
    np.testing.assert_allclose(result, value, rtol=2e-7)


def test_acescct_matches_numpy_steps(rng):
    # Whole-range colours: saturated ones give AP1 values at or below zero.
    image = rng.random((30, 40, 3), dtype=np.float32)
    image[0, :4] = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
    encoded = module.aces2065_1_to_acescct(image)
    assert encoded.dtype == np.float64 and np.isfinite(encoded).all()
    np.testing.assert_allclose(encoded, cct_encode(np.dot(image, np.array(AP0_TO_AP1).T)), rtol=1e-12, atol=1e-15)

    decoded = module.acescct_to_aces2065_1(image)
    assert decoded.dtype == np.float64
    # Both sides decode in float32, whose exp2 differs by an ulp between CPUs; the
    # matrix then mixes values near 1 into sums near 0, so the bound is absolute too.
    np.testing.assert_allclose(decoded, np.dot(cct_decode(image), np.array(AP1_TO_AP0).T), rtol=1e-6, atol=2e-7)


def test_acescct_top_segment_and_call_time_lookup(monkeypatch):
    # to_float32 is looked up when called; without its clip the top segment shows.
    monkeypatch.setattr(module, "to_float32", lambda image: image.astype(np.float32))
    result = module.acescct_to_aces2065_1(np.array([grey(1.4), grey(1.5), grey(40.0)]))
    top = (np.log2(65504) + 9.72) / 17.52
    np.testing.assert_allclose(result[:, 0], [2 ** (17.52 * 1.4 - 9.72), 65504, 65504], rtol=1e-5)
    assert 1.4 < top < 1.5


def test_curves_raise_no_warnings():
    blue_and_black = np.array([[0.0, 0.0, 1.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        module.aces2065_1_to_acescct(blue_and_black)
        module.acescct_to_aces2065_1(blue_and_black)
        # A 0-d input takes NumPy's own dot (a 3 x 3 product) and the curve steps.
        result = module.aces2065_1_to_acescct(np.array(0.0, np.float32))
    np.testing.assert_allclose(result, np.full((3, 3), CCT_ZERO))


# ---- Rec.709 through the tables --------------------------------------------------

def test_rec709_functions_are_their_steps(rng):
    image = rng.random((17, 23, 3), dtype=np.float32)
    image[0, 0] = [0.0, 1.0, 0.001]
    forward = np.clip(cubegrade(shaper(image), module.rrt_lut), 0, 1)
    np.testing.assert_allclose(module.rec709_to_aces2065_1(image), forward, rtol=1e-6, atol=1e-6)
    plain = np.clip(cubegrade(image, module.rrt_lut), 0, 1)
    np.testing.assert_allclose(module.rec709_to_aces2065_1(image, False), plain, rtol=1e-6, atol=1e-7)

    inverse = np.clip(inverse_shaper(cubegrade(image, module.inv_rrt_lut)), 0, 1)
    np.testing.assert_allclose(module.aces2065_1_to_rec709(image), inverse, rtol=1e-6, atol=1e-7)
    plain = np.clip(cubegrade(image, module.inv_rrt_lut), 0, 1)
    np.testing.assert_allclose(module.aces2065_1_to_rec709(image, tonemap=False), plain, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("name", REC709_FUNCTIONS)
def test_rec709_results(name, rng):
    fn = getattr(module, name)
    image = rng.integers(0, 256, (9, 11, 3), dtype=np.uint8)
    result = fn(image)
    assert result.dtype == np.float32 and result.shape == image.shape and result.flags.c_contiguous
    assert 0 <= result.min() and result.max() <= 1
    np.testing.assert_array_equal(result, fn(image.astype(np.float32) / 255))
    with pytest.raises(ValueError, match="need more than 2 values to unpack"):
        fn(np.zeros((4, 3), np.float32))


class Raising:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize("tonemap, truth", [
    (0, False), ([], False), (None, False), ("", False), (False, False),
    (1, True), ("no", True), ([0], True), (object(), True), (True, True),
])
@pytest.mark.parametrize("name", REC709_FUNCTIONS)
def test_tonemap_counts_by_truth(name, tonemap, truth, rng):
    fn = getattr(module, name)
    image = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(fn(image, tonemap), fn(image, truth))
    with pytest.raises(RuntimeError, match="no truth"):
        fn(image, Raising())


# ---- the tables against OpenColorIO -------------------------------------------

@pytest.fixture(scope="module")
def output_transform():
    """ACES2065-1 to Rec.709 code values (and back) with OpenColorIO's built-in ACES 1.x transforms."""
    ocio = pytest.importorskip("PyOpenColorIO")

    def processor(direction):
        group = ocio.GroupTransform([
            ocio.BuiltinTransform("ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0"),
            ocio.BuiltinTransform("DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709")], direction)
        cpu = ocio.Config.CreateRaw().getProcessor(group).getOptimizedCPUProcessor(ocio.OPTIMIZATION_NONE)

        def apply(rgb):
            out = np.array(rgb, np.float32)
            cpu.applyRGB(out)
            return out.astype(np.float64)

        return apply

    return processor(ocio.TRANSFORM_DIR_FORWARD), processor(ocio.TRANSFORM_DIR_INVERSE)


def interpolate(table, points):
    return cubegrade(points.astype(np.float32)[:, None], table)[:, 0].astype(np.float64)


def error_report(label, error):
    print(f"\n{label}: max {error.max():.3e}, mean {error.mean():.3e}")
    return error.max(), error.mean()


def test_tables_against_opencolorio(output_transform):
    forward, inverse = output_transform
    points = np.random.default_rng(7).random((200_000, 3))
    # Shaper coordinates reach 0.5548 for ACES values in 0..1 (what to_float32 leaves).
    working = points * (np.log((1 - OFFSET) / SCALE) / RANGE)
    greys = np.linspace(0, 1, 4001)[:, None].repeat(3, axis=1)

    def forward_error(c):
        return np.abs(interpolate(module.rrt_lut, c) - forward(inverse_shaper(c)))

    def inverse_error(v):
        exact = np.log((np.maximum(inverse(v), 0) - OFFSET) / SCALE) / RANGE
        return np.abs(interpolate(module.inv_rrt_lut, v) - exact)

    _, mean = error_report("forward table, whole domain (Rec.709 code values)", forward_error(points))
    assert mean < 3.5e-3
    _, mean = error_report("forward table, ACES 0..1", forward_error(working))
    assert mean < 1.6e-3
    worst, _ = error_report("forward table, greys in ACES 0..1", forward_error(greys * working.max()))
    assert worst < 0.015
    _, mean = error_report("inverse table, whole domain (shaper coordinates)", inverse_error(points))
    assert mean < 3e-4
    worst, _ = error_report("inverse table, greys", inverse_error(greys))
    assert worst < 0.01


def test_rec709_conversions_follow_the_output_transform(output_transform):
    forward, inverse = output_transform
    aces = np.random.default_rng(3).uniform(0.002, 1.0, (60, 50, 3)).astype(np.float32)
    ours = module.rec709_to_aces2065_1(aces)
    error_report("rec709_to_aces2065_1 (shaper, RRT table) against OpenColorIO's output transform", np.abs(ours - np.clip(forward(aces), 0, 1)))
    ramp = np.linspace(0.002, 1, 500, dtype=np.float32)[None, :, None].repeat(3, axis=2)
    np.testing.assert_allclose(module.rec709_to_aces2065_1(ramp), forward(ramp), atol=0.015)

    rec709 = np.random.default_rng(4).random((60, 50, 3), dtype=np.float32)
    ours = module.aces2065_1_to_rec709(rec709)
    error_report("aces2065_1_to_rec709 (inverse table, shaper) against OpenColorIO's inverse", np.abs(ours - np.clip(inverse(rec709), 0, 1)))
    ramp = np.linspace(0, 1, 500, dtype=np.float32)[None, :, None].repeat(3, axis=2)
    np.testing.assert_allclose(module.aces2065_1_to_rec709(ramp), np.clip(inverse(ramp), 0, 1), atol=3e-3)


# ---- import -----------------------------------------------------------------------

def test_missing_table_fails_the_import(tmp_path):
    package = tmp_path / "quorvel"
    shutil.copytree(quorvel.__path__[0], package, ignore=shutil.ignore_patterns("__pycache__"))
    (package / "color" / "lut" / "InvRRT.Rec.709.Log2_48_nits_Shaper.cube").unlink()
    # The path finder goes first, so an editable install's own finder cannot
    # redirect the import away from the copy.
    script = ("import importlib.machinery, sys\n"
              "sys.meta_path.insert(0, importlib.machinery.PathFinder)\n"
              "try:\n    import quorvel.color.filmspace\nexcept OSError as e:\n"
              "    print(type(e).__name__, e.filename)\n"
              "    assert 'quorvel.color.filmspace' not in sys.modules\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    expected = os.path.join(str(package / "color"), "./lut/InvRRT.Rec.709.Log2_48_nits_Shaper.cube")
    assert run.stdout.split() == ["FileNotFoundError", expected]


# ---- device mode ------------------------------------------------------------------

@pytest.mark.gpu
@pytest.mark.parametrize("name", REC709_FUNCTIONS + CURVE_FUNCTIONS + list(MATRIX_FUNCTIONS))
def test_device_arrays_match_host_arrays(name, rng):
    import cupy

    fn = getattr(module, name)
    image = rng.random((31, 45, 3), dtype=np.float32)
    result = fn(cupy.asarray(image))
    assert type(result) is cupy.ndarray
    np.testing.assert_allclose(result.get(), fn(image), rtol=1e-5, atol=1e-6)
