"""Interchange between NumPy arrays, CuPy arrays, PyTorch tensors and nvImageCodec images."""
import importlib.util
from types import SimpleNamespace

import cv2
import numpy as np
import pytest
import torch

from quorvel.utils import dlpack


def real_nvimgcodec_importable():
    try:
        return importlib.util.find_spec("nvidia.nvimgcodec") is not None
    except ImportError:
        return False


@pytest.fixture
def image(rng):
    return rng.integers(0, 256, (4, 5, 3)).astype(np.uint8)


@pytest.fixture
def codec_image(tmp_path, image):
    """An nvImageCodec image decoded from a PNG holding `image` as RGB."""
    path = tmp_path / "image.png"
    cv2.imwrite(str(path), image[..., ::-1])
    decoded = dlpack.nvimgcodec.Decoder().read(dlpack.nvimgcodec.DecodeSource(str(path)))
    assert decoded is not None
    return decoded


@pytest.mark.skipif(real_nvimgcodec_importable(), reason="NVIDIA's nvImageCodec is installed")
def test_nvimgcodec_is_the_stand_in_where_the_real_one_is_missing():
    from quorvel._platform import nvimgcodec

    assert dlpack.nvimgcodec is nvimgcodec


@pytest.mark.parametrize("device", [pytest.param(None, marks=pytest.mark.host), "cpu", torch.device("cpu")])
@pytest.mark.parametrize("dtype", ["uint8", "float32"])
def test_to_tensor_makes_a_model_tensor_over_host_memory(image, device, dtype):
    image = image.astype(dtype)
    tensor = dlpack.to_tensor(image, device=device)
    assert tensor.shape == (1, 3, 4, 5) and tensor.device.type == "cpu"
    assert tensor.dtype == getattr(torch, dtype) and not tensor.is_contiguous()
    np.testing.assert_array_equal(tensor.numpy(), image.transpose(2, 0, 1)[None])
    tensor[0, 2, 3, 4] = 7
    assert image[3, 4, 2] == 7


@pytest.mark.parametrize("shape", [(1, 3, 4, 5), (3, 4, 5), (3, 1, 4, 1, 5)])
def test_to_numpy_of_a_host_tensor_shares_its_memory(shape):
    tensor = torch.arange(60, dtype=torch.float32).reshape(shape)
    result = dlpack.to_numpy(tensor)
    assert isinstance(result, np.ndarray) and result.shape == (4, 5, 3)
    np.testing.assert_array_equal(result, tensor.reshape(3, 4, 5).permute(1, 2, 0).numpy())
    tensor.view(-1)[0] = -1
    assert result[0, 0, 0] == -1


@pytest.mark.host
def test_to_numpy_of_a_host_array_is_a_c_ordered_copy(image):
    view = image[:, ::-2]
    result = dlpack.to_numpy(view)
    assert result is not view and result.flags.c_contiguous
    assert not np.shares_memory(result, image)
    np.testing.assert_array_equal(result, view)


@pytest.mark.host
def test_to_cupy_in_host_mode(image):
    assert dlpack.to_cupy(image) is image
    tensor = torch.arange(60, dtype=torch.int16).reshape(1, 3, 4, 5)
    view = dlpack.to_cupy(tensor)
    assert isinstance(view, np.ndarray) and view.shape == (4, 5, 3) and not view.flags.c_contiguous
    np.testing.assert_array_equal(view, tensor[0].permute(1, 2, 0).numpy())
    view[1, 2, 0] = -5
    assert tensor[0, 0, 1, 2] == -5


