import numpy as np
import pytest

from quorvel.transform.interporation import nearest


@pytest.mark.parametrize(
    "size_in, size_out", [(7, 5), (5, 7), (49, 7), (7, 49), (1000, 999), (999, 1000), (3, 1000), (4097, 3)]
)
def test_copies_the_pixel_at_the_exact_floor(size_in, size_out, launch):
    # Each pixel holds its own column number (its row number once transposed).
    src = np.tile(np.arange(size_in, dtype=np.float32), (2, 1))[..., None]
    expected = np.arange(size_out) * size_in // size_out
    np.testing.assert_array_equal(launch(nearest.nearest_kernel, src, size_out, 2)[0, :, 0], expected)
    columns = np.ascontiguousarray(src.transpose(1, 0, 2))
    np.testing.assert_array_equal(launch(nearest.nearest_kernel, columns, 2, size_out)[:, 0, 0], expected)
