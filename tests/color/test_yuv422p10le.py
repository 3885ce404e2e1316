import numpy as np
import pytest

from quorvel.color import yuv422p10le as module
from quorvel.color.yuv422p10le import yuv422p10le_to_ycbcr444 as decode_kernel
from quorvel.color.yuv422p10le import yuv422p10le_to_ycbcr444_cp as decode_array

DECODERS = [decode_kernel, decode_array]


def make_frame(rng, width, height, junk=True):
    """Random 10-bit planes and the frame's bytes, with junk in the upper six bits of every word."""
    y = rng.integers(0, 1024, (height, width))
    cb = rng.integers(0, 1024, (height, width // 2))
    cr = rng.integers(0, 1024, (height, width // 2))
    words = np.concatenate([y.ravel(), cb.ravel(), cr.ravel()]).astype("<u2")
    if junk:
        words |= (rng.integers(0, 64, words.size) << 10).astype("<u2")
    return (y, cb, cr), words.view(np.uint8)


def expected(planes, repeat):
    """NumPy reference: codes / 1023 in float32; chroma repeated, or averaged on odd columns."""
    y, cb, cr = (np.float32(p) / np.float32(1023) for p in planes)

    def widen(c):
        if repeat:
            return np.repeat(c, 2, axis=1)
        nxt = np.concatenate([c[:, 1:], c[:, -1:]], axis=1)  # the last column keeps its own sample
        out = np.repeat(c, 2, axis=1)
        out[:, 1::2] = (c + nxt) / np.float32(2)
        return out

    return np.stack([y, widen(cb), widen(cr)], axis=2)


def assert_same_bits(result, reference):
    assert result.dtype == np.float32 and result.flags.c_contiguous
    np.testing.assert_array_equal(result.view(np.uint32), reference.astype(np.float32).view(np.uint32))


@pytest.mark.parametrize("width, height", [(2, 1), (4, 3), (64, 33), (198, 70), (1920, 8)])
@pytest.mark.parametrize("decode, repeat", [(decode_kernel, False), (decode_array, True)])
def test_bit_exact_against_numpy_reference(decode, repeat, width, height, rng):
    planes, frame = make_frame(rng, width, height)
    before = frame.copy()
    result = decode(frame, width, height)
    assert result.shape == (height, width, 3)
    assert_same_bits(result, expected(planes, repeat))
    np.testing.assert_array_equal(frame, before)


def test_two_forms_differ_only_in_odd_chroma_columns(rng):
    _, frame = make_frame(rng, 64, 33)
    kernel, array = decode_kernel(frame, 64, 33), decode_array(frame, 64, 33)
    np.testing.assert_array_equal(kernel[..., 0], array[..., 0])
    np.testing.assert_array_equal(kernel[:, ::2], array[:, ::2])
    np.testing.assert_array_equal(kernel[:, -1], array[:, -1])


def test_row_of_four_with_two_chroma_samples():
    a, b = 100, 300
    words = np.array([1, 2, 3, 4, a, b, 500, 700], "<u2")
    frame = words.view(np.uint8)
    third = lambda v: np.float32(v) / np.float32(1023)  # noqa: E731
    mean = (third(a) + third(b)) / np.float32(2)
    np.testing.assert_array_equal(decode_kernel(frame, 4, 1)[0, :, 1], [third(a), mean, third(b), third(b)])
    np.testing.assert_array_equal(decode_array(frame, 4, 1)[0, :, 1], [third(a), third(a), third(b), third(b)])


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize(
    "word, value",
    [(0xFFFF, 1.0), (0x0400, 0.0), (64, np.float32(64) / 1023), (512, np.float32(512) / 1023),
     (940, np.float32(940) / 1023), (0xFC00 | 940, np.float32(940) / 1023)],
)
def test_only_the_low_ten_bits_count(decode, word, value):
    frame = np.full(2 * 2 * 2, word, "<u2").view(np.uint8)
    result = decode(frame, 2, 2)
    assert np.all(result == np.float32(value))


@pytest.mark.parametrize("decode", DECODERS)
def test_any_layout_of_the_frame_bytes(decode, rng):
    planes, frame = make_frame(rng, 8, 6)
    want = decode(frame, 8, 6)
    # Trailing bytes, another element type and shape, and a start on an odd address.
    longer = np.concatenate([frame, rng.integers(0, 256, 7).astype(np.uint8)])
    misaligned = np.empty(frame.size + 1, np.uint8)[1:]
    misaligned[:] = frame
    for same in (longer, frame.view("<u2").reshape(6, -1), misaligned):
        np.testing.assert_array_equal(decode(same, 8, 6), want)


def test_array_form_takes_anything_with_tobytes(rng):
    _, frame = make_frame(rng, 4, 2)
    result = decode_array(memoryview(frame.tobytes()), 4, 2)
    np.testing.assert_array_equal(result, decode_array(frame, 4, 2))
    assert isinstance(result, np.ndarray)
    with pytest.raises(AttributeError):
        decode_array(frame.tolist(), 4, 2)


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize("name, value, got", [("width", True, "bool"), ("width", 1920.0, "float"),
                                              ("height", None, "NoneType"), ("height", np.int64(2), "numpy.int64")])
def test_sizes_must_be_exact_ints(decode, name, value, got):
    sizes = {"width": 2, "height": 2, name: value}
    message = f"Argument '{name}' has incorrect type (expected int, got {got})"
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        decode(np.zeros(8, np.uint8), **sizes)


@pytest.mark.parametrize("decode", DECODERS)
@pytest.mark.parametrize(
    "size, width, height, match",
    [(24, 3, 2, "width must be even"), (8, 0, 2, "width must be even"), (8, -2, -1, "width must be even"),
     (8, 2, 0, "height must be above 0"), (31, 4, 2, "holds 31 bytes, fewer than"),
     (64, 2**40, 2**40, "fewer than|too large"), (64, 2**70, 2, "width is out of range")],
)
def test_refuses_frames_that_cannot_hold_the_size(decode, size, width, height, match):
    with pytest.raises(ValueError, match=match):
        decode(np.zeros(size, np.uint8), width, height)


def test_kernel_form_checks_the_buffer():
    with pytest.raises(ValueError, match="C-contiguous"):
        decode_kernel(np.zeros(64, np.uint8)[::2], 4, 2)
    with pytest.raises(TypeError, match="NumPy or CuPy array"):
        decode_kernel(bytes(32), 4, 2)
    with pytest.raises(ValueError, match="too large for one launch"):
        decode_kernel(np.zeros(64, np.uint8), 32768, 16384)


@pytest.mark.parametrize(
    "args, match",
    [((np.zeros(31, np.uint8), np.zeros(24, np.float32), 4, 2), "src holds 31 bytes"),
     ((np.zeros(32, np.uint8), np.zeros(23, np.float32), 4, 2), "dst holds 23 elements"),
     ((np.zeros(32, np.uint8), np.zeros(24, np.float32), 3, 2), "width must be even"),
     ((np.zeros(32, np.uint8), np.zeros(24, np.float32), 4, -1), "height must be above 0"),
     ((np.zeros(32, np.uint16), np.zeros(24, np.float32), 4, 2), "must be a uint8 array")],
)
def test_kernel_object_validates_its_buffers(args, match):
    with pytest.raises(ValueError, match=match):
        module.yuv422p10le_to_ycbcr444_kernel((1, 1), (32, 32), args)


def test_module_surface():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["cp", "yuv422p10le_to_ycbcr444_cp", "yuv422p10le_to_ycbcr444",
                     "yuv422p10le_to_ycbcr444_kernel_code", "yuv422p10le_to_ycbcr444_kernel"]
    kernel = module.yuv422p10le_to_ycbcr444_kernel
    assert kernel.name == "yuv422p10le_to_ycbcr444_kernel"
    assert kernel.code == module.yuv422p10le_to_ycbcr444_kernel_code
    assert 'extern "C" __global__ void yuv422p10le_to_ycbcr444_kernel(' in kernel.code
    for fn in DECODERS:
        assert fn.__doc__.splitlines()[0] == "Convert YCbCr 4:2:2 to YCbCr 4:4:4"
        assert fn.__annotations__ == {"ycbcr422_data": "cp.ndarray", "width": "int", "height": "int",
                                      "return": "cp.ndarray"}
        assert fn.__module__ == "quorvel.color.yuv422p10le"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'height'"):
        decode_kernel(np.zeros(8, np.uint8), 2)


@pytest.mark.gpu
def test_device_frames_decode_like_host_frames(rng):
    import cupy

    _, frame = make_frame(rng, 64, 33)
    for decode in DECODERS:
        result = decode(cupy.asarray(frame), 64, 33)
        assert isinstance(result, cupy.ndarray)
        np.testing.assert_array_equal(result.get(), decode(frame, 64, 33))


@pytest.mark.parametrize("width, height", [(2, 1), (2, 29), (34, 1), (18, 13), (66, 31)])
@pytest.mark.parametrize("offset", [0, 1])
def test_host_pass_matches_kernel_object_at_each_dispatch_level(simd, same_bits, width, height, offset, rng):
    # Every 16-bit word, junk bits included; the frame at an odd address and with bytes to spare.
    raw = rng.integers(0, 256, offset + 4 * width * height + 5, dtype=np.uint8)
    frame = raw[offset:]
    before = frame.copy()
    expected = np.empty((height, width, 3), np.float32)
    module.yuv422p10le_to_ycbcr444_kernel(((width + 31) // 32, (height + 31) // 32), (32, 32),
                                          (frame, expected, width, height))
    result = decode_kernel(frame, width, height)
    assert result.dtype == np.float32 and result.flags.c_contiguous
    same_bits(result, expected)
    np.testing.assert_array_equal(frame, before)
