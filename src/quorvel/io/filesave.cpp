// Writes one image to one file, the format chosen by the path's extension
// (any letter case): ".exr" as half-float R, G, B with DWAA compression,
// ".jpg"/".jpeg", ".png", ".tif"/".tiff" through OpenCV with a per-format
// element type and one quality or compression option, anything else through
// OpenCV with no option, converted by the package's own conversions where the
// extension's encoder cannot hold the image's element type.
// Images are BGR unless `is_rgb`; device arrays and tensors are brought to
// the host first, and an element type outside the package's image types is
// refused before any file is touched. A write OpenCV reports as failed
// raises RuntimeError; errors OpenCV raises itself pass through unchanged.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "qv/image/arrays.h"
#include "qv/image/planes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/paths.h"

namespace nb = nanobind;

namespace {

bool is_default(nb::handle param) { return param.equal(nb::int_(-1)); }

// ---- OpenEXR ---------------------------------------------------------------

// Channels 0, 1 and 2 of a host (H, W, C >= 3) float16 image as three byte
// strings of H x W half floats each, rows from the top.
std::vector<nb::object> half_planes(nb::handle image) {
    std::vector<std::int64_t> shape = qv::shape_of(image);
    if (shape.size() != 3 || shape[2] < 3)
        qv::raise_value_error("an OpenEXR file needs an image of shape (height, width, 3), got " +
                              qv::str_of(image.attr("shape")));
    nb::object contiguous = qv::numpy().attr("ascontiguousarray")(image);
    qv::HostBuffer in(contiguous);
    if (in.elem() != qv::Elem::f16)
        qv::raise_value_error("Unsupported dtype " + qv::str_of(contiguous.attr("dtype")));
    in.require_layout(shape, qv::Elem::f16);
    const std::uint64_t pixels = static_cast<std::uint64_t>(shape[0] * shape[1]);
    std::vector<nb::object> planes;
    std::vector<void*> data;
    for (int c = 0; c < 3; ++c) {
        nb::object plane = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(pixels * 2)));
        if (!plane.is_valid()) throw nb::python_error();
        data.push_back(PyBytes_AS_STRING(plane.ptr()));
        planes.push_back(std::move(plane));
    }
    nb::gil_scoped_release unlocked;
    qv::extract_planes(in.data(), static_cast<std::size_t>(shape[2]), data, pixels, 2);
    return planes;
}

nb::object exr_header(nb::handle module, nb::handle image, double level) {
    nb::object imath = module.attr("Imath");
    std::vector<std::int64_t> shape = qv::shape_of(image);
    nb::object header = module.attr("OpenEXR").attr("Header")(shape[1], shape[0]);
    nb::object compression = imath.attr("Compression");
    header["compression"] = compression(compression.attr("DWAA_COMPRESSION"));
    header["dwaCompressionLevel"] = level;
    nb::object pixel_type = imath.attr("PixelType");
    nb::dict channels;
    for (const char* name : {"R", "G", "B"})
        channels[name] = imath.attr("Channel")(pixel_type(pixel_type.attr("HALF")));
    header["channels"] = channels;
    return header;
}

void write_exr(nb::handle module, nb::handle path, nb::object image, nb::handle param, nb::handle is_rgb) {
    if (!qv::truth(is_rgb)) image = module.attr("bgr_to_rgb")(image);
    nb::object half = module.attr("to_float16")(image);
    const double level = is_default(param) ? 1.0 : nb::cast<double>(nb::float_(param));
    // The pixel data is ready before the file is created, so a bad image
    // leaves no broken file behind.
    std::vector<nb::object> planes = half_planes(half);
    nb::object header = exr_header(module, half, level);
    nb::object output = module.attr("OpenEXR").attr("OutputFile")(path, header);
    nb::dict pixels;
    pixels["R"] = planes[0];
    pixels["G"] = planes[1];
    pixels["B"] = planes[2];
    output.attr("writePixels")(pixels);
    output.attr("close")();
}

// ---- OpenCV ----------------------------------------------------------------

// uint8 stays; every other element type becomes uint16 (PNG and TIFF).
nb::object eight_or_sixteen_bit(nb::handle module, nb::object image) {
    if (image.attr("dtype").equal(qv::numpy().attr("uint8"))) return image;
    return module.attr("to_uint16")(image);
}

