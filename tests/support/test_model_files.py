"""Models as untrusted input: what a model file, model bytes or an engine may
make the package read besides themselves.

A model given as bytes or carried in an engine refers to no external data; a
model file may keep its weights in files beside it (read from there, never
from the working directory) and nowhere else; a model path names a regular
file; model bytes are an ONNX model, not ONNX Runtime's own format, whose
tensors the check could not see. Each refusal is a ValueError raised before
anything is read. A model whose data is brought into it is backed by its files:
tensors claiming more bytes than the files hold are refused before any is
copied, and an honest one takes at most about three times its size to load."""
import os
import pathlib
import re
import statistics
import sys
import threading
import time

import numpy as np
import onnx
import onnxruntime
import pytest

import capkit
import facenets
import modelkit as mk
from quorvel.face.enhancer import GFPGAN
from quorvel.face.facelocate import TrtFaceDetection
from quorvel.face.faceprint import TrtFaceEmbedding
from quorvel.face.facetrade import TrtFaceSwap
from quorvel.face.swap import FaceSwap
from quorvel.upscale import convert
from quorvel.upscale.core.onnx import OnnxUpscaler
from quorvel.upscale.core.torch import TorchUpscaler
from quorvel.upscale.core.trt import TrtUpscaler

# ONNX Runtime's CPU package warns that the CUDA provider it is asked for is missing.
pytestmark = pytest.mark.filterwarnings("ignore:Specified provider")

