"""io.screenview: window titles, key handling and error paths with OpenCV's window functions
replaced, then real windows on a virtual X display."""
import os
import select
import shutil
import subprocess
import sys
import time
import types

import cv2
import numpy as np
import pytest
import torch

from quorvel.io import screenview as module
from quorvel.io.screenview import destroy_all_windows, screenview, waitkey
from quorvel.transform.resize import INTER_CUBIC, resize
from quorvel.utils.elemkind import to_float32, to_uint8


class FakeWindows:
    """Stands in for OpenCV's window functions: records what is shown, answers the key
    polls from a script (no key once it runs out) and counts the closings."""

    def __init__(self):
        self.shown, self.delays, self.keys = [], [], []
        self.closed = 0
        self.show_error = self.close_error = None

    def imshow(self, name, image):
        if self.show_error is not None:
            raise self.show_error
        self.shown.append((name, image.copy()))

    def waitKey(self, delay):
        self.delays.append(delay)
        return self.keys.pop(0) if self.keys else -1

    def destroyAllWindows(self):
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error


@pytest.fixture
def windows(monkeypatch):
    fake = FakeWindows()
    monkeypatch.setattr(module, "cv2", fake)
    return fake


@pytest.fixture
def pixels(rng):
    return rng.integers(0, 256, (6, 8, 3), dtype=np.uint8)


# ---- titles and what is shown ---------------------------------------------------

def codec_image(pixels, tmp_path):
    """An nvImageCodec image holding `pixels` in R, G, B order."""
    path = tmp_path / "image.png"
    cv2.imwrite(str(path), pixels[..., ::-1])
    codec = module.nvimgcodec
    return codec.Decoder().read(codec.DecodeSource(str(path)))


KINDS = {
    "numpy": lambda pixels, tmp_path: pixels,
    "torch": lambda pixels, tmp_path: torch.from_numpy(pixels.copy()).permute(2, 0, 1),
    "nvimgcodec": codec_image,
}


@pytest.mark.parametrize(
    "kind, is_rgb, sufix, swapped",
    [
        ("numpy", False, " (Numpy / BGR / UINT8)", False),
        ("numpy", True, " (Numpy / RGB / UINT8)", True),
        # Tensors are exchanged once on the way in, so RGB ones end in the order they came in.
        ("torch", False, " (Torch / BGR / UINT8)", True),
        ("torch", True, " (Torch / RGB / UINT8)", False),
        # nvImageCodec images end in the order they came in either way.
        ("nvimgcodec", False, " (nvimgcodec / BGR / UINT8)", False),
        ("nvimgcodec", 1, " (nvimgcodec / RGB / UINT8)", False),
    ],
)
def test_title_and_channel_order_per_image_kind(windows, tmp_path, pixels, kind, is_rgb, sufix, swapped):
    assert screenview("view", KINDS[kind](pixels, tmp_path), is_rgb=is_rgb) is None
    [(title, shown)] = windows.shown
    assert title == "view - " + sufix
    np.testing.assert_array_equal(shown, pixels[..., ::-1] if swapped else pixels)
    assert windows.delays == [1] and windows.closed == 0


class DeviceArray(np.ndarray):
    """Stands for CuPy's array type where CuPy is missing."""


@pytest.mark.host
def test_cupy_arrays_are_shown_as_they_are(windows, monkeypatch, pixels):
    monkeypatch.setattr(module, "cp", types.SimpleNamespace(ndarray=DeviceArray))
    screenview("view", pixels.view(DeviceArray))
    [(title, shown)] = windows.shown
    assert title == "view -  (Cupy / BGR / UINT8)"
    np.testing.assert_array_equal(shown, pixels)


def typed(pixels, dtype):
    if dtype == "uint16":
        return pixels.astype(np.uint16) * 257
    return (pixels / 255).astype(dtype)


@pytest.mark.parametrize("dtype, label", [("uint16", " / UINT16"), ("float16", " / FLOAT16"),
                                          ("float32", " / FLOAT32"), ("float64", " / FLOAT64")])
def test_element_type_label_and_8_bit_conversion(windows, pixels, dtype, label):
    image = typed(pixels, dtype)
    screenview("view", image, is_rgb=True)
    [(title, shown)] = windows.shown
    assert title == "view -  (Numpy / RGB" + label + ")"
    np.testing.assert_array_equal(shown, to_uint8(image)[..., ::-1])


