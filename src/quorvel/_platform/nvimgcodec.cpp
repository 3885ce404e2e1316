// Stand-in for NVIDIA's nvImageCodec where `nvidia.nvimgcodec` does not import:
// `Decoder().read(DecodeSource(path))` decodes an image file on the host
// through OpenCV into an `Image` of 3-channel RGB uint8 pixels, the layout the
// real decoder gives with its default settings, or returns None for a file it
// cannot read or decode.
//
// In device mode the pixels are uploaded to the current CUDA device and the
// image offers the CUDA array interface; in host mode it offers NumPy's array
// interface. Either way `asarray` of the array library wraps the image's
// memory without a copy, and the wrapping array keeps the image alive.
#include <nanobind/nanobind.h>

#include <utility>

#include "qv/module.h"

namespace nb = nanobind;

namespace {

class DecodeSource {
public:
    explicit DecodeSource(nb::str path) : path_(std::move(path)) {}
    const nb::str& path() const { return path_; }

private:
    nb::str path_;  // kept as the caller's text: any name the file system accepts
};

class Image {
public:
    Image(nb::object pixels, bool on_device) : pixels_(std::move(pixels)), on_device_(on_device) {}

    nb::object array_interface() const {
        if (on_device_)
            throw nb::attribute_error("the image lies in device memory: use its __cuda_array_interface__");
        return pixels_.attr("__array_interface__");
    }

    nb::object cuda_array_interface() const {
        if (!on_device_)
            throw nb::attribute_error("the image lies in host memory: use its __array_interface__");
        return pixels_.attr("__cuda_array_interface__");
    }

private:
    nb::object pixels_;  // NumPy array in host mode, CuPy array in device mode
    bool on_device_;
};

struct Decoder {};

// The file's bytes as a uint8 NumPy array, or None when it cannot be read.
nb::object read_bytes(const nb::str& path) {
    try {
        return qv::numpy().attr("fromfile")(path, nb::arg("dtype") = "uint8");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return nb::none();
    }
}

// RGB uint8 pixels of an encoded image, or None when OpenCV cannot decode it.
nb::object decode_rgb(nb::handle encoded) {
    if (nb::len(encoded) == 0) return nb::none();
    nb::module_ cv2 = nb::module_::import_("cv2");
    // Colour decoding gives 3-channel 8-bit BGR whatever the file holds
    // (grey, alpha, 16 bits).
    nb::object bgr = cv2.attr("imdecode")(encoded, cv2.attr("IMREAD_COLOR"));
    if (bgr.is_none()) return bgr;
    return cv2.attr("cvtColor")(bgr, cv2.attr("COLOR_BGR2RGB"));
}

nb::object read(const DecodeSource& source) {
    nb::object encoded = read_bytes(source.path());
    if (encoded.is_none()) return encoded;
    nb::object rgb = decode_rgb(encoded);
    if (rgb.is_none()) return rgb;
    if (!qv::device_mode()) return nb::cast(Image(rgb, false));
    return nb::cast(Image(qv::cupy_or_none().attr("asarray")(rgb), true));
}

}  // namespace

QV_MODULE(nvimgcodec, m) {
    qv::init_module(m);

    nb::class_<Image>(m, "Image")
        .def_prop_ro("__array_interface__", &Image::array_interface)
        .def_prop_ro("__cuda_array_interface__", &Image::cuda_array_interface);

    nb::class_<Decoder>(m, "Decoder")
        .def(nb::init<>())
        .def("read", [](const Decoder&, const DecodeSource& source) { return read(source); }, nb::arg("src"));

    nb::class_<DecodeSource>(m, "DecodeSource").def(nb::init<nb::str>(), nb::arg("path"));
}
