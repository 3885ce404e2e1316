"""The shipped type stubs under `mypy --strict`: user code that is right passes,
user code that passes the wrong kind of argument is flagged where it does so."""
import pathlib
import re
import site
import sys
import sysconfig
import textwrap

import pytest
from mypy import api as mypy_api

import quorvel

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def readme_example():
    text = README.read_text(encoding="utf-8")
    usage = text[text.index("## Usage"):]
    return re.search(r"```python\n(.*?)```", usage, re.S).group(1)


UPSCALE = """
    import numpy as np
    from numpy.typing import NDArray

    from quorvel.io.fileload import fileload
    from quorvel.io.filesave import filesave
    from quorvel.upscale.convert import onnx_to_trt, torch_to_onnx
    from quorvel.upscale.core.onnx import OnnxUpscaler
    from quorvel.upscale.core.torch import TorchUpscaler
    from quorvel.upscale.core.trt import TrtUpscaler
    from quorvel.upscale.tile import merge_tiles, tile_image
    from quorvel.utils.elemkind import to_float32

    torch_to_onnx("net.pth", "net.onnx", input_shape=(1, 3, 128, 128), device="cpu")
    onnx_to_trt("net.onnx", "net.engine", input_shape=(1, 3, 128, 128), precision="fp32")
    frame = to_float32(fileload("photo.png"))

    def upscale_tiles(upscaler: TrtUpscaler | OnnxUpscaler | TorchUpscaler, image: NDArray[np.float32]) -> NDArray[np.float32]:
        tiles, padded_shape = tile_image(image, tile_size=128, overlap=16)
        upscaled = upscaler.get(tiles)
        return merge_tiles(upscaled, image.shape, padded_shape, 4, tile_size=128, overlap=16)

    trt_upscaler = TrtUpscaler(model_path="net.engine")
    filesave("trt.png", upscale_tiles(trt_upscaler, frame))
    onnx_upscaler = OnnxUpscaler(model_path="net.onnx", provider_options=[{"device_id": 0}])
    big = onnx_upscaler.get(frame)
    print(big.shape, big.dtype)
    torch_upscaler = TorchUpscaler(model_bytes=open("net.pth", "rb").read(), device="cpu")
    bigs = torch_upscaler.get([frame, frame])
    filesave("torch.png", bigs[0])
    filesave("tiles.exr", upscale_tiles(torch_upscaler, frame), param=45)
"""

FACE = """
    from quorvel.draw.mask import create_rounded_mask
    from quorvel.face.enhancer import GFPGAN
    from quorvel.face.facelocate import TrtFaceDetection
    from quorvel.face.faceprint import TrtFaceEmbedding
    from quorvel.face.facetrade import TrtFaceSwap
    from quorvel.face.schema import QvFace
    from quorvel.face.swap import FaceSwap
    from quorvel.filter.gaussian import gaussian_blur
    from quorvel.io.fileload import fileload
    from quorvel.io.filesave import filesave
    from quorvel.transform.affine import affine_transform, get_inverse_matrix
    from quorvel.transform.resize import resize
    from quorvel.utils.elemkind import to_float32

    detector = TrtFaceDetection(model_path="detect.engine")
    embedder = TrtFaceEmbedding(model_bytes=open("embed.engine", "rb").read())
    swapper = TrtFaceSwap("swap.engine", device_id=0)
    onnx_swapper = FaceSwap(model_path="swap.onnx", device="cpu")
    restorer = GFPGAN("restore.onnx", providers=["CPUExecutionProvider"])

    target = fileload("target.jpg")
    faces: list[QvFace] = detector.get(target, crop_size=512, max_num=1)
    source_face = embedder.get(detector.get(fileload("source.jpg"))[0])
    assert source_face.normed_embedding is not None
    print(source_face.normed_embedding @ source_face.normed_embedding)
    face = faces[0]
    print(face.bbox.tolist(), float(face.score), face.kps.shape, face.image.dtype, face)
    swapped = swapper.get(face, source_face)
    swapped = onnx_swapper.get(face, source_face)
    restored = resize(restorer.get(swapped, density=1), (face.image.shape[1], face.image.shape[0]))

    height, width = target.shape[:2]
    inverse = get_inverse_matrix(face.matrix)
    pasted = affine_transform(restored, inverse, (height, width))
    mask = gaussian_blur(create_rounded_mask(dsize=(512, 512), blur_size=0), 15, 5.0)
    mask = affine_transform(mask, inverse, (height, width))[..., None]
    filesave("pasted.png", mask * pasted + (1 - mask) * to_float32(target))
"""

