// Execution targets and array kinds.
//
// Device mode: CuPy imports and a CUDA device is usable; host mode otherwise.
// Every image function dispatches on the kind of array it is given: NumPy runs
// on the CPU, CuPy on the GPU, and the result has the kind of the input.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

namespace nb = nanobind;

enum class ArrayKind { host, device, other };

// Probed once per process on first need, never at import.
bool device_mode();

nb::module_ numpy();
// CuPy's module, or None where it does not import (tried once).
nb::object cupy_or_none();
// What a module binds as `cp`: CuPy where it imports, NumPy otherwise.
nb::object cp_binding();

ArrayKind kind_of(nb::handle value);
// The array library of `array` (NumPy or CuPy); TypeError for anything else.
nb::object array_module_of(nb::handle array, const char* what = "image");
// The library that arrays made from nothing belong to: CuPy in device mode.
nb::object default_array_module();
// TypeError unless every array has the same kind.
void require_same_kind(std::initializer_list<nb::handle> arrays);

// Element types the package works with.
enum class Elem { u8, i8, u16, i16, f16, u32, i32, f32, i64, u64, f64, other };
Elem elem_of_dtype(nb::handle dtype);
const char* elem_name(Elem elem);
// The element types an image of the package holds: uint8, uint16, float16,
// float32 and float64 (native byte order).
bool is_image_elem(Elem elem);
std::size_t elem_size(Elem elem);

// New uninitialised array of the library `xp` (NumPy or CuPy).
nb::object empty_array(nb::handle xp, const std::vector<std::int64_t>& shape, const char* dtype);
nb::object empty_like_kind(nb::handle like, const std::vector<std::int64_t>& shape, const char* dtype);

// Shape of an array as integers.
std::vector<std::int64_t> shape_of(nb::handle array);
// The integers of a shape tuple already read from an array.
std::vector<std::int64_t> shape_values(nb::handle shape);
bool is_c_contiguous(nb::handle array);

// A read view of a NumPy array's memory (or a writable one on request). Its
// shape, strides and element type are those of the memory itself, taken from
// the array's buffer, never from Python attributes (which an ndarray subclass
// can override). Elements at addresses that are no multiple of their size (an
// array at an odd byte offset) are read from an aligned packed copy instead,
// and a writable view writes that copy back when it is released: C++ never
// reads a float or an integer through a misaligned pointer. data() and
// stride() describe the memory actually handed out; c_contiguous() tells the
// layout of the array's own memory.
class HostBuffer {
public:
    explicit HostBuffer(nb::handle array, bool writable = false);
    ~HostBuffer();
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    HostBuffer(HostBuffer&& other) noexcept;

    void* data() const { return data_; }
    int ndim() const { return view_.ndim; }
    std::int64_t shape(int axis) const { return view_.shape[axis]; }
    std::int64_t stride(int axis) const { return strides_[static_cast<std::size_t>(axis)]; }
    std::size_t itemsize() const { return static_cast<std::size_t>(view_.itemsize); }
    std::uint64_t count() const;
    bool c_contiguous() const;
    bool readonly() const { return view_.readonly != 0; }
    Elem elem() const { return elem_; }
    std::vector<std::int64_t> shape() const;

    // ValueError unless `shape` and `elem` (or the NumPy `dtype`), read from
    // the array's attributes to decide how to walk it, are those of its memory.
    void require_layout(const std::vector<std::int64_t>& shape, Elem elem) const;
    void require_layout(const std::vector<std::int64_t>& shape, nb::handle dtype) const;
    // ValueError unless the memory is C-contiguous (as the array's flags said).
    void require_c_contiguous() const;
    // For a view taken read-only of memory that may be written (a kernel
    // argument checked first): an aligned copy goes back on release.
    void write_back_on_release() { write_back_ = !copy_.empty() && !readonly(); }

private:
    bool misaligned() const;
    void use_aligned_copy(bool write_back);
    // Copies every element between the array's memory and the packed copy.
    void transfer(bool to_copy);

    Py_buffer view_{};
    bool held_ = false;
    Elem elem_ = Elem::other;
    void* data_ = nullptr;
    std::vector<std::int64_t> strides_;
    bool contiguous_ = false;
    std::vector<std::uint64_t> copy_;  // 8-byte aligned storage of the packed copy
    bool write_back_ = false;
};

}  // namespace qv
