#pragma once
// Output tables with one independent line per stock: large ones are split
// over a few threads, each filling a contiguous range of stocks (memory
// bandwidth, not arithmetic, bounds the work). Every stock is filled by the
// same code whatever the split, so the result does not depend on it.

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace panel {

inline constexpr int64_t cells_per_thread = 32'000;  // below this a second thread costs more than it saves
inline constexpr int64_t max_threads = 8;

// Calls fill_range(first, last) over [0, stocks) in ranges, on up to
// max_threads threads (this one among them) when the table has `cells` cells.
template <class FillRange>
void for_stocks_on_threads(int64_t stocks, int64_t cells, const FillRange& fill_range) {
    const int64_t threads = std::clamp<int64_t>(
        std::min<int64_t>(cells / cells_per_thread, std::thread::hardware_concurrency()), 1, max_threads);
    if (threads == 1 || stocks < 2) {
        fill_range(int64_t(0), stocks);
        return;
    }
    std::vector<std::jthread> workers;
    const int64_t step = (stocks + threads - 1) / threads;
    for (int64_t first = step; first < stocks; first += step)
        workers.emplace_back([&fill_range, first, last = std::min(stocks, first + step)] { fill_range(first, last); });
    fill_range(int64_t(0), std::min(stocks, step));
}

}  // namespace panel
