"""Resize of float32 3-channel frames against OpenCV's resize and PyTorch's interpolate.

Every interpolation code runs on 1080p -> 4K, 4K -> 1080p and 4K -> 720p. Where the
peer computes the same thing (nearest, bilinear, bicubic, area), the outputs are checked
to agree first (the peer's result clipped to [0, 1], as ours is). Codes the peer lacks are
timed against its closest method without that check (marked *): the cubic B/C family
against bicubic, Lanczos-2/3 against Lanczos-4; our Lanczos kernel maps pixel corners,
OpenCV's pixel centres, so Lanczos-4 is timed only too.

Run through bench/run.py; with --single-core it gives the single-thread figures.
"""
import os

import cv2
import numpy as np
import torch
from harness import SIZES, assert_agree, report, test_image, traffic

from quorvel.transform import resize as R

CASES = [("1080p", "4K"), ("4K", "1080p"), ("4K", "720p")]
OUTPUT = {**SIZES, "720p": (720, 1280)}

# code name -> (OpenCV flag, PyTorch mode or None, whether both compute what we do)
PEERS = {
    "INTER_NEAREST": (cv2.INTER_NEAREST, "nearest", True),
    "INTER_LINEAR": (cv2.INTER_LINEAR, "bilinear", True),
    "INTER_CUBIC": (cv2.INTER_CUBIC, "bicubic", True),
    "INTER_AREA": (cv2.INTER_AREA, "area", True),
    "INTER_LANCZOS4": (cv2.INTER_LANCZOS4, None, False),
    "INTER_MITCHELL": (cv2.INTER_CUBIC, None, False),
    "INTER_CATMULL_ROM": (cv2.INTER_CUBIC, None, False),
    "INTER_B_SPLINE": (cv2.INTER_CUBIC, None, False),
    "INTER_LANCZOS2": (cv2.INTER_LANCZOS4, None, False),
    "INTER_LANCZOS3": (cv2.INTER_LANCZOS4, None, False),
}
# Bicubic overshoots; OpenCV works from fixed sampling positions, so allow rounding.
TOLERANCE = {"INTER_NEAREST": 0.0, "INTER_LINEAR": 2e-6, "INTER_CUBIC": 4e-6, "INTER_AREA": 2e-6}


def auto_choice(src_shape, out_hw):
    return "INTER_AREA" if out_hw[0] < src_shape[0] or out_hw[1] < src_shape[1] else "INTER_LANCZOS4"


def torch_resize(tensor, out_hw, mode):
    kwargs = {} if mode in ("nearest", "area") else {"align_corners": False}
    return torch.nn.functional.interpolate(tensor, size=out_hw, mode=mode, **kwargs)


def bench_case(src, out_hw, code_name, label):
    flag, torch_mode, same = PEERS[code_name]
    code = getattr(R, label)
    dsize = (out_hw[1], out_hw[0])

    def ours():
        return R.resize(src, dsize, interpolation=code)

    def opencv():
        return cv2.resize(src, dsize, interpolation=flag)

    case = f"{label} {src.shape[0]}p->{out_hw[0]}p"
    if same:
        assert_agree(ours(), np.clip(opencv(), 0, 1), atol=TOLERANCE[code_name])
    moved = traffic(src, ((*out_hw, src.shape[2]), "float32"))
    report(case, ours, opencv, "cv2" if same else "cv2*", check=False, moved=moved)
    if torch_mode is not None:
        tensor = torch.from_numpy(src).permute(2, 0, 1).unsqueeze(0)

        def pytorch():
            return torch_resize(tensor, out_hw, torch_mode)[0].permute(1, 2, 0).numpy()

        assert_agree(ours(), np.clip(pytorch(), 0, 1), atol=TOLERANCE[code_name])
        report(case, ours, pytorch, "torch", check=False, moved=moved)


def main():
    threads = len(os.sched_getaffinity(0))
    torch.set_num_threads(threads)
    print(f"threads: {threads}")
    sources = {name: test_image(name) for name in SIZES}
    for src_name, out_name in CASES:
        src = sources[src_name]
        out_hw = OUTPUT[out_name]
        for code_name in PEERS:
            bench_case(src, out_hw, code_name, code_name)
        bench_case(src, out_hw, auto_choice(src.shape, out_hw), "INTER_AUTO")


if __name__ == "__main__":
    main()
