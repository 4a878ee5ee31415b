/*
 * Turns a dates x stocks matrix of raw values, with returns and group numbers, into statistics by
 * group, date and industry. A first parallel pass treats each date alone, writing only that date's
 * output entries, partial sums and rank row, so its threads share no cell they write. A second
 * pass correlates neighbouring rank rows and therefore needs every rank from the first. The rest
 * runs serially: it reduces the partials over the dates, rereads the raw values for their
 * deviations, and copies the industry means out.
 */
#include "group_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "parallel.hpp"

namespace analysis {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// One date's partial sums, reduced over the dates afterwards.
struct DatePartials {
    std::vector<double> raw_min, raw_max, raw_sum;  // per group
    std::vector<std::size_t> raw_count;
    // Not reduced like the sums above: each date's block is copied unchanged into its own output
    // row.
    std::vector<double> industry_mean;               // industries x quantiles, NaN where empty
};

// Pearson's correlation of x and y over the positions where both are finite.
double pearson_over_common(const double* x, const double* y, std::size_t n) {
    double sum_x = 0, sum_y = 0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isnan(x[k]) || std::isnan(y[k])) continue;
        sum_x += x[k];
        sum_y += y[k];
        ++count;
    }
    if (count < 2) return nan;
    // The means cover only the common positions, so the second loop must skip exactly the same
    // ones. For x = {1, 2, NaN} and y = {2, 4, 5} the means are 1.5 and 3, not 3.67 for y, and the
    // result is 1.
    double mean_x = sum_x / double(count), mean_y = sum_y / double(count);
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isnan(x[k]) || std::isnan(y[k])) continue;
        double dx = x[k] - mean_x, dy = y[k] - mean_y;
        xy += dx * dy;
        xx += dx * dx;
        yy += dy * dy;
    }
    return xy / std::sqrt(xx * yy);  // NaN when either side has no spread
}

}  // namespace

