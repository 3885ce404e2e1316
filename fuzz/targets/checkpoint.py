"""PyTorch checkpoints: `TorchUpscaler(model_bytes=...)` on mutated `.pth`
files and `check_torch_model` on mutated `.safetensors` files.

Seeds are small networks of spandrel's classes (Compact, ESRGAN, SwinIR, DAT,
OmniSR) with seeded weights, float32 and float16, saved by torch.save and by
safetensors. A case either loads a seed's tensors and changes what spandrel
sizes networks from (key names and their indices, shapes, values, element
types, tensors sharing or repeating storage) before saving it again, in
either format; or nests containers thousands deep beside, inside or around a
seed's weights, keyed by one long text and holding one object (a tensor, a
text, a list) many times; or writes such nestings as pickle opcodes, in the
zip format or the older one (tuples as dict keys or in sets, lists, dicts,
mixes, filled by each opcode that fills a container, some placed while empty
and filled later through the memo, some holding an ancestor), from just under
the bound of 1000 levels to hundreds of thousands, or many side by side; or
rewrites a `.pth` seed's zip structure (records deflated, directory entries
pointing at other records or elsewhere, sizes, offsets, flags and counts
changed); or rewrites a `.safetensors` seed's header (shapes,
types, offsets, extra entries, the header's length); or mutates the bytes.

A worker may grow its address space by MEMORY_HEADROOM at most (fuzz/run.py
sets the limit; under the sanitizers, its data mappings), and a sanitizer
pass runs SANITIZED_EXECS cases at most: a checkpoint that makes the package allocate beyond it is a
memory bomb. Running out (MemoryError, or PyTorch's allocator failing), too
deep a recursion or a SystemError aborts the worker, a crash; every other
Python exception is the package refusing the file (ValueError and the errors
PyTorch, safetensors and spandrel raise on what they cannot read or build).
"""

import io
import json
import os
import struct
import zlib

from casefile import call_on_file
from mutate import INTERESTING_32, mutate_bytes, mutate_text

NAME = "checkpoint"
# A case past this is a hang: the package's own limit on a load of these
# seeds (kilobytes) is about 6 s.
TIMEOUT = 20.0
MEMORY_HEADROOM = 1 << 30
# Each case builds a network: under the sanitizers a pass runs this many at most.
SANITIZED_EXECS = 2000
MAX_ELEMENTS = 1 << 18  # elements of one tensor a mutation makes
INDICES = [0, 1, 2, 3, 4, 5, 7, 8, 16, 40, 63, 64, 100, 1000, 1024, 1025, 4000, 40002, 1 << 16, 1 << 20,
           60_000_000, 1 << 31, 10**12, 10**30]
DIMENSIONS = [0, 1, 2, 3, 4, 6, 8, 16, 48, 63, 64, 100, 1000, 4000]
VALUES = [0, 1, -1, 2, 3, 4, 7, 8, 63, 64, 127, 128, 255, 1000, 4096, 65536, 1e6, 2**31, -(2**31), 2**40,
          float("nan"), float("inf"), float("-inf"), 0.5, -0.0]
DTYPES = ["float32", "float16", "bfloat16", "float64", "uint8", "int8", "int16", "int32", "int64", "bool"]
SAFETENSORS_TYPES = ["F32", "F16", "BF16", "F64", "U8", "I8", "I16", "I32", "I64", "BOOL", "F8_E4M3", "C64", "X"]


def suffix(data):
    return ".safetensors" if _safetensors(data) else ".pth"


def _safetensors(data):
    """Whether the bytes read as a safetensors file would: a length, then '{'."""
    return len(data) > 8 and data[8:9] == b"{" and not data.startswith(b"PK")


def _networks():
    from spandrel.architectures.Compact import Compact
    from spandrel.architectures.DAT import DAT
    from spandrel.architectures.ESRGAN import ESRGAN
    from spandrel.architectures.OmniSR import OmniSR
    from spandrel.architectures.SwinIR import SwinIR

    return [
        lambda: Compact(num_feat=8, num_conv=2, upscale=2),
        lambda: ESRGAN(num_filters=8, num_blocks=1, scale=2),
        lambda: SwinIR(img_size=8, embed_dim=6, depths=[1], num_heads=[1], window_size=4, mlp_ratio=1, upscale=2,
                       upsampler="pixelshuffledirect"),
        lambda: DAT(img_size=8, embed_dim=8, depth=[2], split_size=[2, 4], num_heads=[2], expansion_factor=2,
                    upscale=2),
        lambda: OmniSR(num_feat=8, block_num=1, pe=True, window_size=4, res_num=1, up_scale=2),
    ]


