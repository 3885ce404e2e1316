// Reads one image file into the package's image layout: H x W x 3, channels
// interleaved, B, G, R unless R, G, B is asked for, with the element type and
// the values the file holds (nothing is scaled or clipped).
//
// ".exr" files (any letter case) go through OpenEXR, other files through
// OpenCV's decoder, or through nvImageCodec's decoder when the caller asks.
// The file is opened and read once (qv::read_file) and the decoders are given
// its bytes: they never open the path themselves.
// The result is a device array in device mode and a NumPy array in host mode;
// host mode interleaves planes and widens grey images in one pass on all cores.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "io/fileload/exr_header.h"
#include "qv/image/planes.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"
#include "qv/plumbing/operators.h"
#include "qv/plumbing/paths.h"
#include "qv/plumbing/platform.h"

namespace nb = nanobind;

namespace {

bool is_host_module(nb::handle xp) { return xp.is(qv::numpy()); }

// A new host array (rows, cols, planes.size()) filled from per-channel planes.
nb::object interleave_host(const std::vector<const void*>& planes, std::int64_t rows, std::int64_t cols,
                           nb::handle dtype) {
    nb::object image = qv::numpy().attr("empty")(nb::make_tuple(rows, cols, planes.size()), dtype);
    qv::HostBuffer out(image, true);
    nb::gil_scoped_release unlocked;
    qv::interleave_planes(planes, out.data(), static_cast<std::uint64_t>(rows * cols), out.itemsize());
    return image;
}

// Grey (H x W) becomes three equal channels; a fourth (alpha) channel is cut
// off as a view; anything else is left as it is.
nb::object normalise_channels(nb::handle xp, nb::object image) {
    std::vector<std::int64_t> shape = qv::shape_of(image);
    if (shape.size() == 2) {
        nb::object dtype = image.attr("dtype");
        if (!is_host_module(xp) || !qv::plane_elem_supported(nb::cast<std::size_t>(dtype.attr("itemsize"))))
            return xp.attr("stack")(nb::make_tuple(image, image, image), nb::arg("axis") = -1);
        nb::object grey = qv::numpy().attr("ascontiguousarray")(image);
        qv::HostBuffer in(grey);
        return interleave_host({in.data(), in.data(), in.data()}, shape[0], shape[1], dtype);
    }
    if (shape.size() == 3 && shape[2] == 4) {
        nb::object all = qv::full_slice();
        return image[nb::make_tuple(all, all, nb::slice(nb::none(), nb::int_(3), nb::none()))];
    }
    return image;
}

[[noreturn]] void read_failed(nb::handle path) {
    qv::raise_with_path(PyExc_RuntimeError, "Failed to read image from ", path);
}

// ---- OpenEXR ---------------------------------------------------------------

struct ExrPlanes {
    std::vector<nb::object> rgb;  // one byte string per channel: R, G, B
    std::int64_t rows = 0, cols = 0;
};

bool planes_fit(const ExrPlanes& p, std::size_t elem_bytes) {
    if (p.rows < 0 || p.cols < 0) return false;
    const std::uint64_t expected = static_cast<std::uint64_t>(p.rows * p.cols) * elem_bytes;
    for (const nb::object& plane : p.rgb)
        if (!PyBytes_CheckExact(plane.ptr()) ||
            static_cast<std::uint64_t>(PyBytes_GET_SIZE(plane.ptr())) != expected)
            return false;
    return true;
}

// A file's bytes, already read, as the header check's source.
class MemoryFile : public exr_header::Source {
public:
    explicit MemoryFile(const nb::bytes& data)
        : data_(reinterpret_cast<const unsigned char*>(data.c_str())), size_(data.size()) {}

    std::uint64_t size() const override { return size_; }

    bool read(std::uint64_t offset, std::size_t count, unsigned char* out) override {
        if (offset > size_ || count > size_ - offset) return false;
        if (count == 0) return true;  // `out` may be null then (an empty attribute's value)
        std::memcpy(out, data_ + offset, count);
        return true;
    }

private:
    const unsigned char* data_;
    std::uint64_t size_;
};

// Printable ASCII of a problem text (names in it come from the file).
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    return out;
}

// OpenCV's limit on an image's pixels, applied to OpenEXR files too: the
// library would allocate the whole data window that the header claims,
// however few bytes the file holds.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 30;

