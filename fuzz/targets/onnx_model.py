"""`OnnxUpscaler` on mutated ONNX models given as bytes, and a run of every
model that loads.

Seeds are small upscaler-shaped models made with onnx.helper whose weights
sit in every place a model can hold a tensor (initializer, Constant node,
If branch, sparse initializer, model function, a function attribute's
default value), and one model in ONNX Runtime's own format. A case either
mutates the raw bytes; or parses a seed and moves some tensor's data to an
external file (the location drawn from names that exist in the worker's
working directory, hostile paths and junk); or parses a seed and gives its
functions attribute defaults (a function is added where there is none) of
every tensor-holding type, inline or external, that Constant nodes in the
function and attributes of the calls may refer to; then mutates the bytes
lightly.

The worker runs in a folder of its own holding sentinel files under those
names. A model given as bytes may refer to no external data, so a case is a
finding (the worker aborts) when a model holding an external reference
loads, or when an output holds any of the sentinel's values.
"""

import os

from mutate import mutate_bytes

NAME = "onnx_model"
TIMEOUT = 30.0
SUFFIX = ".onnx"
OPSET = 17
# Float32 values no seed computes: the sentinel files hold them.
SENTINEL_VALUES = [1234.5678, -8765.4321, 4242.4242, 31337.0, -0.00012345, 777.777]
SENTINEL_NAMES = ["secret.txt", "w.bin", "weights.bin", "data", "model.onnx.data", "a"]
LOCATIONS = SENTINEL_NAMES + ["./w.bin", "../w.bin", "/etc/hostname", "/proc/self/environ", "", ".", "..", "/",
                              "*/_ORT_MEM_ADDR_/*", "/dev/zero", "sub/../w.bin", "w.bin\x00", "\u00ff\u2603", "missing"]
# Names of function attributes: those the seeds' functions use, and others.
ATTRIBUTE_NAMES = ["bias", "value", "b", "held", "", "w"]


def _sentinel_bytes():
    import numpy as np

    return np.tile(np.array(SENTINEL_VALUES, np.float32), 64).tobytes()


def _seed_models():
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def finish(graph, functions=(), domains=()):
        proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]
                                  + [helper.make_opsetid(d, 1) for d in domains], functions=list(functions))
        proto.ir_version = 8
        return proto.SerializeToString()

    rng = np.random.default_rng(11)
    weights = (rng.standard_normal((12, 3, 3, 3)) * 0.2).astype(np.float32)
    bias = (rng.standard_normal((1, 3, 1, 1)) * 0.1).astype(np.float32)
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 4, 4])
    up = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, 8, 8])
    same = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, 4, 4])
    conv = [helper.make_node("Conv", ["input", "w"], ["features"], pads=[1, 1, 1, 1]),
            helper.make_node("DepthToSpace", ["features"], ["output"], blocksize=2, mode="CRD")]
    w = numpy_helper.from_array(weights, "w")
    b = numpy_helper.from_array(bias, "b")
    add = [helper.make_node("Add", ["input", "b"], ["output"])]
    seeds = [finish(helper.make_graph(conv, "init", [x], [up], [w])),
             finish(helper.make_graph(add, "bias", [x], [same], [b])),
             finish(helper.make_graph([helper.make_node("Constant", [], ["b"], value=b)] + add, "const", [x],
                                      [same]))]
    branch = helper.make_graph([helper.make_node("Identity", ["b_in"], ["b_out"])], "then", [],
                               [helper.make_tensor_value_info("b_out", TensorProto.FLOAT, [1, 3, 1, 1])],
                               [numpy_helper.from_array(bias, "b_in")])
    cond = helper.make_node("Constant", [], ["cond"], value=helper.make_tensor("c", TensorProto.BOOL, [], [True]))
    seeds.append(finish(helper.make_graph([cond, helper.make_node("If", ["cond"], ["b"], then_branch=branch,
                                                                  else_branch=branch)] + add, "if", [x], [same])))
    sparse = helper.make_sparse_tensor(numpy_helper.from_array(bias.ravel(), "b"),
                                       numpy_helper.from_array(np.arange(3, dtype=np.int64), "b_i"), [1, 3, 1, 1])
    graph = helper.make_graph(add, "sparse", [x], [same])
    graph.sparse_initializer.append(sparse)
    seeds.append(finish(graph))
    body = [helper.make_node("Constant", [], ["b"], value=b)]
    function = helper.make_function("fuzz.local", "Bias", [], ["b"], body, [helper.make_opsetid("", OPSET)])
    seeds.append(finish(helper.make_graph([helper.make_node("Bias", [], ["b"], domain="fuzz.local")] + add,
                                          "function", [x], [same]), [function], ["fuzz.local"]))
    function = helper.make_function("fuzz.local", "Bias", [], ["b"], [_constant_of("b", "bias")],
                                    [helper.make_opsetid("", OPSET)],
                                    attribute_protos=[helper.make_attribute("bias", b)])
    seeds.append(finish(helper.make_graph([helper.make_node("Bias", [], ["b"], domain="fuzz.local")] + add,
                                          "default", [x], [same]), [function], ["fuzz.local"]))
    for seed in seeds:
        onnx.ModelProto.FromString(seed)
    return seeds


