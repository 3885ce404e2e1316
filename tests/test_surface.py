"""The Python-visible surface of every module, from one table, and the import graph between the modules.

A new module adds its row to SURFACES: its attributes in order, the names it imports from other package
modules (written relative to the module, as its imports are), the kernels it defines, and, where no test of
its own covers them, its functions and classes.
"""
import importlib
import importlib.util
import json
import pkgutil
import subprocess
import sys
import types
from dataclasses import dataclass, field

import pytest

import quorvel
from quorvel.utils import elemkind

FUNCTION_TYPE = type(elemkind.to_uint8)
ARRAY = "cp.ndarray"
HOST_OR_DEVICE = "np.ndarray | cp.ndarray"
SCHEMA_CODES = ["INTER_AREA", "INTER_AUTO", "INTER_B_SPLINE", "INTER_CATMULL_ROM", "INTER_CUBIC", "INTER_LANCZOS2",
                "INTER_LANCZOS3", "INTER_LANCZOS4", "INTER_LINEAR", "INTER_MITCHELL", "INTER_NEAREST"]
INTERPOLATIONS = ["area", "bicubic", "bilinear", "lanczos", "mitchell", "nearest"]


@dataclass
class Function:
    annotations: dict
    defaults: tuple | None = None
    doc: str | None = None  # the first line of __doc__; None: __doc__ is None


@dataclass
class Surface:
    module: str
    attributes: list  # every name that does not start with "__", in order
    imports: dict = field(default_factory=dict)  # name -> module it comes from, relative to this module
    kernels: dict = field(default_factory=dict)  # kernel attribute -> entry point (text: <attribute>_code)
    functions: dict | None = None  # name -> Function, all functions defined here; None: tested elsewhere
    classes: dict | None = None  # name -> {method name -> Function}, in order; None: tested elsewhere
    libraries: dict = field(default_factory=dict)  # library modules bound under another name -> module name

    def __str__(self):
        return self.module


def image_function(doc=None):
    return Function({"image": ARRAY, "return": ARRAY}, doc=doc)


def interpolation_row(name):
    kernel, affine = f"{name}_kernel", f"{name}_affine_kernel"
    return Surface(f"quorvel.transform.interporation.{name}", ["cp", f"{kernel}_code", kernel, f"{affine}_code", affine],
                   kernels={kernel: kernel, affine: "lanczos_affine" if name == "lanczos" else affine})


