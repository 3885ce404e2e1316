"""YCbCr and HSV conversions against OpenCV's cvtColor and NumPy formulations.

OpenCV's YCrCb uses other coefficients and another channel order, so it is
timed for speed alone; its HSV takes and gives hue in degrees, so agreement is
checked on inputs and outputs scaled outside the timed calls."""
import cv2
import numpy as np
from harness import SIZES, assert_agree, report, test_image, traffic

from quorvel.color import hsv, ycbcr

F = np.float32


# ---- NumPy formulations, float32 throughout ------------------------------------


def numpy_rgb_to_ycbcr(image):
    r, g, b = np.moveaxis(np.clip(image, 0, 1.0), -1, 0)
    y = F(0.2126) * r + F(0.7152) * g + F(0.0722) * b
    return np.stack([y, (b - y) / F(1.8556) + F(0.5), (r - y) / F(1.5748) + F(0.5)], axis=-1)


def numpy_ycbcr_to_rgb(image):
    y, cb, cr = np.moveaxis(image, -1, 0)
    cb, cr = cb - F(0.5), cr - F(0.5)
    return np.stack([y + F(1.5748) * cr, y - F(0.1873) * cb - F(0.4681) * cr, y + F(1.8556) * cb], axis=-1)


def numpy_full_to_legal(image):
    y, cb, cr = np.moveaxis(image.astype(np.float64), -1, 0)
    out = [y * 0.856305 + 0.062561, (cb - 0.5) * 0.875855 + 0.5, (cr - 0.5) * 0.875855 + 0.5]
    return np.stack(out, axis=-1).astype(np.float32)


def numpy_legal_to_full(image):
    y, cb, cr = np.moveaxis(image.astype(np.float64), -1, 0)
    out = [(y - 0.062561) * 1.167808, (cb - 0.5) * 1.141741 + 0.5, (cr - 0.5) * 1.141741 + 0.5]
    return np.stack(out, axis=-1).astype(np.float32)


def numpy_grayscale(image):
    return np.dstack([image[:, :, 0]] * 3)


def numpy_rgb_to_hsv(image):
    r, g, b = np.moveaxis(np.clip(image, 0, 1.0), -1, 0)
    maxc = np.maximum(r, np.maximum(g, b))
    delta = maxc - np.minimum(r, np.minimum(g, b))
    s = np.where(maxc == 0, F(0), delta / np.where(maxc == 0, F(1), maxc))
    safe = np.where(delta > 0, delta, F(1))
    h = np.where(r == maxc, (g - b) / safe, np.where(g == maxc, 2 + (b - r) / safe, 4 + (r - g) / safe))
    h = np.where(delta > 0, h * F(60), F(0))
    h = np.where(h < 0, h + F(360), h)
    return np.stack([h / F(360), s, maxc], axis=-1)


def numpy_hsv_to_rgb(image):
    h, s, v = np.moveaxis(np.clip(image, 0, 1.0), -1, 0)
    h = np.fmod(h * F(360), F(360)) / F(60)
    c = v * s
    x = c * (1 - np.abs(np.fmod(h, F(2)) - 1))
    zero = np.zeros_like(c)
    sector = np.floor(h).astype(np.int8)
    table = [(c, x, zero), (x, c, zero), (zero, c, x), (zero, x, c), (x, zero, c), (c, zero, x)]
    channels = [np.select([sector == k for k in range(6)], [row[i] for row in table], 0) for i in range(3)]
    return np.stack(channels, axis=-1) + (v - c)[..., None]


# ---- cases -----------------------------------------------------------------------