GroupMeasureOutput compute_group_measures(const GroupMeasureInput& in) {
    // The input's pointers are dereferenced without a check, so the caller must have set them.
    const Matrix& raw = *in.raw;
    const Matrix& returns = *in.returns;
    const int32_t* group = in.group;
    std::size_t dates = raw.rows, stocks = raw.cols;
    auto quantiles = std::size_t(in.quantiles), industries = std::size_t(in.industries);

    GroupMeasureOutput out;
    out.standard_error.resize(quantiles, dates, nan);
    out.kept_mean_return.assign(dates, nan);
    // The size is unsigned, so without the test zero dates would wrap round to a huge length.
    out.rank_autocorrelation.assign(dates > 0 ? dates - 1 : 0, nan);
    std::vector<DatePartials> partials(dates);
    // The average ranks of each date's raw values (NaN for none), each row written by its date's thread.
    std::unique_ptr<double[]> ranks(new double[dates * stocks]);

    std::size_t workers = worker_count(dates, 8);
    parallel_for(dates, workers, [&](std::size_t i, std::size_t) {
        DatePartials& p = partials[i];
        // The infinities are neutral for min and max, so a group with no raw value on this date
        // leaves the later reduction unchanged.
        p.raw_min.assign(quantiles, infinity);
        p.raw_max.assign(quantiles, -infinity);
        p.raw_sum.assign(quantiles, 0.0);
        p.raw_count.assign(quantiles, 0);
        std::vector<double> return_sum(quantiles, 0.0), squares(quantiles, 0.0);
        std::vector<std::size_t> return_count(quantiles, 0);
        std::vector<double> industry_sum(industries * quantiles, 0.0);
        std::vector<std::size_t> industry_count(industries * quantiles, 0);
        // A stock stays at -1 when it has no tag or when its industry has no output row; both are
        // left out of the industry sums.
        std::vector<int32_t> industry_of(stocks, -1);
        const GroupTags& tags = (*in.dates)[i].industry;
        for (std::size_t k = 0; k < tags.stock.size(); ++k)
            industry_of[std::size_t(tags.stock[k])] = in.industry_row[std::size_t(tags.group[k])];

        const int32_t* groups = group + i * stocks;
        double kept_sum = 0;
        std::size_t kept = 0;
        for (std::size_t s = 0; s < stocks; ++s) {
            int32_t g = groups[s];
            // This must come before the cast, which would turn -1 into a huge index. Group numbers
            // must also lie below quantiles, as q indexes the vectors directly.
            if (g < 0) continue;
            auto q = std::size_t(g);
            double value = raw.at(i, s), r = returns.at(i, s);
            // Raw value and return are tested separately, so a stock missing one still counts
            // towards the measures of the other.
            if (!std::isnan(value)) {
                p.raw_min[q] = std::min(p.raw_min[q], value);
                p.raw_max[q] = std::max(p.raw_max[q], value);
                p.raw_sum[q] += value;
                ++p.raw_count[q];
            }
            if (std::isnan(r)) continue;
            return_sum[q] += r;
            ++return_count[q];
            // Stocks weigh equally here, not groups: returns {1, 2} in one group and {6} in
            // another give 3, not 3.75.
            kept_sum += r;
            ++kept;
            if (industry_of[s] >= 0) {
                // With 5 quantiles, industry row 2 and group 3 share cell 2 * 5 + 3 = 13.
                std::size_t cell = std::size_t(industry_of[s]) * quantiles + q;
                industry_sum[cell] += r;
                ++industry_count[cell];
            }
        }
        if (kept) out.kept_mean_return[i] = kept_sum / double(kept);
        // The dispersion of each group's returns around its mean on the date.
        for (std::size_t s = 0; s < stocks; ++s) {
            int32_t g = groups[s];
            double r = returns.at(i, s);
            // The same filter as in the first loop, so the count divided by below is at least 1.
            if (g < 0 || std::isnan(r)) continue;
            double deviation = r - return_sum[std::size_t(g)] / double(return_count[std::size_t(g)]);
            squares[std::size_t(g)] += deviation * deviation;
        }
        for (std::size_t q = 0; q < quantiles; ++q) {
            double n = double(return_count[q]);
            // Returns 1 and 3 have squares 2, deviation 1.414 and standard error 1. A single
            // return leaves NaN.
            if (return_count[q] > 1) out.standard_error.at(q, i) = std::sqrt(squares[q] / (n - 1)) / std::sqrt(n);
        }
        p.industry_mean.assign(industries * quantiles, nan);
        for (std::size_t cell = 0; cell < industry_sum.size(); ++cell)
            if (industry_count[cell]) p.industry_mean[cell] = industry_sum[cell] / double(industry_count[cell]);

        // Average ranks of the date's raw values among the stocks that have one.
        std::vector<double> present;
        std::vector<std::size_t> where;
        // Stocks without a group are ranked too, since the group is not consulted here.
        for (std::size_t s = 0; s < stocks; ++s) {
            double value = raw.at(i, s);
            if (std::isnan(value)) continue;
            present.push_back(value);
            where.push_back(s);
        }
        std::vector<double> row_ranks;
        average_ranks(present, row_ranks);
        double* rank_row = &ranks[i * stocks];
        // The buffer was allocated uninitialised, so stocks without a raw value need their NaN
        // written here.
        std::fill(rank_row, rank_row + stocks, nan);
        for (std::size_t k = 0; k < where.size(); ++k) rank_row[where[k]] = row_ranks[k];
    });

    parallel_for(out.rank_autocorrelation.size(), workers, [&](std::size_t i, std::size_t) {
        // Entry i pairs date i + 1 with date i; the output is one shorter than the dates, which
        // keeps i + 1 in range.
        out.rank_autocorrelation[i] = pearson_over_common(&ranks[(i + 1) * stocks], &ranks[i * stocks], stocks);
    });
    ranks.reset();

    // The raw values of each group over all its cells: extremes and mean, then the sample deviation.
    out.statistics.resize(quantiles, statistic_count, nan);
    std::vector<double> sums(quantiles, 0.0);
    std::vector<std::size_t> counts(quantiles, 0);
    std::vector<double> lowest(quantiles, infinity), highest(quantiles, -infinity);
    // Adding in date order, not in the order threads finish, keeps the rounding of the sums
    // independent of the number of workers.
    for (const DatePartials& p : partials) {
        for (std::size_t q = 0; q < quantiles; ++q) {
            lowest[q] = std::min(lowest[q], p.raw_min[q]);
            highest[q] = std::max(highest[q], p.raw_max[q]);
            sums[q] += p.raw_sum[q];
            counts[q] += p.raw_count[q];
        }
    }
    std::vector<double> squares(quantiles, 0.0);
    // A second read of the raw values is needed because deviations are taken from the group's mean
    // over all dates, known only after the reduction.
    for (std::size_t i = 0; i < dates; ++i) {
        const int32_t* groups = group + i * stocks;
        for (std::size_t s = 0; s < stocks; ++s) {
            double value = raw.at(i, s);
            if (groups[s] < 0 || std::isnan(value)) continue;
            auto q = std::size_t(groups[s]);
            double deviation = value - sums[q] / double(counts[q]);
            squares[q] += deviation * deviation;
        }
    }
    for (std::size_t q = 0; q < quantiles; ++q) {
        // An empty group reports a count of 0 while its other statistics stay NaN, so the
        // infinities never reach the output.
        out.statistics.at(q, stat_count) = double(counts[q]);
        if (!counts[q]) continue;
        out.statistics.at(q, stat_min) = lowest[q];
        out.statistics.at(q, stat_max) = highest[q];
        out.statistics.at(q, stat_mean) = sums[q] / double(counts[q]);
        if (counts[q] > 1) out.statistics.at(q, stat_std) = std::sqrt(squares[q] / double(counts[q] - 1));
    }

    out.industry_return.resize(dates, industries * quantiles, nan);
    // Each block has the width of one output row: with 3 industries and 5 quantiles, date 2 starts
    // at cell 30.
    for (std::size_t i = 0; i < dates; ++i)
        std::copy(partials[i].industry_mean.begin(), partials[i].industry_mean.end(),
                  out.industry_return.cells.begin() + std::ptrdiff_t(i * industries * quantiles));
    return out;
}

}  // namespace analysis
