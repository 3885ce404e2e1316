"""Frame decoding of 10-bit 4:2:2 frames (1080p and 4K): the kernel form against a NumPy
reference computing the same thing (codes / 1023 in float32, odd columns the mean of the
chroma samples on both sides, the last column its own), checked bit for bit first, and
against the package's array form (NumPy, chroma repeated: compared on luma and even
columns). The floor column is our time over the memory-traffic floor (frame read, result
written)."""
import numpy as np
from harness import SIZES, assert_agree, report, traffic

from quorvel.color.yuv422p10le import yuv422p10le_to_ycbcr444, yuv422p10le_to_ycbcr444_cp


def numpy_decode(frame, width, height):
    words = frame.view("<u2")
    codes = (words & 1023).astype(np.float32) / np.float32(1023)
    luma = codes[:width * height].reshape(height, width)
    half = width // 2
    out = np.empty((height, width, 3), np.float32)
    out[..., 0] = luma
    for k, start in enumerate((width * height, width * height + half * height)):
        plane = codes[start:start + half * height].reshape(height, half)
        out[:, 0::2, k + 1] = plane
        out[:, 1:-1:2, k + 1] = (plane[:, :-1] + plane[:, 1:]) / np.float32(2)
        out[:, -1, k + 1] = plane[:, -1]
    return out


def main():
    rng = np.random.default_rng(0)
    for size, (height, width) in SIZES.items():
        words = rng.integers(0, 1 << 16, 2 * width * height, dtype=np.uint16).astype("<u2")
        frame = words.view(np.uint8)
        kernel = yuv422p10le_to_ycbcr444(frame, width, height)
        array = yuv422p10le_to_ycbcr444_cp(frame, width, height)
        assert_agree(kernel[..., 0], array[..., 0], exact=True)
        assert_agree(kernel[:, ::2], array[:, ::2], exact=True)
        moved = traffic(frame, ((height, width, 3), "float32"))
        report(f"yuv422p10le_to_ycbcr444 {size}", lambda: yuv422p10le_to_ycbcr444(frame, width, height),
               lambda: numpy_decode(frame, width, height), "numpy", exact=True, moved=moved)
        report(f"yuv422p10le_to_ycbcr444 {size}", lambda: yuv422p10le_to_ycbcr444(frame, width, height),
               lambda: yuv422p10le_to_ycbcr444_cp(frame, width, height), "array form", check=False, moved=moved)


if __name__ == "__main__":
    main()
