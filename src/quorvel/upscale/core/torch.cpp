// Super-resolution through a PyTorch network loaded by spandrel from a
// weights-only checkpoint.
//
// Each call converts the BGR frame to an RGB float32 tensor, runs the network
// without gradient tracking and turns the output back into a BGR image, with
// the upscaler's CUDA device current (the host stand-in's device 0 in host
// mode). The package functions it uses (channel swaps, element types,
// interchange, resize) are looked up in this module at call time. While the
// swaps and `to_float32` are the package's own and the frame is a NumPy
// array, the swap and conversion run as one pass into the network's planes,
// and the output planes go straight into the interleaved BGR result.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qv/image/planes.h"
#include "qv/image/shapes.h"
#include "qv/plumbing/classes.h"
#include "qv/plumbing/context.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/runtime/budget.h"
#include "qv/runtime/checkpoints.h"
#include "qv/runtime/device.h"
#include "qv/runtime/frames.h"
#include "qv/runtime/load_clock.h"
#include "qv/runtime/models.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using qv::runtime::kFrameText;
const char* const kTensorText = "torch.Tensor";

// The package's own functions as bound at import, to tell them from replacements.
struct Own {
    nb::object bgr_to_rgb, rgb_to_bgr, to_float32;
};

// ---- construction --------------------------------------------------------------

// A network spandrel builds from a checkpoint read weights-only from the
// bytes or else from the file, whose tensors its bytes must really hold: the
// load within its time limit (from the bytes in hand), the build within its
// memory budget as well.
nb::object load_network(nb::handle module, nb::handle model_path, nb::handle model_bytes) {
    nb::object data, path = nb::none();
    if (!model_bytes.is_none()) {
        data = nb::borrow(model_bytes);
    } else if (!model_path.is_none()) {
        data = qv::runtime::read_model_file(model_path, "model_path");
        path = nb::borrow(model_path);
    } else {
        qv::raise_value_error("Model or model_path must be provided");
    }
    nb::object torch = module.attr("torch");
    const std::uint64_t stored_bytes = nb::len(data);
    nb::str name = qv::runtime::checkpoint_name(path);
    qv::runtime::LoadClock clock(stored_bytes, name);
    nb::object state_dict = clock.run([&] {
        return qv::runtime::load_weights(torch, module.attr("BytesIO"), data, nb::none(), name, clock);
    });
    return qv::runtime::build_within_budget(torch, stored_bytes, name, [&] {
        return clock.run([&] {
            return qv::runtime::load_from_state_dict(module.attr("ModelLoader")(), state_dict, name);
        });
    });
}

// The ordinal in "cuda:N" (the text after the last colon, read by int()); 0 otherwise.
nb::object device_ordinal(nb::handle device) {
    if (!qv::contains(device, "cuda:")) return nb::int_(0);
    nb::object tail = device.attr("rpartition")(":")[nb::int_(2)];
    return qv::int_of(tail);
}

nb::object construct(nb::handle module, qv::CallArgs& a) {
    nb::handle self = a[0], model_path = a[1], model_bytes = a[2], device = a[3];
    qv::require_exact(model_path, "model_path", &PyUnicode_Type, true);
    qv::require_exact(model_bytes, "model_bytes", &PyBytes_Type, true);
    qv::require_exact(device, "device", &PyUnicode_Type);

    // The add-on's architectures are registered here as the converter tools
    // register them, so a checkpoint loads whichever of them was called first.
    nb::module_::import_("spandrel_extra_arches").attr("install")(nb::arg("ignore_duplicates") = true);
    nb::object model = load_network(module, model_path, model_bytes);
    if (qv::assertions_enabled() && !qv::is_instance(model, module.attr("ImageModelDescriptor")))
        qv::raise_assertion();
    nb::setattr(self, "model", model);
    nb::setattr(self, "device_id", device_ordinal(device));
    nb::object torch_device = module.attr("torch").attr("device")(device);
    nb::setattr(self, "device", torch_device);
    model.attr("to")(torch_device).attr("eval")();
    for (const char* name : {"scale", "size_requirements", "tiling", "architecture", "purpose"})
        nb::setattr(self, name, model.attr(name));
    return nb::none();
}

// ---- pre-processing -------------------------------------------------------------

