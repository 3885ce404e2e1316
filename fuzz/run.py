"""Seeded mutation fuzzing of the package's input handling.

    python fuzz/run.py <target|all> [--execs N] [--jobs J] [--seed S] [--results DIR]
    python fuzz/run.py <target> --replay FILE        run one saved input in this process

Targets: read_lut (".cube" files), fileload (PNG, JPEG, TIFF, OpenEXR files),
engine (the TensorRT stand-in's engine container), kernels (raw launches
of every kernel object's CPU path), onnx_model (ONNX models given as
bytes to OnnxUpscaler) and checkpoint (PyTorch checkpoints, .pth and
.safetensors, each case under a memory cap). Each case runs in a forked worker (see
driver.py); crashes (a signal or a sanitizer's report) and hangs (no result
within the target's timeout) are saved under the results folder with the
input that caused them. The same seed gives the same inputs. Exit code 1 when
any target had a crash or a hang.
"""

import argparse
import importlib
import json
import os
import resource
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import driver  # noqa: E402

TARGETS = ["read_lut", "fileload", "engine", "kernels", "onnx_model", "checkpoint"]
# A hostile file may ask for a huge image: decoders are held to a size that
# no seed needs, and a worker to an address-space limit (not under
# AddressSanitizer, whose shadow memory needs the address space).
os.environ.setdefault("OPENCV_IO_MAX_IMAGE_PIXELS", str(1 << 24))
MEMORY_LIMIT = 8 << 30


def sanitized():
    return "asan" in os.environ.get("LD_PRELOAD", "")


def load(name):
    return importlib.import_module(f"targets.{name}")


def _seeds_in_fork(target, folder):
    """Runs target.make_seeds in a forked process (the driver stays free of
    threads that a fork would break) and reads back what it wrote."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            for number, data in enumerate(target.make_seeds(folder)):
                with open(os.path.join(folder, f"{number:03d}.seed"), "wb") as f:
                    f.write(data)
        except BaseException:
            import traceback

            traceback.print_exc()
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise SystemExit(f"{target.NAME}: making the seeds failed")
    names = sorted(n for n in os.listdir(folder) if n.endswith(".seed"))
    seeds = []
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            seeds.append(f.read())
    return seeds


def prepare(target, cache):
    state = target.prepare(cache)
    if hasattr(target, "make_seeds"):
        folder = os.path.join(cache, f"seeds-{target.NAME}")
        os.makedirs(folder, exist_ok=True)
        state["seeds"] = _seeds_in_fork(target, folder)
        if not state["seeds"]:
            raise SystemExit(f"{target.NAME}: no seeds")
    return state


def _grow_at_most(limit, field, headroom):
    """Sets `limit` to the process's /proc/self/status `field` plus `headroom` bytes."""
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
    resource.setrlimit(limit, (size + headroom, resource.getrlimit(limit)[1]))


def _limit_memory(target):
    """Caps the memory of a job's workers: MEMORY_LIMIT of address space, or,
    for a target with MEMORY_HEADROOM, that much growth over what the job
    holds now (so a memory bomb fails fast instead of slowing the machine).
    Under AddressSanitizer, whose shadow memory takes the address space, a
    target's headroom caps data mappings instead (the shadow is already
    counted in them)."""
    headroom = getattr(target, "MEMORY_HEADROOM", None)
    if headroom is not None:
        if sanitized():
            _grow_at_most(resource.RLIMIT_DATA, "VmData", headroom)
        else:
            _grow_at_most(resource.RLIMIT_AS, "VmSize", headroom)
    elif not sanitized():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def _job(target, state, seed, indices, timeout, results, out, every):
    """One job: a forked process running its share of the cases; it prints
    its count every `every` seconds (0: never)."""
    _limit_memory(target)
    last = [time.monotonic()]

    def progress(stats):
        now = time.monotonic()
        if every and now - last[0] >= every:
            last[0] = now
            print(f"  {target.NAME} job {os.getpid()}: {stats.execs}/{len(indices)} execs, "
                  f"{len(stats.crashes)} crashes, {len(stats.hangs)} hangs", file=sys.stderr, flush=True)

    stats = driver.run_cases(target, state, seed, indices, timeout, results, progress)
    with open(out, "w") as f:
        json.dump({"execs": stats.execs, "crashes": stats.crashes, "hangs": stats.hangs,
                   "unpinned": stats.unpinned}, f)


