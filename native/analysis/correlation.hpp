// Autocorrelation of the factor's cross-section across sampled dates.
#pragma once

#include <cstddef>
#include <vector>

#include "measures.hpp"

namespace analysis {

// Pearson correlation of every pair of dates (rows of `raw`) over the stocks
// finite on both, as pandas' DataFrame.corr computes it on the transposed
// table; then element k of the result is the mean of the k-th diagonal
// (dates k apart) over the pairs that have a correlation, NaN only when none
// has: one date without a usable cross-section leaves the other pairs' mean.
// At most `max_workers` threads share the work (0: as many as there are processors).
std::vector<double> diagonal_correlation_means(const Matrix& raw, std::size_t max_workers = 0);

}  // namespace analysis
