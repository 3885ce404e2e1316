import pathlib

import cv2
import Imath
import numpy as np
import OpenEXR
import pytest
import torch

from quorvel.io import filesave as module
from quorvel.io.fileload import fileload
from quorvel.io.filesave import filesave
from quorvel.utils.elemkind import to_float16, to_float32, to_uint8, to_uint16


def read_back(path):
    return cv2.imread(str(path), cv2.IMREAD_UNCHANGED)


def read_exr(path):
    """(header, H x W x 3 float16 R, G, B) of an OpenEXR file."""
    file = OpenEXR.InputFile(str(path))
    header = file.header()
    window = header["dataWindow"]
    shape = (window.max.y - window.min.y + 1, window.max.x - window.min.x + 1)
    planes = file.channels("RGB", Imath.PixelType(Imath.PixelType.HALF))
    return header, np.dstack([np.frombuffer(p, np.float16).reshape(shape) for p in planes])


@pytest.fixture
def image(rng):
    """A BGR float32 image in 0..1."""
    return rng.random((23, 31, 3), dtype=np.float32)


# ---- OpenCV formats -------------------------------------------------------------

LOSSLESS = [
    # (extension, element type in, conversion to the stored element type)
    (".png", "uint8", lambda a: a),
    (".png", "uint16", lambda a: a),
    (".png", "float32", to_uint16),
    (".png", "float16", to_uint16),
    (".tif", "uint8", lambda a: a),
    (".tiff", "float64", to_uint16),
    (".tif", "uint16", lambda a: a),
    (".bmp", "uint8", lambda a: a),
    (".ppm", "uint16", lambda a: a),
    # Extensions in other letter cases get the same element-type handling.
    (".PNG", "float32", to_uint16),
    (".Tif", "float32", to_uint16),
    (".TIFF", "uint8", lambda a: a),
]


def typed(image, dtype):
    if dtype == "uint8":
        return to_uint8(image)
    if dtype == "uint16":
        return to_uint16(image)
    return image.astype(dtype)


@pytest.mark.parametrize("ext, dtype, stored", LOSSLESS)
def test_lossless_formats_store_the_per_format_element_type(tmp_path, image, ext, dtype, stored):
    data = typed(image, dtype)
    path = tmp_path / f"out{ext}"
    assert filesave(str(path), data) is None
    expected = stored(data)
    written = read_back(path)
    assert written.dtype == expected.dtype
    np.testing.assert_array_equal(written, expected)


@pytest.mark.parametrize("ext", [".jpg", ".jpeg", ".JPG", ".Jpeg"])
@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float32"])
def test_jpeg_is_eight_bit_at_full_quality(tmp_path, image, ext, dtype):
    data = typed(image, dtype)
    path = tmp_path / f"out{ext}"
    filesave(str(path), data)
    expected = cv2.imencode(".jpg", to_uint8(data), [cv2.IMWRITE_JPEG_QUALITY, 100])[1]
    assert path.read_bytes() == expected.tobytes()


def test_float_png_is_not_saturated(tmp_path):
    # A float image would be written dark and clipped if ".PNG" missed the uint16 conversion.
    data = np.full((4, 4, 3), 0.5, np.float32)
    filesave(str(tmp_path / "mid.PNG"), data)
    assert (read_back(tmp_path / "mid.PNG") == 32767).all()


@pytest.mark.parametrize("ext", [".png", ".tif", ".jpg", ".bmp"])
@pytest.mark.parametrize("is_rgb", [True, 1, "rgb"])
def test_rgb_images_are_swapped_to_bgr(tmp_path, ext, is_rgb):
    rgb = np.zeros((16, 16, 3), np.uint8)
    rgb[..., 0], rgb[..., 1], rgb[..., 2] = 200, 100, 30
    filesave(str(tmp_path / f"a{ext}"), rgb, is_rgb=is_rgb)
    filesave(str(tmp_path / f"b{ext}"), rgb)
    assert np.abs(read_back(tmp_path / f"a{ext}").astype(int) - rgb[..., ::-1]).max() <= 2
    assert np.abs(read_back(tmp_path / f"b{ext}").astype(int) - rgb).max() <= 2


