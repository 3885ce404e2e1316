"""The nvImageCodec stand-in decodes files into RGB uint8 images."""
import gc
import pathlib

import cv2
import numpy as np
import pytest

from quorvel._platform import nvimgcodec


def decode(path):
    return nvimgcodec.Decoder().read(nvimgcodec.DecodeSource(str(path)))


def pixels_of(image):
    if hasattr(image, "__cuda_array_interface__"):
        import cupy

        return cupy.asarray(image).get()
    return np.asarray(image)


@pytest.fixture
def rgb(rng):
    return rng.integers(0, 256, (13, 17, 3), dtype=np.uint8)


@pytest.mark.parametrize(
    "name, stored, expected",
    [
        ("colour.png", lambda c: c[..., ::-1], lambda c: c),
        ("bild-ä ü.png", lambda c: c[..., ::-1], lambda c: c),
        ("grey.png", lambda c: c[..., 0], lambda c: np.repeat(c[..., :1], 3, axis=2)),
        ("alpha.png", lambda c: np.dstack([c[..., ::-1], c[..., :1]]), lambda c: c),
        ("deep.png", lambda c: c[..., ::-1].astype(np.uint16) * 256, lambda c: c),
        ("no-extension", lambda c: c[..., ::-1], lambda c: c),
    ],
)
def test_lossless_files_decode_to_rgb_uint8(tmp_path, rgb, name, stored, expected):
    path = tmp_path / name
    ok, encoded = cv2.imencode(".png", np.ascontiguousarray(stored(rgb)))
    assert ok
    path.write_bytes(encoded.tobytes())
    pixels = pixels_of(decode(path))
    assert pixels.dtype == np.uint8 and pixels.shape == (13, 17, 3)
    np.testing.assert_array_equal(pixels, expected(rgb))


def test_jpeg_comes_out_in_rgb_order(tmp_path):
    y, x = np.mgrid[0:48, 0:64]
    rgb = np.dstack([x * 4, y * 5, np.full_like(x, 40)]).astype(np.uint8)
    path = tmp_path / "photo.jpg"
    cv2.imwrite(str(path), rgb[..., ::-1], [cv2.IMWRITE_JPEG_QUALITY, 95])
    pixels = pixels_of(decode(path)).astype(int)
    assert np.abs(pixels - rgb).mean() < 2.0


def test_what_cannot_be_read_or_decoded_gives_none(tmp_path):
    (tmp_path / "notes.png").write_text("not an image")
    (tmp_path / "empty.jpg").write_bytes(b"")
    for path in [tmp_path / "notes.png", tmp_path / "empty.jpg", tmp_path, tmp_path / "missing.png"]:
        assert decode(path) is None


@pytest.mark.parametrize("path", [pathlib.Path("a.png"), b"a.png", None, 3])
def test_decode_source_takes_a_text_path(path):
    with pytest.raises(TypeError):
        nvimgcodec.DecodeSource(path)


def test_images_come_only_from_the_decoder():
    with pytest.raises(TypeError):
        nvimgcodec.Image()


def test_array_interfaces_are_properties_of_the_package_function_type():
    for name in ("__array_interface__", "__cuda_array_interface__"):
        getter = vars(nvimgcodec.Image)[name].fget
        assert type(getter) is type(nvimgcodec.Decoder.read)
        assert (getter.__qualname__, getter.__module__) == (f"Image.{name}", "quorvel._platform.nvimgcodec")


@pytest.mark.parametrize("src", ["a.png", None, pathlib.Path("a.png")])
def test_the_decoder_reads_decode_sources_only(src):
    with pytest.raises(TypeError, match="DecodeSource"):
        nvimgcodec.Decoder().read(src)


@pytest.mark.host
def test_host_image_memory_outlives_the_image_object(tmp_path, rgb):
    path = tmp_path / "colour.png"
    cv2.imwrite(str(path), rgb[..., ::-1])
    image = decode(path)
    assert not hasattr(image, "__cuda_array_interface__")
    view = np.asarray(image)
    view[0, 0] = (1, 2, 3)
    np.testing.assert_array_equal(np.asarray(image)[0, 0], (1, 2, 3))  # a view, not a copy
    del image
    gc.collect()
    clutter = [np.full((13, 17, 3), 255, np.uint8) for _ in range(50)]
    np.testing.assert_array_equal(view[1:], rgb[1:])
    del clutter


@pytest.mark.gpu
def test_device_image_offers_the_cuda_array_interface(tmp_path, rgb):
    import cupy

    path = tmp_path / "colour.png"
    cv2.imwrite(str(path), rgb[..., ::-1])
    image = decode(path)
    assert not hasattr(image, "__array_interface__")
    first, second = cupy.asarray(image), cupy.asarray(image)
    assert first.data.ptr == second.data.ptr
    del image
    np.testing.assert_array_equal(first.get(), rgb)
