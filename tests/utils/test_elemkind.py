import numpy as np
import pytest

from quorvel.utils import elemkind

TYPES = ["uint8", "uint16", "float16", "float32", "float64"]
CONVERTERS = {
    "uint8": elemkind.to_uint8,
    "uint16": elemkind.to_uint16,
    "float16": elemkind.to_float16,
    "float32": elemkind.to_float32,
    "float64": elemkind.to_float64,
}


def reference(image, target):
    """The conversion written as NumPy's step chain (astype, scale, clip, astype)."""
    src = image.dtype.name
    if src == target and target != "float32":
        return image
    if target in ("uint8", "uint16"):
        full = 255.0 if target == "uint8" else 65535.0
        x = image.astype("float64" if src == "float64" else "float32")
        if src == "uint8":
            x = x / 255
        elif src == "uint16":
            x = x / 65535.0
        return (x * full).clip(0, int(full)).astype(target)
    if src in ("uint8", "uint16"):
        x = image.astype("float32") / (255.0 if src == "uint8" else 65535.0)
        return x.clip(0, 1.0) if target == "float32" else x.astype(target)
    if target == "float32":
        return image.astype("float32").clip(0, 1.0)
    return image.astype(target)


def sample(dtype, rng, size=200_003):
    """Edge values plus random data, large enough to run on every thread."""
    if dtype == "uint8":
        return np.concatenate([np.arange(256), rng.integers(0, 256, size)]).astype(np.uint8)
    if dtype == "uint16":
        return np.concatenate([np.arange(65536), rng.integers(0, 65536, size)]).astype(np.uint16)
    edges = [0.0, -0.0, 0.5, 0.99, 1.0, 1.2, 2.0, -0.5, -1.0, 1e-8, 6.1e-5, 65504.0, 65520.0, 1e6, -1e6,
             np.inf, -np.inf, 1 / 255, 254.5 / 255]
    values = np.concatenate([edges, rng.uniform(-0.25, 1.25, size), rng.normal(0, 1000, 999)])
    if dtype == "float16":
        values = np.concatenate([values, np.arange(65536, dtype=np.uint16).view(np.float16)])
    with np.errstate(over="ignore", invalid="ignore"):
        return values.astype(dtype)


def bits(a):
    return a.view(f"u{a.dtype.itemsize}")


@pytest.mark.parametrize("target", TYPES)
@pytest.mark.parametrize("source", TYPES)
def test_matches_step_chain_bit_for_bit(source, target, rng):
    image = sample(source, rng)
    if target in ("uint8", "uint16") and image.dtype.kind == "f":
        image = image[~np.isnan(image)]  # NaN to an integer type is left open
    with np.errstate(over="ignore", invalid="ignore"):
        expected = reference(image, target)
    result = CONVERTERS[target](image)
    assert result.dtype == np.dtype(target) and result.shape == image.shape
    np.testing.assert_array_equal(bits(result), bits(expected))


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float64"])
def test_same_type_returns_the_input_itself(dtype):
    image = np.zeros((2, 3, 3), dtype)
    assert CONVERTERS[dtype](image) is image


def test_to_float32_always_clips_into_a_new_array():
    image = np.array([-0.5, 0.25, 2.0], np.float32)
    result = elemkind.to_float32(image)
    assert result is not image
    np.testing.assert_array_equal(result, [0.0, 0.25, 1.0])
    np.testing.assert_array_equal(image, [-0.5, 0.25, 2.0])
    assert elemkind.to_float32(np.array([1.5])) == 1.0
    assert elemkind.to_float32(np.array([3.0], np.float16)) == 1.0


@pytest.mark.parametrize(
    "convert, values, dtype, expected",
    [
        (elemkind.to_uint8, [0.5, 0.99, 1.0, 1.2, -0.1], "float32", [127, 252, 255, 255, 0]),
        (elemkind.to_uint8, [-1.0], "float64", [0]),
        (elemkind.to_uint8, [0, 256, 257, 513, 514, 65535], "uint16", [0, 0, 1, 1, 2, 255]),
        (elemkind.to_uint16, [0, 1, 128, 255], "uint8", [0, 257, 32896, 65535]),
        (elemkind.to_uint16, [0.5, 1.0], "float32", [32767, 65535]),
        (elemkind.to_float64, [2.0], "float32", [2.0]),
        (elemkind.to_float16, [-0.5, 1e5], "float32", [-0.5, np.inf]),
        (elemkind.to_float32, [255], "uint8", [1.0]),
    ],
)
def test_documented_values(convert, values, dtype, expected):
    np.testing.assert_array_equal(convert(np.array(values, dtype)), expected)


def test_to_float64_of_uint8_carries_float32_precision():
    result = elemkind.to_float64(np.array([1], np.uint8))
    assert result[0] == np.float64(np.float32(1) / np.float32(255))
    assert result[0] != 1 / 255