@pytest.mark.host
def test_codec_image_in_host_mode(codec_image, image):
    tensor = dlpack.to_tensor(codec_image)
    assert tensor.shape == (1, 3, 4, 5) and tensor.dtype == torch.uint8
    np.testing.assert_array_equal(tensor[0].permute(1, 2, 0).numpy(), image)
    view = dlpack.to_cupy(codec_image)
    np.testing.assert_array_equal(view, image)
    copy = dlpack.to_numpy(codec_image)
    view[0, 0] = (9, 9, 9)
    np.testing.assert_array_equal(np.asarray(codec_image)[0, 0], (9, 9, 9))
    np.testing.assert_array_equal(tensor[0, :, 0, 0], (9, 9, 9))
    np.testing.assert_array_equal(copy, image)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: dlpack.to_numpy(None), ValueError, r"^Unsupported: <class 'NoneType'>$"),
        (lambda: dlpack.to_numpy([[1, 2]]), ValueError, r"^Unsupported: <class 'list'>$"),
        (lambda: dlpack.to_numpy(torch.zeros(1, 1, 4, 5)), RuntimeError, "permute"),
        (lambda: dlpack.to_numpy(torch.zeros(3, 4, 5, requires_grad=True)), RuntimeError, "grad"),
        (lambda: dlpack.to_cupy(torch.zeros(2, 3, 4, 5)), RuntimeError, "permute"),
        (lambda: dlpack.to_tensor(np.zeros((4, 5)), device="cpu"), RuntimeError, "permute"),
        (lambda: dlpack.to_tensor(np.zeros((4, 5, 3)), device="no-such-device"), RuntimeError, "device"),
    ],
)
def test_unsupported_inputs(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.host
@pytest.mark.parametrize("value", [None, np.array(["a", "b"]), [object()]])
def test_host_mode_to_cupy_refuses_what_a_device_array_cannot_hold(value):
    with pytest.raises(ValueError, match="^Unsupported dtype "):
        dlpack.to_cupy(value)


def test_library_types_are_looked_up_at_call_time(monkeypatch):
    class FakeTensor:
        def squeeze(self):
            return self

        def permute(self, *axes):
            return self

        def cpu(self):
            return self

        def numpy(self):
            return "not an array"

    monkeypatch.setattr(dlpack, "torch", SimpleNamespace(Tensor=FakeTensor))
    with pytest.raises(AssertionError) as info:
        dlpack.to_numpy(FakeTensor())
    assert str(info.value) == ""
    monkeypatch.setattr(dlpack, "nvimgcodec", SimpleNamespace(Image=list))
    np.testing.assert_array_equal(dlpack.to_numpy([[1, 2]]), [[1, 2]])


# ---- device mode ---------------------------------------------------------------


@pytest.mark.gpu
def test_device_to_tensor_shares_the_arrays_memory_on_its_device():
    import cupy

    array = cupy.random.random((480, 640, 3), dtype=cupy.float32)
    tensor = dlpack.to_tensor(array)
    assert tensor.shape == (1, 3, 480, 640) and tensor.dtype == torch.float32
    assert tensor.device == torch.device(f"cuda:{array.device.id}")
    tensor[0, 1, 2, 3] = 5.0
    assert float(array[2, 3, 1]) == 5.0


@pytest.mark.gpu
def test_device_to_tensor_of_a_host_array_goes_to_the_current_device(image):
    import cupy

    tensor = dlpack.to_tensor(image)
    assert tensor.device == torch.device(f"cuda:{cupy.cuda.device.get_device_id()}")
    assert tensor.dtype == torch.uint8
    np.testing.assert_array_equal(tensor.cpu()[0].permute(1, 2, 0).numpy(), image)


@pytest.mark.gpu
def test_device_to_numpy(image):
    import cupy

    with pytest.raises(ValueError, match=r"^Unsupported: <class 'numpy\.ndarray'>$"):
        dlpack.to_numpy(image)
    result = dlpack.to_numpy(cupy.asarray(image))
    assert isinstance(result, np.ndarray) and result.dtype == np.uint8
    np.testing.assert_array_equal(result, image)
    tensor = torch.as_tensor(image, device="cuda").permute(2, 0, 1)[None]
    np.testing.assert_array_equal(dlpack.to_numpy(tensor), image)


@pytest.mark.gpu
def test_device_to_cupy(image):
    import cupy

    array = cupy.asarray(image)
    assert dlpack.to_cupy(array) is array
    copied = dlpack.to_cupy(image)
    assert isinstance(copied, cupy.ndarray)
    np.testing.assert_array_equal(copied.get(), image)
    tensor = torch.arange(60, dtype=torch.float32, device="cuda").reshape(1, 3, 4, 5)
    view = dlpack.to_cupy(tensor)
    assert view.shape == (4, 5, 3) and not view.flags.c_contiguous
    view[1, 2, 0] = -5
    assert float(tensor[0, 0, 1, 2]) == -5


@pytest.mark.gpu
def test_device_codec_image_stays_on_its_device(codec_image, image):
    import cupy

    tensor = dlpack.to_tensor(codec_image)
    assert tensor.device.type == "cuda"
    assert tensor.data_ptr() == cupy.asarray(codec_image).data.ptr
    np.testing.assert_array_equal(dlpack.to_numpy(codec_image), image)