SURFACES = [
    Surface("quorvel._platform.cuda", ["Device", "Stream", "get_device_id"]),
    Surface("quorvel._platform.nvimgcodec", ["Image", "Decoder", "DecodeSource"],
            functions={}, classes={"Image": {"__init__": Function({})},
                                   "Decoder": {"__init__": Function({}), "read": Function({}),
                                               "decode": Function({})},
                                   "DecodeSource": {"__init__": Function({})}}),
    Surface("quorvel._platform.tensorrt",
            ["Logger", "DataType", "TensorIOMode", "NetworkDefinitionCreationFlag", "MemoryPoolType", "BuilderFlag",
             "nptype", "ICudaEngine", "IExecutionContext", "Runtime", "ITensor", "INetworkDefinition", "OnnxParser",
             "IOptimizationProfile", "IBuilderConfig", "Builder"]),
    Surface("quorvel.color.bgr", ["swap_channels_kernel_code", "swap_channels_kernel", "bgr_to_rgb", "rgb_to_bgr"],
            kernels={"swap_channels_kernel": "swap_channels_kernel"}),
    Surface("quorvel.color.cubegrade",
            ["cp", "to_float32", "cubegrade", "lut_trilinear_kernel_code", "lut_trilinear_kernel",
             "lut_tetrahedral_kernel_code", "lut_tetrahedral_kernel", "cubegrade_cp"],
            imports={"to_float32": "..utils.elemkind"},
            kernels={"lut_trilinear_kernel": "lut_trilinear_kernel", "lut_tetrahedral_kernel": "lut_tetrahedral_kernel"}),
    Surface("quorvel.color.filmspace",
            ["os", "cp", "np", "to_float32", "cubegrade", "read_lut", "current_dir", "ap0_to_ap1_matrix",
             "ap1_to_ap0_matrix", "aces_to_xyz_matrix", "xyz_to_709_matrix", "rrt_lut", "inv_rrt_lut",
             "rec709_to_aces2065_1", "aces2065_1_to_rec709", "aces2065_1_to_acescct", "acescct_to_aces2065_1",
             "aces2065_1_to_acescg", "acescg_to_aces2065_1"],
            imports={"to_float32": "..utils.elemkind", "cubegrade": ".cubegrade", "read_lut": ".read_lut"}),
    Surface("quorvel.color.hsv",
            ["cp", "to_float32", "rgb_to_bgr", "bgr_to_rgb", "hsv_to_bgr", "hsv_to_rgb", "hsv_to_rgb_kernel_code",
             "hsv_to_rgb_kernel", "bgr_to_hsv", "rgb_to_hsv", "rgb_to_hsv_kernel_code", "rgb_to_hsv_kernel"],
            imports={"to_float32": "..utils.elemkind", "rgb_to_bgr": ".bgr", "bgr_to_rgb": ".bgr"},
            kernels={"hsv_to_rgb_kernel": "hsv_to_rgb_kernel_optimized", "rgb_to_hsv_kernel": "rgb_to_hsv_kernel"}),
    Surface("quorvel.color.read_lut", ["read_lut"]),
    Surface("quorvel.color.ycbcr",
            ["cp", "bgr_to_rgb", "rgb_to_bgr",
             "SCALE_Y_F2L", "SCALE_C_F2L", "OFFS_Y_L", "OFFS_C_CENTER", "SCALE_Y_L2F", "SCALE_C_L2F",
             "ycbcr_to_grayscale", "bgr_to_ycbcr", "rgb_to_ycbcr", "rgb_to_ycbcr_kernel_code", "rgb_to_ycbcr_kernel",
             "ycbcr_to_bgr", "ycbcr_to_rgb", "ycbcr_to_rgb_kernel_code", "ycbcr_to_rgb_kernel",
             "ycbcr_full_to_legal", "ycbcr_full_to_legal_kernel_code", "ycbcr_full_to_legal_kernel",
             "ycbcr_legal_to_full", "ycbcr_legal_to_full_kernel_code", "ycbcr_legal_to_full_kernel"],
            imports={"bgr_to_rgb": ".bgr", "rgb_to_bgr": ".bgr"},
            kernels={"rgb_to_ycbcr_kernel": "rgb_to_ycbcr_kernel", "ycbcr_to_rgb_kernel": "ycbcr_to_rgb_kernel",
                     "ycbcr_full_to_legal_kernel": "ycbcr_full_to_legal",
                     "ycbcr_legal_to_full_kernel": "ycbcr_legal_to_full"},
            functions={
                "ycbcr_to_grayscale": image_function("YCbCr to Grayscale conversion"),
                "bgr_to_ycbcr": image_function(),
                "rgb_to_ycbcr": image_function("Convert RGB to YCbCr"),
                "ycbcr_to_bgr": image_function(),
                "ycbcr_to_rgb": image_function("Convert YCbCr to RGB"),
                "ycbcr_full_to_legal": image_function("Convert YCbCr full-range to legal-range"),
                "ycbcr_legal_to_full": image_function("Convert YCbCr legal-range to full-range"),
            }, classes={}),
    Surface("quorvel.color.yuv422p10le",
            ["cp", "yuv422p10le_to_ycbcr444_cp", "yuv422p10le_to_ycbcr444", "yuv422p10le_to_ycbcr444_kernel_code",
             "yuv422p10le_to_ycbcr444_kernel"],
            kernels={"yuv422p10le_to_ycbcr444_kernel": "yuv422p10le_to_ycbcr444_kernel"}),
    Surface("quorvel.draw.mask", ["cp", "gaussian_blur", "INTER_AUTO", "resize", "circle", "rectangle",
                                  "create_rounded_mask"],
            imports={"gaussian_blur": "..filter.gaussian", "INTER_AUTO": "..transform.resize",
                     "resize": "..transform.resize", "circle": ".shape", "rectangle": ".shape"}),
    Surface("quorvel.draw.shape", ["circle", "rectangle"]),
    Surface("quorvel.face.enhancer",
            ["cp", "np", "onnxruntime", "bgr_to_rgb", "rgb_to_bgr", "INTER_AUTO", "resize", "to_blob", "to_cupy",
             "to_numpy", "to_float32", "QvFace", "GFPGAN"],
            imports={"bgr_to_rgb": "..color.bgr", "rgb_to_bgr": "..color.bgr", "INTER_AUTO": "..transform.resize",
                     "resize": "..transform.resize", "to_blob": "..utils.blob", "to_cupy": "..utils.dlpack",
                     "to_numpy": "..utils.dlpack", "to_float32": "..utils.elemkind", "QvFace": ".schema"}),
    Surface("quorvel.face.facelocate",
            ["Optional", "cp", "np", "trt", "bgr_to_rgb", "rgb_to_bgr", "crop_from_kps", "INTER_AUTO", "resize",
             "to_blob", "to_cupy", "to_numpy", "to_float32", "QvFace", "TrtFaceDetection"],
            imports={"trt": ".._platform.tensorrt", "bgr_to_rgb": "..color.bgr", "rgb_to_bgr": "..color.bgr",
                     "crop_from_kps": "..transform.affine", "INTER_AUTO": "..transform.resize",
                     "resize": "..transform.resize", "to_blob": "..utils.blob", "to_cupy": "..utils.dlpack",
                     "to_numpy": "..utils.dlpack", "to_float32": "..utils.elemkind", "QvFace": ".schema"}),
    Surface("quorvel.face.faceprint",
            ["Optional", "cp", "np", "trt", "bgr_to_rgb", "to_blobs", "to_cupy", "to_float32", "QvFace",
             "TrtFaceEmbedding"],
            imports={"trt": ".._platform.tensorrt", "bgr_to_rgb": "..color.bgr", "to_blobs": "..utils.blob",
                     "to_cupy": "..utils.dlpack", "to_float32": "..utils.elemkind", "QvFace": ".schema"}),
    Surface("quorvel.face.facetrade",
            ["Optional", "cp", "np", "trt", "bgr_to_rgb", "rgb_to_bgr", "INTER_AUTO", "resize", "to_blob", "to_cupy",
             "to_numpy", "load_latentgrid", "QvFace", "TrtFaceSwap"],
            imports={"trt": ".._platform.tensorrt", "bgr_to_rgb": "..color.bgr", "rgb_to_bgr": "..color.bgr",
                     "INTER_AUTO": "..transform.resize", "resize": "..transform.resize", "to_blob": "..utils.blob",
                     "to_cupy": "..utils.dlpack", "to_numpy": "..utils.dlpack", "load_latentgrid": ".latentgrid",
                     "QvFace": ".schema"}),
    Surface("quorvel.face.latentgrid", ["base64", "pickle", "load_latentgrid"]),
    Surface("quorvel.face.schema", ["QvFace"]),
    Surface("quorvel.face.swap",
            ["cp", "np", "onnxruntime", "bgr_to_rgb", "rgb_to_bgr", "INTER_AUTO", "resize", "to_blob", "to_cupy",
             "to_numpy", "load_latentgrid", "QvFace", "FaceSwap"],
            imports={"bgr_to_rgb": "..color.bgr", "rgb_to_bgr": "..color.bgr", "INTER_AUTO": "..transform.resize",
                     "resize": "..transform.resize", "to_blob": "..utils.blob", "to_cupy": "..utils.dlpack",
                     "to_numpy": "..utils.dlpack", "load_latentgrid": ".latentgrid", "QvFace": ".schema"}),
    Surface("quorvel.filter.gaussian",
            ["cp", "to_float32", "horizontal_blur_kernel_code", "horizontal_blur_kernel", "vertical_blur_kernel_code",
             "vertical_blur_kernel", "get_gaussian_kernel", "gaussian_blur", "GaussianBlur"],
            imports={"to_float32": "..utils.elemkind"},
            kernels={"horizontal_blur_kernel": "horizontal_blur_kernel", "vertical_blur_kernel": "vertical_blur_kernel"},
            functions={
                "get_gaussian_kernel": Function({"ksize": "int", "sigma": "float", "return": ARRAY},
                                                doc="Gaussian taps exp(-x^2 / (2 sigma^2)) for the offsets of a window."),
                "gaussian_blur": Function({"image": ARRAY, "ksize": "int | tuple[int, int]", "sigma": "float",
                                           "kernel": "tuple[cp.ndarray, cp.ndarray] | None", "return": ARRAY},
                                          (None,), "Blur an image with a separable Gaussian, borders replicated."),
            },
            classes={"GaussianBlur": {
                "__init__": Function({}, doc="Make a blur object with no taps yet (ksize, sigma, kernel all None)."),
                "get": Function({"image": ARRAY, "ksize": "int", "sigma": "float", "return": ARRAY},
                                doc="Blur an image as gaussian_blur(image, (ksize, ksize), sigma) does."),
            }}),
    Surface("quorvel.io.fileload",
            ["os", "cp", "cv2", "Imath", "np", "OpenEXR", "nvimgcodec", "bgr_to_rgb", "rgb_to_bgr", "fileload"],
            # The stand-in where nvidia.nvimgcodec is missing (always so in host mode).
            imports={"nvimgcodec": ".._platform.nvimgcodec", "bgr_to_rgb": "..color.bgr", "rgb_to_bgr": "..color.bgr"},
            functions={"fileload": Function({"input_path": "str", "return": ARRAY}, (False, False),
                                             "Read an image file into an (height, width, 3) array.")},
            classes={}),
    Surface("quorvel.io.filesave",
            ["os", "cp", "cv2", "Imath", "np", "OpenEXR", "torch", "bgr_to_rgb", "rgb_to_bgr", "to_numpy",
             "to_float16", "to_uint8", "to_uint16", "to_float32", "filesave"],
            imports={"bgr_to_rgb": "..color.bgr", "rgb_to_bgr": "..color.bgr", "to_numpy": "..utils.dlpack",
                     "to_float16": "..utils.elemkind", "to_uint8": "..utils.elemkind", "to_uint16": "..utils.elemkind",
                     "to_float32": "..utils.elemkind"},
            functions={"filesave": Function({"output_path": "str", "image": "cp.ndarray | np.ndarray", "param": "int",
                                             "is_rgb": "bool", "return": "None"}, (-1, False),
                                            "Write an image to a file, the format chosen by the extension.")},
            classes={}),
    Surface("quorvel.io.screenview",
            ["cp", "cv2", "np", "torch", "nvimgcodec", "rgb_to_bgr", "resize", "to_cupy", "to_numpy", "to_float32",
             "to_uint8", "screenview", "waitkey", "destroy_all_windows"],
            imports={"nvimgcodec": ".._platform.nvimgcodec", "rgb_to_bgr": "..color.bgr", "resize": "..transform.resize",
                     "to_cupy": "..utils.dlpack", "to_numpy": "..utils.dlpack", "to_float32": "..utils.elemkind",
                     "to_uint8": "..utils.elemkind"},
            functions={
                "screenview": Function({"title": "str", "image": "np.ndarray | cp.ndarray | nvimgcodec.Image",
                                        "scale": "float", "is_rgb": "bool", "return": "None"}, (1.0, False),
                                       "Show an image in an OpenCV window."),
                "waitkey": Function({"delay": "int", "return": "int"},
                                    doc="Wait for a key press in the OpenCV windows (cv2.waitKey)."),
                "destroy_all_windows": Function({"return": "None"}, doc="Close every OpenCV window (cv2.destroyAllWindows)."),
            }, classes={}),
    Surface("quorvel.transform.affine",
            ["cp", "np", *(f"{n}_affine_kernel" for n in INTERPOLATIONS), *SCHEMA_CODES,
             "affine_transform", "get_inverse_matrix", "crop_from_kps"],
            imports={**{f"{n}_affine_kernel": f".interporation.{n}" for n in INTERPOLATIONS},
                     **{code: ".schema" for code in SCHEMA_CODES}}),
    *(interpolation_row(name) for name in INTERPOLATIONS),
    Surface("quorvel.transform.resize",
            ["cp", "to_float32", *(f"{n}_kernel" for n in INTERPOLATIONS), *SCHEMA_CODES, "resize", "_resize"],
            imports={"to_float32": "..utils.elemkind", **{f"{n}_kernel": f".interporation.{n}" for n in INTERPOLATIONS},
                     **{code: ".schema" for code in SCHEMA_CODES}}),
    Surface("quorvel.transform.schema",
            ["INTER_NEAREST", "INTER_LINEAR", "INTER_CUBIC", "INTER_AREA", "INTER_LANCZOS4", "INTER_MITCHELL",
             "INTER_CATMULL_ROM", "INTER_B_SPLINE", "INTER_LANCZOS2", "INTER_LANCZOS3", "INTER_AUTO"]),
    # The TensorRT stand-in where the real one cannot run (always so in host mode).
    Surface("quorvel.upscale.convert",
            ["os", "sys", "onnx", "ex_arch", "trt", "torch", "ModelDescriptor", "ModelLoader", "check_torch_model",
             "check_onnx_model", "torch_to_onnx", "onnx_to_trt_dynamic_shape", "onnx_to_trt_fixed_shape",
             "onnx_to_trt"],
            imports={"trt": ".._platform.tensorrt"}, libraries={"ex_arch": "spandrel_extra_arches"}),
    Surface("quorvel.upscale.core.onnx", ["cp", "onnxruntime", "OnnxUpscaler"]),
    Surface("quorvel.upscale.core.torch",
            ["BytesIO", "cp", "torch", "Architecture", "ImageModelDescriptor", "ModelLoader", "ModelTiling",
             "SizeRequirements", "bgr_to_rgb", "rgb_to_bgr", "INTER_AUTO", "resize", "to_cupy", "to_tensor",
             "to_float32", "TorchUpscaler"],
            imports={"bgr_to_rgb": "...color.bgr", "rgb_to_bgr": "...color.bgr", "INTER_AUTO": "...transform.resize",
                     "resize": "...transform.resize", "to_cupy": "...utils.dlpack", "to_tensor": "...utils.dlpack",
                     "to_float32": "...utils.elemkind"}),
    Surface("quorvel.upscale.core.trt", ["Optional", "cp", "trt", "TrtUpscaler"],
            imports={"trt": "..._platform.tensorrt"}),
    Surface("quorvel.upscale.tile",
            ["cp", "torch", "to_cupy", "to_tensor", "to_float32", "to_batch", "batch_to_tile", "tile_image",
             "add_padding", "merge_tiles", "create_gaussian_weights"],
            imports={"to_cupy": "..utils.dlpack", "to_tensor": "..utils.dlpack", "to_float32": "..utils.elemkind"}),
    Surface("quorvel.utils.blob", ["cp", "INTER_AUTO", "resize", "to_float32", "to_blob", "to_blobs"],
            imports={"INTER_AUTO": "..transform.resize", "resize": "..transform.resize", "to_float32": ".elemkind"}),
    Surface("quorvel.utils.dlpack", ["cp", "np", "torch", "nvimgcodec", "to_tensor", "to_numpy", "to_cupy"],
            imports={"nvimgcodec": ".._platform.nvimgcodec"},
            functions={
                "to_tensor": Function({"image": "np.ndarray | cp.ndarray | nvimgcodec.Image",
                                       "device": "str | torch.device | None", "return": "torch.Tensor"}, (None,),
                                      "Make a 1 x C x H x W PyTorch tensor of an H x W x C image."),
                "to_numpy": Function({"image": "cp.ndarray | torch.Tensor | nvimgcodec.Image", "return": "np.ndarray"},
                                     doc="Copy or view an image as a NumPy host array."),
                "to_cupy": Function({"image": "np.ndarray | torch.Tensor | nvimgcodec.Image", "return": ARRAY},
                                    doc="Make a device array of an image: a CuPy array, or a NumPy array in host mode."),
            }, classes={}),
    Surface("quorvel.utils.elemkind",
            ["cp", "np", "to_uint8", "to_uint16", "to_float16", "to_float32", "to_float64", "to_dtype"],
            functions={
                **{name: Function({"image": HOST_OR_DEVICE, "return": HOST_OR_DEVICE}, doc=doc) for name, doc in (
                    ("to_uint8", "Convert an image to uint8 (0..255)."),
                    ("to_uint16", "Convert an image to uint16 (0..65535)."),
                    ("to_float16", "Convert an image to float16 (0..1)."),
                    ("to_float32", "Convert an image to float32 clipped to 0..1."),
                    ("to_float64", "Convert an image to float64 (0..1)."))},
                "to_dtype": Function({"image": HOST_OR_DEVICE, "dtype": "str", "return": HOST_OR_DEVICE},
                                     doc="Convert an image to the element type named by `dtype`."),
            }, classes={}),
]


