"""The cost of the package's model check against ONNX Runtime's own load.

Loading a model given as bytes (OnnxUpscaler(model_bytes=...)) parses it
(onnx.ModelProto), checks that no tensor in it keeps its data in an external
file, then has ONNX Runtime load it. The check's cost is the load through the
package less ONNX Runtime's load of the same bytes with the session options and
providers the package gives it ("as asked"), timed in turns; the ratio is to
ONNX Runtime's own load, InferenceSession(bytes) (where it refuses the model:
the time until it raises). The protobuf parse, the check's largest part, is
shown beside it. Models: 4,000,000 empty messages
(8 MB) as attributes of one node, nodes, initializers, or 2,000,000 attributes
each holding an empty graph; and an ordinary model (a 3x3 convolution network
with 4 MB of weights)."""
import pathlib
import sys
import warnings

import numpy as np
import onnx
import onnxruntime as ort
from harness import alternating_medians
from onnx import helper, numpy_helper

from quorvel.upscale.core.onnx import OnnxUpscaler

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tests"))
import modelkit as mk  # noqa: E402

COUNT = 4_000_000


def ordinary_model() -> bytes:
    """Eight 3x3 convolutions of 128 features with seeded weights (4.7 MB)."""
    rng = np.random.default_rng(0)
    nodes, weights, previous, width = [], [], "input", 3
    for i in range(8):
        w = (rng.standard_normal((128, width, 3, 3)) * 0.05).astype(np.float32)
        weights.append(numpy_helper.from_array(w, f"w{i}"))
        nodes.append(helper.make_node("Conv", [previous, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        previous, width = f"c{i}", 128
    graph = helper.make_graph(nodes, "ordinary", [mk.value_info("input", np.float32, [1, 3, "h", "w"])],
                              [mk.value_info(previous, np.float32, [1, 128, "h", "w"])], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", mk.OPSET)], ir_version=mk.IR_VERSION)
    return model.SerializeToString()


def attempt(load):
    def run():
        try:
            load()
        except Exception:  # ONNX Runtime refuses the models of empty messages
            pass
    return run


def as_the_package_asks(model):
    """ONNX Runtime loading `model` with the options and providers OnnxUpscaler gives it."""
    options = ort.SessionOptions()
    options.log_severity_level = 4
    options.enable_mem_pattern = options.enable_cpu_mem_arena = True
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.add_session_config_entry("session.disable_prepacking", "1")
    ort.InferenceSession(model, sess_options=options, providers=["CUDAExecutionProvider", "CPUExecutionProvider"],
                         provider_options=[{"device_id": "0"}, {}])


def main():
    warnings.filterwarnings("ignore", "Specified provider")
    models = {place: mk.many_empty_messages(place, COUNT // 2 if place == "graph attributes" else COUNT)
              for place in mk.EMPTY_MESSAGE_PLACES}
    models["ordinary model"] = ordinary_model()
    print(f"{'model':<18} {'MB':>4} {'ORT load':>9} {'as asked':>9} {'package':>9} {'check':>8} {'parse':>8} "
          f"{'check/ORT':>9}")
    for name, model in models.items():
        package, asked = alternating_medians(attempt(lambda: OnnxUpscaler(model_bytes=model)),
                                             attempt(lambda: as_the_package_asks(model)), repeat=5, min_time=0)
        runtime, parse = alternating_medians(
            attempt(lambda: ort.InferenceSession(model, providers=["CPUExecutionProvider"])),
            lambda: onnx.ModelProto.FromString(model), repeat=5, min_time=0)
        check = package - asked
        print(f"{name:<18} {len(model) / 1e6:4.1f} {runtime:8.3f}s {asked:8.3f}s {package:8.3f}s {check:7.3f}s "
              f"{parse:7.3f}s {check / runtime:9.2f}", flush=True)


if __name__ == "__main__":
    main()
