"""The upscalers against their direct peers on the same networks and frames.

OnnxUpscaler.get against InferenceSession.run on the upscaler's own session
(so only the glue differs) with the conversions written in NumPy;
TorchUpscaler.get against calling the spandrel module on a tensor with the same
conversions (BGR to RGB, clip to [0, 1], planes; and back) in NumPy/PyTorch.
Networks: a compact VGG-style super-resolution network (16 features, 4 body
convolutions) with seeded weights, at scale 2 and 4. Run through run.py with
--single-core for single-thread figures."""
import io
import statistics
import time
import warnings

import numpy as np
import onnxruntime as ort
import torch
from harness import assert_agree
from onnx import TensorProto, helper
from spandrel.architectures.Compact import Compact

from quorvel.upscale.core.onnx import OnnxUpscaler
from quorvel.upscale.core.torch import TorchUpscaler

FEATURES = 16
BODY = 4
SIZES = (256, 512)
SCALES = (2, 4)


def compact_onnx(scale, seed=0):
    """A compact super-resolution network (convolutions with PReLU, pixel shuffle, plus the
    nearest-upsampled input) as an ONNX model with dynamic height and width."""
    rng = np.random.default_rng(seed)
    nodes, inits = [], []

    def tensor(name, array):
        inits.append(helper.make_tensor(name, TensorProto.FLOAT, array.shape, array.astype(np.float32).ravel()))

    def conv(src, dst, cin, cout, i):
        tensor(f"w{i}", rng.normal(0, (2 / (9 * cin)) ** 0.5, (cout, cin, 3, 3)))
        tensor(f"b{i}", np.zeros(cout))
        nodes.append(helper.make_node("Conv", [src, f"w{i}", f"b{i}"], [dst], pads=[1, 1, 1, 1]))

    def prelu(src, dst, i):
        tensor(f"a{i}", np.full((FEATURES, 1, 1), 0.25))
        nodes.append(helper.make_node("PRelu", [src, f"a{i}"], [dst]))

    conv("input", "c0", 3, FEATURES, 0)
    prelu("c0", "h0", 0)
    for i in range(1, BODY + 1):
        conv(f"h{i - 1}", f"c{i}", FEATURES, FEATURES, i)
        prelu(f"c{i}", f"h{i}", i)
    conv(f"h{BODY}", "last", FEATURES, 3 * scale * scale, BODY + 1)
    nodes.append(helper.make_node("DepthToSpace", ["last"], ["shuffled"], blocksize=scale, mode="CRD"))
    inits.append(helper.make_tensor("scales", TensorProto.FLOAT, [4], [1, 1, scale, scale]))
    nodes.append(helper.make_node("Resize", ["input", "", "scales"], ["base"], mode="nearest"))
    nodes.append(helper.make_node("Add", ["shuffled", "base"], ["output"]))
    graph = helper.make_graph(
        nodes, "compact",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "h", "w"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, None, None])], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 9
    return model.SerializeToString()


def compact_checkpoint(scale, seed=0):
    torch.manual_seed(seed)
    stream = io.BytesIO()
    torch.save(Compact(num_feat=FEATURES, num_conv=BODY, upscale=scale).state_dict(), stream)
    return stream.getvalue()


def frame_of(size, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    base = np.stack([x, y, 0.5 + 0.5 * np.sin(8 * x) * np.cos(6 * y)], axis=-1)
    return np.clip(base + rng.normal(0, 0.02, base.shape), 0, 1).astype(np.float32)


def onnx_peer(session, frame):
    planes = np.ascontiguousarray(frame[..., ::-1].transpose(2, 0, 1))[None]
    out = session.run(None, {session.get_inputs()[0].name: planes})[0]
    return np.ascontiguousarray(out[0].transpose(1, 2, 0)[..., ::-1])


def torch_peer(net, frame):
    planes = np.ascontiguousarray(frame[..., ::-1].transpose(2, 0, 1))
    np.clip(planes, 0, 1, out=planes)
    with torch.no_grad():
        out = net(torch.from_numpy(planes)[None])
    return np.ascontiguousarray(out[0].numpy().transpose(1, 2, 0)[..., ::-1])


def paired_report(case, ours, peer, peer_name, atol, rounds=9):
    """Times ours and the peer alternately (the network dominates both, and a busy machine
    then slows both alike) and prints the medians and their ratio."""
    assert_agree(ours(), peer(), atol=atol)
    times = {ours: [], peer: []}
    for _ in range(rounds):
        for fn in (ours, peer):
            start = time.perf_counter()
            fn()
            times[fn].append(time.perf_counter() - start)
    t_ours, t_peer = statistics.median(times[ours]), statistics.median(times[peer])
    print(f"{case:<44} {peer_name:<14} {t_ours * 1e3:9.2f} {t_peer * 1e3:9.2f} {t_ours / t_peer:10.3f}", flush=True)


def main():
    print(f"torch threads {torch.get_num_threads()}; onnxruntime {ort.__version__}")
    print(f"{'case':<44} {'peer':<14} {'ours ms':>9} {'peer ms':>9} {'ours/peer':>10}")
    for scale in SCALES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the CPU package has no CUDA provider
            onnx_upscaler = OnnxUpscaler(model_bytes=compact_onnx(scale))
        torch_upscaler = TorchUpscaler(model_bytes=compact_checkpoint(scale), device="cpu")
        net = torch_upscaler.model.model
        for size in SIZES:
            frame = frame_of(size)
            case = f"x{scale} {size}x{size} float32"
            paired_report(f"OnnxUpscaler.get {case}", lambda: onnx_upscaler.get(frame),
                          lambda: onnx_peer(onnx_upscaler.session, frame), "ort.run+numpy", atol=1e-6)
            paired_report(f"TorchUpscaler.get {case}", lambda: torch_upscaler.get(frame),
                          lambda: torch_peer(net, frame), "spandrel+numpy", atol=1e-5)


if __name__ == "__main__":
    main()
