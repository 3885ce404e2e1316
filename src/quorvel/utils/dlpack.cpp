// Moves images between the array kinds met at the package's boundaries: NumPy
// host arrays, CuPy device arrays, PyTorch tensors and nvImageCodec images.
// Only the kind and, for tensors, the axis order change (H x W x C images,
// 1 x C x H x W model tensors); wherever a library shares memory, so does the
// result.
//
// The libraries' types are looked up in this module's namespace at every call
// (`cp`, `np`, `torch`, `nvimgcodec`), so a replaced binding is honoured. In
// host mode (no usable CUDA device) NumPy arrays stand for device arrays:
// `to_cupy` gives NumPy arrays, `to_numpy` copies them, and `to_tensor` keeps
// tensors on the CPU unless told otherwise.
#include <nanobind/nanobind.h>

#include <string>

#include "qv/plumbing/module.h"
#include "qv/plumbing/platform.h"

namespace nb = nanobind;

namespace {

// Element types a CuPy array can hold, by NumPy type character.
constexpr const char* kDeviceTypeChars = "?bhilqBHILQefdFD";

// The library of device arrays: CuPy in device mode, NumPy in host mode.
nb::object device_library(nb::handle module) { return module.attr(qv::device_mode() ? "cp" : "np"); }

bool is_tensor(nb::handle module, nb::handle value) {
    return qv::is_instance(value, module.attr("torch").attr("Tensor"));
}

bool is_codec_image(nb::handle module, nb::handle value) {
    return qv::is_instance(value, module.attr("nvimgcodec").attr("Image"));
}

// A C x H x W tensor (axes of length 1 anywhere) as an H x W x C view.
nb::object image_layout(nb::handle tensor) { return tensor.attr("squeeze")().attr("permute")(1, 2, 0); }

// The CUDA device of a new tensor: the array's own device, else CuPy's current one.
nb::object cuda_device_for(nb::handle module, nb::handle image) {
    nb::object cp = module.attr("cp");
    nb::object id = qv::is_instance(image, cp.attr("ndarray"))
                        ? image.attr("device").attr("id")
                        : cp.attr("cuda").attr("device").attr("get_device_id")();
    return module.attr("torch").attr("device")("cuda:" + qv::str_of(id));
}

nb::object to_tensor(nb::handle module, nb::object image, nb::object device) {
    if (is_codec_image(module, image)) image = device_library(module).attr("asarray")(image);
    if (device.is_none() && qv::device_mode()) device = cuda_device_for(module, image);
    nb::object tensor = module.attr("torch").attr("as_tensor")(image, nb::arg("device") = device);
    return tensor.attr("permute")(2, 0, 1).attr("unsqueeze")(0);
}

// A new C-ordered host array holding a copy of a host (or host-mode) array.
nb::object host_copy(nb::handle module, nb::handle array) {
    return module.attr("np").attr("array")(array, nb::arg("copy") = true, nb::arg("order") = "C");
}

nb::object host_array_of(nb::handle module, nb::handle image) {
    const bool on_device = qv::device_mode();
    nb::object xp = device_library(module);
    if (qv::is_instance(image, xp.attr("ndarray")))
        return on_device ? xp.attr("asnumpy")(image) : host_copy(module, image);
    if (is_tensor(module, image)) return image_layout(image).attr("cpu")().attr("numpy")();
    if (is_codec_image(module, image)) {
        nb::object view = xp.attr("asarray")(image);
        return on_device ? view.attr("get")() : host_copy(module, view);
    }
    qv::raise_value_error("Unsupported: " + qv::str_of(image.type()));
}

nb::object to_numpy(nb::handle module, nb::handle image) {
    nb::object result = host_array_of(module, image);
    if (qv::assertions_enabled() && !qv::is_instance(result, module.attr("np").attr("ndarray")))
        qv::raise_assertion();
    return result;
}

// In host mode the NumPy result stands for a CuPy array: refuse what CuPy
// could not hold (objects, texts) with CuPy's own error.
void require_device_type(nb::handle array) {
    nb::object dtype = array.attr("dtype");
    std::string code = nb::cast<std::string>(dtype.attr("char"));
    if (code.size() != 1 || std::string(kDeviceTypeChars).find(code[0]) == std::string::npos)
        qv::raise_value_error("Unsupported dtype " + qv::str_of(dtype));
}

nb::object to_cupy(nb::handle module, nb::object image) {
    if (is_tensor(module, image)) image = image_layout(image);
    nb::object result = device_library(module).attr("asarray")(image);
    if (!qv::device_mode()) require_device_type(result);
    return result;
}

// ---- docstrings --------------------------------------------------------------

const char* const kToTensorDoc =
    "Make a 1 x C x H x W PyTorch tensor of an H x W x C image.\n"
    "\n"
    "Args:\n"
    "    image: (height, width, channels) NumPy or CuPy array or nvImageCodec image,\n"
    "        any element type PyTorch holds.\n"
    "    device: the tensor's device (a str such as \"cpu\" or \"cuda:0\", or a\n"
    "        torch.device); None gives the image's CUDA device (CuPy's current one\n"
    "        for other inputs) in device mode and the CPU in host mode.\n"
    "\n"
    "Returns:\n"
    "    A (1, channels, height, width) tensor of the image's element type: a view\n"
    "    sharing the image's memory where it already lies on `device` (a NumPy\n"
    "    array on the CPU, a CuPy array on its GPU), else a copy.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: PyTorch refuses the conversion (`image` is not 3-dimensional\n"
    "        or not an array, or its element type has no tensor type).\n";

const char* const kToNumpyDoc =
    "Copy or view an image as a NumPy host array.\n"
    "\n"
    "Args:\n"
    "    image: a CuPy array (a NumPy array in host mode), a PyTorch tensor of\n"
    "        shape (1, C, H, W) or (C, H, W), or an nvImageCodec image.\n"
    "\n"
    "Returns:\n"
    "    A NumPy array: for arrays and codec images a new copy of the\n"
    "    same shape; for a tensor an (H, W, C) array after axes of length 1 are\n"
    "    dropped, sharing memory with a CPU tensor (a GPU tensor is copied first).\n"
    "\n"
    "Raises:\n"
    "    ValueError: `image` is none of these kinds.\n"
    "    RuntimeError: PyTorch refuses the tensor (C, H or W of 1, so that fewer\n"
    "        than three axes remain; a tensor that requires grad).\n";

const char* const kToCupyDoc =
    "Make a device array of an image: a CuPy array, or a NumPy array in host mode.\n"
    "\n"
    "Args:\n"
    "    image: a NumPy array, a PyTorch tensor of shape (1, C, H, W) or\n"
    "        (C, H, W), or an nvImageCodec image.\n"
    "\n"
    "Returns:\n"
    "    A CuPy array in device mode (a NumPy array is copied to the GPU; tensors\n"
    "    and codec images on the device are shared); in host mode a NumPy array\n"
    "    is returned as it is and a CPU tensor as an (H, W, C) view of its memory\n"
    "    after axes of length 1 are dropped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the element type cannot be held by a device array (objects,\n"
    "        text).\n"
    "    RuntimeError: PyTorch refuses the tensor (fewer than three axes remain\n"
    "        after axes of length 1 are dropped).\n";

}  // namespace

