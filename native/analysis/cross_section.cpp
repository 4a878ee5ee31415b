/*
 * Turns one row of raw values into a DateSample: a filter picks the column positions to keep, and
 * those positions drive the industry tags, the market-cap buckets and the processed values. The
 * vectors built along the way are parallel, entry k of each belonging to the k-th kept stock, so
 * their order must hold until the sample is filled. Tags and buckets come before the value steps,
 * and caps that cannot be cut end the work early. Calls write only to their locals and to the
 * caller's sample, so concurrent calls need a sample each.
 */
#include "cross_section.hpp"

#include <algorithm>
#include <cmath>

namespace analysis {

namespace {

constexpr double mad_scale = 1.4826;   // robust standard deviation per unit of MAD
constexpr double mad_multiple = 3.0;   // half-width of the band in robust standard deviations

// The universe positions kept on date `row`: a value, and neither ST nor new
// unless those are included, in column order.
std::vector<int32_t> kept_positions(const Matrix& raw, std::size_t row, const AnswerArrays& answers,
                                    const PreparationSteps& steps) {
    std::vector<int32_t> kept;
    kept.reserve(raw.cols);
    // The flags are indexed by answers.stocks and the values by raw.cols, so both must describe
    // the same columns.
    std::size_t base = row * answers.stocks;
    for (std::size_t k = 0; k < raw.cols; ++k) {
        if (std::isnan(raw.at(row, k))) continue;
        if (!steps.include_st && answers.st[base + k]) continue;
        if (!steps.include_new && answers.is_new[base + k]) continue;
        kept.push_back(int32_t(k));
    }
    return kept;
}

// normalize: (value - mean) / sample std; all zeros when the std is 0, all NaN
// when it cannot be estimated.
void normalize_values(std::vector<double>& values) {
    // A NaN std fails the test for 0 and reaches the division, which makes each result NaN; the
    // early return keeps a zero std from giving 0 / 0.
    double std = nan_std(values);
    if (std == 0) {
        std::fill(values.begin(), values.end(), 0.0);
        return;
    }
    double mean = nan_mean(values);
    for (double& v : values) v = (v - mean) / std;
}

}  // namespace

// For 1, 2, 3, 4, 100 the median is 3, the deviations 2, 1, 0, 1, 97 and the MAD 1, so the band is
// 3 +/- 4.4478 and 100 becomes 7.4478.
void winsorize_mad(std::vector<double>& values) {
    std::vector<double> scratch;
    scratch.reserve(values.size());
    for (double v : values)
        if (std::isfinite(v)) scratch.push_back(v);
    if (scratch.empty()) return;
    double median = median_of(scratch);
    for (double& v : scratch) v = std::fabs(v - median);
    double mad = median_of(scratch);
    double half_width = mad_multiple * mad_scale * mad;
    double lower = median - half_width, upper = median + half_width;
    // A MAD of 0 makes both edges equal, and clamping would then turn each value into the median.
    if (!(std::isfinite(lower) && std::isfinite(upper)) || !(lower < upper)) return;
    // Infinities took no part in the median but are clamped here, to the nearer edge.
    for (double& v : values)
        if (!std::isnan(v)) v = std::min(std::max(v, lower), upper);
}

// Values 1, 3, 10 with codes 0, 0, 2 give sums 4, 0, 10 and counts 2, 0, 1, hence -1, 1, 0: a lone
// member of an industry ends at 0.
void demean_by_industry(std::vector<double>& values, const std::vector<int64_t>& codes) {
    // With no labelled value top stays -1 and both tables are empty, which is fine as they are
    // then never indexed.
    int64_t top = -1;
    for (int64_t c : codes) top = std::max(top, c);
    std::vector<double> sums(std::size_t(top + 1), 0.0);
    std::vector<std::size_t> counts(std::size_t(top + 1), 0);
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (codes[k] < 0 || !std::isfinite(values[k])) continue;
        sums[std::size_t(codes[k])] += values[k];
        ++counts[std::size_t(codes[k])];
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
        // The same test as in the first pass, so counts[g] is at least 1 here.
        if (codes[k] < 0 || !std::isfinite(values[k])) continue;
        std::size_t g = std::size_t(codes[k]);
        values[k] -= sums[g] / double(counts[g]);
    }
}

// Repeats the selection and NaN test of prepare_from_arrays, so it yields the same caps in the
// same order.
std::vector<double> kept_market_caps(const Matrix& raw, std::size_t row, const AnswerArrays& answers,
                                     const PreparationSteps& steps) {
    std::vector<double> caps;
    std::size_t base = row * answers.stocks;
    for (int32_t p : kept_positions(raw, row, answers, steps)) {
        double cap = answers.market_cap[base + std::size_t(p)];
        if (!std::isnan(cap)) caps.push_back(cap);
    }
    return caps;
}

// Tags are appended, so the sample's industry and market_cap lists must come in empty.
PreparedDate prepare_from_arrays(const Matrix& raw, std::size_t row, const AnswerArrays& answers,
                                 const PreparationSteps& steps, DateSample& sample) {
    PreparedDate found;
    std::size_t base = row * answers.stocks;
    std::vector<int32_t> kept = kept_positions(raw, row, answers, steps);

    // Industry labels and market-cap buckets of the kept stocks.
    kept.shrink_to_fit();  // held for the rest of the call: no slack
    std::vector<int64_t> codes(kept.size());
    std::vector<int32_t> capped;
    std::vector<double> caps;
    capped.reserve(kept.size());
    caps.reserve(kept.size());
    sample.industry.stock.reserve(kept.size());
    sample.industry.group.reserve(kept.size());
    sample.market_cap.stock.reserve(kept.size());
    sample.market_cap.group.reserve(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        std::size_t cell = base + std::size_t(kept[k]);
        codes[k] = answers.industry.at(cell);
        if (codes[k] >= 0) {
            sample.industry.stock.push_back(kept[k]);
            sample.industry.group.push_back(int32_t(codes[k]));
        }
        if (!std::isnan(answers.market_cap[cell])) {
            capped.push_back(kept[k]);
            caps.push_back(answers.market_cap[cell]);
        }
    }
    std::vector<double> edges = quantile_edges(caps, market_cap_buckets);
    if (!edges_usable(edges)) {
        found.market_caps_uncut = true;
        // The sample is left partial: industry tags are set, but stock and processed are not.
        return found;
    }
    std::vector<int32_t> buckets;
    assign_bins(caps, edges, buckets);
    for (std::size_t k = 0; k < capped.size(); ++k) {
        if (buckets[k] < 0) continue;
        sample.market_cap.stock.push_back(capped[k]);
        sample.market_cap.group.push_back(buckets[k]);
    }

    // Winsorize, normalize, neutralize.
    std::vector<double> values(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) values[k] = raw.at(row, std::size_t(kept[k]));
    if (steps.winsorization == Winsorization::mad) winsorize_mad(values);
    if (steps.normalization) normalize_values(values);
    // Demeaning relies on codes[k] and values[k] still describing the same stock.
    if (steps.neutralization == Neutralization::industry) demean_by_industry(values, codes);
    for (double v : values) found.processed_values += !std::isnan(v);
    // Moved last, since kept is read until the values are loaded.
    sample.stock = std::move(kept);
    sample.processed = std::move(values);
    return found;
}

}  // namespace analysis
