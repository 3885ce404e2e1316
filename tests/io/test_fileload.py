import pathlib

import cv2
import Imath
import numpy as np
import OpenEXR
import pytest

from quorvel.io import fileload as module
from quorvel.io.fileload import fileload


def write_exr(path, planes, window=None, compression="ZIP_COMPRESSION"):
    """Writes an OpenEXR file from {name: (H x W array, pixel type name)}."""
    height, width = next(iter(planes.values()))[0].shape
    header = OpenEXR.Header(width, height)
    if window is not None:
        (x0, y0), (x1, y1) = window
        header["dataWindow"] = Imath.Box2i(Imath.V2i(x0, y0), Imath.V2i(x1, y1))
    header["compression"] = Imath.Compression(getattr(Imath.Compression, compression))
    header["channels"] = {name: Imath.Channel(Imath.PixelType(getattr(Imath.PixelType, kind)))
                          for name, (_, kind) in planes.items()}
    output = OpenEXR.OutputFile(str(path), header)
    output.writePixels({name: np.ascontiguousarray(data).tobytes() for name, (data, _) in planes.items()})
    output.close()


def rgb_planes(rgb, kind):
    dtype = {"HALF": np.float16, "FLOAT": np.float32}[kind]
    return {name: (rgb[:, :, i].astype(dtype), kind) for i, name in enumerate("RGB")}


@pytest.fixture
def scene(rng):
    """Scene-linear RGB data with values above 1 and below 0."""
    return (rng.random((21, 34, 3)) * 6 - 1).astype(np.float32)


# ---- OpenEXR --------------------------------------------------------------

@pytest.mark.parametrize("kind, dtype", [("HALF", np.float16), ("FLOAT", np.float32)])
@pytest.mark.parametrize("is_rgb", [False, True])
def test_exr_keeps_element_type_and_values(tmp_path, scene, kind, dtype, is_rgb):
    path = tmp_path / "scene.exr"
    write_exr(path, rgb_planes(scene, kind))
    image = fileload(str(path), is_rgb)
    expected = scene.astype(dtype)
    if not is_rgb:
        expected = expected[:, :, ::-1]
    assert image.dtype == dtype and image.shape == (21, 34, 3) and image.flags.c_contiguous
    np.testing.assert_array_equal(image, expected)
    assert image.max() > 1 and image.min() < 0


def test_exr_r_channel_decides_the_element_type(tmp_path):
    ones = np.ones((4, 5))
    write_exr(tmp_path / "mixed.exr", {"R": (ones.astype(np.float32) * 3, "FLOAT"),
                                       "G": (ones.astype(np.float16) * -2, "HALF"),
                                       "B": (ones.astype(np.uint32) * 7, "UINT")})
    image = fileload(str(tmp_path / "mixed.exr"))
    assert image.dtype == np.float32
    np.testing.assert_array_equal(image[0, 0], [7, -2, 3])

    write_exr(tmp_path / "half.exr", {"R": (ones.astype(np.float16), "HALF"),
                                      "G": (ones.astype(np.float32) * 1.00001, "FLOAT"),
                                      "B": (ones.astype(np.float32), "FLOAT")})
    image = fileload(str(tmp_path / "half.exr"))
    assert image.dtype == np.float16 and image[0, 0, 1] == 1  # G rounded to half


def test_exr_data_window_gives_the_shape(tmp_path, rng):
    rgb = rng.random((50, 100, 3)).astype(np.float32)
    write_exr(tmp_path / "window.exr", rgb_planes(rgb, "FLOAT"), window=((10, 20), (109, 69)))
    image = fileload(str(tmp_path / "window.exr"), is_rgb=True)
    assert image.shape == (50, 100, 3)
    np.testing.assert_array_equal(image, rgb)


