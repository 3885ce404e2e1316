"""Peak memory of bringing a model's external data into it: GFPGAN's
construction and each engine builder, given a model file whose weights lie in
files beside it.

Honest models: a chain of 4 MiB matrix products (--megabytes MiB of weights in
all) saved by onnx.save with its external data in one file and in a file per
tensor. For each reader and layout, the growth of the resident size at its
peak in a fresh interpreter (after the imports), against the model with its
data files; the bound is three times their size and 64 MB. Each result is
checked against the model run with its data inlined: GFPGAN's restored face
against GFPGAN given the model's bytes, each engine against ONNX Runtime.

Hostile models: N initializers that each claim the whole of one 1 MiB data
file: the refusal each reader gives and what it cost, under a cap of 4 GiB
of address space."""
import argparse
import contextlib
import io
import pathlib
import sys
import tempfile
import warnings

import numpy as np
import onnx
from onnx import helper

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
import capkit  # noqa: E402
import modelkit as mk  # noqa: E402

MIB = 1 << 20
# What a hostile model's reader may take (address space) before it fails.
HOSTILE_CAP = 4 * (1 << 30)
SIDE = 1024  # the matrices are SIDE x SIDE float32: 4 MiB each

# Each reader: (the input shape of its model, the import, the call on `path`
# and the engine's path `out`), as Python source.
READERS = {
    "GFPGAN": ([1, 3, 512, 512], "from quorvel.face.enhancer import GFPGAN",
               "GFPGAN(path, providers=['CPUExecutionProvider'])"),
    "onnx_to_trt_fixed_shape": ([1, 3, 32, 32], "from quorvel.upscale import convert",
                                "convert.onnx_to_trt_fixed_shape(path, out, fixed_shape=(1, 3, 32, 32))"),
    "onnx_to_trt_dynamic_shape": ([1, 3, 32, 32], "from quorvel.upscale import convert",
                                  "convert.onnx_to_trt_dynamic_shape(path, out)"),
    "onnx_to_trt": ([1, 3, 32, 32], "from quorvel.upscale import convert", "convert.onnx_to_trt(path, out)"),
}


