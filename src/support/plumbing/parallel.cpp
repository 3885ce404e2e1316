#include "qv/plumbing/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qv/plumbing/shared.h"

#if defined(__linux__)
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace qv {
namespace {

using ChunkFn = void (*)(void* context, std::uint64_t begin, std::uint64_t end);

// The pool is published to the other modules through a C-compatible table so
// that the whole process runs on one set of threads.
struct PoolTable {
    int version;
    unsigned (*threads)();
    void (*run)(std::uint64_t count, std::uint64_t grain, ChunkFn fn, void* context);
};

// Cores this process may run on: the affinity mask where the platform has one
// (taskset, container limits), else every core of the machine.
unsigned usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

class Pool {
public:
    Pool() {
        unsigned hw = usable_cores();
        unsigned extra = hw > 1 ? hw - 1 : 0;
        for (unsigned i = 0; i < extra; ++i) workers_.emplace_back([this] { worker_loop(); });
    }

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    void run(std::uint64_t count, std::uint64_t grain, ChunkFn fn, void* context) {
        if (count == 0) return;
        grain = std::max<std::uint64_t>(grain, 1);
        if (workers_.empty() || count <= grain || !submit_.try_lock()) {
            fn(context, 0, count);
            return;
        }
        std::lock_guard<std::mutex> submitted(submit_, std::adopt_lock);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = Job{count, grain, fn, context};
            next_.store(0);
            pending_ = workers_.size();
            ++generation_;
        }
        wake_.notify_all();
        work(job_);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    struct Job {
        std::uint64_t count = 0;
        std::uint64_t grain = 1;
        ChunkFn fn = nullptr;
        void* context = nullptr;
    };

    void work(const Job& job) {
        for (;;) {
            std::uint64_t begin = next_.fetch_add(job.grain);
            if (begin >= job.count) return;
            job.fn(job.context, begin, std::min(begin + job.grain, job.count));
        }
    }

    void worker_loop() {
        std::uint64_t seen = 0;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                job = job_;
            }
            work(job);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex submit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job job_;
    std::atomic<std::uint64_t> next_{0};
    std::size_t pending_ = 0;
    std::uint64_t generation_ = 0;
};

// The process the pool's threads belong to. A child made by fork() inherits
// the pool object but none of its threads, so it must start a pool of its own.
long current_process() {
#if defined(_WIN32)
    return 0;  // no fork
#else
    return static_cast<long>(getpid());
#endif
}

// Never destroyed: worker threads must not be joined while the process exits
// (and a forked child cannot join its parent's threads either).
Pool& local_pool() {
    static std::mutex guard;
    static Pool* pool = nullptr;
    static long owner = 0;
    std::lock_guard<std::mutex> lock(guard);
    const long process = current_process();
    if (pool == nullptr || owner != process) {
        pool = new Pool();
        owner = process;
    }
    return *pool;
}

unsigned local_threads() { return local_pool().threads(); }

void local_run(std::uint64_t count, std::uint64_t grain, ChunkFn fn, void* context) {
    local_pool().run(count, grain, fn, context);
}

const PoolTable local_table{1, &local_threads, &local_run};

const PoolTable& pool_table() {
    static const PoolTable* table =
        static_cast<const PoolTable*>(shared_pointer("quorvel.pool.v1", &local_table));
    return *table;
}

void call_chunk(void* context, std::uint64_t begin, std::uint64_t end) {
    (*static_cast<const std::function<void(std::uint64_t, std::uint64_t)>*>(context))(begin, end);
}

}  // namespace

void share_parallel_pool() { (void)pool_table(); }

unsigned parallel_threads() { return pool_table().threads(); }

void parallel_for(std::uint64_t count, std::uint64_t grain,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body) {
    pool_table().run(count, grain, &call_chunk, const_cast<void*>(static_cast<const void*>(&body)));
}

std::uint64_t balanced_grain(std::uint64_t count, std::uint64_t min_grain) {
    std::uint64_t chunks = std::uint64_t{parallel_threads()} * 4;
    return std::max<std::uint64_t>(min_grain, (count + chunks - 1) / chunks);
}

}  // namespace qv
