"""Stand-in networks for the demo's face road, as ONNX bytes made on the spot
(seeded weights; engines are built from them by the TensorRT stand-in).

No trained embedder, swap or restorer network can be had here, so these keep
the road's data flow real while leaving the face recognisable:

- swap: near the identity. The target crop (1, 3, 128, 128) keeps its
  picture; the source latent (1, 512) sets a per-channel gain and offset
  through a seeded projection and tanh, so each identity gives its own small,
  bounded colour shift (at most about 10 % gain and 0.04 offset a channel)
  and the patch the road pastes back is visible without washing the face out.
- restorer: near the identity as well: an unsharp mask (the crop plus 0.8
  times its difference from a Gaussian blur, sigma 2), clipped to -1..1,
  which sharpens the crop that the swap enlarged from 128 x 128.
- detector: only for runs where the real detector cannot be fetched: the
  9-output head of strides 8, 16 and 32 with every score 0 except one anchor
  that reports a given box and five landmarks.

The embedder is the tests' (tests/facenets.py): it pools the crop to a 4 x 4
grid and projects it, so different faces give different vectors."""
from __future__ import annotations

import numpy as np
from onnx import helper

import modelkit

SWAP_SIDE = 128
RESTORE_SIDE = 512


def swap_model(seed: int = 2, gain: float = 0.10, offset: float = 0.04) -> bytes:
    """The near-identity swap: output = target * (1 + gain * t) + offset * t,
    t = tanh(latent @ projection), one value of t per colour channel."""
    rng = np.random.default_rng(seed)
    # A unit latent times a projection of unit-variance columns gives values of
    # unit spread, so tanh stays away from saturation and t differs per identity.
    weights = {"proj": rng.standard_normal((512, 3)).astype(np.float32),
               "shape": np.array([1, 3, 1, 1], np.int64),
               "gain": np.float32(gain), "offset": np.float32(offset), "one": np.float32(1.0)}
    nodes = [helper.make_node("MatMul", ["source", "proj"], ["projected"]),
             helper.make_node("Tanh", ["projected"], ["t_flat"]),
             helper.make_node("Reshape", ["t_flat", "shape"], ["t"]),
             helper.make_node("Mul", ["t", "gain"], ["t_gain"]),
             helper.make_node("Add", ["t_gain", "one"], ["factor"]),
             helper.make_node("Mul", ["target", "factor"], ["scaled"]),
             helper.make_node("Mul", ["t", "offset"], ["shift"]),
             helper.make_node("Add", ["scaled", "shift"], ["output"])]
    side = [1, 3, SWAP_SIDE, SWAP_SIDE]
    return modelkit.make_model(nodes, [("target", np.float32, side), ("source", np.float32, [1, 512])],
                               [("output", np.float32, side)], weights)


def gaussian_kernel(sigma: float) -> np.ndarray:
    radius = int(np.ceil(3 * sigma))
    x = np.arange(-radius, radius + 1, dtype=np.float64)
    line = np.exp(-0.5 * (x / sigma) ** 2)
    line /= line.sum()
    return np.outer(line, line)


def restorer_model(sigma: float = 2.0, amount: float = 0.8) -> bytes:
    """The near-identity restorer: an unsharp mask as one depthwise
    convolution (the identity plus `amount` times identity minus blur),
    clipped to the restorer's -1..1."""
    blur = gaussian_kernel(sigma)
    centre = blur.shape[0] // 2
    kernel = -amount * blur
    kernel[centre, centre] += 1.0 + amount
    pad = centre
    weights = {"w": np.broadcast_to(kernel, (3, 1) + kernel.shape).astype(np.float32),
               "low": np.float32(-1.0), "high": np.float32(1.0)}
    nodes = [helper.make_node("Conv", ["input", "w"], ["sharpened"], group=3, pads=[pad] * 4),
             helper.make_node("Clip", ["sharpened", "low", "high"], ["output"])]
    side = [1, 3, RESTORE_SIDE, RESTORE_SIDE]
    return modelkit.make_model(nodes, [("input", np.float32, side)], [("output", np.float32, side)], weights)


def detector_model(box: np.ndarray, kps: np.ndarray, frame_shape, side: int = 640) -> bytes:
    """A detector network with the 9-output head (strides 8, 16, 32, two
    anchors): every score 0 except one stride-32 anchor that reports `box`
    (x1, y1, x2, y2) and `kps` (5 x 2), both in frame pixels, with score 0.9;
    the input is read (its mean, times 0) so the network runs on it."""
    scale = min(side / frame_shape[0], side / frame_shape[1])  # the detector's fit into its input
    box, kps = np.asarray(box, np.float32) * scale, np.asarray(kps, np.float32) * scale
    stride, cell = 32, (int(box[[0, 2]].mean()) // 32, int(box[[1, 3]].mean()) // 32)
    centre = np.array(cell, np.float32) * stride
    nodes = [helper.make_node("ReduceMean", ["input"], ["mean"], keepdims=0),
             helper.make_node("Mul", ["mean", "zero"], ["nothing"])]
    consts, outputs = {"zero": np.float32(0.0)}, []
    for group, cols in (("score", 1), ("box", 4), ("kps", 10)):
        for s in (8, 16, 32):
            rows = (side // s) ** 2 * 2
            values = np.zeros((rows, cols), np.float32)
            if s == stride:
                row = (cell[1] * (side // s) + cell[0]) * 2
                values[row] = {"score": [0.9],
                               "box": np.r_[centre - box[:2], box[2:] - centre] / s,
                               "kps": ((kps - centre) / s).ravel()}[group]
            name = f"{group}{s}"
            consts[name + "_c"] = values
            nodes.append(helper.make_node("Add", [name + "_c", "nothing"], [name]))
            outputs.append((name, np.float32, [rows, cols]))
    return modelkit.make_model(nodes, [("input", np.float32, [1, 3, side, side])], outputs, consts)