// What OpenCV's writers of the last branch store, by extension. Each
// writer's encoder is handed the image's own element type where it holds it
// and the package's conversion where it does not; OpenCV itself would cast
// what an encoder cannot hold to its working type without scaling (uint16 to
// 8 bits clipped white, integers to floats as 255.0 or 65535.0).
//   16-bit writers (".apng", ".jp2", ".pam", ".pgm", ".pnm", ".ppm") hold
//     uint8 and uint16; a float image goes through to_uint8.
//   Radiance HDR (".hdr", ".pic") holds float32 only: float16 and float64
//     images become float32 by a plain cast (values above 1 are kept),
//     integer images go through to_float32.
//   PFM holds floats (its encoder stores float16 and float64 as float32
//     itself); integer images go through to_float32.
//   Every other extension is an 8-bit writer (".bmp", ".webp", ".avif",
//     ".gif", ".ras", ...): anything but uint8 goes through to_uint8.
enum class Holds { sixteen_bit, float32, floats };
struct DeepWriter {
    const char* ext;
    Holds holds;
};
constexpr DeepWriter kDeepWriters[] = {
    {".apng", Holds::sixteen_bit}, {".jp2", Holds::sixteen_bit}, {".pam", Holds::sixteen_bit},
    {".pgm", Holds::sixteen_bit},  {".pnm", Holds::sixteen_bit}, {".ppm", Holds::sixteen_bit},
    {".hdr", Holds::float32},      {".pic", Holds::float32},     {".pfm", Holds::floats},
};

const DeepWriter* deep_writer(nb::handle ext) {
    for (const DeepWriter& writer : kDeepWriters)
        if (ext.equal(nb::str(writer.ext))) return &writer;
    return nullptr;
}

nb::object samples_for_writer(nb::handle module, nb::handle ext, nb::object image) {
    const qv::Elem elem = qv::elem_of_dtype(image.attr("dtype"));
    const bool is_float = elem == qv::Elem::f16 || elem == qv::Elem::f32 || elem == qv::Elem::f64;
    const DeepWriter* writer = deep_writer(ext);
    if (writer != nullptr && writer->holds != Holds::sixteen_bit) {
        if (!is_float) return module.attr("to_float32")(image);
        if (elem == qv::Elem::f32 || writer->holds == Holds::floats) return image;
        return image.attr("astype")(qv::numpy().attr("float32"));
    }
    if (elem == qv::Elem::u8 || (elem == qv::Elem::u16 && writer != nullptr)) return image;
    return module.attr("to_uint8")(image);
}

void write_opencv(nb::handle module, nb::handle path, nb::handle ext, nb::object image, nb::handle param,
                  nb::handle is_rgb) {
    if (qv::truth(is_rgb)) image = module.attr("rgb_to_bgr")(image);
    nb::object cv2 = module.attr("cv2");
    auto option = [&](const char* flag, int fallback) {
        nb::list pair;
        pair.append(cv2.attr(flag));
        pair.append(is_default(param) ? nb::object(nb::int_(fallback)) : nb::borrow(param));
        return pair;
    };
    nb::list options;
    if (ext.equal(nb::str(".jpg")) || ext.equal(nb::str(".jpeg"))) {
        image = module.attr("to_uint8")(image);
        options = option("IMWRITE_JPEG_QUALITY", 100);
    } else if (ext.equal(nb::str(".png"))) {
        image = eight_or_sixteen_bit(module, image);
        options = option("IMWRITE_PNG_COMPRESSION", 3);
    } else if (ext.equal(nb::str(".tif")) || ext.equal(nb::str(".tiff"))) {
        image = eight_or_sixteen_bit(module, image);
        options = option("IMWRITE_TIFF_COMPRESSION", 5);  // LZW
    } else {
        image = samples_for_writer(module, ext, image);
    }

    // What the writer raises itself (cv2.error for an extension it has no
    // encoder for, or an image the encoder refuses) passes through unchanged;
    // a write it reports as failed through its result is an error too.
    nb::object written = cv2.attr("imwrite")(path, image, options);
    if (!qv::truth(written)) qv::raise_with_path(PyExc_RuntimeError, "Failed to write image to ", path);
}

// Only the package's image element types reach an encoder. Any other (bool,
// int8 ... int64, uint32, uint64, a foreign byte order, ...) is refused here,
// whatever the extension: the writers without a conversion of their own
// would store it cast, with no error.
void require_image_elem(nb::handle image) {
    nb::object dtype = image.attr("dtype");
    if (!qv::is_image_elem(qv::elem_of_dtype(dtype)))
        qv::raise_value_error("Unsupported dtype " + qv::format_of(dtype));
}

