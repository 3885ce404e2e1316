#include "qv/runtime/device.h"

#include "qv/arrays.h"

namespace qv::runtime {

nb::object cuda_namespace() {
    if (device_mode()) return nb::module_::import_("cupy.cuda");
    return nb::module_::import_("quorvel._platform.cuda");
}

nb::object cuda_device(nb::handle ordinal) { return cuda_namespace().attr("Device")(ordinal); }

nb::object cuda_stream() { return cuda_namespace().attr("Stream")(); }

std::uintptr_t stream_handle(nb::handle stream) { return nb::cast<std::uintptr_t>(stream.attr("ptr")); }

DeviceScope::DeviceScope(nb::handle ordinal) : device_(cuda_device(ordinal)) { device_.attr("__enter__")(); }

DeviceScope::~DeviceScope() {
    // Leaving must not throw out of a destructor; an error while restoring the
    // previous device is reported as unraisable instead.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    nb::handle none = nb::none();
    PyObject* result =
        PyObject_CallMethod(device_.ptr(), "__exit__", "OOO", none.ptr(), none.ptr(), none.ptr());
    if (result == nullptr)
        PyErr_WriteUnraisable(device_.ptr());
    else
        Py_DECREF(result);
    if (type != nullptr) PyErr_Restore(type, value, traceback);
}

}  // namespace qv::runtime
