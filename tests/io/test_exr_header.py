"""Malformed OpenEXR files are refused with OSError before the OpenEXR library
reads them (the library itself crashes on many of them).

Each case takes a valid file the test writes, changes one thing in its header
or offset table, and rebuilds it with the chunk offsets moved along."""
import struct

import Imath
import numpy as np
import OpenEXR
import pytest

import capkit
from quorvel.io.fileload import fileload

HEIGHT, WIDTH = 40, 6


def write_valid(path, compression="ZIP_COMPRESSION"):
    header = OpenEXR.Header(WIDTH, HEIGHT)
    header["compression"] = Imath.Compression(getattr(Imath.Compression, compression))
    header["channels"] = {n: Imath.Channel(Imath.PixelType(Imath.PixelType.HALF)) for n in "RGB"}
    out = OpenEXR.OutputFile(str(path), header)
    plane = np.linspace(0, 1, HEIGHT * WIDTH, dtype=np.float16)
    out.writePixels({n: plane.tobytes() for n in "RGB"})
    out.close()
    return path.read_bytes()


class Exr:
    """A single-part file as its version field, attributes and offset table."""

    def __init__(self, data):
        self.magic, self.version = struct.unpack_from("<II", data)
        self.attributes = []  # [name, type, value]
        pos = 8
        while data[pos] != 0:
            name_end = data.index(b"\0", pos)
            type_end = data.index(b"\0", name_end + 1)
            (size,) = struct.unpack_from("<i", data, type_end + 1)
            value = data[type_end + 5:type_end + 5 + size]
            self.attributes.append([data[pos:name_end], data[name_end + 1:type_end], value])
            pos = type_end + 5 + size
        header_end = pos + 1
        (first,) = struct.unpack_from("<Q", data, header_end)
        count = (first - header_end) // 8
        self.offsets = [o - first for o in struct.unpack_from(f"<{count}Q", data, header_end)]
        self.chunks = data[first:]
        self.header_bytes = None  # set to replace the encoded attributes

    def attribute(self, name):
        return next(a for a in self.attributes if a[0] == name)

    def encode(self, offsets=None):
        header = self.header_bytes
        if header is None:
            header = b"".join(n + b"\0" + t + b"\0" + struct.pack("<i", len(v)) + v for n, t, v in self.attributes)
        head = struct.pack("<II", self.magic, self.version) + header + b"\0"
        first = len(head) + 8 * len(self.offsets)
        table = [first + o for o in self.offsets] if offsets is None else offsets(first)
        return head + struct.pack(f"<{len(table)}Q", *table) + self.chunks


def box(x0, y0, x1, y1):
    return struct.pack("<4i", x0, y0, x1, y1)


def channel(name, pixel_type=1, linear=0, xs=1, ys=1):
    return name + b"\0" + struct.pack("<iB3x2i", pixel_type, linear, xs, ys)


def rgb_channels(**changes):
    return b"".join(channel(n, **(changes if n == b"G" else {})) for n in (b"B", b"G", b"R")) + b"\0"


def set_value(name, value):
    def change(exr):
        exr.attribute(name)[2] = value
    return change


def set_type(name, type_name):
    def change(exr):
        exr.attribute(name)[1] = type_name
    return change


def drop(name):
    def change(exr):
        exr.attributes.remove(exr.attribute(name))
    return change


def raw_header(header):
    def change(exr):
        exr.header_bytes = header
    return change


def set_version(version):
    def change(exr):
        exr.version = version
    return change


def set_magic(exr):
    exr.magic = 20000631


def offsets(make):
    """Replaces the offset table: make(first chunk's offset) gives the entries."""
    def change(exr):
        exr.encode = lambda _encode=exr.encode: _encode(offsets=make)
    return change


