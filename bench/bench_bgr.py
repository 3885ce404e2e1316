"""Channel-order swap against OpenCV's cvtColor and NumPy's reversed copy."""
import cv2
import numpy as np
from harness import SIZES, report, test_image

from quorvel.color import bgr


def main():
    for size in SIZES:
        for dtype in ("uint8", "uint16", "float32"):
            image = test_image(size, dtype)
            case = f"bgr_to_rgb {dtype} {size}"
            report(case, lambda: bgr.bgr_to_rgb(image), lambda: cv2.cvtColor(image, cv2.COLOR_BGR2RGB),
                   "opencv", exact=True)
            report(case, lambda: bgr.bgr_to_rgb(image), lambda: np.ascontiguousarray(image[..., ::-1]),
                   "numpy", exact=True)


if __name__ == "__main__":
    main()
