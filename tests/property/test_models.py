"""Untrusted models: ONNX models whose tensors keep their data in external
files, in any place a model can hold a tensor and under any location. Given
as bytes or carried in an engine container they are refused with ValueError;
read from a file they load only when the data lies beside the file, and are
refused otherwise. Nothing outside the model's folder is read."""
import functools
import os

import numpy as np
import onnx
import pytest
from hypothesis import given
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
