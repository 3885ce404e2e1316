"""help() of every public name reads as a reference: a summary line, then the sections a caller needs.

PUBLIC lists, per module, the names the README documents; a class stands for itself and its public methods.
A name marked None keeps no docstring at all.
"""
import importlib
import inspect
import re
import shutil

import numpy as np
import pytest

from surfacekit import public_names

NO_DOCSTRING = None

PUBLIC = {
    "quorvel.utils.elemkind": ["to_uint8", "to_uint16", "to_float16", "to_float32", "to_float64", "to_dtype"],
    "quorvel.utils.dlpack": ["to_tensor", "to_numpy", "to_cupy"],
    "quorvel.utils.blob": ["to_blob", "to_blobs"],
    "quorvel.color.bgr": ["bgr_to_rgb", "rgb_to_bgr"],
    "quorvel.color.ycbcr": ["rgb_to_ycbcr", "ycbcr_to_rgb", "ycbcr_full_to_legal", "ycbcr_legal_to_full",
                            "ycbcr_to_grayscale", ("bgr_to_ycbcr", NO_DOCSTRING), ("ycbcr_to_bgr", NO_DOCSTRING)],
    "quorvel.color.hsv": ["rgb_to_hsv", "bgr_to_hsv", "hsv_to_rgb", "hsv_to_bgr"],
    "quorvel.color.yuv422p10le": ["yuv422p10le_to_ycbcr444", "yuv422p10le_to_ycbcr444_cp"],
    "quorvel.color.cubegrade": ["cubegrade", "cubegrade_cp"],
    "quorvel.color.read_lut": ["read_lut"],
    "quorvel.color.filmspace": [(name, NO_DOCSTRING) for name in (
        "rec709_to_aces2065_1", "aces2065_1_to_rec709", "aces2065_1_to_acescct", "acescct_to_aces2065_1",
        "aces2065_1_to_acescg", "acescg_to_aces2065_1")],
    "quorvel.transform.resize": ["resize"],
    "quorvel.transform.affine": ["affine_transform", "get_inverse_matrix", "crop_from_kps"],
    "quorvel.filter.gaussian": ["get_gaussian_kernel", "gaussian_blur", "GaussianBlur"],
    "quorvel.draw.shape": ["circle", "rectangle"],
    "quorvel.draw.mask": ["create_rounded_mask"],
    "quorvel.io.fileload": ["fileload"],
    "quorvel.io.filesave": ["filesave"],
    "quorvel.io.screenview": ["screenview", "waitkey", "destroy_all_windows"],
    "quorvel.face.schema": ["QvFace"],
    "quorvel.face.facelocate": ["TrtFaceDetection"],
    "quorvel.face.latentgrid": [("load_latentgrid", NO_DOCSTRING)],
    "quorvel.face.faceprint": ["TrtFaceEmbedding"],
    "quorvel.face.facetrade": ["TrtFaceSwap"],
    "quorvel.face.swap": ["FaceSwap"],
    "quorvel.face.enhancer": ["GFPGAN"],
    "quorvel.upscale.core.trt": ["TrtUpscaler"],
    "quorvel.upscale.core.onnx": ["OnnxUpscaler"],
    "quorvel.upscale.core.torch": ["TorchUpscaler"],
    "quorvel.upscale.tile": ["tile_image", "merge_tiles", "add_padding", "create_gaussian_weights", "to_batch",
                             "batch_to_tile"],
    "quorvel.upscale.convert": ["check_torch_model", "check_onnx_model", "torch_to_onnx", "onnx_to_trt",
                                "onnx_to_trt_fixed_shape", "onnx_to_trt_dynamic_shape"],
}

# Methods whose docstring is one line by design (the class docstring says more).
ONE_LINE = {f"quorvel.face.facelocate.TrtFaceDetection.{name}" for name in ("get", "nms", "crop")}
# The main entry points carry a short example.
EXAMPLES = {"quorvel.utils.elemkind.to_float32", "quorvel.color.hsv.bgr_to_hsv", "quorvel.color.cubegrade.cubegrade",
            "quorvel.transform.resize.resize", "quorvel.io.fileload.fileload", "quorvel.io.filesave.filesave",
            "quorvel.upscale.tile.tile_image", "quorvel.upscale.tile.merge_tiles",
            "quorvel.upscale.convert.torch_to_onnx", "quorvel.upscale.convert.onnx_to_trt",
            *(f"quorvel.face.{m}.{c}" for m, c in [("facelocate", "TrtFaceDetection"), ("faceprint", "TrtFaceEmbedding"),
                                                    ("facetrade", "TrtFaceSwap"), ("swap", "FaceSwap"),
                                                    ("enhancer", "GFPGAN")]),
            *(f"quorvel.upscale.core.{m}.{c}" for m, c in [("trt", "TrtUpscaler"), ("onnx", "OnnxUpscaler"),
                                                           ("torch", "TorchUpscaler")])}


