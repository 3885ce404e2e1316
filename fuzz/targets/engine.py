"""The TensorRT stand-in's engine container: `Runtime.deserialize_cuda_engine`
on mutated engines, and a run of every engine that loads.

Seeds are engines built by the stand-in's own builder from small ONNX models.
A case mutates either the raw bytes (mostly caught by the framing and the
checksum), or the JSON header or the ONNX model inside a container whose
lengths and checksum are made right again, so the header reader, the check
of the table against the model and the run itself are reached. An engine that
loads is queried, and run on buffers sized by the shapes it reports where
they are fixed.
"""

import hashlib
import json
import struct

from mutate import mutate_bytes, mutate_text

NAME = "engine"
TIMEOUT = 30.0
SUFFIX = ".engine"
MAGIC = b"QVTRTENG"
MAX_RUN_ELEMENTS = 1 << 20


def _models():
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    def model(nodes, inputs, outputs, initializers=()):
        graph = helper.make_graph(nodes, "fuzz", inputs, outputs, list(initializers))
        proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        proto.ir_version = 8
        onnx.checker.check_model(proto)
        return proto.SerializeToString()

    def info(name, elem, shape):
        return helper.make_tensor_value_info(name, elem, shape)

    rng = np.random.default_rng(3)
    weights = numpy_helper.from_array((rng.standard_normal((12, 3, 3, 3)) * 0.2).astype(np.float32), "w")
    conv = [helper.make_node("Conv", ["input", "w"], ["features"], pads=[1, 1, 1, 1]),
            helper.make_node("DepthToSpace", ["features"], ["output"], blocksize=2, mode="CRD")]
    fixed = model(conv, [info("input", TensorProto.FLOAT, [1, 3, 4, 6])],
                  [info("output", TensorProto.FLOAT, [1, 3, 8, 12]),
                   info("features", TensorProto.FLOAT, [1, 12, 4, 6])], [weights])
    dynamic = model(conv, [info("input", TensorProto.FLOAT, ["batch", 3, "height", "width"])],
                    [info("output", TensorProto.FLOAT, ["batch", 3, "oh", "ow"])], [weights])
    cast = model([helper.make_node("Cast", ["input"], ["wide"], to=TensorProto.FLOAT),
                  helper.make_node("Cast", ["wide"], ["output"], to=TensorProto.FLOAT16),
                  helper.make_node("Cast", ["wide"], ["count"], to=TensorProto.INT32)],
                 [info("input", TensorProto.FLOAT16, [2, 5])],
                 [info("output", TensorProto.FLOAT16, [2, 5]), info("count", TensorProto.INT32, [2, 5])])
    return fixed, dynamic, cast


def make_seeds(folder):
    from quorvel._platform import tensorrt as trt

    fixed, dynamic, cast = _models()
    plans = [
        (fixed, (), ()),
        (fixed, (), ("FP16",)),
        (dynamic, ({"input": ((1, 3, 2, 2), (1, 3, 4, 4), (2, 3, 8, 8))},), ("TF32",)),
        (dynamic, ({"input": ((1, 3, 2, 2), (1, 3, 2, 2), (1, 3, 4, 4))},
                   {"input": ((1, 3, 4, 4), (2, 3, 4, 4), (2, 3, 6, 6))}), ()),
        (cast, (), ()),
    ]
    seeds = []
    for model, profiles, flags in plans:
        logger = trt.Logger(trt.Logger.ERROR)
        builder = trt.Builder(logger)
        network = builder.create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
        parser = trt.OnnxParser(network, logger)
        if not parser.parse(model):
            continue
        config = builder.create_builder_config()
        config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, 1 << 20)
        for flag in flags:
            config.set_flag(getattr(trt.BuilderFlag, flag))
        for shapes in profiles:
            profile = builder.create_optimization_profile()
            for name, (low, opt, high) in shapes.items():
                profile.set_shape(name, low, opt, high)
            config.add_optimization_profile(profile)
        engine = builder.build_serialized_network(network, config)
        if engine is not None:
            seeds.append(bytes(engine))
    return seeds


