// Whole-table passes over float64 tables in any memory order: the forward
// returns per holding period, as ratios of closes or compounded from daily
// price changes, and the range of the finite values of a table.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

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
    // Whether the cells are row-major and contiguous (a Matrix can read them in place).
    bool row_major_contiguous() const { return col_step == 1 && row_step == std::ptrdiff_t(cols); }
    // The table as a Matrix: read in place when it is row-major and contiguous
    // (the caller keeps it alive as long as the Matrix), else a copy.
    Matrix row_major_view() const { return row_major_contiguous() ? Matrix::borrow(base, rows, cols) : row_major(); }
    // Copy into a row-major Matrix, column c of the output from column
    // source_column[c] of this table (all columns in order when empty); in
    // tiles, so a table in column order is read without a cache miss per cell.
    Matrix row_major(const std::vector<std::size_t>& source_column = {}) const {
        std::size_t out_cols = source_column.empty() ? cols : source_column.size();
        Matrix out;
        out.rows = rows;
        out.cols = out_cols;
        out.cells.resize(rows * out_cols);  // every cell written below
        constexpr std::size_t tile = 64;
        for (std::size_t r0 = 0; r0 < rows; r0 += tile)
            for (std::size_t c0 = 0; c0 < out_cols; c0 += tile) {
                std::size_t r1 = std::min(rows, r0 + tile), c1 = std::min(out_cols, c0 + tile);
                for (std::size_t c = c0; c < c1; ++c) {
                    std::size_t from = source_column.empty() ? c : source_column[c];
                    for (std::size_t r = r0; r < r1; ++r) out.cells[r * out_cols + c] = at(r, from);
                }
            }
        return out;
    }
    // Visit every cell in memory order (the order of the visits is not the table's).
    template <class F>
    void for_each_cell(F&& visit) const {
        if (std::abs(row_step) >= std::abs(col_step)) {
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c) visit(at(r, c));
        } else {
            for (std::size_t c = 0; c < cols; ++c)
                for (std::size_t r = 0; r < rows; ++r) visit(at(r, c));
        }
    }
};

// `growth` rounded to 12 significant digits (the nearest double to the
// decimal rounding).  A product of many daily factors carries rounding noise
// in its last bits: a price that moves and comes back compounds to
// 1 +- 2.2e-16, which a rank correlation would read as a rise or a fall.
// Rounding first makes such a growth exactly 1, and its return exactly 0.
// NaN, the infinities and 0 are returned as they are.
double round_significant(double growth);

// Compounded return of every block of `interval` daily rows, one output row
// per block: the running product of (1 + change) down each column (a missing
// change counts as none), and each block's growth as the ratio of the running
// product at its last day to that at the previous block's last day, rounded
// (round_significant), minus 1.  This is the arithmetic of fillna(0), + 1,
// cumprod() and pct_change() on the block ends, with the growth rounded before
// 1 is subtracted.  `daily.rows` must be a multiple of `interval`; `out`
// receives daily.rows / interval rows of daily.cols cells, column after column
// (cell (block, c) at out[c * blocks + block]).
void compound_blocks(const StridedTable& daily, std::size_t interval, double* out);

// The return between two closes: to / from - 1, exact to the last bit of the
// ratio (a close that comes back gives exactly 0).  Without either close
// (a stock without any price) the return is 0: no change, as a missing daily
// change counts.
inline double close_return(double from, double to) {
    return std::isnan(from) || std::isnan(to) ? 0.0 : to / from - 1.0;
}

// The return of every block from the closes at the block boundaries: row 0 of
// `closes` the close before the first block, row b + 1 that of block b's last
// day; `out` as for compound_blocks, closes.rows - 1 blocks.
void close_blocks(const StridedTable& closes, double* out);

// The smallest and largest finite value of a table, and which infinities it holds.
struct FiniteRange {
    double lowest = nan;   // NaN when the table has no finite value
    double highest = nan;
    bool positive_infinity = false;
    bool negative_infinity = false;
};
FiniteRange finite_range(const StridedTable& table);

// Whether the table holds an infinity of either sign (its lines read on several threads).
bool has_infinity(const StridedTable& table);

}  // namespace analysis
