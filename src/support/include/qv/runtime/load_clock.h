// A limit on the time of loading a checkpoint: reading its objects, spandrel's
// detection of the architecture from its keys and the build of the network.
// Detection runs plain Python sized by what the keys name (thousands of keys,
// each scanned once per layer), so no count of bytes bounds its time; the
// limit is enforced from outside that code, by a watchdog thread that
// interrupts the loading thread once the time is up. The time counted is the
// processor time of the loading thread (on Linux; wall-clock time elsewhere),
// so a machine busy with other work slows a load without bringing it nearer
// its limit.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace qv::runtime {

namespace nb = nanobind;

// The seconds of processor time a checkpoint of `stored_bytes` may take to
// load: a floor plus a share per MiB of its bytes.
double load_time_limit(std::uint64_t stored_bytes);

// One load of one checkpoint on the calling thread, timed from construction
// for load_time_limit(stored_bytes) seconds of the thread's processor time. Steps of the load run through
// run(); once the time is up while a step runs, the watchdog raises a private exception in this thread (again
// every few tens of milliseconds, in case code of the step swallows it), and run() turns whatever leaves the
// step into ValueError naming the checkpoint (`name`, a checkpoint_name) and the limit. Outside run() nothing
// is raised, so work between steps (a dispatch mode entered or left) is never cut in half. Construct, run and
// destroy on one thread, with the GIL held.
class LoadClock {
public:
    LoadClock(std::uint64_t stored_bytes, nb::str name);
    ~LoadClock();
    LoadClock(const LoadClock&) = delete;
    LoadClock& operator=(const LoadClock&) = delete;

    // Runs `step` within the limit and returns what it returns; its own
    // errors pass through while the time is not up.
    nb::object run(const std::function<nb::object()>& step);

    // Called by a pass of the package's own C++ code inside a step, which the
    // watchdog cannot interrupt, after each `work` units of it (one unit: a
    // few tens of nanoseconds, such as one object skipped). Every few thousand
    // units it refuses the load as run() does once the time is up, and lets
    // other threads run (releases the GIL briefly) when the pass has held it
    // for a switch interval, as the interpreter does for Python code.
    void pace(std::size_t work = 1);

    struct Shared;

private:
    [[noreturn]] void refuse() const;
    bool disarm();

    std::uint64_t stored_bytes_;
    nb::str name_;
    std::shared_ptr<Shared> shared_;
    std::thread watchdog_;
    std::size_t work_ = 0;  // units of work since the last look at the clocks
    std::chrono::steady_clock::time_point held_since_ = std::chrono::steady_clock::now();
};

}  // namespace qv::runtime
