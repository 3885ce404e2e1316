"""Runs code under an address-space cap a fixed amount above what the process
holds when it starts (a snippet in a fresh interpreter, after its imports, or
a function in a forked child), so that code spending memory on what a file
only claims fails by the cap (MemoryError, or a crash) instead of by slowing
the machine, and a hang fails by a timeout."""
import contextlib
import faulthandler
import json
import os
import pickle
import resource
import signal
import subprocess
import sys
import textwrap

GIB = 1 << 30

CHILD = """
import json, resource
{imports}

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + {over}, hard))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from here
base = status("VmRSS")
report = None
try:
{code}
    error, message = None, ""
except BaseException as e:
    error, message = type(e).__name__, str(e)
print(json.dumps({{"error": error, "message": message, "peak": status("VmHWM") - base, "report": report}}))
"""


def run_capped(code, imports="", over=GIB, timeout=120):
    """Runs `code` after `imports` (both Python source) under a cap of `over`
    bytes of address space above the interpreter's after the imports. Gives
    {"error": the exception's type name or None, "message", "peak": the growth
    of the resident size at its peak, "report": what the code put in
    `report`}; a crash gives error "crash" and its output as the message."""
    script = CHILD.format(imports=textwrap.dedent(imports), over=over,
                          code=textwrap.indent(textwrap.dedent(code), "    "))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    lines = run.stdout.strip().splitlines()
    if run.returncode != 0 or not lines:
        return {"error": "crash", "message": run.stderr[-2000:], "peak": None, "report": None}
    return json.loads(lines[-1])


@contextlib.contextmanager
def deadline(seconds=30):
    """Ends the whole test process, with every thread's traceback, when the
    block takes longer than `seconds`: a call that blocks for ever (on a FIFO
    with no writer) then fails the run instead of hanging it."""
    faulthandler.dump_traceback_later(seconds, exit=True, file=sys.__stderr__)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def _status(field):
    """A /proc/self/status size field, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def capped(function, over=GIB):
    """Runs function() in a forked child whose address space may grow by at
    most `over` bytes beyond what it starts with. Returns (outcome, growth):
    outcome is ("ok", what function() returned, None), (exception type name,
    message, type name of the exception's context or None) or ("signal", its
    name, None) when the child died; growth is the child's peak resident memory over its resident
    memory at the start, in bytes (None when it died)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns
        code = 0
        try:
            os.close(read_end)
            # PyTorch's OpenMP workers are not carried over by fork: a
            # parallel region in the child would wait for them for ever.
            if "torch" in sys.modules:
                sys.modules["torch"].set_num_threads(1)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # the peak resident size starts again from here
            start = _status("VmRSS")
            limit = _status("VmSize") + over
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
            try:
                outcome = ("ok", function(), None)
            except BaseException as error:  # noqa: BLE001 (reported to the parent)
                context = error.__context__
                outcome = (type(error).__name__, str(error), None if context is None else type(context).__name__)
            os.write(write_end, pickle.dumps((outcome, _status("VmHWM") - start)))
        except BaseException:  # noqa: BLE001
            code = 3
        finally:
            os._exit(code)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return ("signal", signal.Signals(os.WTERMSIG(status)).name, None), None
    assert status == 0 and chunks, f"the capped child failed (status {status})"
    return pickle.loads(b"".join(chunks))
