"""PyTorch checkpoints laid out by hand, and calls run under a memory cap.

Zip archives are written here record by record as torch.save writes them
(every record stored, sizes in a data descriptor after the data, data aligned
by padding in the local extra field) or as Python's zipfile writes them
(sizes in the local header), with one fault where a test asks for it. The
pickles and records come from torch.save itself, under skip_data, into a
sparse file, so a checkpoint that claims a gigabyte costs a few kilobytes to
make. Tests import this module as `checkpointkit`; they run the loads under
`capkit.capped`."""
from __future__ import annotations

import dataclasses
import os
import struct
import tempfile
import zipfile
import zlib

# ---- records --------------------------------------------------------------------------------


@dataclasses.dataclass
class Record:
    """One record: its name, the bytes stored in the file, its method (0
    stored, 8 deflated), uncompressed size and CRC-32. Declared sizes may be
    changed for a fault: `declared` adds bytes to the size every header gives
    (the data then runs into what follows), `central_size` replaces the
    uncompressed size the directory gives, `descriptor_size` the one the data
    descriptor gives."""
    name: str
    stored: bytes
    method: int = 0
    size: int | None = None
    crc: int | None = None
    declared: int = 0
    central_size: int | None = None
    descriptor_size: int | None = None

    def __post_init__(self):
        if self.size is None:
            self.size = len(self.stored)
        if self.crc is None:
            self.crc = zlib.crc32(self.stored)


def torch_records(data: bytes) -> list[Record]:
    """The records of a zip checkpoint, in the file's order."""
    import io

    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return [Record(info.filename, archive.read(info)) for info in archive.infolist()]


def skeleton(state, folder: str) -> list[Record]:
    """The records torch.save writes for `state`, with the tensor data
    records left out (their names and sizes are in the pickle): saved under
    skip_data into a sparse file in `folder`, so large tensors cost nothing."""
    import torch

    path = os.path.join(folder, "skeleton.pth")
    with torch.serialization.skip_data():
        torch.save(state, path)
    try:
        with zipfile.ZipFile(path) as archive:
            return [Record(info.filename, archive.read(info)) for info in archive.infolist()
                    if "/data/" not in info.filename]
    finally:
        os.unlink(path)


def deflated_zeros(size: int) -> Record:
    """A record of `size` zero bytes, deflated (name left empty). Each 16 MB
    is compressed once and repeated: a full flush after it makes the blocks
    of equal input equal."""
    chunk = bytes(16 << 20)
    assert size % len(chunk) == 0
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = compressor.compress(chunk) + compressor.flush(zlib.Z_FULL_FLUSH)
    stream = block * (size // len(chunk)) + compressor.flush()
    crc = 0
    for _ in range(size // len(chunk)):
        crc = zlib.crc32(chunk, crc)
    return Record("", stream, method=8, size=size, crc=crc)


def lay_out(records: list[Record], torch_style: bool = True, pointers=(), offsets=None) -> bytes:
    """The zip bytes of `records`. torch_style: as torch.save lays records out
    (flags 0x0808, zero sizes in the local header, a data descriptor after
    the data, data aligned to 64 bytes by an extra field); otherwise as
    Python's zipfile does (sizes in the local header, no descriptor).
    `pointers` adds directory entries (name, index) that point at the local
    header of records[index]; `offsets` maps a record's index to the local
    header offset its directory entry gives instead of its own."""
    out = bytearray()
    central = []
    flags = 0x0808 if torch_style else 0x0800
    for record in records:
        name = record.name.encode()
        start = len(out)
        size = record.size + record.declared
        stored = len(record.stored) + record.declared
        extra = b""
        if torch_style:
            pad = -(start + 30 + len(name) + 4) % 64
            extra = b"FB" + struct.pack("<H", pad) + b"Z" * pad
        local_sizes = (0, 0, 0) if torch_style else (record.crc, stored, size)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, record.method, 0, 0x21, *local_sizes,
                           len(name), len(extra))
        out += name + extra + record.stored
        if torch_style:
            described = size if record.descriptor_size is None else record.descriptor_size
            out += struct.pack("<IIII", 0x08074B50, record.crc, stored, described)
        central.append((name, record, start, stored, size if record.central_size is None else record.central_size))
    for name, index in pointers:
        _, record, start, stored, size = central[index]
        central.append((name.encode(), record, start, stored, size))
    directory = len(out)
    for number, (name, record, start, stored, size) in enumerate(central):
        start = (offsets or {}).get(number, start)
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, record.method, 0, 0x21, record.crc,
                           stored, size, len(name), 0, 0, 0, 0, 0, start)
        out += name
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), len(out) - directory,
                       directory, 0)
    return bytes(out)