@pytest.mark.parametrize("scale", [0.5, 2, np.float64(1.5)])
def test_scaling_is_bicubic_in_float32(windows, pixels, scale):
    image = typed(pixels, "uint16")
    screenview("view", image, scale)
    [(title, shown)] = windows.shown
    assert title == "view -  (Numpy / BGR / FLOAT32)"
    size = (round(6 * float(scale)), round(8 * float(scale)), 3)
    expected = to_uint8(resize(to_float32(image), None, fx=float(scale), fy=float(scale),
                               interpolation=INTER_CUBIC))
    assert shown.shape == expected.shape == size
    np.testing.assert_array_equal(shown, expected)


@pytest.mark.parametrize("scale", [1, 1.0, True])
def test_a_scale_of_one_leaves_the_image_alone(windows, pixels, scale):
    image = typed(pixels, "uint16")
    screenview("view", image, scale)
    [(title, shown)] = windows.shown
    assert title == "view -  (Numpy / BGR / UINT16)"
    np.testing.assert_array_equal(shown, to_uint8(image))


# ---- keys -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "key, interrupts",
    [
        (27, True),
        (0x10001B, True),  # Escape with modifier bits above the low eight
        (-229, True),  # -229 & 255 == 27 with the interpreter's integers
        (-1, False),  # no key
        (ord("q"), False),
        (0, False),
        (27 + 1, False),
    ],
)
def test_escape_interrupts_and_leaves_the_window_open(windows, pixels, key, interrupts):
    windows.keys = [key]
    if interrupts:
        with pytest.raises(KeyboardInterrupt) as caught:
            screenview("view", pixels)
        assert caught.value.args == ()
    else:
        assert screenview("view", pixels) is None
    assert len(windows.shown) == 1 and windows.delays == [1] and windows.closed == 0


# ---- errors -----------------------------------------------------------------------

@pytest.mark.parametrize("image", [[1, 2, 3], None, "image.png", b"\x00"])
def test_invalid_image_type_closes_all_windows(windows, image):
    with pytest.raises(ValueError) as caught:
        screenview("view", image)
    assert str(caught.value) == f"Invalid image type: {type(image)}"
    assert windows.shown == [] and windows.closed == 1


def test_unlabelled_element_type_fails_in_the_8_bit_conversion(windows, pixels):
    with pytest.raises(ValueError, match="^Unsupported dtype int32$"):
        screenview("view", pixels.astype(np.int32))
    assert windows.shown == [] and windows.closed == 1


def test_errors_of_opencv_and_of_the_key_poll_close_all_windows(windows, pixels):
    failure = cv2.error("no window system")
    windows.show_error = failure
    with pytest.raises(cv2.error) as caught:
        screenview("view", pixels)
    assert caught.value is failure and windows.closed == 1

    windows.show_error, windows.keys = None, ["not a key"]
    with pytest.raises(TypeError, match="unsupported operand"):
        screenview("view", pixels)
    assert windows.closed == 2


