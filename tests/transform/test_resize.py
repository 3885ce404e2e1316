"""transform.resize: argument handling, the choice and launch of a kernel per code, and
the cleaning of the result."""
import subprocess
import sys
import time

import cv2
import numpy as np
import propertykit
import pytest

from quorvel.transform import resize as R
from quorvel.transform import schema
from quorvel.transform.interporation import area, bicubic, bilinear, lanczos, mitchell, nearest
from quorvel.utils import elemkind

CODES = ["INTER_AREA", "INTER_AUTO", "INTER_B_SPLINE", "INTER_CATMULL_ROM", "INTER_CUBIC", "INTER_LANCZOS2",
         "INTER_LANCZOS3", "INTER_LANCZOS4", "INTER_LINEAR", "INTER_MITCHELL", "INTER_NEAREST"]
KERNELS = ["area_kernel", "bicubic_kernel", "bilinear_kernel", "lanczos_kernel", "mitchell_kernel",
           "nearest_kernel"]


@pytest.fixture
def src(rng):
    return rng.random((13, 17, 3), dtype=np.float32)


@pytest.fixture
def spies(spy_on):
    return spy_on(R, KERNELS)


# ---- module surface ----


def test_module_attributes_in_order():
    names = [n for n in vars(R) if not n.startswith("__")]
    assert names == ["cp", "to_float32", *KERNELS, *CODES, "resize", "_resize"]
    assert R.cp is np  # host mode
    assert R.to_float32 is elemkind.to_float32
    modules = [area, bicubic, bilinear, lanczos, mitchell, nearest]
    assert all(getattr(R, k) is getattr(m, k) for k, m in zip(KERNELS, modules))
    assert all(getattr(R, c) == getattr(schema, c) for c in CODES)


@pytest.mark.parametrize(
    "function, name, doc, image",
    [
        (R.resize, "resize", "Resize the input image or list of images to the specified size.",
         "cp.ndarray | list[cp.ndarray]"),
        (R._resize, "_resize", "Resize the input image to the specified size.", "cp.ndarray"),
    ],
)
def test_function_metadata(function, name, doc, image):
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, "quorvel.transform.resize")
    assert function.__doc__.splitlines()[0] == doc
    assert function.__defaults__ == (None, None, None, schema.INTER_AUTO)
    assert function.__annotations__ == {"src": image, "dsize": "tuple[int, int] | None", "fx": "float | None",
                                        "fy": "float | None", "interpolation": "int", "return": image}


# ---- one kernel launch per code ----

F13 = np.float32(1 / 3)


@pytest.mark.parametrize(
    "code, kernel, tail",
    [
        ("INTER_NEAREST", "nearest_kernel", (3,)),
        ("INTER_LINEAR", "bilinear_kernel", (3,)),
        ("INTER_CUBIC", "bicubic_kernel", (3,)),
        ("INTER_AREA", "area_kernel", (3,)),
        ("INTER_MITCHELL", "mitchell_kernel", (3, F13, F13)),
        ("INTER_CATMULL_ROM", "mitchell_kernel", (3, np.float32(0), np.float32(0.5))),
        ("INTER_B_SPLINE", "mitchell_kernel", (3, np.float32(1), np.float32(0))),
        ("INTER_LANCZOS2", "lanczos_kernel", (2, 3)),
        ("INTER_LANCZOS3", "lanczos_kernel", (3, 3)),
        ("INTER_LANCZOS4", "lanczos_kernel", (4, 3)),
    ],
)
def test_each_code_launches_its_kernel_once(code, kernel, tail, src, spies):
    result = R.resize(src, (40, 21), interpolation=getattr(R, code))
    assert [len(s.launches) for s in spies.values()] == [int(name == kernel) for name in spies]
    grid, block, args = spies[kernel].launches[0]
    assert grid == (3, 2) and block == (16, 16)
    assert args[0] is src and args[2:] == (17, 13, 40, 21, *tail)
    assert all(type(v) is type(t) for v, t in zip(args[6:], tail))
    # The result is the kernel's output, cleaned.
    assert result is args[1] and result.shape == (21, 40, 3) and result.dtype == np.float32
    assert result.min() >= 0 and result.max() <= 1


