"""Frame decoding of a 4K 10-bit 4:2:2 frame: the kernel form against the
array-operation form (NumPy). The forms differ in chroma on odd columns by
design, so luma and the even columns are compared before timing."""
import numpy as np
from harness import assert_agree, report

from quorvel.color.yuv422p10le import yuv422p10le_to_ycbcr444, yuv422p10le_to_ycbcr444_cp


def main():
    width, height = 3840, 2160
    rng = np.random.default_rng(0)
    words = rng.integers(0, 1 << 16, 2 * width * height, dtype=np.uint16).astype("<u2")
    frame = words.view(np.uint8)
    kernel = yuv422p10le_to_ycbcr444(frame, width, height)
    array = yuv422p10le_to_ycbcr444_cp(frame, width, height)
    assert_agree(kernel[..., 0], array[..., 0], exact=True)
    assert_agree(kernel[:, ::2], array[:, ::2], exact=True)
    report("yuv422p10le_to_ycbcr444 4K", lambda: yuv422p10le_to_ycbcr444(frame, width, height),
           lambda: yuv422p10le_to_ycbcr444_cp(frame, width, height), "array form", check=False)


if __name__ == "__main__":
    main()
