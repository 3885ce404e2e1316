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