@pytest.mark.parametrize(
    "shape, dsize, chosen",
    [
        ((13, 17), (17, 13), "lanczos_kernel"),  # same size
        ((13, 17), (34, 26), "lanczos_kernel"),  # both grow
        ((13, 17), (16, 13), "area_kernel"),  # only the width shrinks
        ((13, 17), (10, 40), "area_kernel"),  # the width shrinks while the height grows
    ],
)
def test_auto_averages_areas_when_either_axis_shrinks(shape, dsize, chosen, rng, spies):
    R.resize(rng.random((*shape, 3), dtype=np.float32), dsize)
    assert [name for name, s in spies.items() if s.launches] == [chosen]
    if chosen == "lanczos_kernel":
        assert spies[chosen].launches[0][2][6] == 4


@pytest.mark.parametrize(
    "code, flag, atol",
    [("INTER_NEAREST", cv2.INTER_NEAREST, 0), ("INTER_LINEAR", cv2.INTER_LINEAR, 3e-7),
     ("INTER_CUBIC", cv2.INTER_CUBIC, 2e-6), ("INTER_AREA", cv2.INTER_AREA, 3e-7)],
)
def test_agrees_with_opencv_on_a_frame(code, flag, atol, rng):
    frame = rng.random((1080, 1920, 3), dtype=np.float32)
    result = R.resize(frame, (640, 480), interpolation=getattr(R, code))
    assert result.shape == (480, 640, 3)
    expected = np.clip(cv2.resize(frame, (640, 480), interpolation=flag), 0, 1)
    np.testing.assert_allclose(result, expected, rtol=0, atol=atol)


# ---- element types and cleaning ----


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float64"])
def test_other_element_types_go_through_to_float32(dtype, rng):
    image = (rng.random((9, 11, 3)) * (255 if dtype == "uint8" else 65535 if dtype == "uint16" else 1.5))
    image = image.astype(dtype)
    result = R.resize(image, (7, 5), interpolation=R.INTER_LINEAR)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, R.resize(elemkind.to_float32(image), (7, 5), interpolation=R.INTER_LINEAR))


def test_result_is_cleaned_and_input_left_alone():
    image = np.array([[[-0.5, 1.5, np.nan, np.inf, -np.inf, 0.25]]], np.float32).reshape(1, 2, 3)
    before = image.copy()
    result = R.resize(image, (2, 1), interpolation=R.INTER_NEAREST)
    np.testing.assert_array_equal(result, [[[0, 1, 0], [1, 0, 0.25]]])
    np.testing.assert_array_equal(image, before)
    # Cubic overshoot next to a step is clipped too.
    step = np.zeros((4, 8, 1), np.float32)
    step[:, 4:] = 1
    enlarged = R.resize(step, (32, 4), interpolation=R.INTER_CUBIC)
    assert enlarged.min() == 0 and enlarged.max() == 1


def test_non_contiguous_source_reads_as_its_copy(rng):
    base = rng.random((20, 30, 3), dtype=np.float32)
    view = base[::2, ::-3]
    for code in (R.INTER_LINEAR, R.INTER_LANCZOS3):
        np.testing.assert_array_equal(R.resize(view, (7, 6), interpolation=code),
                                      R.resize(np.ascontiguousarray(view), (7, 6), interpolation=code))


# ---- sizes ----


def test_sizes_from_dsize_or_factors(rng):
    image = rng.random((7, 5, 3), dtype=np.float32)
    assert R.resize(image, fx=0.5, fy=0.5).shape == (3, 2, 3)  # int() truncates 3.5 and 2.5
    assert R.resize(image, (4, 9), 3.0, 3.0).shape == (9, 4, 3)  # dsize wins
    assert R.resize(image[..., 0], (4, 9)).shape == (9, 4, 1)  # 2-D source: one channel
    assert R.resize(rng.random((7, 5, 4), dtype=np.float32), fx=2.0, fy=1.0).shape == (7, 10, 4)