def make_seeds(folder):
    import torch
    from safetensors.torch import save

    seeds = []
    for number, network in enumerate(_networks()):
        torch.manual_seed(number)
        state = network().state_dict()
        for dtype in (torch.float32, torch.float16):
            typed = {k: v.to(dtype) if v.is_floating_point() else v for k, v in state.items()}
            seeds.append(_torch_bytes(typed))
            seeds.append(save({k: v.contiguous() for k, v in typed.items()}))
    return seeds


def prepare(cache):
    import safetensors.torch  # noqa: F401 (imported once, before the workers fork)
    import torch

    from quorvel.upscale.convert import check_torch_model
    from quorvel.upscale.core.torch import TorchUpscaler

    torch.set_num_threads(1)  # no thread team for the workers to inherit
    return {"TorchUpscaler": TorchUpscaler, "check_torch_model": check_torch_model, "cache": cache}


# ---- tensors ----------------------------------------------------------------------------------


def _torch_bytes(state):
    import torch

    stream = io.BytesIO()
    torch.save(state, stream)
    return stream.getvalue()


def _load(data):
    import torch

    if _safetensors(data):
        from safetensors.torch import load

        return load(data)
    return torch.load(io.BytesIO(data), weights_only=True)


def _small(rng, shape):
    """`shape` with dimensions cut until it has at most MAX_ELEMENTS elements."""
    shape = list(shape)
    while shape:
        count = 1
        for d in shape:
            count *= d
        if count <= MAX_ELEMENTS:
            break
        i = max(range(len(shape)), key=lambda k: shape[k])
        shape[i] = max(1, shape[i] // rng.choice((2, 4, 16)))
    return shape


def _rename(rng, key):
    parts = key.split(".")
    numeric = [i for i, p in enumerate(parts) if p.isdigit()]
    action = rng.randrange(4)
    if numeric and action < 2:
        i = rng.choice(numeric)
        index = rng.choice(INDICES + [int(parts[i]) + 1, int(parts[i]) * 2])
        parts[i] = rng.choice((str(index), f"{index:_}", "0" * rng.randrange(30) + str(index)))
    elif action == 2:
        parts[-1] = rng.choice(("weight", "bias", "alpha", "running_mean", "attn_mask", "relative_position_index",
                                "rpe_biases", "relative_position_bias_table", parts[-1] + "x", ""))
    else:
        parts.insert(rng.randrange(len(parts) + 1), rng.choice(("module", "params", "body", "0", "layers")))
    return ".".join(parts)


def _mutate_tensor(rng, tensor):
    import torch

    action = rng.randrange(6)
    if action == 0:  # a new shape
        shape = list(tensor.shape) or [1]
        if rng.random() < 0.2:
            shape.insert(rng.randrange(len(shape) + 1), rng.choice(DIMENSIONS))
        elif rng.random() < 0.2 and len(shape) > 1:
            del shape[rng.randrange(len(shape))]
        else:
            i = rng.randrange(len(shape))
            shape[i] = rng.choice(DIMENSIONS + [shape[i] + 1, shape[i] * 2, max(0, shape[i] - 1)])
        return torch.randn(_small(rng, shape), generator=torch.Generator().manual_seed(rng.getrandbits(31)))
    if action == 1:  # values
        result = tensor.clone()
        value = rng.choice(VALUES)
        try:
            if result.numel() and rng.random() < 0.5:
                result.view(-1)[rng.randrange(result.numel())] = value
            else:
                result.fill_(value)
        except (RuntimeError, OverflowError, TypeError):
            pass
        return result
    if action == 2:  # element type
        try:
            return tensor.to(getattr(torch, rng.choice(DTYPES)))
        except RuntimeError:
            return tensor
    if action == 3 and tensor.numel():  # a view repeating or overlapping its data
        shape = _small(rng, [rng.choice(DIMENSIONS) or 1 for _ in range(rng.randint(1, 4))])
        strides = [rng.choice((0, 1, 1, 2)) for _ in shape]
        flat = tensor.reshape(-1)
        try:
            return flat.as_strided(shape, strides)
        except RuntimeError:
            return tensor
    if action == 4:  # an empty tensor of the same rank, or a scalar
        return torch.zeros([0] * tensor.dim()) if rng.random() < 0.5 else torch.tensor(rng.choice(VALUES[:14]))
    return tensor.t() if tensor.dim() == 2 else tensor


def _mutate_state(rng, state):
    """`state` (a flat dict of tensors) with one to four changes."""
    items = list(state.items())
    for _ in range(rng.choice((1, 1, 2, 3, 4))):
        if not items:
            break
        i = rng.randrange(len(items))
        key, tensor = items[i]
        action = rng.randrange(6)
        if action == 0:
            items[i] = (_rename(rng, key), tensor)
        elif action == 1:
            items.insert(rng.randrange(len(items) + 1), (_rename(rng, key), tensor))
        elif action == 2 and len(items) > 1:
            del items[i]
        elif action == 3 and rng.random() < 0.2:  # many keys of consecutive layers beside it
            parts = key.split(".")
            numeric = [j for j, p in enumerate(parts) if p.isdigit()] or [0]
            j = rng.choice(numeric)
            value = tensor.flatten()[:1].clone()
            for n in range(rng.choice((100, 2000, 20000))):
                items.append((".".join(parts[:j] + [str(n)] + parts[j + 1:]), value))
        elif action == 3:  # another tensor's storage
            items[i] = (key, rng.choice(items)[1])
        else:
            items[i] = (key, _mutate_tensor(rng, tensor))
    return dict(items)


def _save(rng, state, as_safetensors):
    if as_safetensors:
        from safetensors.torch import save

        try:
            return save({k: v.contiguous() for k, v in state.items()})
        except Exception:  # shared or unsupported tensors: torch.save takes them
            pass
    if rng.random() < 0.1:
        state = {rng.choice(("params", "params_ema", "state_dict", "model")): state}
    return _torch_bytes(state)


# ---- nesting and sharing ----------------------------------------------------------------------

DEPTHS = [1, 10, 100, 1000, 5000]
REPEATS = [2, 100, 10_000, 200_000]
KEY_LENGTHS = [1, 100, 2000, 20_000]


def _nested(rng, state):
    """`state` with containers nested deeply beside or inside it: dicts,
    lists and tuples in turn, every dict keyed by one long text (stored once
    and referred to again), and at the bottom one object repeated many times
    (a tensor of the state, a long text, a list). Pickled as torch.save does,
    which recurses once per level."""
    key = "k" * rng.choice(KEY_LENGTHS)
    tensors = list(state.values()) or [None]
    shared = rng.choice((rng.choice(tensors), key * 2, [rng.choice(tensors)] * 3))
    value = [shared] * rng.choice(REPEATS)
    kinds = rng.choice((("dict",), ("list",), ("tuple",), ("dict", "list", "tuple")))
    for level in range(rng.choice(DEPTHS)):
        kind = kinds[level % len(kinds)]
        value = {key: value} if kind == "dict" else [value] if kind == "list" else (value,)
    place = rng.randrange(3)
    if place == 0:  # metadata beside the weights
        checkpoint = {"params_ema": state, "meta": value}
    elif place == 1:  # a value of the state dict that detection reads
        checkpoint = dict(state, **{key[:40]: value})
    else:  # the weights themselves at the bottom
        checkpoint = {"model": {key: value, **state}}
    return _deeply_pickled(checkpoint)


def _deeply_pickled(checkpoint):
    """torch.save's bytes of `checkpoint`, in a thread with room on its stack
    for the pickler's recursion (also under the sanitizers, whose frames are
    larger)."""
    import sys
    import threading

    result = []
    limit, stack = sys.getrecursionlimit(), threading.stack_size()
    sys.setrecursionlimit(max(limit, 4 * max(DEPTHS) + 1000))
    threading.stack_size(64 << 20)
    try:
        thread = threading.Thread(target=lambda: result.append(_torch_bytes(checkpoint)))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(stack)
        sys.setrecursionlimit(limit)
    return result[0]


# ---- nesting written as opcodes ---------------------------------------------------------------

# Levels of nesting: the package allows 1000, so these run from just under
# that to hundreds of thousands (past 65,535, where a count of levels kept
# in 16 bits would wrap).
OPCODE_DEPTHS = [900, 950, 998, 999, 1000, 1001, 1002, 1024, 5000, 65_535, 65_536, 65_537, 100_000, 300_000]
MOST_OPCODES = 3 << 20  # bytes of one nesting at most
WIDE_OPCODES = 1 << 20  # bytes of the small containers side by side of a wide one
KEY_SLOT = 1 << 30  # the memo index of a long dict key, apart from the seed's
CHAIN_SLOT = 1 << 24  # the first memo index of containers linked through the memo
# One level of each kind: its opcodes before its child and after it. Each
# container is filled by another opcode; a dict's key follows the opcodes
# before.
LEVELS = {
    "append": (b"]", b"a"),  # EMPTY_LIST; APPEND
    "appends": (b"](N", b"Ne"),  # EMPTY_LIST, MARK, a sibling; another, APPENDS
    "setitem": (b"}", b"s"),  # EMPTY_DICT; SETITEM
    "setitems": (b"}(K\x01N", b"u"),  # EMPTY_DICT, MARK, another item; SETITEMS
    "ordered": (b"ccollections\nOrderedDict\n)R", b"s"),  # OrderedDict(); SETITEM
    "tuple": (b"(", b"t"),  # MARK; TUPLE
    "tuple1": (b"", b"\x85"),  # TUPLE1
    "tuple2": (b"N", b"\x86"),  # None; TUPLE2
    "tuple3": (b"N", b"N\x87"),  # None; None, TUPLE3
}
DICTS = ["setitem", "setitems", "ordered"]
TUPLES = ["tuple", "tuple1", "tuple2", "tuple3"]
ATOMS = [b"N", b"K\x07", b")", b"X\x01\x00\x00\x00x"]  # hashable: None, 7, (), "x"
BOTTOMS = ATOMS + [b"]", b"}", b"\x8f"]  # and an empty list, dict, set


def _text(text):
    """BINUNICODE of `text`."""
    data = text.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def _memo(index, put):
    """BINPUT or BINGET of `index` below 256, LONG_BINPUT or LONG_BINGET above."""
    if index < 256:
        return (b"q" if put else b"h") + bytes([index])
    return (b"r" if put else b"j") + struct.pack("<I", index)


def _stacked(rng, depth, bottom, kinds):
    """Opcodes of `depth` levels around `bottom`, cycling through `kinds`,
    every dict keyed by one long text (stored in the memo once) or by 7."""
    if rng.random() < 0.5:
        key, again = _text("k" * rng.choice(KEY_LENGTHS)) + _memo(KEY_SLOT, True), _memo(KEY_SLOT, False)
    else:
        key = again = b"K\x07"
    per_level = sum(len(b"".join(LEVELS[kind]) + again) for kind in kinds) / len(kinds)
    prefixes, suffixes = [], []
    for level in range(min(depth, int(MOST_OPCODES / per_level))):
        kind = kinds[level % len(kinds)]
        before, after = LEVELS[kind]
        if kind in DICTS:
            before, key = before + key, again
        prefixes.append(before)
        suffixes.append(after)
    return b"".join(prefixes) + bottom + b"".join(reversed(suffixes))


def _tuple_key(rng, depth, bottom):
    """A tuple nested `depth` deep, of atoms only (hashable), as the key of
    a dict holding `bottom` or in a set beside `bottom`."""
    deep = _stacked(rng, depth, rng.choice(ATOMS), rng.sample(TUPLES, rng.randint(1, len(TUPLES))))
    if rng.random() < 0.6:
        return b"}" + deep + bottom + b"s"
    if rng.random() < 0.5:
        return b"cbuiltins\nset\n" + deep + b"\x85\x85R" + bottom + b"\x86"  # (set((deep,)), bottom)
    return b"cbuiltins\nset\n]" + deep + b"a\x85R" + bottom + b"\x86"  # (set([deep]), bottom)


def _linked(rng, depth, bottom):
    """Lists or dicts `depth` deep, each placed into its parent while empty
    and filled later, fetched back from the memo: top first (each is deeper
    than it was when placed), bottom first, or in any order; some holding
    an ancestor or themselves as well. They all end in one tuple, the top
    one first, and the bottom one holds `bottom`."""
    kinds = rng.choice((("list",), ("dict",), ("list", "dict")))
    depth = min(depth, MOST_OPCODES // 20)
    base = 0 if depth < 256 and rng.random() < 0.5 else CHAIN_SLOT

    def make(i):
        return (b"]" if kinds[i % len(kinds)] == "list" else b"}") + _memo(base + i, True)

    def put_into(i, child, key=b"K\x01"):
        """Opcodes putting what `child` pushes into container i, fetched from the memo."""
        if kinds[i % len(kinds)] == "list":
            fill = child + b"a" if rng.random() < 0.5 else b"(" + child + b"e"
        else:
            fill = key + child + b"s" if rng.random() < 0.5 else b"(" + key + child + b"u"
        return _memo(base + i, False) + fill

    out = [b"(", make(0)]
    order = rng.randrange(3)
    if order == 0:  # each made as it is placed, top first
        out += [put_into(i - 1, make(i)) for i in range(1, depth)]
    else:
        out += [make(i) for i in range(1, depth)]
        parents = list(range(depth - 1))
        if order == 1:
            parents.reverse()
        else:
            rng.shuffle(parents)
        out += [put_into(i, _memo(base + i + 1, False)) for i in parents]
    if rng.random() < 0.3:  # a cycle
        i = rng.randrange(depth)
        out.append(put_into(i, _memo(base + rng.choice((0, i, rng.randrange(i + 1))), False), b"K\x02"))
    out.append(put_into(depth - 1, bottom))
    return b"".join(out) + b"t"


def _wide(rng, bottom):
    """`bottom` and many small containers side by side in a list, a tuple or
    a dict: all written out, or one fetched from the memo again and again.
    Some are a thousand levels deep, one either side of the bound."""
    unit = _stacked(rng, rng.choice((1, 2, 3, 10, 100, 999, 1001)), rng.choice(ATOMS),
                    rng.sample(list(LEVELS), rng.randint(1, 3)))
    first = each = unit
    if rng.random() < 0.3:
        first, each = unit + _memo(CHAIN_SLOT, True), _memo(CHAIN_SLOT, False)
    count = min(rng.choice((10, 1000, 1 << 20)), max(0, WIDE_OPCODES - len(first)) // len(each) + 1)
    holder = rng.randrange(3)
    if holder == 0:
        return b"](" + bottom + first + each * (count - 1) + b"e"
    if holder == 1:
        return b"(" + bottom + first + each * (count - 1) + b"t"
    items = (b"J" + struct.pack("<i", n + 1) + (first if n == 0 else each) for n in range(count))
    return b"}(K\x00" + bottom + b"".join(items) + b"u"


def _opcode_nesting(rng, bottom):
    """Opcodes of containers nested around or beside `bottom` (opcodes that
    push one object)."""
    depth = rng.choice(OPCODE_DEPTHS)
    shape = rng.randrange(4)
    if shape == 0:  # levels of one kind, or of several in turn
        return _stacked(rng, depth, bottom, rng.sample(list(LEVELS), rng.choice((1, 1, 2, 3, len(LEVELS)))))
    if shape == 1:
        return _tuple_key(rng, depth, bottom)
    if shape == 2:
        return _linked(rng, depth, bottom)
    return _wide(rng, bottom)


def _opcode_nested(rng, state):
    """`state` saved by torch.save, in its zip format or its older one, with
    the object's pickle rewritten to hold containers nested as
    _opcode_nesting writes them: beside the weights, inside them or around
    them. The older format is pickles in turn (magic number, version, system
    information, the object, its storages' keys), then the storages."""
    import pickletools
    import torch

    legacy = rng.random() < 0.25
    stream = io.BytesIO()
    torch.save(state, stream, _use_new_zipfile_serialization=not legacy)
    data = stream.getvalue()
    if legacy:
        reader = io.BytesIO(data)
        for _ in range(4):
            start = reader.tell()
            for _ in pickletools.genops(reader):
                pass
        end = reader.tell()
        pickled = data[start:end]
    else:
        records = _records(data)
        record = next(r for r in records if r[0].endswith(b"/data.pkl"))
        pickled = record[1]
    body = pickled[2:-1]  # the state dict, between PROTO 2 and STOP
    place = rng.randrange(3)
    if place == 0:  # metadata beside the weights
        entries = [_text("params_ema") + body, _text("meta") + _opcode_nesting(rng, rng.choice(BOTTOMS))]
        rng.shuffle(entries)
        pickled = b"\x80\x02}(" + b"".join(entries) + b"u."
    elif place == 1:  # a value of the state dict
        pickled = b"\x80\x02" + body + _text("k" * 40) + _opcode_nesting(rng, rng.choice(BOTTOMS)) + b"s."
    else:  # the weights themselves at the bottom
        pickled = b"\x80\x02" + _opcode_nesting(rng, body) + b"."
    if legacy:
        return data[:start] + pickled + data[end:]
    record[1] = pickled
    return bytes(_lay_out(rng, records, faults=False)[0])


# ---- zip structure --------------------------------------------------------------------------


def _records(data):
    import zipfile

    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return [[info.filename.encode(), archive.read(info)] for info in archive.infolist()]


def _lay_out(rng, records, faults=True):
    """Zip bytes of `records` as torch.save lays them out (flags 0x0808, a data
    descriptor, data aligned to 64 bytes), with `faults` some deflated or
    claiming more than they hold; and where each numeric field lies, by kind."""
    out = bytearray()
    fields = []  # (offset, width, kind)
    central = []
    for name, payload in records:
        method, size, stored = 0, len(payload), payload
        if faults and rng.random() < 0.1:  # deflated, maybe followed by many zeros it did not hold
            zeros = rng.choice((0, 0, 1, 64, 1024))
            compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
            stored = compressor.compress(payload) + compressor.flush(zlib.Z_FULL_FLUSH)
            stored += _deflated_megabyte() * zeros + zlib.compressobj(9, zlib.DEFLATED, -15).flush()
            size += zeros << 20
            method = 8
        start = len(out)
        pad = -(start + 30 + len(name) + 4) % 64
        extra = b"FB" + struct.pack("<H", pad) + b"Z" * pad
        fields += [(start + 6, 2, "flags"), (start + 8, 2, "method"), (start + 18, 4, "size"), (start + 22, 4, "size"),
                   (start + 26, 2, "length"), (start + 28, 2, "length")]
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x0808, method, 0, 0, 0, 0, 0, len(name), len(extra))
        out += name + extra + stored
        fields += [(len(out) + 8, 4, "size"), (len(out) + 12, 4, "size")]
        out += struct.pack("<IIII", 0x08074B50, zlib.crc32(payload), len(stored), size)
        central.append((name, method, zlib.crc32(payload), len(stored), size, start))
    for _ in range(rng.choice((0, 0, 0, 1, 2, 150)) if faults else 0):  # entries pointing at another record
        name, *rest = rng.choice(central)
        central.append((name + b"x" if rng.random() < 0.3 else name.replace(b"/0", b"/" + str(len(central)).encode()),
                        *rest))
    directory = len(out)
    for name, method, crc, stored, size, start in central:
        at = len(out)
        fields += [(at + 8, 2, "flags"), (at + 10, 2, "method"), (at + 20, 4, "size"), (at + 24, 4, "size"),
                   (at + 28, 2, "length"), (at + 30, 2, "length"), (at + 42, 4, "offset")]
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0x0808, method, 0, 0, crc, stored, size,
                           len(name), 0, 0, 0, 0, 0, start) + name
    end = len(out)
    fields += [(end + 8, 2, "count"), (end + 10, 2, "count"), (end + 12, 4, "size"), (end + 16, 4, "offset"),
               (end + 20, 2, "length")]
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), end - directory, directory, 0)
    return out, fields, [c[5] for c in central]


