// A read-only view of the bytes of any object with the buffer protocol
// (bytes, bytearray, memoryview, NumPy arrays), held while the view lives.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace qv {

namespace nb = nanobind;

class ByteView {
public:
    explicit ByteView(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace qv