// "FaceSR" networks take square frames of their minimum size.
nb::object face_sr_frame(nb::handle module, nb::handle self, nb::handle image) {
    if (qv::differs(self.attr("purpose"), nb::str("FaceSR"))) return nb::borrow(image);
    nb::object side = self.attr("size_requirements").attr("minimum");
    nb::object square = nb::make_tuple(side, side);
    nb::object size = image.attr("shape")[nb::slice(nb::none(), nb::int_(2), nb::none())];
    if (!qv::differs(size, square)) return nb::borrow(image);
    return module.attr("resize")(image, square, "interpolation"_a = module.attr("INTER_AUTO"));
}

// bgr_to_rgb then to_float32 in one pass, when both are the package's own and
// the frame is a NumPy BGR image: the result is written as three planes and
// handed on as their (H, W, 3) view, so the tensor made from it is
// contiguous. Returns an invalid object where the pass does not apply.
nb::object fused_rgb_float32(nb::handle module, const Own& own, nb::handle image) {
    if (!qv::still_own(module, "bgr_to_rgb", own.bgr_to_rgb) ||
        !qv::still_own(module, "to_float32", own.to_float32))
        return nb::object();
    if (qv::kind_of(image) != qv::ArrayKind::host) return nb::object();
    std::vector<std::int64_t> shape = qv::shape_of(image);
    if (shape.size() != 3 || shape[2] != 3) return nb::object();
    qv::HostBuffer in(image);
    // The pass reads the memory: it must hold what the frame's attributes say.
    in.require_layout(shape, image.attr("dtype"));
    if (!qv::runtime::frame_elem_supported(in.elem(), qv::runtime::ToFloat::unit)) return nb::object();
    nb::object planes = qv::empty_array(qv::numpy(), {3, shape[0], shape[1]}, "float32");
    qv::HostBuffer out(planes, true);
    qv::runtime::HostFrame frame = qv::runtime::describe_frame(in);
    static const int kRgb[3] = {2, 1, 0};
    {
        nb::gil_scoped_release unlocked;
        qv::runtime::frame_to_planes(frame, kRgb, static_cast<float*>(out.data()),
                                     qv::runtime::ToFloat::unit);
    }
    return planes.attr("transpose")(1, 2, 0);
}

nb::object pre_process(nb::handle module, const Own& own, nb::handle self, nb::handle input) {
    // An empty frame would reach the network and fail inside it.
    qv::runtime::require_frame_pixels(qv::shape_of(input));
    nb::object tensor;
    qv::runtime::with_device(module, self.attr("device_id"), [&] {
        nb::object image = face_sr_frame(module, self, input);
        nb::object converted = fused_rgb_float32(module, own, image);
        if (!converted.is_valid()) converted = module.attr("to_float32")(module.attr("bgr_to_rgb")(image));
        tensor = module.attr("to_tensor")(converted, "device"_a = self.attr("device"));
    });
    return tensor;
}

// ---- post-processing ------------------------------------------------------------

// rgb_to_bgr of a NumPy (H, W, 3) view whose channel planes are each
// contiguous (the layout of a network output): the planes go into the
// interleaved result in reverse order in one pass. Returns an invalid object
// where the pass does not apply.
nb::object fused_bgr(nb::handle module, const Own& own, nb::handle image) {
    if (!qv::still_own(module, "rgb_to_bgr", own.rgb_to_bgr) || qv::kind_of(image) != qv::ArrayKind::host)
        return nb::object();
    qv::HostBuffer in(image);
    const std::int64_t e = static_cast<std::int64_t>(in.itemsize());
    if (in.ndim() != 3 || in.shape(2) != 3 || in.elem() == qv::Elem::other ||
        !qv::plane_elem_supported(in.itemsize()))
        return nb::object();
    const std::int64_t height = in.shape(0), width = in.shape(1);
    if (in.stride(1) != e || in.stride(0) != width * e) return nb::object();
    nb::object result =
        qv::numpy().attr("empty")(nb::make_tuple(height, width, 3), "dtype"_a = qv::elem_name(in.elem()));
    qv::HostBuffer out(result, true);
    const char* base = static_cast<const char*>(in.data());
    std::vector<const void*> planes = {base + 2 * in.stride(2), base + in.stride(2), base};
    {
        nb::gil_scoped_release unlocked;
        qv::interleave_planes(planes, out.data(), static_cast<std::uint64_t>(height * width), in.itemsize());
    }
    return result;
}

// The network output as one float (1, 3, H', W') image, H' and W' at least 1.
void require_rgb_output(nb::handle module, nb::handle output) {
    nb::object torch = module.attr("torch"), dtype = output.attr("dtype");
    const qv::Elem elem = qv::equal(dtype, torch.attr("float32"))   ? qv::Elem::f32
                          : qv::equal(dtype, torch.attr("float16")) ? qv::Elem::f16
                                                                    : qv::Elem::other;
    qv::runtime::require_rgb_output_image(qv::shape_of(output), elem, qv::str_of(dtype));
}

