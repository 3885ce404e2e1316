#include "qv/runtime/load_clock.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "qv/plumbing/shared.h"

namespace qv::runtime {

namespace {

// The limit is kFloorSeconds plus kSecondsPerMiB for each MiB of the
// checkpoint. Honest loads (unpickling, detection and build together, by
// TorchUpscaler and by check_torch_model) were measured at 0.05 to 0.3 s for
// checkpoints of up to 2 MB, and for the largest published networks in
// float32 (SwinIR-M 64 MiB, GRL-B 54 MiB, SwinIR-L 135 MiB, DAT 147 MiB,
// HAT-L 199 MiB, DRCT-L 231 MiB) at 0.6 to 2 s alone and up to 8.6 s on the
// machine busy with other builds and loads: at most 0.065 s per MiB. The
// floor is 20 times the small loads and the share per MiB about 4 times the
// worst busy figure (over 10 times the quiet ones), while a file of a few
// megabytes that keeps detection looping for minutes is refused within about
// 6.5 s.
constexpr double kFloorSeconds = 6.0;
constexpr double kSecondsPerMiB = 0.25;

// How often the watchdog raises its exception again until the step ends.
constexpr std::chrono::milliseconds kRepeat{75};

const char* const kExceptionKey = "quorvel.load_time_up.v1";

// A BaseException, so that `except Exception` in the code it interrupts lets
// it pass; it never leaves LoadClock::run.
PyObject* make_exception_type() {
    return PyErr_NewExceptionWithDoc("quorvel._LoadTimeUp",
                                     "Raised in a thread whose checkpoint load ran out of time.",
                                     PyExc_BaseException, nullptr);
}

}  // namespace

// What the loading thread and its watchdog share. `armed` (a step is running)
// and `done` change only with the GIL held; both sides take the mutex after
// the GIL, never before.
struct LoadClock::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool armed = false, done = false, fired = false;
    unsigned long thread = 0;  // the loading thread's identifier
    PyObject* type = nullptr;  // the exception raised in it (a new reference)
};

namespace {

// Raises the exception in the loading thread if a step is running.
void interrupt(LoadClock::Shared& shared) {
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.armed && !shared.done) {
            PyThreadState_SetAsyncExc(shared.thread, shared.type);
            shared.fired = true;
        }
    }
    PyGILState_Release(gil);
}

void watch(std::shared_ptr<LoadClock::Shared> shared, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (shared->wake.wait_until(lock, deadline, [&] { return shared->done; })) return;
    while (!shared->done) {
        lock.unlock();
        interrupt(*shared);
        lock.lock();
        shared->wake.wait_for(lock, kRepeat, [&] { return shared->done; });
    }
}

}  // namespace

double load_time_limit(std::uint64_t stored_bytes) {
    return kFloorSeconds + kSecondsPerMiB * static_cast<double>(stored_bytes) / (1024.0 * 1024.0);
}

LoadClock::LoadClock(std::uint64_t stored_bytes, nb::str name)
    : stored_bytes_(stored_bytes), name_(std::move(name)), shared_(std::make_shared<Shared>()) {
    shared_->type = shared_object(kExceptionKey, &make_exception_type);
    if (shared_->type == nullptr) throw nb::python_error();
    shared_->thread = PyThread_get_thread_ident();
    deadline_ =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(load_time_limit(stored_bytes)));
    watchdog_ = std::thread(watch, shared_, deadline_);
}

LoadClock::~LoadClock() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->done = true;
    }
    shared_->wake.notify_all();
    {
        // The watchdog may be waiting for the GIL to raise its exception.
        nb::gil_scoped_release unlocked;
        watchdog_.join();
    }
    Py_DECREF(shared_->type);
}

// Stops the watchdog's exceptions for this step and drops one it raised that
// has not fired yet, so that nothing is raised after the step. Returns
// whether the watchdog raised any.
bool LoadClock::disarm() {
    bool fired;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->armed = false;
        fired = shared_->fired;
    }
    if (fired) PyThreadState_SetAsyncExc(shared_->thread, nullptr);
    return fired;
}

nb::object LoadClock::run(const std::function<nb::object()>& step) {
    if (std::chrono::steady_clock::now() >= deadline_) refuse();
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->armed = true;
    }
    nb::object result;
    try {
        result = step();
    } catch (nb::python_error& e) {
        if (disarm() || e.matches(shared_->type)) refuse();
        throw;
    } catch (...) {
        disarm();
        throw;
    }
    // Code of the step may have swallowed the exception and gone on with
    // what it had: a step interrupted is refused whatever it returns.
    if (disarm()) refuse();
    return result;
}

void LoadClock::refuse() const {
    char limit[160];
    std::snprintf(limit, sizeof limit, "%.1f s (%.0f s plus %.2f s per MiB of its %llu bytes)",
                  load_time_limit(stored_bytes_), kFloorSeconds, kSecondsPerMiB,
                  static_cast<unsigned long long>(stored_bytes_));
    nb::str message =
        nb::str("{} took longer to load than its time limit of {}: refused").format(name_, limit);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

}  // namespace qv::runtime