SECRET = b"the working directory's secret, 48 bytes long.."


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working directory holding "secret.txt" (and "w.bin" with the same
    bytes), in a folder apart from the models."""
    folder = tmp_path / "work"
    folder.mkdir()
    (folder / "secret.txt").write_bytes(SECRET)
    (folder / "w.bin").write_bytes(SECRET)
    monkeypatch.chdir(folder)
    return folder


def upscaler():
    return mk.upscaler_model(height=4, width=4)


# Every runner with its model given as bytes: (runner, the clean model whose
# first initializer becomes external, whether the bytes go in an engine).
BYTES_RUNNERS = {
    "OnnxUpscaler": (lambda b: OnnxUpscaler(model_bytes=b), upscaler, False),
    "FaceSwap": (lambda b: FaceSwap(model_bytes=b, device="cpu"), facenets.swap_model, False),
    "GFPGAN": (lambda b: GFPGAN(b, providers=["CPUExecutionProvider"]), facenets.restorer_model, False),
    "TrtUpscaler": (lambda b: TrtUpscaler(model_bytes=b), upscaler, True),
    "TrtFaceDetection": (lambda b: TrtFaceDetection(model_bytes=b), upscaler, True),
    "TrtFaceEmbedding": (lambda b: TrtFaceEmbedding(model_bytes=b), facenets.embedder_model, True),
    "TrtFaceSwap": (lambda b: TrtFaceSwap(model_bytes=b), facenets.swap_model, True),
}


@pytest.mark.parametrize("place", mk.EXTERNAL_PLACES)
@pytest.mark.parametrize("runner", sorted(BYTES_RUNNERS))
def test_models_given_as_bytes_or_in_engines_refer_to_no_external_data(workdir, capsys, runner, place):
    make, clean_model, in_engine = BYTES_RUNNERS[runner]
    clean = clean_model()
    model, _ = mk.external_data_model(clean, "secret.txt", place)
    name = mk.onnx.ModelProto.FromString(clean).graph.initializer[0].name
    data = mk.reframe_engine(mk.build_engine(clean), model) if in_engine else model
    with pytest.raises(ValueError, match=rf"tensor '{name}.*external file 'secret.txt'"):
        make(data)
    assert SECRET.decode() not in capsys.readouterr().out


def test_engine_files_refer_to_no_external_data(workdir, tmp_path, capsys):
    clean = upscaler()
    model, _ = mk.external_data_model(clean, "secret.txt")
    path = tmp_path / "model.engine"
    path.write_bytes(mk.reframe_engine(mk.build_engine(clean), model))
    with pytest.raises(ValueError, match="external file 'secret.txt'"):
        TrtUpscaler(model_path=str(path))


# ---- every place a model can hold a tensor ------------------------------------------------------


def tensor_fields():
    """Every field of the installed onnx's schema through which a ModelProto
    reaches a TensorProto, however deep, as "onnx.Type.field" names."""
    return {field.full_name for fields in mk.tensor_fields().values() for field in fields}


def fields_to_external(message):
    """The fields on the way from `message` to each tensor in it that keeps its data outside."""
    found = set()
    for field, value in message.ListFields():
        if field.message_type is None:
            continue
        if field.message_type.GetOptions().map_entry:
            value = value.values()
        for item in value if mk.is_repeated(field) else [value]:
            below = fields_to_external(item)
            if below or (isinstance(item, mk.onnx.TensorProto) and item.data_location == item.EXTERNAL):
                found |= below | {field.full_name}
    return found


def test_the_place_table_covers_every_field_that_can_hold_a_tensor():
    covered = set()
    for place in mk.TENSOR_PLACES:
        model, _ = mk.external_data_model(upscaler(), "w.bin", place)
        covered |= fields_to_external(mk.onnx.ModelProto.FromString(model))
    schema = tensor_fields()
    assert sorted(schema - covered) == [], "fields that can hold a tensor but no place of the table uses"
    assert covered <= schema


# How a refusal names the tensor of each place: (tensor, where it sits).
WHERE = {
    "initializer": ("w", "initializer of graph 'test'"),
    "constant": ("w", "attribute 'value' of node ''"),
    "subgraph": ("w_else", "initializer of graph 'else'"),  # make_node sorts attributes by name
    "sparse initializer": ("w", "sparse initializer of graph 'test'"),
    "function": ("w", "attribute 'value' of node ''"),
    "function attribute default": ("w", "default of attribute 'weights' of function 'Weights'"),
    "sparse indices": ("w", "sparse initializer of graph 'test'"),
    "tensors attribute": ("w", "attribute 'held' of node ''"),
    "sparse tensor attribute": ("w", "attribute 'held' of node ''"),
    "sparse tensors attribute": ("w", "attribute 'held' of node ''"),
    "graphs attribute": ("w", "initializer of graph 'held'"),
    "training initialization": ("w", "initializer of graph 'initialization'"),
    "training algorithm": ("w", "initializer of graph 'algorithm'"),
}


@pytest.mark.parametrize("place", mk.TENSOR_PLACES)
def test_every_place_a_tensor_can_sit_is_checked(workdir, tmp_path, capsys, place):
    name, where = WHERE[place]
    tensor = re.escape(f"the model's tensor '{name}' ({where}) keeps its data in the external file ")
    model, _ = mk.external_data_model(upscaler(), "secret.txt", place)
    with pytest.raises(ValueError, match="^" + tensor + "'secret.txt': a model given as bytes"):
        OnnxUpscaler(model_bytes=model)
    path, engine = tmp_path / "model.onnx", tmp_path / "model.engine"
    path.write_bytes(mk.external_data_model(upscaler(), str(workdir / "secret.txt"), place)[0])
    for reader in FILE_READERS.values():
        with pytest.raises(ValueError, match=tensor + ".*model's own folder"):
            reader(str(path), str(engine))
    assert not engine.exists()
    assert SECRET.decode() not in capsys.readouterr().out


@pytest.mark.parametrize("depth, refusal", [
    (30, r"tensor 'deep' \(initializer of graph 'g0'\) keeps its data in the external file 'secret.txt'"),
    (5000, "the model is not an ONNX model"),  # deeper than protobuf parses
])
def test_deeply_nested_models_are_refused_cleanly(depth, refusal):
    onnx = mk.onnx
    deep = mk._external_tensor(onnx.TensorProto(name="deep", data_type=onnx.TensorProto.FLOAT), "secret.txt")
    graph = onnx.GraphProto(name="g0", initializer=[deep]).SerializeToString()
    for level in range(depth):  # graph -> node "If" -> attribute "then_branch" -> graph
        branch = onnx.AttributeProto(name="then_branch", type=onnx.AttributeProto.GRAPH).SerializeToString()
        branch += mk.length_delimited(6, graph)
        node = onnx.NodeProto(op_type="If").SerializeToString() + mk.length_delimited(5, branch)
        graph = onnx.GraphProto(name=f"g{level + 1}").SerializeToString() + mk.length_delimited(1, node)
    model = onnx.ModelProto(ir_version=8).SerializeToString() + mk.length_delimited(7, graph)
    with pytest.raises(ValueError, match=refusal):
        OnnxUpscaler(model_bytes=model)


@pytest.mark.parametrize("place", mk.EMPTY_MESSAGE_PLACES)
def test_checking_a_model_of_many_empty_messages_costs_little_beside_onnx_runtimes_load(place):
    model = mk.many_empty_messages(place, 300_000)

    def seconds(load):
        start = time.perf_counter()
        try:
            load()
        except Exception:  # ONNX Runtime refuses these models
            pass
        return time.perf_counter() - start

    package, runtime = [], []
    for _ in range(3):  # in turns: both see the same machine
        package.append(seconds(lambda: OnnxUpscaler(model_bytes=model)))
        runtime.append(seconds(lambda: mk.ort.InferenceSession(model, providers=["CPUExecutionProvider"])))
    # The load through the package is the check and ONNX Runtime's load.
    assert statistics.median(package) < 3 * statistics.median(runtime)


# ---- bytes that are not an ONNX model --------------------------------------------------------

# Bytes ONNX Runtime would load (or try to) that are no ONNX model: (the bytes
# made from a clean model and a folder, what the refusal says).
NOT_ONNX = {
    "ONNX Runtime's format": (mk.ort_format_model, "the model is in ONNX Runtime's own format"),
    # Parses as an ONNX model, but ONNX Runtime would read it in its own format.
    "ONNX Runtime's identifier": (lambda clean, folder: b"\x08\x08\x12\x04ORTM" + clean,
                                  "the model is in ONNX Runtime's own format"),
    "junk": (lambda clean, folder: b"\xff\x00 not a model", "the model is not an ONNX model"),
}


@pytest.mark.parametrize("case", sorted(NOT_ONNX))
@pytest.mark.parametrize("runner", sorted(BYTES_RUNNERS))
def test_model_bytes_that_are_not_an_onnx_model_are_refused(tmp_path, capsys, runner, case):
    make, clean_model, in_engine = BYTES_RUNNERS[runner]
    clean = clean_model()
    bytes_of, why = NOT_ONNX[case]
    model = bytes_of(clean, tmp_path)
    if in_engine:  # the stand-in's runtime gives no engine and logs why; the runner raises
        with pytest.raises(RuntimeError, match="^Failed to deserialize the TensorRT engine$"):
            make(mk.reframe_engine(mk.build_engine(clean), model))
        assert "[TRT] [E] deserialize_cuda_engine: ValueError: " + why in capsys.readouterr().err
    else:
        with pytest.raises(ValueError, match="^" + re.escape(why)):
            make(model)


# ---- model files with their weights beside them -------------------------------------------

# Runners given a model file: (runner, clean model, the network's feed).
FILE_RUNNERS = {
    "OnnxUpscaler": (lambda p: OnnxUpscaler(model_path=p), upscaler,
                     lambda: {"input": np.linspace(0, 1, 48, dtype=np.float32).reshape(1, 3, 4, 4)}),
    "FaceSwap": (lambda p: FaceSwap(model_path=p, device="cpu"), facenets.swap_model,
                 lambda: {"target": np.full((1, 3, 128, 128), 0.25, np.float32),
                          "source": np.linspace(-1, 1, 512, dtype=np.float32)[None]}),
    "GFPGAN": (lambda p: GFPGAN(p, providers=["CPUExecutionProvider"]), facenets.restorer_model,
               lambda: {"input": np.full((1, 3, 512, 512), 0.5, np.float32)}),
}


def model_folder(tmp_path, clean, location, place="initializer"):
    """A folder holding model.onnx, whose first initializer lies in `location`
    (written there when it is inside the folder)."""
    folder = tmp_path / "models"
    folder.mkdir(exist_ok=True)
    model, data = mk.external_data_model(clean, location, place)
    target = folder / location
    if not os.path.isabs(location) and ".." not in location:
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    (folder / "model.onnx").write_bytes(model)
    return folder


@pytest.mark.parametrize("place", mk.EXTERNAL_PLACES)
@pytest.mark.parametrize("location", ["w.bin", "weights/w.bin"])
@pytest.mark.parametrize("runner", sorted(FILE_RUNNERS))
def test_model_files_read_external_data_from_their_own_folder(workdir, tmp_path, capsys, runner, location, place):
    make, clean_model, feed = FILE_RUNNERS[runner]
    clean = clean_model()
    (workdir / "weights").mkdir()
    (workdir / "weights" / "w.bin").write_bytes(SECRET)  # decoys where the working directory would lead
    folder = model_folder(tmp_path, clean, location, place)
    session = make(str(folder / "model.onnx")).session
    expected = mk.run_onnx(clean, feed())
    for got, want in zip(session.run(None, feed()), expected):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def reached_through_a_symlink(tmp_path, clean):
    """The path "other/sub/../model.onnx" of a model whose first initializer
    lies in "secret" beside it. other/sub leads to models/a, so the path opens
    models/model.onnx (the kernel resolves ".." after the symlink), while
    other/secret holds other values of the same size."""
    folder = model_folder(tmp_path, clean, "secret")
    (folder / "a").mkdir()
    other = tmp_path / "other"
    other.mkdir()
    (other / "sub").symlink_to(folder / "a")
    (other / "secret").write_bytes(b"\x42" * (folder / "secret").stat().st_size)
    return str(other / "sub" / ".." / "model.onnx")


@pytest.mark.parametrize("runner", sorted(FILE_RUNNERS))
def test_external_data_is_read_from_the_real_folder_of_the_file_opened(tmp_path, capsys, runner):
    make, clean_model, feed = FILE_RUNNERS[runner]
    clean = clean_model()
    session = make(reached_through_a_symlink(tmp_path, clean)).session
    for got, want in zip(session.run(None, feed()), mk.run_onnx(clean, feed())):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_onnx_tools_read_external_data_from_the_real_folder_of_the_file_opened(tmp_path, capsys):
    clean = mk.upscaler_model(height=4, width=4)
    engine = str(tmp_path / "model.engine")
    convert.onnx_to_trt_fixed_shape(reached_through_a_symlink(tmp_path, clean), engine, fixed_shape=(1, 3, 4, 4))
    frame = np.linspace(0, 1, 48, dtype=np.float32).reshape(4, 4, 3)
    np.testing.assert_allclose(TrtUpscaler(model_path=engine).get(frame), mk.upscale_reference(clean, frame),
                               rtol=1e-5, atol=1e-6)


# The engine builders, each given a model path and the engine's path.
BUILDERS = {
    "onnx_to_trt_fixed_shape": lambda p, out: convert.onnx_to_trt_fixed_shape(p, out, fixed_shape=(1, 3, 4, 4)),
    "onnx_to_trt_dynamic_shape": lambda p, out: convert.onnx_to_trt_dynamic_shape(p, out),
    "onnx_to_trt dynamic": lambda p, out: convert.onnx_to_trt(p, out),
}


@pytest.mark.parametrize("builder", sorted(BUILDERS))
@pytest.mark.parametrize("location", ["w.bin", "weights/w.bin"])
def test_onnx_tools_read_external_data_from_the_models_folder(workdir, tmp_path, capsys, location, builder):
    clean = mk.upscaler_model(height=4, width=4)
    (workdir / "weights").mkdir()
    (workdir / "weights" / "w.bin").write_bytes(SECRET)
    path = str(model_folder(tmp_path, clean, location) / "model.onnx")
    convert.check_onnx_model(path)
    assert "✅ Valid ONNX model found at: " + path in capsys.readouterr().out
    engine = str(tmp_path / "model.engine")
    BUILDERS[builder](path, engine)
    frame = np.linspace(0, 1, 48, dtype=np.float32).reshape(4, 4, 3)
    np.testing.assert_allclose(TrtUpscaler(model_path=engine).get(frame), mk.upscale_reference(clean, frame),
                               rtol=1e-5, atol=1e-6)


def saved_with_external_data(folder, model, one_file=True):
    """model.onnx in `folder` as onnx.save writes it with the data of every
    tensor beside it: in the one file weights.bin (each at its offset and
    length), or in a file of its own for each tensor."""
    folder.mkdir(exist_ok=True)
    path = folder / "model.onnx"
    onnx.save(onnx.ModelProto.FromString(model), path, save_as_external_data=True, all_tensors_to_one_file=one_file,
              location="weights.bin" if one_file else None, size_threshold=0)
    return path


def test_the_dynamic_builder_takes_models_saved_with_external_data(tmp_path, capsys):
    clean = mk.upscaler_model(height=16, width=24)
    path = saved_with_external_data(tmp_path / "models", clean)
    engine = str(tmp_path / "model.engine")
    convert.onnx_to_trt_dynamic_shape(str(path), engine)
    frame = np.linspace(0, 1, 16 * 24 * 3, dtype=np.float32).reshape(16, 24, 3)
    np.testing.assert_allclose(TrtUpscaler(model_path=engine).get(frame), mk.upscale_reference(clean, frame),
                               rtol=1e-5, atol=1e-6)


def test_gfpgan_gives_what_the_model_with_its_data_inlined_gives(tmp_path, rng):
    clean = facenets.restorer_model()
    path = saved_with_external_data(tmp_path / "models", clean)
    assert len(onnx.load(path, load_external_data=False).graph.initializer[0].raw_data) == 0
    image = rng.random((300, 200, 3), dtype=np.float32)
    from_file = GFPGAN(str(path), providers=["CPUExecutionProvider"]).get(image)
    np.testing.assert_array_equal(from_file, GFPGAN(clean, providers=["CPUExecutionProvider"]).get(image))


# ---- every model file opened once; sessions given bytes ------------------------------------

_opened = None  # the list the audit hook adds each path opened to, while a test records


def _record_opens(event, args):
    if event == "open" and _opened is not None and isinstance(args[0], (str, bytes, os.PathLike)):
        _opened.append(os.path.realpath(args[0]))


sys.addaudithook(_record_opens)  # hooks cannot be removed; it records only inside recorded_opens


@pytest.fixture
def recorded_opens():
    """The resolved path of every file the interpreter opens (os.open, open)
    during the test."""
    global _opened
    _opened = []
    yield _opened
    _opened = None


@pytest.fixture
def session_models(monkeypatch):
    """What each ONNX Runtime session is built from: (model, sess_options)."""
    received = []

    class Recording(onnxruntime.InferenceSession):
        def __init__(self, model, *args, **kw):
            received.append((model, kw.get("sess_options")))
            super().__init__(model, *args, **kw)

    monkeypatch.setattr(onnxruntime, "InferenceSession", Recording)
    return received


FOLDER_ENTRY = "session.model_external_initializers_file_folder_path"

# Readers of an ONNX model file with external data: (call with the path, the
# engine's path and the caller's SessionOptions; the clean model; whether the
# package reads the data file itself: ONNX Runtime reads it by name for the
# runners that hand it the model's folder, and so does the onnx library for
# the model check).
OPENING_READERS = {
    "GFPGAN": (lambda p, out, options: GFPGAN(p, providers=["CPUExecutionProvider"], sess_options=options),
               facenets.restorer_model, True),
    "OnnxUpscaler": (lambda p, out, options: OnnxUpscaler(model_path=p), upscaler, False),
    "FaceSwap": (lambda p, out, options: FaceSwap(model_path=p, device="cpu"), facenets.swap_model, False),
    "check_onnx_model": (lambda p, out, options: convert.check_onnx_model(p), upscaler, False),
    **{name: (lambda p, out, options, build=build: build(p, out), upscaler, True)
       for name, build in BUILDERS.items()},
}


@pytest.mark.parametrize("reader", sorted(OPENING_READERS))
def test_model_files_are_opened_once_and_sessions_get_bytes(tmp_path, capsys, recorded_opens, session_models,
                                                            reader):
    call, clean_model, reads_data = OPENING_READERS[reader]
    folder = model_folder(tmp_path, clean_model(), "w.bin")
    path, data = os.path.realpath(folder / "model.onnx"), os.path.realpath(folder / "w.bin")
    options = onnxruntime.SessionOptions()
    recorded_opens.clear()
    call(path, str(tmp_path / "model.engine"), options)
    assert recorded_opens.count(path) == 1
    if reads_data:
        assert recorded_opens.count(data) == 1
    assert all(type(model) is bytes for model, _ in session_models)
    if reader == "GFPGAN":  # the caller's options reach the session as they are
        assert [given for _, given in session_models] == [options]
        with pytest.raises(RuntimeError, match="does not have configuration"):
            options.get_session_config_entry(FOLDER_ENTRY)


# Data files that cannot be read when the model is read (made so after the
# model's check): the error the reader gives.
UNREADABLE_DATA = {
    "missing": (FileNotFoundError, "No such file or directory"),
    "FIFO": (ValueError, "is a FIFO, not a regular file"),
    "directory": (ValueError, "is a directory, not a regular file"),
    "no permission": (PermissionError, "Permission denied"),
    "shorter than claimed": (ValueError, r"claims \d+ bytes from offset \d+ but the file holds 10 bytes"),
}


@pytest.mark.parametrize("kind", sorted(UNREADABLE_DATA))
@pytest.mark.parametrize("reader", ["GFPGAN"] + sorted(BUILDERS))
def test_external_data_that_cannot_be_read_gives_the_packages_error(tmp_path, capsys, monkeypatch, session_models,
                                                                   reader, kind):
    if kind == "no permission" and os.geteuid() == 0:
        pytest.skip("root reads files whatever their permissions")
    call = OPENING_READERS[reader][0]
    path = saved_with_external_data(tmp_path / "models", upscaler())
    data = path.parent / "weights.bin"
    data.unlink()
    if kind == "FIFO":
        os.mkfifo(data)
    elif kind == "directory":
        data.mkdir()
    elif kind == "no permission":
        data.write_bytes(b"\0" * 4096)
        data.chmod(0)
    elif kind == "shorter than claimed":
        data.write_bytes(b"\0" * 10)
    # The model's check finds a regular file there, as it would before a swap.
    monkeypatch.setattr(os.path, "isfile", lambda p: True)
    error, message = UNREADABLE_DATA[kind]
    engine = tmp_path / "model.engine"
    with capkit.deadline(30), pytest.raises(error, match=message):
        call(str(path), str(engine), None)
    assert session_models == [] and not engine.exists()


MIB = 1 << 20


def claimed_many_times(folder, count, naming):
    """model.onnx in `folder`: the upscaler with `count` initializers more,
    each claiming the whole of the one 1 MiB data file w.bin, named as
    `naming` says: by one name, by a spelling each ("./w.bin", "././w.bin",
    ...) or through a hard link each."""
    folder.mkdir()
    (folder / "w.bin").write_bytes(bytes(MIB))
    proto = onnx.ModelProto.FromString(upscaler())
    for i in range(count):
        location = {"one name": "w.bin", "a spelling each": "./" * i + "w.bin", "a hard link each": f"w{i}.bin"}[naming]
        if naming == "a hard link each":
            os.link(folder / "w.bin", folder / location)
        tensor = onnx.TensorProto(name=f"shared{i}", data_type=onnx.TensorProto.FLOAT, dims=[MIB // 4])
        proto.graph.initializer.append(mk._external_tensor(tensor, location))
    path = folder / "model.onnx"
    path.write_bytes(proto.SerializeToString())
    return path


@pytest.mark.parametrize("count, naming", [(400, "one name"), (1000, "one name"), (400, "a spelling each"),
                                           (400, "a hard link each")])
@pytest.mark.parametrize("reader", ["GFPGAN"] + sorted(BUILDERS))
def test_external_data_claimed_many_times_is_refused_before_it_is_copied(tmp_path, capsys, reader, count, naming):
    path = claimed_many_times(tmp_path / "models", count, naming)
    engine = tmp_path / "model.engine"
    with capkit.deadline(120):
        outcome, growth = capkit.capped(lambda: OPENING_READERS[reader][0](str(path), str(engine), None))
    assert outcome[0] == "ValueError" and outcome[1].startswith(
        f"the model's external data claims {count * MIB} bytes in all, more than the {MIB} bytes of the data "
        "files it names"), outcome
    assert growth < 64 * MIB
    assert not engine.exists()


def test_the_onnx_report_brings_in_external_data_claimed_many_times_as_the_readers_do(tmp_path, capsys):
    path = claimed_many_times(tmp_path / "models", 400, "one name")
    with capkit.deadline(120):
        outcome, growth = capkit.capped(lambda: convert.check_onnx_model(str(path)))
    assert outcome[0] == "RuntimeError" and outcome[2] == "ValueError", outcome
    assert outcome[1].startswith(f"Failed to load ONNX model: the model's external data claims {400 * MIB} bytes")
    assert growth < 64 * MIB


def weighty_model(shape, tensors):
    """A model taking and giving float32 arrays of `shape`: the input plus its
    mean times the sum of the means of `tensors` weight tensors of 4 MiB (each
    of another mean). It computes with every weight, cheaply, and none can be
    folded away."""
    rng = np.random.default_rng(5)
    weights = {f"w{i}": (rng.standard_normal(MIB) + i).astype(np.float32) for i in range(tensors)}
    nodes = [onnx.helper.make_node("ReduceMean", ["input"], ["mean"], keepdims=0)]
    for i in range(tensors):
        nodes += [onnx.helper.make_node("Mul", [f"w{i}", "mean"], [f"scaled{i}"]),
                  onnx.helper.make_node("ReduceMean", [f"scaled{i}"], [f"part{i}"], keepdims=0)]
    nodes += [onnx.helper.make_node("Sum", [f"part{i}" for i in range(tensors)], ["shift"]),
              onnx.helper.make_node("Add", ["input", "shift"], ["output"])]
    return mk.make_model(nodes, [("input", np.float32, shape)], [("output", np.float32, shape)], weights)


@pytest.mark.parametrize("one_file", [True, False], ids=["one file", "a file per tensor"])
@pytest.mark.parametrize("reader", ["GFPGAN"] + sorted(BUILDERS))
def test_models_saved_with_external_data_load_within_three_times_their_size(tmp_path, capsys, reader, one_file):
    restorer = reader == "GFPGAN"
    clean = weighty_model([1, 3, 512, 512] if restorer else [1, 3, 4, 4], 8)
    path = saved_with_external_data(tmp_path / "models", clean, one_file)
    size = sum(f.stat().st_size for f in path.parent.iterdir())
    engine = tmp_path / "model.engine"
    face = np.linspace(0, 1, 64 * 48 * 3, dtype=np.float32).reshape(64, 48, 3)

    def load():
        made = OPENING_READERS[reader][0](str(path), str(engine), None)
        return made.get(face) if restorer else None

    outcome, growth = capkit.capped(load)
    assert outcome[0] == "ok", outcome
    assert growth < 3 * size + 64 * MIB
    if restorer:
        np.testing.assert_array_equal(outcome[1], GFPGAN(clean, providers=["CPUExecutionProvider"]).get(face))
    else:
        frame = np.linspace(0, 1, 48, dtype=np.float32).reshape(4, 4, 3)
        np.testing.assert_allclose(TrtUpscaler(model_path=str(engine)).get(frame),
                                   mk.upscale_reference(clean, frame), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("runner", sorted(FILE_RUNNERS))
def test_model_files_in_onnx_runtimes_format_are_refused(tmp_path, runner):
    make, clean_model, _ = FILE_RUNNERS[runner]
    path = tmp_path / "model.ort"
    path.write_bytes(mk.ort_format_model(clean_model(), tmp_path))
    with pytest.raises(ValueError, match="^the model is in ONNX Runtime's own format"):
        make(str(path))


def leaving_folder(tmp_path, workdir, how):
    """The location of a data file outside the model folder, reached in the way `how` says."""
    folder = tmp_path / "models"
    folder.mkdir(exist_ok=True)
    secret = str(workdir / "secret.txt")
    if how == "absolute":
        return secret
    if how == "parent":
        return "../work/secret.txt"
    if how == "down and up":
        (folder / "sub").mkdir()
        return "sub/../../work/secret.txt"
    if how == "symlink":
        (folder / "link.bin").symlink_to(secret)
        return "link.bin"
    if how == "symlinked folder":
        (folder / "outside").symlink_to(workdir, target_is_directory=True)
        return "outside/secret.txt"
    if how == "missing":
        return "nothing-here.bin"
    if how == "directory":
        (folder / "sub").mkdir()
        return "sub"
    if how == "no location":
        return ""
    if how == "memory address":
        return "*/_ORT_MEM_ADDR_/*"
    if how == "not utf-8":  # the marker becomes NOT_UTF8 in the serialized model
        os.symlink(secret.encode(), os.path.join(os.fsencode(folder), NOT_UTF8))
        return UTF8_MARKER
    raise ValueError(how)


UTF8_MARKER, NOT_UTF8 = "\x01\x02\x03", b"\xff\xfe\xfd"


LEAVING = ["absolute", "parent", "down and up", "symlink", "symlinked folder", "missing", "directory",
           "no location", "memory address", "not utf-8"]

# Readers of a model file: the runners and the model tools that read ONNX files.
FILE_READERS = {
    "OnnxUpscaler": lambda p, out: OnnxUpscaler(model_path=p),
    "FaceSwap": lambda p, out: FaceSwap(model_path=p, device="cpu"),
    "GFPGAN": lambda p, out: GFPGAN(p, providers=["CPUExecutionProvider"]),
    "check_onnx_model": lambda p, out: convert.check_onnx_model(p),
    "onnx_to_trt_fixed_shape": lambda p, out: convert.onnx_to_trt_fixed_shape(p, out, fixed_shape=(1, 3, 4, 4)),
    "onnx_to_trt": lambda p, out: convert.onnx_to_trt(p, out, input_shape=(1, 3, 4, 4)),
    "onnx_to_trt_dynamic_shape": lambda p, out: convert.onnx_to_trt_dynamic_shape(p, out),
    "onnx_to_trt dynamic": lambda p, out: convert.onnx_to_trt(p, out),
}


@pytest.mark.parametrize("how", LEAVING)
@pytest.mark.parametrize("reader", sorted(FILE_READERS))
def test_model_files_read_no_external_data_outside_their_folder(workdir, tmp_path, capsys, reader, how):
    location = leaving_folder(tmp_path, workdir, how)
    model, _ = mk.external_data_model(upscaler(), location)
    path = tmp_path / "models" / "model.onnx"
    path.write_bytes(model.replace(UTF8_MARKER.encode(), NOT_UTF8))
    engine = tmp_path / "model.engine"
    with pytest.raises(ValueError, match="tensor 'w'.*external file .*model's own folder"):
        FILE_READERS[reader](str(path), str(engine))
    assert not engine.exists()
    assert SECRET.decode() not in capsys.readouterr().out


# ---- model paths that name no regular file ---------------------------------------------------


@pytest.fixture
def fifo(tmp_path):
    """A FIFO. A helper thread keeps opening it for writing and writes junk, so
    a reader that opened it does not block for ever (it gets junk instead)."""
    path = tmp_path / "model.fifo"
    os.mkfifo(path)
    done = threading.Event()

    def unblock():
        while not done.wait(0.05):
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                continue
            try:
                os.write(fd, b"junk")
            except OSError:
                pass
            os.close(fd)

    writer = threading.Thread(target=unblock, daemon=True)
    writer.start()
    yield path
    done.set()
    writer.join()


# Everything that takes a model path: the runners and every model tool.
PATH_READERS = {
    "TrtUpscaler": lambda p, out: TrtUpscaler(model_path=p),
    "TrtFaceDetection": lambda p, out: TrtFaceDetection(model_path=p),
    "TrtFaceEmbedding": lambda p, out: TrtFaceEmbedding(model_path=p),
    "TrtFaceSwap": lambda p, out: TrtFaceSwap(model_path=p),
    "OnnxUpscaler": lambda p, out: OnnxUpscaler(model_path=p),
    "TorchUpscaler": lambda p, out: TorchUpscaler(model_path=p, device="cpu"),
    "FaceSwap": lambda p, out: FaceSwap(model_path=p, device="cpu"),
    "GFPGAN": lambda p, out: GFPGAN(p),
    "check_torch_model": lambda p, out: convert.check_torch_model(p),
    "check_onnx_model": lambda p, out: convert.check_onnx_model(p),
    "torch_to_onnx": lambda p, out: convert.torch_to_onnx(p, out, device="cpu"),
    "onnx_to_trt_dynamic_shape": lambda p, out: convert.onnx_to_trt_dynamic_shape(p, out),
    "onnx_to_trt_fixed_shape": lambda p, out: convert.onnx_to_trt_fixed_shape(p, out),
    "onnx_to_trt": lambda p, out: convert.onnx_to_trt(p, out),
}

NOT_FILES = {
    "FIFO": "a FIFO",
    "FIFO without a writer": "a FIFO",
    "/dev/zero": "a character device",
    "directory": "a directory",
}


@pytest.mark.parametrize("kind", sorted(NOT_FILES))
@pytest.mark.parametrize("reader", sorted(PATH_READERS))
def test_model_paths_name_regular_files(request, tmp_path, capsys, reader, kind):
    path = {"FIFO": lambda: request.getfixturevalue("fifo"), "/dev/zero": lambda: pathlib.Path("/dev/zero"),
            "FIFO without a writer": lambda: silent_fifo(tmp_path), "directory": lambda: tmp_path}[kind]()
    with capkit.deadline(30), pytest.raises(ValueError, match=f"'{path}' is {NOT_FILES[kind]}, not a regular file"):
        PATH_READERS[reader](str(path), str(tmp_path / "out"))


def silent_fifo(tmp_path):
    """A FIFO that nothing writes to: opening it to read blocks unless the open does not wait."""
    path = tmp_path / "silent.fifo"
    os.mkfifo(path)
    return path


# ---- model paths that report no size, or a size they do not hold ------------------------------

# The extension each reader expects of its files.
EXTENSIONS = {"TrtUpscaler": ".engine", "TrtFaceDetection": ".engine", "TrtFaceEmbedding": ".engine",
              "TrtFaceSwap": ".engine", "TorchUpscaler": ".pth", "check_torch_model": ".pth", "torch_to_onnx": ".pth"}

# A regular file by stat that reports a size of 0 and reads as text. It ends,
# so that a reader that reads it regardless fails here instead of hanging as
# it would on a file that never ends (/proc/kmsg).
PROC_FILE = "/proc/self/status"


@pytest.mark.parametrize("kind", ["file under /proc", "symlink to it", "empty file"])
@pytest.mark.parametrize("reader", sorted(PATH_READERS))
def test_model_paths_name_files_of_non_zero_size(tmp_path, capsys, reader, kind):
    path = tmp_path / ("model" + EXTENSIONS.get(reader, ".onnx"))
    if kind == "file under /proc":
        path = pathlib.Path(PROC_FILE)
    elif kind == "symlink to it":
        path.symlink_to(PROC_FILE)
    else:
        path.write_bytes(b"")
    with pytest.raises(ValueError, match=f"'{path}' reports a size of 0"):
        PATH_READERS[reader](str(path), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


# A regular file by stat that reports 4096 bytes and holds fewer.
SYS_FILE = "/sys/devices/system/cpu/online"


@pytest.mark.skipif(not os.path.isfile(SYS_FILE) or os.path.getsize(SYS_FILE) == 0,
                    reason="no file under /sys that reports a size")
@pytest.mark.parametrize("reader", sorted(PATH_READERS))
def test_model_files_hold_the_size_they_report(tmp_path, capsys, reader):
    path = tmp_path / ("model" + EXTENSIONS.get(reader, ".onnx"))
    path.symlink_to(SYS_FILE)
    size = os.path.getsize(SYS_FILE)
    # The checkpoint report reads the file before the report, in the one open
    # that checks it is a regular file: its ValueError passes as it is.
    with pytest.raises(ValueError, match=rf"'{path}' ended after \d+ of the {size} bytes its size reports"):
        PATH_READERS[reader](str(path), str(tmp_path / "out"))
