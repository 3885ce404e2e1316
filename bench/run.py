"""Runs every benchmark in bench/ (or those whose name contains an argument),
first on all cores, then again pinned to one core.

--single-core runs only the single-core pass: the process pins itself to one
core first (OpenCV and our thread pool both size themselves by the affinity
mask). --all-cores runs only the first pass."""
import importlib
import os
import pathlib
import subprocess
import sys

# NumPy's BLAS keeps worker threads spinning after use; they would steal the
# cores both sides are timed on. Nothing benchmarked here calls BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, str(pathlib.Path(__file__).parent))


def main(filters):
    for path in sorted(pathlib.Path(__file__).parent.glob("bench_*.py")):
        if filters and not any(f in path.stem for f in filters):
            continue
        print(f"\n== {path.stem} ==", flush=True)
        importlib.import_module(path.stem).main()


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--single-core" in args:
        # Before any library starts its threads: every thread inherits the mask.
        args.remove("--single-core")
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print("single core", flush=True)
        main(args)
    elif "--all-cores" in args:
        args.remove("--all-cores")
        main(args)
    else:
        print(f"all cores ({len(os.sched_getaffinity(0))})", flush=True)
        main(args)
        print(flush=True)
        # A fresh process: thread pools already started keep their size.
        subprocess.run([sys.executable, __file__, "--single-core", *args], check=True)
