#include "returns.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "parallel.hpp"

namespace analysis {

double round_significant(double growth) {
    // The powers of ten a double holds exactly: scaling by them, rounding to
    // an integer and scaling back gives the double nearest the decimal.
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr int kept = 12;
    if (!std::isfinite(growth) || growth == 0) return growth;
    int places = kept - 1 - int(std::floor(std::log10(std::fabs(growth))));  // decimal places kept
    if (places >= 0 && places <= 22) return std::nearbyint(growth * powers[places]) / powers[places];
    if (places < 0 && places >= -22) return std::nearbyint(growth / powers[-places]) * powers[-places];
    return growth;  // far outside the range of any growth
}

void close_blocks(const StridedTable& closes, double* out) {
    std::size_t blocks = closes.rows > 0 ? closes.rows - 1 : 0;
    for (std::size_t c = 0; c < closes.cols; ++c) {
        double* column = out + c * blocks;
        for (std::size_t block = 0; block < blocks; ++block)
            column[block] = close_return(closes.at(block, c), closes.at(block + 1, c));
    }
}

void compound_blocks(const StridedTable& daily, std::size_t interval, double* out) {
    std::size_t blocks = daily.rows / interval;
    for (std::size_t c = 0; c < daily.cols; ++c) {
        double* column = out + c * blocks;
        double growth = 1.0, previous_end = 1.0;
        for (std::size_t block = 0, r = 0; block < blocks; ++block) {
            for (std::size_t last = r + interval; r < last; ++r) {
                double change = daily.at(r, c);
                growth *= std::isnan(change) ? 1.0 : change + 1.0;
            }
            // The first block has no predecessor: its growth since the start.
            column[block] = round_significant(block == 0 ? growth : growth / previous_end) - 1.0;
            previous_end = growth;
        }
    }
}

FiniteRange finite_range(const StridedTable& table) {
    double lowest = INFINITY, highest = -INFINITY;
    bool positive_infinity = false, negative_infinity = false;
    // One line of cells `step` apart; branch-free so that it vectorises.
    auto scan = [&](const double* cells, std::size_t n, std::ptrdiff_t step) {
        double lo = INFINITY, hi = -INFINITY;
        bool pos = false, neg = false;
        auto visit = [&](double v) {
            bool finite = v - v == 0;  // false for NaN and both infinities
            lo = finite && v < lo ? v : lo;
            hi = finite && v > hi ? v : hi;
            pos |= v == INFINITY;
            neg |= v == -INFINITY;
        };
        if (step == 1) {
            for (std::size_t k = 0; k < n; ++k) visit(cells[k]);
        } else {
            for (std::size_t k = 0; k < n; ++k) visit(cells[std::ptrdiff_t(k) * step]);
        }
        lowest = std::min(lowest, lo);
        highest = std::max(highest, hi);
        positive_infinity |= pos;
        negative_infinity |= neg;
    };
    // Lines along the dimension whose cells lie closest together.
    if (std::abs(table.row_step) <= std::abs(table.col_step)) {
        for (std::size_t c = 0; c < table.cols; ++c)
            scan(table.base + std::ptrdiff_t(c) * table.col_step, table.rows, table.row_step);
    } else {
        for (std::size_t r = 0; r < table.rows; ++r)
            scan(table.base + std::ptrdiff_t(r) * table.row_step, table.cols, table.col_step);
    }
    FiniteRange range;
    if (lowest <= highest) {  // some finite value was seen
        range.lowest = lowest;
        range.highest = highest;
    }
    range.positive_infinity = positive_infinity;
    range.negative_infinity = negative_infinity;
    return range;
}

bool has_infinity(const StridedTable& table) {
    // Lines along the dimension whose cells lie closest together, a block of them per item.
    bool by_column = std::abs(table.row_step) <= std::abs(table.col_step);
    std::size_t lines = by_column ? table.cols : table.rows, length = by_column ? table.rows : table.cols;
    std::ptrdiff_t line_step = by_column ? table.col_step : table.row_step;
    std::ptrdiff_t cell_step = by_column ? table.row_step : table.col_step;
    constexpr std::size_t block = 16;
    std::size_t blocks = (lines + block - 1) / block;
    std::atomic<bool> found{false};
    parallel_for(blocks, worker_count(blocks * length, std::size_t(1) << 20), [&](std::size_t b, std::size_t) {
        if (found.load(std::memory_order_relaxed)) return;
        bool infinite = false;
        for (std::size_t line = b * block; line < std::min(lines, (b + 1) * block); ++line) {
            const double* cells = table.base + std::ptrdiff_t(line) * line_step;
            for (std::size_t k = 0; k < length; ++k) infinite |= std::isinf(cells[std::ptrdiff_t(k) * cell_step]);
        }
        if (infinite) found.store(true, std::memory_order_relaxed);
    });
    return found.load();
}

}  // namespace analysis
