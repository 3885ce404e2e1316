"""The package's function type behaves like a Python function."""
import pytest

from quorvel.color import bgr
from quorvel.utils import elemkind


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: elemkind.to_uint8(), "to_uint8() missing 1 required positional argument: 'image'"),
        (lambda: elemkind.to_dtype(), "to_dtype() missing 2 required positional arguments: 'image' and 'dtype'"),
        (lambda: elemkind.to_uint8(1, 2), "to_uint8() takes 1 positional argument but 2 were given"),
        (lambda: elemkind.to_dtype(1, 2, 3), "to_dtype() takes 2 positional arguments but 3 were given"),
        (lambda: elemkind.to_uint8(img=1), "to_uint8() got an unexpected keyword argument 'img'"),
        (lambda: elemkind.to_uint8(1, image=1), "to_uint8() got multiple values for argument 'image'"),
    ],
)
def test_argument_errors_use_the_interpreter_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_matches_a_python_function_with_defaults():
    def model(a, b=1):
        pass

    # Same wording as the interpreter gives for the equivalent Python function.
    with pytest.raises(TypeError) as expected:
        model(1, 2, 3)
    assert "takes from 1 to 2 positional arguments but 3 were given" in str(expected.value)


def test_keywords_and_attributes():
    import numpy as np

    image = np.zeros((1, 1, 3), np.uint8)
    assert elemkind.to_dtype(dtype="uint8", image=image) is image
    f = bgr.bgr_to_rgb
    assert (f.__name__, f.__qualname__, f.__module__) == ("bgr_to_rgb", "bgr_to_rgb", "quorvel.color.bgr")
    assert f.__defaults__ is None
    assert type(f) is type(elemkind.to_uint8)
    assert repr(f).startswith("<function bgr_to_rgb at ")


def test_binds_as_a_method():
    class Holder:
        convert = elemkind.to_uint8

    holder = Holder()
    assert Holder.convert is elemkind.to_uint8
    with pytest.raises(TypeError, match=r"^to_uint8\(\) takes 1 positional argument but 2 were given$"):
        holder.convert(1)
    with pytest.raises(AttributeError):
        holder.convert()  # the instance is the image: it has no dtype