def extension_modules():
    return sorted(info.name for info in pkgutil.walk_packages(quorvel.__path__, "quorvel.") if not info.ispkg)


def absolute(row, relative):
    return importlib.util.resolve_name(relative, row.module.rpartition(".")[0])


def test_every_module_has_one_row():
    names = [row.module for row in SURFACES]
    assert len(names) == len(set(names))
    assert sorted(names) == extension_modules()


@pytest.mark.parametrize("row", SURFACES, ids=str)
def test_attributes_in_order(row):
    module = importlib.import_module(row.module)
    assert [name for name in vars(module) if not name.startswith("__")] == row.attributes
    # Library modules are bound under their own names or the row's; np is NumPy; cp is CuPy, or NumPy
    # where CuPy is missing.
    names = {"cp": {"cupy", "numpy"}, "np": {"numpy"}, **{k: {v} for k, v in row.libraries.items()}}
    for name, value in vars(module).items():
        if isinstance(value, types.ModuleType) and name not in row.imports and not name.startswith("__"):
            assert value.__name__ in names.get(name, {name}), name


@pytest.mark.parametrize("row", SURFACES, ids=str)
def test_imported_names_are_their_modules_own(row):
    module = importlib.import_module(row.module)
    for name, relative in row.imports.items():
        source = importlib.import_module(absolute(row, relative))
        value = getattr(module, name)
        if isinstance(value, types.ModuleType):
            assert value is source, name
        elif callable(value):
            assert value is getattr(source, name), name
        else:
            assert value == getattr(source, name), name