@pytest.mark.parametrize("dsize", [(0, 5), (5, 0), (0, 0)])
def test_empty_output_launches_nothing(dsize, src, spies):
    result = R.resize(src, dsize, interpolation=R.INTER_CUBIC)
    assert result.shape == (dsize[1], dsize[0], 3) and result.dtype == np.float32
    assert not any(s.launches for s in spies.values())
    assert R.resize(src, fx=0.01, fy=0.01).shape == (0, 0, 3)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: R.resize(s), "Either dsize or fx and fy must be specified."),
        (lambda s: R.resize(s, fx=0.5), "Either dsize or fx and fy must be specified."),
        (lambda s: R.resize(s, (5, 5), interpolation=99), "Unsupported interpolation: 99"),
        (lambda s: R.resize(s, (-1, 5)), "Output size must not be negative, got (-1, 5)"),
        (lambda s: R.resize(s, fx=-1.0, fy=1.0), "Output size must not be negative, got (-17, 13)"),
        (lambda s: R.resize(s[None], (5, 5)), "too many values to unpack (expected 2)"),
        (lambda s: R.resize(s[:0], (5, 5)), "Cannot resize an empty image to a non-empty size"),
    ],
)
def test_value_errors(call, message, src):
    with pytest.raises(ValueError) as info:
        call(src)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"dsize": [5, 5]}, "Argument 'dsize' has incorrect type (expected tuple, got list)"),
        ({"dsize": [5, 5], "fx": 2}, "Argument 'dsize' has incorrect type (expected tuple, got list)"),
        ({"fx": 2, "fy": 2.0}, "Argument 'fx' has incorrect type (expected float, got int)"),
        ({"fx": 2.0, "fy": 2}, "Argument 'fy' has incorrect type (expected float, got int)"),
        ({"dsize": (5, 5), "interpolation": True}, "Argument 'interpolation' has incorrect type (expected int, got bool)"),
        ({"dsize": (5, 5), "interpolation": None}, "Argument 'interpolation' has incorrect type (expected int, got NoneType)"),
        ({"dsize": (5, 5), "interpolation": np.int64(1)},
         "Argument 'interpolation' has incorrect type (expected int, got numpy.int64)"),
        ({"dsize": (5.0, 5)}, "Expected int, got float"),
        ({"dsize": (5, np.int32(5))}, "Expected int, got numpy.int32"),
    ],
)
@pytest.mark.parametrize("function", [R.resize, R._resize])
def test_type_errors(function, kwargs, message, src):
    with pytest.raises(TypeError) as info:
        function(src, **kwargs)
    assert str(info.value) == message


# ---- lists ----


def test_list_gives_a_list_in_order(rng):
    images = [rng.random((9, 8, 3), dtype=np.float32), rng.random((6, 12), dtype=np.float32)]

    class Frames(list):
        pass

    for batch in (images, Frames(images)):
        results = R.resize(batch, (4, 3), None, None, R.INTER_AREA)
        assert type(results) is list and len(results) == 2
        for image, result in zip(images, results):
            np.testing.assert_array_equal(result, R._resize(image, (4, 3), interpolation=R.INTER_AREA))
    assert R.resize([], (4, 3)) == []
    with pytest.raises(AttributeError):
        R.resize(tuple(images), (4, 3))  # a tuple is one (unsuitable) image
    with pytest.raises(ValueError, match="Unsupported interpolation"):
        R.resize(images, (4, 3), interpolation=7)


def test_names_are_looked_up_at_call_time(monkeypatch, src):
    seen = []
    monkeypatch.setattr(R, "to_float32", lambda image: seen.append(image.dtype) or elemkind.to_float32(image))
    monkeypatch.setattr(R, "INTER_LINEAR", 1000)
    R.resize((src * 255).astype(np.uint8), (3, 3), interpolation=1000)
    assert seen == [np.uint8]
    with pytest.raises(ValueError, match="Unsupported interpolation: 1$"):
        R.resize(src, (3, 3), interpolation=1)
    monkeypatch.setattr(R, "_resize", lambda *args: "one")
    assert R.resize(src, (3, 3)) == "one" and R.resize([src], (3, 3)) == ["one"]


@pytest.mark.gpu
def test_device_arrays_give_device_results(rng):
    import cupy

    image = rng.random((40, 50, 3), dtype=np.float32)
    for code in (R.INTER_LINEAR, R.INTER_LANCZOS4, R.INTER_MITCHELL):
        result = R.resize(cupy.asarray(image), (33, 21), interpolation=code)
        assert isinstance(result, cupy.ndarray)
        np.testing.assert_allclose(cupy.asnumpy(result), R.resize(image, (33, 21), interpolation=code), atol=2e-6)