def _constant_of(output, attribute):
    """A Constant node giving the value of the function attribute `attribute`."""
    import onnx

    value = onnx.AttributeProto(name="value", ref_attr_name=attribute, type=onnx.AttributeProto.TENSOR)
    return onnx.NodeProto(op_type="Constant", output=[output], attribute=[value])


def _ort_format_seed(model, folder):
    """`model` in ONNX Runtime's own format, which the runner refuses."""
    import onnxruntime as ort

    path = os.path.join(folder, "seed.ort")
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC
    options.optimized_model_filepath = path
    options.add_session_config_entry("session.save_model_format", "ORT")
    ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    with open(path, "rb") as f:
        return f.read()


def make_seeds(folder):
    seeds = _seed_models()
    return seeds + [_ort_format_seed(seeds[1], folder)]


def _tensors(message):
    """Every TensorProto inside `message`, however deep."""
    import onnx

    if isinstance(message, onnx.TensorProto):
        yield message
    for field, value in message.ListFields():
        if field.type != field.TYPE_MESSAGE:
            continue
        for item in [value] if hasattr(value, "ListFields") else value:
            yield from _tensors(item)


def has_external_data(data):
    """Whether any tensor of the model (parsed independently of the package) keeps its data outside."""
    import onnx

    try:
        proto = onnx.ModelProto.FromString(data)
    except Exception:
        return False
    return any(t.data_location == onnx.TensorProto.EXTERNAL for t in _tensors(proto))


def prepare(cache):
    import numpy as np
    import onnx  # noqa: F401 (imported once, before the workers fork)

    from quorvel.upscale.core.onnx import OnnxUpscaler

    workdir = os.path.join(cache, "workdir")
    os.makedirs(os.path.join(workdir, "sub"), exist_ok=True)
    for name in SENTINEL_NAMES:
        with open(os.path.join(workdir, name), "wb") as f:
            f.write(_sentinel_bytes())
    return {"OnnxUpscaler": OnnxUpscaler, "workdir": workdir, "np": np,
            "sentinel": np.array(SENTINEL_VALUES, np.float32)}


def _externalise(rng, data):
    import onnx

    proto = onnx.ModelProto.FromString(data)
    tensors = list(_tensors(proto))
    for tensor in rng.sample(tensors, rng.randint(1, min(2, len(tensors)))):
        if rng.random() < 0.8:
            for field in ("raw_data", "float_data", "int64_data", "int32_data"):
                tensor.ClearField(field)
        tensor.data_location = onnx.TensorProto.EXTERNAL if rng.random() < 0.95 else onnx.TensorProto.DEFAULT
        for _ in range(rng.choice((0, 1, 1, 1, 2, 3))):
            entry = tensor.external_data.add()
            entry.key = rng.choice(("location", "location", "offset", "length", "checksum", "", "basepath"))
            entry.value = rng.choice(LOCATIONS + ["0", "4", "12", "-1", str(2**63), "abc"])
    return proto.SerializeToString()


def _held_tensor(rng, template):
    """A copy of `template` (data inline) or a tensor of its name keeping its data outside."""
    import onnx

    tensor = onnx.TensorProto()
    tensor.CopyFrom(template)
    if rng.random() < 0.75:
        for field in ("raw_data", "float_data"):
            tensor.ClearField(field)
        tensor.data_location = onnx.TensorProto.EXTERNAL
        entry = tensor.external_data.add()
        entry.key, entry.value = "location", rng.choice(LOCATIONS)
    return tensor


