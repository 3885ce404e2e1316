#include "qv/runtime/load_clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "qv/plumbing/shared.h"

#if defined(__linux__)
#include <pthread.h>
#include <time.h>
#endif

namespace qv::runtime {

namespace {

// The limit is kFloorSeconds plus kSecondsPerMiB for each MiB of the
// checkpoint, in processor time of the loading thread. Honest loads
// (unpickling, detection and build together) of spandrel's networks at their
// published configurations were measured on a machine of 8 cores running over
// 20 processes at once, where a load took two to three times its processor
// time on the clock: GRL-T in float16 (2.5 MiB, whose masks and tables take
// 95 MB whatever its width) used 1.3 s, ATD-light in float16 (2.2 MiB) 0.9 s,
// HAT-L in float16 (80 MiB) 11 s, DRCT-L in bfloat16 (131 MiB) 11 s and ATD in
// float16 (39 MiB, the most per MiB) 7.7 s for spandrel's own load, and
// TorchUpscaler's loads add at most a third to spandrel's: at most 0.26 s per
// MiB. The floor is about 4 times the slowest small load and the share per
// MiB about 4 times the worst figure per MiB, while a file of a few megabytes
// that keeps detection looping for minutes is refused after about 7 s.
constexpr double kFloorSeconds = 5.0;
constexpr double kSecondsPerMiB = 1.0;

// How often the watchdog raises its exception again until the step ends.
constexpr std::chrono::milliseconds kRepeat{75};

// A pass of the package's own paced by pace() looks at the clocks after this
// many units of work (about a tenth of a millisecond), and lets other threads
// run once it has held the GIL for kHoldAtMost, the interpreter's own switch
// interval.
constexpr std::size_t kWorkBetweenLooks = 4096;
constexpr std::chrono::milliseconds kHoldAtMost{5};

const char* const kExceptionKey = "quorvel.load_time_up.v1";

// A BaseException, so that `except Exception` in the code it interrupts lets
// it pass; it never leaves LoadClock::run.
PyObject* make_exception_type() {
    return PyErr_NewExceptionWithDoc("quorvel._LoadTimeUp",
                                     "Raised in a thread whose checkpoint load ran out of time.",
                                     PyExc_BaseException, nullptr);
}

// The seconds of processor time the thread that made it has used since, read
// from any thread while that thread lives; wall-clock seconds where threads
// have no clock of their own.
class ThreadClock {
public:
    ThreadClock() : start_(now()) {}
    double seconds() const { return now() - start_; }

private:
#if defined(__linux__)
    double now() const {
        timespec t{};
        if (!valid_ || clock_gettime(clock_, &t) != 0) return wall();
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }
    clockid_t clock_{};
    bool valid_ = pthread_getcpuclockid(pthread_self(), &clock_) == 0;
#else
    double now() const { return wall(); }
#endif
    static double wall() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double start_;
};

}  // namespace

// What the loading thread and its watchdog share. `armed` (a step is running)
// and `done` change only with the GIL held; both sides take the mutex after
// the GIL, never before.
struct LoadClock::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool armed = false, done = false, fired = false;
    unsigned long thread = 0;  // the loading thread's identifier
    ThreadClock clock;         // the loading thread's processor time
    double limit = 0;          // the seconds of it the load may take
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

// Sleeps until the loading thread has used its time, then interrupts it until
// the load ends. A thread's processor time grows no faster than wall-clock
// time, so sleeping for the time it has left never oversleeps its limit.
void watch(std::shared_ptr<LoadClock::Shared> shared) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (double left = shared->limit - shared->clock.seconds(); left > 0;
         left = shared->limit - shared->clock.seconds()) {
        const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(left));
        if (shared->wake.wait_for(lock, wait, [&] { return shared->done; })) return;
    }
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
    shared_->limit = load_time_limit(stored_bytes);
    watchdog_ = std::thread(watch, shared_);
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
    if (shared_->clock.seconds() >= shared_->limit) refuse();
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

void LoadClock::pace(std::size_t work) {
    work_ += work;
    if (work_ < kWorkBetweenLooks) return;
    work_ = 0;
    if (shared_->clock.seconds() >= shared_->limit) refuse();
    const auto now = std::chrono::steady_clock::now();
    if (now - held_since_ < kHoldAtMost) return;
    {
        // A thread waiting for the GIL has asked for it by now: releasing it
        // hands it over before this thread takes it back.
        nb::gil_scoped_release unlocked;
    }
    held_since_ = std::chrono::steady_clock::now();
}

void LoadClock::refuse() const {
    char limit[160];
    std::snprintf(limit, sizeof limit,
                  "%.1f s of processor time (%.0f s plus %.2f s per MiB of its %llu bytes)",
                  load_time_limit(stored_bytes_), kFloorSeconds, kSecondsPerMiB,
                  static_cast<unsigned long long>(stored_bytes_));
    nb::str message =
        nb::str("{} took longer to load than its time limit of {}: refused").format(name_, limit);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

}  // namespace qv::runtime
