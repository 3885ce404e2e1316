import importlib.util
import pathlib

import pytest


@pytest.fixture(scope="session")
def steps():
    """The NumPy transcription of the tiling steps (tile_steps.py)."""
    path = pathlib.Path(__file__).with_name("tile_steps.py")
    spec = importlib.util.spec_from_file_location("tile_steps", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