def test_input_is_not_modified(tmp_path, image):
    before = image.copy()
    for ext in (".png", ".jpg", ".exr"):
        filesave(str(tmp_path / f"out{ext}"), image, is_rgb=True)
        filesave(str(tmp_path / f"out{ext}"), image)
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize("ext, default, other", [(".jpg", 100, 10), (".png", 3, 0), (".tif", 5, 1)])
def test_param_default_and_passed_value(tmp_path, image, ext, default, other):
    data = to_uint8(image)
    paths = {name: tmp_path / f"{name}{ext}" for name in ("implicit", "explicit", "other")}
    filesave(str(paths["implicit"]), data)
    filesave(str(paths["explicit"]), data, default)
    filesave(str(paths["other"]), data, other)
    assert paths["implicit"].read_bytes() == paths["explicit"].read_bytes()
    assert paths["implicit"].read_bytes() != paths["other"].read_bytes()
    expected = cv2.imencode(ext, data, [{".jpg": cv2.IMWRITE_JPEG_QUALITY, ".png": cv2.IMWRITE_PNG_COMPRESSION,
                                         ".tif": cv2.IMWRITE_TIFF_COMPRESSION}[ext], other])[1]
    assert paths["other"].read_bytes() == expected.tobytes()


def test_param_is_ignored_by_other_formats(tmp_path, image):
    data = to_uint8(image)
    filesave(str(tmp_path / "a.bmp"), data, 7)
    filesave(str(tmp_path / "b.bmp"), data)
    assert (tmp_path / "a.bmp").read_bytes() == (tmp_path / "b.bmp").read_bytes()


def test_four_channels_reach_opencv_unchanged(tmp_path, rng):
    bgra = rng.integers(0, 256, (9, 11, 4), dtype=np.uint8)
    filesave(str(tmp_path / "alpha.png"), bgra)
    np.testing.assert_array_equal(read_back(tmp_path / "alpha.png"), bgra)


# ---- every element type to every encoder ------------------------------------------------

def smooth(shape, seed=0):
    """A float32 image in 0..1 of gradients and ripples with light noise, which
    lossy encoders keep close."""
    h, w = shape[:2]
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    planes = [x / w, y / h, 0.5 + 0.4 * np.sin(x / 5) * np.cos(y / 7)]
    base = np.stack(planes[:shape[2]], axis=-1) if len(shape) == 3 else planes[2]
    noise = np.random.default_rng(seed).normal(0, 0.01, base.shape)
    return np.clip(base + noise, 0, 1).astype(np.float32)


def read_pam(path):
    """A PAM file's samples in the order written. OpenCV's reader refuses the
    16-bit files its own writer makes (they carry no TUPLTYPE line)."""
    header, data = path.read_bytes().split(b"ENDHDR\n", 1)
    fields = dict(line.split() for line in header.decode().splitlines()[1:])
    shape = (int(fields["HEIGHT"]), int(fields["WIDTH"]), int(fields["DEPTH"]))
    wide = int(fields["MAXVAL"]) > 255
    return np.frombuffer(data, ">u2" if wide else "u1").reshape(shape).astype("uint16" if wide else "uint8")


def read_written(path):
    """The samples of a written file in B, G, R order, as stored."""
    if path.suffix.lower() == ".exr":
        return np.ascontiguousarray(read_exr(path)[1][:, :, ::-1])
    written = read_back(path)
    return read_pam(path) if written is None and path.suffix == ".pam" else written


DTYPES = ["uint8", "uint16", "float16", "float32", "float64"]
U8, U16, F16, F32 = "uint8", "uint16", "float16", "float32"
# How far an image of each element type lies at most from the 0..1 picture
# it was made from: a step of the integer types (the conversions truncate),
# half an ulp below 1 of the float types.
QUANTUM = {U8: 1 / 255, U16: 1 / 65535, F16: 2.0**-12, F32: 2.0**-25, "float64": 0.0}