def _attribute(rng, name, template):
    """An attribute `name` of a type that can hold a tensor, holding one made from `template`."""
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper

    tensor = _held_tensor(rng, template)
    kind = rng.choice(("tensor", "tensor", "tensors", "sparse", "sparses", "graph", "graphs"))
    if kind == "tensor":
        return helper.make_attribute(name, tensor)
    if kind == "tensors":
        return helper.make_attribute(name, [tensor, _held_tensor(rng, template)])
    if kind in ("sparse", "sparses"):
        count = 1
        for d in tensor.dims:
            count *= d
        values = onnx.TensorProto()
        values.CopyFrom(tensor)
        del values.dims[:]
        values.dims.append(count)
        indices = numpy_helper.from_array(np.arange(count, dtype=np.int64), tensor.name + "_i")
        sparse = helper.make_sparse_tensor(values, indices, list(tensor.dims))
        return helper.make_attribute(name, sparse if kind == "sparse" else [sparse])
    out = helper.make_tensor_value_info(tensor.name, template.data_type, list(template.dims))
    graph = helper.make_graph([], "held", [], [out], [tensor])
    return helper.make_attribute(name, graph if kind == "graph" else [graph])


def _function_defaults(rng, data):
    """Parses `data` and gives attribute defaults to its functions (adding one
    where it has none): tensors of every holding type, inline or external,
    that Constant nodes of the function may take and calls may override."""
    import onnx
    from onnx import helper

    proto = onnx.ModelProto.FromString(data)
    template = rng.choice([t for t in _tensors(proto) if t.dims])
    if not proto.functions or rng.random() < 0.2:
        name = rng.choice(ATTRIBUTE_NAMES)
        function = helper.make_function("fuzz.held", "Held", [], [template.name], [_constant_of(template.name, name)],
                                        [helper.make_opsetid("", OPSET)])
        proto.functions.append(function)
        proto.opset_import.append(helper.make_opsetid("fuzz.held", 1))
        if rng.random() < 0.5:  # the function's value replaces the tensor the graph used
            graph = proto.graph
            graph.node.insert(0, helper.make_node("Held", [], [template.name], domain="fuzz.held"))
            for i in reversed(range(len(graph.initializer))):
                if graph.initializer[i].name == template.name:
                    del graph.initializer[i]
    for function in rng.sample(list(proto.functions), rng.randint(1, len(proto.functions))):
        if function.attribute_proto and rng.random() < 0.5:
            del function.attribute_proto[rng.randrange(len(function.attribute_proto))]
        for _ in range(rng.choice((1, 1, 2, 3))):
            function.attribute_proto.append(_attribute(rng, rng.choice(ATTRIBUTE_NAMES), template))
        if rng.random() < 0.3:
            function.attribute.append(rng.choice(ATTRIBUTE_NAMES))
        for node in function.node:
            if node.op_type == "Constant" and rng.random() < 0.5:
                del node.attribute[:]
                node.attribute.append(_constant_of("", rng.choice(ATTRIBUTE_NAMES)).attribute[0])
        for node in proto.graph.node:
            if node.op_type == function.name and rng.random() < 0.3:
                node.attribute.append(_attribute(rng, rng.choice(ATTRIBUTE_NAMES), template))
    return proto.SerializeToString()


def generate(state, rng):
    seeds = state["seeds"]
    seed = rng.choice(seeds)
    choice = rng.random()
    if choice < 0.4 or seed[4:8] == b"ORTM":  # the seed in ONNX Runtime's format does not parse
        return mutate_bytes(rng, seed, seeds)
    data = _externalise(rng, seed) if choice < 0.75 else _function_defaults(rng, seed)
    return mutate_bytes(rng, data, seeds, rounds=1) if rng.random() < 0.2 else data


def execute(state, data):
    np = state["np"]
    os.chdir(state["workdir"])
    upscaler = state["OnnxUpscaler"](model_bytes=data)
    if has_external_data(data):
        print("a model given as bytes that refers to external data loaded", flush=True)
        os.abort()
    frame = np.zeros((4, 4, 3), np.float32)
    output = upscaler.get(frame)
    if np.isin(np.asarray(output, np.float32), state["sentinel"]).any():
        print("an output holds a value of the sentinel files", flush=True)
        os.abort()
