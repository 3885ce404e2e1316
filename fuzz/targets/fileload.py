"""`fileload` on mutated PNG, JPEG, TIFF and OpenEXR files.

The seeds are made by a worker of the fuzzer (OpenCV's and OpenEXR's own
writers) on small images; a case is written with ".exr" when it starts with
OpenEXR's magic number and with a neutral suffix otherwise, so OpenCV picks
the decoder from the content as it does for any file.
"""

import os

from casefile import call_on_file
from mutate import mutate_bytes

NAME = "fileload"
TIMEOUT = 15.0
EXR_MAGIC = b"\x76\x2f\x31\x01"


def suffix(data):
    return ".exr" if data.startswith(EXR_MAGIC) else ".img"


def _images():
    import numpy as np

    rng = np.random.default_rng(7)
    colour = rng.integers(0, 256, (6, 5, 3), dtype=np.uint8)
    return {
        "u8": colour,
        "u8_grey": colour[..., 0].copy(),
        "u8_alpha": np.dstack([colour, colour[..., :1]]),
        "u16": (colour.astype(np.uint16) * 257),
        "u16_grey": (colour[..., 0].astype(np.uint16) * 257),
        "f32": colour.astype(np.float32) / 255,
    }


def _opencv_seeds(images):
    import cv2

    plan = [
        (".png", "u8", []), (".png", "u8_grey", []), (".png", "u8_alpha", []), (".png", "u16", [cv2.IMWRITE_PNG_COMPRESSION, 0]),
        (".jpg", "u8", [cv2.IMWRITE_JPEG_QUALITY, 90]), (".jpg", "u8_grey", []),
        (".jpg", "u8", [cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
        (".tif", "u8", []), (".tif", "u16", [cv2.IMWRITE_TIFF_COMPRESSION, 1]),
        (".tif", "u16_grey", [cv2.IMWRITE_TIFF_COMPRESSION, 5]), (".tif", "f32", [cv2.IMWRITE_TIFF_COMPRESSION, 1]),
    ]
    seeds = []
    for ext, name, params in plan:
        ok, encoded = cv2.imencode(ext, images[name], params)
        if ok:
            seeds.append(encoded.tobytes())
    return seeds


def _exr_seeds(images, folder):
    import numpy as np
    import OpenEXR

    colour = images["f32"]
    plan = [
        (OpenEXR.NO_COMPRESSION, np.float16, None),
        (OpenEXR.ZIP_COMPRESSION, np.float32, None),
        (OpenEXR.PIZ_COMPRESSION, np.float16, None),
        (OpenEXR.RLE_COMPRESSION, np.float16, ((2, 3), (6, 8))),
        (OpenEXR.DWAA_COMPRESSION, np.float16, None),
        (OpenEXR.ZIPS_COMPRESSION, np.float32, ((-1, -2), (3, 3))),
    ]
    seeds = []
    for number, (compression, dtype, window) in enumerate(plan):
        header = {"compression": compression, "type": OpenEXR.scanlineimage}
        if window is not None:
            header["dataWindow"] = (np.array(window[0], np.int32), np.array(window[1], np.int32))
        channels = {"R": colour[..., 2].astype(dtype), "G": colour[..., 1].astype(dtype),
                    "B": colour[..., 0].astype(dtype)}
        if window is not None:
            (x0, y0), (x1, y1) = window
            shape = (y1 - y0 + 1, x1 - x0 + 1)
            channels = {k: np.resize(v, shape).astype(dtype) for k, v in channels.items()}
        path = os.path.join(folder, f"seed-{number}.exr")
        try:
            OpenEXR.File(header, channels).write(path)
        except Exception:
            continue
        with open(path, "rb") as f:
            seeds.append(f.read())
        os.unlink(path)
    # A grey (Y) file and one with an alpha channel.
    for number, channels in enumerate(({"Y": colour[..., 0].astype(np.float16)},
                                       {"R": colour[..., 2].astype(np.float16), "A": colour[..., 0].astype(np.float16)})):
        path = os.path.join(folder, f"seed-y{number}.exr")
        try:
            OpenEXR.File({"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage}, channels).write(path)
        except Exception:
            continue
        with open(path, "rb") as f:
            seeds.append(f.read())
        os.unlink(path)
    return seeds


def make_seeds(folder):
    images = _images()
    return _opencv_seeds(images) + _exr_seeds(images, folder)


def prepare(cache):
    import quorvel.io.fileload as module

    return {"fileload": module.fileload, "cache": cache}


def generate(state, rng):
    seeds = state["seeds"]
    seed = rng.choice(seeds)
    return mutate_bytes(rng, seed, seeds)


def execute(state, data):
    call_on_file(state["fileload"], os.path.join(state["cache"], f"case-{os.getpid()}{suffix(data)}"), data)