def rows():
    for module, names in PUBLIC.items():
        for entry in names:
            name, expected = entry if isinstance(entry, tuple) else (entry, "documented")
            yield pytest.param(module, name, expected, id=f"{module}.{name}")


def public_methods(cls):
    return {name: member for name, member in vars(cls).items()
            if callable(member) and (not name.startswith("_") or name in ("__init__", "__call__"))}


def expected_sections(qualified, fn):
    if qualified in ONE_LINE:
        return []
    parameters = [p for p in inspect.signature(fn).parameters if p != "self"]
    returns = fn.__annotations__.get("return") not in ("None",) and not qualified.endswith(".__init__")
    sections = ["Args:"] * bool(parameters) + ["Returns:"] * returns
    # A callable that takes arguments can be given wrong ones.
    return sections + ["Raises:"] * bool(parameters)


def check_doc(qualified, doc, sections):
    assert doc and doc.strip(), f"{qualified} has no docstring"
    lines = doc.splitlines()
    assert lines[0].strip() and lines[0] == lines[0].strip(), f"{qualified}: no summary line"
    assert len(lines) == 1 or not lines[1].strip(), f"{qualified}: the summary is not one line"
    positions = [lines.index(s) if s in lines else -1 for s in sections]
    assert -1 not in positions, f"{qualified} lacks {[s for s, p in zip(sections, positions) if p < 0]}"
    assert positions == sorted(positions), f"{qualified}: sections out of order"
    for position in positions:
        assert lines[position + 1].startswith("    "), f"{qualified}: {lines[position]} is empty"


@pytest.mark.parametrize("module_name, name, expected", list(rows()))
def test_public_names_are_documented(module_name, name, expected):
    value = getattr(importlib.import_module(module_name), name)
    qualified = f"{module_name}.{name}"
    if expected is NO_DOCSTRING:
        assert value.__doc__ is None
        return
    if not isinstance(value, type):
        check_doc(qualified, value.__doc__, expected_sections(qualified, value))
        assert (qualified in EXAMPLES) <= ("Example:" in value.__doc__.splitlines()), qualified
        return
    check_doc(qualified, value.__doc__, [])
    assert (qualified in EXAMPLES) <= ("Example:" in value.__doc__.splitlines()), qualified
    for method_name, method in public_methods(value).items():
        method_qualified = f"{qualified}.{method_name}"
        check_doc(method_qualified, method.__doc__, expected_sections(method_qualified, method))


def test_kernel_objects_document_their_call():
    from quorvel.transform import resize

    kernel = resize.lanczos_kernel
    assert kernel.__doc__ == type(kernel).__doc__
    check_doc("kernel", kernel.__doc__, ["Args:", "Returns:", "Raises:"])


# ---- every public callable's text --------------------------------------------------------


def documented():
    """(qualified name, docstring) of every public function, class, method and
    kernel object the package's modules define, found by walking the package."""
    found = {}
    for module, name, value in public_names():
        if not callable(value):
            continue
        if getattr(value, "__module__", None) not in (module.__name__, "quorvel"):
            continue  # imported from another module: checked there
        found[f"{module.__name__}.{name}"] = value.__doc__
        if isinstance(value, type):
            for attr, member in public_methods(value).items():
                found[f"{module.__name__}.{name}.{attr}"] = member.__doc__
    return found


DOCUMENTED = {name: doc for name, doc in documented().items() if doc}

WIDTH = 80  # the columns the texts are wrapped to
# Room a line may leave at its end although the next line's first word would
# fit: a wrapped paragraph fills its lines; a line broken mid-sentence does not.
SLACK = 14
SECTION = re.compile(r"(Args|Returns|Raises|Example|Examples|Attributes|Note|Notes):$")
# The start of an entry of a list or section: a name, a quoted text or a
# backquoted word, then a colon.
ENTRY = re.compile(r"\s*(\*{0,2}[\w.]+|\"[^\"]*\"|'[^']*'|`[^`]*`)( \([^)]*\))?: ")


def indent(line):
    return len(line) - len(line.lstrip())


