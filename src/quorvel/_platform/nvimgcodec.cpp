// Stand-in for NVIDIA's nvImageCodec where `nvidia.nvimgcodec` does not import:
// `Decoder().read(DecodeSource(path))` decodes an image file, and
// `Decoder().decode(data)` an encoded image given as bytes, on the host
// through OpenCV into an `Image` of 3-channel RGB uint8 pixels, the layout the
// real decoder gives with its default settings, or returns None for a file it
// cannot read or bytes it cannot decode.
//
// In device mode the pixels are uploaded to the current CUDA device and the
// image offers the CUDA array interface; in host mode it offers NumPy's array
// interface. Either way `asarray` of the array library wraps the image's
// memory without a copy, and the wrapping array keeps the image alive.
// The three classes are the package's own (qv/plumbing/classes.h): their state lies in
// ordinary instance attributes (the source's `_path`, the image's `_pixels`),
// and an Image is made only by the decoder.
#include <nanobind/nanobind.h>

#include <string>

#include "qv/plumbing/classes.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/paths.h"

namespace nb = nanobind;

namespace {

// The file's bytes, or None when it cannot be read: it cannot be opened, or
// is not a regular file (read once, without blocking, by qv::read_file).
nb::object read_bytes(nb::handle path) {
    try {
        qv::FileRules rules;
        rules.empty_ok = true;
        return qv::read_file(path, rules).bytes;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
}

// RGB uint8 pixels of an encoded image (bytes), or None when OpenCV cannot decode it.
nb::object decode_rgb(nb::handle data) {
    if (nb::len(data) == 0) return nb::none();
    nb::object encoded = qv::numpy().attr("frombuffer")(data, nb::arg("dtype") = "uint8");
    nb::module_ cv2 = nb::module_::import_("cv2");
    // Colour decoding gives 3-channel 8-bit BGR whatever the file holds
    // (grey, alpha, 16 bits).
    nb::object bgr = cv2.attr("imdecode")(encoded, cv2.attr("IMREAD_COLOR"));
    if (bgr.is_none()) return bgr;
    return cv2.attr("cvtColor")(bgr, cv2.attr("COLOR_BGR2RGB"));
}

// A new Image holding `pixels` (NumPy in host mode, CuPy in device mode),
// made without its refusing __init__.
nb::object make_image(nb::handle image_type, nb::object pixels) {
    nb::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    nb::object image = object_type.attr("__new__")(image_type);
    nb::setattr(image, "_pixels", pixels);
    return image;
}

// An Image of the encoded bytes `data`, or None when they do not decode.
nb::object decode(nb::handle module, nb::handle data) {
    nb::object rgb = decode_rgb(data);
    if (rgb.is_none()) return rgb;
    if (qv::device_mode()) rgb = qv::cupy_or_none().attr("asarray")(rgb);
    return make_image(module.attr("Image"), rgb);
}

nb::object read(nb::handle module, nb::handle source) {
    if (!qv::is_instance(source, module.attr("DecodeSource")))
        qv::raise_type_error("read(): src must be a DecodeSource, got " + qv::tp_name_of(source));
    nb::object encoded = read_bytes(source.attr("_path"));
    if (encoded.is_none()) return encoded;
    return decode(module, encoded);
}

// The pixels' interface of one kind (host or device memory); an image in the
// other kind of memory lacks it, so hasattr tells the two apart.
qv::FunctionBody interface_getter(const char* name, bool device, const char* other) {
    return [name, device, other](qv::CallArgs& a) -> nb::object {
        nb::object pixels = a[0].attr("_pixels");
        if ((qv::kind_of(pixels) == qv::ArrayKind::device) != device)
            throw nb::attribute_error((std::string("the image lies in ") + (device ? "host" : "device") +
                                       " memory: use its " + other)
                                          .c_str());
        return pixels.attr(name);
    };
}

nb::object make_image_class(nb::module_& m) {
    qv::ClassBuilder cls(m, "Image");
    cls.method(qv::method_info("__init__", {}), [](qv::CallArgs&) -> nb::object {
        qv::raise_type_error("Image objects are made by Decoder.read");
    });
    cls.property("__array_interface__",
                 interface_getter("__array_interface__", false, "__cuda_array_interface__"));
    cls.property("__cuda_array_interface__",
                 interface_getter("__cuda_array_interface__", true, "__array_interface__"));
    return cls.build();
}

nb::object make_decoder_class(nb::module_& m) {
    qv::ClassBuilder cls(m, "Decoder");
    cls.method(qv::method_info("__init__", {}), [](qv::CallArgs&) { return nb::none(); });
    nb::object module = m;
    cls.method(qv::method_info("read", {qv::param("src")}),
               [module](qv::CallArgs& a) { return read(module, a[1]); });
    cls.method(qv::method_info("decode", {qv::param("data")}), [module](qv::CallArgs& a) {
        if (!PyBytes_Check(a[1].ptr()))
            qv::raise_type_error("decode(): data must be bytes, got " + qv::tp_name_of(a[1]));
        return decode(module, a[1]);
    });
    return cls.build();
}

nb::object make_source_class(nb::module_& m) {
    qv::ClassBuilder cls(m, "DecodeSource");
    // The path is kept as the caller's text: any name the file system accepts.
    cls.method(qv::method_info("__init__", {qv::param("path")}), [](qv::CallArgs& a) {
        if (!PyUnicode_Check(a[1].ptr()))
            qv::raise_type_error("DecodeSource(): path must be a str, got " + qv::tp_name_of(a[1]));
        nb::setattr(a[0], "_path", a[1]);
        return nb::none();
    });
    return cls.build();
}

}  // namespace

QV_MODULE(nvimgcodec, m) {
    qv::init_module(m);
    m.attr("Image") = make_image_class(m);
    m.attr("Decoder") = make_decoder_class(m);
    m.attr("DecodeSource") = make_source_class(m);
}
