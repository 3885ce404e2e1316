"""Gaussian blur against OpenCV's GaussianBlur with replicated borders."""
import cv2
import numpy as np
from harness import SIZES, report, test_image

from quorvel.filter import gaussian

KSIZES = (5, 15, 31, 61)


def sigma_for(ksize):
    """The sigma OpenCV derives from a window size."""
    return 0.3 * ((ksize - 1) * 0.5 - 1) + 0.8


def opencv(image, ksize, sigma):
    return cv2.GaussianBlur(image, (ksize, ksize), sigma, borderType=cv2.BORDER_REPLICATE)


def main():
    for size in SIZES:
        image = test_image(size)
        for ksize in KSIZES:
            sigma = sigma_for(ksize)
            report(f"gaussian_blur {size} k{ksize}", lambda: gaussian.gaussian_blur(image, ksize, sigma),
                   lambda: opencv(image, ksize, sigma), "cv2", atol=2e-6)
        blur = gaussian.GaussianBlur()
        for ksize in (5, 31):
            sigma = sigma_for(ksize)
            report(f"GaussianBlur.get {size} k{ksize}", lambda: blur.get(image, ksize, sigma),
                   lambda: opencv(image, ksize, sigma), "cv2", atol=2e-6)
        # uint8 input: ours converts while it blurs; the peer converts first.
        image8 = test_image(size, "uint8")
        report(f"gaussian_blur uint8 {size} k15", lambda: gaussian.gaussian_blur(image8, 15, sigma_for(15)),
               lambda: opencv(image8.astype(np.float32) * np.float32(1 / 255), 15, sigma_for(15)), "cv2",
               atol=2e-6)


if __name__ == "__main__":
    main()