nb::object filesave(nb::handle module, qv::CallArgs& a) {
    nb::handle path = a[0], param = a[2], is_rgb = a[3];
    qv::require_exact(path, "output_path", &PyUnicode_Type);
    qv::require_no_nul(path);
    qv::require_exact(param, "param", &PyLong_Type);
    nb::object ext = qv::lower_extension(module.attr("os"), path);

    nb::object image = a[1];
    if (qv::kind_of(image) == qv::ArrayKind::device ||
        nb::isinstance(image, module.attr("torch").attr("Tensor")))
        image = module.attr("to_numpy")(image);
    require_image_elem(image);

    if (ext.equal(nb::str(".exr")))
        write_exr(module, path, image, param, is_rgb);
    else
        write_opencv(module, path, ext, image, param, is_rgb);
    return nb::none();
}

// ---- docstrings --------------------------------------------------------------

const char* const kFilesaveDoc =
    "Write an image to a file, the format chosen by the extension.\n"
    "\n"
    "By extension (any letter case):\n"
    "    \".exr\": half-float R, G, B with DWAA compression; `param` is the DWAA\n"
    "        level (default 1); the image goes through to_float16, unclipped.\n"
    "    \".jpg\", \".jpeg\": 8-bit through to_uint8; `param` is the quality\n"
    "        (default 100).\n"
    "    \".png\": uint8 images as 8-bit, any other element type through to_uint16\n"
    "        as 16-bit; `param` is the compression level (default 3).\n"
    "    \".tif\", \".tiff\": 8-bit or 16-bit as for PNG; `param` is the OpenCV TIFF\n"
    "        compression code (default 5, LZW).\n"
    "    anything else: through OpenCV, `param` unused; each encoder receives\n"
    "        the image as it is where it holds the element type, else converted:\n"
    "        \".pfm\": float16, float32 and float64 as they are (stored as\n"
    "            float32); uint8 and uint16 through to_float32.\n"
    "        \".hdr\", \".pic\": float32 as it is; float16 and float64 cast to\n"
    "            float32 (values above 1 kept); uint8 and uint16 through\n"
    "            to_float32.\n"
    "        \".ppm\", \".pgm\", \".pnm\", \".pam\", \".apng\", \".jp2\": uint8 and\n"
    "            uint16 as they are; float images through to_uint8.\n"
    "        every other extension (\".bmp\", \".dib\", \".webp\", \".avif\",\n"
    "            \".gif\", \".ras\", \".sr\", \".pbm\", ...): 8-bit only; uint8 as\n"
    "            it is, every other element type through to_uint8.\n"
    "CuPy arrays and PyTorch tensors are brought to the host first; the image\n"
    "itself is never modified.\n"
    "\n"
    "Args:\n"
    "    output_path: path of the file, exactly a str; an existing file is\n"
    "        replaced.\n"
    "    image: (height, width, 3) array (NumPy, CuPy, or a tensor that to_numpy\n"
    "        takes) in B, G, R order, or R, G, B with `is_rgb`; element type uint8,\n"
    "        uint16, float16, float32 or float64 with the package's value ranges\n"
    "        (any other is refused whatever the extension).\n"
    "    param: the format's option above, exactly an int; -1 takes the default.\n"
    "    is_rgb: True when `image` is in R, G, B order.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: OpenCV reports the write as failed (for example a missing\n"
    "        folder).\n"
    "    cv2.error: OpenCV has no writer for the extension or refuses the image\n"
    "        (for example its channel count).\n"
    "    ValueError: the element type is none of uint8, uint16, float16, float32\n"
    "        and float64 (nothing is written then), the image is not\n"
    "        (height, width, 3) for \".exr\", or `output_path` holds a NUL character.\n"
    "    TypeError: `output_path` is not exactly a str or `param` not exactly an\n"
    "        int.\n"
    "    AttributeError: `image` is not an array (has no `dtype`).\n"
    "\n"
    "Example:\n"
    "    >>> filesave(\"small.png\", to_float32(frame))      # 16-bit PNG\n"
    "    >>> filesave(\"small.jpg\", frame, param=90)        # quality 90\n";

}  // namespace

QV_MODULE(filesave, m) {
    qv::bind_file_prelude(m);
    qv::import_module(m, "torch");
    qv::import_from(m, "..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    qv::import_from(m, "..utils.dlpack", {"to_numpy"});
    qv::import_from(m, "..utils.elemkind", {"to_float16", "to_uint8", "to_uint16", "to_float32"});

    nb::object module = m;
    qv::def(
        m,
        {"filesave",
         "",
         kFilesaveDoc,
         {qv::param("output_path"), qv::param("image"), qv::param("param", -1), qv::param("is_rgb", false)},
         {{"output_path", "str"},
          {"image", "cp.ndarray | np.ndarray"},
          {"param", "int"},
          {"is_rgb", "bool"},
          {"return", "None"}}},
        [module](qv::CallArgs& a) { return filesave(module, a); });
}
