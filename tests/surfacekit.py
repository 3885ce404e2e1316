"""The package's public surface, for tests that check what users read."""
import importlib
import pkgutil
import types

import quorvel


def public_names():
    """(module, name, value) of every public name that the package's modules
    hold, modules themselves left out, in the order the walk meets them."""
    for info in pkgutil.walk_packages(quorvel.__path__, "quorvel."):
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if not name.startswith("_") and not isinstance(value, types.ModuleType):
                yield module, name, value