// The OpenEXR library may crash on a malformed header instead of raising: the
// header's structure is checked first, and a bad file raises OSError, the
// error the library gives for files it cannot open. An image of more pixels
// than kMaxPixels is refused (ValueError) before anything is decoded.
void require_sound_exr(nb::handle path, const nb::bytes& data) {
    MemoryFile source(data);
    exr_header::Size size;
    std::optional<std::string> problem = exr_header::problem(source, &size);
    if (problem) {
        PyErr_Format(PyExc_OSError, "Failed to read image from %U: not a readable OpenEXR file (%s)",
                     path.ptr(), printable(*problem).c_str());
        throw nb::python_error();
    }
    if (size.width * size.height > kMaxPixels) {
        PyErr_Format(PyExc_ValueError,
                     "OpenEXR file %U is %lld x %lld pixels, more than the 2^30 an image may hold",
                     path.ptr(), static_cast<long long>(size.width), static_cast<long long>(size.height));
        throw nb::python_error();
    }
}

// The whole file at `path`, read once and without blocking (qv::read_file):
// ValueError for what is not a regular file; a directory is `directory`'s
// error; an empty file gives no bytes, for the decoder to refuse.
nb::bytes read_image_file(nb::handle path, void (*directory)(nb::handle)) {
    qv::FileRules rules;
    rules.what = "input_path";
    rules.empty_ok = true;
    rules.directory = directory;
    return qv::read_file(path, rules).bytes;
}

// The R, G, B planes the library decodes from the checked bytes, in the R
// channel's stored type (G and B are converted to it on reading).
struct ExrImage {
    ExrPlanes planes;
    bool half = false;
};

ExrImage decode_exr(nb::handle module, const nb::bytes& data) {
    nb::object file =
        module.attr("OpenEXR").attr("InputFile")(nb::module_::import_("io").attr("BytesIO")(data));
    nb::object imath = module.attr("Imath");

    ExrImage image;
    nb::object r_channel = file.attr("header")()["channels"]["R"];
    image.half = qv::str_of(r_channel).find("HALF") != std::string::npos;
    nb::object pixel_type_enum = imath.attr("PixelType");
    nb::object pixel_type = pixel_type_enum(pixel_type_enum.attr(image.half ? "HALF" : "FLOAT"));

    image.planes.rgb = qv::unpack(file.attr("channels")("RGB", pixel_type), 3);
    nb::object window = file.attr("header")()["dataWindow"];
    nb::object low = window.attr("min"), high = window.attr("max");
    image.planes.cols = qv::expect_int(high.attr("x")) - qv::expect_int(low.attr("x")) + 1;
    image.planes.rows = qv::expect_int(high.attr("y")) - qv::expect_int(low.attr("y")) + 1;
    return image;
}

// decode_exr, whose OSError for pixel data it cannot decode (a chunk cut
// short by the end of the file, or corrupt) names the file as the header
// check's errors do, with the library's error as its cause.
ExrImage decode_exr_at(nb::handle module, nb::handle path, const nb::bytes& data) {
    try {
        return decode_exr(module, data);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        const std::string reason = printable(qv::str_of(e.value()));
        nb::raise_from(
            e, PyExc_OSError,
            "Failed to read image from %U: not a readable OpenEXR file (OpenEXR cannot decode it: %s)",
            path.ptr(), reason.c_str());
    }
}

nb::object read_exr(nb::handle module, nb::handle path, bool is_rgb) {
    // A directory gives the error the OpenEXR library gives for it.
    nb::bytes data = read_image_file(path, qv::raise_is_a_directory);
    require_sound_exr(path, data);
    // The library reads the bytes already checked, not the file again.
    const ExrImage image = decode_exr_at(module, path, data);
    const ExrPlanes& planes = image.planes;
    nb::object dtype = qv::numpy().attr("dtype")(image.half ? "float16" : "float32");

    std::vector<nb::object> order = {planes.rgb[2], planes.rgb[1], planes.rgb[0]};
    if (is_rgb) order = planes.rgb;

    nb::object xp = qv::default_array_module();
    if (is_host_module(xp) && planes_fit(planes, image.half ? 2 : 4)) {
        std::vector<const void*> data;
        for (const nb::object& plane : order) data.push_back(PyBytes_AS_STRING(plane.ptr()));
        return interleave_host(data, planes.rows, planes.cols, dtype);
    }
    // Device arrays, and data that does not cover the window (the reshape reports it).
    nb::list uploaded;
    for (const nb::object& plane : order)
        uploaded.append(xp.attr("frombuffer")(plane, nb::arg("dtype") = dtype));
    return xp.attr("dstack")(uploaded).attr("reshape")(nb::make_tuple(planes.rows, planes.cols, 3));
}

// ---- nvImageCodec and OpenCV ----------------------------------------------

// The file's bytes as read_image_file gives them; a directory cannot be read
// as an image.
nb::bytes read_encoded(nb::handle path) {
    nb::bytes data = read_image_file(path, read_failed);
    if (data.size() == 0) read_failed(path);
    return data;
}