nb::object post_process(nb::handle module, const Own& own, nb::handle self, nb::handle output) {
    require_rgb_output(module, output);
    nb::object result;
    qv::runtime::with_device(module, self.attr("device_id"), [&] {
        nb::object image = module.attr("to_cupy")(output);
        nb::object swapped = fused_bgr(module, own, image);
        result = swapped.is_valid() ? swapped : module.attr("rgb_to_bgr")(image);
    });
    return result;
}

nb::object run(nb::handle module, nb::handle self, nb::handle image) {
    nb::object result;
    qv::runtime::with_device(module, self.attr("device_id"), [&] {
        nb::object input = self.attr("pre_process")(image);
        nb::object output;
        qv::with_context(module.attr("torch").attr("no_grad")(),
                         [&] { output = self.attr("model").attr("model")(input); });
        result = self.attr("post_process")(output);
    });
    return result;
}

// ---- docstrings --------------------------------------------------------------

const char* const kClassDoc =
    "Super-resolution upscaler on a PyTorch checkpoint that spandrel recognises.\n"
    "\n"
    "The checkpoint is read weights-only (no code from the file runs) and loaded\n"
    "by spandrel's ModelLoader, with the architectures of spandrel_extra_arches\n"
    "registered; the network runs without gradient tracking on\n"
    "`device`. Frames are converted to float32 RGB in 0..1 by the class (so any\n"
    "element type to_float32 accepts works); \"FaceSR\" networks get square frames\n"
    "of their minimum size. One object may be shared by threads: it keeps nothing\n"
    "between calls, so its calls take no lock and run side by side.\n"
    "\n"
    "Attributes: model (spandrel's ImageModelDescriptor), device, device_id,\n"
    "scale, size_requirements, tiling, architecture, purpose.\n"
    "\n"
    "Example:\n"
    "    >>> upscaler = TorchUpscaler(\"x4.pth\", device=\"cpu\")\n"
    "    >>> image = upscaler.get(frame)                # (4 H, 4 W, 3) float32 BGR\n";

const char* const kInitDoc =
    "Load a checkpoint weights-only and move its network to a device.\n"
    "\n"
    "Args:\n"
    "    model_path: path of the checkpoint (a state dict), or None; bytes win over\n"
    "        a path.\n"
    "    model_bytes: the checkpoint's bytes, or None.\n"
    "    device: PyTorch device text, \"cuda\" (default), \"cuda:N\" or \"cpu\"; pass\n"
    "        \"cpu\" on a machine without CUDA.\n"
    "\n"
    "Raises:\n"
    "    ValueError: neither model_path nor model_bytes is given; model_path is not\n"
    "        a regular file of non-zero size; the checkpoint is empty or truncated\n"
    "        (PyTorch's error is the cause); its tensors claim more weights than it\n"
    "        holds (views that repeat or overlap their data, meta or sparse\n"
    "        tensors), refused before any network is built; its zip records are\n"
    "        not each stored (uncompressed) once inside the file, as torch.save\n"
    "        writes them, or it is a TorchScript archive, refused before\n"
    "        PyTorch reads a record; building its network would allocate more than 8\n"
    "        times the checkpoint's bytes plus 128 MiB, refused before the\n"
    "        operation that would pass it; it holds no dict (\"... holds a list, not\n"
    "        a state dict\"); it nests containers more than 1000 deep, refused\n"
    "        before PyTorch unpickles it; a key of the state dict spandrel's\n"
    "        detection reads is not text, or a number in a key name of it (or of\n"
    "        the dicts ESRGAN's loader unwraps from it) is above 4 times its\n"
    "        entries (and 1024); the load takes more processor time than 5 s plus\n"
    "        1 s per MiB of the checkpoint; its bytes begin as no checkpoint\n"
    "        torch.save writes; spandrel fails on its state dict, damaged or\n"
    "        partial (\"... holds a state dict spandrel could not build a network\n"
    "        from: KeyError: ...\", spandrel's error is the cause).\n"
    "    FileNotFoundError: nothing exists at model_path.\n"
    "    pickle.UnpicklingError: the file needs more than weights (code) to load.\n"
    "    RuntimeError: PyTorch cannot use the device (the default \"cuda\" without\n"
    "        CUDA) or cannot read the file.\n"
    "    spandrel's UnsupportedModelError: the state dict is no architecture\n"
    "        spandrel knows (\"... holds a state dict that no architecture\n"
    "        spandrel knows matches\").\n"
    "    AssertionError: the checkpoint is not an image model (while assertions\n"
    "        are on).\n"
    "    TypeError: model_path or device is not exactly a str, or model_bytes not\n"
    "        exactly bytes.\n";