LONG = b"x" * 40
CASES = {
    "magic number": (set_magic, "magic number"),
    "format version": (set_version(3), "version 3 is not 2"),
    "unknown flag": (set_version(2 | 0x2000), "unknown flags"),
    "deep data": (set_version(2 | 0x800), "deep data"),
    "multi-part marked tiled": (set_version(2 | 0x1000 | 0x200), "multi-part file as tiled"),
    "name without NUL": (raw_header(LONG), "not NUL-terminated within 31"),
    "long name without the flag": (raw_header(LONG + b"\0int\0" + struct.pack("<i", 4) + b"\0" * 4),
                                   "not NUL-terminated within 31"),
    "empty type name": (raw_header(b"a\0\0" + struct.pack("<i", 0)), "empty type name"),
    "negative size": (raw_header(b"a\0int\0" + struct.pack("<i", -4)), "negative size"),
    "value past the end": (raw_header(b"a\0string\0" + struct.pack("<i", 1 << 30)), "runs past the end"),
    "no attributes": (raw_header(b""), "holds no attributes"),
    "attribute twice": (lambda e: e.attributes.append(list(e.attribute(b"lineOrder"))), "appears twice"),
    "missing lineOrder": (drop(b"lineOrder"), "lacks the attribute lineOrder"),
    "missing channels": (drop(b"channels"), "lacks the attribute channels"),
    "dataWindow of another type": (set_type(b"dataWindow", b"box2f"), "has type box2f, expected box2i"),
    "fixed size wrong": (set_value(b"pixelAspectRatio", b"\0" * 8), "has size 8, expected 4"),
    "data window inverted": (set_value(b"dataWindow", box(0, 0, -1, HEIGHT - 1)), "maximum below its minimum"),
    "data window corner": (set_value(b"dataWindow", box(0, 0, WIDTH - 1, 2**31 - 1)), "beyond"),
    "data window too wide": (set_value(b"dataWindow", box(0, 0, 2**25, HEIGHT - 1)), "wider or taller than 2^24"),
    "display window inverted": (set_value(b"displayWindow", box(5, 0, 0, 0)), "maximum below its minimum"),
    "compression": (set_value(b"compression", b"\xc8"), "unknown compression"),
    "line order": (set_value(b"lineOrder", b"\x07"), "unknown line order"),
    "pixel type": (set_value(b"channels", rgb_channels(pixel_type=7)), "unknown pixel type"),
    "sampling 0": (set_value(b"channels", rgb_channels(xs=0)), "sampling below 1"),
    "sampling not dividing": (set_value(b"channels", rgb_channels(ys=3)), "whole number of samples"),
    "channel name not UTF-8": (set_value(b"channels", channel(b"\xc7") + b"\0"), "not UTF-8"),
    "attribute name not UTF-8": (lambda e: e.attributes.append([b"\xff", b"int", b"\0" * 4]), "not UTF-8"),
    "text value not UTF-8": (lambda e: e.attributes.append([b"owner", b"string", b"\xed\xa0\x80"]), "not UTF-8"),
    "text list not UTF-8": (lambda e: e.attributes.append([b"names", b"stringvector", struct.pack("<i", 1) + b"\x80"]),
                            "not UTF-8"),
    "channel twice": (set_value(b"channels", channel(b"R") + channel(b"R") + b"\0"), "names channel R twice"),
    "channel list cut": (set_value(b"channels", channel(b"R")[:-3]), "shorter than its content"),
    "channel list goes on": (set_value(b"channels", rgb_channels() + b"xyz"), "after its terminating NUL"),
    "preview size": (lambda e: e.attributes.append([b"preview", b"preview", struct.pack("<2I", 2, 2)]),
                     "width x height RGBA"),
    "string vector": (lambda e: e.attributes.append([b"names", b"stringvector", struct.pack("<i", 9) + b"ab"]),
                      "shorter than its content"),
    "deep part type": (lambda e: e.attributes.append([b"type", b"string", b"deepscanline"]), "deep data"),
    "offset table cut": (lambda e: (e.offsets.clear(), setattr(e, "chunks", b"\0" * 8)), "tables run past the end"),
    "chunks cut": (lambda e: setattr(e, "chunks", b""), "points outside"),
    "offset past the end": (offsets(lambda first: [first, first + 10**9, first, first]), "points outside"),
    "offset into the table": (offsets(lambda first: [8, first, first, first]), "points outside"),
}


@pytest.fixture(scope="module")
def valid(tmp_path_factory):
    path = tmp_path_factory.mktemp("exr") / "valid.exr"
    return write_valid(path)


def test_the_fixture_round_trips(tmp_path, valid):
    exr = Exr(valid)
    assert len(exr.offsets) == 3  # 40 rows in chunks of 16 lines
    assert exr.encode() == valid
    path = tmp_path / "again.exr"
    path.write_bytes(exr.encode())
    assert fileload(str(path)).shape == (HEIGHT, WIDTH, 3)


