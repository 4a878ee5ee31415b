// Placing a new large table in memory on several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace feed {

// Writes zeros over a freshly allocated table on a few threads, from its
// start on, while the caller goes on.  A new table has no pages yet: the
// first write to each page makes the kernel find and clear one, which on a
// table of a gigabyte costs more than filling it, and on one thread more
// than reading the data that fills it.  A writer asks `wait_until` before
// it writes a part; the destructor waits for every thread.  Small tables are
// left alone (every part counts as placed).
class PagePlacer {
public:
    PagePlacer(void* data, std::size_t bytes);
    ~PagePlacer();
    PagePlacer(const PagePlacer&) = delete;
    PagePlacer& operator=(const PagePlacer&) = delete;

    // Blocks until the first `bytes` bytes of the table are placed.
    void wait_until(std::size_t bytes) const;
    // Blocks until every page is placed and the threads are gone.
    void finish();

private:
    void place();

    char* base_;
    std::size_t bytes_;
    std::size_t parts_ = 0;                      // parts of `part_bytes` each, the last one shorter
    std::atomic<std::size_t> next_{0};           // the next part a thread takes
    std::unique_ptr<std::atomic<bool>[]> done_;  // per part: placed
    std::vector<std::jthread> threads_;
};

// Places every page of a table before returning.
void touch_in_parallel(void* data, std::size_t bytes);

}  // namespace feed