_MEGABYTE = []


def _deflated_megabyte():
    """1 MiB of zeros deflated and fully flushed: copies of it follow each
    other (and any fully flushed stream) as valid deflate blocks."""
    if not _MEGABYTE:
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        _MEGABYTE.append(compressor.compress(bytes(1 << 20)) + compressor.flush(zlib.Z_FULL_FLUSH))
    return _MEGABYTE[0]


def _mutate_zip(rng, data):
    records = _records(data)
    if rng.random() < 0.2 and len(records) > 1:
        i, j = rng.randrange(len(records)), rng.randrange(len(records))
        records[i], records[j] = records[j], records[i]
    out, fields, offsets = _lay_out(rng, records)
    for _ in range(rng.choice((0, 1, 1, 2, 3))):
        at, width, kind = rng.choice(fields)
        (value,) = struct.unpack_from("<H" if width == 2 else "<I", out, at)
        if kind == "offset" and rng.random() < 0.6:
            value = rng.choice(offsets) + rng.choice((0, 0, 1, -1, 30, 64, -64))
        elif kind == "method":
            value = rng.choice((0, 8, 12, 14, 99))
        elif kind == "flags":
            value ^= 1 << rng.randrange(16)
        elif rng.random() < 0.5:
            value += rng.randint(-64, 64)
        else:
            value = rng.choice(INTERESTING_32)
        struct.pack_into("<H" if width == 2 else "<I", out, at, value & ((1 << (8 * width)) - 1))
    if rng.random() < 0.1:
        out += bytes(rng.randrange(64))  # bytes after the end record
    return bytes(out)


