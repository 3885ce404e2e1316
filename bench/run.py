"""Runs every benchmark in bench/ (or those whose name contains an argument).

--single-core pins the process to one core first, for single-thread figures
(OpenCV and our thread pool both size themselves by the affinity mask)."""
import importlib
import os
import pathlib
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
