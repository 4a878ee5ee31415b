// Forward returns per holding period, compounded from daily price changes.
#pragma once

#include <cstddef>

#include "measures.hpp"

namespace analysis {

// A read-only float64 table of `rows` x `cols` cells in any memory order:
// cell (r, c) is at base[r * row_step + c * col_step] (steps in elements).
struct StridedTable {
    const double* base = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_step = 0;
    std::ptrdiff_t col_step = 0;
    double at(std::size_t r, std::size_t c) const {
        return base[std::ptrdiff_t(r) * row_step + std::ptrdiff_t(c) * col_step];
    }
};

// Compounded return of every block of `interval` daily rows, one output row
// per block: the running product of (1 + change) down each column (a missing
// change counts as none), and each block's growth as the ratio of the running
// product at its last day to that at the previous block's last day, minus 1.
// This is the arithmetic of fillna(0), + 1, cumprod() and pct_change() on the
// block ends, so the values are those of the pandas formulation bit for bit.
// `daily.rows` must be a multiple of `interval`.
Matrix compound_blocks(const StridedTable& daily, std::size_t interval);

}  // namespace analysis