@pytest.mark.parametrize("dtype", ["int32", "bool", "int8", "complex64"])
@pytest.mark.parametrize("name", list(CONVERTERS))
def test_unsupported_element_types(name, dtype):
    with pytest.raises(ValueError, match=f"^Unsupported dtype {dtype}$"):
        CONVERTERS[name](np.zeros(4, dtype))


def test_tensor_and_objects_without_dtype():
    torch = pytest.importorskip("torch")
    with pytest.raises(ValueError, match=r"^Unsupported dtype torch\.float32$"):
        elemkind.to_float32(torch.zeros(2))
    with pytest.raises(AttributeError):
        elemkind.to_uint8([1, 2, 3])


def test_to_dtype_names():
    image = np.array([-0.5, 0.5, 2.0], np.float32)
    np.testing.assert_array_equal(elemkind.to_dtype(image, "float32"), elemkind.to_float32(image))
    np.testing.assert_array_equal(elemkind.to_dtype(image, "uint8"), [0, 127, 255])
    for name in ["float64", "FLOAT32", "int8"]:
        with pytest.raises(ValueError, match=f"^Unsupported dtype {name}$"):
            elemkind.to_dtype(None, name)

    class Text(str):
        pass

    for bad, got in [(None, "NoneType"), (np.float32, "type"), (Text("uint8"), "Text")]:
        with pytest.raises(TypeError, match=rf"^Argument 'dtype' has incorrect type \(expected str, got {got}\)$"):
            elemkind.to_dtype(image, bad)


def test_to_dtype_looks_up_the_conversion_at_call_time(monkeypatch):
    monkeypatch.setattr(elemkind, "to_uint16", lambda image: "replaced")
    assert elemkind.to_dtype(np.zeros(1), "uint16") == "replaced"


def test_strided_and_read_only_input_is_left_untouched(rng):
    base = rng.uniform(-1, 2, (64, 80, 3)).astype(np.float32)
    view = base[::2, ::-3]
    view.flags.writeable = False
    before = view.copy()
    for target in TYPES:
        with np.errstate(over="ignore"):
            expected = reference(np.ascontiguousarray(view), target)
        np.testing.assert_array_equal(CONVERTERS[target](view), expected)
    np.testing.assert_array_equal(view, before)


class Wrapped:
    """An array-like that is not a NumPy array: takes the generic step chain,
    as CuPy arrays do."""

    def __init__(self, a):
        self.a = a

    dtype = property(lambda self: self.a.dtype)

    def astype(self, t):
        return Wrapped(self.a.astype(t))

    def clip(self, lo, hi):
        return Wrapped(self.a.clip(lo, hi))

    def __mul__(self, k):
        return Wrapped(self.a * k)

    def __truediv__(self, k):
        return Wrapped(self.a / k)


@pytest.mark.parametrize("target", TYPES)
@pytest.mark.parametrize("source", TYPES)
def test_generic_step_chain_matches_fused_pass(source, target, rng):
    image = sample(source, rng, size=1000)
    if target in ("uint8", "uint16") and image.dtype.kind == "f":
        image = image[np.isfinite(image)]
    wrapped = Wrapped(image)
    with np.errstate(over="ignore", invalid="ignore"):
        result = CONVERTERS[target](wrapped)
    if source == target and target != "float32":
        assert result is wrapped
        return
    np.testing.assert_array_equal(bits(result.a), bits(CONVERTERS[target](image)))


def as_source(image, dtype):
    """The natural test image in another element type (integer types scaled)."""
    with np.errstate(over="ignore", invalid="ignore"):
        if dtype == "uint8":
            return (np.nan_to_num(image).clip(0, 1) * 255).astype(np.uint8)
        if dtype == "uint16":
            return (np.nan_to_num(image).clip(0, 1) * 65535).astype(np.uint16)
        return image.astype(dtype)


@pytest.mark.parametrize("shape", [(1, 1), (1, 37), (29, 1), (13, 29), (31, 67)])
@pytest.mark.parametrize("source, target", [
    ("float32", "uint8"), ("float32", "uint16"), ("float32", "float16"), ("float32", "float32"),
    ("uint8", "float32"), ("uint16", "float32"), ("float64", "uint8"), ("float16", "float32"),
])  # fmt: skip
def test_host_pass_matches_step_chain_at_each_dispatch_level(simd, host_image, shape, source, target):
    image = as_source(host_image(*shape), source)
    if target in ("uint8", "uint16"):
        image = np.where(np.isnan(image), 0, image).astype(image.dtype)  # NaN to an integer type is left open
    with np.errstate(over="ignore", invalid="ignore"):
        expected = reference(image, target)
    result = CONVERTERS[target](image)
    np.testing.assert_array_equal(bits(result), bits(expected))
