"""Hostile input: launches, sizes and paths chosen to slip past a check.

Each case is refused with a clear error before anything reads or writes
outside the buffers it was given."""
import numpy as np
import pytest

from quorvel.color import bgr
from quorvel.filter import gaussian
from quorvel.transform.interporation import area, bicubic, bilinear, lanczos, mitchell, nearest


def f32(n):
    return np.zeros(n, np.float32)


# ---- kernel objects -------------------------------------------------------------------

B, C = np.float32(1 / 3), np.float32(1 / 3)

# The resize kernels with a function giving their arguments for (source,
# destination, width_in, height_in, width_out, height_out, channels).
RESIZE = {
    "nearest": (nearest.nearest_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "bilinear": (bilinear.bilinear_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "bicubic": (bicubic.bicubic_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "area": (area.area_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c)),
    "mitchell": (mitchell.mitchell_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, c, B, C)),
    "lanczos": (lanczos.lanczos_kernel, lambda s, d, w, h, wo, ho, c: (s, d, w, h, wo, ho, 3, c)),
}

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
