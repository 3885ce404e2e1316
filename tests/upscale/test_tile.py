import numpy as np
import pytest
import torch

from quorvel.upscale import tile
from quorvel.utils import elemkind

PUBLIC = ["to_batch", "batch_to_tile", "tile_image", "add_padding", "merge_tiles", "create_gaussian_weights"]


def image_of(height, width, channels=3, dtype=np.float32, seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "u":
        return rng.integers(0, np.iinfo(dtype).max, (height, width, channels), endpoint=True).astype(dtype)
    return rng.random((height, width, channels)).astype(dtype)


def upscaled_tiles(count, size, channels=3, dtype=np.float32, seed=1):
    """Tiles as a network might return them: float values a little outside 0..1."""
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "u":
        return [image_of(size, size, channels, dtype, seed + i) for i in range(count)]
    return [(rng.random((size, size, channels)) * 1.4 - 0.2).astype(dtype) for _ in range(count)]


# ---- module surface -------------------------------------------------------------------


def test_module_body_in_order():
    names = [n for n in vars(tile) if not n.startswith("__") or n == "__test__"]
    assert names == ["cp", "torch", "to_cupy", "to_tensor", "to_float32", *PUBLIC, "__test__"]
    assert tile.__test__ == {}
    assert tile.to_float32 is elemkind.to_float32


def test_defaults_and_annotations():
    arr, tiles = "cp.ndarray", "list[cp.ndarray]"
    expected = {
        "to_batch": (None, {"tiles": tiles, "return": "torch.Tensor"}),
        "batch_to_tile": (None, {"batch": "torch.Tensor", "return": tiles}),
        "tile_image": ((128, 16),
                       {"input_image": arr, "tile_size": "int", "overlap": "int",
                        "return": "tuple[list[cp.ndarray], tuple]"}),
        "add_padding": ((128, 16),
                        {"input_image": arr, "patch_size": "int", "overlap": "int", "return": arr}),
        "merge_tiles": ((128, 16),
                        {"tiles": tiles, "original_shape": "tuple[int, int, int]",
                         "padded_shape": "tuple[int, int, int]", "scale": "int", "tile_size": "int",
                         "overlap": "int", "return": arr}),
        "create_gaussian_weights": (None, {"size": "int", "sigma": "int", "return": arr}),
    }
    for name, (defaults, annotations) in expected.items():
        fn = getattr(tile, name)
        assert fn.__defaults__ == defaults
        assert fn.__annotations__ == annotations
        assert fn.__module__ == "quorvel.upscale.tile" and fn.__doc__


class ListOfTiles(list):
    pass


@pytest.mark.parametrize(
    "call, name, expected, got",
    [
        (lambda: tile.to_batch(ListOfTiles()), "tiles", "list", "ListOfTiles"),
        (lambda: tile.to_batch((np.zeros((4, 4, 3)),)), "tiles", "list", "tuple"),
        (lambda: tile.tile_image(np.zeros((8, 8, 3)), 4.0), "tile_size", "int", "float"),
        (lambda: tile.tile_image(np.zeros((8, 8, 3)), overlap=True), "overlap", "int", "bool"),
        (lambda: tile.add_padding(np.zeros((8, 8, 3)), patch_size=None), "patch_size", "int", "NoneType"),
        (lambda: tile.add_padding(np.zeros((8, 8, 3)), 8, np.int64(2)), "overlap", "int", "numpy.int64"),
        (lambda: tile.merge_tiles(None, (8, 8, 3), (8, 8, 3), 1), "tiles", "list", "NoneType"),
        (lambda: tile.merge_tiles([], [8, 8, 3], (8, 8, 3), 1), "original_shape", "tuple", "list"),
        (lambda: tile.merge_tiles([], (8, 8, 3), np.zeros(3), 1), "padded_shape", "tuple", "numpy.ndarray"),
        (lambda: tile.merge_tiles([], (8, 8, 3), (8, 8, 3), 2.0), "scale", "int", "float"),
        (lambda: tile.merge_tiles([], (8, 8, 3), (8, 8, 3), 1, tile_size=False), "tile_size", "int", "bool"),
        (lambda: tile.merge_tiles([], (8, 8, 3), (8, 8, 3), 1, 8, "2"), "overlap", "int", "str"),
        (lambda: tile.create_gaussian_weights(8.0, 2), "size", "int", "float"),
        (lambda: tile.create_gaussian_weights(8, 2.5), "sigma", "int", "float"),
    ],
)
def test_exact_type_checks(call, name, expected, got):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_wrong_argument_count_is_the_interpreters_error():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'scale'"):
        tile.merge_tiles([], (8, 8, 3), (8, 8, 3))
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        tile.tile_image(np.zeros((8, 8, 3)), size=4)


# ---- padding and tiling ------------------------------------------------------------------


@pytest.mark.parametrize(
    "height, pad, rows",
    [(128, 0, 1), (240, 0, 2), (1920, 0, 17), (512, 64, 5), (768, 32, 7), (1080, 56, 10), (100, 28, 1),
     (20, 108, 1), (16, 0, 0), (10, 6, 0)],
)
def test_padding_table_for_the_defaults(height, pad, rows):
    image = image_of(height, 128, 1)
    padded = tile.add_padding(image)
    assert padded.shape == (height + pad, 128, 1)
    if rows == 0:  # no whole tile: the image would be lost
        with pytest.raises(ValueError, match=f"input_image height {height} is too small"):
            tile.tile_image(image)
        return
    tiles, shape = tile.tile_image(image)
    assert shape == padded.shape and len(tiles) == rows


@pytest.mark.parametrize(
    "shape, dtype, patch, overlap",
    [
        ((100, 150, 3), np.float32, 128, 16),
        ((20, 7, 4), np.uint8, 128, 16),  # pads longer than the image reflect back and forth
        ((1, 2, 3), np.uint16, 16, 4),  # a single row repeats
        ((37, 41, 1), np.float64, 32, 8),
        ((33, 50, 2), np.float16, 24, 0),
        ((5, 9, 3), np.complex64, 8, 2),
    ],
)
def test_add_padding_is_numpys_reflect_pad(steps, shape, dtype, patch, overlap):
    image = image_of(*shape, dtype=np.float64 if dtype == np.complex64 else dtype).astype(dtype)
    result = tile.add_padding(image, patch, overlap)
    expected = steps.add_padding(image, patch, overlap)
    assert result.dtype == image.dtype and result.flags.c_contiguous
    np.testing.assert_array_equal(result, expected)
    # Views with other strides (reversed rows, every other column, channels last to first).
    view = image[::-1, ::2, ::-1]
    np.testing.assert_array_equal(tile.add_padding(view, patch, overlap), steps.add_padding(view, patch, overlap))


def test_unpadded_image_comes_back_as_a_copy_and_one_tile_is_the_image():
    image = image_of(128, 128)
    padded = tile.add_padding(image)
    assert padded is not image and not np.shares_memory(padded, image)
    np.testing.assert_array_equal(padded, image)
    tiles, shape = tile.tile_image(image)
    assert shape == (128, 128, 3) and len(tiles) == 1
    np.testing.assert_array_equal(tiles[0], image)


def test_padding_rows_mirror_the_image():
    image = image_of(100, 128)
    padded = tile.add_padding(image)
    np.testing.assert_array_equal(padded[100], image[98])
    np.testing.assert_array_equal(padded[127], image[71])


def test_grid_of_512_by_768(steps):
    image = image_of(512, 768)
    tiles, shape = tile.tile_image(image)
    assert shape == (576, 800, 3) and len(tiles) == 35
    padded = tiles[0].base
    assert all(t.base is padded and t.shape == (128, 128, 3) for t in tiles)  # views, no copies
    origins = [(y, x) for y in range(0, 449, 112) for x in range(0, 673, 112)]
    assert origins[6] == (0, 672)
    for t, (y, x) in zip(tiles, origins):
        assert np.shares_memory(t, padded)
        np.testing.assert_array_equal(t, padded[y:y + 128, x:x + 128])
    reference, _ = steps.tile_image(image)
    assert all(np.array_equal(a, b) for a, b in zip(tiles, reference))


def test_images_no_longer_than_the_overlap_are_refused_one_pixel_more_gives_a_tile():
    with pytest.raises(ValueError, match="input_image height 10 is too small for tile_size 128 and overlap 16"):
        tile.tile_image(image_of(10, 300))
    with pytest.raises(ValueError, match="padded_shape height 16 is smaller than tile_size 128"):
        tile.merge_tiles([], (10, 300, 3), (16, 352, 3), 4)
    image = image_of(17, 17)
    tiles, shape = tile.tile_image(image)
    assert len(tiles) == 1 and shape == (128, 128, 3)
    merged = tile.merge_tiles([t.copy() for t in tiles], image.shape, shape, 1)
    np.testing.assert_allclose(merged, image, rtol=3e-7, atol=0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: tile.add_padding(np.zeros(5)), IndexError, "index out of range"),
        (lambda: tile.add_padding(np.zeros((4, 4))), ValueError, None),
        (lambda: tile.add_padding(np.zeros((4, 4, 3, 1))), ValueError, None),
        (lambda: tile.add_padding(np.zeros((4, 4, 3)), 16, 16), ZeroDivisionError, None),
        (lambda: tile.add_padding(np.zeros((41, 40, 3)), 16, 20), ValueError, "negative"),
        (lambda: tile.add_padding([[[0.0]]]), TypeError, "NumPy or CuPy array"),
        (lambda: tile.add_padding(np.zeros((0, 4, 3)), 8, 2), ValueError, "empty axis"),
        (lambda: tile.tile_image(np.zeros((4, 4, 3)), 16, 16), ZeroDivisionError, None),
    ],
)
def test_padding_refuses_what_cannot_be_tiled(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---- weights --------------------------------------------------------------------------------


@pytest.mark.parametrize("size, sigma", [(1, 1), (2, 3), (7, 1), (16, 4), (33, 8), (128, 32)])
def test_weight_map(steps, size, sigma):
    w = tile.create_gaussian_weights(size, sigma)
    assert w.shape == (size, size, 1) and w.dtype == np.float64
    np.testing.assert_array_equal(w, steps.create_gaussian_weights(size, sigma))
    assert abs(w.sum() - 1.0) < 1e-12
    plane = w[:, :, 0]
    for variant in (plane[::-1], plane[:, ::-1], plane.T):
        np.testing.assert_allclose(variant, plane, rtol=1e-12, atol=0)
    centre = slice((size - 1) // 2, size // 2 + 1)
    assert plane[centre, centre].min() == pytest.approx(plane.max(), rel=1e-12)
    assert plane[0, 0] == plane.min()


def test_single_weight_is_one():
    assert tile.create_gaussian_weights(1, 5).tolist() == [[[1.0]]]


def test_corner_weight_relative_to_the_centre():
    # Odd size: the centre sample lies at d = 0 and the corner at d = sqrt(2).
    w = tile.create_gaussian_weights(129, 32)[:, :, 0]
    assert w[0, 0] / w[64, 64] == pytest.approx(np.exp(-1 / 32 ** 2), rel=1e-12)


# ---- merging -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, tile_size, overlap, scale, dtype",
    [
        ((100, 150, 3), 32, 8, 2, np.float32),
        ((100, 150, 3), 32, 8, 1, np.uint8),
        ((70, 45, 1), 24, 4, 3, np.uint16),
        ((70, 45, 4), 16, 0, 2, np.float16),
        ((40, 60, 3), 20, 6, 2, np.float64),
        ((128, 128, 3), 128, 16, 1, np.float32),
    ],
)
def test_merge_gives_the_bits_of_the_array_steps(steps, shape, tile_size, overlap, scale, dtype):
    image = image_of(*shape)
    grid, padded_shape = tile.tile_image(image, tile_size, overlap)
    tiles = upscaled_tiles(len(grid), tile_size * scale, shape[2], dtype)
    tiles[0] = tiles[0].copy()
    tiles[0][0, 0] = np.nan if np.dtype(dtype).kind == "f" else tiles[0][0, 0]
    result = tile.merge_tiles(tiles, image.shape, padded_shape, scale, tile_size, overlap)
    expected = steps.merge_tiles(tiles, image.shape, padded_shape, scale, tile_size, overlap)
    assert result.dtype == np.float32 and result.shape == (shape[0] * scale, shape[1] * scale, shape[2])
    assert result.tobytes() == expected.tobytes()


def test_merge_reads_strided_tiles(steps):
    image = image_of(60, 90)
    grid, padded_shape = tile.tile_image(image, 24, 8)
    big = upscaled_tiles(len(grid), 96, 6)
    tiles = [t[::2, ::2, ::2] for t in big]  # views
    result = tile.merge_tiles(tiles, image.shape, padded_shape, 2, 24, 8)
    assert result.tobytes() == steps.merge_tiles(tiles, image.shape, padded_shape, 2, 24, 8).tobytes()


def test_merge_through_a_replaced_to_float32_runs_the_array_steps(monkeypatch, steps):
    image = image_of(50, 70)
    grid, padded_shape = tile.tile_image(image, 16, 4)
    tiles = upscaled_tiles(len(grid), 32, 3, np.uint8)
    fused = tile.merge_tiles(tiles, image.shape, padded_shape, 2, 16, 4)
    seen = []

    def counting(t):
        seen.append(t)
        return elemkind.to_float32(t)

    monkeypatch.setattr(tile, "to_float32", counting)
    stepped = tile.merge_tiles(tiles, image.shape, padded_shape, 2, 16, 4)
    assert len(seen) == len(grid) and all(a is b for a, b in zip(seen, tiles))
    assert stepped.tobytes() == fused.tobytes()


def test_merge_of_512_by_768_by_4():
    tiles = [np.full((512, 512, 3), 0.5, np.float32)] * 35
    result = tile.merge_tiles(tiles, (512, 768, 3), (576, 800, 3), 4)
    assert result.shape == (2048, 3072, 3) and result.dtype == np.float32
    assert result.base is not None and result.base.shape == (2304, 3200, 3)
    assert np.shares_memory(result, result.base)


def test_constant_tiles_come_out_as_the_value_in_and_between_the_overlaps():
    image = image_of(40, 60)
    grid, padded_shape = tile.tile_image(image, 16, 4)
    value = np.float32(0.75)
    tiles = [np.full((32, 32, 3), value, np.float32)] * len(grid)
    result = tile.merge_tiles(tiles, image.shape, padded_shape, 2, 16, 4)
    np.testing.assert_allclose(result, value, rtol=3e-7, atol=0)


def test_one_tile_comes_out_as_the_tile():
    image = image_of(16, 16)
    tiles, padded_shape = tile.tile_image(image, 16, 4)
    assert len(tiles) == 1
    merged = tile.merge_tiles([image], image.shape, padded_shape, 1, 16, 4)
    np.testing.assert_allclose(merged, image, rtol=3e-7, atol=0)


def test_values_are_clipped_before_blending():
    image = image_of(50, 50)
    grid, padded_shape = tile.tile_image(image, 16, 4)
    rng = np.random.default_rng(5)
    tiles = [(rng.random((16, 16, 3)) * 3 - 1).astype(np.float32) for _ in grid]
    result = tile.merge_tiles(tiles, image.shape, padded_shape, 1, 16, 4)
    assert result.min() >= 0 and result.max() <= 1
    assert result.max() > 0.99 and result.min() < 0.01


# ---- faults mended ---------------------------------------------------------------------------


@pytest.mark.parametrize("tile_size, scale", [(3, 1), (1, 2), (1, 3)])
def test_merge_refuses_tiles_too_small_for_a_weight_map(tile_size, scale):
    size = tile_size * scale
    with pytest.raises(ValueError, match=f"tile_size x scale must be at least 4.*got {size}"):
        tile.merge_tiles([np.zeros((size, size, 3), np.float32)], (size, size, 3), (size, size, 3), scale,
                         tile_size, 0)


def test_smallest_mergeable_tile_gives_finite_values():
    tiles = [np.full((4, 4, 3), 0.5, np.float32)]
    result = tile.merge_tiles(tiles, (2, 2, 3), (2, 2, 3), 2, 2, 0)
    assert np.all(np.isfinite(result)) and np.allclose(result, 0.5, rtol=1e-6)


@pytest.mark.parametrize("sigma", [0, -1])
def test_gaussian_weights_refuse_a_sigma_that_is_not_positive(sigma):
    with pytest.raises(ValueError, match=f"sigma must be positive, got {sigma}"):
        tile.create_gaussian_weights(8, sigma)


@pytest.mark.parametrize(
    "original, padded, name",
    [((16, 16), (16, 16, 3), "original_shape"), ((16, 16, 3), (16,), "padded_shape"),
     ((), (16, 16, 3), "original_shape")],
)
def test_merge_refuses_shapes_of_fewer_than_three_items(original, padded, name):
    with pytest.raises(ValueError, match=f"{name} must hold \\(height, width, channels\\)"):
        tile.merge_tiles([np.zeros((16, 16, 3), np.float32)], original, padded, 1, 16, 4)


def test_merge_reads_only_three_items_of_longer_shapes():
    tiles = [np.full((16, 16, 3), 0.25, np.float32)]
    result = tile.merge_tiles(tiles, (16, 16, 3, 99), (16, 16, 3, "x"), 1, 16, 4)
    assert result.shape == (16, 16, 3)


@pytest.mark.parametrize(
    "bad, error, message",
    [
        (np.zeros((30, 32, 3), np.float32), ValueError, r"tile 2 has shape \(30, 32, 3\), expected \(32, 32, 3\)"),
        (np.zeros((32, 32, 4), np.float32), ValueError, r"tile 2 has shape \(32, 32, 4\), expected"),
        (np.zeros((32, 32), np.float32), ValueError, r"tile 2 has shape \(32, 32\), expected"),
        (np.zeros((32, 32, 3), np.int32), ValueError, "tile 2 has element type int32"),
        (np.zeros((32, 32, 3), bool), ValueError, "tile 2 has element type bool"),
        (np.zeros((32, 32, 3), ">f4"), ValueError, "tile 2 has element type >f4"),
        ([[0.0]], TypeError, "tile 2 must be a NumPy or CuPy array, got list"),
    ],
)
def test_merge_names_a_bad_tile_before_accumulating(bad, error, message, monkeypatch):
    image = image_of(40, 60)
    grid, padded_shape = tile.tile_image(image, 16, 4)
    tiles = upscaled_tiles(len(grid), 32)
    tiles[2] = bad
    converted = []
    monkeypatch.setattr(tile, "to_float32", lambda t: converted.append(t) or elemkind.to_float32(t))
    with pytest.raises(error, match=message):
        tile.merge_tiles(tiles, image.shape, padded_shape, 2, 16, 4)
    assert converted == []  # nothing was read before the refusal


@pytest.mark.parametrize("change", [-1, 1, -15])
def test_merge_refuses_a_tile_count_other_than_the_grids(change):
    image = image_of(40, 60)
    grid, padded_shape = tile.tile_image(image, 16, 4)
    assert len(grid) == 15 and padded_shape == (40, 64, 3)
    tiles = grid + [np.full((16, 16, 3), 9, np.float32)] if change > 0 else grid[:len(grid) + change]
    message = (rf"merge_tiles got {15 + change} tiles, but the grid of padded_shape \(40, 64, 3\) with tile_size 16 "
               r"and overlap 4 needs 15 \(3 rows of 5\)")
    with pytest.raises(ValueError, match=message):
        tile.merge_tiles(tiles, image.shape, padded_shape, 1, 16, 4)


def test_merge_reads_the_list_as_it_was_given(monkeypatch):
    image = image_of(40, 60)
    grid, padded_shape = tile.tile_image(image, 16, 4)
    tiles = [np.full((32, 32, 3), 0.5, np.float32) for _ in grid]

    def emptying(t):
        tiles.clear()  # the caller's list changes while the merge runs
        return elemkind.to_float32(t)

    monkeypatch.setattr(tile, "to_float32", emptying)
    result = tile.merge_tiles(tiles, image.shape, padded_shape, 2, 16, 4)
    np.testing.assert_allclose(result, 0.5, rtol=3e-7)


@pytest.mark.parametrize("tile_size, overlap, padded", [(16, 16, 16), (8, 12, 4), (8, 12, 100), (16, 17, 160)])
def test_merge_refuses_an_overlap_not_below_the_tile_size(tile_size, overlap, padded):
    message = f"overlap must be smaller than tile_size, got overlap {overlap} and tile_size {tile_size}"
    with pytest.raises(ValueError, match=message):
        tile.merge_tiles([np.zeros((16, 16, 3), np.float32)], (4, 4, 3), (padded, padded, 3), 2, tile_size, overlap)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tile.tile_image(image_of(1, 1)), r"input_image height 1 is too small for tile_size 128 and overlap 16"),
        (lambda: tile.tile_image(image_of(1, 100000)), r"input_image height 1 is too small"),
        (lambda: tile.tile_image(image_of(300, 16)), r"input_image width 16 is too small for tile_size 128"),
        (lambda: tile.tile_image(image_of(0, 40), 16, 0), r"input_image height 0 is too small for tile_size 16 and overlap 0"),
        (lambda: tile.tile_image(image_of(40, 40), 16, -4), r"overlap must not be negative, got -4"),
        (lambda: tile.tile_image(image_of(40, 40), 16, 20), r"overlap must be smaller than tile_size, got overlap 20 "),
        (lambda: tile.merge_tiles([], (130, 128, 3), (128, 128, 3), 1),
         r"original_shape height 130 is larger than padded_shape height 128"),
        (lambda: tile.merge_tiles([], (128, 129, 3), (128, 128, 3), 1),
         r"original_shape width 129 is larger than padded_shape width 128"),
        (lambda: tile.merge_tiles([], (-4, 100, 3), (128, 128, 3), 1),
         r"original_shape must not hold negative sizes, got \(-4, 100, 3\)"),
        (lambda: tile.merge_tiles([], (100, 100, 3), (128, 128, -3), 1),
         r"padded_shape must not hold negative sizes, got \(128, 128, -3\)"),
        (lambda: tile.merge_tiles([], (10, 10, 3), (240, 100, 3), 2), r"padded_shape width 100 is smaller than tile_size 128"),
        (lambda: tile.merge_tiles([], (10, 10, 3), (64, 64, 3), 2, 16, -4), r"overlap must not be negative, got -4"),
        (lambda: tile.batch_to_tile(np.zeros((2, 5), np.float32)),
         r"batch must have four dimensions \(N, C, H, W\), got shape \(2, 5\)"),
        (lambda: tile.batch_to_tile(torch.zeros(2, 5)), r"got shape \(2, 5\)"),
        (lambda: tile.batch_to_tile(torch.zeros(())), r"got shape \(\)"),
    ],
)
def test_nonsense_sizes_are_refused_naming_them(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("tile_size, scale", [(128, 4), (256, 4), (512, 4)])
@pytest.mark.parametrize("value", [0.5, 0.25])
def test_flat_images_merge_to_themselves(tile_size, scale, value, monkeypatch):
    # Two tiles side by side: one band where they overlap, the rest covered once.
    grid, padded_shape = tile.tile_image(np.zeros((tile_size, 2 * tile_size - 16, 1), np.float32), tile_size)
    assert len(grid) == 2
    size = tile_size * scale
    tiles = [np.full((size, size, 1), value, np.float32)] * 2
    original = (tile_size, 2 * tile_size - 16, 1)
    merged = tile.merge_tiles(tiles, original, padded_shape, scale, tile_size)
    assert merged.shape == (size, (2 * tile_size - 16) * scale, 1)
    assert np.all(merged == np.float32(value))
    monkeypatch.setattr(tile, "to_float32", lambda t: elemkind.to_float32(t))  # the array steps
    assert np.all(tile.merge_tiles(tiles, original, padded_shape, scale, tile_size) == np.float32(value))


# ---- batches ----------------------------------------------------------------------------------------


def test_batch_round_trip_clips_scales_and_shares_memory():
    tiles = upscaled_tiles(3, 8) + [image_of(8, 8, 3, np.uint8)]
    batch = tile.to_batch(tiles)
    assert isinstance(batch, torch.Tensor) and batch.dtype == torch.float32 and batch.device.type == "cpu"
    assert tuple(batch.shape) == (4, 3, 8, 8) and batch.is_contiguous()
    assert not any(np.shares_memory(batch.numpy(), t) for t in tiles)
    back = tile.batch_to_tile(batch)
    assert len(back) == 4 and all(type(t) is np.ndarray and t.shape == (8, 8, 3) for t in back)
    for original, result in zip(tiles, back):
        np.testing.assert_array_equal(result, elemkind.to_float32(original))
        assert np.shares_memory(result, batch.numpy())
    back[1][0, 0, 0] = 0.125
    assert batch[1, 0, 0, 0] == 0.125


@pytest.mark.parametrize(
    "call",
    [
        lambda: tile.to_batch([]),
        lambda: tile.to_batch([np.zeros((8, 8, 3), np.float32), np.zeros((4, 4, 3), np.float32)]),
        lambda: tile.batch_to_tile(torch.zeros(2, 1, 8, 8)),
        lambda: tile.batch_to_tile(torch.zeros(2, 3, 1, 8)),
    ],
)
def test_batches_that_torch_cannot_build_or_permute(call):
    with pytest.raises((RuntimeError, ValueError)):
        call()


# ---- the upscaling road ------------------------------------------------------------------------------


class TinyUpscaler(torch.nn.Module):
    """A seeded x2 network: two 3x3 convolutions, a pixel shuffle, plus the nearest-upscaled input."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(7)
        self.conv1 = torch.nn.Conv2d(3, 16, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(16, 12, 3, padding=1)
        self.shuffle = torch.nn.PixelShuffle(2)

    def forward(self, x):
        residual = self.shuffle(self.conv2(torch.nn.functional.leaky_relu(self.conv1(x), 0.1))) * 0.2
        return residual + torch.nn.functional.interpolate(x, scale_factor=2, mode="nearest")


def test_tiled_upscale_matches_the_whole_frame_away_from_the_seams():
    net = TinyUpscaler().eval()
    image = image_of(100, 150)
    yy, xx = np.mgrid[0:100, 0:150]
    image = (0.5 + 0.3 * np.sin(xx / 9.0)[..., None] * np.cos(yy / 13.0)[..., None] + 0.1 * image).astype(np.float32)
    tile_size, overlap, scale = 32, 8, 2
    with torch.no_grad():
        tiles, padded_shape = tile.tile_image(image, tile_size, overlap)
        upscaled = tile.batch_to_tile(net(tile.to_batch(tiles)))
        merged = tile.merge_tiles(upscaled, image.shape, padded_shape, scale, tile_size, overlap)
        whole = net(torch.from_numpy(image).permute(2, 0, 1)[None])[0].permute(1, 2, 0).numpy().clip(0, 1)
    assert merged.shape == whole.shape == (200, 300, 3)

    # Output pixels whose two-pixel receptive field (in input pixels) lies inside every tile covering
    # them, and away from the padded bottom and right borders, see the same input in every tile.
    step, reach = tile_size - overlap, 2
    rows, cols = np.arange(200) // scale, np.arange(300) // scale
    near_rows = np.array([any(abs(r - y) < reach or abs(r - (y + tile_size - 1)) < reach
                              for y in range(0, padded_shape[0] - tile_size + 1, step) if y <= r < y + tile_size)
                          for r in rows])
    near_cols = np.array([any(abs(c - x) < reach or abs(c - (x + tile_size - 1)) < reach
                              for x in range(0, padded_shape[1] - tile_size + 1, step) if x <= c < x + tile_size)
                          for c in cols])
    near_rows[0:reach * scale] = False  # the top and left image borders are tile borders too, zero-padded alike
    near_cols[0:reach * scale] = False
    near_rows[(100 - reach) * scale:] = True
    near_cols[(150 - reach) * scale:] = True
    away = ~near_rows[:, None] & ~near_cols[None, :]
    assert away.mean() > 0.5
    np.testing.assert_allclose(merged[away], whole[away], rtol=1e-4, atol=1e-5)

    # At the seams the blend stays close to the whole-frame result: no visible step.
    difference = np.abs(merged - whole)
    assert difference.max() < 0.08 and difference.mean() < 3e-3
    step_merged = np.abs(np.diff(merged, axis=1)).max()
    step_whole = np.abs(np.diff(whole, axis=1)).max()
    assert step_merged < step_whole * 1.25


# ---- device arrays ------------------------------------------------------------------------------------


@pytest.mark.gpu
def test_device_arrays_follow_the_same_steps(steps):
    import cupy

    image = image_of(60, 90)
    grid, padded_shape = tile.tile_image(cupy.asarray(image), 24, 8)
    host_grid, host_shape = tile.tile_image(image, 24, 8)
    assert padded_shape == host_shape and all(type(t) is cupy.ndarray for t in grid)
    np.testing.assert_array_equal(cupy.asnumpy(grid[-1]), host_grid[-1])
    tiles = upscaled_tiles(len(grid), 48)
    merged = tile.merge_tiles([cupy.asarray(t) for t in tiles], image.shape, padded_shape, 2, 24, 8)
    assert type(merged) is cupy.ndarray
    np.testing.assert_allclose(cupy.asnumpy(merged), steps.merge_tiles(tiles, image.shape, padded_shape, 2, 24, 8),
                               rtol=1e-6, atol=1e-7)


@pytest.mark.gpu
def test_device_tiles_and_host_tiles_cannot_be_mixed():
    import cupy

    tiles = [np.zeros((16, 16, 3), np.float32), cupy.zeros((16, 16, 3), cupy.float32)]
    with pytest.raises(TypeError, match="tile 1 is a CuPy array but tile 0 is a NumPy array"):
        tile.merge_tiles(tiles, (28, 16, 3), (28, 16, 3), 1, 16, 4)
