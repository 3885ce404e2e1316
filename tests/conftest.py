import pathlib
import sys

import numpy as np
import pytest

# Shared test helpers (modelkit) import by their plain names.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


def device_available() -> bool:
    try:
        import cupy

        return cupy.cuda.runtime.getDeviceCount() > 0
    except Exception:
        return False


def pytest_collection_modifyitems(config, items):
    device = device_available()
    skip_gpu = pytest.mark.skip(reason="no usable CUDA device (host mode)")
    skip_host = pytest.mark.skip(reason="host-mode behaviour (a CUDA device is usable)")
    for item in items:
        if "gpu" in item.keywords and not device:
            item.add_marker(skip_gpu)
        if "host" in item.keywords and device:
            item.add_marker(skip_host)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture(params=["native", "baseline"])
def simd(request, monkeypatch):
    """Runs a test at both dispatch levels of the host paths: the widest build the
    processor runs (AVX2 where it has it) and the baseline build."""
    if request.param == "baseline":
        monkeypatch.setenv("QUORVEL_SIMD", "baseline")
    else:
        monkeypatch.delenv("QUORVEL_SIMD", raising=False)
    return request.param


# Values the host paths must treat exactly as the kernels do.
SPECIAL_VALUES = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1.0, 1.5, -0.25, 1e-40, -1e-40, 2.5e3],
                          np.float32)

# (height, width): single pixels, single rows and columns, and widths that no
# vector width divides.
HOST_SHAPES = [(1, 1), (1, 37), (29, 1), (13, 29), (31, 67)]


def natural_image(height, width, channels=3, seed=0, specials=True):
    """A smooth float32 image with noise in 0..1 (like a photograph), with
    SPECIAL_VALUES scattered over its values when `specials`."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    planes = [x / max(width, 2), y / max(height, 2), 0.5 + 0.5 * np.sin(x / 5) * np.cos(y / 7),
              (x + y) / (height + width)]
    image = np.stack([planes[c % 4] for c in range(channels)], axis=-1)
    image = np.clip(image + rng.normal(0, 0.05, image.shape), 0, 1).astype(np.float32)
    if specials:
        flat = image.reshape(-1)
        count = min(flat.size, 3 * len(SPECIAL_VALUES))
        flat[rng.choice(flat.size, count, replace=False)] = np.resize(SPECIAL_VALUES, count)
    return image


@pytest.fixture
def host_image():
    return natural_image


def assert_same_bits(actual, expected):
    """Equal bit for bit, except that any NaN equals any NaN: which NaN operand's
    sign and payload an x86 operation passes on depends on the order in which the
    compiler hands it its (commutative) operands."""
    actual, expected = np.asarray(actual, np.float32), np.asarray(expected, np.float32)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    np.testing.assert_array_equal(np.where(np.isnan(actual), np.float32(0), actual).view(np.uint32),
                                  np.where(np.isnan(expected), np.float32(0), expected).view(np.uint32))


@pytest.fixture
def same_bits():
    return assert_same_bits


def launch_per_pixel(kernel, src, height_first):
    """One launch of a per-pixel kernel object over a C-contiguous float32 image of
    shape (height, width, 3) in blocks of 32 x 32; the kernel takes its sizes as
    (height, width) when `height_first`, else (width, height)."""
    out = np.empty_like(src)
    h, w = src.shape[:2]
    sizes = (h, w) if height_first else (w, h)
    kernel(((w + 31) // 32, (h + 31) // 32), (32, 32), (src, out, *sizes))
    return out


@pytest.fixture
def per_pixel_kernel():
    return launch_per_pixel