def run_target(name, execs, jobs, seed, results, timeout_scale, every=0):
    target = load(name)
    # A target whose cases are slow under the sanitizers runs at most
    # SANITIZED_EXECS of them there.
    if sanitized():
        execs = min(execs, getattr(target, "SANITIZED_EXECS", execs))
    cache = tempfile.mkdtemp(prefix=f"qv-fuzz-{name}-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        state = prepare(target, cache)
        timeout = target.TIMEOUT * timeout_scale
        start = time.monotonic()
        children = []
        for job in range(jobs):
            indices = list(range(job, execs, jobs))
            out = os.path.join(cache, f"job-{job}.json")
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    _job(target, state, seed, indices, timeout, results, out, every)
                except BaseException:
                    import traceback

                    traceback.print_exc()
                    code = 1
                os._exit(code)
            children.append((pid, out))
        total = driver.Stats()
        failed_jobs = 0
        for pid, out in children:
            _, status = os.waitpid(pid, 0)
            if status != 0 or not os.path.exists(out):
                failed_jobs += 1
                continue
            with open(out) as f:
                part = json.load(f)
            total.merge(driver.Stats(part["execs"], part["crashes"], part["hangs"], part["unpinned"]))
        total.seconds = time.monotonic() - start
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    rate = total.execs / total.seconds if total.seconds else 0.0
    print(f"{name}: execs {total.execs}, {total.seconds:.1f} s, {rate:.0f} execs/s, "
          f"crashes {len(total.crashes)}, hangs {len(total.hangs)}"
          + (f", unpinned {len(total.unpinned)}" if total.unpinned else "")
          + (f", failed jobs {failed_jobs}" if failed_jobs else ""), flush=True)
    for index, detail, path in total.crashes + total.hangs:
        print(f"  case {index}: {detail.splitlines()[0]} -> {path}", flush=True)
    for first, last, kind, detail in total.unpinned:
        print(f"  cases {first}..{last}: {kind} ({detail}) that no single case repeats", flush=True)
    return not (total.crashes or total.hangs or total.unpinned or failed_jobs)


def replay(name, path):
    target = load(name)
    cache = tempfile.mkdtemp(prefix=f"qv-fuzz-{name}-")
    try:
        state = prepare(target, cache)
        with open(path, "rb") as f:
            data = f.read()
        try:
            target.execute(state, data)
        except Exception as error:
            print(f"{type(error).__name__}: {error}")
        else:
            print("ok")
    finally:
        shutil.rmtree(cache, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("target", choices=TARGETS + ["all"])
    parser.add_argument("--execs", type=int, default=10000, help="cases per target (default 10000)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel jobs (default: all cores)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--results", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"))
    parser.add_argument("--timeout-scale", type=float, default=1.0, help="multiplies every per-case timeout")
    parser.add_argument("--progress", type=float, default=0, metavar="SECONDS",
                        help="each job prints its count this often (default: never)")
    parser.add_argument("--replay", metavar="FILE", help="run one saved input in this process")
    args = parser.parse_args(argv)
    if args.replay:
        replay(args.target, args.replay)
        return 0
    names = TARGETS if args.target == "all" else [args.target]
    clean = True
    for name in names:
        clean &= run_target(name, args.execs, max(1, args.jobs), args.seed, os.path.abspath(args.results),
                            args.timeout_scale, args.progress)
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main())
