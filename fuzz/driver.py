"""The fork server behind every fuzz target.

A target is a module with:

    NAME         its name on the command line
    TIMEOUT      seconds one case may take before it counts as a hang
    SUFFIX       file suffix of a saved input (or suffix(data), a function)
    prepare(cache)        -> state; runs once in the driver (seeds, imports)
    generate(state, rng)  -> bytes; the input of one case, from `rng` alone
    execute(state, data)  runs one case; Python exceptions are expected results

Case `i` of a run with seed `s` draws from `random.Random("s:target:i")`, so
every input can be made again from its number alone, whatever the number of
jobs. A worker process forked from the driver runs a batch of cases and
reports each finished case on a pipe; when it dies (a signal, a sanitizer's
abort, any exit but a clean one) or stops reporting for longer than the
timeout, the case after its last report is run again alone in a fresh fork.
A case that fails alone is saved under the results folder as a crash or a
hang. Where it passes alone, the batch so far is re-run case by case so the
failure is still pinned to one input; only if no case fails alone is the
batch's first-to-last range recorded as a crash that needs the earlier cases.
"""

import dataclasses
import os
import random
import select
import signal
import struct
import time
import traceback

BATCH = 256


@dataclasses.dataclass
class Outcome:
    kind: str  # "ok", "crash" or "hang"
    detail: str = ""


@dataclasses.dataclass
class Stats:
    execs: int = 0
    crashes: list = dataclasses.field(default_factory=list)
    hangs: list = dataclasses.field(default_factory=list)
    unpinned: list = dataclasses.field(default_factory=list)
    seconds: float = 0.0

    def merge(self, other):
        self.execs += other.execs
        self.crashes += other.crashes
        self.hangs += other.hangs
        self.unpinned += other.unpinned


def case_rng(seed, target, index):
    return random.Random(f"{seed}:{target.NAME}:{index}")


def make_input(target, state, seed, index):
    return target.generate(state, case_rng(seed, target, index))


def _child(target, state, seed, indices, pipe):
    """Runs `indices` and writes each finished index to `pipe`; never returns."""
    code = 0
    try:
        for index in indices:
            data = make_input(target, state, seed, index)
            try:
                target.execute(state, data)
            except Exception:
                pass
            os.write(pipe, struct.pack("<q", index))
    except BaseException:  # a fault of the driver itself, not a finding
        traceback.print_exc()
        code = 3
    finally:
        os._exit(code)


def _describe(status):
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            return f"signal {signal.Signals(number).name}"
        except ValueError:
            return f"signal {number}"
    return f"exit code {os.WEXITSTATUS(status)}"


def _run_worker(target, state, seed, indices, timeout, log=os.devnull):
    """Runs `indices` in one forked worker, its output going to `log`.

    Returns (last finished index or None, Outcome of the case after it).
    """
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(out, 1)
        os.dup2(out, 2)
        _child(target, state, seed, indices, write_end)
    os.close(write_end)
    last = None
    pending = b""
    outcome = Outcome("ok")
    deadline = time.monotonic() + timeout
    try:
        while True:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([read_end], [], [], max(remaining, 0))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                outcome = Outcome("hang", f"no result within {timeout:g} s")
                break
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            pending += chunk
            usable = len(pending) - len(pending) % 8
            for (index,) in struct.iter_unpack("<q", pending[:usable]):
                last = index
            pending = pending[usable:]
            deadline = time.monotonic() + timeout
    finally:
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
    if outcome.kind == "ok" and status != 0:
        outcome = Outcome("crash", _describe(status))
    return last, outcome


def _alone(target, state, seed, index, timeout, results):
    """Runs one case in a fresh worker; a failure's detail ends with its output."""
    folder = os.path.join(results, target.NAME)
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, f".alone-{os.getpid()}.log")
    _, outcome = _run_worker(target, state, seed, [index], timeout, log)
    with open(log, errors="replace") as f:
        output = f.read()
    os.unlink(log)
    if outcome.kind != "ok" and output:
        outcome.detail += "\n" + output[-8000:]
    return outcome


def _save(target, state, seed, index, outcome, results):
    folder = os.path.join(results, target.NAME)
    os.makedirs(folder, exist_ok=True)
    data = make_input(target, state, seed, index)
    suffix = target.suffix(data) if hasattr(target, "suffix") else target.SUFFIX
    path = os.path.join(folder, f"{outcome.kind}-{seed}-{index}{suffix}")
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".txt", "w") as f:
        f.write(f"{outcome.kind}: {outcome.detail}\n")
    return path


def _record(stats, target, state, seed, index, outcome, results):
    path = _save(target, state, seed, index, outcome, results)
    (stats.crashes if outcome.kind == "crash" else stats.hangs).append((index, outcome.detail, path))


def _pin(stats, target, state, seed, batch, failed, outcome, timeout, results):
    """Finds the case of `batch` (up to `failed`) that fails on its own."""
    alone = _alone(target, state, seed, failed, timeout, results)
    if alone.kind != "ok":
        _record(stats, target, state, seed, failed, alone, results)
        return
    for index in batch:
        if index == failed:
            break
        alone = _alone(target, state, seed, index, timeout, results)
        if alone.kind != "ok":
            _record(stats, target, state, seed, index, alone, results)
            return
    stats.unpinned.append((batch[0], failed, outcome.kind, outcome.detail))


def run_cases(target, state, seed, indices, timeout, results, progress=None):
    """Runs every case of `indices` (a list) and returns the Stats; calls
    `progress(stats)` between batches when given."""
    stats = Stats()
    start = time.monotonic()
    position = 0
    while position < len(indices):
        if progress is not None:
            progress(stats)
        batch = indices[position : position + BATCH]
        last, outcome = _run_worker(target, state, seed, batch, timeout)
        done = 0 if last is None else batch.index(last) + 1
        if outcome.kind == "ok":
            stats.execs += done
            position += done
            continue
        # A worker that dies after its last case (at exit) is charged to that case.
        done = min(done, len(batch) - 1)
        failed = batch[done]
        _pin(stats, target, state, seed, batch[: done + 1], failed, outcome, timeout, results)
        stats.execs += done + 1
        position += done + 1
    stats.seconds = time.monotonic() - start
    return stats
