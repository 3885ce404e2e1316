// One process-wide pool of worker threads shared by every extension module.
#pragma once

#include <cstdint>
#include <functional>

namespace qv {

// Finds the pool of the process (or publishes this module's). Call once with
// the GIL held, before the first parallel_for; starts no thread.
void share_parallel_pool();

// Number of threads that take part in parallel_for, the caller included.
unsigned parallel_threads();

// Runs body(begin, end) over [0, count) in chunks of `grain` items on all cores
// and returns when every chunk is done. The body must not throw and must not
// touch Python objects: callers release the GIL around heavy work. A call made
// while the pool is busy with another caller's work runs on the calling thread.
void parallel_for(std::uint64_t count, std::uint64_t grain,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body);

// Splits `count` items into chunks that keep every thread busy without
// making chunks smaller than `min_grain`.
std::uint64_t balanced_grain(std::uint64_t count, std::uint64_t min_grain);

}  // namespace qv
