"""The memory budget of building a network from a checkpoint, on the networks
users load, and what a load through the package costs against spandrel's own.

Budget table: every network of tests/publishedkit.py (spandrel's classes at
their published configurations, seeded weights) saved in float32, float16
and bfloat16. For each, the most bytes the budget counted at once while the
network was built and its weights loaded, over the checkpoint's bytes (`.pth`
through TorchUpscaler, `.safetensors` through check_torch_model), and the
share of the budget that peak takes. With --all-roads every file is also
loaded bare and in each wrapper (params_ema, params, state_dict, `module.`)
by every road that reads its format: TorchUpscaler by path and by bytes and
check_torch_model for `.pth`, check_torch_model for `.safetensors`. Each
network runs in a child process of its own (--jobs of them at once).

Load cost: TorchUpscaler(model_path=..., device="cpu") against spandrel's own
load of the same file (torch.load(weights_only=True), then
ModelLoader().load_from_state_dict), each timed in a fresh interpreter, the
two sides in turns; medians of --repeat runs."""
import argparse
import concurrent.futures
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

TESTS = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.insert(0, str(TESTS))
import publishedkit as pk  # noqa: E402

DTYPES = ("float32", "float16", "bfloat16")

# Runs in a child: one network, every dtype; prints one JSON line per dtype.
MEASURE = """
import json, pathlib, sys, tempfile, warnings
warnings.filterwarnings("ignore")
sys.path.insert(0, {tests!r})
import torch
import publishedkit as pk
from spandrel import ModelLoader
from torch.utils._python_dispatch import _get_current_dispatch_mode
from quorvel.upscale import convert
from quorvel.upscale.core import torch as torch_mod
from quorvel.upscale.core.torch import TorchUpscaler

convert.ex_arch.install(ignore_duplicates=True)
peaks = []

class Loader:
    # spandrel's loader, noting the budget's peak count once the weights are in.
    def load_from_state_dict(self, state_dict):
        model = ModelLoader().load_from_state_dict(state_dict)
        mode = _get_current_dispatch_mode()
        peaks.append([mode.peak, mode.budget])
        return model

torch_mod.ModelLoader = convert.ModelLoader = Loader
name, all_roads = {name!r}, {all_roads!r}
folder = pathlib.Path(tempfile.mkdtemp())

def roads(extension, data):
    path = folder / ("model" + extension)
    path.write_bytes(data)
    if extension == ".pth":
        yield lambda: TorchUpscaler(model_bytes=data, device="cpu")
        yield lambda: TorchUpscaler(model_path=str(path), device="cpu")
    yield lambda: convert.check_torch_model(str(path))

for dtype in {dtypes!r}:
    row = {{"network": name, "dtype": dtype}}
    for extension in (".pth", ".safetensors"):
        data = pk.checkpoint(name, getattr(torch, dtype), "bare", extension)
        peaks.clear()
        try:
            next(roads(extension, data))()
            row[extension] = [len(data), *peaks[-1], None]
        except Exception as error:
            row[extension] = [len(data), None, None, f"{{type(error).__name__}}: {{error}}"[:300]]
    if all_roads:
        failures, loads = [], 0
        for extension in (".pth", ".safetensors"):
            for wrapper in pk.WRAPPERS:
                if extension == ".safetensors" and wrapper not in ("bare", "module."):
                    continue
                data = pk.checkpoint(name, getattr(torch, dtype), wrapper, extension)
                for road, load in enumerate(roads(extension, data)):
                    loads += 1
                    try:
                        load()
                    except Exception as error:
                        failures.append(f"{{extension}} {{wrapper}} road {{road}}: {{type(error).__name__}}")
        row["roads"] = [loads, failures]
    print(json.dumps(row), flush=True)
"""


def measure(name, all_roads):
    script = MEASURE.format(tests=str(TESTS), name=name, all_roads=all_roads, dtypes=DTYPES)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    rows = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    if run.returncode != 0 or len(rows) != len(DTYPES):
        raise RuntimeError(f"{name}: {run.stderr[-2000:]}")
    return rows


