"""The host stand-in for CuPy's device scope and streams."""

import pytest

cuda = pytest.importorskip("quorvel._platform.cuda")


def test_device_zero_scope_and_attributes():
    device = cuda.Device(0)
    with device as entered:
        assert entered is device
        assert cuda.get_device_id() == 0
    assert device.id == 0
    assert cuda.Device().id == 0  # None means the current device
    device.note = "kept"  # instances carry ordinary attributes
    assert device.note == "kept"


@pytest.mark.parametrize("ordinal", [1, 7])
def test_other_ordinals_fail_on_entry_and_leave_device_zero_current(ordinal):
    with pytest.raises(RuntimeError, match=f"CUDA device {ordinal} is not available"):
        with cuda.Device(ordinal):
            pass
    assert cuda.get_device_id() == 0


def test_device_ordinal_must_be_integer():
    with pytest.raises(TypeError):
        cuda.Device("0")


def test_streams_have_distinct_nonzero_handles_and_synchronize_at_once():
    first, second = cuda.Stream(), cuda.Stream()
    assert isinstance(first.ptr, int) and first.ptr != 0
    assert first.ptr != second.ptr
    assert first.synchronize() is None
    assert cuda.Stream(null=True).ptr == 0
