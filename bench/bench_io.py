"""Image files: fileload and filesave of a 4K image per format against calling
OpenCV / OpenEXR directly for the same result. Prints our overhead in percent."""
import os
import tempfile

import cv2
import Imath
import numpy as np
import OpenEXR
from harness import assert_agree, median_time, test_image

from quorvel.io.fileload import fileload
from quorvel.io.filesave import filesave

HALF = Imath.PixelType(Imath.PixelType.HALF)


# ---- the same work done directly with the libraries --------------------------------

def opencv_read(path, grey=False):
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    return np.stack([image] * 3, axis=-1) if grey else image


def openexr_read(path):
    file = OpenEXR.InputFile(path)
    r, g, b = file.channels("RGB", HALF)
    window = file.header()["dataWindow"]
    shape = (window.max.y - window.min.y + 1, window.max.x - window.min.x + 1, 3)
    return np.dstack([np.frombuffer(p, np.float16) for p in (b, g, r)]).reshape(shape)


def openexr_write(path, bgr):
    rgb = bgr[:, :, ::-1].astype(np.float16)
    header = OpenEXR.Header(rgb.shape[1], rgb.shape[0])
    header["compression"] = Imath.Compression(Imath.Compression.DWAA_COMPRESSION)
    header["dwaCompressionLevel"] = 1.0
    header["channels"] = {c: Imath.Channel(HALF) for c in "RGB"}
    output = OpenEXR.OutputFile(path, header)
    output.writePixels({c: rgb[:, :, i].tobytes() for i, c in enumerate("RGB")})
    output.close()


OPTIONS = {".png": [cv2.IMWRITE_PNG_COMPRESSION, 3], ".jpg": [cv2.IMWRITE_JPEG_QUALITY, 100],
           ".tif": [cv2.IMWRITE_TIFF_COMPRESSION, 5]}

# (case, extension, element type, channels)
CASES = [
    ("PNG 8-bit", ".png", "uint8", 3),
    ("PNG 16-bit", ".png", "uint16", 3),
    ("PNG 8-bit grey", ".png", "uint8", 1),
    ("PNG 8-bit RGBA", ".png", "uint8", 4),
    ("JPEG", ".jpg", "uint8", 3),
    ("TIFF 16-bit", ".tif", "uint16", 3),
    ("OpenEXR half", ".exr", "float16", 3),
]


def image_for(dtype, channels):
    image = test_image("4K", dtype if dtype != "float16" else "float32", channels=3)
    if dtype == "float16":
        image = image * 4  # scene-linear values above 1
    if channels == 1:
        return np.ascontiguousarray(image[:, :, 0])
    if channels == 4:
        return np.dstack([image, image[:, :, :1]])
    return image


def line(case, what, peer, ours_s, peer_s):
    overhead = (ours_s / peer_s - 1) * 100
    print(f"{what + ' ' + case:<32} {peer:<8} {ours_s * 1e3:9.2f} {peer_s * 1e3:9.2f} {overhead:+10.1f}%",
          flush=True)


def bench_case(folder, case, ext, dtype, channels):
    image = image_for(dtype, channels)
    ours_path = os.path.join(folder, "ours" + ext)
    peer_path = os.path.join(folder, "peer" + ext)
    exr = ext == ".exr"
    repeat = 3 if exr else 7
    peer = "OpenEXR" if exr else "OpenCV"

    def save_ours():
        filesave(ours_path, image)

    def save_peer():
        if exr:
            openexr_write(peer_path, image)
        else:
            cv2.imwrite(peer_path, image, OPTIONS.get(ext, []))

    save_ours()
    save_peer()
    if exr:
        assert_agree(openexr_read(ours_path), openexr_read(peer_path), exact=True)
    else:
        with open(ours_path, "rb") as a, open(peer_path, "rb") as b:
            assert a.read() == b.read(), f"{case}: files differ"
    line(case, "filesave", peer, median_time(save_ours, repeat), median_time(save_peer, repeat))

    def load_ours():
        return fileload(peer_path)

    def load_peer():
        if exr:
            return openexr_read(peer_path)
        image = opencv_read(peer_path, grey=channels == 1)
        return image[:, :, :3] if channels == 4 else image

    assert_agree(load_ours(), load_peer(), exact=True)
    line(case, "fileload", peer, median_time(load_ours, repeat), median_time(load_peer, repeat))


def main():
    print(f"{'case (4K, 3840 x 2160)':<32} {'peer':<8} {'ours ms':>9} {'peer ms':>9} {'overhead':>11}")
    with tempfile.TemporaryDirectory() as folder:
        for case in CASES:
            bench_case(folder, *case)


if __name__ == "__main__":
    main()