# ---- safetensors headers ------------------------------------------------------------------------


def _mutate_header(rng, data):
    (length,) = struct.unpack_from("<Q", data)
    try:
        header = json.loads(data[8 : 8 + length])
    except ValueError:
        return mutate_bytes(rng, data)
    body = data[8 + length :]
    names = [k for k in header if k != "__metadata__"] or ["t"]
    for _ in range(rng.choice((1, 1, 2, 3))):
        name = rng.choice(names)
        entry = dict(header.get(name) or {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]})
        action = rng.randrange(6)
        if action == 0:
            entry["shape"] = [rng.choice(DIMENSIONS + [1 << 20, 1 << 31, -1]) for _ in range(rng.randint(0, 4))]
        elif action == 1:
            entry["dtype"] = rng.choice(SAFETENSORS_TYPES)
        elif action == 2:
            offsets = list(entry.get("data_offsets", [0, 0]))
            offsets[rng.randrange(2)] = rng.choice((0, 4, len(body), len(body) + 1, 1 << 32, -1))
            entry["data_offsets"] = offsets
        elif action == 3:  # more entries, sharing or repeating the data
            for k in range(rng.choice((1, 10, 1000, 20000))):
                header[f"{_rename(rng, name)}.{k}"] = entry
            continue
        elif action == 4:
            header.pop(name, None)
            names = [k for k in header if k != "__metadata__"] or ["t"]
            continue
        else:
            header["__metadata__"] = {"format": rng.choice(("pt", "np", "")), "x": "y" * rng.randrange(100)}
        header[_rename(rng, name) if rng.random() < 0.3 else name] = entry
    text = json.dumps(header).encode()
    if rng.random() < 0.2:
        text = mutate_text(rng, text)
    declared = len(text)
    if rng.random() < 0.15:
        declared = rng.choice((0, 1, declared - 1, declared + 1, len(data), 1 << 20, (1 << 20) + 1, 1 << 40))
    return struct.pack("<Q", declared & ((1 << 64) - 1)) + text + body


