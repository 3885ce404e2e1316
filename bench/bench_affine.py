"""Affine warps of float32 3-channel frames against OpenCV's warpAffine (inverse map,
constant border 0), and the landmark-aligned crop end to end.

Cases: a 1080p frame and a 4K frame, each rotated by 15 degrees and enlarged by 1.1 about
its centre into a result of its own size, and a 512 x 512 face crop (turned by 10 degrees,
shrunk by 0.7) out of a 4K frame. OpenCV receives the float32 inverse our kernels sample through. Where OpenCV
computes the same thing (nearest, bilinear, bicubic) the outputs are checked to agree
first, allowing for OpenCV's fixed-point sampling positions; codes it lacks are timed
against its closest method without that check (marked *): area averaging against its
INTER_AREA flag (which warpAffine treats as bilinear), the cubic B/C family against
bicubic, the Lanczos family against Lanczos-4 (ours leaves an a + 1 pixel margin black).

The floor column is our time over the memory-traffic floor: the result written plus the
source pixels it covers read once (|det| of the inverse per result pixel, at most the source).

Run through bench/run.py; with --single-core it gives the single-thread figures.
"""
import os

import cv2
import numpy as np
from harness import assert_agree, report, test_image, traffic

from quorvel.transform import affine as A

# code name -> (OpenCV flag, whether OpenCV computes what we do)
PEERS = {
    "INTER_NEAREST": (cv2.INTER_NEAREST, True),
    "INTER_LINEAR": (cv2.INTER_LINEAR, True),
    "INTER_CUBIC": (cv2.INTER_CUBIC, True),
    "INTER_AREA": (cv2.INTER_AREA, False),
    "INTER_MITCHELL": (cv2.INTER_CUBIC, False),
    "INTER_CATMULL_ROM": (cv2.INTER_CUBIC, False),
    "INTER_B_SPLINE": (cv2.INTER_CUBIC, False),
    "INTER_LANCZOS2": (cv2.INTER_LANCZOS4, False),
    "INTER_LANCZOS3": (cv2.INTER_LANCZOS4, False),
    "INTER_LANCZOS4": (cv2.INTER_LANCZOS4, False),
}
TOLERANCE = {"INTER_LINEAR": 2e-3, "INTER_CUBIC": 2e-3}

TEMPLATE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366], [41.5493, 92.3655],
                     [70.7299, 92.2041]])


def similarity(scale, degrees, centre_from, centre_to):
    """The forward matrix turning by `degrees` and scaling about centre_from onto centre_to."""
    a = np.deg2rad(degrees)
    linear = scale * np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
    return np.hstack([linear, (np.asarray(centre_to) - linear @ centre_from)[:, None]])


def check_nearest(ours, theirs):
    # Positions within a rounding step of a tie may take the neighbouring pixel.
    mismatched = (np.asarray(ours) != np.asarray(theirs)).any(axis=-1).mean()
    if mismatched > 1e-3:
        raise AssertionError(f"nearest: {mismatched:.2%} of the pixels differ")


def bench_warp(label, src, M, out_hw, code_name):
    flag, same = PEERS[code_name]
    code = getattr(A, code_name)
    inverse = A.get_inverse_matrix(M).astype(np.float32).astype(np.float64)

    def ours():
        return A.affine_transform(src, M, out_hw, code)

    def opencv():
        return cv2.warpAffine(src, inverse, (out_hw[1], out_hw[0]), flags=flag | cv2.WARP_INVERSE_MAP,
                              borderMode=cv2.BORDER_CONSTANT, borderValue=0)

    if code_name == "INTER_NEAREST":
        check_nearest(ours(), opencv())
    elif same:
        assert_agree(ours(), opencv(), atol=TOLERANCE[code_name])
    covered = min(src.shape[0] * src.shape[1], int(out_hw[0] * out_hw[1] * abs(np.linalg.det(inverse[:, :2]))))
    moved = traffic(((*out_hw, 3), "float32"), ((covered, 3), "float32"))
    report(f"{code_name} {label}", ours, opencv, "cv2" if same else "cv2*", check=False, moved=moved)


def fit_numpy(kps, size):
    """The crop's similarity fit written with NumPy (the peer of crop_from_kps's own)."""
    ratio, shift = (size / 112, 0) if size % 112 == 0 else (size / 128, int(8 * size / 128))
    dst = TEMPLATE.astype(np.float32) * ratio
    dst[:, 0] += shift
    src_mean, dst_mean = kps.mean(axis=0), dst.mean(axis=0)
    src_c, dst_c = kps - src_mean, dst - dst_mean
    scale = np.linalg.norm(dst_c, axis=1).sum() / np.linalg.norm(src_c, axis=1).sum()
    u, _, vt = np.linalg.svd(dst_c.T @ src_c)
    r = u @ vt
    if np.linalg.det(r) < 0:
        u[:, -1] *= -1
        r = u @ vt
    M = np.zeros((2, 3))
    M[:, :2] = scale * r
    M[:, 2] = dst_mean - scale * r @ src_mean
    return M


def bench_crop(frame, kps, size):
    def ours():
        return A.crop_from_kps(frame, kps, size)

    def peer():
        M = fit_numpy(kps, size)
        return cv2.warpAffine(frame, M, (size, size), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                              borderValue=0), M

    assert_agree(ours()[1], peer()[1], atol=1e-3)  # the same matrix; the warps differ (area vs bilinear)
    report(f"crop_from_kps 4K->{size}", lambda: ours()[0], lambda: peer()[0], "np+cv2*", check=False)


def main():
    threads = len(os.sched_getaffinity(0))
    print(f"threads: {threads}")
    full_hd = test_image("1080p")
    uhd = test_image("4K")

    rotate = similarity(1.1, 15, [959.5, 539.5], [959.5, 539.5])
    rotate_4k = similarity(1.1, 15, [1919.5, 1079.5], [1919.5, 1079.5])
    face_centre = np.array([1900.0, 1000.0])
    face = similarity(0.7, 10, face_centre, [255.5, 255.5])
    for code_name in PEERS:
        bench_warp("1080p->1080p turn", full_hd, rotate, (1080, 1920), code_name)
    for code_name in PEERS:
        bench_warp("4K->4K turn", uhd, rotate_4k, (2160, 3840), code_name)
    for code_name in PEERS:
        bench_warp("4K->512 face", uhd, face, (512, 512), code_name)

    # Landmarks of a face about 1.4 times the crop's size, turned by 10 degrees.
    placed = TEMPLATE * 4 + [32, 0]
    kps = ((placed - 256) @ similarity(1 / 0.7, -10, [0, 0], [0, 0])[:, :2].T + face_centre).astype(np.float32)
    bench_crop(uhd, kps, 512)


if __name__ == "__main__":
    main()
