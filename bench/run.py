"""Runs every benchmark in bench/ (or those whose name contains an argument)."""
import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))


def main(filters):
    for path in sorted(pathlib.Path(__file__).parent.glob("bench_*.py")):
        if filters and not any(f in path.stem for f in filters):
            continue
        print(f"\n== {path.stem} ==", flush=True)
        importlib.import_module(path.stem).main()


if __name__ == "__main__":
    main(sys.argv[1:])