# Device arrays: CuPy has no type information, so its arrays reach a checker as
# Any; one that had it would be taken for what sets a CuPy array apart.
DEVICE = """
    from typing import Any

    import numpy as np
    from numpy.typing import NDArray

    from quorvel.color.hsv import bgr_to_hsv
    from quorvel.io.filesave import filesave
    from quorvel.transform.resize import resize
    from quorvel.utils.elemkind import to_float32

    class DeviceFrame:
        @property
        def __cuda_array_interface__(self) -> dict[str, Any]:
            return {"shape": self.shape, "typestr": "<f4", "data": (0, False), "version": 3}

        @property
        def shape(self) -> tuple[int, ...]:
            return (4, 4, 3)

        @property
        def dtype(self) -> np.dtype[Any]:
            return np.dtype(np.float32)

        def get(self) -> NDArray[Any]:
            return np.zeros(self.shape, self.dtype)

    small = resize([bgr_to_hsv(to_float32(DeviceFrame()))], (2, 2))[0]
    host: NDArray[Any] = small.get()
    filesave("small.png", small)

    def save_untyped(image: Any) -> None:
        filesave("hsv.png", bgr_to_hsv(image))
"""

# Arguments other than the image (a matrix, landmarks, a table, taps, an
# identity) may differ from it in element type and shape: a float32 face pasted
# back with a float64 matrix, as the detector's matrices are.
ELEMENT_TYPES = """
    import numpy as np
    from numpy.typing import NDArray

    from quorvel.color.cubegrade import cubegrade
    from quorvel.face.facelocate import TrtFaceDetection
    from quorvel.face.facetrade import TrtFaceSwap
    from quorvel.filter.gaussian import gaussian_blur
    from quorvel.transform.affine import affine_transform, crop_from_kps, get_inverse_matrix

    face = np.zeros((512, 512, 3), np.float32)
    matrix = np.array([[0.5, 0.0, 10.0], [0.0, 0.5, 20.0]])
    pasted = affine_transform(face, get_inverse_matrix(matrix), (1080, 1920))
    warped = affine_transform(face, matrix, (256, 256))

    def paste_back(face: NDArray[np.float32], matrix: NDArray[np.float64],
                   size: tuple[int, int]) -> NDArray[np.float32]:
        return affine_transform(face, get_inverse_matrix(matrix), size)

    def align(frame: NDArray[np.float32], kps: NDArray[np.float64]) -> NDArray[np.float64]:
        crop, crop_matrix = crop_from_kps(frame, kps, 256)
        return get_inverse_matrix(crop_matrix)

    def grade(frame: NDArray[np.uint8], lut: NDArray[np.float32]) -> NDArray[np.float32]:
        return cubegrade(frame, lut)

    def blur(frame: NDArray[np.uint8], taps: NDArray[np.float32]) -> NDArray[np.float32]:
        return gaussian_blur(frame, 5, 1.0, kernel=(taps, taps))

    def swap(swapper: TrtFaceSwap, blob: NDArray[np.float32], latent: NDArray[np.float64]) -> NDArray[np.float32]:
        return swapper.forward(blob, latent)

    def landmarks(detector: TrtFaceDetection, points: NDArray[np.float32],
                  distance: NDArray[np.float16]) -> NDArray[np.float32]:
        crop, crop_matrix = detector.crop(np.zeros((64, 64, 3), np.float32), np.zeros((5, 2)))
        detector.distance2kps(points, distance)
        return detector.distance2bbox(points, distance)
"""

