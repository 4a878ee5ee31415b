#include "measures.hpp"

#include <algorithm>
#include <cmath>

#include "parallel.hpp"
#include "returns.hpp"

namespace analysis {

namespace {

// Processed values and returns of the members of each group, gathered per date.
struct GroupPairs {
    std::vector<std::vector<double>> values;
    std::vector<std::vector<double>> returns;
    std::vector<std::vector<double>> raw;
    // Rank ICs: each pair's group and index there, the groups' ranks.
    std::vector<int32_t> group, slot;
    GroupedRanks x_ranks, y_ranks;

    void reset(std::size_t groups) {
        values.resize(groups);
        returns.resize(groups);
        raw.resize(groups);
        for (std::size_t g = 0; g < groups; ++g) {
            values[g].clear();
            returns[g].clear();
            raw[g].clear();
        }
    }
};

// The pairs of one date behind its rank IC (those whose processed value and
// return are both valid, in the order of the processed values) and the
// ascending order of either side over them: every group's ranks follow from
// these in one pass.
struct DateRanks {
    std::vector<int32_t> pair_of;    // processed index -> pair index, or -1
    std::vector<double> x, y;        // processed value and return of each pair
    std::vector<uint32_t> x_order, y_order;
};

// The rank IC of every group present on the date, as spearman over the
// group's pairs (in the order of the tags) gives it.
void group_ranks(const GroupTags& tags, std::size_t groups, const std::vector<int32_t>& processed_index,
                 const DateRanks& date_ranks, Matrix& ics, std::size_t date, GroupPairs& pairs) {
    std::size_t n = date_ranks.x.size();
    pairs.group.assign(n, -1);
    pairs.slot.assign(n, -1);
    std::vector<int32_t> members(groups, 0);
    std::vector<bool> present(groups, false);
    for (std::size_t k = 0; k < tags.stock.size(); ++k) {
        auto group = std::size_t(tags.group[k]);
        present[group] = true;
        int32_t p = processed_index[std::size_t(tags.stock[k])];
        if (p < 0) continue;
        int32_t pair = date_ranks.pair_of[std::size_t(p)];
        if (pair < 0) continue;  // a NaN on either side: spearman leaves the pair out
        pairs.group[std::size_t(pair)] = int32_t(group);
        pairs.slot[std::size_t(pair)] = members[group]++;
    }
    grouped_ranks(date_ranks.x, date_ranks.x_order, pairs.group, pairs.slot, groups, pairs.x_ranks);
    grouped_ranks(date_ranks.y, date_ranks.y_order, pairs.group, pairs.slot, groups, pairs.y_ranks);
    for (std::size_t g = 0; g < groups; ++g)
        if (present[g]) ics.at(g, date) = rank_correlation(pairs.x_ranks.of(g), pairs.y_ranks.of(g)).coefficient;
}

// Medians of the raw values and ICs of the processed values, group by group.
// With `ranked` (rank ICs), each group's ranks are read off the date's orders
// (`date_ranks`) instead of being sorted again.
void group_measures(const GroupTags& tags, std::size_t groups, std::size_t date, const Matrix& raw,
                    const std::vector<int32_t>& processed_index, const std::vector<double>& processed,
                    const std::vector<double>& period_returns, const DateRanks* ranked, Matrix& medians,
                    Matrix& ics, GroupPairs& pairs) {
    pairs.reset(groups);
    std::vector<bool> present(groups, false);
    for (std::size_t k = 0; k < tags.stock.size(); ++k) {
        auto stock = std::size_t(tags.stock[k]);
        auto group = std::size_t(tags.group[k]);
        present[group] = true;
        pairs.raw[group].push_back(raw.at(date, stock));
        if (ranked) continue;
        int32_t p = processed_index[stock];
        if (p < 0) continue;  // the stock has no processed value
        pairs.values[group].push_back(processed[std::size_t(p)]);
        pairs.returns[group].push_back(period_returns[std::size_t(p)]);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        if (!present[g]) continue;
        medians.at(g, date) = median_of(pairs.raw[g]);
        if (!ranked) ics.at(g, date) = pearson(pairs.values[g], pairs.returns[g]).coefficient;
    }
    if (ranked) group_ranks(tags, groups, processed_index, *ranked, ics, date, pairs);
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
    return edges_usable(rank_quantile_edges(count, quantiles));
}

namespace {

// Working space of one thread: reused from date to date.
struct DateScratch {
    std::vector<int32_t> processed_index;  // universe position -> index of its processed value, or -1
    GroupPairs pairs;
    std::vector<double> period_returns, ranks, compounded, growth, bucket_returns, x_ranks, y_ranks;
    DateRanks date_ranks;
    RankScratch rank;
};

// The date's pairs for its rank IC (see DateRanks) from the processed values ranked once.
void rank_pairs(const RankedSample& ranked, const std::vector<double>& period_returns, DateRanks& out) {
    const std::vector<uint32_t>& valid = ranked.valid();
    out.pair_of.assign(period_returns.size(), -1);
    out.x.clear();
    out.y.clear();
    std::vector<int32_t> pair_at(valid.size(), -1);  // index into valid -> pair
    for (std::size_t j = 0; j < valid.size(); ++j) {
        double y = period_returns[valid[j]];
        if (std::isnan(y)) continue;
        pair_at[j] = int32_t(out.x.size());
        out.pair_of[valid[j]] = int32_t(out.x.size());
        out.x.push_back(ranked.values()[j]);
        out.y.push_back(y);
    }
    out.x_order.clear();
    for (uint32_t j : ranked.order())
        if (pair_at[j] >= 0) out.x_order.push_back(uint32_t(pair_at[j]));
    ascending_order(out.y, out.y_order);
}

// What one date leaves for the steps that need the dates in order.
struct DateResult {
    std::vector<int32_t> buckets;  // quantile group of each processed value, -1 for none
    std::vector<double> decay;     // IC against the returns compounded over 2, 3, ... periods
};

// Every measure of date i that depends on that date alone; the cells of
// column i (and element i) of `out` are written by this date only.
void measure_date(const AnalysisInput& in, std::size_t i, DateScratch& scratch, AnalysisOutput& out,
                  DateResult& result) {
    const Matrix& raw = *in.raw;
    const Matrix& returns = *in.returns;
    auto industries = std::size_t(in.industries);
    auto quantiles = std::size_t(in.quantiles);
    const DateSample& sample = in.dates[i];
    const std::vector<double>& processed = sample.processed;
    std::size_t n = processed.size();
    std::vector<int32_t>& processed_index = scratch.processed_index;
    std::vector<double>& period_returns = scratch.period_returns;
    period_returns.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        processed_index[std::size_t(sample.stock[k])] = int32_t(k);
        period_returns[k] = returns.at(i, std::size_t(sample.stock[k]));
    }