def broken_lines(doc):
    """The lines of a docstring that end mid-paragraph although the next line's
    first word would fit with room to spare, and the Args lines at the entry
    indent that start no entry (a continuation that lost its indent)."""
    lines = doc.splitlines()
    found, section = [], None
    for number, line in enumerate(lines):
        if SECTION.match(line):
            section = line[:-1]
            continue
        if not line.strip() or section in ("Example", "Examples"):
            continue
        if section == "Args" and indent(line) == 4 and not ENTRY.match(line):
            found.append(line)
        after = lines[number + 1] if number + 1 < len(lines) else ""
        if not after.strip() or line.endswith(":") or SECTION.match(after):
            continue
        hanging = indent(after) == indent(line) + 4
        # At one indent, entries follow entries; prose lines follow prose lines.
        same = indent(after) == indent(line) and not (indent(line) and ENTRY.match(line))
        if (hanging or same) and len(line) + 1 + len(after.split()[0]) <= WIDTH - SLACK:
            found.append(line)
    return found


def test_every_public_callable_is_found():
    assert len(DOCUMENTED) > 100
    assert {"quorvel.transform.affine.affine_transform", "quorvel.upscale.core.torch.TorchUpscaler.get",
            "quorvel.face.enhancer.GFPGAN"} <= set(DOCUMENTED)


@pytest.mark.parametrize("qualified", sorted(DOCUMENTED))
def test_paragraphs_are_whole(qualified):
    assert broken_lines(DOCUMENTED[qualified]) == []


@pytest.mark.parametrize("doc, broken", [
    ("Summary.\n\nA paragraph whose first line ends early\nbecause a word did not fit.\n", ["A paragraph whose first line ends early"]),
    ("Summary.\n\nReturns:\n    A new grey frame of shape (height, width, 3) holding the luma (Y) in all\n"
     "    three\n    channels, in the element type of `image`.\n", ["    three"]),
    ("Summary.\n\nArgs:\n    interpolation: one of INTER_NEAREST, INTER_LINEAR,\n    INTER_CUBIC,\n", ["    INTER_CUBIC,"]),
    ("Summary.\n\nRaises:\n    TypeError: `width` is not exactly an int; `ycbcr422_data` is\n    not a\n        NumPy or CuPy array.\n",
     ["    not a"]),
    ("Summary.\n\nBy extension:\n    \".exr\": half floats.\n    \".png\": 8 or 16 bits.\n\nRaises:\n"
     "    ValueError: a bad value.\n    onnxruntime's own errors.\n", []),
])
def test_broken_lines_rule(doc, broken):
    assert broken_lines(doc) == broken


# ---- examples ----------------------------------------------------------------------------


def example_lines(doc):
    """The lines of the Example section, or None where there is none."""
    lines = doc.splitlines()
    heads = [n for n, line in enumerate(lines) if line in ("Example:", "Examples:")]
    if not heads:
        return None
    found = []
    for line in lines[heads[0] + 1:]:
        if line and not line.startswith(" "):
            break
        if line.strip():
            found.append(line)
    return found


def statements(lines):
    """An example's statements: each `>>> ` line with the `... ` lines that
    continue it, prompts removed (a line of neither kind continues a statement
    as written)."""
    found = []
    for line in lines:
        if line.startswith("    >>> ") or not found:
            found.append(line[8:])
        else:
            found[-1] += "\n" + line[8:]
    return found


EXAMPLES_FOUND = {name: lines for name, doc in DOCUMENTED.items() if (lines := example_lines(doc)) is not None}

# Examples that are compiled only, with what running them would need. Every
# other example runs, in a folder of its own holding the files it names.
COMPILED_ONLY = {
    "quorvel.face.enhancer.GFPGAN": "a face restoration network (gfpgan.onnx) and a face crop",
    "quorvel.face.facelocate.TrtFaceDetection": "a face detection engine (scrfd.engine)",
    "quorvel.face.faceprint.TrtFaceEmbedding": "a face recognition engine and a detector",
    "quorvel.face.facetrade.TrtFaceSwap": "a face swap engine and detected faces",
    "quorvel.face.swap.FaceSwap": "a face swap network (swap.onnx) and detected faces",
}


@pytest.mark.parametrize("qualified", sorted(EXAMPLES_FOUND))
def test_examples_are_whole_statements(qualified):
    """Each `>>>` line starts a statement that its `...` lines finish, so the
    example can be pasted statement by statement."""
    lines = EXAMPLES_FOUND[qualified]
    assert lines, "an empty Example section"
    assert [line for line in lines if not line.startswith(("    >>> ", "    ... "))] == []
    assert lines[0].startswith("    >>> ")
    for statement in statements(lines):
        compile(statement, qualified, "exec")


