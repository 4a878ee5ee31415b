// The measures of one factor analysis, computed from arrays prepared once per
// call: information coefficients (overall, per industry, per market-cap
// bucket, per horizon), factor-weighted and quantile returns, quantile
// turnover and the medians of the raw values by industry and market cap.
//
// Stocks are identified by their column position in the sampled factor table
// (the "universe"); every date's values are aligned to those positions once,
// so the measures pair each processed value with the return of the same stock.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "frame/uninitialized.hpp"
#include "kernels.hpp"

namespace analysis {

// A row-major matrix of doubles: its own cells, or read-only cells it
// borrows from an array its owner keeps alive (an input read in place).
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double, frame::UninitializedAllocator<double>> cells;
    const double* borrowed = nullptr;  // when set, the cells read (and `cells` is empty)
    const double* data() const { return borrowed ? borrowed : cells.data(); }
    double at(std::size_t r, std::size_t c) const { return data()[r * cols + c]; }
    double& at(std::size_t r, std::size_t c) { return cells[r * cols + c]; }
    void resize(std::size_t r, std::size_t c, double fill) {
        rows = r;
        cols = c;
        borrowed = nullptr;
        cells.assign(r * c, fill);
    }
    // r x c cells, each to be written before it is read.
    void resize_for_overwrite(std::size_t r, std::size_t c) {
        rows = r;
        cols = c;
        borrowed = nullptr;
        cells.clear();
        cells.resize(r * c);
    }
    // Read `r` x `c` row-major cells at `base` in place.
    static Matrix borrow(const double* base, std::size_t r, std::size_t c) {
        Matrix m;
        m.rows = r;
        m.cols = c;
        m.borrowed = base;
        return m;
    }
};

// Stock positions with one group label each (industry or market-cap bucket).
struct GroupTags {
    std::vector<int32_t> stock;
    std::vector<int32_t> group;
};

// What the loop over sampled dates collects for one date.
struct DateSample {
    GroupTags industry;                // stocks with an industry label
    GroupTags market_cap;              // stocks in a market-cap bucket
    std::vector<int32_t> stock;        // stocks of the processed values, in their order
    std::vector<double> processed;     // processed (neutralized) factor values
};

struct AnalysisInput {
    const Matrix* raw = nullptr;       // sampled raw values: dates x universe
    const Matrix* returns = nullptr;   // period returns: rows x universe (rows >= dates)
    // The closes at the block boundaries, (returns->rows + 1) x universe, when
    // the data source answers prices: longer horizons are then ratios of
    // closes too; without them they compound the period returns.
    const Matrix* closes = nullptr;
    std::vector<DateSample> dates;
    int industries = 0;                // number of industry labels seen
    int quantiles = 5;
    bool rank_ic = true;
    bool ascending = true;
    // Where to record each stock's quantile group on every date (dates x universe, row-major, -1 for
    // none), or nullptr.
    int32_t* quantile_group = nullptr;
};

inline constexpr int market_cap_buckets = 5;
inline constexpr int max_decay_rows = 20;  // decay uses at most 20 compounded rows: lags 1..19

struct AnalysisOutput {
    Matrix industry_median;            // industries x dates
    Matrix market_cap_median;          // buckets x dates
    std::vector<Correlation> ic;       // one per date
    Matrix industry_ic;                // industries x dates
    Matrix market_cap_ic;              // buckets x dates
    std::vector<double> weighted_return;
    Matrix quantile_return;            // quantiles x dates
    Matrix quantile_turnover;          // quantiles x (dates - 1)
    std::vector<double> decay;         // mean IC of lags 1, 2, ... over the dates with one (as many lags as were reached)
};

// Whether pandas can cut `count` distinct ranks into `quantiles` groups.
bool quantile_cut_possible(std::size_t count, int quantiles);

// Compute every per-date measure and the IC decay. Touches no interpreter object.
AnalysisOutput compute_measures(const AnalysisInput& input);

}  // namespace analysis
