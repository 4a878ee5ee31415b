// Numeric kernels of the factor analysis: sums, means, ranks, correlation
// coefficients, quantile cuts and medians over plain double arrays.
//
// Every kernel reproduces the arithmetic of the numpy / pandas / scipy
// operation it stands for (summation order included where it changes the
// last bits), so that the native analysis and a pandas transcription agree
// to rounding.  Nothing here includes interpreter headers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace analysis {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// numpy's pairwise summation of a contiguous float64 array (np.sum).
double pairwise_sum(const double* values, std::size_t n);

// Sum with NaN counted as 0 (pandas' skipna sum), in numpy's pairwise order.
double nan_sum(std::span<const double> values);

// pandas' Series.mean(): NaN skipped; NaN when nothing is left.
double nan_mean(std::span<const double> values);

// pandas' Series.std() (ddof = 1, NaN skipped); NaN with fewer than two values.
double nan_std(std::span<const double> values);

// numpy's mean of a list (NaN propagates).
double plain_mean(std::span<const double> values);

// pandas' median of one group (NaN skipped): the middle value, or the mean of
// the two middle values.  `scratch` is reordered.
double median_of(std::vector<double>& scratch);

// Ranks 1..n as scipy's rankdata(method="average") gives them.
void average_ranks(std::span<const double> values, std::vector<double>& ranks);

// Ranks as pandas' rank(method="first", ascending=...): NaN gets NaN, ties are
// ranked in the order they appear.
void first_ranks(std::span<const double> values, bool ascending, std::vector<double>& ranks);

// One correlation coefficient and what its p-value needs.
struct Correlation {
    double coefficient = nan;
    // Spearman: the t statistic; Pearson: unused (the p-value follows from the
    // coefficient and the count).
    double t = nan;
    // Spearman: degrees of freedom (valid pairs - 2); Pearson: the number of pairs.
    double dof = nan;
};

// Spearman's rank correlation over the pairs where neither side is NaN, as
// scipy.stats.spearmanr(x, y, nan_policy="omit") computes it.  Fewer than two
// valid pairs or a constant side give NaN.
Correlation spearman(std::span<const double> x, std::span<const double> y);

// Spearman's coefficient against many `y` for one fixed `x`: the ranks of x
// are computed once and reused whenever y is valid wherever x is.
class RankedSample {
public:
    explicit RankedSample(std::span<const double> x);
    // The same as spearman(x, y).
    Correlation spearman_with(std::span<const double> y) const;

private:
    std::span<const double> x_;
    std::vector<uint32_t> valid_;  // positions where x is not NaN
    std::vector<double> ranks_;    // average ranks of x over valid_
};

// Pearson's correlation of all pairs, as scipy.stats.pearsonr: a NaN anywhere,
// fewer than two pairs or a constant side give NaN.
Correlation pearson(std::span<const double> x, std::span<const double> y);

// The bin edges pandas' qcut(values, groups) computes: quantiles of the
// non-NaN values at 0, 1/groups, ..., 1 (numpy's linear interpolation).
std::vector<double> quantile_edges(std::span<const double> values, int groups);

// Whether pandas accepts the edges (it refuses repeated edges unless there
// are only two).
bool edges_usable(const std::vector<double>& edges);

// The group of each value under right-closed bins with the lowest edge
// included (qcut's assignment); -1 for NaN and values outside the edges.
void assign_bins(std::span<const double> values, const std::vector<double>& edges, std::vector<int32_t>& groups);

}  // namespace analysis