@pytest.mark.parametrize(
    "image_of, expected, message",
    [(lambda pixels: [pixels], ValueError, "Invalid image type: <class 'list'>"),
     (lambda pixels: pixels, RuntimeError, "display failed")],
)
def test_original_error_survives_a_failed_closing(windows, pixels, image_of, expected, message):
    windows.show_error = RuntimeError("display failed")
    windows.close_error = cv2.error("closing failed too")
    with pytest.raises(expected) as caught:
        screenview("view", image_of(pixels))
    assert str(caught.value) == message and windows.closed == 1


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), SystemExit(3)])
def test_exceptions_outside_the_exception_family_leave_windows_open(windows, pixels, failure):
    windows.show_error = failure
    with pytest.raises(BaseException) as caught:
        screenview("view", pixels)
    assert caught.value is failure and windows.closed == 0


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("view".encode(), None), {}, "Argument 'title' has incorrect type (expected str, got bytes)"),
        ((None, None), {}, "Argument 'title' has incorrect type (expected str, got NoneType)"),
        ((type("Title", (str,), {})("view"), None), {}, "(expected str, got Title)"),
        (("view", None, "2"), {}, "must be real number, not str"),
        (("view",), {}, "missing 1 required positional argument: 'image'"),
        (("view", None), {"scales": 2.0}, "unexpected keyword argument 'scales'"),
        (("view", None, 1.0, False, 0), {}, "takes from 2 to 4 positional arguments but 5 were given"),
    ],
)
def test_argument_errors_come_before_anything_is_shown_or_closed(windows, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        screenview(*args, **kwargs)
    assert message in str(caught.value)
    assert windows.shown == [] and windows.closed == 0


@pytest.mark.parametrize("title", ["a\udcffb", "\ud800", "name\udfff"])
def test_titles_the_window_system_cannot_carry_are_refused(windows, pixels, title):
    with pytest.raises(ValueError, match="^title cannot be encoded as UTF-8: .*surrogates not allowed"):
        screenview(title, pixels)
    assert windows.shown == [] and windows.closed == 0


# Without a display OpenCV's window system aborts the process: run in a child.
NO_DISPLAY_CHILD = """
import numpy as np
from quorvel.io.screenview import screenview
try:
    screenview("view", np.zeros((4, 4, 3), np.uint8))
except RuntimeError as error:
    print("RuntimeError:", error)
"""


@pytest.mark.parametrize("display, message", [
    (None, "DISPLAY and WAYLAND_DISPLAY are not set"),
    (":65000", "the X display :65000 cannot be reached"),
])
def test_without_a_display_screenview_raises_instead_of_aborting(display, message):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    if display is not None:
        import ctypes.util
        if ctypes.util.find_library("xcb") is None:
            pytest.skip("libxcb is not installed: an X display cannot be probed")
        env["DISPLAY"] = display
    child = subprocess.run([sys.executable, "-c", NO_DISPLAY_CHILD], env=env, capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"RuntimeError: no display to show windows on ({message})\n"


@pytest.mark.parametrize("delay, reply", [(0, -1), (1, 0x10001B), (250, None), (-5, 2**40)])
def test_waitkey_passes_delay_and_key_code_through(windows, delay, reply):
    windows.keys = [reply]
    assert waitkey(delay=delay) == reply
    assert windows.delays == [delay]


@pytest.mark.parametrize("delay, name", [(True, "bool"), (1.0, "float"), (None, "NoneType"), ("1", "str")])
def test_waitkey_takes_exactly_an_int(windows, delay, name):
    with pytest.raises(TypeError, match=rf"^Argument 'delay' has incorrect type \(expected int, got {name}\)$"):
        waitkey(delay)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'delay'"):
        waitkey()
    assert windows.delays == []


@pytest.mark.parametrize("reply, name", [("a", "str"), (27.0, "float"), (True, "bool")])
def test_waitkey_refuses_a_key_code_of_another_type(windows, reply, name):
    windows.keys = [reply]
    with pytest.raises(TypeError, match=f"^Expected int, got {name}$"):
        waitkey(1)


def test_destroy_all_windows_calls_opencv(windows):
    assert destroy_all_windows() is None and windows.closed == 1
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        destroy_all_windows(1)
    windows.close_error = failure = cv2.error("closing failed")
    with pytest.raises(cv2.error) as caught:
        destroy_all_windows()
    assert caught.value is failure


# ---- real windows on a virtual X display ------------------------------------------
#
# OpenCV's window system connects to one X display per process, at its first
# window, and cannot reconnect; so one Xvfb server serves the whole session and
# stops when it ends. Xvfb picks a free display number itself (-displayfd).

X_TOOLS = ("Xvfb", "xdotool", "xwd")
PROBE = "import cv2; cv2.namedWindow('probe'); cv2.waitKey(50); cv2.destroyAllWindows(); cv2.waitKey(1)"


def start_xvfb():
    """(process, display) of a new Xvfb server, or (None, reason) when it does not start."""
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    number, deadline = b"", time.monotonic() + 30
    with os.fdopen(read_end, "rb", buffering=0) as announced:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([announced], [], [], 0.5)[0]:
                chunk = announced.read(16)
                if not chunk:
                    break
                number += chunk
    if number.endswith(b"\n"):
        process.stderr.close()
        return process, ":" + number.decode().strip()
    process.kill()
    reason = process.communicate()[1].decode(errors="replace").strip()
    return None, reason or "Xvfb did not announce a display"


@pytest.fixture(scope="session")
def x_display():
    missing = [tool for tool in X_TOOLS if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"no virtual X display: {', '.join(missing)} not installed (./run test installs them "
                    "where apt-get is usable)")
    process, display = start_xvfb()
    if process is None:
        pytest.skip(f"Xvfb does not start here: {display}")
    saved = {name: os.environ.get(name) for name in ("DISPLAY", "QT_QPA_PLATFORM")}
    os.environ.update(DISPLAY=display, QT_QPA_PLATFORM="xcb")
    try:
        # OpenCV's window system aborts the process when it cannot start, so it
        # is tried in a child process first.
        probe = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=120)
        assert probe.returncode == 0, f"OpenCV cannot open a window on Xvfb:\n{probe.stderr}"
        yield display
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        process.terminate()
        process.wait(timeout=30)


def x_windows(prefix):
    """{title: window id} of the visible windows whose title starts with `prefix`."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + prefix],
                           capture_output=True, text=True).stdout.split()
    titles = {}
    for window in found:
        name = subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True)
        if name.returncode == 0:
            titles[name.stdout.rstrip("\n")] = window
    return titles


def until(condition, seconds=20):
    """Lets the windows process events until `condition()` holds; returns its last value."""
    deadline = time.monotonic() + seconds
    while not (result := condition()) and time.monotonic() < deadline:
        waitkey(20)
    return result


def screenshot(window):
    """The window's pixels as an H x W x 3 uint8 R, G, B array (xwd's ZPixmap, 32 bits per pixel)."""
    raw = subprocess.run(["xwd", "-silent", "-id", window], capture_output=True, check=True).stdout
    header = np.frombuffer(raw[:100], ">u4")
    header_size, pixmap_format, width, height, byte_order = header[[0, 2, 4, 5, 7]]
    bits_per_pixel, bytes_per_line, masks, colours = header[11], header[12], header[14:17], header[19]
    assert pixmap_format == 2 and bits_per_pixel == 32
    start = int(header_size) + 12 * int(colours)
    words = np.frombuffer(raw, "<u4" if byte_order == 0 else ">u4", int(height) * int(bytes_per_line) // 4, start)
    words = words.reshape(height, -1)[:, :width]
    shifts = [int(mask & -mask).bit_length() - 1 for mask in masks.astype(np.int64)]
    return np.dstack([(words & mask) >> shift for mask, shift in zip(masks, shifts)]).astype(np.uint8)


def find_exactly(picture, image):
    """True when `image` appears pixel for pixel somewhere in `picture`."""
    scores = cv2.matchTemplate(picture, image, cv2.TM_SQDIFF)
    x, y = cv2.minMaxLoc(scores)[2]
    return np.array_equal(picture[y:y + image.shape[0], x:x + image.shape[1]], image)


def test_real_windows_titles_pixels_escape_and_closing(x_display, rng):
    rgb = rng.integers(0, 256, (240, 400, 3), dtype=np.uint8)  # wider than the window's tool bar
    other = rng.random((120, 160, 3), dtype=np.float32)
    titles = ["quorvel view -  (Numpy / BGR / FLOAT32)", "quorvel view -  (Numpy / RGB / UINT8)"]

    screenview("quorvel view", other)
    screenview("quorvel view", rgb, is_rgb=True)
    shown = until(lambda: x_windows("quorvel view") if len(x_windows("quorvel view")) == 2 else {})
    assert sorted(shown) == titles

    # The R, G, B image, exchanged to B, G, R for OpenCV, reaches the screen as it was given.
    window = shown[titles[1]]
    subprocess.run(["xdotool", "windowraise", window], check=True)
    assert until(lambda: find_exactly(screenshot(window), rgb))

    # Escape pressed in the window interrupts the next call; the windows stay.
    subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Escape"], check=True)
    with pytest.raises(KeyboardInterrupt):
        for _ in range(200):
            screenview("quorvel view", rgb, is_rgb=True)
            time.sleep(0.01)
    assert sorted(x_windows("quorvel view")) == titles

    destroy_all_windows()
    assert until(lambda: not x_windows("quorvel view"))