# ---- host pass against the kernel objects ----

ROUTES = {
    "INTER_NEAREST": ("nearest_kernel", ()), "INTER_LINEAR": ("bilinear_kernel", ()),
    "INTER_CUBIC": ("bicubic_kernel", ()), "INTER_AREA": ("area_kernel", ()),
    "INTER_MITCHELL": ("mitchell_kernel", (np.float32(1 / 3), np.float32(1 / 3))),
    "INTER_CATMULL_ROM": ("mitchell_kernel", (np.float32(0), np.float32(0.5))),
    "INTER_B_SPLINE": ("mitchell_kernel", (np.float32(1), np.float32(0))),
    "INTER_LANCZOS2": ("lanczos_kernel", 2), "INTER_LANCZOS3": ("lanczos_kernel", 3),
    "INTER_LANCZOS4": ("lanczos_kernel", 4),
}  # fmt: skip


def clean(values):
    """resize's clean-up: NaN becomes 0, then the clip to [0, 1] (-0.0 stays)."""
    values = np.where(np.isnan(values), np.float32(0), values)
    return np.where(values < 0, np.float32(0), np.where(values > 1, np.float32(1), values))


def kernel_resize(code, image, width, height):
    """One launch of the code's kernel object, cleaned."""
    kernel_name, extra = ROUTES[code]
    h, w, c = image.shape
    out = np.empty((height, width, c), np.float32)
    sizes = (image, out, w, h, width, height)
    args = (*sizes, extra, c) if kernel_name == "lanczos_kernel" else (*sizes, c, *extra)
    getattr(R, kernel_name)(((width + 15) // 16, (height + 15) // 16), (16, 16), args)
    return clean(out)


def window_max(image, width, height, a):
    """The largest magnitude in each destination value's Lanczos window: its channel
    of the kernel's taps centre - a .. centre + a that lie inside the image."""
    h, w, _ = image.shape

    def centres(size_in, size_out):
        scale = np.float32(size_out) / np.float32(size_in)
        return (np.arange(size_out, dtype=np.float32) / scale).astype(np.int64)

    taps = np.lib.stride_tricks.sliding_window_view
    magnitude = np.pad(np.abs(image), ((a, a), (a, a), (0, 0)))
    rows = taps(magnitude, 2 * a + 1, axis=1).max(-1)[:, centres(w, width)]
    return taps(rows, 2 * a + 1, axis=0).max(-1)[centres(h, height)]


def assert_within_lanczos_bound(result, expected, image, a):
    """The host pass's tolerance: 1e-6 x max(1, the largest magnitude in the window);
    windows holding NaN or an infinity are the kernel's bit for bit."""
    height, width = result.shape[:2]
    largest = window_max(image, width, height, a)
    finite = np.isfinite(largest)
    np.testing.assert_array_equal(result[~finite].view(np.uint32), expected[~finite].view(np.uint32))
    excess = np.abs(result[finite].astype(np.float64) - expected[finite]) - 1e-6 * np.maximum(1, largest[finite])
    assert excess.size == 0 or excess.max() <= 0, excess.max()


def output_sizes(h, w):
    """Upscale, downscale, a non-integer ratio and mixed axes, as (width, height)."""
    return [(2 * w, 3 * h), (max(1, w // 2), max(1, h // 3)), (max(1, int(w * 1.37)), max(1, int(h * 0.71))),
            (max(1, w // 2), 2 * h + 1)]


@pytest.mark.parametrize("shape", [(1, 1, 3), (1, 37, 3), (29, 1, 3), (13, 29, 3), (9, 21, 1), (7, 11, 5)])
@pytest.mark.parametrize("code", list(ROUTES))
def test_host_pass_matches_kernel_object_at_each_dispatch_level(simd, host_image, code, shape):
    image = host_image(*shape, seed=shape[1])
    before = image.copy()
    lanczos = code.startswith("INTER_LANCZOS")
    for width, height in output_sizes(*shape[:2]):
        expected = kernel_resize(code, image, width, height)
        result = R.resize(image, (width, height), interpolation=getattr(R, code))
        assert result.shape == expected.shape and result.dtype == np.float32
        if lanczos:  # separable sums for the kernel's two-dimensional one
            assert_within_lanczos_bound(result, expected, image, ROUTES[code][1])
        else:
            np.testing.assert_array_equal(result.view(np.uint32), expected.view(np.uint32))
    np.testing.assert_array_equal(image.view(np.uint32), before.view(np.uint32))


def spiked(shape, spots):
    """A flat 0.5 image with the given values at the given (row, column, channel) spots."""
    image = np.full(shape, 0.5, np.float32)
    for value, *spot in spots:
        image[tuple(spot)] = value
    return image


@pytest.mark.parametrize(
    "image, code, dsize",
    [
        # Random 0..1 pixels whose separable sums, normalised per axis, left the kernel by 1.07e-6.
        (np.random.default_rng(4752).random((9, 9, 1), dtype=np.float32), "INTER_LANCZOS4", (18, 36)),
        # A few large pixels in a flat image: sums in another order round (or overflow) otherwise.
        (spiked((12, 14, 3), [(2500, 10, 13, 2), (2500, 9, 6, 2), (2500, 7, 11, 2), (2500, 5, 6, 0)]),
         "INTER_LANCZOS4", (29, 22)),
        (spiked((4, 10, 1), [(1e30, 2, 3, 0), (-1e30, 2, 5, 0)]), "INTER_LANCZOS2", (25, 5)),
        (spiked((12, 14, 3), [(3e38, 10, 13, 1), (3e38, 6, 12, 1), (3e38, 8, 12, 1), (3e38, 7, 13, 1)]),
         "INTER_LANCZOS3", (21, 7)),
        (spiked((12, 14, 3), [(-3e38, 3, 13, 2), (-3e38, 5, 8, 1), (-3e38, 1, 4, 0), (-3e38, 0, 11, 2)]),
         "INTER_LANCZOS4", (32, 39)),
    ],
)
def test_lanczos_host_pass_stays_within_a_rounding_of_the_kernel(simd, image, code, dsize):
    expected = kernel_resize(code, image, *dsize)
    result = R.resize(image, dsize, interpolation=getattr(R, code))
    assert_within_lanczos_bound(result, expected, image, ROUTES[code][1])


def lanczos_data(kind, shape, seed):
    """Values beyond 0..1 as linear-light and other float images hold them."""
    rng = np.random.default_rng(seed)
    h, w, c = shape
    uniform = rng.random(shape, dtype=np.float32)
    if kind == "highlights":  # 2 % of the pixels at 3.0
        uniform[rng.random((h, w)) < 0.02] = 3.0
        return uniform
    if kind == "cancelling":
        # +-1e6 alternating along x (a sign per row) on 0..1: at half-pixel
        # positions the symmetric weights cancel it, leaving the 0..1 part.
        signs = np.where(np.arange(w) % 2 == 0, 1, -1)[None, :, None] * rng.choice([-1, 1], (h, 1, 1))
        return (uniform + 1e6 * signs).astype(np.float32)
    if kind == "signed 1e6":
        return ((uniform * 2 - 1) * 1e6).astype(np.float32)
    return (uniform * {"0..8": 8, "0..255": 255, "0..65504": 65504}[kind]).astype(np.float32)


LANCZOS_CODES = ["INTER_LANCZOS2", "INTER_LANCZOS3", "INTER_LANCZOS4"]


@pytest.mark.parametrize("kind", ["0..8", "0..255", "0..65504", "cancelling", "signed 1e6", "highlights"])
@pytest.mark.parametrize("code", LANCZOS_CODES)
def test_lanczos_host_pass_holds_the_relative_bound_beyond_one(simd, code, kind):
    a = ROUTES[code][1]
    image = lanczos_data(kind, (23, 31, 3), seed=a)
    # Twice the width (half-pixel positions), a non-integer ratio, a shrink.
    for width, height in ((62, 46), (43, 37), (13, 9)):
        expected = kernel_resize(code, image, width, height)
        result = R.resize(image, (width, height), interpolation=getattr(R, code))
        assert_within_lanczos_bound(result, expected, image, a)
        if kind == "cancelling" and width == 62:
            # The cancelled columns land within 0..1, where the sums' roundings show.
            between = (expected[:, 1::2] > 0) & (expected[:, 1::2] < 1)
            assert between.mean() > 0.5 and (result != expected).any()


def test_lanczos_windows_of_wild_values_are_summed_as_the_kernel_sums_them(simd):
    # NaN, infinities and magnitudes near float32's limit in 0..8 data: the
    # windows holding one are the kernel's bit for bit, the others are within
    # the bound.
    rng = np.random.default_rng(5)
    image = (rng.random((21, 26, 2), dtype=np.float32) * 8).astype(np.float32)
    spots = [(np.nan, 3, 4, 0), (np.inf, 10, 20, 1), (-np.inf, 17, 2, 0), (3e38, 5, 15, 1), (-3e38, 14, 9, 0)]
    for value, y, x, c in spots:
        image[y, x, c] = value
    # A pixel holding a wild value in any channel makes its windows wild in all.
    wild = ~(np.abs(image) <= 1e37).all(-1, keepdims=True)
    for code, dsize in (("INTER_LANCZOS4", (41, 33)), ("INTER_LANCZOS3", (8, 6)), ("INTER_LANCZOS2", (55, 40))):
        a = ROUTES[code][1]
        expected = kernel_resize(code, image, *dsize)
        result = R.resize(image, dsize, interpolation=getattr(R, code))
        exact = np.broadcast_to(window_max(wild.astype(np.float32), *dsize, a) > 0, result.shape)
        assert exact.any() and not exact.all()
        np.testing.assert_array_equal(result[exact].view(np.uint32), expected[exact].view(np.uint32))
        assert_within_lanczos_bound(result, expected, image, a)


def test_lanczos_costs_about_the_same_beyond_one(rng):
    # Windows of values beyond [-1, 1] once took the exact two-dimensional sum:
    # 0..8 data ran ten times as long as 0..1 data.
    low = rng.random((270, 480, 3), dtype=np.float32)
    high = (low * 8).astype(np.float32)
    best = {}
    for _ in range(7):
        for name, image in (("low", low), ("high", high)):
            start = time.perf_counter()
            R.resize(image, (960, 540), interpolation=R.INTER_LANCZOS4)
            best[name] = min(best.get(name, np.inf), time.perf_counter() - start)
    assert best["high"] < 2.5 * best["low"], best


@pytest.mark.skipif(sys.platform != "linux", reason="guard pages through mprotect")
def test_rows_shorter_than_a_vector_are_not_read_past_the_image():
    # One or three values a row: whole-vector reads of the rows before the last
    # reach past the image's end unless those rows are copied too.
    result = propertykit.run_guarded("""
from quorvel.transform.resize import resize
for height in (2, 3, 4, 5):
    for channels in (1, 3):
        for code in (-1, 1, 2, 3, 4, 20, 21, 22, 23, 24):
            image = guarded((height, 1, channels))
            assert resize(image, (2, 2), interpolation=code).shape == (2, 2, channels)
            assert resize(image, (1, 3), interpolation=code).shape == (3, 1, channels)
            image[-1, -1, -1] = 7.0  # Lanczos sums the windows that hold it whole
            assert resize(image, (3, 5), interpolation=code).shape == (5, 3, channels)
""")
    assert result.returncode == 0, result.stderr[-2000:]


RESIZE_PEAK = """
import resource, sys
import numpy as np
from quorvel.transform import resize as R

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

image = np.random.default_rng(0).random((40, 50, 3), dtype=np.float32)
R.resize(image, (64, 64), interpolation=R.INTER_LANCZOS4)  # the thread pool and its scratch started
before = peak()
side = 1 << 21
for code, dsize in ((R.INTER_AREA, (side, 1)), (R.INTER_LINEAR, (side, 1)), (R.INTER_LANCZOS4, (1, side))):
    assert R.resize(image, dsize, interpolation=code).shape == (dsize[1], dsize[0], 3)
print(peak() - before, side * 3 * 4)
"""


def test_wide_and_tall_resizes_need_little_beyond_their_result():
    # Tap tables per destination column and a ring of whole filtered rows once
    # took 40 times the result to widen a 40-row image into one row.
    run = subprocess.run([sys.executable, "-c", RESIZE_PEAK], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    grown, result = map(int, run.stdout.split())
    assert grown < 2 * result + (32 << 20), (grown, result)
