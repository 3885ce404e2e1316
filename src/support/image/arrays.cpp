/*
 * Tells NumPy from CuPy arrays, maps their dtypes and buffer formats to Elem, and opens host
 * memory for direct access. Callers classify an array with kind_of or array_module_of, allocate
 * with empty_array and open a HostBuffer, whose require_ methods compare the real memory with what
 * the array's attributes claim before the pointer is used. A buffer whose elements are misaligned
 * works on an aligned copy, which the destructor writes back if the buffer was opened for writing.
 * Opening and releasing buffers and all array queries need the interpreter lock.
 */
#include "qv/image/arrays.h"

#include <cstring>

#include "qv/image/shapes.h"
#include "qv/plumbing/checks.h"
#include "qv/plumbing/errors.h"
#include "qv/plumbing/shared.h"

namespace qv {
namespace {

// Returns a new reference and never null: any failure of the import is cleared and counts as CuPy
// being absent.
PyObject* import_cupy_or_none() {
    PyObject* module = PyImport_ImportModule("cupy");
    if (module == nullptr) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return module;
}

// Gives True only if CuPy imports and reports at least one device. A Python error from the device
// query, for example for lack of a driver, counts as no device.
PyObject* probe_device() {
    nb::object cupy = nb::steal(import_cupy_or_none());
    if (cupy.is_none()) Py_RETURN_FALSE;
    try {
        int devices = nb::cast<int>(cupy.attr("cuda").attr("runtime").attr("getDeviceCount")());
        if (devices > 0) Py_RETURN_TRUE;
    } catch (nb::python_error&) {
    }
    Py_RETURN_FALSE;
}

// Takes ownership of the reference it receives. Null means that a Python error is pending, which
// is thrown on.
nb::object shared(const char* key, PyObject* (*make)()) {
    PyObject* value = shared_object(key, make);
    if (value == nullptr) throw nb::python_error();
    return nb::steal(value);
}

bool is_instance_of(nb::handle value, nb::handle module, const char* type) {
    // Without CuPy there is no type to compare with, so nothing counts as a device array.
    if (module.is_none()) return false;
    return PyObject_IsInstance(value.ptr(), module.attr(type).ptr()) == 1;
}

}  // namespace

// Compares by identity, which works because the probe returns one of Python's two bool singletons.
bool device_mode() { return shared("quorvel.device_mode.v1", &probe_device).is(nb::handle(Py_True)); }

nb::module_ numpy() { return nb::module_::import_("numpy"); }

nb::object cupy_or_none() { return shared("quorvel.cupy.v1", &import_cupy_or_none); }

// Depends only on whether CuPy imports, not on a usable device. default_array_module below
// differs: it picks CuPy only in device mode.
nb::object cp_binding() {
    nb::object cupy = cupy_or_none();
    return cupy.is_none() ? nb::object(numpy()) : cupy;
}

// Subclasses of ndarray count as their base's kind. NumPy is tested first, so a host array never
// causes a look at CuPy.
ArrayKind kind_of(nb::handle value) {
    if (is_instance_of(value, numpy(), "ndarray")) return ArrayKind::host;
    if (is_instance_of(value, cupy_or_none(), "ndarray")) return ArrayKind::device;
    return ArrayKind::other;
}

nb::object array_module_of(nb::handle array, const char* what) {
    switch (kind_of(array)) {
        case ArrayKind::host:
            return numpy();
        case ArrayKind::device:
            return cupy_or_none();
        default:
            break;
    }
    raise_type_error(std::string(what) + " must be a NumPy or CuPy array, got " +
                     Py_TYPE(array.ptr())->tp_name);
}

nb::object default_array_module() { return device_mode() ? cupy_or_none() : nb::object(numpy()); }

// Every array is compared with the first, so an empty or one-element list passes. Values that are
// neither NumPy nor CuPy arrays share the kind `other` and agree among themselves.
void require_same_kind(std::initializer_list<nb::handle> arrays) {
    ArrayKind first = ArrayKind::other;
    bool seen = false;
    for (nb::handle a : arrays) {
        ArrayKind k = kind_of(a);
        if (!seen) {
            first = k;
            seen = true;
        } else if (k != first) {
            raise_type_error("arrays of different kinds (NumPy and CuPy) cannot be mixed in one call");
        }
    }
}

namespace {

// The element type of kind 'u', 'i' or 'f' (NumPy's kind letters) and `size` bytes.
Elem elem_of_kind(char kind, long long size) {
    switch (kind) {
        case 'u':
            return size == 1   ? Elem::u8
                   : size == 2 ? Elem::u16
                   : size == 4 ? Elem::u32
                   : size == 8 ? Elem::u64
                               : Elem::other;
        case 'i':
            return size == 1   ? Elem::i8
                   : size == 2 ? Elem::i16
                   : size == 4 ? Elem::i32
                   : size == 8 ? Elem::i64
                               : Elem::other;
        case 'f':
            return size == 2 ? Elem::f16 : size == 4 ? Elem::f32 : size == 8 ? Elem::f64 : Elem::other;
        default:
            return Elem::other;
    }
}

}  // namespace

Elem elem_of_dtype(nb::handle dtype) {
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    // Data in the other byte order has the same kind and size as native data but could not be read
    // directly, so it is reported as `other`.
    if (!nb::cast<bool>(dtype.attr("isnative"))) return Elem::other;
    // A float32 dtype has kind "f" and itemsize 4, which gives Elem::f32.
    return elem_of_kind(kind.empty() ? ' ' : kind[0], nb::cast<long long>(dtype.attr("itemsize")));
}

bool is_image_elem(Elem elem) {
    return elem == Elem::u8 || elem == Elem::u16 || elem == Elem::f16 || elem == Elem::f32 ||
           elem == Elem::f64;
}

const char* elem_name(Elem elem) {
    switch (elem) {
        case Elem::u8:
            return "uint8";
        case Elem::i8:
            return "int8";
        case Elem::u16:
            return "uint16";
        case Elem::i16:
            return "int16";
        case Elem::f16:
            return "float16";
        case Elem::u32:
            return "uint32";
        case Elem::i32:
            return "int32";
        case Elem::f32:
            return "float32";
        case Elem::i64:
            return "int64";
        case Elem::u64:
            return "uint64";
        case Elem::f64:
            return "float64";
        default:
            return "unsupported";
    }
}

// The 0 for `other` matters to require_layout: it equals no real item size, so an unsupported type
// cannot pass the check there.
std::size_t elem_size(Elem elem) {
    switch (elem) {
        case Elem::u8:
        case Elem::i8:
            return 1;
        case Elem::u16:
        case Elem::i16:
        case Elem::f16:
            return 2;
        case Elem::u32:
        case Elem::i32:
        case Elem::f32:
            return 4;
        case Elem::u64:
        case Elem::i64:
        case Elem::f64:
            return 8;
        default:
            return 0;
    }
}

// The elements are uninitialised; the caller has to write all of them before handing the array
// out.
nb::object empty_array(nb::handle xp, const std::vector<std::int64_t>& shape, const char* dtype) {
    nb::list dims;
    for (std::int64_t d : shape) dims.append(d);
    return xp.attr("empty")(nb::tuple(dims), nb::arg("dtype") = dtype);
}

nb::object empty_like_kind(nb::handle like, const std::vector<std::int64_t>& shape, const char* dtype) {
    return empty_array(array_module_of(like), shape, dtype);
}

std::vector<std::int64_t> shape_of(nb::handle array) { return shape_values(array.attr("shape")); }

std::vector<std::int64_t> shape_values(nb::handle shape) {
    std::vector<std::int64_t> values;
    for (nb::handle d : nb::tuple(shape)) values.push_back(nb::cast<std::int64_t>(d));
    return values;
}

bool is_c_contiguous(nb::handle array) { return nb::cast<bool>(array.attr("flags").attr("c_contiguous")); }

namespace {

// The element type a buffer format string names ("f", "<H", "=e", ...); a
// byte order other than the machine's is no element type of the package.
Elem elem_of_format(const char* format, Py_ssize_t itemsize) {
    // In the buffer protocol a missing format stands for unsigned bytes.
    if (format == nullptr) return itemsize == 1 ? Elem::u8 : Elem::other;
    const bool little = PY_LITTLE_ENDIAN != 0;
    char order = *format;
    if (order == '@' || order == '=' || order == '<' || order == '>' || order == '!') {
        // On a little-endian machine "<f" goes on to the letter, while ">f" and "!f" are refused;
        // "!" means network order, which is big-endian.
        if ((order == '<' && !little) || ((order == '>' || order == '!') && little)) return Elem::other;
        ++format;
    }
    // Exactly one letter may remain, so "3f" and structured formats are refused. Ruling out the
    // empty string also protects the strchr calls below, which would find a terminating zero in
    // any string.
    if (format[0] == '\0' || format[1] != '\0') return Elem::other;
    // Buffer format letters: e f d are floats, b h i l q signed and B H I L Q
    // unsigned integers of any size the itemsize gives.
    const char letter = format[0];
    if (letter == 'e' || letter == 'f' || letter == 'd') return elem_of_kind('f', itemsize);
    // The letter gives only the signedness. "l" has 4 or 8 bytes depending on the platform, so the
    // item size decides between i32 and i64.
    if (std::strchr("bhilq", letter) != nullptr) return elem_of_kind('i', itemsize);
    if (std::strchr("BHILQ", letter) != nullptr) return elem_of_kind('u', itemsize);
    return Elem::other;
}

}  // namespace

HostBuffer::HostBuffer(nb::handle array, bool writable) {
    // Asks for strides and format along with the memory, since the code below reads both. With
    // `writable`, an exporter that is read-only refuses and its error is thrown.
    int flags = PyBUF_RECORDS_RO | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(array.ptr(), &view_, flags) != 0) throw nb::python_error();
    held_ = true;
    elem_ = elem_of_format(view_.format, view_.itemsize);
    data_ = view_.buf;
    strides_.assign(view_.strides, view_.strides + view_.ndim);
    contiguous_ = PyBuffer_IsContiguous(&view_, 'C') != 0;
    // Must come last: it needs the view and the strides filled in, and may replace both data_ and
    // strides_ with those of the copy.
    if (misaligned()) use_aligned_copy(writable);
}

