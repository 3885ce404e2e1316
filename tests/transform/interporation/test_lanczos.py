"""The Lanczos kernels against a float32 transcription of their arithmetic, and the
behaviour that arithmetic implies at the edges."""
import numpy as np
import pytest

from quorvel.transform.interporation import lanczos

f32 = np.float32
PI = f32(3.14159265358979323846)


# ---- reference: the arithmetic of both kernels, one float32 operation at a time ----


def resize_weight(d, a):
    if d == 0:
        return f32(1)
    if abs(d) < a:
        pi_d = PI * d
        return ((f32(a) * np.sin(pi_d)) * np.sin(pi_d / f32(a))) / (pi_d * pi_d)
    return f32(0)


def reference_resize(src, width_out, height_out, a):
    height_in, width_in, channels = src.shape
    out = np.zeros((height_out, width_out, channels), np.float32)
    scale_x, scale_y = f32(width_out) / f32(width_in), f32(height_out) / f32(height_in)
    for y in range(height_out):
        y_in = f32(y) / scale_y
        for x in range(width_out):
            x_in = f32(x) / scale_x
            cx, cy = int(x_in), int(y_in)
            for c in range(channels):
                total, weights = f32(0), f32(0)
                for yk in range(max(cy - a, 0), min(cy + a + 1, height_in)):
                    wy = resize_weight(y_in - f32(yk), a)
                    for xk in range(max(cx - a, 0), min(cx + a + 1, width_in)):
                        weight = resize_weight(x_in - f32(xk), a) * wy
                        total = total + weight * src[yk, xk, c]
                        weights = weights + weight
                out[y, x, c] = total / weights if weights > 0 else 0
    return out


def sinc(x):
    if x == 0:
        return f32(1)
    pi_x = PI * x
    return np.sin(pi_x) / pi_x


def affine_weight(x, a):
    if x < -a or x > a:
        return f32(0)
    if x == 0:
        return f32(1)
    return sinc(x) * sinc(x / f32(a))


def reference_affine(src, m, height_out, width_out, a):
    height_in, width_in, _ = src.shape
    out = np.zeros((height_out, width_out, 3), np.float32)
    margin = a + 1
    for y in range(height_out):
        for x in range(width_out):
            sx_f = m[0] * f32(x) + m[1] * f32(y) + m[2]
            sy_f = m[3] * f32(x) + m[4] * f32(y) + m[5]
            if sx_f < margin or sx_f >= width_in - margin or sy_f < margin or sy_f >= height_in - margin:
                continue
            ix, iy = int(np.floor(sx_f)), int(np.floor(sy_f))
            for c in range(3):
                total, weights = f32(0), f32(0)
                for sy in range(max(0, iy - a + 1), min(height_in - 1, iy + a) + 1):
                    dy = sy_f - f32(sy)
                    if abs(dy) >= a:
                        continue
                    wy = affine_weight(dy, a)
                    for sx in range(max(0, ix - a + 1), min(width_in - 1, ix + a) + 1):
                        dx = sx_f - f32(sx)
                        if abs(dx) >= a:
                            continue
                        weight = affine_weight(dx, a) * wy
                        if weight == 0:
                            continue
                        total = total + src[sy, sx, c] * weight
                        weights = weights + weight
                out[y, x, c] = total / weights if weights > 0 else 0
    return out


