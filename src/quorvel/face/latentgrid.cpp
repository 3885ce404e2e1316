// The latent projection matrix of the face-swap networks, handed out as a new
// float32 (512, 512) host array per call.
//
// The module keeps the matrix as the text of tools/make_latentgrid.py: base64
// of a protocol-4 pickle stream of a little-endian C-order float32 NumPy
// array (compiled in from src/core/face/latentgrid/data/latentgrid.b64). A
// call decodes the text afresh; instead of running the pickle machine over
// it, the stream is checked to be exactly the layout that writer produces
// (every byte outside the element data) and the element data is copied into
// a new array. The result is the array unpickling would build, without
// executing any of the stream's instructions.
#include <nanobind/nanobind.h>

#include <cstring>

#include "face/latentgrid/data/latentgrid.b64.h"
#include "qv/plumbing/imports.h"
#include "qv/plumbing/module.h"

namespace nb = nanobind;

namespace {

constexpr long long kSide = 512;
constexpr std::size_t kDataBytes = kSide * kSide * 4;

// The stream up to the element data: the reconstruct call of ndarray and its
// state (version 1, shape (512, 512), dtype '<f4', C order), then the opcode
// of the one bytes item that follows.
// clang-format off
constexpr char kHead[] =
    "\x80\x04"                                    // PROTO 4
    "\x95\x86\x00\x00\x00\x00\x00\x00\x00"        // FRAME of 134 bytes
    "\x8c\x16" "numpy._core.multiarray" "\x94"    // module of the reconstruct function
    "\x8c\x0c" "_reconstruct" "\x94" "\x93\x94"   // STACK_GLOBAL
    "\x8c\x05" "numpy" "\x94"
    "\x8c\x07" "ndarray" "\x94" "\x93\x94"        // numpy.ndarray
    "K\x00" "\x85\x94"                            // shape (0,)
    "C\x01" "b" "\x94"                            // type code b'b'
    "\x87\x94" "R\x94"                            // _reconstruct(ndarray, (0,), b'b')
    "(" "K\x01" "M\x00\x02" "M\x00\x02" "\x86\x94"  // version 1, shape (512, 512)
    "h\x03" "\x8c\x05" "dtype" "\x94" "\x93\x94"    // numpy.dtype
    "\x8c\x02" "f4" "\x94" "\x89\x88\x87\x94" "R\x94"  // dtype('f4', False, True)
    "(" "K\x03" "\x8c\x01" "<" "\x94" "NNN"
    "J\xff\xff\xff\xff" "J\xff\xff\xff\xff" "K\x00" "t\x94" "b"  // its state: little-endian
    "\x89"                                        // not Fortran order
    "B\x00\x00\x10\x00";                          // BINBYTES of 1,048,576 bytes
// After the element data: completes the state tuple, applies it, ends.
constexpr char kTail[] = "\x95\x05\x00\x00\x00\x00\x00\x00\x00" "\x94" "t\x94" "b" ".";
// clang-format on

constexpr std::size_t kHeadBytes = sizeof(kHead) - 1;
constexpr std::size_t kTailBytes = sizeof(kTail) - 1;
static_assert(kHeadBytes == 150 && kTailBytes == 14, "pickle layout of a (512, 512) float32 array");

nb::object stored_text() {
    const char* text = reinterpret_cast<const char*>(qv_data::latentgrid_b64);
    return nb::steal(
        PyUnicode_DecodeASCII(text, static_cast<Py_ssize_t>(qv_data::latentgrid_b64_size), "strict"));
}

// The matrix in the decoded stream, copied into a new array.
nb::object matrix_from_stream(nb::handle stream) {
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(stream.ptr(), &bytes, &length) != 0) throw nb::python_error();
    const std::size_t size = static_cast<std::size_t>(length);
    if (size != kHeadBytes + kDataBytes + kTailBytes || std::memcmp(bytes, kHead, kHeadBytes) != 0 ||
        std::memcmp(bytes + kHeadBytes + kDataBytes, kTail, kTailBytes) != 0)
        qv::raise_runtime_error("the stored latent matrix is not a float32 (512, 512) array");
    nb::object np = qv::numpy();
    nb::object matrix =
        np.attr("empty")(nb::make_tuple(kSide, kSide), nb::arg("dtype") = np.attr("dtype")("<f4"));
    qv::HostBuffer target(matrix, true);
    std::memcpy(target.data(), bytes + kHeadBytes, kDataBytes);
    return matrix;
}

}  // namespace

QV_MODULE(latentgrid, m) {
    qv::init_module(m);
    qv::import_module(m, "base64");
    qv::import_module(m, "pickle");
    nb::object text = stored_text();
    if (!text.is_valid()) throw nb::python_error();
    nb::object module = m;
    qv::def(m, {"load_latentgrid", "", nullptr, {}, {}}, [module, text](qv::CallArgs&) {
        nb::object stream = module.attr("base64").attr("b64decode")(text);
        return matrix_from_stream(stream);
    });
    m.attr("__test__") = nb::dict();
}
