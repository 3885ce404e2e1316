"""Rounded-rectangle masks against the same drawing done with OpenCV.

The peer draws the discs with OpenCV's own rasterisation (sub-pixel centres on
the same grid points), so single pixels along the arcs may differ; the
comparison tolerates that and catches anything misplaced or missing."""
import cv2
import numpy as np
from harness import report

from quorvel.draw import mask

WHITE = (1.0, 1.0, 1.0)


def opencv_mask(h, w, density, blur_size, sigma):
    sh, sw = h * density, w * density
    m = np.zeros((sh, sw, 3), np.float32)
    r = int(0.1 * min(sh, sw))
    top, left, bottom, right = int(sh * 0.1), int(sw * 0.1), int(sh * 0.1), int(sw * 0.1)
    x0, y0, x1, y1 = left, top, sw - right, sh - bottom
    for cx, cy in [(x0 + r, y0 + r), (x1 - r, y0 + r), (x0 + r, y1 - r), (x1 - r, y1 - r)]:
        # Centre on the grid point between pixels: (2cx - 1, 2cy - 1) in half pixels.
        cv2.circle(m, (2 * cx - 1, 2 * cy - 1), 2 * r, WHITE, -1, lineType=cv2.LINE_8, shift=1)
    cv2.rectangle(m, (x0, y0 + r), (x1 - 1, y1 - r - 1), WHITE, -1)
    cv2.rectangle(m, (x0 + r, y0), (x1 - r - 1, y1 - 1), WHITE, -1)
    if density != 1:
        m = cv2.resize(m, (w, h), interpolation=cv2.INTER_AREA)
    if blur_size > 0:
        m = cv2.GaussianBlur(m, (blur_size, blur_size), sigma, borderType=cv2.BORDER_REPLICATE)
    return m


def main():
    for size in (512, 1024):
        for density, blur_size, sigma in [(1, 15, 3.0), (2, 15, 3.0), (4, 31, 6.0)]:
            report(
                f"create_rounded_mask {size} d{density} blur{blur_size}",
                lambda: mask.create_rounded_mask((size, size), density=density, blur_size=blur_size, sigma=sigma),
                lambda: opencv_mask(size, size, density, blur_size, sigma),
                "cv2",
                atol=0.1,
            )


if __name__ == "__main__":
    main()