@pytest.mark.parametrize("row", [r for r in SURFACES if r.kernels], ids=str)
def test_kernels_carry_their_text_and_entry(row):
    module = importlib.import_module(row.module)
    for attribute, entry in row.kernels.items():
        kernel = getattr(module, attribute)
        assert type(kernel).__name__ == "kernel" and type(kernel).__module__ == "quorvel"
        assert kernel.name == entry and kernel.code == getattr(module, attribute + "_code")
        assert f'extern "C" __global__ void {entry}(' in kernel.code


def check_function(fn, expected, module, qualname):
    assert type(fn) is FUNCTION_TYPE, qualname
    assert (fn.__module__, fn.__name__, fn.__qualname__) == (module, qualname.rpartition(".")[2], qualname)
    assert fn.__annotations__ == expected.annotations, qualname
    assert fn.__defaults__ == expected.defaults, qualname
    assert (fn.__doc__ and fn.__doc__.splitlines()[0]) == expected.doc, qualname


@pytest.mark.parametrize("row", [r for r in SURFACES if r.functions is not None], ids=str)
def test_functions(row):
    module = importlib.import_module(row.module)
    own = [name for name, value in vars(module).items()
           if type(value) is FUNCTION_TYPE and value.__module__ == row.module]
    assert own == list(row.functions)
    for name, expected in row.functions.items():
        check_function(getattr(module, name), expected, row.module, name)


