"""The types the type stubs give where a module's own annotation texts do not say enough.

Read by stubs.py. The modules' annotation texts (their __annotations__) name the
array library as `cp.ndarray`, leave some parameters bare and join "one image or
a list" into one union; the stubs turn those texts into types a type checker can
work with (stubs.py, `StubTypes`) and take the rest from here.

The words of the stubs' array vocabulary, defined at the top of every stub that
uses them:

    _Image    one array kind throughout a call: a NumPy array in gives a NumPy
              array out, a CuPy array in gives a CuPy array out (a TypeVar
              constrained to the two kinds); it types the image, the first
              parameter taking arrays, and the result
    _Array    a NumPy or a CuPy array, where the result does not follow it:
              every other array parameter (a matrix, landmarks, a table, an
              identity, taps), whose element type and shape may differ from
              the image's
    _NDArray  numpy.typing.NDArray: arrays the package makes itself (device
              arrays in device mode, NumPy arrays in host mode) are described by
              NumPy's array type, whose interface CuPy's arrays mirror

SIGNATURES maps a function or method ("module.name" or "module.Class.name") to
a signature text, or to a list of them for overloads (one image gives one
result, a list gives a list). A text names only the parameters it types and may
leave out the return; the rest comes from the annotation texts, and what neither
says is Any. Names, order and defaults always come from the module itself; a
text naming a parameter the function lacks stops the stub.

FIELDS maps a class to the attributes its instances carry.
"""

IMAGE = "_Image"
ARRAY = "_Array"
HOST = "_NDArray[Any]"

_RUNNER_SETUP = "() -> None"

SIGNATURES = {
    # Colour.
    "quorvel.color.cubegrade.cubegrade": f"(image: {IMAGE}, lut: {ARRAY}, interpolation: int) -> {IMAGE}",
    "quorvel.color.cubegrade.cubegrade_cp": f"(image: {IMAGE}, lut: {ARRAY}, interpolation: int) -> {IMAGE}",
    "quorvel.color.hsv.hsv_to_bgr": f"(image: {IMAGE}) -> {IMAGE}",
    "quorvel.color.hsv.hsv_to_rgb": f"(image: {IMAGE}) -> {IMAGE}",
    "quorvel.color.hsv.bgr_to_hsv": f"(image: {IMAGE}) -> {IMAGE}",
    "quorvel.color.hsv.rgb_to_hsv": f"(image: {IMAGE}) -> {IMAGE}",
    # Drawing.
    "quorvel.draw.mask.create_rounded_mask": (
        "(dsize: tuple[int, int], mask_offsets: tuple[float, float, float, float])"),
    # Transforms.
    "quorvel.transform.affine.affine_transform": "(dsize: tuple[int, int])",
    # The crop follows the image; the matrix is made of the landmarks' kind.
    "quorvel.transform.affine.crop_from_kps": f"() -> tuple[{IMAGE}, {HOST}]",
    # Files.
    "quorvel.io.fileload.fileload": "(is_rgb: bool, is_nvimgcodec: bool)",
    # Tiles: the shapes are (height, width, channels).
    "quorvel.upscale.tile.tile_image": f"() -> tuple[list[{IMAGE}], tuple[int, int, int]]",
    # Model tools.
    "quorvel.upscale.convert.torch_to_onnx": (
        "(input_shape: tuple[int, int, int, int] | None, dynamic_axes: dict[str, dict[int, str]] | None)"),
    "quorvel.upscale.convert.onnx_to_trt_dynamic_shape": (
        "(size_requirements: tuple[int, int, int], batch_requirements: tuple[int, int, int])"),
    "quorvel.upscale.convert.onnx_to_trt_fixed_shape": "(fixed_shape: tuple[int, int, int, int])",
    "quorvel.upscale.convert.onnx_to_trt": (
        "(input_shape: tuple[int, int, int, int] | None, size_requirements: tuple[int, int, int], "
        "batch_requirements: tuple[int, int, int])"),
    # Upscalers.
    "quorvel.upscale.core.trt.TrtUpscaler.initialize": _RUNNER_SETUP,
    "quorvel.upscale.core.onnx.OnnxUpscaler.__init__": "(provider_options: list[dict[str, Any]] | None)",
    "quorvel.upscale.core.onnx.OnnxUpscaler._ensure_buffers": "(input_shape: tuple[int, ...]) -> None",
    # Faces.
    "quorvel.face.latentgrid.load_latentgrid": f"() -> {HOST}",
    "quorvel.face.schema.QvFace.__init__": (
        f"(bbox: {ARRAY}, score: {ARRAY}, kps: {ARRAY}, image: {ARRAY}, matrix: {ARRAY}, "
        f"embedding: {ARRAY} | None, normed_embedding: {ARRAY} | None)"),
    "quorvel.face.facelocate.TrtFaceDetection.initialize": _RUNNER_SETUP,
    "quorvel.face.facelocate.TrtFaceDetection.forward": (
        f"() -> tuple[list[{HOST}], list[{HOST}], list[{HOST}]]"),
    "quorvel.face.facelocate.TrtFaceDetection.nms": "() -> list[int]",
    "quorvel.face.facelocate.TrtFaceDetection.crop": f"() -> tuple[{IMAGE}, {HOST}]",
    "quorvel.face.facelocate.TrtFaceDetection.distance2bbox": "(max_shape: tuple[int, ...] | None)",
    "quorvel.face.facelocate.TrtFaceDetection.distance2kps": "(max_shape: tuple[int, ...] | None)",
    "quorvel.face.faceprint.TrtFaceEmbedding.initialize": _RUNNER_SETUP,
    "quorvel.face.facetrade.TrtFaceSwap.initialize": _RUNNER_SETUP,
    "quorvel.face.swap.FaceSwap.__init__": "() -> None",
    "quorvel.face.swap.FaceSwap.forward": f"(img: {ARRAY}, latent: {ARRAY}) -> {HOST}",
    "quorvel.face.enhancer.GFPGAN.__init__": "(model_file: str | bytes, *args: Any, **session_keywords: Any) -> None",
    "quorvel.filter.gaussian.GaussianBlur.__init__": "() -> None",
}

FIELDS = {
    "quorvel.face.schema.QvFace": {
        "bbox": HOST,
        "score": HOST,
        "kps": HOST,
        "image": HOST,
        "matrix": HOST,
        "embedding": f"{HOST} | None",
        "normed_embedding": f"{HOST} | None",
    },
}
