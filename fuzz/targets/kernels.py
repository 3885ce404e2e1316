"""Raw launches of every kernel object's CPU path with random grids, blocks
and arguments.

The kernels are found in the package's modules (every attribute of the
project's kernel type) and their parameters are read from the C signature of
their own text. A case is a JSON description (kernel, grid, block and one entry
per argument: an array's element type, length, layout and byte offset, or a
scalar), so a saved case can be replayed exactly. Most cases are plausible
launches (right element types, lengths near what the integer arguments need);
the rest break one thing at a time. Grids are kept to a bounded number of
threads unless a dimension is one that the validators must refuse.
"""

import json
import re

NAME = "kernels"
TIMEOUT = 60.0
SUFFIX = ".json"

# Packages whose modules hold kernel objects (the model modules hold none).
PACKAGES = ["quorvel.color", "quorvel.filter", "quorvel.transform", "quorvel.draw", "quorvel.utils"]

C_TYPES = {"float": "float32", "double": "float64", "unsigned char": "uint8", "uchar": "uint8", "char": "int8",
           "unsigned short": "uint16", "short": "int16", "int": "int32", "unsigned int": "uint32",
           "unsigned": "uint32", "half": "float16", "__half": "float16", "long long": "int64",
           "unsigned long long": "uint64", "size_t": "uint64"}
OTHER_DTYPES = ["float64", "float16", "float32", "int32", "uint8", "uint16", "int64", "bool", "complex64", "int8"]
INTERESTING_INTS = [0, 1, 2, 3, 4, 7, 8, 16, 255, 256, 1023, 1024, 65535, 65536, 1 << 20, 1 << 24, (1 << 24) + 1,
                    2**31 - 1, 2**31, -1, -2, -(2**31), 2**32, 2**32 + 3, 2**63, 46341, 92682]
GRID_EXTREMES = [0, -1, 65535, 65536, 1 << 20, 1 << 21, 2**31 - 1, 2**31, 2**32 + 1, (1 << 22) + 1]
MAX_THREADS = 1 << 24
SIGNATURE = re.compile(r"__global__\s+void\s+(\w+)\s*\(([^)]*)\)", re.S)


def parameters(code):
    """[(kind, element type or C type, name)] of the first kernel in `code`."""
    found = SIGNATURE.search(code)
    params = []
    for raw in found.group(2).split(","):
        text = " ".join(raw.replace("__restrict__", " ").replace("const", " ").split())
        pointer = "*" in text
        text = text.replace("*", " ")
        words = text.split()
        ctype = " ".join(words[:-1])
        params.append(("pointer" if pointer else "scalar", ctype, words[-1]))
    return params


def find_kernels():
    import importlib
    import pkgutil

    kernels = {}
    for package_name in PACKAGES:
        package = importlib.import_module(package_name)
        for info in pkgutil.walk_packages(package.__path__, package_name + "."):
            if info.name.endswith(".dlpack"):  # interchange only; imports PyTorch
                continue
            module = importlib.import_module(info.name)
            for attr in dir(module):
                value = getattr(module, attr)
                if type(value).__name__ == "kernel" and hasattr(value, "code"):
                    kernels.setdefault(id(value), (f"{info.name}.{attr}", value))
    return dict(kernels.values())


def prepare(cache):
    kernels = find_kernels()
    return {"kernels": kernels, "names": sorted(kernels),
            "params": {name: parameters(k.code) for name, k in kernels.items()}}


def _int_value(rng):
    r = rng.random()
    if r < 0.75:
        return rng.randint(0, 24)
    if r < 0.95:
        return rng.choice(INTERESTING_INTS)
    return rng.choice([1.5, None, True, "3", -0.0])


def _dims(rng, small):
    """A grid or block: mostly small; sometimes one extreme dimension or a wrong type."""
    r = rng.random()
    if r < 0.8:
        return [rng.randint(1, small) for _ in range(rng.choice((1, 2, 3)))]
    if r < 0.95:
        dims = [rng.randint(1, 4) for _ in range(3)]
        dims[rng.randrange(3)] = rng.choice(GRID_EXTREMES)
        return dims
    return rng.choice([[], [1, 1, 1, 1], 2.0, "1", [1.0, 1], 5, [True, 1]])