def ycbcr_cases(image):
    return [
        ("rgb_to_ycbcr", ycbcr.rgb_to_ycbcr, image, numpy_rgb_to_ycbcr, cv2.COLOR_RGB2YCrCb, 2e-6),
        ("bgr_to_ycbcr", ycbcr.bgr_to_ycbcr, image, lambda i: numpy_rgb_to_ycbcr(i[..., ::-1]),
         cv2.COLOR_BGR2YCrCb, 2e-6),
        ("ycbcr_to_rgb", ycbcr.ycbcr_to_rgb, image, numpy_ycbcr_to_rgb, cv2.COLOR_YCrCb2RGB, 2e-6),
        ("ycbcr_to_bgr", ycbcr.ycbcr_to_bgr, image, lambda i: numpy_ycbcr_to_rgb(i)[..., ::-1],
         cv2.COLOR_YCrCb2BGR, 2e-6),
        ("ycbcr_full_to_legal", ycbcr.ycbcr_full_to_legal, image, numpy_full_to_legal, None, 0),
        ("ycbcr_legal_to_full", ycbcr.ycbcr_legal_to_full, image, numpy_legal_to_full, None, 0),
        ("ycbcr_to_grayscale", ycbcr.ycbcr_to_grayscale, image, numpy_grayscale, None, 0),
    ]  # fmt: skip


def hsv_cases(image):
    degrees = image * F([360, 1, 1])
    to_fraction = F([1 / 360, 1, 1])
    return [
        ("rgb_to_hsv", hsv.rgb_to_hsv, image, numpy_rgb_to_hsv,
         lambda: cv2.cvtColor(image, cv2.COLOR_RGB2HSV), lambda out: out * to_fraction),
        ("bgr_to_hsv", hsv.bgr_to_hsv, image, lambda i: numpy_rgb_to_hsv(i[..., ::-1]),
         lambda: cv2.cvtColor(image, cv2.COLOR_BGR2HSV), lambda out: out * to_fraction),
        ("hsv_to_rgb", hsv.hsv_to_rgb, image, numpy_hsv_to_rgb,
         lambda: cv2.cvtColor(degrees, cv2.COLOR_HSV2RGB), lambda out: out),
        ("hsv_to_bgr", hsv.hsv_to_bgr, image, lambda i: numpy_hsv_to_rgb(i)[..., ::-1],
         lambda: cv2.cvtColor(degrees, cv2.COLOR_HSV2BGR), lambda out: out),
    ]  # fmt: skip


def hue_aware_agree(ours, reference, converts_to_hsv):
    if converts_to_hsv:
        # Hue 0 and hue 1 are the same. OpenCV adds FLT_EPSILON to its divisors,
        # which moves the hue of nearly grey pixels: those are left out.
        d = np.abs(ours[..., 0] - reference[..., 0]) % 1.0
        spread = ours[..., 1] * ours[..., 2]
        assert np.minimum(d, 1 - d)[spread > 1e-2].max() < 1e-5
        assert_agree(ours[..., 1:], reference[..., 1:], atol=1e-4)
    else:
        assert_agree(ours, reference, atol=1e-5)


def main():
    for size in SIZES:
        image = test_image(size)
        moved = traffic(image, image)
        for name, ours, arg, numpy_fn, cv_code, atol in ycbcr_cases(image):
            case = f"{name} float32 {size}"
            if cv_code is not None:
                report(case, lambda: ours(arg), lambda: cv2.cvtColor(arg, cv_code), "opencv*", check=False,
                       moved=moved)
            report(case, lambda: ours(arg), lambda: numpy_fn(arg), "numpy", atol=atol, exact=atol == 0, moved=moved)
        for name, ours, arg, numpy_fn, cv_call, cv_to_ours in hsv_cases(image):
            case = f"{name} float32 {size}"
            hue_aware_agree(ours(arg), cv_to_ours(cv_call()), name.endswith("hsv"))
            report(case, lambda: ours(arg), cv_call, "opencv", check=False, moved=moved)
            hue_aware_agree(ours(arg), numpy_fn(arg), name.endswith("hsv"))
            report(case, lambda: ours(arg), lambda: numpy_fn(arg), "numpy", check=False, moved=moved)
    print("opencv*: YCrCb with OpenCV's own coefficients, timed for speed only")


if __name__ == "__main__":
    main()