# Every encoder filesave reaches, the element type it stores for an image of
# each type in DTYPES, and its own loss on the picture (0..1 units): 8-bit
# only, 8 or 16 bits, float32 only, or half floats for OpenEXR. (".pbm", one
# bit a sample, holds no such picture.)
EIGHT = (U8,) * 5
ENCODERS = [
    (".bmp", EIGHT, 0), (".BMP", EIGHT, 0), (".dib", EIGHT, 0), (".ras", EIGHT, 0), (".sr", EIGHT, 0),
    (".webp", EIGHT, 0), (".WebP", EIGHT, 0),  # lossless at OpenCV's default quality
    (".jpg", EIGHT, 12 / 255), (".jpeg", EIGHT, 12 / 255), (".avif", EIGHT, 24 / 255),
    (".gif", EIGHT, 80 / 255),  # a palette of 256 colours
    (".png", (U8, U16, U16, U16, U16), 0), (".tif", (U8, U16, U16, U16, U16), 0),
    (".apng", (U8, U16, U8, U8, U8), 0), (".ppm", (U8, U16, U8, U8, U8), 0), (".pnm", (U8, U16, U8, U8, U8), 0),
    (".pam", (U8, U16, U8, U8, U8), 0), (".pgm", (U8, U16, U8, U8, U8), 0),
    (".jp2", (U8, U16, U8, U8, U8), 24 / 255),
    (".pfm", (F32,) * 5, 0), (".PFM", (F32,) * 5, 0),
    (".hdr", (F32,) * 5, 1 / 128), (".pic", (F32,) * 5, 1 / 128),  # 8-bit mantissas, one exponent a pixel
    (".exr", (F16,) * 5, 4e-3),  # DWAA
]


def received(data, stored):
    """What the encoder is handed: the image where it holds the image's type,
    else the module's own conversion (a plain cast between float types)."""
    if data.dtype == stored:
        return data
    if stored == F32 and data.dtype.kind == "f":
        return data.astype(np.float32)
    return {U8: to_uint8, U16: to_uint16, F32: to_float32}[stored](data)


@pytest.mark.parametrize("ext, stored, loss", ENCODERS, ids=[row[0] for row in ENCODERS])
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_element_type_reads_back_as_the_same_picture(tmp_path, ext, stored, loss, dtype):
    picture = smooth((32, 48) if ext == ".pgm" else (32, 48, 3))
    data = typed(picture, dtype)
    path = tmp_path / f"out{ext}"
    filesave(str(path), data)
    written = read_written(path)
    kept = stored[DTYPES.index(dtype)]
    assert (written.dtype.name, written.shape) == (kept, data.shape)
    full = {U8: 255, U16: 65535}.get(kept, 1)
    error = np.abs(written / full - picture).max()
    assert error <= QUANTUM[dtype] + QUANTUM[kept] + loss + 1e-9
    if loss == 0:
        np.testing.assert_array_equal(written, received(data, kept))


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_float_formats_keep_floats(tmp_path, dtype):
    # Scene-linear values above 1 stay: ".pfm" stores float32 exactly, ".hdr"
    # (8-bit mantissas under one exponent per pixel) to a part in 128 of the
    # pixel's largest channel.
    image = (smooth((32, 48, 3)) * 3).astype(dtype)
    expected = image.astype(np.float32)
    filesave(str(tmp_path / "out.pfm"), image)
    np.testing.assert_array_equal(read_back(tmp_path / "out.pfm"), expected)
    filesave(str(tmp_path / "out.hdr"), image)
    written = read_back(tmp_path / "out.hdr")
    assert written.dtype == np.float32
    # The three channels of a pixel share the exponent of the largest.
    assert (np.abs(written - expected) <= expected.max(axis=-1, keepdims=True) / 128).all()


@pytest.mark.parametrize("ext, dtype, conversion", [
    (".bmp", "float32", "to_uint8"), (".webp", "float64", "to_uint8"), (".ppm", "float16", "to_uint8"),
    ("", "float32", "to_uint8"), (".jpg", "uint16", "to_uint8"), (".bmp", "uint16", "to_uint8"),
    (".gif", "uint16", "to_uint8"), (".pfm", "uint8", "to_float32"), (".pfm", "uint16", "to_float32"),
    (".hdr", "uint16", "to_float32"), (".pic", "uint8", "to_float32"),
    (".bmp", "uint8", None), (".ppm", "uint16", None), (".pnm", "uint16", None), (".pfm", "float32", None),
    (".pfm", "float16", None), (".hdr", "float32", None), (".hdr", "float64", None), (".png", "float32", None),
    (".png", "uint16", None),
])
def test_conversions_are_the_modules_own_looked_up_per_call(tmp_path, monkeypatch, image, ext, dtype, conversion):
    seen = []
    for name, function in [("to_uint8", to_uint8), ("to_float32", to_float32)]:
        monkeypatch.setattr(module, name, lambda a, name=name, function=function: seen.append((name, a.dtype))
                            or function(a))
    try:
        filesave(str(tmp_path / f"out{ext}"), typed(image, dtype))
    except cv2.error:
        assert ext == ""  # no encoder for a path without extension
    assert seen == ([(conversion, np.dtype(dtype))] if conversion else [])