# ---- cases ----------------------------------------------------------------------------------------


def generate(state, rng):
    seeds = state["seeds"]
    seed = rng.choice(seeds)
    choice = rng.random()
    if choice < 0.15:
        return mutate_bytes(rng, seed, seeds)
    if choice < 0.5:
        as_safetensors = _safetensors(seed) != (rng.random() < 0.15)
        return _save(rng, _mutate_state(rng, _load(seed)), as_safetensors)
    if choice < 0.6:
        return _nested(rng, _load(seed))
    if choice < 0.68:
        return _opcode_nested(rng, _load(seed))
    if _safetensors(seed):
        return _mutate_header(rng, seed)
    return _mutate_zip(rng, seed)


def _out_of_memory(error):
    """Whether `error`, or an error it was raised from, is running out of
    memory, too deep a recursion or a SystemError."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, (MemoryError, RecursionError, SystemError)):
            return True
        if isinstance(error, RuntimeError) and any(
                text in str(error) for text in ("can't allocate memory", "out of memory", "bad_alloc")):
            return True
        error = error.__cause__ or error.__context__
    return False


def execute(state, data):
    try:
        if _safetensors(data):
            path = os.path.join(state["cache"], f"case-{os.getpid()}.safetensors")
            call_on_file(state["check_torch_model"], path, data)
        else:
            state["TorchUpscaler"](model_bytes=data, device="cpu")
    except Exception as error:
        if _out_of_memory(error):
            print(f"out of memory: {type(error).__name__}: {str(error)[:500]}", flush=True)
            os.abort()
        raise
