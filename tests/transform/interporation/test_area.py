"""Area averaging against exact box coverage, including sizes where one axis grows while
the other shrinks (where OpenCV blends two pixels instead of averaging)."""
import numpy as np
import pytest

from quorvel.transform.interporation import area


def box_weights(size_in, size_out):
    """weights[d, s]: the share of destination pixel d's source interval that pixel s covers."""
    scale = size_in / size_out
    weights = np.zeros((size_out, size_in))
    for d in range(size_out):
        low, high = d * scale, (d + 1) * scale
        for s in range(int(np.floor(low)), int(np.ceil(high))):
            weights[d, s] = (min(high, s + 1) - max(low, s)) / scale
    return weights


@pytest.mark.parametrize(
    "shape, size",
    [
        ((30, 40), (13, 60)),  # width shrinks by 3.1, height grows by 2
        ((50, 9), (30, 7)),  # width grows, height shrinks by 7.1
        ((100, 97), (7, 3)),  # both shrink by large factors
        ((12, 17), (40, 29)),  # both grow
    ],
)
def test_each_axis_averages_what_it_covers(shape, size, launch, image):
    src = image(*shape)
    ours = launch(area.area_kernel, src, *size)
    expected = np.einsum("yi,ijc,xj->yxc", box_weights(shape[0], size[1]), src.astype(np.float64),
                         box_weights(shape[1], size[0]))
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-6)


def test_whole_factor_is_the_block_mean(launch, image):
    src = image(12, 15)
    ours = launch(area.area_kernel, src, 5, 4)
    np.testing.assert_allclose(ours, src.reshape(4, 3, 5, 3, 3).mean(axis=(1, 3)), rtol=1e-6)