    // The processed values sorted once: the IC, the groups' ICs, every horizon of the decay and the
    // quantile cut read their order.
    RankedSample ranked_processed(processed);
    const DateRanks* ranked = nullptr;
    if (in.rank_ic) {
        DateRanks& pairs = scratch.date_ranks;
        rank_pairs(ranked_processed, period_returns, pairs);
        ranks_from_order(pairs.x, pairs.x_order, scratch.x_ranks);
        ranks_from_order(pairs.y, pairs.y_order, scratch.y_ranks);
        out.ic[i] = rank_correlation(scratch.x_ranks, scratch.y_ranks);
        ranked = &pairs;
    } else {
        out.ic[i] = pearson(processed, period_returns);
    }
    group_measures(sample.industry, industries, i, raw, processed_index, processed, period_returns, ranked,
                   out.industry_median, out.industry_ic, scratch.pairs);
    group_measures(sample.market_cap, market_cap_buckets, i, raw, processed_index, processed, period_returns,
                   ranked, out.market_cap_median, out.market_cap_ic, scratch.pairs);
    out.weighted_return[i] = weighted_return(processed, period_returns, in.ascending);

    // Quantile groups: equal-count cut of the first-come ranks (1, 2, ... over the valid values).
    ranked_processed.first_ranks(in.ascending, n, scratch.ranks);
    std::vector<double> edges = rank_quantile_edges(ranked_processed.valid().size(), in.quantiles);
    if (edges_usable(edges)) {
        assign_bins(scratch.ranks, edges, result.buckets);
    } else {
        result.buckets.assign(n, -1);
    }
    for (std::size_t g = 0; g < quantiles; ++g) {
        scratch.bucket_returns.clear();
        for (std::size_t k = 0; k < n; ++k)
            if (result.buckets[k] == int32_t(g)) scratch.bucket_returns.push_back(period_returns[k]);
        if (!scratch.bucket_returns.empty()) out.quantile_return.at(g, i) = nan_mean(scratch.bucket_returns);
    }