nb::object read_nvimgcodec(nb::handle module, nb::handle path, bool is_rgb) {
    nb::object codec = module.attr("nvimgcodec");
    nb::object decoded = codec.attr("Decoder")().attr("decode")(read_encoded(path));
    if (decoded.is_none()) read_failed(path);
    nb::object xp = qv::default_array_module();
    nb::object image = normalise_channels(xp, xp.attr("asarray")(decoded));
    if (!is_rgb) return module.attr("rgb_to_bgr")(image);
    return image;
}

nb::object read_opencv(nb::handle module, nb::handle path, bool is_rgb) {
    nb::object cv2 = module.attr("cv2");
    nb::object encoded = qv::numpy().attr("frombuffer")(read_encoded(path), nb::arg("dtype") = "uint8");
    nb::object host = cv2.attr("imdecode")(encoded, cv2.attr("IMREAD_UNCHANGED"));
    if (host.is_none()) read_failed(path);
    nb::object xp = qv::default_array_module();
    nb::object image = normalise_channels(xp, xp.attr("asarray")(host));
    if (is_rgb) return module.attr("bgr_to_rgb")(image);
    return image;
}

nb::object fileload(nb::handle module, qv::CallArgs& a) {
    nb::handle path = a[0];
    qv::require_exact(path, "input_path", &PyUnicode_Type);
    qv::require_no_nul(path);
    nb::object os = module.attr("os");
    if (!qv::truth(os.attr("path").attr("exists")(path)))
        qv::raise_with_path(PyExc_FileNotFoundError, "Image not found at ", path);

    if (qv::lower_extension(os, path).equal(nb::str(".exr"))) return read_exr(module, path, qv::truth(a[1]));
    if (qv::truth(a[2])) return read_nvimgcodec(module, path, qv::truth(a[1]));
    return read_opencv(module, path, qv::truth(a[1]));
}

// ---- docstrings --------------------------------------------------------------

const char* const kFileloadDoc =
    "Read an image file into an (height, width, 3) array.\n"
    "\n"
    "\".exr\" files (any letter case) are read with OpenEXR: channels R, G, B of the\n"
    "data window, as float16 when R is stored as half, else float32. Other files\n"
    "are read with OpenCV (or nvImageCodec when asked) with their bit depth kept:\n"
    "uint8, uint16 or float32 as stored; grey images are widened to three equal\n"
    "channels and an alpha channel is dropped (a view without it). Values are\n"
    "neither scaled nor clipped.\n"
    "\n"
    "Args:\n"
    "    input_path: path of the file, exactly a str.\n"
    "    is_rgb: True gives channels in R, G, B order; False (default) B, G, R.\n"
    "    is_nvimgcodec: decode non-EXR files with nvImageCodec (its built-in\n"
    "        stand-in decodes through OpenCV) instead of OpenCV.\n"
    "\n"
    "Returns:\n"
    "    A new array (CuPy in device mode, NumPy in host mode) of shape\n"
    "    (height, width, 3) in the file's element type.\n"
    "\n"
    "Raises:\n"
    "    FileNotFoundError: nothing exists at `input_path`.\n"
    "    RuntimeError: OpenCV (or the decoder) cannot read the file.\n"
    "    OSError: an OpenEXR file is malformed, deep, cut short or cannot be\n"
    "        opened (the message names the file); the file cannot be opened or\n"
    "        read.\n"
    "    KeyError: an OpenEXR file has no R channel.\n"
    "    ValueError: `input_path` holds a NUL character or names something other\n"
    "        than a regular file (a FIFO, a device, a socket); the file ends before\n"
    "        the size it reports; an OpenEXR image has more than 2^30 pixels.\n"
    "    TypeError: `input_path` is not exactly a str.\n"
    "\n"
    "Example:\n"
    "    >>> frame = fileload(\"photo.jpg\")               # uint8 B, G, R\n"
    "    >>> linear = fileload(\"plate.exr\", is_rgb=True)  # float16 R, G, B\n";

}  // namespace

QV_MODULE(fileload, m) {
    qv::bind_file_prelude(m);
    m.attr("nvimgcodec") = qv::import_nvimgcodec(m);
    qv::import_from(m, "..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});

    nb::object module = m;
    qv::def(m,
            {"fileload",
             "",
             kFileloadDoc,
             {qv::param("input_path"), qv::param("is_rgb", false), qv::param("is_nvimgcodec", false)},
             {{"input_path", "str"}, {"return", "cp.ndarray"}}},
            [module](qv::CallArgs& a) { return fileload(module, a); });
}
