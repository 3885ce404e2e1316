"""Resize of float32 3-channel frames against OpenCV's resize and PyTorch's interpolate.

Every interpolation code runs on 1080p -> 4K, 4K -> 1080p and 4K -> 720p. Where the
peer computes the same thing (nearest, bilinear, bicubic, area), the outputs are checked
to agree first (the peer's result clipped to [0, 1], as ours is). Codes the peer lacks are
timed against its closest method without that check (marked *): the cubic B/C family
against bicubic, Lanczos-2/3 against Lanczos-4; our Lanczos kernel maps pixel corners,
OpenCV's pixel centres, so Lanczos-4 is timed only too.

Lanczos upscaling 1080p -> 4K also runs on data beyond 0..1 (sparse highlights at 3.0,
uniform 0..8), each row timed against OpenCV's Lanczos-4 on the same input and given as
a multiple of our time on the clean 0..1 frame.

Run through bench/run.py; with --single-core it gives the single-thread figures.
"""
import os

import cv2
import numpy as np
import torch
from harness import SIZES, alternating_medians, assert_agree, report, test_image, traffic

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


def lanczos_inputs(src):
    """The 1080p frame in 0..1, the same with a share of its pixels at 3.0 (specular
    highlights in linear light), and uniform noise in 0..8."""
    rng = np.random.default_rng(1)
    inputs = {"0..1": src}
    for share in (0.001, 0.01, 0.05):
        lit = src.copy()
        lit[rng.random(src.shape[:2]) < share] = 3.0
        inputs[f"{share:.1%} at 3.0"] = lit
    inputs["uniform 0..8"] = (rng.random(src.shape, dtype=np.float32) * 8).astype(np.float32)
    return inputs


def bench_lanczos_ranges(src, out_hw):
    dsize = (out_hw[1], out_hw[0])
    inputs = lanczos_inputs(src)
    print(f"\nLanczos {src.shape[0]}p->{out_hw[0]}p by input range (peer: cv2 Lanczos-4, timed only; "
          "x clean: ours against ours on 0..1, timed in turns too)")
    print(f"{'case':<30} {'ours ms':>9} {'cv2 ms':>9} {'ours/cv2':>9} {'x clean':>8}")
    for label in ("INTER_LANCZOS2", "INTER_LANCZOS3", "INTER_LANCZOS4"):
        code = getattr(R, label)

        def ours(image):
            return lambda: R.resize(image, dsize, interpolation=code)

        for name, image in inputs.items():
            def opencv():
                return cv2.resize(image, dsize, interpolation=cv2.INTER_LANCZOS4)

            t_ours, t_peer = alternating_medians(ours(image), opencv)
            versus_clean = 1.0
            if image is not src:
                t_row, t_clean = alternating_medians(ours(image), ours(src))
                versus_clean = t_row / t_clean
            print(f"{label[6:] + ' ' + name:<30} {t_ours * 1e3:9.2f} {t_peer * 1e3:9.2f} {t_ours / t_peer:9.3f} "
                  f"{versus_clean:8.3f}", flush=True)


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
    bench_lanczos_ranges(sources["1080p"], OUTPUT["4K"])


if __name__ == "__main__":
    main()
