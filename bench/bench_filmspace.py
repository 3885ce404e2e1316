"""ACES conversions on a 4K image against the same steps written with NumPy:
the ACEScct curve with its matrix products, and the Rec.709 conversions with
their shaper, trilinear table lookup and clip."""
import numpy as np
from bench_cubegrade import numpy_trilinear
from harness import report, test_image

from quorvel.color import filmspace

SCALE, OFFSET, RANGE = 10.0 ** -3.0 * 1.186, 10.0 ** -8.0 * -1.5, 12.144
AP0_TO_AP1 = filmspace.ap0_to_ap1_matrix
AP1_TO_AP0 = filmspace.ap1_to_ap0_matrix


def numpy_to_acescct(image):
    ap1 = np.dot(np.clip(image, 0, 1), AP0_TO_AP1.T)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(ap1 <= 0.0078125, 10.5402377416545 * ap1 + 0.0729055341958355, (np.log2(ap1) + 9.72) / 17.52)


def numpy_from_acescct(image):
    y = np.clip(image, 0, 1)
    top = (np.log2(65504) + 9.72) / 17.52
    with np.errstate(over="ignore"):
        upper = np.where(y >= top, np.float32(65504), np.exp2(y * 17.52 - 9.72))
    ap1 = np.where(y <= 0.155251141552511, (y - 0.0729055341958355) / 10.5402377416545, upper)
    return np.dot(ap1, AP1_TO_AP0.T)


def numpy_rec709_to_aces(image):
    """The shaper, then rrt_lut, then the clip: rec709_to_aces2065_1."""
    shaped = np.log((np.clip(image, 0, 1) - OFFSET) / SCALE) / RANGE
    return np.clip(numpy_trilinear(shaped, filmspace.rrt_lut), 0, 1)


def numpy_aces_to_rec709(image):
    """inv_rrt_lut, then the inverse shaper, then the clip: aces2065_1_to_rec709."""
    shaped = numpy_trilinear(np.clip(image, 0, 1), filmspace.inv_rrt_lut)
    return np.clip(np.exp(shaped * RANGE) * SCALE + OFFSET, 0, 1)


CASES = [
    ("aces2065_1_to_acescct", numpy_to_acescct, 1e-9),
    ("acescct_to_aces2065_1", numpy_from_acescct, 1e-4),
    ("aces2065_1_to_rec709", numpy_aces_to_rec709, 1e-5),
    ("rec709_to_aces2065_1", numpy_rec709_to_aces, 1e-5),
]


def main():
    image = test_image("4K")
    for name, peer, atol in CASES:
        ours = getattr(filmspace, name)
        report(f"{name} 4K float32", lambda: ours(image), lambda: peer(image), "numpy", atol=atol)


if __name__ == "__main__":
    main()
