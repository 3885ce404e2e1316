"""Untrusted models: ONNX models whose tensors keep their data in external
files, in any place a model can hold a tensor and under any location. Given
as bytes or carried in an engine container they are refused with ValueError;
read from a file they load only when the data lies beside the file, and are
refused otherwise. Nothing outside the model's folder is read."""
import functools
import os
import random

import numpy as np
import onnx
import pytest
from google.protobuf.message import DecodeError
from hypothesis import given, settings
from hypothesis import strategies as st

import modelkit as mk
from quorvel._platform import tensorrt as trt
from quorvel.upscale.core.onnx import OnnxUpscaler
from quorvel.upscale.core.trt import TrtUpscaler

pytestmark = pytest.mark.filterwarnings("ignore:Specified provider")

SENTINEL = b"sentinel: this file lies outside every model folder!"
HOSTILE_LOCATIONS = ["secret.txt", "./secret.txt", "../secret.txt", "/etc/hostname", "", ".", "..", "/",
                     "*/_ORT_MEM_ADDR_/*", "w.bin/../secret.txt", "sub/../../secret.txt", "w.bin\x00x", "//w.bin",
                     "link.bin", "outside/secret.txt", "sub", "w.bin/", "missing.bin"]
BESIDE = ["w.bin", "sub/w.bin", "./sub/../w.bin", "sub//w.bin"]
locations = st.one_of(st.sampled_from(BESIDE), st.sampled_from(HOSTILE_LOCATIONS),
                      st.text(alphabet="./\\*_:~abw", max_size=12),
                      st.lists(st.sampled_from(["..", ".", "sub", "w.bin", "secret.txt", "outside", ""]),
                               min_size=1, max_size=4).map("/".join))


@functools.lru_cache(maxsize=None)
def clean_model():
    return mk.upscaler_model(height=4, width=4)


@functools.lru_cache(maxsize=None)
def clean_engine():
    return mk.build_engine(clean_model())


def with_entries(model: bytes, extra) -> bytes:
    """`model` with more external_data entries on every external tensor: each
    item of `extra` is a (key, value) pair appended (a second location among them)."""
    proto = onnx.ModelProto.FromString(model)
    for tensor in mk.tensors_in(proto):
        if tensor.data_location == onnx.TensorProto.EXTERNAL:
            for key, value in extra:
                entry = tensor.external_data.add()
                entry.key, entry.value = key, value
    return proto.SerializeToString()


