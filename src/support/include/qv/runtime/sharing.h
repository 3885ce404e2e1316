// Runner objects shared by threads. A runner that keeps buffers, an input
// binding or an execution context between calls serialises the calls that use
// them: each instance has one re-entrant lock, taken around a whole call, so
// the methods a call reaches through the instance (`self._get(...)`,
// `self.forward(...)`, overrides included) run under the same hold, and a
// second thread's call waits until the first has finished with the buffers.
//
// A thread that has to wait does so with the interpreter lock released, so
// the holder (which may itself have released it, around a network run or a
// host pass) can finish. The lock lives beside the instance, not in its
// attributes; it goes when the instance does. Each extension module keeps the
// locks of the instances its own methods are called on.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <mutex>

#include "qv/plumbing/function.h"

namespace qv::runtime {

namespace nb = nanobind;

// Holds the lock of `self` for its lifetime (taken again by the thread that
// holds it already, without waiting). An object that cannot be weakly
// referenced (no runner instance) has no lock: the call runs unguarded.
class InstanceLock {
public:
    explicit InstanceLock(nb::handle self);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    std::shared_ptr<std::recursive_mutex> mutex_;
};

// A method body that runs with the lock of its instance (argument 0) held.
FunctionBody serialised(FunctionBody body);

// A per-frame method, (self, frame) -> result, that runs with the lock of
// `self` held.
using SelfCall = std::function<nb::object(nb::handle self, nb::handle frame)>;
SelfCall serialised(SelfCall call);

}  // namespace qv::runtime
