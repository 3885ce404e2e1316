"""End-to-end example on a real photograph (the portrait matplotlib ships as
sample data): read it with the package, convert and grade it with the colour
modules, resize and warp it, frame it with a soft mask over a blurred copy,
and write the results as PNG, JPEG, TIFF and OpenEXR files into demo-output/."""
from pathlib import Path

import matplotlib.cbook
import numpy as np

from quorvel.color.bgr import bgr_to_rgb, rgb_to_bgr
from quorvel.color.cubegrade import cubegrade
from quorvel.color.filmspace import aces2065_1_to_acescct
from quorvel.color.hsv import bgr_to_hsv, hsv_to_bgr
from quorvel.color.ycbcr import bgr_to_ycbcr, ycbcr_full_to_legal, ycbcr_legal_to_full, ycbcr_to_bgr
from quorvel.draw.mask import create_rounded_mask
from quorvel.filter.gaussian import gaussian_blur
from quorvel.io.fileload import fileload
from quorvel.io.filesave import filesave
from quorvel.transform.affine import affine_transform, get_inverse_matrix
from quorvel.transform.resize import INTER_AREA, INTER_LANCZOS4, resize
from quorvel.utils.elemkind import to_float32

OUT = Path(__file__).resolve().parent.parent / "demo-output"


def photo_path() -> str:
    return str(matplotlib.cbook.get_sample_data("grace_hopper.jpg", asfileobj=False))


def warm_table(size: int = 33) -> np.ndarray:
    """A 3D lookup table (red, green, blue, channel) that warms and adds contrast."""
    axis = np.linspace(0.0, 1.0, size, dtype=np.float32)
    r, g, b = np.meshgrid(axis, axis, axis, indexing="ij")
    rgb = np.stack([r * 1.06 + 0.02, g, b * 0.9], axis=-1)
    contrast = 0.5 + (rgb - 0.5) * 1.15
    return np.clip(contrast, 0.0, 1.0).astype(np.float32)


def save(name: str, image, **kwargs) -> None:
    path = OUT / name
    filesave(str(path), image, **kwargs)
    print(f"wrote {path.relative_to(OUT.parent)}  {image.shape} {image.dtype}")


def main() -> None:
    OUT.mkdir(exist_ok=True)
    photo = fileload(photo_path())  # H x W x 3 BGR uint8, as stored
    print(f"read {Path(photo_path()).name}: {photo.shape} {photo.dtype}")
    work = to_float32(photo)  # the float32 working form, 0..1

    # YCbCr: full range to legal (video) range and back.
    ycbcr = bgr_to_ycbcr(work)
    restored = ycbcr_to_bgr(ycbcr_legal_to_full(ycbcr_full_to_legal(ycbcr)))
    print(f"YCbCr legal-range round trip, max error {np.abs(restored - work).max():.2e}")

    # HSV: lift the saturation by a quarter.
    hsv = bgr_to_hsv(work)
    hsv[..., 1] = np.clip(hsv[..., 1] * 1.25, 0.0, 1.0)
    vivid = hsv_to_bgr(hsv)

    # A 3D lookup table applied with tetrahedral interpolation (tables index RGB).
    graded = rgb_to_bgr(cubegrade(bgr_to_rgb(vivid), warm_table(), 1))

    # ACEScct: the log encoding colourists grade in (the pixels taken as ACES2065-1).
    acescct = aces2065_1_to_acescct(graded)
    print(f"ACEScct range {acescct.min():.3f}..{acescct.max():.3f}")

    # Geometry: a small proxy and a 2x enlargement.
    h, w = photo.shape[:2]
    proxy = resize(graded, (w // 2, h // 2), interpolation=INTER_AREA)
    large = resize(graded, (w * 2, h * 2), interpolation=INTER_LANCZOS4)

    # Warp: turn the picture by 6 degrees about its centre, scaled to 90 %, and back.
    angle, scale = np.deg2rad(6.0), 0.9
    rotation = scale * np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
    centre = np.array([w / 2, h / 2])
    M = np.hstack([rotation, (centre - rotation @ centre)[:, None]])
    turned = affine_transform(graded, M, (h, w))
    untangled = affine_transform(turned, get_inverse_matrix(M), (h, w))
    inner = (slice(h // 4, 3 * h // 4), slice(w // 4, 3 * w // 4))
    print(f"warp and inverse warp, mean difference inside {np.abs(untangled - graded)[inner].mean():.3f}")

    # Mask and blur: the sharp picture inside a soft rounded frame over a blurred copy.
    mask = create_rounded_mask((h, w), mask_offsets=(0.08, 0.08, 0.08, 0.08), radius_ratio=0.15,
                               blur_size=31, sigma=8.0)
    backdrop = gaussian_blur(graded, 41, 12.0)
    framed = graded * mask + backdrop * (1.0 - mask)

    save("photo.png", photo)
    save("graded.jpg", graded)
    save("graded_16bit.tif", graded)
    save("graded.exr", graded)
    save("acescct.png", np.clip(acescct, 0, 1).astype(np.float32))
    save("proxy.png", proxy)
    save("large.jpg", large, param=92)
    save("turned.png", turned)
    save("framed.jpg", framed)
    again = fileload(str(OUT / "graded.exr"))
    print(f"read back graded.exr: {again.shape} {again.dtype}, "
          f"max difference {np.abs(again.astype(np.float32) - graded).max():.1e} (half float)")


if __name__ == "__main__":
    main()
