// Shows images in OpenCV windows while a caller works on them. Any image kind
// of the package is accepted (CuPy or NumPy array, PyTorch tensor,
// nvImageCodec image); it is scaled on request, brought to the host as 8 bits
// and shown in a window named after the caller's title plus where the image
// came from, its channel order and its element type. Each call polls the
// keyboard once, so the window draws and the Escape key can stop the caller's
// loop (KeyboardInterrupt).
//
// OpenCV's window functions and the package functions used here are looked up
// in this module's namespace at every call, so a replaced binding is honoured.
#include <nanobind/nanobind.h>

#include <string>

#include "io/screenview/display.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/platform.h"

namespace nb = nanobind;

namespace {

constexpr long kEscapeKey = 27;
constexpr int kPollMilliseconds = 1;
constexpr int kCubicInterpolation = 2;  // INTER_CUBIC

// Where CuPy is missing, `cp` is NumPy itself: then no array is a CuPy array.
bool is_cupy_array(nb::handle module, nb::handle image) {
    nb::object cp = module.attr("cp");
    return !cp.is(qv::numpy()) && qv::is_instance(image, cp.attr("ndarray"));
}

// The image as a device array in the channel order the caller gave, and the
// label of its source.
struct Source {
    nb::object image;
    std::string label;
};

Source device_image_of(nb::handle module, nb::object image, bool is_rgb) {
    if (is_cupy_array(module, image)) return {image, " (Cupy"};
    if (qv::is_instance(image, module.attr("np").attr("ndarray")))
        return {module.attr("to_cupy")(image), " (Numpy"};
    if (qv::is_instance(image, module.attr("torch").attr("Tensor"))) {
        // Tensors are model input: RGB. They are exchanged once in any case.
        nb::object device = module.attr("to_cupy")(image);
        return {module.attr("rgb_to_bgr")(device), " (Torch"};
    }
    if (qv::is_instance(image, module.attr("nvimgcodec").attr("Image"))) {
        nb::object device = module.attr("to_cupy")(image);
        if (is_rgb) device = module.attr("rgb_to_bgr")(device);
        return {device, " (nvimgcodec"};
    }
    qv::raise_value_error("Invalid image type: " + qv::str_of(image.type()));
}

// Bicubic resize by the same factor on both axes, in float32.
nb::object scaled(nb::handle module, nb::handle image, double scale) {
    nb::object work = module.attr("to_float32")(image);
    return module.attr("resize")(work, nb::none(), nb::arg("fx") = scale, nb::arg("fy") = scale,
                                 nb::arg("interpolation") = kCubicInterpolation);
}

// " / UINT8" and so on for the five element types of the package, else nothing.
std::string elem_label(nb::handle module, nb::handle host_image) {
    static const char* const kNames[][2] = {{"uint8", " / UINT8"},
                                            {"uint16", " / UINT16"},
                                            {"float16", " / FLOAT16"},
                                            {"float32", " / FLOAT32"},
                                            {"float64", " / FLOAT64"}};
    nb::object dtype = host_image.attr("dtype");
    nb::object np = module.attr("np");
    for (const auto& name : kNames)
        if (dtype.equal(np.attr(name[0]))) return name[1];
    return "";
}

bool is_escape(nb::handle key) {
    nb::object low_bits = nb::steal(PyNumber_And(key.ptr(), nb::int_(255).ptr()));
    if (!low_bits.is_valid()) throw nb::python_error();
    return low_bits.equal(nb::int_(kEscapeKey));
}

void show(nb::handle module, nb::handle title, nb::object image, double scale, nb::handle rgb_flag) {
    const bool is_rgb = qv::truth(rgb_flag);
    Source source = device_image_of(module, std::move(image), is_rgb);
    std::string sufix = source.label;
    image = source.image;
    if (scale != 1.0) image = scaled(module, image, scale);
    if (is_rgb) {
        sufix += " / RGB";
        image = module.attr("rgb_to_bgr")(image);
    } else {
        sufix += " / BGR";
    }
    image = module.attr("to_numpy")(image);
    sufix += elem_label(module, image);
    sufix += ")";
    image = module.attr("to_uint8")(image);

    nb::object window = nb::steal(PyUnicode_Concat(title.ptr(), nb::str((" - " + sufix).c_str()).ptr()));
    if (!window.is_valid()) throw nb::python_error();
    nb::object cv2 = module.attr("cv2");
    cv2.attr("imshow")(window, image);
    if (is_escape(cv2.attr("waitKey")(kPollMilliseconds))) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
}

// Closes every window while an error is on its way to the caller. Should the
// closing fail as well, the error being handled is the one that matters: the
// closing error is dropped (an interrupt still goes through).
void close_windows_for(nb::handle module) {
    try {
        module.attr("cv2").attr("destroyAllWindows")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The window system takes titles as UTF-8: a title it cannot carry (a lone
// surrogate, as os.fsdecode gives for undecodable bytes) is refused here.
void require_encodable(nb::handle title) {
    if (PyUnicode_AsUTF8AndSize(title.ptr(), nullptr) != nullptr) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    nb::object reason = nb::steal(value);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    qv::raise_value_error("title cannot be encoded as UTF-8: " + qv::str_of(reason));
}

// OpenCV's window system aborts the process where no display can be opened:
// while the module's cv2 is OpenCV itself, that is found out first.
void require_display(nb::handle module, nb::handle own_cv2) {
    if (!module.attr("cv2").is(own_cv2)) return;
    if (auto problem = screenview_display::problem()) {
        PyErr_SetString(PyExc_RuntimeError, problem->c_str());
        throw nb::python_error();
    }
}

nb::object screenview(nb::handle module, nb::handle own_cv2, qv::CallArgs& a) {
    nb::handle title = a[0];
    qv::require_exact(title, "title", &PyUnicode_Type);
    const double scale = PyFloat_AsDouble(a[2].ptr());
    if (scale == -1.0 && PyErr_Occurred()) throw nb::python_error();
    require_encodable(title);
    require_display(module, own_cv2);

    // The escape key and the user's interrupt leave the windows open; any
    // other error closes them all before it reaches the caller.
    try {
        show(module, title, a[1], scale, a[3]);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) close_windows_for(module);
        throw;
    } catch (...) {
        // C++ errors reach the caller as exceptions of the Exception family.
        close_windows_for(module);
        throw;
    }
    return nb::none();
}

nb::object waitkey(nb::handle module, nb::handle delay) {
    qv::require_exact(delay, "delay", &PyLong_Type);
    nb::object key = module.attr("cv2").attr("waitKey")(delay);
    qv::expect_int_or_none(key);
    return key;
}

// ---- docstrings --------------------------------------------------------------

const char* const kScreenviewDoc =
    "Show an image in an OpenCV window.\n"
    "\n"
    "The window is named \"<title> - (<source> / <order> / <element type>)\"; a\n"
    "second call with the same title and image kind replaces the picture. Each\n"
    "call polls the keyboard once (1 ms), so the window is drawn and Escape can\n"
    "stop a loop. The image is brought to the host as uint8 (to_uint8 of the\n"
    "package's value ranges); it is never modified.\n"
    "\n"
    "Args:\n"
    "    title: window title, exactly a str that can be encoded as UTF-8.\n"
    "    image: (height, width, 3) NumPy or CuPy array or nvImageCodec image of an\n"
    "        element type to_uint8 accepts, or a PyTorch tensor (C x H x W, taken\n"
    "        as R, G, B).\n"
    "    scale: size factor for both axes (bicubic resize in float32); 1.0 shows\n"
    "        the image as it is.\n"
    "    is_rgb: True when the image is in R, G, B order (else B, G, R).\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    KeyboardInterrupt: Escape was pressed (the windows stay open).\n"
    "    RuntimeError: no display can be opened (Linux: neither DISPLAY nor\n"
    "        WAYLAND_DISPLAY set, or the X display unreachable).\n"
    "    ValueError: the title cannot be encoded as UTF-8, the image is of none of\n"
    "        these kinds, or its shape or element type is not supported.\n"
    "    TypeError: `title` is not exactly a str or `scale` not a number.\n"
    "Any error other than an interrupt closes all windows before it is raised.\n";

const char* const kWaitkeyDoc =
    "Wait for a key press in the OpenCV windows (cv2.waitKey).\n"
    "\n"
    "Args:\n"
    "    delay: milliseconds to wait, exactly an int; 0 or less waits for ever.\n"
    "\n"
    "Returns:\n"
    "    The key code, or -1 when no key was pressed in time.\n"
    "\n"
    "Raises:\n"
    "    TypeError: `delay` is not exactly an int.\n";

const char* const kDestroyDoc =
    "Close every OpenCV window (cv2.destroyAllWindows).\n"
    "\n"
    "Returns:\n"
    "    None.\n";

}  // namespace

QV_MODULE(screenview, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    qv::import_module(m, "cv2");
    m.attr("np") = qv::numpy();
    qv::import_module(m, "torch");
    m.attr("nvimgcodec") = qv::import_nvimgcodec(m);
    qv::import_from(m, "..color.bgr", {"rgb_to_bgr"});
    qv::import_from(m, "..transform.resize", {"resize"});
    qv::import_from(m, "..utils.dlpack", {"to_cupy", "to_numpy"});
    qv::import_from(m, "..utils.elemkind", {"to_float32", "to_uint8"});

    nb::object module = m;
    nb::object own_cv2 = m.attr("cv2");
    qv::def(m,
            {"screenview",
             "",
             kScreenviewDoc,
             {qv::param("title"), qv::param("image"), qv::param("scale", 1.0), qv::param("is_rgb", false)},
             {{"title", "str"},
              {"image", "np.ndarray | cp.ndarray | nvimgcodec.Image"},
              {"scale", "float"},
              {"is_rgb", "bool"},
              {"return", "None"}}},
            [module, own_cv2](qv::CallArgs& a) { return screenview(module, own_cv2, a); });
    qv::def(m, {"waitkey", "", kWaitkeyDoc, {qv::param("delay")}, {{"delay", "int"}, {"return", "int"}}},
            [module](qv::CallArgs& a) { return waitkey(module, a[0]); });
    qv::def(m, {"destroy_all_windows", "", kDestroyDoc, {}, {{"return", "None"}}},
            [module](qv::CallArgs&) { return module.attr("cv2").attr("destroyAllWindows")(); });
}