// Tells whether some element lies at an address that is not a multiple of its size, as with a
// float32 field inside a packed record. Empty arrays and other item sizes count as aligned.
bool HostBuffer::misaligned() const {
    const auto size = static_cast<std::uintptr_t>(view_.itemsize);
    if ((size != 2 && size != 4 && size != 8) || count() == 0) return false;
    if (reinterpret_cast<std::uintptr_t>(view_.buf) % size != 0) return true;
    // The stride of an axis of length 0 or 1 is never stepped over, so its value does not matter.
    // Negative strides work too: the sizes are powers of two, so the remainder survives the
    // conversion to unsigned.
    for (int i = 0; i < view_.ndim; ++i)
        if (view_.shape[i] > 1 && static_cast<std::uintptr_t>(view_.strides[i]) % size != 0) return true;
    return false;
}

void HostBuffer::use_aligned_copy(bool write_back) {
    const std::size_t bytes = static_cast<std::size_t>(count()) * itemsize();
    // Rounds up to whole 8-byte words, which gives alignment for every supported type. Five uint16
    // values take 10 bytes, so (10 + 7) / 8 = 2 words.
    copy_.resize((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    data_ = copy_.data();
    std::int64_t stride = view_.itemsize;
    // Builds packed C-order strides from the last axis backwards: a float32 shape of (2, 3) gives
    // 4 for the last axis and 12 for the first.
    for (int i = view_.ndim - 1; i >= 0; --i) {
        strides_[static_cast<std::size_t>(i)] = stride;
        stride *= view_.shape[i];
    }
    // The contents are copied in even for a buffer meant for writing, so elements the user leaves
    // alone keep their values when everything is written back.
    transfer(true);
    write_back_ = write_back;
}

// Copies every element between the original memory and the packed copy, in the direction given. It
// goes byte by byte through memcpy because the original addresses may not be fit for typed access.
void HostBuffer::transfer(bool to_copy) {
    const int ndim = view_.ndim;
    const std::size_t size = itemsize();
    std::vector<std::int64_t> index(static_cast<std::size_t>(ndim), 0);
    auto* packed = static_cast<unsigned char*>(data_);
    const std::uint64_t total = count();
    for (std::uint64_t n = 0; n < total; ++n) {
        std::int64_t offset = 0;
        // Uses the strides of the view, not strides_, which by now describe the copy.
        for (int i = 0; i < ndim; ++i) offset += index[static_cast<std::size_t>(i)] * view_.strides[i];
        unsigned char* original = static_cast<unsigned char*>(view_.buf) + offset;
        if (to_copy)
            std::memcpy(packed + n * size, original, size);
        else
            std::memcpy(original, packed + n * size, size);
        // Advances the index like an odometer, last axis fastest, in step with n. For shape (2,
        // 3), (0, 2) is followed by (1, 0).
        for (int i = ndim - 1; i >= 0; --i) {
            if (++index[static_cast<std::size_t>(i)] < view_.shape[i]) break;
            index[static_cast<std::size_t>(i)] = 0;
        }
    }
}

std::vector<std::int64_t> HostBuffer::shape() const {
    return std::vector<std::int64_t>(view_.shape, view_.shape + view_.ndim);
}

namespace {

[[noreturn]] void raise_layout_mismatch(const std::vector<std::int64_t>& shape, const std::string& dtype,
                                        const HostBuffer& memory) {
    raise_value_error("the array's attributes give shape " + shape_text(shape) + " and dtype " + dtype +
                      " but its memory holds " + shape_text(memory.shape()) + " elements of " +
                      std::to_string(memory.itemsize()) + " bytes (" + elem_name(memory.elem()) + ")");
}

}  // namespace

// To be called before data() is cast to a typed pointer. Shape, element type and item size must
// all agree with the real memory.
void HostBuffer::require_layout(const std::vector<std::int64_t>& shape, Elem elem) const {
    if (shape != this->shape() || elem != elem_ || elem_size(elem) != itemsize())
        raise_layout_mismatch(shape, elem_name(elem), *this);
}

void HostBuffer::require_c_contiguous() const {
    if (!c_contiguous()) raise_value_error("the array's flags call it C-contiguous but its memory is not");
}

// Takes the item size from the dtype itself, so types outside Elem can match here, provided both
// sides are `other` and equally large.
void HostBuffer::require_layout(const std::vector<std::int64_t>& shape, nb::handle dtype) const {
    const Elem elem = elem_of_dtype(dtype);
    if (shape != this->shape() || elem != elem_ ||
        nb::cast<std::size_t>(dtype.attr("itemsize")) != itemsize())
        raise_layout_mismatch(shape, str_of(dtype), *this);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : view_(other.view_),
      held_(other.held_),
      elem_(other.elem_),
      data_(other.data_),
      strides_(std::move(other.strides_)),
      contiguous_(other.contiguous_),
      copy_(std::move(other.copy_)),
      write_back_(other.write_back_) {
    // The view was copied as plain data, so the source must give up its claim, or the buffer would
    // be released and written back twice. data_ stays valid because moving a vector keeps its
    // storage.
    other.held_ = false;
    other.write_back_ = false;
}

HostBuffer::~HostBuffer() {
    // The write-back comes before the release: after it, the original memory may no longer be
    // touched.
    if (write_back_) transfer(false);
    if (held_) PyBuffer_Release(&view_);
}

std::uint64_t HostBuffer::count() const {
    // Starts at 1, so a zero-dimensional array counts one element, while any axis of length 0
    // makes the count 0.
    std::uint64_t n = 1;
    for (int i = 0; i < view_.ndim; ++i) n *= static_cast<std::uint64_t>(view_.shape[i]);
    return n;
}

// Describes the array's own memory, also while an aligned copy is in use.
bool HostBuffer::c_contiguous() const { return contiguous_; }

}  // namespace qv