@pytest.mark.parametrize("row", [r for r in SURFACES if r.classes is not None], ids=str)
def test_classes(row):
    module = importlib.import_module(row.module)
    own = [name for name, value in vars(module).items() if isinstance(value, type) and value.__module__ == row.module]
    assert own == list(row.classes)
    for name, methods in row.classes.items():
        cls = getattr(module, name)
        assert (cls.__qualname__, cls.__bases__) == (name, (object,))
        assert [n for n, v in vars(cls).items() if type(v) is FUNCTION_TYPE] == list(methods)
        for method, expected in methods.items():
            check_function(vars(cls)[method], expected, row.module, f"{name}.{method}")


# ---- import graph ---------------------------------------------------------------------------

# Run in a fresh interpreter: records, for each package module, the package modules that its
# initialisation imports (every import statement and C-level import goes through __import__).
GRAPH_PROBE = r"""
import builtins, importlib.util, json, sys

original = builtins.__import__
importing = []
edges = {}

def target_of(name, globals, level):
    if not level:
        return name
    globals = globals or {}
    package = globals.get("__package__") or globals.get("__name__", "").rpartition(".")[0]
    return importlib.util.resolve_name("." * level + name, package)

def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
    target = target_of(name, globals, level)
    importer = importing[-1] if importing else None
    importing.append(target)
    try:
        module = original(name, globals, locals, fromlist, level)
    finally:
        importing.pop()
    if importer is not None:
        found = {target} | {f"{target}.{item}" for item in fromlist or () if f"{target}.{item}" in sys.modules}
        edges.setdefault(importer, set()).update(found)
    return module

builtins.__import__ = recording_import
for name in sys.argv[1:]:
    recording_import(name)
print(json.dumps({k: sorted(v) for k, v in edges.items()}))
"""


def test_import_graph_is_the_declared_one():
    modules = [row.module for row in SURFACES]
    probe = subprocess.run([sys.executable, "-c", GRAPH_PROBE, *modules], capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    recorded = json.loads(probe.stdout.splitlines()[-1])
    actual = {m: sorted(t for t in recorded.get(m, []) if t in modules and t != m) for m in modules}
    declared = {row.module: sorted({absolute(row, r) for r in row.imports.values()}) for row in SURFACES}
    assert actual == declared


def test_declared_graph_has_no_cycles():
    graph = {row.module: {absolute(row, r) for r in row.imports.values()} for row in SURFACES}
    done, active = set(), []

    def visit(module):
        assert module not in active, " -> ".join(active + [module])
        if module in done:
            return
        active.append(module)
        for target in graph.get(module, ()):
            visit(target)
        active.pop()
        done.add(module)

    for module in graph:
        visit(module)