# Each flagged line ends in "# E: " and the codes of the errors mypy reports there.
WRONG = """
    from quorvel.color.hsv import bgr_to_hsv
    from quorvel.face.enhancer import GFPGAN
    from quorvel.face.facelocate import TrtFaceDetection
    from quorvel.io.fileload import fileload
    from quorvel.io.filesave import filesave
    from quorvel.transform.resize import resize
    from quorvel.upscale.core.trt import TrtUpscaler
    from quorvel.upscale.tile import merge_tiles, tile_image
    from quorvel.utils.elemkind import to_float32

    frame = fileload("photo.jpg")
    bgr_to_hsv("photo.jpg")  # E: type-var
    to_float32([frame])  # E: type-var
    resize(frame, 640)  # E: call-overload
    resize([frame], (640, 360)).shape  # E: attr-defined
    filesave(frame, "out.png")  # E: arg-type, arg-type
    fileload("photo.jpg", is_rgb="yes")  # E: arg-type
    GFPGAN(model_file=3)  # E: arg-type
    TrtUpscaler(model_path=b"engine bytes")  # E: arg-type
    faces = TrtFaceDetection("detect.engine").get(frame, crop_size="512")  # E: arg-type
    faces[0].image.upper()  # E: attr-defined
    tiles, padded_shape = tile_image(frame)
    merge_tiles(tiles, frame.shape, padded_shape, 4.0)  # E: arg-type
"""


def expected_errors(text):
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        if "# E: " in line:
            found += [(number, code) for code in line.partition("# E: ")[2].split(", ")]
    return sorted(found)


def stub_tree():
    """The folder mypy should search for the package, or None where it lies in
    site-packages (mypy finds it there as any installed typed package)."""
    folder = pathlib.Path(quorvel.__file__).resolve().parents[1]
    paths = sysconfig.get_paths()
    installed = {pathlib.Path(p).resolve() for p in site.getsitepackages() + [paths["purelib"], paths["platlib"]]}
    return None if folder in installed else folder  # elsewhere: an editable install's build folder


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """One mypy run over every script: {script name: [(line, code, message)]}."""
    folder = tmp_path_factory.mktemp("typing")
    scripts = {"readme.py": readme_example(), "upscale.py": textwrap.dedent(UPSCALE),
               "face.py": textwrap.dedent(FACE), "device.py": textwrap.dedent(DEVICE),
               "element_types.py": textwrap.dedent(ELEMENT_TYPES),
               "wrong.py": textwrap.dedent(WRONG)}
    for name, text in scripts.items():
        (folder / name).write_text(text, encoding="utf-8")
    arguments = ["--strict", "--no-color-output", "--show-error-codes", "--no-error-summary",
                 "--cache-dir", str(folder / "cache"), "--python-executable", sys.executable]
    # PyTorch's own annotations take most of mypy's time, and the scripts pass
    # no tensors: its types are left out (Any).
    config = "[mypy]\n"
    tree = stub_tree()
    if tree is not None:
        config += f"mypy_path = {tree}\n"
    (folder / "mypy.ini").write_text(config + "[mypy-torch.*]\nfollow_imports = skip\n", encoding="utf-8")
    arguments += ["--config-file", str(folder / "mypy.ini")]
    arguments += [str(folder / name) for name in scripts]
    stdout, stderr, _ = mypy_api.run(arguments)
    assert stderr == ""
    report = {name: [] for name in scripts}
    for line in stdout.splitlines():
        found = re.match(r"(.*?):(\d+): error: (.*?)(?:  \[([a-z-]+)\])?$", line)
        if found is None:
            continue
        path, number, message, code = found.groups()
        name = pathlib.Path(path).name
        if pathlib.Path(path).resolve().parent == folder.resolve() and name in report:
            report[name].append((int(number), code, message))
    return report, scripts


@pytest.mark.parametrize("script", ["readme.py", "upscale.py", "face.py", "device.py", "element_types.py"])
def test_user_code_type_checks(mypy_report, script):
    report, _ = mypy_report
    assert report[script] == []


def test_wrong_argument_kinds_are_flagged(mypy_report):
    report, scripts = mypy_report
    assert sorted((number, code) for number, code, _ in report["wrong.py"]) == expected_errors(scripts["wrong.py"])
