"""Small face networks made at test time for the embedder, the two swaps and
the restorer, as ONNX bytes (seeded weights; engines are built from them by
the host TensorRT stand-in through modelkit). Tests, the benchmark and the
demo import this module as `facenets`.

- embedder: (N, 3, S, S) blob -> 4 x 4 average pooling of each plane ->
  a fixed seeded projection to (N, D): different crops give different vectors.
- swap: inputs "target" (1, 3, 128, 128) and "source" (1, 512); output
  (1, 3, H, W) = target * 0.75 + tint, the tint a seeded projection of the
  source latent per channel (so the source identity shows in every pixel),
  resampled to H x W when that is not 128. Values leave [0, 1] where the
  target is bright and the tint positive.
- restorer: (1, 3, 512, 512) in -1..1 -> a seeded 1 x 1 channel mix (near
  the identity) through
  tanh (values in -1..1), times `gain` (beyond the range when gain > 1)."""
from __future__ import annotations

import numpy as np
import onnx
from onnx import helper

import modelkit

F32 = onnx.TensorProto.FLOAT
F16 = onnx.TensorProto.FLOAT16


def embedder_model(batch: int = 1, side: int = 112, dims: int = 512, dtype=np.float32, seed: int = 1,
                   rank: int = 4) -> bytes:
    """`rank` < 4 gives the input a flat (batch, 3 * side * side) shape."""
    rng = np.random.default_rng(seed)
    cells = side // 4
    weights = {"proj": (rng.standard_normal((48, dims)) * 0.5).astype(np.float32),
               "shape4": np.array([batch, 3, side, side], np.int64),
               "flat": np.array([batch, 48], np.int64)}
    half = np.dtype(dtype) == np.float16
    nodes = [helper.make_node("Cast", ["input"], ["x32"], to=F32)]
    source = "x32"
    if rank < 4:
        nodes.append(helper.make_node("Reshape", ["x32", "shape4"], ["x4"]))
        source = "x4"
    nodes += [helper.make_node("AveragePool", [source], ["pooled"], kernel_shape=[cells, cells],
                               strides=[cells, cells]),
              helper.make_node("Reshape", ["pooled", "flat"], ["features"]),
              helper.make_node("MatMul", ["features", "proj"], ["out32"]),
              helper.make_node("Cast", ["out32"], ["output"], to=F16 if half else F32)]
    shape_in = [batch, 3, side, side] if rank >= 4 else [batch, 3 * side * side]
    return modelkit.make_model(nodes, [("input", dtype, shape_in)], [("output", dtype, [batch, dims])],
                               weights)


def swap_model(out_side: int = 128, seed: int = 2, outputs: int = 1, inputs: int = 2) -> bytes:
    """`outputs` 2 adds a copy of the output; `inputs` 1 drops the latent
    (the tint is then zero)."""
    rng = np.random.default_rng(seed)
    weights = {"proj": (rng.standard_normal((512, 3)) * 0.6).astype(np.float32),
               "gain": np.float32(0.75), "tint_shape": np.array([1, 3, 1, 1], np.int64)}
    nodes = [helper.make_node("Mul", ["target", "gain"], ["scaled"])]
    specs = [("target", np.float32, [1, 3, 128, 128])]
    if inputs >= 2:
        specs.append(("source", np.float32, [1, 512]))
        nodes += [helper.make_node("MatMul", ["source", "proj"], ["tint"]),
                  helper.make_node("Reshape", ["tint", "tint_shape"], ["tint4"]),
                  helper.make_node("Add", ["scaled", "tint4"], ["swapped"])]
    else:
        nodes.append(helper.make_node("Identity", ["scaled"], ["swapped"]))
    if out_side != 128:
        weights["sizes"] = np.array([1, 3, out_side, out_side], np.int64)
        nodes.append(helper.make_node("Resize", ["swapped", "", "", "sizes"], ["output"], mode="linear"))
    else:
        nodes.append(helper.make_node("Identity", ["swapped"], ["output"]))
    outs = [("output", np.float32, [1, 3, out_side, out_side])]
    if outputs > 1:
        nodes.append(helper.make_node("Identity", ["output"], ["second"]))
        outs.append(("second", np.float32, [1, 3, out_side, out_side]))
    return modelkit.make_model(nodes, specs, outs, weights)


def restorer_model(gain: float = 1.0, seed: int = 3, out_channels: int = 3) -> bytes:
    rng = np.random.default_rng(seed)
    mix = np.eye(out_channels, 3)[:, :, None, None] * 1.2
    weights = {"w": (mix + rng.standard_normal((out_channels, 3, 1, 1)) * 0.15).astype(np.float32),
               "b": (rng.standard_normal(out_channels) * 0.2).astype(np.float32),
               "gain": np.float32(gain)}
    nodes = [helper.make_node("Conv", ["input", "w", "b"], ["mixed"]),
             helper.make_node("Tanh", ["mixed"], ["bounded"]),
             helper.make_node("Mul", ["bounded", "gain"], ["output"])]
    return modelkit.make_model(nodes, [("input", np.float32, [1, 3, 512, 512])],
                               [("output", np.float32, [1, out_channels, 512, 512])], weights)


# ---- the runners' documented steps around a direct network run, for results to hold against ----


def swap_reference(model: bytes, image: np.ndarray, normed_embedding: np.ndarray) -> np.ndarray:
    """What a swap gives: the target crop as a 128 x 128 RGB blob and the
    projected unit-length latent through the network run directly, the output
    clipped, in BGR, at the crop's size."""
    from quorvel.color.bgr import bgr_to_rgb, rgb_to_bgr
    from quorvel.face.latentgrid import load_latentgrid
    from quorvel.transform.resize import INTER_AUTO, resize
    from quorvel.utils.blob import to_blob

    aimage = resize(bgr_to_rgb(image), (128, 128), interpolation=INTER_AUTO)
    blob = to_blob(aimage, 1.0, (128, 128), (0.0, 0.0, 0.0))
    latent = np.dot(normed_embedding.reshape(1, -1), load_latentgrid())
    latent = latent / np.linalg.norm(latent)
    out = modelkit.run_onnx(model, {"target": blob, "source": latent.astype(np.float32)})[0]
    fake = rgb_to_bgr(np.clip(out.transpose(0, 2, 3, 1)[0], 0, 1).astype(np.float32))
    return resize(fake, (image.shape[1], image.shape[0]), interpolation=INTER_AUTO)


def restore_reference(model: bytes, image: np.ndarray, density: int = 1) -> np.ndarray:
    """What the restorer gives for a BGR image, the network run directly."""
    from quorvel.color.bgr import bgr_to_rgb, rgb_to_bgr
    from quorvel.transform.resize import INTER_AUTO, resize
    from quorvel.utils.elemkind import to_float32

    image = bgr_to_rgb(to_float32(image))
    if density > 1:
        side = image.shape[1] // density
        image = resize(image, (side, side), interpolation=INTER_AUTO)
    image = resize(image, (512, 512), interpolation=INTER_AUTO)
    blob = np.ascontiguousarray(((image - 0.5) * 2)[None].transpose(0, 3, 1, 2))
    out = modelkit.run_onnx(model, {"input": blob})[0][0].transpose(1, 2, 0)
    return to_float32(rgb_to_bgr(np.clip(out, -1, 1) / 2 + 0.5))


def unit_vector(rng, size: int = 512, dtype=np.float32) -> np.ndarray:
    v = rng.standard_normal(size)
    return (v / np.linalg.norm(v)).astype(dtype)
