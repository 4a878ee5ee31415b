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

// The positions of `values` (no NaN) in ascending order of value, ties in
// order of appearance (a stable sort).
void ascending_order(std::span<const double> values, std::vector<uint32_t>& order);

// average_ranks from the ascending order of the values (ascending_order's).
void ranks_from_order(std::span<const double> values, std::span<const uint32_t> order, std::vector<double>& ranks);

// The average ranks within each of several disjoint subsets of `values`, read
// off the ascending order of them all in one pass: no sorting, and the same
// ranks as average_ranks of each subset.  `group[p]` is the subset of
// position p (-1 for none), `slot[p]` its index there (0, 1, ... in each
// subset); subset g's ranks are ranks[start[g] + slot], start[g] to
// start[g + 1].
struct GroupedRanks {
    std::vector<uint32_t> start;   // groups + 1 offsets
    std::vector<double> ranks;
    std::vector<uint32_t> sorted, fill;  // working space
    std::span<const double> of(std::size_t g) const {
        return {ranks.data() + start[g], start[g + 1] - start[g]};
    }
};
void grouped_ranks(std::span<const double> values, std::span<const uint32_t> order, std::span<const int32_t> group,
                   std::span<const int32_t> slot, std::size_t groups, GroupedRanks& out);

// One correlation coefficient and what its p-value needs.
struct Correlation {
    double coefficient = nan;
    // Spearman: the t statistic; Pearson: unused (the p-value follows from the
    // coefficient and the count).
    double t = nan;
    // Spearman: degrees of freedom (valid pairs - 2); Pearson: the number of pairs.
    double dof = nan;
};

// Spearman's coefficient of two vectors of average ranks of the same pairs
// (their order is the order of summation).
Correlation rank_correlation(std::span<const double> rx, std::span<const double> ry);

// Working space of RankedSample::spearman_with, reused from call to call.
struct RankScratch {
    std::vector<double> values, ranks, subset_x;
    std::vector<uint32_t> order;
    std::vector<int32_t> slot;
};

// Spearman's coefficient against many `y` for one fixed `x`: x is sorted once;
// where y is valid wherever x is, x's ranks are reused, and where it is not,
// x's ranks among the remaining pairs are read off x's order.
class RankedSample {
public:
    explicit RankedSample(std::span<const double> x);
    // Spearman's rank correlation over the pairs where neither side is NaN, as
    // scipy.stats.spearmanr(x, y, nan_policy="omit") computes it: fewer than
    // two valid pairs or a constant side give NaN.
    Correlation spearman_with(std::span<const double> y, RankScratch& scratch) const;
    // Ranks as pandas' x.rank(method="first", ascending=...) gives them (NaN
    // gets NaN, ties ranked in the order they appear); `n` is x's size.
    void first_ranks(bool ascending, std::size_t n, std::vector<double>& ranks) const;
    // Positions where x is not NaN, their values, and their ascending order (indices into these).
    const std::vector<uint32_t>& valid() const { return valid_; }
    const std::vector<double>& values() const { return values_; }
    const std::vector<uint32_t>& order() const { return order_; }

private:
    std::vector<uint32_t> valid_;  // positions where x is not NaN
    std::vector<double> values_;   // x at valid_
    std::vector<uint32_t> order_;  // indices into valid_, by ascending value (ties in order of appearance)
    std::vector<double> ranks_;    // average ranks of x over valid_
};

// Pearson's correlation of all pairs, as scipy.stats.pearsonr: a NaN anywhere,
// fewer than two pairs or a constant side give NaN.
Correlation pearson(std::span<const double> x, std::span<const double> y);

// The bin edges pandas' qcut(values, groups) computes: quantiles of the
// non-NaN values at 0, 1/groups, ..., 1 (numpy's linear interpolation).
std::vector<double> quantile_edges(std::span<const double> values, int groups);

// quantile_edges of the values 1, 2, ..., count (in any order), without
// looking at them: the first-come ranks of `count` values.
std::vector<double> rank_quantile_edges(std::size_t count, int groups);

// Whether pandas accepts the edges (it refuses repeated edges unless there
// are only two).
bool edges_usable(const std::vector<double>& edges);

// The group of each value under right-closed bins with the lowest edge
// included (qcut's assignment); -1 for NaN and values outside the edges.
void assign_bins(std::span<const double> values, const std::vector<double>& edges, std::vector<int32_t>& groups);

}  // namespace analysis