@pytest.mark.parametrize("name", ["capital.EXR", "mixed.Exr"])
def test_exr_extension_in_any_case_and_before_nvimgcodec(tmp_path, scene, name):
    path = tmp_path / name
    write_exr(path, rgb_planes(scene, "HALF"))
    for is_nvimgcodec in (False, True):
        image = fileload(str(path), is_nvimgcodec=is_nvimgcodec)
        assert image.dtype == np.float16
        np.testing.assert_array_equal(image, scene.astype(np.float16)[:, :, ::-1])


def test_exr_without_r_channel_raises_key_error(tmp_path):
    plane = np.zeros((3, 3), np.float16)
    write_exr(tmp_path / "grey.exr", {"Y": (plane, "HALF")})
    with pytest.raises(KeyError):
        fileload(str(tmp_path / "grey.exr"))


def test_exr_data_not_covering_the_window_fails_in_reshape(tmp_path, scene, monkeypatch):
    path = tmp_path / "short.exr"
    write_exr(path, rgb_planes(scene, "HALF"))

    class ShortChannels:
        def __init__(self, name):
            self.file = OpenEXR.InputFile(name)

        def header(self):
            return self.file.header()

        def channels(self, names, pixel_type):
            return [plane[:-2] for plane in self.file.channels(names, pixel_type)]

    fake = type("FakeOpenEXR", (), {"InputFile": ShortChannels})
    monkeypatch.setattr(module, "OpenEXR", fake)
    with pytest.raises(ValueError, match="reshape"):
        fileload(str(path))


# ---- OpenCV -----------------------------------------------------------------

def stored(rng, dtype, channels):
    top = 255 if dtype == np.uint8 else 65535
    shape = (19, 27) if channels == 1 else (19, 27, channels)
    return rng.integers(0, top + 1, shape).astype(dtype)


