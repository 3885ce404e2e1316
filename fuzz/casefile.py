"""Cases that a target reads from a file."""

import os


def call_on_file(function, path, data):
    """Writes `data` to `path` (a name of the calling worker's own), calls
    `function(path)` and removes the file again, whatever the call does."""
    with open(path, "wb") as f:
        f.write(data)
    try:
        return function(path)
    finally:
        os.unlink(path)