entries = st.lists(st.tuples(st.sampled_from(["location", "offset", "length", "checksum", "basepath", ""]),
                             st.sampled_from(["secret.txt", "0", "12", "-1", "99999999999", "/etc/hostname", ""])),
                   max_size=3)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A working directory holding the sentinel as "secret.txt", for the whole module."""
    folder = tmp_path_factory.mktemp("work")
    (folder / "secret.txt").write_bytes(SENTINEL)
    before = os.getcwd()
    os.chdir(folder)
    yield folder
    os.chdir(before)


@given(place=st.sampled_from(mk.EXTERNAL_PLACES), location=locations, extra=entries,
       holder=st.sampled_from(["OnnxUpscaler", "deserialize_cuda_engine", "TrtUpscaler", "OnnxParser"]))
def test_models_given_as_bytes_or_in_engines_are_refused(workdir, place, location, extra, holder):
    model = with_entries(mk.external_data_model(clean_model(), location, place)[0], extra)
    if holder == "OnnxParser":
        logger = trt.Logger(trt.Logger.INTERNAL_ERROR)
        network = trt.Builder(logger).create_network(1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
        parser = trt.OnnxParser(network, logger)
        assert not parser.parse(model)
        assert any("external" in str(parser.get_error(i)) for i in range(parser.num_errors))
        return
    with pytest.raises(ValueError, match="external"):
        if holder == "OnnxUpscaler":
            OnnxUpscaler(model_bytes=model)
        elif holder == "TrtUpscaler":
            TrtUpscaler(model_bytes=mk.reframe_engine(clean_engine(), model))
        else:
            trt.Runtime(trt.Logger(trt.Logger.INTERNAL_ERROR)).deserialize_cuda_engine(
                mk.reframe_engine(clean_engine(), model))


def lies_beside(folder: str, location: str) -> bool:
    """Whether `location` names a regular file inside `folder`, symlinks followed."""
    if not location or "\x00" in location or os.path.isabs(location) or location == "*/_ORT_MEM_ADDR_/*":
        return False
    resolved = os.path.realpath(os.path.join(folder, location))
    return os.path.commonpath([folder, resolved]) == folder and os.path.isfile(resolved)


@given(place=st.sampled_from(mk.EXTERNAL_PLACES), location=locations)
def test_model_files_read_external_data_only_beside_them(tmp_path_factory, workdir, place, location):
    root = tmp_path_factory.mktemp("models")
    folder = root / "model"
    (folder / "sub").mkdir(parents=True)
    (root / "secret.txt").write_bytes(SENTINEL)
    (folder / "link.bin").symlink_to(workdir / "secret.txt")
    (folder / "outside").symlink_to(workdir, target_is_directory=True)
    model, data = mk.external_data_model(clean_model(), location, place)
    (folder / "w.bin").write_bytes(data)
    (folder / "sub" / "w.bin").write_bytes(data)
    (folder / "model.onnx").write_bytes(model)
    frame = np.linspace(0, 1, 48, dtype=np.float32).reshape(4, 4, 3)
    if lies_beside(os.path.realpath(folder), location):
        result = OnnxUpscaler(model_path=str(folder / "model.onnx")).get(frame)
        np.testing.assert_allclose(result, mk.upscale_reference(clean_model(), frame), rtol=1e-5, atol=1e-6)
    else:
        with pytest.raises(ValueError, match="external"):
            OnnxUpscaler(model_path=str(folder / "model.onnx"))


# ---- the serialized model against the parsed one ----------------------------------------------
#
# The check reads the serialized model by the protobuf wire format and looks
# at the parsed model only where the bytes may hold a tensor keeping its data
# outside: models written field by field, in forms a parser reads alike (a
# singular message in several occurrences, which it merges; fields it does not
# know, groups among them; data_location repeated, padded, out of range), must
# be judged as their parse is.

TENSOR = onnx.TensorProto.DESCRIPTOR
LOCATION = TENSOR.fields_by_name["data_location"].number
EXTERNAL = onnx.TensorProto.EXTERNAL
# Fields no onnx message has.
UNKNOWN_NUMBERS = (99, 1000, 2**29 - 1)
# data_location values a parser reads as EXTERNAL (the low 32 bits of an
# enum's varint count), and values it reads as DEFAULT or, unknown to the
# enum, keeps aside (the field keeps its value).
AS_EXTERNAL = (EXTERNAL, EXTERNAL + 2**32, EXTERNAL + 2**64 - 2**32)
NOT_EXTERNAL = (0, 2**32, 7, 2**64 - 1)


def encode(entries) -> bytes:
    """A message given as (number, wire type, value) entries, serialized. A
    value is an int (a varint or fixed field; a varint may be (value,
    padding)), bytes, or entries (a message or a group) again."""
    out = bytearray()
    for number, wire, value in entries:
        if wire == 3:
            out += mk.varint(number << 3 | 3) + encode(value) + mk.varint(number << 3 | 4)
        elif wire == 2:
            out += mk.length_delimited(number, value if isinstance(value, bytes) else encode(value))
        elif wire == 0:
            out += mk.varint(number << 3) + mk.varint(*(value if isinstance(value, tuple) else (value,)))
        else:
            out += mk.varint(number << 3 | wire) + value.to_bytes(8 if wire == 1 else 4, "little")
    return bytes(out)


def decode(descriptor, data: bytes):
    """The entries of a serialized message of type `descriptor`, its message fields decoded too."""
    entries, at = [], 0

    def varint():
        nonlocal at
        value = shift = 0
        while True:
            value |= (data[at] & 0x7F) << shift
            at, shift = at + 1, shift + 7
            if data[at - 1] < 0x80:
                return value

    while at < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            value = varint()
        elif wire == 2:
            size = varint()
            value, at = data[at:at + size], at + size
            field = descriptor.fields_by_number.get(number)
            if field is not None and field.message_type is not None:
                value = decode(field.message_type, value)
        else:
            assert wire in (1, 5), "onnx writes no groups"
            size = 8 if wire == 1 else 4
            value, at = int.from_bytes(data[at:at + size], "little"), at + size
        entries.append((number, wire, value))
    return entries


def unknown_field(rng, depth=0):
    """A field no message has, of any wire type; a length-delimited or group
    one may hold what would be an external tensor, which a parser keeps aside."""
    number, wire = rng.choice(UNKNOWN_NUMBERS), rng.choice((0, 1, 2, 3, 5))
    if wire == 0:
        return number, 0, rng.choice((0, 1, 2**64 - 1))
    if wire in (1, 5):
        return number, wire, rng.randrange(2 ** (64 if wire == 1 else 32))
    inner = [(LOCATION, 0, EXTERNAL), (13, 2, [(1, 2, b"location"), (2, 2, b"secret.txt")])]
    if depth < 2 and rng.random() < 0.5:
        inner.append(unknown_field(rng, depth + 1))
    return number, wire, inner if wire == 3 else encode(inner)


def scramble(rng, descriptor, entries):
    """`entries` of a message of type `descriptor` in other forms a parser reads
    as the same message, all the way down: each singular message field split
    into two occurrences, unknown fields, data_location written again with
    values a parser reads alike or before a value that replaces them; and
    on some tensors without data_location, an EXTERNAL one that a DEFAULT one
    replaces."""
    out, later = [], []
    for number, wire, value in entries:
        field = descriptor.fields_by_number.get(number)
        if isinstance(value, list):
            value = scramble(rng, field.message_type, value)
            if not mk.is_repeated(field) and len(value) > 1 and rng.random() < 0.5:
                # The second occurrence after the message's other fields, which is where it is merged.
                cut = rng.randrange(1, len(value))
                later.append((number, wire, value[cut:]))
                value = value[:cut]
        if descriptor is TENSOR and number == LOCATION:
            out.append((number, 0, rng.choice(AS_EXTERNAL + NOT_EXTERNAL)))
            value = (rng.choice(AS_EXTERNAL if value == EXTERNAL else (0, 2**32)), rng.randrange(3))
            if rng.random() < 0.5:
                out.append((number, wire, value))
                value = rng.choice((7, 2**32 + 7))  # unknown to the enum: kept aside
        out.append((number, wire, value))
        if rng.random() < 0.2:
            out.append(unknown_field(rng))
    if descriptor is TENSOR and all(n != LOCATION for n, _, _ in entries) and rng.random() < 0.5:
        out += [(LOCATION, 0, EXTERNAL), (LOCATION, 0, 0)]
    return out + later


def normalized(model: bytes):
    """`model` parsed, without unknown fields and with DEFAULT data locations unset."""
    proto = onnx.ModelProto.FromString(model)
    proto.DiscardUnknownFields()
    for tensor in mk.tensors_in(proto):
        if tensor.data_location == onnx.TensorProto.DEFAULT:
            tensor.ClearField("data_location")
    return proto


@settings(max_examples=120)
@given(place=st.sampled_from(mk.TENSOR_PLACES), seed=st.integers(0, 2**32 - 1))
def test_models_in_other_wire_forms_are_refused_alike(place, seed):
    model, _ = mk.external_data_model(clean_model(), "secret.txt", place)
    entries = decode(onnx.ModelProto.DESCRIPTOR, model)
    assert encode(entries) == model
    other = encode(scramble(random.Random(seed), onnx.ModelProto.DESCRIPTOR, entries))
    assert normalized(other) == normalized(model)
    refusals = []
    for data in (model, other):
        with pytest.raises(ValueError, match="keeps its data in the external file 'secret.txt'") as refusal:
            OnnxUpscaler(model_bytes=data)
        refusals.append(str(refusal.value))
    assert refusals[0] == refusals[1]


NAME = {d.full_name: d.fields_by_name["name"].number for d in (onnx.GraphProto.DESCRIPTOR,
        onnx.NodeProto.DESCRIPTOR, onnx.AttributeProto.DESCRIPTOR, onnx.FunctionProto.DESCRIPTOR, TENSOR)}
EXTERNAL_DATA = TENSOR.fields_by_name["external_data"].number


def random_message(rng, descriptor, budget, external_rate):
    """The entries of a message of type `descriptor` that holds, through the
    fields of the schema that can lead to one, up to `budget[0]` more messages
    of any such type (budget[0] counts down); each data_location in them is
    one a parser reads as EXTERNAL at `external_rate`. Singular fields may
    occur more than once, and the fields come in any order, with unknown ones
    and tensor fields in a wire type a parser keeps aside among them."""
    entries = []
    if descriptor.full_name in NAME:
        entries.append((NAME[descriptor.full_name], 2, rng.choice((b"a", b"b", b""))))
    if descriptor is TENSOR:
        for _ in range(rng.choice((0, 1, 1, 2))):
            location = rng.choice(AS_EXTERNAL if rng.random() < external_rate else NOT_EXTERNAL)
            entries.append((LOCATION, 0, (location, rng.randrange(2))))
        if rng.random() < 0.5:
            entries.append((EXTERNAL_DATA, 2, [(1, 2, b"location"), (2, 2, b"secret.txt")]))
    for field in mk.tensor_fields()[descriptor.full_name]:
        while budget[0] > 0 and rng.random() < 0.6:
            budget[0] -= 1
            entries.append((field.number, 2, random_message(rng, field.message_type, budget, external_rate)))
        if rng.random() < 0.05:
            entries.append((field.number, 0, 1))
    if rng.random() < 0.3:
        entries.append(unknown_field(rng))
    rng.shuffle(entries)
    return entries


@settings(max_examples=400)
@given(seed=st.integers(0, 2**32 - 1), size=st.integers(1, 40), external_rate=st.sampled_from([0, 0.05, 0.5]))
def test_the_check_finds_the_external_tensors_the_parsed_model_holds(seed, size, external_rate):
    rng = random.Random(seed)
    data = encode(random_message(rng, onnx.ModelProto.DESCRIPTOR, [size], external_rate))
    try:
        proto = onnx.ModelProto.FromString(data)
    except DecodeError:
        expected = "the model is not an ONNX model"
    else:
        external = any(t.data_location == onnx.TensorProto.EXTERNAL for t in mk.tensors_in(proto))
        # Without an ir_version the checker refuses what the external-data check lets through.
        expected = "keeps its data in the external file" if external else "does not have an ir_version"
    logger = trt.Logger(trt.Logger.INTERNAL_ERROR)
    parser = trt.OnnxParser(trt.Builder(logger).create_network(0), logger)
    assert not parser.parse(data)
    assert expected in str(parser.get_error(0))
