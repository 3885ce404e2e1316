"""Small ONNX models and serialized engines made at test time, for the tests
of every model runner.

Models are ONNX bytes built with onnx.helper (seeded weights, nothing is
downloaded); engines are built from them by the package's host TensorRT
stand-in, whose runtime deserializes them. Tests import this module as
`modelkit` (tests/conftest.py puts the tests folder on sys.path)."""
from __future__ import annotations

import hashlib
import pathlib
import struct
from typing import Callable, Iterable, Sequence

import numpy as np
import onnx
import onnxruntime as ort
from onnx import helper, numpy_helper

from quorvel._platform import tensorrt as trt_host

OPSET = 17
IR_VERSION = 8  # readable by every ONNX Runtime the package supports

# (name, dtype, shape); a shape entry may be an int, a text (a symbolic
# dimension) or None (an unnamed unknown dimension).
TensorSpec = tuple[str, object, Sequence[object]]


def value_info(name: str, dtype, shape: Sequence[object] | None):
    elem = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    return helper.make_tensor_value_info(name, elem, None if shape is None else list(shape))


def make_model(nodes, inputs: Iterable[TensorSpec], outputs: Iterable[TensorSpec],
               initializers: dict[str, np.ndarray] | None = None) -> bytes:
    """Serialized ONNX model of `nodes` with the given graph inputs and outputs."""
    graph = helper.make_graph(
        nodes, "test", [value_info(*spec) for spec in inputs], [value_info(*spec) for spec in outputs],
        [numpy_helper.from_array(np.asarray(v), k) for k, v in (initializers or {}).items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model.SerializeToString()


def upscaler_model(scale: int = 2, height: int | str = 8, width: int | str = 8, dtype="float32",
                   seed: int = 0, dynamic: bool = False, out_channels: int = 3,
                   second_output: bool = False) -> bytes:
    """An upscaler: a seeded 3x3 convolution to out_channels * scale^2 planes,
    then depth-to-space, taking (1, 3, height, width) RGB planes and giving
    (1, out_channels, height * scale, width * scale). A float16 model takes
    and gives float16 and computes in float32 inside. `dynamic` makes batch,
    height and width symbolic; `second_output` adds the convolution's planes
    as a second output "features" after "output"."""
    rng = np.random.default_rng(seed)
    planes = out_channels * scale * scale
    weights = {"w": (rng.standard_normal((planes, 3, 3, 3)) * 0.2).astype(np.float32),
               "b": (rng.standard_normal(planes) * 0.1).astype(np.float32)}
    shape_in = ["batch", 3, "height", "width"] if dynamic else [1, 3, height, width]
    out_h = "out_height" if dynamic or isinstance(height, str) else height * scale
    out_w = "out_width" if dynamic or isinstance(width, str) else width * scale
    shape_out = [shape_in[0], out_channels, out_h, out_w]
    half = np.dtype(dtype) == np.float16
    nodes = []
    source = "input"
    if half:
        nodes.append(helper.make_node("Cast", ["input"], ["input32"], to=onnx.TensorProto.FLOAT))
        source = "input32"
    nodes.append(helper.make_node("Conv", [source, "w", "b"], ["features32"], pads=[1, 1, 1, 1]))
    nodes.append(helper.make_node("DepthToSpace", ["features32"], ["output32"], blocksize=scale, mode="CRD"))
    for name in ("output", "features"):
        to = onnx.TensorProto.FLOAT16 if half else onnx.TensorProto.FLOAT
        nodes.append(helper.make_node("Cast", [name + "32"], [name], to=to))
    outputs = [("output", dtype, shape_out)]
    if second_output:
        outputs.append(("features", dtype, [shape_in[0], planes, shape_in[2], shape_in[3]]))
    else:
        nodes.pop()
    return make_model(nodes, [("input", dtype, shape_in)], outputs, weights)


def probe_model(inputs: Sequence[TensorSpec], outputs: Sequence[tuple[str, object, Sequence[int]]],
                seed: int = 0) -> tuple[bytes, dict[str, tuple[np.ndarray, np.ndarray]]]:
    """A model with any inputs and outputs of fixed shapes, for runners that
    only move tensors: output k = C_k + mean(first input) * D_k, with seeded
    constants C_k and D_k returned by output name (the first input is read as
    float32; a model without inputs gives C_k)."""
    rng = np.random.default_rng(seed)
    nodes, initializers, constants = [], {}, {}
    if inputs:
        nodes.append(helper.make_node("Cast", [inputs[0][0]], ["probe_in"], to=onnx.TensorProto.FLOAT))
        nodes.append(helper.make_node("ReduceMean", ["probe_in"], ["probe_mean"], keepdims=0))
    for name, dtype, shape in outputs:
        c = rng.standard_normal(shape).astype(np.float32)
        d = rng.standard_normal(shape).astype(np.float32)
        constants[name] = (c, d)
        initializers[name + "_c"], initializers[name + "_d"] = c, d
        if inputs:
            nodes.append(helper.make_node("Mul", ["probe_mean", name + "_d"], [name + "_md"]))
            nodes.append(helper.make_node("Add", [name + "_c", name + "_md"], [name + "_f"]))
        else:
            nodes.append(helper.make_node("Identity", [name + "_c"], [name + "_f"]))
        elem = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
        nodes.append(helper.make_node("Cast", [name + "_f"], [name], to=elem))
    return make_model(nodes, inputs, outputs, initializers), constants


def fix_input_shapes(model: bytes, shapes: dict[str, Sequence[int]]) -> bytes:
    """The model with the named inputs rewritten to fixed shapes."""
    proto = onnx.ModelProto.FromString(model)
    for value in proto.graph.input:
        if value.name in shapes:
            value.type.tensor_type.ClearField("shape")
            for d in shapes[value.name]:
                value.type.tensor_type.shape.dim.add().dim_value = int(d)
    return proto.SerializeToString()


def build_engine(model: bytes, input_shapes: dict[str, Sequence[int]] | None = None,
                 profiles: Sequence[dict[str, tuple]] = (), flags: Sequence[str] = (),
                 workspace: int = 1 << 20, trt=trt_host) -> bytes:
    """Serialized engine of `model` built by `trt`'s builder (the host stand-in
    by default). `input_shapes` fixes inputs first; each profile maps an input
    name to its (min, opt, max) shapes. Raises AssertionError when the build
    gives nothing."""
    if input_shapes:
        model = fix_input_shapes(model, input_shapes)
    logger = trt.Logger(trt.Logger.WARNING)
    builder = trt.Builder(logger)
    network = builder.create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
    parser = trt.OnnxParser(network, logger)
    assert parser.parse(model), [str(parser.get_error(i)) for i in range(parser.num_errors)]
    config = builder.create_builder_config()
    config.set_memory_pool_limit(trt.MemoryPoolType.WORKSPACE, workspace)
    for flag in flags:
        config.set_flag(getattr(trt.BuilderFlag, flag))
    for shapes in profiles:
        profile = builder.create_optimization_profile()
        for name, (low, opt, high) in shapes.items():
            profile.set_shape(name, low, opt, high)
        config.add_optimization_profile(profile)
    engine = builder.build_serialized_network(network, config)
    assert engine is not None, "the engine build failed"
    return bytes(engine)


def engine_cache(build) -> Callable[..., bytes]:
    """A function giving `build(**model)`, built once per distinct set of
    keywords (engines are slow to build and tests ask for the same ones)."""
    made = {}

    def engine(**model):
        key = tuple(sorted(model.items(), key=lambda kv: kv[0]))
        if key not in made:
            made[key] = build(**model)
        return made[key]

    return engine


def quiet_runner(runner_class, engines, capsys):
    """A function making `runner_class` from the engine `engines(**model)`
    gives, with the lines its set-up prints swallowed."""

    def make(**model):
        runner = runner_class(model_bytes=engines(**model))
        capsys.readouterr()
        return runner

    return make


def engine_file(folder: pathlib.Path, model: bytes, name: str = "model.engine", **build) -> str:
    """Builds an engine (build_engine's keywords) and writes it to folder/name."""
    path = pathlib.Path(folder) / name
    path.write_bytes(build_engine(model, **build))
    return str(path)


def run_onnx(model: bytes, feeds: dict[str, np.ndarray]) -> list[np.ndarray]:
    """All outputs of `model` run directly in ONNX Runtime on the CPU."""
    session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    return session.run(None, feeds)


def upscale_reference(model: bytes, frame: np.ndarray) -> np.ndarray:
    """What an upscaler gives for a BGR (H, W, 3) frame: the frame's planes in
    RGB order through the model, the result back in BGR order, (H', W', 3)."""
    planes = np.ascontiguousarray(frame[:, :, ::-1].transpose(2, 0, 1)[None])
    session = ort.InferenceSession(model, providers=["CPUExecutionProvider"])
    first = session.get_inputs()[0]
    planes = planes.astype(np.float16 if first.type == "tensor(float16)" else np.float32)
    out = session.run(None, {first.name: planes})[0]
    return np.ascontiguousarray(out[0, :3].transpose(1, 2, 0)[:, :, ::-1])


# ---- models that keep weights in external files ----------------------------------------

# Where a model can hold a tensor whose data lies in another file, and compute
# with it.
EXTERNAL_PLACES = ("initializer", "constant", "subgraph", "sparse initializer", "function",
                   "function attribute default")
# Every other place a tensor can sit in a model: the model holds an extra
# tensor there that nothing computes with.
HELD_PLACES = ("sparse indices", "tensors attribute", "sparse tensor attribute", "sparse tensors attribute",
               "graphs attribute", "training initialization", "training algorithm")
TENSOR_PLACES = EXTERNAL_PLACES + HELD_PLACES


def _external_tensor(tensor: onnx.TensorProto, location: str) -> onnx.TensorProto:
    moved = onnx.TensorProto()
    moved.name, moved.data_type = tensor.name, tensor.data_type
    moved.dims.extend(tensor.dims)
    moved.data_location = onnx.TensorProto.EXTERNAL
    entry = moved.external_data.add()
    entry.key, entry.value = "location", location
    return moved


def _graph_holding(tensor: onnx.TensorProto, label: str) -> onnx.GraphProto:
    """A graph giving `tensor` (an initializer) through an Identity node."""
    out = onnx.ValueInfoProto()
    out.name = f"{tensor.name}_out"
    return helper.make_graph([helper.make_node("Identity", [tensor.name], [out.name])], label, [], [out],
                             [tensor])


def _hold(proto: onnx.ModelProto, tensor: onnx.TensorProto, place: str) -> None:
    """Puts `tensor` (keeping its data outside) in one of HELD_PLACES of `proto`."""
    count = int(np.prod(tensor.dims))
    values = onnx.TensorProto()
    values.CopyFrom(tensor)
    values.ClearField("dims")
    values.dims.append(count)
    indices = numpy_helper.from_array(np.arange(count, dtype=np.int64), tensor.name + "_indices")
    sparse = helper.make_sparse_tensor(values, indices, list(tensor.dims))
    node = proto.graph.node[0]
    if place == "sparse indices":
        outside = onnx.TensorProto()
        outside.CopyFrom(values)
        outside.data_type = onnx.TensorProto.INT64
        inline = numpy_helper.from_array(np.zeros(count, np.float32), tensor.name + "_values")
        proto.graph.sparse_initializer.append(helper.make_sparse_tensor(inline, outside, list(tensor.dims)))
    elif place == "tensors attribute":
        node.attribute.append(helper.make_attribute("held", [tensor]))
    elif place == "sparse tensor attribute":
        node.attribute.append(helper.make_attribute("held", sparse))
    elif place == "sparse tensors attribute":
        node.attribute.append(helper.make_attribute("held", [sparse]))
    elif place == "graphs attribute":
        node.attribute.append(helper.make_attribute("held", [_graph_holding(tensor, "held")]))
    elif place in ("training initialization", "training algorithm"):
        info = proto.training_info.add()
        getattr(info, place.split()[1]).CopyFrom(_graph_holding(tensor, place.split()[1]))
    else:
        raise ValueError(place)


def external_data_model(model: bytes, location: str, place: str = "initializer") -> tuple[bytes, bytes]:
    """`model` with its first initializer's data moved to the external file
    `location`, held in `place` (one of TENSOR_PLACES). In EXTERNAL_PLACES the
    model computes with it: the initializer itself, a Constant node's value, an
    initializer of each of an If node's branches (at its own offset in the
    file, which then holds the data twice), a sparse initializer's values, a
    Constant node in a model function, or a function attribute's default value
    that a Constant node in the function takes. In HELD_PLACES the
    initializer stays and a tensor of the same name and data, kept outside,
    sits there unused. Gives the new model and the bytes the external file
    must hold for the model to compute what it did."""
    proto = onnx.ModelProto.FromString(model)
    graph = proto.graph
    tensor = graph.initializer[0]
    data = numpy_helper.to_array(tensor).tobytes()
    name = tensor.name
    external = _external_tensor(tensor, location)
    if place in HELD_PLACES:
        _hold(proto, external, place)
        return proto.SerializeToString(), data
    del graph.initializer[0]
    if place == "initializer":
        graph.initializer.insert(0, external)
    elif place == "constant":
        graph.node.insert(0, helper.make_node("Constant", [], [name], value=external))
    elif place == "subgraph":
        def branch(label, offset):
            # Each branch's tensor has bytes of its own in the file: the then
            # branch's first, the else branch's after them.
            inner = onnx.TensorProto()
            inner.CopyFrom(external)
            inner.name = f"{name}_{label}"
            for key, value in (("offset", offset), ("length", len(data))):
                entry = inner.external_data.add()
                entry.key, entry.value = key, str(value)
            return _graph_holding(inner, label)
        graph.node.insert(0, helper.make_node("If", [f"{name}_cond"], [name], then_branch=branch("then", 0),
                                              else_branch=branch("else", len(data))))
        graph.node.insert(0, helper.make_node("Constant", [], [f"{name}_cond"], value=helper.make_tensor(
            f"{name}_cond_value", onnx.TensorProto.BOOL, [], [True])))
        data += data
    elif place == "sparse initializer":
        count = int(np.prod(tensor.dims))
        values = _external_tensor(tensor, location)
        values.ClearField("dims")
        values.dims.append(count)
        indices = numpy_helper.from_array(np.arange(count, dtype=np.int64), name + "_indices")
        graph.sparse_initializer.append(helper.make_sparse_tensor(values, indices, list(tensor.dims)))
    elif place in ("function", "function attribute default"):
        domain = "test.weights"
        if place == "function":
            body, defaults = [helper.make_node("Constant", [], [name], value=external)], []
        else:  # the Constant node takes the value the function's attribute "weights" defaults to
            value = onnx.AttributeProto(name="value", ref_attr_name="weights", type=onnx.AttributeProto.TENSOR)
            body = [onnx.NodeProto(op_type="Constant", output=[name], attribute=[value])]
            defaults = [helper.make_attribute("weights", external)]
        proto.functions.append(helper.make_function(domain, "Weights", [], [name], body,
                                                    [helper.make_opsetid("", OPSET)],
                                                    attribute_protos=defaults))
        proto.opset_import.append(helper.make_opsetid(domain, 1))
        graph.node.insert(0, helper.make_node("Weights", [], [name], domain=domain))
    else:
        raise ValueError(place)
    return proto.SerializeToString(), data


def tensors_in(message) -> Iterable[onnx.TensorProto]:
    """Every TensorProto inside a protobuf message (itself included), however
    deep, found through every message field its schema has."""
    if isinstance(message, onnx.TensorProto):
        yield message
    for field, value in message.ListFields():
        if field.message_type is None:
            continue
        if field.message_type.GetOptions().map_entry:
            value = value.values()
        for item in value if is_repeated(field) else [value]:
            yield from tensors_in(item)


def varint(value: int, padding: int = 0) -> bytes:
    """`value` (0 <= value < 2**64) as a protobuf varint, up to `padding` bytes
    longer than it needs, within the ten bytes a varint may take (a parser
    reads such a varint as the same value)."""
    padding = min(padding, 10 - max(1, -(-value.bit_length() // 7)))
    out = bytearray()
    while value >= 0x80 or padding:
        if value < 0x80:
            padding -= 1
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out) + bytes([value])


def length_delimited(number: int, payload: bytes) -> bytes:
    """The protobuf field `number` holding the bytes `payload`, serialized."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def tensor_fields() -> dict[str, list]:
    """The fields (descriptors) of each message type of the installed onnx's
    schema through which a ModelProto reaches a TensorProto, however deep, by
    the type's full name."""
    fields, todo = {}, [onnx.ModelProto.DESCRIPTOR]
    while todo:
        message = todo.pop()
        if message.full_name in fields:
            continue
        fields[message.full_name] = []
        for field in message.fields:
            target = field.message_type
            if target is not None and target.GetOptions().map_entry:
                target = target.fields_by_name["value"].message_type
            if target is not None:
                fields[message.full_name].append((field, target.full_name))
                todo.append(target)
    leads, grown = {onnx.TensorProto.DESCRIPTOR.full_name}, True
    while grown:
        grown = False
        for owner, items in fields.items():
            if owner not in leads and any(target in leads for _, target in items):
                leads.add(owner)
                grown = True
    return {owner: [field for field, target in items if target in leads] for owner, items in fields.items()
            if owner in leads}


# Where a model holds many empty messages: attributes of one node, nodes,
# attributes each holding an empty graph, initializers.
EMPTY_MESSAGE_PLACES = ("attributes", "nodes", "graph attributes", "initializers")


def many_empty_messages(place: str, count: int) -> bytes:
    """An Identity model whose graph also holds `count` empty messages in
    `place` (one of EMPTY_MESSAGE_PLACES): two bytes each (four for a graph
    attribute), written directly into the serialized model. Nothing but their
    number makes it costly to read; ONNX Runtime refuses it (an attribute
    without a name, a node without an operator, an initializer without a name)."""
    identity = helper.make_node("Identity", ["input"], ["output"]).SerializeToString()
    # Fields of GraphProto (node 1, initializer 5), NodeProto (attribute 5), AttributeProto (g 6).
    graph = {"attributes": length_delimited(1, identity + b"\x2a\x00" * count),
             "nodes": length_delimited(1, identity) + b"\x0a\x00" * count,
             "graph attributes": length_delimited(1, identity + b"\x2a\x02\x32\x00" * count),
             "initializers": length_delimited(1, identity) + b"\x2a\x00" * count}[place]
    base = helper.make_model(helper.make_graph([], "test", [value_info("input", np.float32, [1, 3, 4, 4])],
                                               [value_info("output", np.float32, [1, 3, 4, 4])]),
                             opset_imports=[helper.make_opsetid("", OPSET)], ir_version=IR_VERSION)
    # The graph occurs twice in the model (field 7): a parser merges both into one.
    return base.SerializeToString() + length_delimited(7, graph)


def is_repeated(field) -> bool:
    """Whether a protobuf field is repeated (`label` is gone from newer protobuf releases)."""
    repeated = getattr(field, "is_repeated", None)
    return field.label == field.LABEL_REPEATED if repeated is None else repeated


def ort_format_model(model: bytes, folder: pathlib.Path) -> bytes:
    """`model` converted to ONNX Runtime's own format (a flatbuffer, which
    ONNX Runtime loads from bytes as readily as an ONNX model), by a session
    that saves it in `folder`."""
    path = pathlib.Path(folder) / "model.ort"
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC
    options.optimized_model_filepath = str(path)
    options.add_session_config_entry("session.save_model_format", "ORT")
    ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
    return path.read_bytes()


def reframe_engine(engine: bytes, model: bytes) -> bytes:
    """The engine container `engine` carrying `model` instead of its own (the
    tensor table, profiles and flags kept; lengths and checksum made right)."""
    header_len = struct.unpack_from("<I", engine, 12)[0]
    header = engine[24:24 + header_len]
    body = engine[:12] + struct.pack("<IQ", len(header), len(model)) + header + model
    return body + hashlib.sha256(body).digest()


# ---- PyTorch checkpoints that claim more weights than they hold ------------------------------

INFLATED_KINDS = ("stride 0", "overlapping", "no elements", "meta", "sparse")


def inflated_checkpoint(kind: str, width: int = 12_000) -> bytes:
    """A checkpoint of a few kilobytes under the keys of spandrel's compact
    network (one body convolution), whose tensors have the shapes of a network
    `width` features wide without holding their elements: views that repeat
    one element ("stride 0") or overlap ("overlapping"), tensors of no
    elements with the full extents otherwise ("no elements"), meta tensors,
    or sparse tensors. spandrel would build the whole network from the shapes:
    width 12,000 allocates about 5 GB."""
    import io

    import torch
    from spandrel.architectures.Compact import Compact

    def fake(shape):
        if kind == "stride 0":
            return torch.zeros(1).expand(shape)
        if kind == "overlapping":  # every stride 1: the elements overlap along each axis
            return torch.zeros(sum(shape) - len(shape) + 1).as_strided(shape, (1,) * len(shape))
        if kind == "no elements":  # the 1-D tensors hold their (few) elements
            return torch.zeros(shape[:-1] + (0,)) if len(shape) > 1 else torch.zeros(shape)
        if kind == "meta":
            return torch.empty(shape, device="meta")
        if kind == "sparse":
            return torch.sparse_coo_tensor(torch.zeros(len(shape), 1, dtype=torch.long), torch.ones(1), shape,
                                           check_invariants=True)
        raise ValueError(kind)

    small = Compact(num_feat=4, num_conv=1, upscale=2).state_dict()
    stream = io.BytesIO()
    torch.save({key: fake(tuple(width if d == 4 else d for d in value.shape)) for key, value in small.items()},
               stream)
    return stream.getvalue()


# ---- PyTorch checkpoints whose bytes are honest but whose network is not ----------------------

# Checkpoints of a few kilobytes to a megabyte from which spandrel would build
# a network of gigabytes: sized by a key name, a width, a shape or a value.
BOMB_KINDS = ("wide layer", "large mask", "large window", "large split")


def _saved(state: dict) -> bytes:
    import io

    import torch

    stream = io.BytesIO()
    torch.save(state, stream)
    return stream.getvalue()


def _small_swinir(**config) -> dict:
    import torch
    from spandrel.architectures.SwinIR import SwinIR

    torch.manual_seed(0)
    config = {"embed_dim": 8, "depths": [2], "num_heads": [1], "window_size": 8, "mlp_ratio": 2.0, "upscale": 2,
              "upsampler": "pixelshuffledirect", **config}
    return SwinIR(**config).state_dict()


def bomb_checkpoint(kind: str) -> bytes:
    """A checkpoint whose tensors are all backed by its bytes but from which
    spandrel builds a network (or its initialisation) of over half a gigabyte:
    - "many layers": Compact keys `body.0.weight` (64x3x3x3), `body.1.weight`
      and `body.40002.bias`: 20,000 convolutions of 64 features (9 KB);
    - "many small layers": OmniSR of 8 features with one key of its residual
      group repeated at index 65,536: 65,537 layers whose weights take little
      (about 130 MB) but whose tensors and modules take gigabytes (60 KB);
    - "deep list": SwinIR with one key of its first block repeated at block
      1,048,576: a build that walks a list of 1,048,577 values as tensors,
      a view each, all alive at once (gigabytes of views, no storage);
    - "wide layer": Compact, one honest first layer 4000 wide and its PReLU,
      and `body.4.bias`: one 4000x4000x3x3 convolution (0.5 MB);
    - "large mask": SwinIR whose second block's `attn_mask` is 40,000 bytes:
      the masks of a 1600x1600 image (136 KB);
    - "large window": SwinIR of 13 blocks whose `relative_position_index`
      names a window of 64: position tables of 4096x4096 per block (0.5 MB);
    - "large split": DAT (embed 32, depth 8, split [2, 4]) with one
      `rpe_biases` row set to (63, 63): a split size of 64 (1.8 MB)."""
    import torch

    if kind == "many layers":
        return _saved({"body.0.weight": torch.zeros(64, 3, 3, 3), "body.1.weight": torch.zeros(64),
                       "body.40002.bias": torch.zeros(48)})
    if kind == "many small layers":
        from spandrel.architectures.OmniSR import OmniSR

        torch.manual_seed(0)
        state = OmniSR(num_feat=8, block_num=1, pe=True, window_size=4, res_num=1, up_scale=2).state_dict()
        prefix = "residual_layer.0.residual_layer."
        key = next(key for key in state if key.startswith(prefix + "0."))
        state[prefix + "65536." + key[len(prefix) + 2:]] = state[key].clone()
        return _saved(state)
    if kind == "deep list":
        state = _small_swinir(img_size=16)
        key = "layers.0.residual_group.blocks.0.attn.qkv.bias"
        state[key.replace(".blocks.0.", ".blocks.1048576.")] = state[key].clone()
        return _saved(state)
    if kind == "wide layer":
        torch.manual_seed(0)
        return _saved({"body.0.weight": torch.randn(4000, 3, 3, 3), "body.0.bias": torch.randn(4000),
                       "body.1.weight": torch.randn(4000), "body.4.bias": torch.zeros(48)})
    if kind == "large mask":
        state = _small_swinir(img_size=16)
        state["layers.0.residual_group.blocks.1.attn_mask"] = torch.zeros(40_000, dtype=torch.uint8)
        return _saved(state)
    if kind == "large window":
        state = {key: value for key, value in _small_swinir(img_size=64, depths=[13], num_heads=[1]).items()
                 if not key.endswith("attn_mask")}
        state["layers.0.residual_group.blocks.0.attn.relative_position_index"] = torch.zeros(
            64 * 64, dtype=torch.int64)
        return _saved(state)
    if kind == "large split":
        from spandrel.architectures.DAT import DAT

        torch.manual_seed(0)
        state = DAT(embed_dim=32, depth=[8], num_heads=[2], split_size=[2, 4], upscale=2).state_dict()
        state["layers.0.blocks.0.attn.attns.0.rpe_biases"][-1] = torch.tensor([63.0, 63.0])
        return _saved(state)
    raise ValueError(kind)


# ---- PyTorch checkpoints whose key names claim what their bytes do not -----------------------

# spandrel's classes at small sizes (kilobytes to 1.4 MB saved), for the
# checkpoints below.
_TINY = {
    "ATD": ("ATD", dict(embed_dim=12, depths=[2], num_heads=[1], window_size=4, category_size=16, num_tokens=8,
                        upscale=2, upsampler="pixelshuffle")),
    "DRCT": ("DRCT", dict(embed_dim=12, depths=[1], num_heads=[1], window_size=4, upscale=2,
                          upsampler="pixelshuffle", gc=8)),
    "CRAFT": ("CRAFT", dict(embed_dim=16, depths=[2], num_heads=[2], window_size=4, upscale=2, split_size_0=2,
                            split_size_1=4)),
    "DAT": ("DAT", dict(embed_dim=16, depth=[2], num_heads=[2], split_size=[2, 4], upscale=2)),
    "HAT": ("HAT", dict(embed_dim=12, depths=[1], num_heads=[1], window_size=4, upscale=2, compress_ratio=3,
                        squeeze_factor=3)),
    "NAFNet": ("NAFNet", dict(width=8, middle_blk_num=1, enc_blk_nums=[1], dec_blk_nums=[1])),
    "OmniSR": ("OmniSR", dict(num_feat=8, block_num=1, pe=True, window_size=4, res_num=1, up_scale=2)),
}


def tiny_state(name: str) -> dict:
    """The state dict of spandrel's class `name` at a small size."""
    import importlib

    import torch

    module, config = _TINY[name]
    torch.manual_seed(0)
    return getattr(importlib.import_module(f"spandrel.architectures.{module}"), module)(**config).state_dict()


# (label, class, key added with a one-element tensor) for key_bomb_checkpoint;
# "dense" adds 20,000 keys `layers.{i}.x` holding ints instead.
KEY_BOMBS = {
    "ATD index 6e7": ("ATD", "layers.60000000.x"),
    "ATD index 1e9": ("ATD", "layers.1000000000.x"),
    "DRCT index 1e8": ("DRCT", "layers.100000000.x"),
    "CRAFT index 6e7": ("CRAFT", "layers.60000000.x"),
    "DAT index 1e12": ("DAT", "layers.1000000000000.x"),
    "HAT index 1e12": ("HAT", "layers.1000000000000.x"),
    "NAFNet index 1e12": ("NAFNet", "encoders.1000000000000.x"),
    "OmniSR index 65536": ("OmniSR", "residual_layer.0.residual_layer.65536.x"),
    "DAT 20,000 dense keys": ("DAT", None),
}


def key_bomb_checkpoint(label: str) -> bytes:
    """A checkpoint of a small network of spandrel's classes whose key names
    make spandrel's detection spend gigabytes or minutes before any weight is
    read: one key naming a layer far beyond the others, or 20,000 keys of
    consecutive layers (whose detection scans every key once per layer)."""
    import torch

    name, key = KEY_BOMBS[label]
    state = tiny_state(name)
    if key is None:
        state.update({f"layers.{i}.x": i for i in range(20_000)})
    else:
        state[key] = torch.zeros(1)
    return _saved(state)
