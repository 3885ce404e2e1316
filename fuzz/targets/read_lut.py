"""`read_lut` on mutated ".cube" files."""

import os

from casefile import call_on_file
from mutate import mutate_bytes, mutate_text

NAME = "read_lut"
TIMEOUT = 10.0
SUFFIX = ".cube"


def _cube(size, title=None, domain=None, crlf=False, comments=False, extra=""):
    lines = []
    if comments:
        lines.append("# made by the fuzzer")
    if title is not None:
        lines.append(f'TITLE "{title}"')
    lines.append(f"LUT_3D_SIZE {size}")
    if domain:
        lines.append("DOMAIN_MIN 0.0 0.0 0.0")
        lines.append(f"DOMAIN_MAX {domain} {domain} {domain}")
    if extra:
        lines.append(extra)
    step = 1.0 / (size - 1)
    for b in range(size):
        for g in range(size):
            for r in range(size):
                row = f"{r * step:.6f} {g * step:.6f} {b * step:.6f}"
                lines.append(row + (" # row" if comments and r == 0 else ""))
    text = ("\r\n" if crlf else "\n").join(lines) + "\n"
    return text.encode()


def seeds():
    return [
        _cube(2),
        _cube(2, title="two", comments=True),
        _cube(3, title="three", domain=1.0, crlf=True),
        _cube(2, domain=4.0, extra="LUT_3D_INPUT_RANGE 0.0 1.0"),
        _cube(4, comments=True),
        b"LUT_3D_SIZE 2\n" + b"0 0 0\n" * 8,
        b"TITLE \"x\"\n# nothing else\n",
    ]


def prepare(cache):
    import quorvel.color.read_lut as module

    path = os.path.join(cache, f"case-{os.getpid()}.cube")
    return {"seeds": seeds(), "read_lut": module.read_lut, "path": path}


def generate(state, rng):
    seed = rng.choice(state["seeds"])
    if rng.random() < 0.7:
        return mutate_text(rng, seed, state["seeds"])
    return mutate_bytes(rng, seed, state["seeds"])


def execute(state, data):
    call_on_file(state["read_lut"], state["path"] + f".{os.getpid()}", data)