def budget_table(jobs, all_roads, names):
    print(f"{'network':<26} {'dtype':<9} {'MB':>7} {'pth peak/bytes':>14} {'st peak/bytes':>13} "
          f"{'of budget':>9}" + ("  roads" if all_roads else ""))
    worst = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for rows in pool.map(lambda name: measure(name, all_roads), names):
            for row in rows:
                cells, share = [], 0.0
                for extension in (".pth", ".safetensors"):
                    stored, peak, budget, error = row[extension]
                    if error:
                        cells.append("refused")
                        print(f"  {row['network']} {row['dtype']} {extension}: {error}")
                        continue
                    ratio = peak / stored
                    cells.append(f"{ratio:.2f}")
                    share = max(share, peak / budget)
                    key = (row["dtype"], extension)
                    worst[key] = max(worst.get(key, (0.0, "")), (ratio, row["network"]))
                line = (f"{row['network']:<26} {row['dtype']:<9} {row['.pth'][0] / 1e6:>7.1f} {cells[0]:>14} "
                        f"{cells[1]:>13} {share:>9.0%}")
                if all_roads:
                    loads, failures = row["roads"]
                    line += f"  {loads - len(failures)}/{loads}" + (f" {failures}" if failures else "")
                print(line, flush=True)
    for (dtype, extension), (ratio, name) in sorted(worst.items()):
        print(f"worst {dtype} {extension}: {ratio:.2f}x its bytes ({name})")


# Runs in a child: one load of the file, timed; prints the seconds.
TIMED = """
import time, warnings
warnings.filterwarnings("ignore")
import torch
from spandrel import ModelLoader
from quorvel.upscale.core.torch import TorchUpscaler
path = {path!r}
start = time.perf_counter()
if {ours!r}:
    TorchUpscaler(model_path=path, device="cpu")
else:
    ModelLoader().load_from_state_dict(torch.load(path, map_location="cpu", weights_only=True))
print(time.perf_counter() - start)
"""

COST_NETWORKS = ("SwinIR-M classical x4", "Real-ESRGAN x4plus", "Compact x4 (general v3)", "GRL-T x4", "HAT-L x4",
                 "DRCT-L x4", "RGT x4", "DAT-2 x4")


def load_cost(repeat, names):
    import torch

    print(f"\n{'network':<26} {'dtype':<8} {'MB':>6} {'spandrel s':>10} {'ours s':>8} {'ours/spandrel':>13}")
    with tempfile.TemporaryDirectory() as folder:
        for name in (name for name in COST_NETWORKS if name in names):
            for dtype in ("float32", "float16"):
                data = pk.checkpoint(name, getattr(torch, dtype))
                path = pathlib.Path(folder) / "model.pth"
                path.write_bytes(data)
                times = {True: [], False: []}
                for _ in range(repeat):
                    for ours in (True, False):
                        run = subprocess.run([sys.executable, "-c", TIMED.format(path=str(path), ours=ours)],
                                             capture_output=True, text=True, check=True)
                        times[ours].append(float(run.stdout.split()[-1]))
                mine, theirs = statistics.median(times[True]), statistics.median(times[False])
                print(f"{name:<26} {dtype:<8} {len(data) / 1e6:>6.1f} {theirs:>10.3f} {mine:>8.3f} "
                      f"{mine / theirs:>13.2f}", flush=True)


def main(argv=()):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--all-roads", action="store_true")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--only", choices=("budget", "cost"))
    parser.add_argument("networks", nargs="*", help="parts of the names of the networks to measure (all)")
    args = parser.parse_args(list(argv))
    names = [name for name in pk.NETWORKS if not args.networks or any(part in name for part in args.networks)]
    if args.only != "cost":
        budget_table(args.jobs, args.all_roads, names)
    if args.only != "budget":
        load_cost(args.repeat, names)


if __name__ == "__main__":
    main(sys.argv[1:])
