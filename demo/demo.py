"""End-to-end example on a real photograph (the portrait matplotlib ships as
sample data): element-type conversions and channel-order swaps, results
written to demo-output/."""
from pathlib import Path

import matplotlib.cbook
import matplotlib.image
import numpy as np

from quorvel.color import bgr
from quorvel.utils import elemkind

OUT = Path(__file__).resolve().parent.parent / "demo-output"


def load_photo() -> np.ndarray:
    """The photograph as the package's convention: H x W x 3 BGR uint8."""
    with matplotlib.cbook.get_sample_data("grace_hopper.jpg") as f:
        rgb = matplotlib.image.imread(f, format="jpg")
    return bgr.rgb_to_bgr(np.ascontiguousarray(rgb[..., :3]))


def save(name: str, image_bgr: np.ndarray) -> None:
    path = OUT / name
    matplotlib.image.imsave(path, elemkind.to_uint8(bgr.bgr_to_rgb(image_bgr)))
    print(f"wrote {path} {image_bgr.shape} {image_bgr.dtype}")


def main() -> None:
    OUT.mkdir(exist_ok=True)
    photo = load_photo()
    print(f"photograph: {photo.shape} {photo.dtype}")

    working = elemkind.to_float32(photo)  # the float32 working form, 0..1
    print(f"working form: {working.dtype}, range {working.min():.3f}..{working.max():.3f}")

    deep = elemkind.to_uint16(working)  # 16-bit, as written to TIFF or PNG
    back = elemkind.to_uint8(deep)
    print(f"uint8 -> float32 -> uint16 -> uint8 round trip exact: {np.array_equal(back, photo)}")

    swapped = bgr.bgr_to_rgb(working)  # channel order exchanged: blue and red trade places
    save("photo.png", working)
    save("photo_channels_swapped.png", swapped)


if __name__ == "__main__":
    main()