def unframe(data):
    header_len = struct.unpack_from("<I", data, 12)[0]
    model_len = struct.unpack_from("<Q", data, 16)[0]
    return data[24 : 24 + header_len], data[24 + header_len : 24 + header_len + model_len]


def frame(header, model, version=1):
    body = MAGIC + struct.pack("<IIQ", version, len(header), len(model)) + header + model
    return body + hashlib.sha256(body).digest()


INTERESTING_JSON = [None, True, False, 0, -1, -2, 1, 3, 8, 9, 2**31 - 1, 2**31, 2**32, 2**63 - 1, 2**63, -(2**63),
                    2**64, 10**30, 0.5, -0.0, 1e308, "", "INPUT", "OUTPUT", "FLOAT", "HALF", "INT8", "INT32", "BOOL",
                    "INT64", "UINT8", "FP8", "BF16", "FP16", "input", "output", "features", "\u0000", "\ud800", [],
                    {}, [1, 3, 4, 6], [-1, 3, -1, -1], [0], [1] * 9, [{}]]


def _paths(node, path=()):
    yield path
    if isinstance(node, dict):
        for key, value in node.items():
            yield from _paths(value, path + (key,))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from _paths(value, path + (i,))


def _get(node, path):
    for key in path:
        node = node[key]
    return node


def mutate_header(rng, header):
    try:
        tree = json.loads(header)
    except ValueError:
        return mutate_text(rng, header)
    for _ in range(rng.choice((1, 1, 2, 3))):
        paths = list(_paths(tree))
        path = rng.choice(paths)
        if not path:
            continue
        parent, key = _get(tree, path[:-1]), path[-1]
        action = rng.randrange(4)
        if action == 0 or action == 1:
            parent[key] = json.loads(json.dumps(rng.choice(INTERESTING_JSON)))
        elif action == 2:
            del parent[key]
        elif isinstance(parent, list):
            parent.insert(key, json.loads(json.dumps(parent[key])))
        else:
            parent[key + rng.choice(("", "_", "x"))] = json.loads(json.dumps(parent[key]))
    text = json.dumps(tree).encode()
    return mutate_text(rng, text) if rng.random() < 0.1 else text


def prepare(cache):
    from quorvel._platform import tensorrt as trt

    return {"trt": trt}


def generate(state, rng):
    seeds = state["seeds"]
    seed = rng.choice(seeds)
    choice = rng.random()
    if choice < 0.3:
        return mutate_bytes(rng, seed, seeds)
    header, model = unframe(seed)
    if choice < 0.85:
        header = mutate_header(rng, header)
    else:
        model = mutate_bytes(rng, model, [unframe(s)[1] for s in seeds], rounds=rng.choice((1, 1, 2)))
    return frame(header, model, version=1 if rng.random() < 0.98 else rng.choice((0, 2, 2**32 - 1)))


def _run(trt, engine):
    import numpy as np

    names = [engine.get_tensor_name(i) for i in range(engine.num_io_tensors)]
    for name in names:
        engine.get_tensor_mode(name), engine.get_tensor_dtype(name), engine.get_tensor_shape(name)
    for name in names:
        if -1 in tuple(engine.get_tensor_shape(name)):
            for profile in range(engine.num_optimization_profiles):
                engine.get_tensor_profile_shape(name, profile)
    context = engine.create_execution_context()
    buffers = []
    for name in names:
        shape = tuple(context.get_tensor_shape(name))
        if any(d < 0 for d in shape) or int(np.prod(shape, dtype=np.int64)) > MAX_RUN_ELEMENTS:
            return  # the stand-in runs fixed shapes only
        buffer = np.zeros(shape, trt.nptype(engine.get_tensor_dtype(name)))
        buffers.append(buffer)
        context.set_tensor_address(name, buffer.ctypes.data)
    context.execute_async_v3(0)


def execute(state, data):
    trt = state["trt"]
    runtime = trt.Runtime(trt.Logger(trt.Logger.INTERNAL_ERROR))
    engine = runtime.deserialize_cuda_engine(data)
    if engine is not None:
        _run(trt, engine)
