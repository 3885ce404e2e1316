"""Element-type conversions against NumPy's step chain (astype, scale, clip, astype)."""
import numpy as np
from harness import SIZES, report, test_image, traffic

from quorvel.utils import elemkind


def numpy_chain(image, target):
    src = image.dtype.name
    if target in ("uint8", "uint16"):
        full = 255.0 if target == "uint8" else 65535.0
        x = image.astype("float64" if src == "float64" else "float32")
        if src == "uint8":
            x = x / 255
        elif src == "uint16":
            x = x / 65535.0
        return (x * full).clip(0, int(full)).astype(target)
    if src in ("uint8", "uint16"):
        x = image.astype("float32") / (255.0 if src == "uint8" else 65535.0)
        return x.clip(0, 1.0) if target == "float32" else x.astype(target)
    if target == "float32":
        return image.astype("float32").clip(0, 1.0)
    return image.astype(target)


CASES = [
    ("float32", "uint8", elemkind.to_uint8),
    ("float32", "uint16", elemkind.to_uint16),
    ("float32", "float16", elemkind.to_float16),
    ("uint8", "float32", elemkind.to_float32),
    ("uint16", "float32", elemkind.to_float32),
    ("float32", "float32", elemkind.to_float32),
]


def main():
    for size in SIZES:
        for src, dst, fn in CASES:
            image = test_image(size, src)
            report(f"{fn.__name__} {src} {size}", lambda: fn(image), lambda: numpy_chain(image, dst),
                   "numpy", exact=True, moved=traffic(image, (image.shape, dst)))


if __name__ == "__main__":
    main()