def test_examples_needing_what_the_tests_lack_are_named():
    assert set(COMPILED_ONLY) <= set(EXAMPLES_FOUND)
    assert len(set(EXAMPLES_FOUND) - set(COMPILED_ONLY)) >= 15


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """A small x4 checkpoint (x4.pth) and its ONNX export (x4.onnx), standing in
    for the upscaling networks the examples name. Its last convolution is zero,
    so the network gives its own nearest-neighbour enlargement of the input:
    a picture an upscaling example's result is compared with."""
    import torch
    from spandrel.architectures.Compact import Compact

    from quorvel.upscale.convert import torch_to_onnx

    folder = tmp_path_factory.mktemp("models")
    torch.manual_seed(0)
    network = Compact(num_in_ch=3, num_out_ch=3, num_feat=4, num_conv=1, upscale=4)
    with torch.no_grad():
        network.body[-1].weight.zero_()
        network.body[-1].bias.zero_()
    torch.save(network.state_dict(), folder / "x4.pth")
    torch_to_onnx(str(folder / "x4.pth"), str(folder / "x4.onnx"), input_shape=(1, 3, 32, 32),
                  dynamic_axes={"input": {0: "batch", 2: "height", 3: "width"},
                                "output": {0: "batch", 2: "height", 3: "width"}}, device="cpu")
    return folder


def package_names():
    """Every public name of the package's modules, as an example's reader has imported them."""
    names = {"np": np}
    for _, name, value in public_names():
        names.setdefault(name, value)
    return names


def example_namespace(folder, models):
    """The names the examples take as given, and the files they open, in `folder`.
    `frame` is what fileload gives for a photograph (uint8), large enough for
    several overlapping 128 x 128 tiles; `upscaler` passes values to its
    network unscaled, as the TensorRT and ONNX Runtime runners do."""
    from quorvel.io.filesave import filesave
    from quorvel.upscale.core.onnx import OnnxUpscaler

    rng = np.random.default_rng(7)
    frame = (rng.random((150, 250, 3)) * 255).astype(np.uint8)
    filesave(str(folder / "photo.jpg"), frame)
    filesave(str(folder / "plate.exr"), frame.astype(np.float32) / 255)
    np.zeros(4 * 1920 * 1080, np.uint8).tofile(folder / "frame.yuv")
    identity = "".join(f"{r} {g} {b}\n" for b in (0, 1) for g in (0, 1) for r in (0, 1))  # red fastest
    (folder / "look.cube").write_text("LUT_3D_SIZE 2\n" + identity)
    for name in ("x4.pth", "x4.onnx"):
        shutil.copy(models / name, folder / name)
    names = package_names()
    names.update(frame=frame, frames=[frame, frame[::-1]], a=frame, b=frame[:20],
                 upscaler=OnnxUpscaler(str(models / "x4.onnx")))
    return names


RUNS_AN_UPSCALER = re.compile(r"\bupscaler\.get\(")


# ONNX Runtime's CPU package warns that the CUDA provider it is asked for is missing.
@pytest.mark.filterwarnings("ignore:Specified provider")
@pytest.mark.parametrize("qualified", sorted(set(EXAMPLES_FOUND) - set(COMPILED_ONLY)))
def test_examples_run(qualified, tmp_path, monkeypatch, models):
    """The example runs as written on a machine without a GPU, in a folder of its own."""
    monkeypatch.chdir(tmp_path)
    namespace = example_namespace(tmp_path, models)
    frame = namespace["frame"]
    for statement in statements(EXAMPLES_FOUND[qualified]):
        exec(compile(statement, qualified, "exec"), namespace)
    if any(RUNS_AN_UPSCALER.search(line) for line in EXAMPLES_FOUND[qualified]):
        # The stand-in network enlarges its input by nearest neighbour, so the
        # example's result must be the frame in 0..1 four times larger: values
        # pasted unscaled come out white, tiles merged in the wrong places or
        # channels swapped do not match.
        expected = np.repeat(np.repeat(frame.astype(np.float32) / 255, 4, axis=0), 4, axis=1)
        assert "image" in namespace, "an upscaling example names its result `image`"
        np.testing.assert_allclose(np.asarray(namespace["image"]), expected, rtol=0, atol=1e-5)
