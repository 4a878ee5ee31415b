// Independent pieces of pure C++ work shared among threads.  Nothing here may
// touch an interpreter object: callers run it with the GIL released.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace analysis {

// Processors this process may run on (its affinity mask where the system tells it).
inline std::size_t usable_processors() {
#if defined(__linux__)
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) return std::size_t(std::max(1, CPU_COUNT(&mask)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads worth starting for `items` pieces of work when each thread should get
// at least `items_per_worker` of them; never more than the usable processors.
inline std::size_t worker_count(std::size_t items, std::size_t items_per_worker) {
    std::size_t wanted = std::max<std::size_t>(1, items / std::max<std::size_t>(1, items_per_worker));
    return std::min(wanted, usable_processors());
}

// Call body(item, worker) once for every item in [0, count), on up to `workers`
// threads (the calling one included); `worker` < workers tells a thread's own
// scratch space.  Items are handed out one at a time, so uneven items balance.
// The first exception a body throws is rethrown here once every thread ended;
// items not yet started are then skipped.  When no further thread can be
// started, the ones running do all the work.
template <class Body>
void parallel_for(std::size_t count, std::size_t workers, Body&& body) {
    if (workers <= 1 || count <= 1) {
        for (std::size_t item = 0; item < count; ++item) body(item, std::size_t(0));
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&](std::size_t worker) {
        try {
            for (;;) {
                if (failed.load(std::memory_order_relaxed)) return;
                std::size_t item = next.fetch_add(1, std::memory_order_relaxed);
                if (item >= count) return;
                body(item, worker);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers - 1);
        for (std::size_t worker = 1; worker < workers; ++worker) threads.emplace_back(work, worker);
    } catch (...) {
        // No more threads: the ones already running (and this one) share the items.
    }
    work(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// A piece of pure C++ work run on a thread of its own from construction, so
// that it overlaps what the caller does next (interpreter calls included);
// get() waits for its result and rethrows what it threw.  Destruction waits
// for it too, so whatever it reads must outlive this object (declare it after
// its inputs).  When no thread can be started, get() does the work itself.
template <class Result>
class Background {
public:
    template <class Work>
    explicit Background(Work work) : work_(std::move(work)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            // No thread: the work is done by get().
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }

    Result get() {
        if (thread_.joinable()) {
            thread_.join();
        } else if (!result_ && !failure_) {
            run();
        }
        if (failure_) std::rethrow_exception(failure_);
        return std::move(*result_);
    }

private:
    void run() {
        try {
            result_.emplace(work_());
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    std::function<Result()> work_;
    std::optional<Result> result_;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace analysis