def sparse_file(folder: str, size: int) -> str:
    """A sparse file of `size` zero bytes in `folder` (nothing is written)."""
    fd, path = tempfile.mkstemp(dir=folder)
    os.ftruncate(fd, size)
    os.close(fd)
    return path


# ---- pickles of nested containers -----------------------------------------------------------

_PUT, _GET = b"q\x00", b"h\x00"


def _level(kind: str, key: bytes) -> tuple[bytes, bytes]:
    """The opcodes of one level of `kind` before its child and after it."""
    if kind == "dict":
        return b"}" + key, b"s"  # EMPTY_DICT, the key; SETITEM
    if kind == "list":
        return b"]", b"a"  # EMPTY_LIST; APPEND
    return b"(", b"t"  # MARK; TUPLE


def nested_checkpoint(kinds: str, depth: int, key_length: int, nones: int) -> bytes:
    """A checkpoint holding a dict keyed by one text of `key_length`
    characters, then `depth` levels of containers cycling through `kinds`
    ("dict", "list", "tuple", comma-separated), each holding the next (every
    dict keyed by that same text, stored once and referred to again), and at
    the bottom a list of `nones` Nones. Written as pickle opcodes: a pickler
    would recurse once per level."""
    text = ("k" * key_length).encode()
    first_key = b"X" + len(text).to_bytes(4, "little") + text + _PUT  # BINUNICODE, memoised
    cycle = kinds.split(",")
    prefixes, suffixes = [b"}" + first_key], [b"s"]
    for i in range(depth):
        before, after = _level(cycle[i % len(cycle)], _GET)
        prefixes.append(before)
        suffixes.append(after)
    bottom = b"](" + b"N" * nones + b"e"  # EMPTY_LIST, MARK, the Nones, APPENDS
    pickled = b"\x80\x02" + b"".join(prefixes) + bottom + b"".join(reversed(suffixes)) + b"."
    return with_pickle(pickled)


def with_pickle(pickled: bytes, record: str = "data.pkl") -> bytes:
    """A zip checkpoint as torch.save writes one, holding `pickled` as its
    data.pkl, named `record` in the archive's folder (PyTorch looks records up
    without regard to case)."""
    import io

    import torch

    stream = io.BytesIO()
    torch.save({}, stream)
    records = torch_records(stream.getvalue())
    for entry in records:
        if entry.name.endswith("/data.pkl"):
            entry.stored, entry.size, entry.crc = pickled, len(pickled), zlib.crc32(pickled)
            entry.name = entry.name[:-len("data.pkl")] + record
    return lay_out(records)


# ---- every road that loads a checkpoint, in a capped child -------------------------------------

# Source for capkit.run_capped's imports: `roads(path, data)` gives the four
# loads of a checkpoint (TorchUpscaler from its bytes and from its path, the
# checkpoint report, the export); each is taken once on the honest checkpoint
# at {honest!r} first, so that what it imports on first use is not counted.
ROADS = """
import contextlib, io, sys, threading, time
from quorvel.upscale import convert
from quorvel.upscale.core.torch import TorchUpscaler

def roads(path, data):
    return (lambda: TorchUpscaler(model_bytes=data, device="cpu"), lambda: TorchUpscaler(path, device="cpu"),
            lambda: convert.check_torch_model(path),
            lambda: convert.torch_to_onnx(path, path + ".onnx", device="cpu"))

with contextlib.redirect_stdout(io.StringIO()):
    for load in roads({honest!r}, open({honest!r}, "rb").read()):
        load()
"""


# ---- deep nestings written as opcodes --------------------------------------------------------

_KEY = b"X\x01\x00\x00\x00k"  # BINUNICODE "k"


def in_dict(value: bytes) -> bytes:
    """A pickle of {"k": the object `value` pushes}."""
    return b"\x80\x02}" + _KEY + value + b"s."