@pytest.mark.parametrize("ext", [".png", ".tif"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("is_rgb", [False, True])
def test_opencv_files_become_three_channel_images(tmp_path, rng, ext, dtype, channels, is_rgb):
    data = stored(rng, dtype, channels)
    path = tmp_path / f"image{ext}"
    assert cv2.imwrite(str(path), data)
    image = fileload(str(path), is_rgb=is_rgb)

    bgr = np.stack([data] * 3, axis=-1) if channels == 1 else data[:, :, :3]
    assert image.dtype == dtype and image.shape == (19, 27, 3)
    np.testing.assert_array_equal(image, bgr[:, :, ::-1] if is_rgb else bgr)
    # Only an alpha file read in file order is a (non-contiguous) view.
    assert image.flags.c_contiguous == (channels != 4 or is_rgb)


def test_sixteen_bit_values_stay_unscaled(tmp_path):
    data = np.array([[[0, 1, 65535], [257, 40000, 2]]], np.uint16)
    cv2.imwrite(str(tmp_path / "deep.png"), data)
    np.testing.assert_array_equal(fileload(str(tmp_path / "deep.png")), data)


def test_path_without_extension_goes_to_opencv(tmp_path, rng):
    data = stored(rng, np.uint8, 3)
    cv2.imwrite(str(tmp_path / "image.png"), data)
    (tmp_path / "image.png").rename(tmp_path / "image")
    np.testing.assert_array_equal(fileload(str(tmp_path / "image")), data)


@pytest.mark.parametrize("true, false", [(1, 0), ("yes", ""), ([0], None)])
def test_is_rgb_is_tested_for_truth(tmp_path, rng, true, false):
    data = stored(rng, np.uint8, 3)
    cv2.imwrite(str(tmp_path / "image.png"), data)
    np.testing.assert_array_equal(fileload(str(tmp_path / "image.png"), true), data[:, :, ::-1])
    np.testing.assert_array_equal(fileload(str(tmp_path / "image.png"), false), data)


# ---- nvImageCodec ------------------------------------------------------------

@pytest.mark.parametrize("is_rgb", [False, True])
def test_nvimgcodec_decodes_into_the_image_layout(tmp_path, rng, is_rgb):
    data = stored(rng, np.uint8, 3)
    cv2.imwrite(str(tmp_path / "image.png"), data)
    image = fileload(str(tmp_path / "image.png"), is_rgb, True)
    assert image.dtype == np.uint8 and image.shape == data.shape
    np.testing.assert_array_equal(image, data[:, :, ::-1] if is_rgb else data)


def test_nvimgcodec_failure(tmp_path):
    path = tmp_path / "broken.jpg"
    path.write_bytes(b"\xff\xd8 truncated")
    with pytest.raises(RuntimeError) as info:
        fileload(str(path), is_nvimgcodec="yes")
    assert str(info.value) == "Failed to read image from " + str(path)


class FixedDecoder:
    """Stands in for nvImageCodec, decoding any bytes into one given array."""

    def __init__(self, decoded):
        self.decoded, self.sources = decoded, []
        outer = self

        class Decoder:
            def decode(self, data):
                outer.sources.append(data)
                return outer.decoded

        self.Decoder = Decoder


@pytest.mark.parametrize("channels", [None, 1, 3, 4])
@pytest.mark.parametrize("is_rgb", [False, True])
def test_nvimgcodec_channel_normalisation(tmp_path, rng, monkeypatch, channels, is_rgb):
    shape = (6, 9) if channels is None else (6, 9, channels)
    decoded = rng.integers(0, 65536, shape).astype(np.uint16)
    codec = FixedDecoder(decoded)
    monkeypatch.setattr(module, "nvimgcodec", codec)
    path = str(tmp_path / "any.jp2")
    (tmp_path / "any.jp2").write_bytes(b"encoded")

    if channels == 1 and not is_rgb:  # the swap needs three channels
        with pytest.raises(ValueError):
            fileload(path, is_rgb, True)
        return
    image = fileload(path, is_rgb, True)
    assert codec.sources == [b"encoded"]  # the file's bytes, read once: the decoder never opens it
    rgb = np.stack([decoded] * 3, axis=-1) if channels is None else decoded[:, :, :3]
    np.testing.assert_array_equal(image, rgb if is_rgb else rgb[:, :, ::-1])
    if is_rgb and channels == 3:
        assert image is decoded or np.shares_memory(image, decoded)  # taken over without a copy


# ---- failures -----------------------------------------------------------------

@pytest.mark.parametrize("name", ["missing.png", "missing.exr", "missing"])
@pytest.mark.parametrize("is_nvimgcodec", [False, True])
def test_missing_file(tmp_path, name, is_nvimgcodec):
    path = str(tmp_path / name)
    with pytest.raises(FileNotFoundError) as info:
        fileload(path, is_nvimgcodec=is_nvimgcodec)
    assert str(info.value) == "Image not found at " + path


@pytest.mark.parametrize("make", [lambda p: p.mkdir(), lambda p: p.write_bytes(b"not an image at all")])
def test_unreadable_file(tmp_path, make):
    path = tmp_path / "broken.png"
    make(path)
    with pytest.raises(RuntimeError) as info:
        fileload(str(path))
    assert str(info.value) == "Failed to read image from " + str(path)


class TextPath(str):
    pass


@pytest.mark.parametrize("value, name", [(pathlib.Path("x.png"), "PosixPath"), (b"x.png", "bytes"),
                                         (TextPath("x.png"), "TextPath"), (None, "NoneType")])
def test_input_path_must_be_exactly_text(value, name, monkeypatch):
    monkeypatch.setattr(module, "os", None)  # the file system is never asked
    with pytest.raises(TypeError) as info:
        fileload(value)
    assert str(info.value) == f"Argument 'input_path' has incorrect type (expected str, got {name})"


def test_argument_errors():
    with pytest.raises(TypeError, match=r"fileload\(\) missing 1 required positional argument: 'input_path'"):
        fileload()
    with pytest.raises(TypeError, match="unexpected keyword argument 'rgb'"):
        fileload("x.png", rgb=True)
    with pytest.raises(TypeError, match="takes from 1 to 3 positional arguments but 4 were given"):
        fileload("x.png", False, False, False)
