#include "measures.hpp"

#include <algorithm>
#include <cmath>

namespace analysis {

namespace {

// The correlation the analysis was asked for: Spearman's or Pearson's.
Correlation coefficient_of(bool rank_ic, std::span<const double> x, std::span<const double> y) {
    return rank_ic ? spearman(x, y) : pearson(x, y);
}

// Processed values and returns of the members of each group, gathered per date.
struct GroupPairs {
    std::vector<std::vector<double>> values;
    std::vector<std::vector<double>> returns;
    std::vector<std::vector<double>> raw;

    void reset(std::size_t groups) {
        values.assign(groups, {});
        returns.assign(groups, {});
        raw.assign(groups, {});
    }
};

// Medians of the raw values and ICs of the processed values, group by group.
void group_measures(const GroupTags& tags, std::size_t groups, std::size_t date, const Matrix& raw,
                    const std::vector<int32_t>& processed_index, const std::vector<double>& processed,
                    const std::vector<double>& period_returns, bool rank_ic, Matrix& medians, Matrix& ics,
                    GroupPairs& pairs) {
    pairs.reset(groups);
    std::vector<bool> present(groups, false);
    for (std::size_t k = 0; k < tags.stock.size(); ++k) {
        auto stock = std::size_t(tags.stock[k]);
        auto group = std::size_t(tags.group[k]);
        present[group] = true;
        pairs.raw[group].push_back(raw.at(date, stock));
        int32_t p = processed_index[stock];
        if (p < 0) continue;  // the stock has no processed value
        pairs.values[group].push_back(processed[std::size_t(p)]);
        pairs.returns[group].push_back(period_returns[std::size_t(p)]);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        if (!present[g]) continue;
        medians.at(g, date) = median_of(pairs.raw[g]);
        ics.at(g, date) = coefficient_of(rank_ic, pairs.values[g], pairs.returns[g]).coefficient;
    }
}

// Return of the long-short portfolio weighted by the demeaned processed values.
double weighted_return(const std::vector<double>& processed, const std::vector<double>& period_returns,
                       bool ascending) {
    std::size_t n = processed.size();
    double mean = nan_mean(processed);
    std::vector<double> demeaned(n), magnitude(n);
    for (std::size_t k = 0; k < n; ++k) {
        demeaned[k] = processed[k] - mean;
        magnitude[k] = std::fabs(demeaned[k]);
    }
    double scale = nan_sum(magnitude);
    std::vector<double> products(n);
    for (std::size_t k = 0; k < n; ++k) {
        double weight = demeaned[k] / scale;
        // The default direction holds the smallest values long.
        if (ascending) weight = -weight;
        products[k] = weight * period_returns[k];
    }
    return nan_sum(products);
}

}  // namespace

bool quantile_cut_possible(std::size_t count, int quantiles) {
    std::vector<double> ranks(count);
    for (std::size_t k = 0; k < count; ++k) ranks[k] = double(k + 1);
    return edges_usable(quantile_edges(ranks, quantiles));
}

AnalysisOutput compute_measures(const AnalysisInput& in) {
    const Matrix& raw = *in.raw;
    const Matrix& returns = *in.returns;
    std::size_t dates = in.dates.size();
    std::size_t stocks = raw.cols;
    auto industries = std::size_t(in.industries);
    auto quantiles = std::size_t(in.quantiles);

    AnalysisOutput out;
    out.industry_median.resize(industries, dates, nan);
    out.industry_ic.resize(industries, dates, nan);
    out.market_cap_median.resize(market_cap_buckets, dates, nan);
    out.market_cap_ic.resize(market_cap_buckets, dates, nan);
    out.quantile_return.resize(quantiles, dates, nan);
    out.quantile_turnover.resize(quantiles, dates > 0 ? dates - 1 : 0, nan);
    out.ic.resize(dates);
    out.weighted_return.assign(dates, nan);

    std::vector<int32_t> processed_index(stocks, -1);
    std::vector<int32_t> previous_bucket(stocks, -1), current_bucket(stocks, -1);
    std::vector<std::vector<double>> decay_samples(max_decay_rows);
    GroupPairs pairs;
    std::vector<double> period_returns, ranks, compounded, growth, bucket_returns;
    std::vector<int32_t> buckets;

    for (std::size_t i = 0; i < dates; ++i) {
        const DateSample& sample = in.dates[i];
        const std::vector<double>& processed = sample.processed;
        std::size_t n = processed.size();
        period_returns.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            processed_index[std::size_t(sample.stock[k])] = int32_t(k);
            period_returns[k] = returns.at(i, std::size_t(sample.stock[k]));
        }

        out.ic[i] = coefficient_of(in.rank_ic, processed, period_returns);
        group_measures(sample.industry, industries, i, raw, processed_index, processed, period_returns, in.rank_ic,
                       out.industry_median, out.industry_ic, pairs);
        group_measures(sample.market_cap, market_cap_buckets, i, raw, processed_index, processed, period_returns,
                       in.rank_ic, out.market_cap_median, out.market_cap_ic, pairs);
        out.weighted_return[i] = weighted_return(processed, period_returns, in.ascending);

        // Quantile groups: equal-count cut of the first-come ranks.
        first_ranks(processed, in.ascending, ranks);
        std::vector<double> edges = quantile_edges(ranks, in.quantiles);
        if (edges_usable(edges)) {
            assign_bins(ranks, edges, buckets);
        } else {
            buckets.assign(n, -1);
        }
        std::vector<std::size_t> members(quantiles, 0), newcomers(quantiles, 0);
        for (std::size_t g = 0; g < quantiles; ++g) {
            bucket_returns.clear();
            for (std::size_t k = 0; k < n; ++k)
                if (buckets[k] == int32_t(g)) bucket_returns.push_back(period_returns[k]);
            if (!bucket_returns.empty()) out.quantile_return.at(g, i) = nan_mean(bucket_returns);
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (buckets[k] < 0) continue;  // no processed value: in no group
            auto stock = std::size_t(sample.stock[k]);
            auto g = std::size_t(buckets[k]);
            current_bucket[stock] = buckets[k];
            ++members[g];
            if (previous_bucket[stock] != buckets[k]) ++newcomers[g];
        }
        if (i > 0) {
            for (std::size_t g = 0; g < quantiles; ++g)
                if (members[g]) out.quantile_turnover.at(g, i - 1) = double(newcomers[g]) / double(members[g]);
        }
        std::swap(previous_bucket, current_bucket);
        std::fill(current_bucket.begin(), current_bucket.end(), -1);

        // IC decay: returns compounded over the 2nd, 3rd, ... periods from this date on.
        std::size_t horizon = std::min<std::size_t>(returns.rows - i, max_decay_rows);
        growth.assign(n, 1.0);
        compounded.resize(n);
        RankedSample ranked_processed(processed);
        for (std::size_t r = 0; r < horizon; ++r) {
            for (std::size_t k = 0; k < n; ++k) {
                // pandas' cumprod skips NaN: the running product goes on past it.
                double factor = returns.at(i + r, std::size_t(sample.stock[k])) + 1.0;
                if (std::isnan(factor)) {
                    compounded[k] = nan;
                } else {
                    growth[k] *= factor;
                    compounded[k] = growth[k] - 1.0;
                }
            }
            if (r == 0) continue;
            Correlation c = in.rank_ic ? ranked_processed.spearman_with(compounded) : pearson(processed, compounded);
            decay_samples[r].push_back(c.coefficient);
        }

        for (std::size_t k = 0; k < n; ++k) processed_index[std::size_t(sample.stock[k])] = -1;
    }

    for (std::size_t r = 1; r < decay_samples.size() && !decay_samples[r].empty(); ++r)
        out.decay.push_back(plain_mean(decay_samples[r]));
    return out;
}

}  // namespace analysis