def affine_launch(src, m, height_out, width_out, a):
    dst = np.full((height_out, width_out, 3), np.nan, np.float32)
    grid = ((width_out + 15) // 16, (height_out + 15) // 16)
    height_in, width_in = src.shape[:2]
    lanczos.lanczos_affine_kernel(grid, (16, 16), (src, dst, m, height_in, width_in, height_out, width_out, a))
    return dst


# ---- resize kernel ----


@pytest.mark.parametrize("a", [2, 3, 4, 9])
@pytest.mark.parametrize("size", [(11, 9), (5, 4), (9, 3), (4, 13)])
def test_resize_follows_its_arithmetic(a, size, launch, image):
    src = image(7, 8)
    ours = launch(lanczos.lanczos_kernel, src, *size, a, channels_last=True)
    np.testing.assert_allclose(ours, reference_resize(src, *size, a), rtol=1e-6, atol=1e-6)


def test_same_size_is_the_source_and_halving_takes_every_second_pixel(launch, image):
    src = image(24, 30)
    np.testing.assert_allclose(launch(lanczos.lanczos_kernel, src, 30, 24, 4, channels_last=True), src, atol=1e-6)
    half = launch(lanczos.lanczos_kernel, src, 15, 12, 4, channels_last=True)
    np.testing.assert_allclose(half, src[::2, ::2], atol=1e-6)


def test_zero_weight_tap_still_multiplies_in(launch):
    # Destination column 5 (centre 5, a = 2) has the tap at column 3 with weight 0;
    # a non-finite value there still reaches it. Column 6's window ends at column 4.
    src = np.full((1, 12, 1), 0.5, np.float32)
    src[0, 3, 0] = np.inf
    out = launch(lanczos.lanczos_kernel, src, 12, 1, 2, channels_last=True)
    assert not np.isfinite(out[0, 5, 0])
    np.testing.assert_allclose(out[0, 6:, 0], 0.5, rtol=1e-6)


# ---- affine kernel ----

ROTATE_SCALE = [0.9 * np.cos(0.3), -0.9 * np.sin(0.3), 6.3, 0.9 * np.sin(0.3), 0.9 * np.cos(0.3), 2.7]


@pytest.mark.parametrize("a", [2, 3, 4])
def test_affine_follows_its_arithmetic(a, image):
    src = image(26, 24)
    m = np.array(ROTATE_SCALE, np.float32)
    np.testing.assert_allclose(affine_launch(src, m, 18, 21, a), reference_affine(src, m, 18, 21, a),
                               rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("a", [2, 4])
def test_affine_gives_black_near_the_edges(a, image):
    src = image(20, 24)
    identity = np.array([1, 0, 0, 0, 1, 0], np.float32)
    out = affine_launch(src, identity, 20, 24, a)
    inside = (slice(a + 1, 20 - a - 1), slice(a + 1, 24 - a - 1))
    np.testing.assert_allclose(out[inside], src[inside], atol=1e-6)
    border = np.ones((20, 24), bool)
    border[inside] = False
    assert (out[border] == 0).all()
    # No source point of a 10 x 10 image lies a + 1 = 5 pixels inside it.
    assert (affine_launch(image(10, 10), identity, 10, 10, 4) == 0).all()


def test_affine_skips_taps_of_weight_zero(image):
    # Sampling at the whole position (8, 8) with a = 3 leaves column 11 (|dx| = a) out.
    src = image(16, 16)
    src[8, 11] = np.inf
    shift = np.array([1, 0, 8, 0, 1, 8], np.float32)
    out = affine_launch(src, shift, 1, 1, 3)
    assert np.isfinite(out).all()


def test_affine_non_finite_matrix_gives_zeros(image):
    out = affine_launch(image(16, 16), np.full(6, np.nan, np.float32), 4, 4, 3)
    np.testing.assert_array_equal(out, 0)


def test_affine_code_text_and_entry():
    kernel = lanczos.lanczos_affine_kernel
    assert kernel.name == "lanczos_affine"
    assert kernel.code == lanczos.lanczos_affine_kernel_code
    for declaration in ("__device__ float sinc(", "__device__ float lanczos(", "__global__ void lanczos_affine("):
        assert f'extern "C" {declaration}' in kernel.code


@pytest.mark.parametrize(
    "change, match",
    [
        ({2: np.zeros(5, np.float32)}, "matrix holds 5 elements but 6"),
        ({0: np.zeros((4, 4, 3), np.float32)}, "source holds 48 elements but 300"),
        ({1: np.zeros((3, 3, 3), np.float32)}, "destination holds 27 elements but 48"),
        ({7: 0}, "a must lie in"),
    ],
)
def test_affine_refuses_launches_that_do_not_fit_their_buffers(change, match):
    args = [np.zeros((10, 10, 3), np.float32), np.zeros((4, 4, 3), np.float32), np.zeros(6, np.float32),
            10, 10, 4, 4, 3]
    for index, value in change.items():
        args[index] = value
    with pytest.raises(ValueError, match=match):
        lanczos.lanczos_affine_kernel((1, 1), (16, 16), tuple(args))


