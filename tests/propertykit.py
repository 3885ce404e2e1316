"""Hypothesis strategies for the property tests: NumPy images of any element
type, shape and memory layout (C order, Fortran order, strided, reversed,
at an odd byte offset, read-only) holding the values that break arithmetic
(NaN, infinities, -0.0, denormals, values outside 0..1), and a guard that the
whole memory behind an input array is unchanged by a call."""
from __future__ import annotations

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

# What the functions accept as input element types, plus types they refuse.
ACCEPTED_DTYPES = ["uint8", "uint16", "float16", "float32", "float64"]
OTHER_DTYPES = ["int8", "int32", "int64", "bool", "complex64"]
ALL_DTYPES = ACCEPTED_DTYPES + OTHER_DTYPES

SPECIAL_FLOATS = [0.0, -0.0, 1.0, 0.5, -1.0, 2.0, 1e30, -1e30, float("nan"), float("inf"), float("-inf"),
                  5e-324, 1e-45, 6e-8, 1e-40, 65504.0, 70000.0]
LAYOUTS = ["c", "fortran", "strided", "reversed", "offset", "readonly", "transposed"]


def _elements(dtype: np.dtype):
    if dtype.kind == "f":
        special = [v for v in SPECIAL_FLOATS if dtype != np.float16 or not 0 < abs(v) < 6e-8]
        ordinary = st.floats(-0.25, 1.25, width=dtype.itemsize * 8)
        return st.one_of(ordinary, ordinary, st.sampled_from(special).map(lambda v: dtype.type(v)))
    if dtype.kind == "c":
        return st.complex_numbers(allow_nan=True, allow_infinity=True, width=dtype.itemsize * 8)
    return hnp.from_dtype(dtype)


def _lay_out(values: np.ndarray, layout: str, offset: int) -> np.ndarray:
    """`values` copied into memory of the given layout."""
    if layout == "fortran":
        return np.asfortranarray(values)
    if layout == "strided" and values.ndim:
        wide = np.zeros(values.shape[:-1] + (values.shape[-1] * 2,), values.dtype)
        wide[..., ::2] = values
        wide[..., 1::2] = values  # neighbours hold plausible values too
        return wide[..., ::2]
    if layout == "reversed" and values.ndim:
        return np.ascontiguousarray(values[::-1])[::-1]
    if layout == "offset":
        raw = np.zeros(values.nbytes + offset, np.uint8)
        array = np.ndarray(values.shape, values.dtype, raw.data, offset)
        array[...] = values
        return array
    if layout == "readonly":
        array = values.copy()
        array.flags.writeable = False
        return array
    if layout == "transposed" and values.ndim >= 2:
        swapped = np.ascontiguousarray(np.swapaxes(values, 0, 1))
        return np.swapaxes(swapped, 0, 1)
    return np.ascontiguousarray(values)


@st.composite
def arrays(draw, dtypes=ACCEPTED_DTYPES, shapes=None, layouts=LAYOUTS):
    """An array of one of `dtypes` and `shapes`, laid out in one of `layouts`."""
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    shape = draw(shapes if shapes is not None else image_shapes())
    values = draw(hnp.arrays(dtype, shape, elements=_elements(dtype)))
    layout = draw(st.sampled_from(layouts))
    offset = draw(st.sampled_from([1, 2, 3, 4, 5, 6, 7])) if layout == "offset" else 0
    return _lay_out(values, layout, offset)


def image_shapes(channels=(3,), max_side=9):
    """(H, W, C) with C from `channels`; sides from 1 (and 0 now and then)."""
    side = st.integers(0, max_side)
    return st.tuples(side, side, st.sampled_from(channels))


def any_shapes(max_side=7):
    """Shapes of zero to four dimensions."""
    return hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=max_side)


def images(dtypes=("float32",), channels=(3,), max_side=9, layouts=LAYOUTS):
    """Images that a function documents as valid input, in any layout."""
    side = st.integers(1, max_side)
    return arrays(dtypes=list(dtypes), shapes=st.tuples(side, side, st.sampled_from(channels)), layouts=layouts)


def _root(array: np.ndarray) -> np.ndarray:
    while isinstance(array.base, np.ndarray):
        array = array.base
    return array


class Unchanged:
    """Remembers every byte of the memory behind arrays; `check()` asserts
    that none changed (so a write past a view's end is caught too)."""

    def __init__(self, *arrays):
        self.saved = [(a, _root(a).tobytes()) for a in arrays if isinstance(a, np.ndarray)]

    def check(self):
        for array, saved in self.saved:
            assert _root(array).tobytes() == saved, "an input array was modified"


def kept_outside(view: np.ndarray):
    """For an array written in place: a guard that the memory around the view
    (strided gaps, bytes before an offset) stays as it was. Returns a callable."""
    root = _root(view)
    before = root.tobytes()
    mask = np.ones(root.nbytes, bool)
    if view.size:
        start = view.__array_interface__["data"][0] - root.__array_interface__["data"][0]
        index = np.indices(view.shape).reshape(view.ndim, -1).T
        byte_starts = start + index @ np.array(view.strides)
        for b in range(view.itemsize):
            mask[byte_starts + b] = False

    def check():
        after = np.frombuffer(root.tobytes(), np.uint8)
        assert np.array_equal(after[mask], np.frombuffer(before, np.uint8)[mask]), "memory outside the view changed"

    return check


def finite_or_nan_within(result: np.ndarray, low: float, high: float) -> bool:
    values = result.astype(np.float64)
    return bool(np.all(np.isnan(values) | ((values >= low) & (values <= high))))


GUARDED_ARRAY_SOURCE = '''
import ctypes, mmap
import numpy as np

def guarded(shape, dtype="float32", fill=0.5):
    """An array whose last byte lies just before a page that may not be read:
    any read past its end stops the process."""
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape)) * dtype.itemsize
    page = mmap.PAGESIZE
    pages = (nbytes + page - 1) // page + 1
    memory = mmap.mmap(-1, pages * page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(memory))
    if ctypes.CDLL(None).mprotect(ctypes.c_void_p(base + (pages - 1) * page), page, 0) != 0:
        raise OSError("mprotect failed")
    array = np.ndarray(shape, dtype, memory, (pages - 1) * page - nbytes)
    array.fill(fill)
    return array
'''


def run_guarded(body: str) -> "subprocess.CompletedProcess":
    """Runs `body` in a fresh interpreter with `guarded(shape, dtype)` defined
    (POSIX only): a read past an input's end kills that process, not the tests."""
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-c", GUARDED_ARRAY_SOURCE + body], capture_output=True, text=True,
                          timeout=300)