def _array_entry(rng, ctype, ints):
    dtype = C_TYPES.get(ctype, "float32")
    if rng.random() < 0.1:
        dtype = rng.choice(OTHER_DTYPES)
    sizes = [v for v in ints if isinstance(v, int) and not isinstance(v, bool) and 0 < v < 4096]
    product = 1
    for v in sizes[:3]:
        product *= v
    r = rng.random()
    if r < 0.4:
        length = product * rng.choice((1, 1, 3, 3, 4)) + rng.choice((0, 0, 0, -1, 1, -3))
    elif r < 0.7:
        length = rng.randint(0, 4096)
    else:
        length = rng.choice((0, 1, 2, 3, 8, 27, 192, 1024, product, product * 3))
    length = max(0, min(length, 1 << 22))
    layout = rng.choices(["c", "strided", "readonly", "offset", "scalar"], [85, 4, 4, 5, 2])[0]
    fill = rng.choice(["zeros", "random", "nan", "inf", "huge", "negative"])
    return {"array": dtype, "length": length, "layout": layout, "offset": rng.choice((1, 2, 3, 5)), "fill": fill}


def _bound_threads(grid, block):
    """Shrinks a launch that the validators may accept (every dimension in
    range, no thread coordinate past 2^31) to at most MAX_THREADS threads:
    a valid launch that large only costs time. Launches that must be refused
    are left as they are."""
    if not (isinstance(grid, list) and isinstance(block, list) and grid and block):
        return
    values = grid + block
    if not all(type(v) is int and 1 <= v < 2**31 for v in values):
        return
    padded_grid = grid + [1] * (3 - len(grid))
    padded_block = block + [1] * (3 - len(block))
    if any(g * b >= 2**31 for g, b in zip(padded_grid, padded_block)):
        return
    total = 1
    for v in values:
        total *= v
    while total > MAX_THREADS:
        largest = max(range(len(grid)), key=lambda i: grid[i])
        if grid[largest] == 1:
            break
        total //= grid[largest]
        grid[largest] = max(1, grid[largest] // 1024)
        total *= grid[largest]


def generate(state, rng):
    name = rng.choice(state["names"])
    params = state["params"][name]
    ints = [_int_value(rng) if ctype not in ("float", "double") else None
            for kind, ctype, _ in params if kind == "scalar"]
    args = []
    scalar_index = 0
    for kind, ctype, _ in params:
        if kind == "pointer":
            args.append(_array_entry(rng, ctype, ints) if rng.random() < 0.98 else {"scalar": 0})
            continue
        if ctype in ("float", "double"):
            value = rng.choice([0.0, 1.0, -1.0, 1 / 3, 0.5, 1e30, -1e30, "nan", "inf", "-inf", 5, None, 1e-40])
        else:
            value = ints[scalar_index]
        scalar_index += 1
        args.append({"scalar": value})
    if rng.random() < 0.03:
        args = args[:-1] if rng.random() < 0.5 else args + [{"scalar": 1}]
    grid, block = _dims(rng, 8), _dims(rng, 16)
    _bound_threads(grid, block)
    case = {"kernel": name, "grid": grid, "block": block, "args": args}
    return json.dumps(case).encode()


def _array(entry):
    import numpy as np

    dtype = np.dtype(entry["array"])
    length = entry["length"]
    layout = entry["layout"]
    if layout == "scalar":
        return np.zeros((), dtype)
    if layout == "offset":
        raw = np.zeros(length * dtype.itemsize + entry["offset"], np.uint8)
        array = np.ndarray((length,), dtype, raw.data, entry["offset"])
    elif layout == "strided":
        array = np.zeros(length * 2, dtype)[::2]
    else:
        array = np.zeros(length, dtype)
    fill = entry["fill"]
    if length and dtype.kind in "fc":
        values = {"zeros": 0.0, "nan": np.nan, "inf": np.inf, "huge": 3e38, "negative": -2.0}.get(fill)
        if values is None:
            array[...] = np.random.default_rng(length).random(length).astype(dtype)
        else:
            with np.errstate(over="ignore"):
                array[...] = values
    elif length and dtype.kind in "iu":
        array[...] = np.random.default_rng(length).integers(0, 256, length).astype(dtype) if fill == "random" else 0
    if layout == "readonly":
        array.flags.writeable = False
    return array


def _scalar(value):
    if value in ("nan", "inf", "-inf"):
        return float(value)
    return value


def decode(data):
    case = json.loads(data)
    args = [_array(a) if "array" in a else _scalar(a["scalar"]) for a in case["args"]]
    grid = case["grid"] if isinstance(case["grid"], (int, float, str)) else tuple(case["grid"])
    block = case["block"] if isinstance(case["block"], (int, float, str)) else tuple(case["block"])
    return case["kernel"], grid, block, tuple(args)


def execute(state, data):
    name, grid, block, args = decode(data)
    state["kernels"][name](grid, block, args)
