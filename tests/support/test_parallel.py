"""The worker pool survives fork(): a child process gets threads of its own."""
import multiprocessing
import sys

import numpy as np
import pytest

from quorvel.utils import elemkind


def convert_in_child(queue):
    queue.put(int(elemkind.to_uint8(np.full((512, 512, 3), 0.5, np.float32)).sum()))


@pytest.mark.skipif(sys.platform == "win32", reason="no fork on Windows")
def test_forked_child_runs_parallel_work():
    image = np.full((512, 512, 3), 0.5, np.float32)
    expected = int(elemkind.to_uint8(image).sum())  # the parent's pool is running now
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=convert_in_child, args=(queue,))
    child.start()
    child.join(30)
    if child.is_alive():
        child.kill()
        pytest.fail("the child process hung in parallel work")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == expected
