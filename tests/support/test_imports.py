"""Package modules import one another relative to their own package, so the package works under any name."""
import importlib.util
import json
import os
import shutil
import subprocess
import sys

import modelkit as mk
import pytest

import quorvel

# Imports the modules of a renamed copy of the package and reports where their
# imported names come from and whether any module of the original was loaded.
PROBE = r"""
import importlib, importlib.machinery, json, sys
sys.meta_path.insert(0, importlib.machinery.PathFinder)
mask = importlib.import_module("imagekit.draw.mask")
dlpack = importlib.import_module("imagekit.utils.dlpack")
hsv = importlib.import_module("imagekit.color.hsv")
print(json.dumps({
    "gaussian_blur": mask.gaussian_blur.__module__,
    "resize": mask.resize.__module__,
    "circle": mask.circle.__module__,
    "nvimgcodec": dlpack.nvimgcodec.__name__,
    "to_float32": hsv.to_float32.__module__,
    "bgr_to_rgb": hsv.bgr_to_rgb.__module__,
    "original": sorted(name for name in sys.modules if name.split(".")[0] == "quorvel"),
}))
"""


def real_nvimgcodec_importable():
    try:
        return importlib.util.find_spec("nvidia.nvimgcodec") is not None
    except ImportError:
        return False


def test_a_renamed_copy_imports_only_its_own_modules(tmp_path):
    shutil.copytree(quorvel.__path__[0], tmp_path / "imagekit", ignore=shutil.ignore_patterns("__pycache__", "*.pyi"))
    run = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    if real_nvimgcodec_importable():
        report["nvimgcodec"] = "imagekit._platform.nvimgcodec"  # NVIDIA's own is used where it imports
    assert report == {
        "gaussian_blur": "imagekit.filter.gaussian",
        "resize": "imagekit.transform.resize",
        "circle": "imagekit.draw.shape",
        "nvimgcodec": "imagekit._platform.nvimgcodec",
        "to_float32": "imagekit.utils.elemkind",
        "bgr_to_rgb": "imagekit.color.bgr",
        "original": [],
    }


# A model runner of the renamed copy takes its device scope and stream from the
# copy's own CUDA stand-in.
RUNNER_PROBE = r"""
import importlib, importlib.machinery, json, sys
sys.meta_path.insert(0, importlib.machinery.PathFinder)
trt = importlib.import_module("imagekit.upscale.core.trt")
with open(sys.argv[1], "rb") as engine:
    upscaler = trt.TrtUpscaler(model_bytes=engine.read())
print(json.dumps({
    "stream": type(upscaler.stream).__module__,
    "original": sorted(name for name in sys.modules if name.split(".")[0] == "quorvel"),
}))
"""


@pytest.mark.host
def test_a_renamed_copy_runs_its_models_on_its_own_stand_ins(tmp_path):
    shutil.copytree(quorvel.__path__[0], tmp_path / "imagekit", ignore=shutil.ignore_patterns("__pycache__", "*.pyi"))
    engine = tmp_path / "upscaler.engine"
    engine.write_bytes(mk.build_engine(mk.upscaler_model()))
    run = subprocess.run([sys.executable, "-c", RUNNER_PROBE, str(engine)], capture_output=True, text=True,
                         cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {"stream": "imagekit._platform.cuda", "original": []}
