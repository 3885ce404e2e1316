"""Raw 10-bit frames, ".cube" tables and image files: decoding any byte
array, reading back any table written, and saving any image then loading it
again give the documented kind, shape and element type (lossless formats:
the very values), or ValueError / TypeError; inputs are never modified."""
import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import propertykit as pk
from quorvel.color import read_lut, yuv422p10le
from quorvel.io.fileload import fileload
from quorvel.io.filesave import filesave

REFUSED = (ValueError, TypeError)


def call(function, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except REFUSED:
        return None


@pytest.mark.parametrize("function", [yuv422p10le.yuv422p10le_to_ycbcr444, yuv422p10le.yuv422p10le_to_ycbcr444_cp])
@given(width=st.sampled_from([2, 4, 6, 8, 1, 3, 0, -2]), height=st.sampled_from([1, 2, 3, 5, 0, -1]),
       extra=st.sampled_from([0, 0, 0, 1, -1, 2, -4]), dtype=st.sampled_from(["uint8", "uint8", "uint16", "float32"]),
       layout=st.sampled_from(pk.LAYOUTS), data=st.data())
def test_yuv_frames(function, width, height, extra, dtype, layout, data):
    length = max(0, width * height * 4 + extra) // np.dtype(dtype).itemsize
    frame = data.draw(pk.arrays(dtypes=[dtype], shapes=st.just((length,)), layouts=[layout]))
    guard = pk.Unchanged(frame)
    result = call(function, frame, width, height)
    guard.check()
    if result is not None:
        assert result.shape == (height, width, 3) and result.dtype == np.float32
        assert width > 0 and height > 0 and frame.size * frame.itemsize >= width * height * 4


table_values = st.one_of(st.floats(-2, 2, width=32), st.sampled_from([0.0, -0.0, 1.0, 1e-40, 1e30, 65504.0]))


@given(size=st.integers(2, 4), data=st.data(), title=st.sampled_from([None, "grade", "ünïcode"]),
       domain=st.sampled_from([None, (0.0, 1.0), (-0.5, 4.0)]), newline=st.sampled_from(["\n", "\r\n"]))
def test_cube_tables_read_back(tmp_path_factory, size, data, title, domain, newline):
    rows = data.draw(st.lists(st.tuples(table_values, table_values, table_values),
                              min_size=size**3, max_size=size**3))
    lines = [] if title is None else [f'TITLE "{title}"']
    lines.append(f"LUT_3D_SIZE {size}")
    if domain is not None:
        lines += [f"DOMAIN_MIN {domain[0]} {domain[0]} {domain[0]}", f"DOMAIN_MAX {domain[1]} {domain[1]} {domain[1]}"]
    lines += ["# rows: red fastest"] + [" ".join(repr(v) for v in row) for row in rows]
    path = tmp_path_factory.mktemp("cube") / "table.cube"
    path.write_bytes(newline.join(lines).encode("utf-8") + newline.encode())
    if domain not in (None, (0.0, 1.0)):
        with pytest.raises(ValueError, match="domain"):
            read_lut.read_lut(str(path))
        return
    table = read_lut.read_lut(str(path))
    assert table.shape == (size, size, size, 3) and table.dtype == np.float32
    # Row k holds red = k % N, green = (k / N) % N, blue = k / N^2: the table is indexed red, green, blue.
    expected = np.array(rows, np.float32).reshape(size, size, size, 3).transpose(2, 1, 0, 3)
    assert np.array_equal(table, expected)


LOSSLESS = {".png": {"uint8": "uint8", "uint16": "uint16"}, ".tif": {"uint8": "uint8", "uint16": "uint16"}}
# extension -> {element type saved: element type loaded}; anything else saves as the
# format's depth (16-bit PNG / TIFF from floats, 8-bit JPEG, half-float OpenEXR).
LOADED = {".png": "uint16", ".tif": "uint16", ".jpg": "uint8", ".exr": "float16"}


@given(image=pk.images(dtypes=pk.ACCEPTED_DTYPES, channels=(1, 3, 4), max_side=7),
       extension=st.sampled_from([".png", ".tif", ".jpg", ".exr"]), is_rgb=st.booleans())
def test_files_round_trip(tmp_path_factory, image, extension, is_rgb):
    path = str(tmp_path_factory.mktemp("files") / ("image" + extension))
    guard = pk.Unchanged(image)
    saved = call(filesave, path, image, -1, is_rgb)
    guard.check()
    if saved is None and image.shape[2] != 3:
        return  # the writers take three-channel images (and refuse others clearly)
    loaded = fileload(path, is_rgb)
    assert loaded.shape[:2] == image.shape[:2] and loaded.shape[2] == 3
    expected_type = LOSSLESS.get(extension, {}).get(image.dtype.name) or (
        "uint8" if extension in (".png", ".tif") and image.dtype == np.uint8 else LOADED[extension])
    assert loaded.dtype == np.dtype(expected_type)
    if extension in LOSSLESS and image.dtype.name in LOSSLESS[extension]:
        assert np.array_equal(loaded, image)


@given(name=st.sampled_from(["a\x00b.exr", "a\x00b.png", "a\x00b.jpg", "a.exr\x00.png", "missing/x.png",
                             "missing/x.exr"]),
       image=pk.images(dtypes=["uint8", "float32"], max_side=4))
def test_bad_paths_are_refused(tmp_path_factory, name, image):
    folder = tmp_path_factory.mktemp("paths")
    path = str(folder / name)
    guard = pk.Unchanged(image)
    # A failed write: RuntimeError from the OpenCV formats, OpenEXR's own OSError.
    refused = ValueError if "\x00" in name else (RuntimeError, OSError)
    with pytest.raises(refused):
        filesave(path, image)
    guard.check()
    assert sorted(p.name for p in folder.iterdir()) == []
    with pytest.raises(ValueError if "\x00" in name else FileNotFoundError):
        fileload(path)
