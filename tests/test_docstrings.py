"""help() of every public name reads as a reference: a summary line, then the sections a caller needs.

PUBLIC lists, per module, the names the README documents; a class stands for itself and its public methods.
A name marked None keeps no docstring at all.
"""
import importlib
import inspect

import pytest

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
