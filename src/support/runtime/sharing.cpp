#include "qv/runtime/sharing.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace qv::runtime {

namespace {

// The lock of one instance and a weak reference telling whether that instance
// is still alive (its address may be reused by another object after it goes).
struct Entry {
    nb::object instance;  // a weak reference
    std::shared_ptr<std::recursive_mutex> mutex;
};

// Locks by instance address. Used with the interpreter lock held only. Never
// destroyed: its weak references must not be released after the interpreter
// has finished.
class Registry {
public:
    std::shared_ptr<std::recursive_mutex> lock_of(nb::handle self) {
        auto found = entries_.find(self.ptr());
        if (found != entries_.end() && alive(found->second, self)) return found->second.mutex;
        PyObject* reference = PyWeakref_NewRef(self.ptr(), nullptr);
        if (reference == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            return nullptr;
        }
        if (found == entries_.end()) forget_gone();
        auto mutex = std::make_shared<std::recursive_mutex>();
        entries_[self.ptr()] = Entry{nb::steal(reference), mutex};
        return mutex;
    }

private:
    static bool alive(const Entry& entry, nb::handle self) {
        return PyWeakref_GetObject(entry.instance.ptr()) == self.ptr();
    }

    static bool gone(const Entry& entry) { return PyWeakref_GetObject(entry.instance.ptr()) == Py_None; }

    // Drops the entries of instances that have gone, once the table has
    // doubled since the last time, so it stays within twice the live count.
    void forget_gone() {
        if (entries_.size() < sweep_at_) return;
        for (auto it = entries_.begin(); it != entries_.end();)
            it = gone(it->second) ? entries_.erase(it) : std::next(it);
        sweep_at_ = std::max<std::size_t>(kFirstSweep, 2 * entries_.size());
    }

    static constexpr std::size_t kFirstSweep = 64;
    std::unordered_map<PyObject*, Entry> entries_;
    std::size_t sweep_at_ = kFirstSweep;
};

Registry& registry() {
    static Registry* locks = new Registry();
    return *locks;
}

}  // namespace

InstanceLock::InstanceLock(nb::handle self) : mutex_(registry().lock_of(self)) {
    if (!mutex_ || mutex_->try_lock()) return;
    nb::gil_scoped_release waiting;
    mutex_->lock();
}

InstanceLock::~InstanceLock() {
    if (mutex_) mutex_->unlock();
}

FunctionBody serialised(FunctionBody body) {
    return [body = std::move(body)](CallArgs& a) {
        InstanceLock held(a[0]);
        return body(a);
    };
}

SelfCall serialised(SelfCall call) {
    return [call = std::move(call)](nb::handle self, nb::handle frame) {
        InstanceLock held(self);
        return call(self, frame);
    };
}

}  // namespace qv::runtime