@pytest.mark.parametrize("case", sorted(CASES))
def test_malformed_files_are_refused_before_the_library_reads_them(tmp_path, valid, case):
    change, problem = CASES[case]
    exr = Exr(valid)
    change(exr)
    path = tmp_path / "bad.exr"
    path.write_bytes(exr.encode())
    with pytest.raises(OSError, match=f"^Failed to read image from {path}: not a readable OpenEXR file") as info:
        fileload(str(path))
    assert problem in str(info.value)


@pytest.mark.parametrize("compression", ["ZIP_COMPRESSION", "NO_COMPRESSION", "PIZ_COMPRESSION", "DWAA_COMPRESSION"])
def test_every_truncation_is_refused_naming_the_file(tmp_path, compression):
    # Each prefix of the file, from nothing to all but its last byte: cuts in
    # the header and the offset table fail the header check, cuts in the
    # chunks (their headers or their pixel data) fail in the library's decoder.
    data = write_valid(tmp_path / "valid.exr", compression)
    path = tmp_path / "cut.exr"
    decoder_refused = 0
    for cut in range(len(data)):
        path.write_bytes(data[:cut])
        with pytest.raises(OSError) as info:
            fileload(str(path))
        message = str(info.value)
        assert message.startswith(f"Failed to read image from {path}: not a readable OpenEXR file ("), (cut, message)
        decoder_refused += "OpenEXR cannot decode it" in message
    assert decoder_refused > 0


@pytest.mark.parametrize("compression", [c for c in dir(Imath.Compression) if c.endswith("_COMPRESSION")])
def test_valid_files_of_every_compression_pass_the_check(tmp_path, compression):
    path = tmp_path / "valid.exr"
    write_valid(path, compression)
    image = fileload(str(path))
    assert image.shape == (HEIGHT, WIDTH, 3) and image.dtype == np.float16


def tiles(x, y):
    t = OpenEXR.TileDescription()
    t.xSize, t.ySize, t.mode, t.roundingMode = x, y, OpenEXR.ONE_LEVEL, OpenEXR.ROUND_DOWN
    return t


def test_tiled_and_multi_part_files_pass_the_check(tmp_path, rng):
    rgb = rng.random((20, 30, 3)).astype(np.float16)
    planes = {name: rgb[:, :, i].copy() for i, name in enumerate("RGB")}
    tiled = {"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.tiledimage, "tiles": tiles(8, 8)}
    with OpenEXR.File(tiled, planes) as f:
        f.write(str(tmp_path / "tiled.exr"))
    parts = [OpenEXR.Part({"compression": OpenEXR.PIZ_COMPRESSION, "type": OpenEXR.scanlineimage}, planes, name="a"),
             OpenEXR.Part({"type": OpenEXR.tiledimage, "tiles": tiles(16, 4)}, planes, name="b")]
    with OpenEXR.File(parts) as f:
        f.write(str(tmp_path / "parts.exr"))
    for name in ("tiled.exr", "parts.exr"):
        np.testing.assert_array_equal(fileload(str(tmp_path / name), is_rgb=True), rgb)
    # A part whose chunkCount disagrees with its size.
    data = (tmp_path / "parts.exr").read_bytes()
    at = data.index(b"chunkCount\0int\0" + struct.pack("<i", 4)) + 19
    (count,) = struct.unpack_from("<i", data, at)
    (tmp_path / "bad.exr").write_bytes(data[:at] + struct.pack("<i", count + 1) + data[at + 4:])
    with pytest.raises(OSError, match=f"part 0 gives chunkCount {count + 1} but its size needs {count}"):
        fileload(str(tmp_path / "bad.exr"))


def test_images_of_more_pixels_than_an_image_may_hold_are_refused_before_decoding(tmp_path):
    # A few hundred bytes whose header claims 65,536 x 16,640 pixels (13 GB as
    # float32 RGB): one real DWAB chunk that every entry of the offset table
    # names. Read under a cap of 1 GB, so that decoding it fails by the cap.
    exr = Exr(write_valid(tmp_path / "small.exr", "DWAB_COMPRESSION"))
    for name in (b"dataWindow", b"displayWindow"):
        exr.attribute(name)[2] = box(0, 0, 65535, 16639)
    exr.offsets = [0] * 65  # 256 lines a chunk
    path = tmp_path / "tall.exr"
    path.write_bytes(exr.encode())
    result = capkit.run_capped(f"fileload({str(path)!r})", "from quorvel.io.fileload import fileload")
    assert result["error"] == "ValueError", result
    assert result["message"] == f"OpenEXR file {path} is 65536 x 16640 pixels, more than the 2^30 an image may hold"