# ---- OpenEXR ------------------------------------------------------------------------

def test_exr_header_and_round_trip(tmp_path, rng):
    bgr = (rng.random((17, 29, 3)) * 4).astype(np.float32)  # scene-linear, above 1
    path = tmp_path / "out.exr"
    filesave(str(path), bgr)
    header, rgb = read_exr(path)
    assert str(header["compression"]) == "DWAA_COMPRESSION"
    assert header["dwaCompressionLevel"] == 1.0
    assert {name: str(channel) for name, channel in header["channels"].items()} == \
        {name: "HALF (1, 1)" for name in "RGB"}
    assert str(header["dataWindow"]) == "(0, 0) - (28, 16)"
    # DWAA is lossy: a few half-float steps.
    np.testing.assert_allclose(rgb, bgr[:, :, ::-1], rtol=2e-3, atol=1e-3)


@pytest.mark.parametrize("ext", [".EXR", ".Exr"])
def test_exr_extension_in_any_case(tmp_path, image, ext):
    filesave(str(tmp_path / f"out{ext}"), image)
    assert OpenEXR.isOpenExrFile(str(tmp_path / f"out{ext}"))


@pytest.mark.parametrize("param, level", [(-1, 1.0), (0, 0.0), (45, 45.0)])
def test_exr_dwa_level(tmp_path, image, param, level):
    filesave(str(tmp_path / "out.exr"), image, param)
    assert read_exr(tmp_path / "out.exr")[0]["dwaCompressionLevel"] == level


class RecordingOpenEXR:
    """Stands in for OpenEXR in the module to see exactly what is written."""

    Header = staticmethod(OpenEXR.Header)

    def __init__(self):
        self.written = {}

    def OutputFile(self, path, header):
        self.written.update(path=path, header=header)
        recorder = self

        class Output:
            def writePixels(self, pixels):
                recorder.written["pixels"] = pixels

            def close(self):
                recorder.written["closed"] = True

        return Output()

    def plane(self, name):
        header = self.written["header"]
        shape = (header["dataWindow"].max.y + 1, header["dataWindow"].max.x + 1)
        return np.frombuffer(self.written["pixels"][name], np.dtype("<f2")).reshape(shape)


@pytest.fixture
def recorder(monkeypatch):
    fake = RecordingOpenEXR()
    monkeypatch.setattr(module, "OpenEXR", fake)
    return fake


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float16", "float32", "float64"])
@pytest.mark.parametrize("is_rgb", [False, True])
def test_exr_pixels_are_half_floats_in_rgb_order(recorder, image, dtype, is_rgb):
    data = typed(image * 3 if dtype.startswith("float") else image, dtype)
    filesave("out.exr", data, is_rgb=is_rgb)
    half = to_float16(data)
    rgb = half if is_rgb else half[:, :, ::-1]
    assert list(recorder.written["pixels"]) == ["R", "G", "B"]
    for i, name in enumerate("RGB"):
        np.testing.assert_array_equal(recorder.plane(name), rgb[:, :, i])
    assert recorder.written["path"] == "out.exr" and recorder.written["closed"]


def test_exr_values_and_extra_channels(recorder):
    data = np.zeros((2, 3, 4), np.float32)
    data[..., 0], data[..., 1], data[..., 2], data[..., 3] = 2.5, 1e6, -0.5, 9
    filesave("out.exr", data, is_rgb=True)
    assert (recorder.plane("R") == 2.5).all() and np.isposinf(recorder.plane("G")).all()
    assert (recorder.plane("B") == -0.5).all()
    assert list(recorder.written["header"]["channels"]) == ["R", "G", "B"]

    filesave("out.exr", np.full((2, 3, 3), 255, np.uint8))
    assert (recorder.plane("R") == 1.0).all()


@pytest.mark.parametrize("shape", [(4, 5), (4, 5, 2)])
def test_exr_with_too_few_channels_leaves_no_file(tmp_path, shape):
    path = tmp_path / "flat.exr"
    with pytest.raises(ValueError, match="shape"):
        filesave(str(path), np.zeros(shape, np.float32), is_rgb=True)
    assert not path.exists()


# ---- array kinds ----------------------------------------------------------------------

def test_model_tensor_is_written_as_an_image(tmp_path, image):
    tensor = torch.from_numpy(np.ascontiguousarray(image.transpose(2, 0, 1)))[None]
    filesave(str(tmp_path / "tensor.png"), tensor)
    np.testing.assert_array_equal(read_back(tmp_path / "tensor.png"), to_uint16(image))