QV_MODULE(dlpack, m) {
    qv::init_module(m);
    m.attr("cp") = qv::cp_binding();
    m.attr("np") = qv::numpy();
    m.attr("torch") = nb::module_::import_("torch");
    m.attr("nvimgcodec") = qv::import_nvimgcodec(m);

    nb::object module = m;
    qv::def(m,
            {"to_tensor",
             "",
             kToTensorDoc,
             {qv::param("image"), qv::param_none("device")},
             {{"image", "np.ndarray | cp.ndarray | nvimgcodec.Image"},
              {"device", "str | torch.device | None"},
              {"return", "torch.Tensor"}}},
            [module](qv::CallArgs& a) { return to_tensor(module, a[0], a[1]); });
    qv::def(m,
            {"to_numpy",
             "",
             kToNumpyDoc,
             {qv::param("image")},
             {{"image", "cp.ndarray | torch.Tensor | nvimgcodec.Image"}, {"return", "np.ndarray"}}},
            [module](qv::CallArgs& a) { return to_numpy(module, a[0]); });
    qv::def(m,
            {"to_cupy",
             "",
             kToCupyDoc,
             {qv::param("image")},
             {{"image", "np.ndarray | torch.Tensor | nvimgcodec.Image"}, {"return", "cp.ndarray"}}},
            [module](qv::CallArgs& a) { return to_cupy(module, a[0]); });
}