const char* const kPreProcessDoc =
    "Make the network's input tensor of one BGR frame.\n"
    "\n"
    "Args:\n"
    "    input_image: (H, W, 3) BGR NumPy or CuPy array of any element type\n"
    "        to_float32 accepts.\n"
    "\n"
    "Returns:\n"
    "    A new (1, 3, H, W) float32 RGB tensor in 0..1 on the object's device\n"
    "    (resized to a square of the minimum size for \"FaceSR\" networks).\n"
    "\n"
    "Raises:\n"
    "    ValueError: the frame is not (H, W, 3) or its element type is not\n"
    "        supported.\n";

const char* const kPostProcessDoc =
    "Turn the network's output tensor into a BGR image.\n"
    "\n"
    "Args:\n"
    "    output_tensor: the network output, (1, 3, H', W').\n"
    "\n"
    "Returns:\n"
    "    A new (H', W', 3) B, G, R array (CuPy, or NumPy in host mode) of the\n"
    "    output's element type, not clipped.\n"
    "\n"
    "Raises:\n"
    "    ValueError: the output is not one float16 or float32 (1, 3, H', W')\n"
    "        image of at least 1 x 1.\n";

const char* const kGetDoc =
    "Upscale one frame or a list of frames.\n"
    "\n"
    "Args:\n"
    "    image: one (H, W, 3) BGR frame as pre_process takes it, or a list of\n"
    "        frames (sizes may differ).\n"
    "\n"
    "Returns:\n"
    "    For one frame a new (H x scale, W x scale, 3) BGR array, float32 as a\n"
    "    rule, not clipped; for a list a new list of them.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a frame's shape or element type is not supported, or the\n"
    "        output is not one float image.\n"
    "    RuntimeError: PyTorch's errors while running the network (for example a\n"
    "        size the network does not take).\n";

// ---- the class --------------------------------------------------------------------------

nb::object make_class(nb::module_& m, const Own& own) {
    nb::object module = m;
    qv::ClassBuilder cls(m, "TorchUpscaler");
    cls.doc(kClassDoc);
    cls.method(qv::method_info(
                   "__init__",
                   {qv::param_none("model_path"), qv::param_none("model_bytes"), qv::param("device", "cuda")},
                   {{"model_path", "str | None"},
                    {"model_bytes", "bytes | None"},
                    {"device", "str"},
                    {"return", "None"}},
                   kInitDoc),
               [module](qv::CallArgs& a) { return construct(module, a); });
    cls.method(qv::method_info("pre_process", {qv::param("input_image")},
                               {{"input_image", kFrameText}, {"return", kTensorText}}, kPreProcessDoc),
               [module, own](qv::CallArgs& a) { return pre_process(module, own, a[0], a[1]); });
    cls.method(qv::method_info("post_process", {qv::param("output_tensor")},
                               {{"output_tensor", kTensorText}, {"return", kFrameText}}, kPostProcessDoc),
               [module, own](qv::CallArgs& a) { return post_process(module, own, a[0], a[1]); });
    qv::runtime::add_frame_methods(
        cls, [module](nb::handle self, nb::handle image) { return run(module, self, image); }, kGetDoc);
    return cls.build();
}

}  // namespace

QV_MODULE(torch, m) {
    qv::init_module(m);
    qv::import_from(m, "io", {"BytesIO"});
    m.attr("cp") = qv::cp_binding();
    m.attr("torch") = nb::module_::import_("torch");
    qv::import_from(
        m, "spandrel",
        {"Architecture", "ImageModelDescriptor", "ModelLoader", "ModelTiling", "SizeRequirements"});
    qv::import_from(m, "...color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    qv::import_from(m, "...transform.resize", {"INTER_AUTO", "resize"});
    qv::import_from(m, "...utils.dlpack", {"to_cupy", "to_tensor"});
    qv::import_from(m, "...utils.elemkind", {"to_float32"});
    Own own{m.attr("bgr_to_rgb"), m.attr("rgb_to_bgr"), m.attr("to_float32")};
    m.attr("TorchUpscaler") = make_class(m, own);
    m.attr("__test__") = nb::dict();
}
