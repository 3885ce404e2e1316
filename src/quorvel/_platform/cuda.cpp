// Stand-in for CuPy's `cupy.cuda` device and stream objects where no CUDA
// device is usable (host mode). Host mode has one "device", ordinal 0, and
// runs everything synchronously on the CPU, so a stream is only a handle:
// `synchronize()` returns at once.
#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "qv/plumbing/classes.h"
#include "qv/plumbing/module.h"

namespace nb = nanobind;

namespace {

// The one host device is always current; entering another ordinal fails.
constexpr long long kHostDevice = 0;

std::uintptr_t next_stream_handle() {
    static std::atomic<std::uintptr_t> counter{0};
    return ++counter;
}

long long ordinal_of(nb::handle device) {
    if (device.is_none()) return kHostDevice;
    if (!PyLong_Check(device.ptr()))
        qv::raise_type_error("device ordinal must be an integer, not " + qv::tp_name_of(device));
    return nb::cast<long long>(device);
}

void require_available(nb::handle self) {
    long long id = nb::cast<long long>(self.attr("id"));
    if (id != kHostDevice)
        qv::raise_runtime_error("CUDA device " + std::to_string(id) +
                                " is not available (host mode has device 0 only)");
}

nb::object make_device_class(nb::module_& m) {
    qv::ClassBuilder cls(m, "Device");
    cls.method(qv::method_info("__init__", {qv::param_none("device")}), [](qv::CallArgs& a) {
        nb::setattr(a[0], "id", nb::int_(ordinal_of(a[1])));
        return nb::none();
    });
    cls.method(qv::method_info("__enter__", {}), [](qv::CallArgs& a) {
        require_available(a[0]);
        return nb::borrow(a[0]);
    });
    cls.method(qv::method_info("__exit__", {qv::param("exc_type"), qv::param("exc"), qv::param("tb")}),
               [](qv::CallArgs&) { return nb::none(); });
    cls.method(qv::method_info("use", {}), [](qv::CallArgs& a) {
        require_available(a[0]);
        return nb::none();
    });
    cls.method(qv::method_info("synchronize", {}), [](qv::CallArgs&) { return nb::none(); });
    cls.method(qv::method_info("__repr__", {}), [](qv::CallArgs& a) {
        return nb::str(("<CUDA Device " + qv::str_of(a[0].attr("id")) + ">").c_str());
    });
    return cls.build();
}

nb::object make_stream_class(nb::module_& m) {
    qv::ClassBuilder cls(m, "Stream");
    cls.method(qv::method_info("__init__", {qv::param("null", false), qv::param("non_blocking", false)}),
               [](qv::CallArgs& a) {
                   bool null = qv::truth(a[1]);
                   nb::setattr(a[0], "ptr", nb::int_(null ? std::uintptr_t{0} : next_stream_handle()));
                   nb::setattr(a[0], "non_blocking", nb::bool_(qv::truth(a[2])));
                   return nb::none();
               });
    // Host work has finished when the call that issued it returns.
    cls.method(qv::method_info("synchronize", {}), [](qv::CallArgs&) { return nb::none(); });
    cls.method(qv::method_info("__repr__", {}), [](qv::CallArgs& a) {
        return nb::str(("<host stream " + qv::str_of(a[0].attr("ptr")) + ">").c_str());
    });
    return cls.build();
}

}  // namespace

QV_MODULE(cuda, m) {
    qv::init_module(m);
    m.attr("Device") = make_device_class(m);
    m.attr("Stream") = make_stream_class(m);
    qv::def(m, {"get_device_id", "", nullptr, {}, {}}, [](qv::CallArgs&) { return nb::int_(kHostDevice); });
}
