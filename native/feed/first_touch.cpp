/*
 * Zeroes a large block with the calling thread and a few helpers, each on its own stretch, so it
 * must run before the block holds data.
 */
#include "first_touch.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace feed {

namespace {
constexpr std::size_t bytes_per_thread = std::size_t(64) << 20;  // below this, one thread clears as fast
constexpr std::size_t max_threads = 8;
}  // namespace

void touch_in_parallel(void* data, std::size_t bytes) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({bytes / bytes_per_thread, hardware, max_threads});
    // 100 MiB gives one thread and is left untouched; 128 MiB is the first size that is split.
    if (threads < 2) return;
    char* base = static_cast<char*>(data);
    // Rounding up to 4096 bytes keeps two threads off the same page when the block starts on a
    // page boundary.
    const std::size_t step = (bytes / threads + 4095) & ~std::size_t(4095);
    std::vector<std::jthread> workers;
    for (std::size_t first = step; first < bytes; first += step)
        workers.emplace_back([=] { std::memset(base + first, 0, std::min(step, bytes - first)); });
    // The calling thread clears the first stretch; the destructor of workers then joins the others
    // before the function returns.
    std::memset(base, 0, std::min(step, bytes));
}

}  // namespace feed
