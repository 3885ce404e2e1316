"""The tiling and merging steps written out in plain NumPy: the oracle the
tests compare upscale.tile with, and the peer its benchmark times."""
import numpy as np


def to_float32(image):
    scale = {"uint8": 255.0, "uint16": 65535.0}.get(str(image.dtype))
    converted = image.astype(np.float32)
    if scale is not None:
        converted = converted / scale
    return converted.clip(0, 1.0)


def add_padding(image, patch_size=128, overlap=16):
    step = patch_size - overlap
    pad_height = step - (image.shape[0] - overlap) % step
    pad_width = step - (image.shape[1] - overlap) % step
    pad_height = 0 if pad_height == step else pad_height
    pad_width = 0 if pad_width == step else pad_width
    return np.pad(image, ((0, pad_height), (0, pad_width), (0, 0)), mode="reflect")


def grid(height, width, size, step):
    return [(y, x) for y in range(0, height - size + 1, step) for x in range(0, width - size + 1, step)]


def tile_image(image, tile_size=128, overlap=16):
    padded = add_padding(image, tile_size, overlap)
    height, width, _ = padded.shape
    places = grid(height, width, tile_size, tile_size - overlap)
    return [padded[y:y + tile_size, x:x + tile_size] for y, x in places], padded.shape


def create_gaussian_weights(size, sigma):
    x, y = np.meshgrid(np.linspace(-1, 1, size), np.linspace(-1, 1, size))
    d = np.sqrt(x * x + y * y)
    gaussian = np.exp(-(d ** 2 / (2.0 * sigma ** 2)))
    return (gaussian / np.sum(gaussian))[:, :, np.newaxis]


def merge_tiles(tiles, original_shape, padded_shape, scale, tile_size=128, overlap=16, sums=None):
    """The merged image; with a list given as `sums`, also appends the weight sums."""
    size, step = tile_size * scale, (tile_size - overlap) * scale
    height, width, channels = padded_shape[0] * scale, padded_shape[1] * scale, padded_shape[2]
    merged = np.zeros((height, width, channels), dtype=np.float32)
    weights = np.zeros((height, width, channels), dtype=np.float32)
    gaussian = create_gaussian_weights(size, sigma=size // 4)
    for index, (y, x) in enumerate(grid(height, width, size, step)):
        merged[y:y + size, x:x + size] += to_float32(tiles[index]) * gaussian
        weights[y:y + size, x:x + size] += gaussian
    if sums is not None:
        sums.append(weights)
    merged = merged / np.where(weights > 0, weights, 1)
    return merged[:original_shape[0] * scale, :original_shape[1] * scale]