def test_to_numpy_only_for_tensors_and_device_arrays(tmp_path, image, monkeypatch):
    seen = []
    monkeypatch.setattr(module, "to_numpy", lambda a: seen.append(type(a)) or a.numpy())
    filesave(str(tmp_path / "a.png"), image)
    assert seen == []
    filesave(str(tmp_path / "b.png"), torch.from_numpy(image))
    assert seen == [torch.Tensor]


@pytest.mark.gpu
def test_device_array_is_copied_to_the_host(tmp_path, image):
    import cupy

    filesave(str(tmp_path / "device.png"), cupy.asarray(image))
    np.testing.assert_array_equal(read_back(tmp_path / "device.png"), to_uint16(image))


# ---- failures ---------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["missing/out.png", "missing/out.jpg", "missing/out.tif", "folder.png"])
def test_failed_write_raises(tmp_path, image, name):
    (tmp_path / "folder.png").mkdir()
    path = str(tmp_path / name)
    with pytest.raises(RuntimeError) as info:
        filesave(path, image)
    assert str(info.value) == "Failed to write image to " + path
    assert not (tmp_path / "missing").exists() and not (tmp_path / "out").exists()


@pytest.mark.parametrize("name", ["out", "out.xyz"])
def test_opencv_writer_errors_pass_through_unchanged(tmp_path, image, name):
    # No encoder for the extension: OpenCV raises, and that very error arrives.
    with pytest.raises(cv2.error) as info:
        filesave(str(tmp_path / name), image)
    assert type(info.value) is cv2.error
    assert info.value.__cause__ is None and "Failed to write" not in str(info.value)
    assert list(tmp_path.iterdir()) == []


def test_failed_exr_write_raises_openexr_error(tmp_path, image):
    with pytest.raises(OSError):
        filesave(str(tmp_path / "missing" / "out.exr"), image)


# Element types no encoder is handed: those of no conversion of the package,
# and a byte order other than the machine's.
REFUSED = ["bool", "int8", "int16", "int32", "int64", "uint32", "uint64", "complex64", ">f4", ">u2"]


@pytest.mark.parametrize("ext", [row[0] for row in ENCODERS] + ["", ".xyz"])
@pytest.mark.parametrize("dtype", REFUSED)
def test_other_element_types_are_refused_before_anything_is_written(tmp_path, ext, dtype):
    image = np.ones((4, 5, 3), dtype)
    path = tmp_path / f"out{ext}"
    with pytest.raises(ValueError) as info:
        filesave(str(path), image)
    assert str(info.value) == f"Unsupported dtype {np.dtype(dtype)}"
    assert list(tmp_path.iterdir()) == []
    path.write_bytes(b"kept")
    with pytest.raises(ValueError):
        filesave(str(path), image, is_rgb=True)
    assert path.read_bytes() == b"kept"


class TextPath(str):
    pass


@pytest.mark.parametrize("args, message", [
    ((pathlib.Path("x.png"), None), "Argument 'output_path' has incorrect type (expected str, got PosixPath)"),
    ((TextPath("x.png"), None), "Argument 'output_path' has incorrect type (expected str, got TextPath)"),
    (("x.png", None, True), "Argument 'param' has incorrect type (expected int, got bool)"),
    (("x.png", None, 5.0), "Argument 'param' has incorrect type (expected int, got float)"),
    (("x.png", None, None), "Argument 'param' has incorrect type (expected int, got NoneType)"),
    (("x.png", None, np.int64(5)), "Argument 'param' has incorrect type (expected int, got numpy.int64)"),
])
def test_argument_types(args, message):
    with pytest.raises(TypeError) as info:
        filesave(*args)
    assert str(info.value) == message


def test_argument_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'image'"):
        filesave("x.png")
    with pytest.raises(TypeError, match="unexpected keyword argument 'quality'"):
        filesave("x.png", np.zeros((1, 1, 3)), quality=5)


@pytest.mark.parametrize("ext", [".png", ".exr"])
def test_round_trip_through_a_non_ascii_path(tmp_path, image, ext):
    path = str(tmp_path / f"grün bild{ext}")
    filesave(path, image)
    loaded = fileload(path)
    expected = to_uint16(image) if ext == ".png" else to_float16(image)
    np.testing.assert_allclose(loaded.astype(np.float32), expected.astype(np.float32), rtol=2e-3, atol=1e-3)
