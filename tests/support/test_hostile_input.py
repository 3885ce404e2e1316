"""Hostile input: launches, sizes and paths chosen to slip past a check.

Each case is refused with a clear error before anything reads or writes
outside the buffers it was given."""
import numpy as np
import pytest

from quorvel.color import bgr, cubegrade, hsv, read_lut, ycbcr, yuv422p10le
from quorvel.face import enhancer
from quorvel.filter import gaussian
from quorvel.io import fileload, filesave
from quorvel.transform import affine, resize
from quorvel.transform.interporation import area, bicubic, bilinear, lanczos, mitchell, nearest


def f32(n):
    return np.zeros(n, np.float32)


# ---- kernel objects -------------------------------------------------------------------

B, C = np.float32(1 / 3), np.float32(1 / 3)

# Every kernel object of the package with arguments of a launch that has no
# pixels to compute (so nothing runs out of bounds whatever the grid), and a
# function giving the same arguments for a given (height, width, channels).
RESIZE = {
    "nearest": (nearest.nearest_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "bilinear": (bilinear.bilinear_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "bicubic": (bicubic.bicubic_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "area": (area.area_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "mitchell": (mitchell.mitchell_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c, B, C)),
    "lanczos": (lanczos.lanczos_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, 3, c)),
}

AFFINE = {
    "nearest": (nearest.nearest_affine_kernel, ()),
    "bilinear": (bilinear.bilinear_affine_kernel, ()),
    "bicubic": (bicubic.bicubic_affine_kernel, ()),
    "area": (area.area_affine_kernel, ()),
    "mitchell": (mitchell.mitchell_affine_kernel, (B, C)),
    "lanczos": (lanczos.lanczos_affine_kernel, (3,)),
}

EMPTY_LAUNCHES = {
    **{f"{name}_kernel": (k, args(f32(1), f32(0), 1, 1, 0, 0, 1)) for name, (k, args) in RESIZE.items()},
    **{f"{name}_affine_kernel": (k, (f32(3), f32(0), f32(6), 1, 1, 0, 0) + extra)
       for name, (k, extra) in AFFINE.items()},
    "swap_channels_kernel": (bgr.swap_channels_kernel, (np.zeros(0, np.uint8), np.zeros(0, np.uint8), 0, 1)),
    "rgb_to_hsv_kernel": (hsv.rgb_to_hsv_kernel, (f32(0), f32(0), 0, 0)),
    "hsv_to_rgb_kernel": (hsv.hsv_to_rgb_kernel, (f32(0), f32(0), 0, 0)),
    "rgb_to_ycbcr_kernel": (ycbcr.rgb_to_ycbcr_kernel, (f32(0), f32(0), 0, 0)),
    "ycbcr_to_rgb_kernel": (ycbcr.ycbcr_to_rgb_kernel, (f32(0), f32(0), 0, 0)),
    "ycbcr_full_to_legal_kernel": (ycbcr.ycbcr_full_to_legal_kernel, (f32(0), f32(0), 0, 0)),
    "ycbcr_legal_to_full_kernel": (ycbcr.ycbcr_legal_to_full_kernel, (f32(0), f32(0), 0, 0)),
    "lut_trilinear_kernel": (cubegrade.lut_trilinear_kernel, (f32(0), f32(24), f32(0), 0, 0, 2)),
    "lut_tetrahedral_kernel": (cubegrade.lut_tetrahedral_kernel, (f32(0), f32(0), f32(24), 0, 0, 2, 4)),
    "horizontal_blur_kernel": (gaussian.horizontal_blur_kernel, (f32(0), f32(0), f32(1), 0, 0, 1)),
    "vertical_blur_kernel": (gaussian.vertical_blur_kernel, (f32(0), f32(0), f32(1), 0, 0, 1)),
    "yuv422p10le_to_ycbcr444_kernel": (
        yuv422p10le.yuv422p10le_to_ycbcr444_kernel, (np.zeros(8, np.uint8), f32(6), 2, 1)),
}


@pytest.mark.parametrize("name", sorted(EMPTY_LAUNCHES))
def test_every_kernel_refuses_grids_past_32_bit_thread_coordinates(name):
    kernel, args = EMPTY_LAUNCHES[name]
    kernel((1, 1), (1, 1), args)  # the arguments themselves are fine
    # 2**21 + 1 blocks of 1024 threads: thread x passes 2**31 and wraps negative.
    with pytest.raises(ValueError, match="32-bit coordinates"):
        kernel((2**21 + 1, 1), (1024, 1), args)


@pytest.mark.parametrize("name", sorted(RESIZE))
def test_resize_kernels_refuse_sizes_whose_product_wraps(name):
    kernel, args = RESIZE[name]
    # 2**24 x 2**24 x 65536 is 2**64: a wrapping product would ask for no source at all.
    with pytest.raises(ValueError, match="source is too large for 32-bit indexing"):
        kernel((1, 1), (1, 1), args(f32(1), f32(0), 2**24, 2**24, 0, 0, 65536))


@pytest.mark.parametrize("elem_bytes", [0, 3, 5, 6, 7, 9])
def test_swap_channels_kernel_takes_only_the_element_sizes_its_text_moves(elem_bytes):
    src = np.arange(3 * 9, dtype=np.uint8)
    dst = np.zeros_like(src)
    with pytest.raises(ValueError, match="elem_bytes must be 1, 2, 4 or 8"):
        bgr.swap_channels_kernel((1,), (32,), (src, dst, 0, elem_bytes))
    np.testing.assert_array_equal(dst, 0)


def test_blur_kernels_refuse_sizes_whose_product_passes_64_bits():
    # 2**31 - 1 squared times 3 is beyond long long: the product must not wrap.
    for kernel in (gaussian.horizontal_blur_kernel, gaussian.vertical_blur_kernel):
        with pytest.raises(ValueError, match="too large for 32-bit indexing"):
            kernel((1, 1), (1, 1), (f32(1), f32(1), f32(1), 2**31 - 1, 2**31 - 1, 1))


# ---- window sizes of the Gaussian blur ------------------------------------------------------------


@pytest.mark.parametrize("ksize", [2**25 + 1, 2**31, 2**63 - 1, 2**63, 2**80])
def test_gaussian_windows_wider_than_any_image_are_refused(ksize):
    message = f"^ksize must not exceed 33554432, got {ksize}$"
    with pytest.raises(ValueError, match=message):
        gaussian.get_gaussian_kernel(ksize, 1.0)
    with pytest.raises(ValueError, match=message):
        gaussian.gaussian_blur(np.zeros((4, 4, 3), np.float32), ksize, 1.0)
    with pytest.raises(ValueError, match=message):
        gaussian.GaussianBlur().get(np.zeros((4, 4, 3), np.float32), ksize, 1.0)


@pytest.mark.parametrize("ksize", [-1, -4, -(2**63), -(2**80)])
def test_gaussian_taps_of_negative_sizes_stay_empty(ksize):
    taps = gaussian.get_gaussian_kernel(ksize, 1.0)
    assert taps.shape == (0,) and taps.dtype == np.float32


def test_gaussian_taps_at_the_widest_window():
    taps = gaussian.get_gaussian_kernel(2**25, 2.0**22)
    assert taps.shape == (2**25 + 1,) and taps[2**24] == 1.0


# ---- outputs taller than one grid of 16-row blocks ----------------------------------------------

TALL = 16 * 65535 + 1  # one row more than 65535 blocks of 16 rows hold


def recording(module, name, monkeypatch):
    """Replaces kernel `name` of `module` by a wrapper that records each launch's grid and block."""
    launches = []
    kernel = getattr(module, name)

    def launch(grid, block, args):
        launches.append((tuple(grid), tuple(block)))
        return kernel(grid, block, args)

    monkeypatch.setattr(module, name, launch)
    return launches


@pytest.mark.parametrize("height", [TALL, 2**24])
def test_resize_launches_outputs_of_every_height_up_to_the_side_limit(height, monkeypatch):
    launches = recording(resize, "bilinear_kernel", monkeypatch)
    source = np.array([[[0.25]], [[0.75]]], np.float32)
    out = resize.resize(source, (1, height), interpolation=resize.INTER_LINEAR)
    (grid, block), = launches
    assert grid[1] <= 65535 and grid[1] * block[1] >= height and block[0] * block[1] <= 1024
    assert out.shape == (height, 1, 1)
    assert out[0, 0, 0] == 0.25 and out[-1, 0, 0] == 0.75
    assert np.all(np.diff(out[:, 0, 0]) >= 0)


def test_affine_launches_outputs_taller_than_one_grid(monkeypatch):
    launches = recording(affine, "nearest_affine_kernel", monkeypatch)
    source = np.arange(12, dtype=np.float32).reshape(2, 2, 3)
    out = affine.affine_transform(source, np.eye(2, 3), (TALL, 2), affine.INTER_NEAREST)
    (grid, block), = launches
    assert grid[1] <= 65535 and grid[1] * block[1] >= TALL
    np.testing.assert_array_equal(out[:2], source)
    np.testing.assert_array_equal(out[2:], 0)
    # Short outputs keep the 16 x 16 blocks.
    affine.affine_transform(source, np.eye(2, 3), (20, 2), affine.INTER_NEAREST)
    assert launches[-1] == ((1, 2), (16, 16, 1))


# ---- paths ----------------------------------------------------------------------------------


@pytest.mark.parametrize("ext", [".exr", ".png", ".jpg", ".tif", ".bmp"])
def test_file_functions_refuse_paths_holding_nul(tmp_path, ext):
    image = np.full((2, 2, 3), 0.5, np.float32)
    path = str(tmp_path / ("a\0b" + ext))
    with pytest.raises(ValueError, match="^embedded null character in path$"):
        filesave.filesave(path, image)
    assert list(tmp_path.iterdir()) == []
    # Even where the file up to the NUL exists.
    filesave.filesave(str(tmp_path / "a") + ext, image)
    with pytest.raises(ValueError, match="^embedded null character in path$"):
        fileload.fileload(str(tmp_path / "a") + ext + "\0.png")
    with pytest.raises(ValueError, match="^embedded null character in path$"):
        read_lut.read_lut(str(tmp_path / "a") + ext + "\0.cube")


def test_model_files_are_refused_with_nul_in_their_path(tmp_path):
    # ONNX Runtime would load the file named by the text before the NUL.
    with pytest.raises(ValueError, match="^embedded null character in path$"):
        enhancer.GFPGAN(str(tmp_path / "model.onnx") + "\0.txt")


# ---- ndarray subclasses whose shape or dtype lies ---------------------------------------

from quorvel.color import filmspace  # noqa: E402
from quorvel.draw import shape as draw_shape  # noqa: E402
from quorvel.utils import blob, elemkind  # noqa: E402


def liar(array, shape=None, dtype=None):
    """A view of `array` whose shape and dtype properties say something else."""
    lies = {}
    if shape is not None:
        lies["shape"] = property(lambda self: shape)
        lies["size"] = property(lambda self: int(np.prod(shape)))
    if dtype is not None:
        lies["dtype"] = property(lambda self: np.dtype(dtype))
    return array.view(type("Liar", (np.ndarray,), lies))


def image(dtype=np.float32, shape=(4, 5, 3)):
    values = np.linspace(0.1, 0.9, int(np.prod(shape)), dtype=np.float64).reshape(shape)
    return (values * 255).astype(dtype) if dtype == np.uint8 else values.astype(dtype)



BIG = (300, 300, 3)
# (name, call on one image, the honest image, what its attributes claim)
LYING = [
    ("to_float32 shape", elemkind.to_float32, image(np.uint8), {"shape": BIG}),
    ("to_float32 dtype", elemkind.to_float32, image(np.uint8), {"dtype": np.float64}),
    ("to_uint16 both", elemkind.to_uint16, image(np.uint8), {"shape": BIG, "dtype": np.float32}),
    ("rgb_to_hsv", hsv.rgb_to_hsv, image(), {"shape": BIG}),
    ("bgr_to_hsv dtype", hsv.bgr_to_hsv, image(np.uint8), {"dtype": np.float32}),
    ("hsv_to_rgb", hsv.hsv_to_rgb, image(), {"shape": BIG}),
    ("rgb_to_ycbcr", ycbcr.rgb_to_ycbcr, image(), {"shape": BIG}),
    ("ycbcr_to_rgb", ycbcr.ycbcr_to_rgb, image(), {"shape": BIG}),
    ("bgr_to_ycbcr dtype", ycbcr.bgr_to_ycbcr, image(np.uint8), {"dtype": np.float32}),
    ("ycbcr_to_grayscale", ycbcr.ycbcr_to_grayscale, image(), {"shape": BIG, "dtype": np.float64}),
    ("acescg", filmspace.aces2065_1_to_acescg, image(), {"shape": BIG}),
    ("acescg dtype", filmspace.aces2065_1_to_acescg, image(np.uint8), {"dtype": np.float32}),
    ("resize", lambda a: resize.resize(a, (7, 9)), image(), {"shape": BIG}),
    ("gaussian_blur", lambda a: gaussian.gaussian_blur(a, 5, 1.5), image(), {"shape": BIG}),
    ("gaussian_blur dtype", lambda a: gaussian.gaussian_blur(a, 5, 1.5), image(np.uint8), {"dtype": np.float64}),
    ("to_blob", lambda a: blob.to_blob(a, 1.0, (5, 4), (0.0, 0.0, 0.0)), image(), {"shape": BIG}),
    ("affine", lambda a: affine.affine_transform(a, np.eye(2, 3), (5, 4)), image(), {"shape": BIG}),
    ("affine dtype", lambda a: affine.affine_transform(a, np.eye(2, 3), (5, 4)), image(np.uint8),
     {"dtype": np.float32}),
    ("cubegrade", lambda a: cubegrade.cubegrade(a, np.zeros((2, 2, 2, 3), np.float32)), image(), {"shape": BIG}),
    ("cubegrade table", lambda t: cubegrade.cubegrade(image(), t), np.zeros((2, 2, 2, 3), np.float32),
     {"shape": (64, 64, 64, 3)}),
    ("yuv422p10le", lambda d: yuv422p10le.yuv422p10le_to_ycbcr444(d, 64, 64), np.zeros(32, np.uint8),
     {"shape": (64 * 64 * 4,)}),
]


@pytest.mark.parametrize("name", [case[0] for case in LYING])
def test_host_paths_go_by_the_memory_not_by_lying_attributes(name):
    _, call, honest, lies = next(case for case in LYING if case[0] == name)
    before = honest.copy()
    try:
        result = call(liar(honest, **lies))
    except ValueError as error:
        assert any(word in str(error) for word in ("memory", "shape", "holds"))
    else:
        np.testing.assert_array_equal(np.asarray(result), np.asarray(call(honest)))
    np.testing.assert_array_equal(honest, before)


def test_masks_and_files_go_by_the_memory(tmp_path):
    mask = np.zeros((4, 5, 3), np.float32)
    with pytest.raises(ValueError, match="memory"):
        draw_shape.circle(liar(mask, shape=BIG), 150, 150, 100)
    np.testing.assert_array_equal(mask, 0)
    half = image(np.float16)
    with pytest.raises(ValueError, match="memory"):
        filesave.filesave(str(tmp_path / "lie.exr"), liar(half, shape=BIG), is_rgb=True)
    assert not (tmp_path / "lie.exr").exists()


def test_kernel_objects_take_the_element_type_from_the_memory():
    # uint8 memory that calls itself float32 holds a quarter of the floats asked for.
    src = liar(np.zeros(12, np.uint8), dtype=np.float32)
    dst = np.zeros(12, np.float32)
    with pytest.raises(ValueError, match="must be a float32 array, got uint8"):
        hsv.rgb_to_hsv_kernel((1, 1), (32, 32), (src, dst, 2, 2))


# ---- arrays at odd byte offsets ----------------------------------------------------------

from quorvel.transform import interporation  # noqa: E402,F401
from quorvel.upscale import tile  # noqa: E402


def misaligned(array):
    """A writable copy of `array` whose data starts one byte past an aligned address."""
    raw = bytearray(array.nbytes + 1)
    moved = np.frombuffer(raw, dtype=array.dtype, count=array.size, offset=1).reshape(array.shape)
    moved[...] = array
    assert not moved.flags.aligned or array.dtype.itemsize == 1
    return moved


LUT = np.stack(np.meshgrid(*[np.linspace(0, 1, 5, dtype=np.float32)] * 3, indexing="ij"), axis=-1) ** 2

# (name, call on one image, the image): every host path family
ODD_OFFSETS = [
    ("to_float32 uint16", elemkind.to_float32, image(np.uint16) * 200),
    ("to_float32 float16", elemkind.to_float32, image(np.float16)),
    ("to_uint8 float64", elemkind.to_uint8, image(np.float64)),
    ("to_uint16 float32", elemkind.to_uint16, image()),
    ("rgb_to_bgr float64", bgr.rgb_to_bgr, image(np.float64)),
    ("rgb_to_hsv", hsv.rgb_to_hsv, image()),
    ("hsv_to_bgr", hsv.hsv_to_bgr, image()),
    ("rgb_to_ycbcr", ycbcr.rgb_to_ycbcr, image()),
    ("ycbcr_to_bgr", ycbcr.ycbcr_to_bgr, image()),
    ("ycbcr_to_grayscale", ycbcr.ycbcr_to_grayscale, image(np.float64)),
    ("acescg", filmspace.aces2065_1_to_acescg, image()),
    ("acescct", filmspace.aces2065_1_to_acescct, image()),
    ("cubegrade", lambda a: cubegrade.cubegrade(a, LUT), image()),
    ("resize lanczos", lambda a: resize.resize(a, (9, 7), interpolation=resize.INTER_LANCZOS4), image()),
    ("resize area", lambda a: resize.resize(a, (2, 2), interpolation=resize.INTER_AREA), image(np.float16)),
    ("affine", lambda a: affine.affine_transform(a, np.array([[0.9, 0.1, 0.5], [-0.1, 0.9, 0.2]]), (5, 6)),
     image()),
    ("gaussian_blur", lambda a: gaussian.gaussian_blur(a, 5, 1.5), image()),
    ("gaussian_blur uint16", lambda a: gaussian.gaussian_blur(a, (3, 5), 1.5), image(np.uint16)),
    ("to_blob", lambda a: blob.to_blob(a, 0.5, (5, 4), (0.1, 0.2, 0.3)), image()),
    ("add_padding", lambda a: tile.add_padding(a, 4, 1), image(np.float64)),
    ("yuv422p10le", lambda a: yuv422p10le.yuv422p10le_to_ycbcr444(a, 4, 2),
     (np.arange(16, dtype=np.uint16) * 61) % 1024),
]


@pytest.mark.parametrize("name", [case[0] for case in ODD_OFFSETS])
def test_host_paths_give_the_same_result_for_arrays_at_odd_offsets(name):
    _, call, aligned = next(case for case in ODD_OFFSETS if case[0] == name)
    moved = misaligned(aligned)
    expected = call(aligned)
    result = call(moved)
    np.testing.assert_array_equal(np.asarray(result), np.asarray(expected))
    np.testing.assert_array_equal(moved, aligned)


def test_kernel_objects_and_masks_take_arrays_at_odd_offsets():
    src = image().reshape(-1)
    expected = np.zeros_like(src)
    hsv.rgb_to_hsv_kernel((1, 1), (32, 32), (src, expected, 4, 5))
    moved_src, moved_dst = misaligned(src), misaligned(np.zeros_like(src))
    hsv.rgb_to_hsv_kernel((1, 1), (32, 32), (moved_src, moved_dst, 4, 5))
    np.testing.assert_array_equal(moved_dst, expected)

    mask = np.zeros((9, 11, 3), np.float32)
    moved = misaligned(mask)
    draw_shape.circle(mask, 5, 4, 3)
    draw_shape.circle(moved, 5, 4, 3)
    np.testing.assert_array_equal(moved, mask)
    assert mask.sum() > 0


# ---- what the README promises ------------------------------------------------------------

import pathlib  # noqa: E402

from quorvel.utils import dlpack  # noqa: E402

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# Bad calls whose exception is not a ValueError or TypeError, each of the type the function documents.
OTHER_ERRORS = [
    (lambda: hsv.rgb_to_hsv(None), AttributeError),
    (lambda: elemkind.to_float32([1, 2]), AttributeError),
    (lambda: ycbcr.ycbcr_to_grayscale(np.zeros((2, 2), np.float32)), IndexError),
    (lambda: tile.add_padding(np.zeros(4, np.float32), 4, 1), IndexError),
    (lambda: resize.resize(image(), (2**70, 1)), OverflowError),
    (lambda: fileload.fileload("/nonexistent/picture.png"), FileNotFoundError),
    (lambda: dlpack.to_tensor(None), RuntimeError),
    (lambda: tile.add_padding(image(), 4, 4), ZeroDivisionError),
]


def test_the_readme_names_every_exception_bad_input_gives():
    text = README.read_text()
    section = text[text.index("Bad input never crashes"):text.index("## Execution targets")]
    for call, error in OTHER_ERRORS:
        with pytest.raises(error):
            call()
        assert error.__name__ in section, f"the README does not mention {error.__name__}"
    for name in ("ValueError", "TypeError", "OSError", "KeyError", "cv2.error", "AssertionError",
                 "KeyboardInterrupt"):
        assert name in section
