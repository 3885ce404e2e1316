"""Side-by-side timing: ours against a peer on the same inputs, after checking
that both give the same result. Prints median times and the ratio ours/peer."""
from __future__ import annotations

import statistics
import time
from typing import Callable

import numpy as np


def median_time(fn: Callable[[], object], repeat: int = 7, min_time: float = 0.2) -> float:
    fn()  # warm-up
    runs = []
    deadline = time.perf_counter() + min_time
    while len(runs) < repeat or time.perf_counter() < deadline:
        start = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - start)
        if len(runs) >= 50:
            break
    return statistics.median(runs)


def alternating_medians(first: Callable[[], object], second: Callable[[], object], repeat: int = 9,
                        min_time: float = 0.4) -> tuple[float, float]:
    """Median times of two functions run in turns, so that both see the same
    machine state (other processes, clock speed, memory pressure)."""
    first(), second()  # warm-up
    runs: tuple[list, list] = ([], [])
    deadline = time.perf_counter() + min_time
    while len(runs[0]) < repeat or time.perf_counter() < deadline:
        for fn, times in zip((first, second), runs):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        if len(runs[0]) >= 50:
            break
    return statistics.median(runs[0]), statistics.median(runs[1])


_BANDWIDTH = None


def copy_bandwidth() -> float:
    """Bytes per second that one copy of a large array moves (read + written) on
    the cores this process may use: the memory-traffic floor's unit."""
    global _BANDWIDTH
    if _BANDWIDTH is None:
        src = np.ones(64 << 20, np.float32)
        dst = np.empty_like(src)
        _BANDWIDTH = 2 * src.nbytes / median_time(lambda: np.copyto(dst, src))
    return _BANDWIDTH


def traffic(*arrays_or_shapes) -> int:
    """Bytes read plus written by an op: the sum of the arrays' sizes (an
    (shape, dtype) pair stands for an array)."""
    total = 0
    for item in arrays_or_shapes:
        if isinstance(item, tuple):
            shape, dtype = item
            total += int(np.prod(shape)) * np.dtype(dtype).itemsize
        else:
            total += item.nbytes
    return total


def assert_agree(ours, peer, atol: float = 0.0, exact: bool = False) -> None:
    ours = np.asarray(ours)
    peer = np.asarray(peer)
    if ours.shape != peer.shape:
        raise AssertionError(f"shapes differ: {ours.shape} vs {peer.shape}")
    if exact:
        if ours.tobytes() != peer.tobytes():
            raise AssertionError("results differ in their bits")
    else:
        np.testing.assert_allclose(ours, peer, atol=atol, rtol=0)


_HEADER_PRINTED = False
LEGEND = """\
  peer       what ours is timed against on the same input (numpy, cv2 = OpenCV, torch, ...);
             its result was checked to agree with ours before timing. A name ending in "*"
             (cv2*, opencv*, np+cv2*) marks a peer doing comparable work another way, not
             checked: OpenCV's closest filter where it lacks ours (cubic for Mitchell, Lanczos-4
             for Lanczos-2), its own coefficients or method. A rough yardstick only.
  ours/peer  ours' median time over the peer's: below 1, ours is faster.
  floor x    ours' time as a multiple of the memory-traffic floor, the time a plain copy of
             the bytes the operation reads and writes takes on these cores (1.00: as fast as
             memory allows); blank where the traffic is not counted."""


def report(case: str, ours: Callable[[], object], peer: Callable[[], object], peer_name: str,
           atol: float = 0.0, exact: bool = False, check: bool = True, moved: int | None = None,
           repeat: int = 9) -> float:
    """Times ours and a peer in turns on one case and prints one line; returns the
    ratio. `moved` (bytes read + written, see traffic) adds ours as a multiple of
    the memory-traffic floor (moved / copy bandwidth); `repeat` lowers the number
    of timed runs for cases that take seconds."""
    global _HEADER_PRINTED
    if check:
        assert_agree(ours(), peer(), atol=atol, exact=exact)
    t_ours, t_peer = alternating_medians(ours, peer, repeat=repeat, min_time=0.4 if repeat >= 9 else 0.0)
    ratio = t_ours / t_peer
    floor = "" if moved is None else f"{t_ours / (moved / copy_bandwidth()):8.2f}"
    if not _HEADER_PRINTED:
        print(LEGEND)
        print(f"{'case':<44} {'peer':<14} {'ours ms':>9} {'peer ms':>9} {'ours/peer':>10} {'floor x':>8}")
        _HEADER_PRINTED = True
    print(f"{case:<44} {peer_name:<14} {t_ours * 1e3:9.2f} {t_peer * 1e3:9.2f} {ratio:10.3f} {floor}", flush=True)
    return ratio


SIZES = {"1080p": (1080, 1920), "4K": (2160, 3840)}


def test_image(size: str, dtype: str = "float32", channels: int = 3, seed: int = 0) -> np.ndarray:
    """A smooth image with noise, values in 0..1 (scaled for integer types)."""
    h, w = SIZES[size]
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([(x / w), (y / h), 0.5 + 0.5 * np.sin(x / 50) * np.cos(y / 70)][:channels], axis=-1)
    img = np.clip(base + rng.normal(0, 0.02, base.shape).astype(np.float32), 0, 1).astype(np.float32)
    if dtype == "uint8":
        return (img * 255).astype(np.uint8)
    if dtype == "uint16":
        return (img * 65535).astype(np.uint16)
    return img.astype(dtype)
