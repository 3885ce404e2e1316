"""The Mitchell-Netravali family against a float64 evaluation of its filter."""
import numpy as np
import pytest

from quorvel.transform.interporation import mitchell


def bc_filter(x, b, c):
    x = abs(x)
    if x < 1:
        return ((12 - 9 * b - 6 * c) * x**3 + (-18 + 12 * b + 6 * c) * x**2 + (6 - 2 * b)) / 6
    if x < 2:
        return ((-b - 6 * c) * x**3 + (6 * b + 30 * c) * x**2 + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) / 6
    return 0.0


def cubic_weights(size_in, size_out, b, c):
    """Four taps around each half-pixel-centred position, edge pixels repeated."""
    weights = np.zeros((size_out, size_in))
    for d in range(size_out):
        position = (d + 0.5) * size_in / size_out - 0.5
        first = int(np.floor(position))
        for k in range(-1, 3):
            weights[d, min(max(first + k, 0), size_in - 1)] += bc_filter(position - (first + k), b, c)
    return weights


@pytest.mark.parametrize("b, c", [(1 / 3, 1 / 3), (0.0, 0.5), (1.0, 0.0)], ids=["mitchell", "catmull_rom", "b_spline"])
@pytest.mark.parametrize("shape, size", [((17, 23), (41, 30)), ((40, 36), (11, 13)), ((9, 30), (12, 25))])
def test_follows_the_filter(b, c, shape, size, launch, image):
    src = image(*shape)
    ours = launch(mitchell.mitchell_kernel, src, *size, np.float32(b), np.float32(c))
    expected = np.einsum("yi,ijc,xj->yxc", cubic_weights(shape[0], size[1], b, c), src.astype(np.float64),
                         cubic_weights(shape[1], size[0], b, c))
    np.testing.assert_allclose(ours, expected, rtol=0, atol=2e-6)


def test_catmull_rom_passes_through_the_samples_b_spline_smooths(launch, image):
    # Enlarging by 3 puts destination pixel 3k + 1 exactly on source pixel k.
    src = image(8, 8)
    f32 = np.float32
    catmull_rom = launch(mitchell.mitchell_kernel, src, 24, 24, f32(0), f32(0.5))
    np.testing.assert_allclose(catmull_rom[1::3, 1::3], src, atol=1e-6)
    b_spline = launch(mitchell.mitchell_kernel, src, 24, 24, f32(1), f32(0))
    assert b_spline.min() >= src.min() - 1e-6 and b_spline.max() <= src.max() + 1e-6