    // IC decay: returns over the 2nd, 3rd, ... periods from this date on: the
    // ratio of the closes at the horizon's ends, or compounded period returns
    // (the growth rounded as the period returns are).
    std::size_t horizon = std::min<std::size_t>(returns.rows - i, max_decay_rows);
    std::vector<double>& growth = scratch.growth;
    std::vector<double>& compounded = scratch.compounded;
    growth.assign(n, 1.0);
    compounded.resize(n);
    result.decay.clear();
    for (std::size_t r = 0; r < horizon; ++r) {
        for (std::size_t k = 0; k < n; ++k) {
            auto stock = std::size_t(sample.stock[k]);
            if (in.closes) {
                compounded[k] = close_return(in.closes->at(i, stock), in.closes->at(i + r + 1, stock));
                continue;
            }
            // pandas' cumprod skips NaN: the running product goes on past it.
            double factor = returns.at(i + r, stock) + 1.0;
            if (std::isnan(factor)) {
                compounded[k] = nan;
            } else {
                growth[k] *= factor;
                compounded[k] = round_significant(growth[k]) - 1.0;
            }
        }
        if (r == 0) continue;
        Correlation c =
            in.rank_ic ? ranked_processed.spearman_with(compounded, scratch.rank) : pearson(processed, compounded);
        result.decay.push_back(c.coefficient);
    }

    for (std::size_t k = 0; k < n; ++k) processed_index[std::size_t(sample.stock[k])] = -1;
}

}  // namespace

AnalysisOutput compute_measures(const AnalysisInput& in) {
    const Matrix& raw = *in.raw;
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

    // The dates are independent of one another: shared among threads.
    std::vector<DateResult> results(dates);
    std::size_t workers = worker_count(dates, 8);
    std::vector<DateScratch> scratch(workers);
    for (DateScratch& s : scratch) s.processed_index.assign(stocks, -1);
    parallel_for(dates, workers, [&](std::size_t i, std::size_t worker) {
        measure_date(in, i, scratch[worker], out, results[i]);
    });

    // Quantile turnover: the share of each group's members that were not in it on the previous date.
    std::vector<int32_t> previous_bucket(stocks, -1), current_bucket(stocks, -1);
    if (in.quantile_group) {
        parallel_for(dates, worker_count(dates, 64), [&](std::size_t i, std::size_t) {
            std::fill_n(in.quantile_group + i * stocks, stocks, int32_t(-1));
        });
    }
    for (std::size_t i = 0; i < dates; ++i) {
        const DateSample& sample = in.dates[i];
        const std::vector<int32_t>& buckets = results[i].buckets;
        std::vector<std::size_t> members(quantiles, 0), newcomers(quantiles, 0);
        for (std::size_t k = 0; k < buckets.size(); ++k) {
            if (buckets[k] < 0) continue;  // no processed value: in no group
            auto stock = std::size_t(sample.stock[k]);
            auto g = std::size_t(buckets[k]);
            current_bucket[stock] = buckets[k];
            if (in.quantile_group) in.quantile_group[i * stocks + stock] = buckets[k];
            ++members[g];
            if (previous_bucket[stock] != buckets[k]) ++newcomers[g];
        }
        if (i > 0) {
            for (std::size_t g = 0; g < quantiles; ++g)
                if (members[g]) out.quantile_turnover.at(g, i - 1) = double(newcomers[g]) / double(members[g]);
        }
        std::swap(previous_bucket, current_bucket);
        std::fill(current_bucket.begin(), current_bucket.end(), -1);
    }

    // IC decay: the mean of each lag's IC over the dates that have one (NaN when none has).
    std::vector<std::vector<double>> decay_samples(max_decay_rows);
    for (const DateResult& result : results)
        for (std::size_t r = 0; r < result.decay.size(); ++r) decay_samples[r + 1].push_back(result.decay[r]);
    for (std::size_t r = 1; r < decay_samples.size() && !decay_samples[r].empty(); ++r)
        out.decay.push_back(nan_mean(decay_samples[r]));
    return out;
}

}  // namespace analysis
