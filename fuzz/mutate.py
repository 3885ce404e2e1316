"""Byte and text mutators, driven only by the `random.Random` they are given."""

import struct

INTERESTING_8 = [0, 1, 0x7F, 0x80, 0xFF]
INTERESTING_32 = [0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
INTERESTING_NUMBERS = [
    "0", "-0", "1", "-1", "2", "3", "65", "129", "256", "1024", "65536", "2147483647", "2147483648",
    "-2147483648", "4294967296", "9223372036854775807", "99999999999999999999", "1e38", "1e309", "-1e309",
    "nan", "NaN", "inf", "-inf", "1e-45", "1e-320", "0x10", "1.5", "0.5", "-0.0", "+1", "", "1 2",
]


def _position(rng, data):
    return rng.randrange(len(data) + 1)


def flip_bit(rng, data):
    if not data:
        return data
    i = rng.randrange(len(data))
    data[i] ^= 1 << rng.randrange(8)
    return data


def set_byte(rng, data):
    if not data:
        return data
    data[rng.randrange(len(data))] = rng.choice(INTERESTING_8 + [rng.randrange(256)])
    return data


def set_word(rng, data):
    if len(data) < 4:
        return data
    size = rng.choice((2, 4, 8))
    if len(data) < size:
        return data
    i = rng.randrange(len(data) - size + 1)
    value = rng.choice(INTERESTING_32 + [rng.getrandbits(32)]) & ((1 << (8 * size)) - 1)
    if rng.random() < 0.2:
        value = (-value) & ((1 << (8 * size)) - 1)
    data[i : i + size] = value.to_bytes(size, rng.choice(("little", "big")))
    return data


def add_to_word(rng, data):
    if len(data) < 4:
        return data
    i = rng.randrange(len(data) - 3)
    order = rng.choice("<>")
    (value,) = struct.unpack(order + "I", data[i : i + 4])
    value = (value + rng.randint(-64, 64)) & 0xFFFFFFFF
    data[i : i + 4] = struct.pack(order + "I", value)
    return data


def insert_bytes(rng, data):
    i = _position(rng, data)
    count = rng.choice((1, 2, 4, 16, rng.randint(1, 512)))
    fill = rng.choice((None, 0, 0xFF, rng.randrange(256)))
    chunk = bytes(rng.randrange(256) for _ in range(count)) if fill is None else bytes([fill]) * count
    data[i:i] = chunk
    return data


def delete_bytes(rng, data):
    if not data:
        return data
    i = rng.randrange(len(data))
    count = rng.choice((1, 2, 4, 16, rng.randint(1, max(1, len(data) - i))))
    del data[i : i + count]
    return data


def duplicate_bytes(rng, data):
    if not data:
        return data
    i = rng.randrange(len(data))
    count = rng.randint(1, min(256, len(data) - i))
    chunk = data[i : i + count]
    at = _position(rng, data)
    data[at:at] = chunk
    return data


def truncate(rng, data):
    if not data:
        return data
    del data[rng.randrange(len(data)) :]
    return data


def splice(rng, data, other):
    if not data or not other:
        return data
    cut = rng.randrange(len(data))
    start = rng.randrange(len(other))
    return data[:cut] + other[start:]


BYTE_MUTATIONS = [flip_bit, flip_bit, set_byte, set_word, add_to_word, insert_bytes, delete_bytes,
                  duplicate_bytes, truncate]


def mutate_bytes(rng, data, others=(), rounds=None):
    """`data` changed by one to eight stacked mutations (or `rounds`)."""
    data = bytearray(data)
    for _ in range(rounds or rng.choice((1, 1, 2, 2, 3, 4, 8))):
        if others and rng.random() < 0.05:
            data = bytearray(splice(rng, data, rng.choice(others)))
        else:
            data = rng.choice(BYTE_MUTATIONS)(rng, data)
    return bytes(data)


def mutate_text(rng, text, others=()):
    """Line- and token-level changes to a text format, then maybe byte noise."""
    lines = text.split(b"\n")
    for _ in range(rng.choice((1, 1, 2, 3, 5))):
        if not lines:
            lines = [b""]
        i = rng.randrange(len(lines))
        action = rng.randrange(7)
        if action == 0:  # a token replaced by an interesting number
            words = lines[i].split(b" ")
            j = rng.randrange(len(words))
            words[j] = rng.choice(INTERESTING_NUMBERS).encode()
            lines[i] = b" ".join(words)
        elif action == 1:
            del lines[i]
        elif action == 2:
            lines.insert(rng.randrange(len(lines) + 1), lines[i])
        elif action == 3 and others:
            donor = rng.choice(others).split(b"\n")
            lines.insert(i, rng.choice(donor))
        elif action == 4:  # a token dropped or repeated
            words = lines[i].split(b" ")
            j = rng.randrange(len(words))
            if rng.random() < 0.5:
                del words[j]
            else:
                words.insert(j, words[j])
            lines[i] = b" ".join(words)
        elif action == 5:
            lines[i] = lines[i] + rng.choice((b"\r", b"\t", b" ", b"\x00", b"#", b" x", b"\xff\xfe"))
        else:
            lines = lines[:i]
    data = b"\n".join(lines)
    if rng.random() < 0.3:
        data = mutate_bytes(rng, data, others)
    return data