def chain_model(shape, megabytes):
    """A model of `shape` in and out: the input as rows of SIDE values through
    one SIDE x SIDE matrix product after another (near the identity), enough
    of them for `megabytes` of weights."""
    rng = np.random.default_rng(0)
    count = max(1, megabytes * MIB // (SIDE * SIDE * 4))
    rows = int(np.prod(shape)) // SIDE
    weights = {f"w{i}": (np.eye(SIDE) + rng.standard_normal((SIDE, SIDE)) * 0.01).astype(np.float32)
               for i in range(count)}
    weights["rows"], weights["back"] = np.array([rows, SIDE], np.int64), np.array(shape, np.int64)
    nodes = [helper.make_node("Reshape", ["input", "rows"], ["h0"])]
    nodes += [helper.make_node("MatMul", [f"h{i}", f"w{i}"], [f"h{i + 1}"]) for i in range(count)]
    nodes.append(helper.make_node("Reshape", [f"h{count}", "back"], ["output"]))
    return mk.make_model(nodes, [("input", np.float32, shape)], [("output", np.float32, shape)], weights)


def saved(folder, model, one_file):
    folder.mkdir(parents=True)
    path = folder / "model.onnx"
    onnx.save(onnx.ModelProto.FromString(model), path, save_as_external_data=True, all_tensors_to_one_file=one_file,
              location="weights.bin" if one_file else None, size_threshold=0)
    return path


def measured(reader, path, out, cap=16 * capkit.GIB):
    """The reader's call on `path` in a fresh interpreter whose address space
    may grow by `cap` bytes: (error, message, peak growth)."""
    _, imports, call = READERS[reader]
    code = f"with contextlib.redirect_stdout(io.StringIO()):\n    {call}\n"
    imports = f"import contextlib, io, onnx, onnxruntime\n{imports}\npath, out = {str(path)!r}, {str(out)!r}\n"
    result = capkit.run_capped(code, imports, over=cap, timeout=600)
    return result["error"], result["message"], result["peak"]


def same_result(reader, path, out, clean):
    """Whether what the reader made from `path` gives what the model does."""
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        if reader == "GFPGAN":
            from quorvel.face.enhancer import GFPGAN

            face = np.linspace(0, 1, 96 * 80 * 3, dtype=np.float32).reshape(96, 80, 3)
            got = GFPGAN(str(path), providers=["CPUExecutionProvider"]).get(face)
            return np.array_equal(got, GFPGAN(clean, providers=["CPUExecutionProvider"]).get(face))
        from quorvel.upscale.core.trt import TrtUpscaler

        frame = np.linspace(0, 1, 32 * 32 * 3, dtype=np.float32).reshape(32, 32, 3)
        got = TrtUpscaler(model_path=str(out)).get(frame)
        return np.allclose(got, mk.upscale_reference(clean, frame), rtol=1e-5, atol=1e-6)


def honest_table(folder, megabytes, readers):
    print(f"{'reader':<26} {'layout':<14} {'MB':>7} {'peak MB':>8} {'x size':>7} {'bound MB':>8} "
          f"{'within':>6} {'same':>5}")
    for reader in readers:
        shape = READERS[reader][0]
        clean = chain_model(shape, megabytes)
        for one_file in (True, False):
            layout = "one file" if one_file else "file a tensor"
            path = saved(folder / f"{reader}-{layout.replace(' ', '-')}", clean, one_file)
            size = sum(f.stat().st_size for f in path.parent.iterdir())
            out = path.parent / "model.engine"
            error, message, peak = measured(reader, path, out)
            if error:
                print(f"{reader:<26} {layout:<14} {error}: {message[:200]}")
                continue
            bound = 3 * size + 64e6
            same = same_result(reader, path, out, clean)
            print(f"{reader:<26} {layout:<14} {size / 1e6:>7.1f} {peak / 1e6:>8.1f} {peak / size:>7.2f} "
                  f"{bound / 1e6:>8.1f} {'yes' if peak < bound else 'NO':>6} {'yes' if same else 'NO':>5}",
                  flush=True)


def claimed_many_times(folder, count):
    """model.onnx in `folder`: a small upscaler with `count` initializers
    more, each claiming the whole of the 1 MiB data file w.bin."""
    folder.mkdir(parents=True)
    (folder / "w.bin").write_bytes(bytes(MIB))
    proto = onnx.ModelProto.FromString(mk.upscaler_model(height=4, width=4))
    for i in range(count):
        tensor = onnx.TensorProto(name=f"shared{i}", data_type=onnx.TensorProto.FLOAT, dims=[MIB // 4])
        tensor.data_location = onnx.TensorProto.EXTERNAL
        entry = tensor.external_data.add()
        entry.key, entry.value = "location", "w.bin"
        proto.graph.initializer.append(tensor)
    path = folder / "model.onnx"
    path.write_bytes(proto.SerializeToString())
    return path


def hostile_table(folder, readers):
    print(f"\n{'reader':<26} {'claims':>6} {'model KB':>8} {'peak MB':>8}  outcome")
    for count in (400, 1000):
        path = claimed_many_times(folder / f"claims-{count}", count)
        for reader in readers:
            error, message, peak = measured(reader, path, path.parent / "model.engine", HOSTILE_CAP)
            peak_text = f"{peak / 1e6:8.1f}" if peak is not None else "       -"
            print(f"{reader:<26} {count:>6} {path.stat().st_size / 1e3:>8.1f} {peak_text}  {error}: "
                  f"{message[:100]}", flush=True)


def main(argv=()):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=int, default=100, help="MiB of weights in the honest models (100)")
    parser.add_argument("--only", choices=("honest", "hostile"))
    parser.add_argument("readers", nargs="*", help="the readers to measure (all)")
    args = parser.parse_args(list(argv))
    readers = args.readers or list(READERS)
    with tempfile.TemporaryDirectory() as folder:
        if args.only != "hostile":
            honest_table(pathlib.Path(folder), args.megabytes, readers)
        if args.only != "honest":
            hostile_table(pathlib.Path(folder), readers)


if __name__ == "__main__":
    main(sys.argv[1:])
