"""Runs a snippet in a fresh interpreter under an address-space cap a fixed
amount above what the interpreter holds once its imports are done, so that
code spending memory on what a file only claims fails by the cap (MemoryError,
or a crash) instead of by slowing the machine, and a hang fails by a timeout."""
import contextlib
import faulthandler
import json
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