def deep_pickle(shape: str, depth: int) -> bytes:
    """A pickle nesting containers `depth` deep in one of these shapes:
    "tuple key" ({deep tuple: None}, TUPLE1), "TUPLE1", "TUPLE2", "TUPLE3",
    "MARK TUPLE", "APPEND", "APPENDS", "SETITEM", "SETITEMS" (each holding
    the next as it is built, bottom up), "lists filled later" and "dicts
    filled later" (each placed in its parent while empty, fetched back from
    the memo and filled after: top down). All but the first under the key
    "k" of the top dict."""
    if shape == "tuple key":
        return b"\x80\x02}N" + b"\x85" * depth + b"Ns."
    levels = {
        "TUPLE1": lambda: b"N" + b"\x85" * depth,
        "TUPLE2": lambda: b"N" + b"N\x86" * depth,
        "TUPLE3": lambda: b"N" + b"NN\x87" * depth,
        "MARK TUPLE": lambda: b"(" * depth + b"N" + b"t" * depth,
        "APPEND": lambda: b"]" * depth + b"a" * (depth - 1),
        "APPENDS": lambda: b"](" * (depth - 1) + b"]" + b"e" * (depth - 1),
        "SETITEM": lambda: b"}N" * (depth - 1) + b"}" + b"s" * (depth - 1),
        "SETITEMS": lambda: b"}(N" * (depth - 1) + b"}" + b"u" * (depth - 1),
        # [parent] -> [parent, child] -> memoised -> parent.append(child) ->
        # [parent] -> the child fetched back to be the next parent.
        "lists filled later": lambda: b"(]" + b"]q\x01ah\x01" * (depth - 1) + b"t",
        "dicts filled later": lambda: b"(}" + b"N}q\x01sh\x01" * (depth - 1) + b"t",
    }
    return in_dict(levels[shape]())


def cycle_pickle(length: int) -> bytes:
    """{"k": C}, where C is the last of `length` lists X, C1, ... each holding
    the next, and C holds X again. Made in that order, a pass that starts from
    the first container made finds a chain of `length`; from the top dict the
    chain runs through C, X, C1, ... and is longer by two."""
    put, get = b"r" + (1).to_bytes(4, "little"), b"j" + (1).to_bytes(4, "little")
    first = b"]r" + (0).to_bytes(4, "little")  # X, memoised as 0
    links = (b"]" + put + b"a" + get) * (length - 1)  # each next list put in while empty
    close = b"j" + (0).to_bytes(4, "little") + b"a"  # the last holds X
    # The lists stay on the stack below the top dict, which STOP takes.
    return b"\x80\x02" + first + links + close + b"}" + _KEY + get + b"s."


def hidden_chain_pickle(pairs: int, length: int) -> bytes:
    """{"k": (..., (P_n, ..., P_1, R, P_1, ..., P_n))}: each P_k and a list N_k hold
    each other, P_k also holds a chain of `length` lists ending at N_{k+1},
    and R a chain of `length` lists ending at N_1. From R a chain of lists
    runs through every pair, about `pairs` * (`length` + 2) deep, while a
    pass that meets the pairs first (from either end of the tuple) and skips
    what it has seen finds no chain longer than `length` + 3."""
    def memo(index, put):
        return (b"r" if put else b"j") + index.to_bytes(4, "little")

    built = []
    for k in range(pairs, 0, -1):
        built.append(b"]" + memo(2 * k, True) + b"]" + memo(2 * k + 1, True) + b"a")  # P_k = [N_k]
        built.append(memo(2 * k + 1, False) + memo(2 * k, False) + b"a")  # N_k holds P_k
        tail = memo(2 * k + 3, False) if k < pairs else b""
        built.append(memo(2 * k, False) + b"]" * length + tail + b"a" * (length - (0 if tail else 1)) + b"a")
    chain_from_r = b"]" * length + memo(3, False) + b"a" * length
    ends = [memo(2 * k, False) for k in range(pairs, 0, -1)]
    final = b"(" + b"".join(ends) + chain_from_r + b"".join(reversed(ends)) + b"t"
    return in_dict(b"(" + b"".join(built) + final + b"t")  # what building left on the stack, then that tuple


def legacy_checkpoint(pickled: bytes) -> bytes:
    """PyTorch's older (non-zip) format holding the pickle `pickled` as its
    object: the magic number, format version and system information torch.save
    writes, then `pickled`, then an empty list of storage keys."""
    import io
    import pickletools

    import torch

    stream = io.BytesIO()
    torch.save({}, stream, _use_new_zipfile_serialization=False)
    data = stream.getvalue()
    reader = io.BytesIO(data)
    for _ in range(3):
        for _ in pickletools.genops(reader):
            pass
    head = data[:reader.tell()]
    for _ in pickletools.genops(reader):
        pass
    return head + pickled + data[reader.tell():]
