/*
 * Turns the raw columns of a bar table into what queries need: traded rows split from suspended
 * days, the ex-rights factor of each bar, query windows and adjusted values. Both
 * split_trading_rows overloads share split_rows, which stops at the first row that breaks a rule,
 * so a caller must look at `fault` before it uses anything else in the result. The functions keep
 * no state between calls, and the binary searches depend on dates in ascending order.
 */
#include "bars.hpp"

#include <algorithm>

namespace feed {

namespace {

// split_trading_rows over a volume column of either element type.
template <typename Volume>
TradingRows split_rows(std::span<const RowRange> ranges, std::span<const Volume> volume,
                       std::span<const int64_t> dates) {
    TradingRows out;
    out.sources.assign(ranges.begin(), ranges.end());
    // Indexed by source row over the whole column, so a row that no range covers keeps 0.
    out.traded.assign(volume.size(), 0);
    out.kept.reserve(ranges.size());
    out.suspended.resize(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        const int64_t first = out.count;
        int64_t previous = 0;
        for (int64_t row = ranges[i].start; row < ranges[i].end; ++row) {
            const int64_t date = dates[size_t(row)];
            if (!plausible_date_key(date)) [[unlikely]] {
                out.fault = {RowRule::date_key, row};
                return out;
            }
            // The first row of a range has no predecessor: `previous` restarts for each
            // instrument, whose dates may begin before the last instrument's end.
            if (row > ranges[i].start && date <= previous) [[unlikely]] {
                out.fault = {RowRule::date_order, row};
                return out;
            }
            previous = date;
            if (!usable_volume(volume[size_t(row)])) [[unlikely]] {
                out.fault = {RowRule::volume_sign, row};
                return out;
            }
            if (volume[size_t(row)] != 0) {
                out.traded[size_t(row)] = 1;
                ++out.count;
            } else {
                out.suspended[i].push_back(dates[size_t(row)]);
            }
        }
        // The dates ascend strictly, so the suspended days are ascending and unique already.
        out.kept.push_back({first, out.count});
    }
    return out;
}

}  // namespace

const char* rule_text(RowRule rule) {
    switch (rule) {
        case RowRule::date_key: return "dates must be real calendar days (yyyymmdd) of the years 1900 to 2100";
        case RowRule::date_order: return "dates must ascend strictly within each instrument (one row per day)";
        case RowRule::volume_sign: return "volumes must be zero or positive and finite";
        case RowRule::price_sign: return "prices of a bar with volume must be positive and finite";
        case RowRule::factor_sign: return "ex-rights factors must be positive and finite";
        case RowRule::none: break;
    }
    return "no rule broken";
}

TradingRows split_trading_rows(std::span<const RowRange> ranges, std::span<const double> volume,
                               std::span<const int64_t> dates) {
    return split_rows(ranges, volume, dates);
}

TradingRows split_trading_rows(std::span<const RowRange> ranges, std::span<const int64_t> volume,
                               std::span<const int64_t> dates) {
    return split_rows(ranges, volume, dates);
}

void assign_ex_factors(std::span<const int32_t> bar_dates, const ExFactorRows& ex, std::span<double> out) {
    const auto& starts = ex.start_dates;
    for (size_t k = 0; k < bar_dates.size(); ++k) {
        // With starts 20200101 and 20200601, a bar of 20200315 finds index 1 and so takes row 0; a
        // bar of 20200601 finds index 2 and takes row 1, in force from its own day.
        const auto after = std::upper_bound(starts.begin(), starts.end(), double(bar_dates[k]));
        const ptrdiff_t row = (after - starts.begin()) - 1;
        out[k] = row < 0 ? 1.0 : ex.factors[size_t(row)];
    }
}

Window bar_window(std::span<const int32_t> dates, int64_t key, int64_t length) {
    const auto after = std::upper_bound(dates.begin(), dates.end(), key,
                                        [](int64_t k, int32_t d) { return k < int64_t(d); });
    const int64_t pos = after - dates.begin();
    const bool has_bar = pos > 0 && int64_t(dates[size_t(pos - 1)]) == key;
    // With pos 5, a length of 3 gives bars [2, 5); a length of 8 gives the five there are, [0, 5).
    const int64_t left = pos >= length ? pos - length : 0;
    return {left, pos, has_bar};
}

void adjust_window(StridedDoubles values, std::span<const double> ex, bool divide, double* out) {
    if (ex.empty()) return;
    // Factors 1.0 and 2.0 give multipliers 0.5 and 1.0: an earlier price of 10 becomes 5, an
    // earlier volume of 100 becomes 200.
    const double reciprocal = 1 / ex.back();
    for (size_t k = 0; k < ex.size(); ++k) {
        const double multiplier = ex[k] * reciprocal;
        out[k] = divide ? values[int64_t(k)] / multiplier : values[int64_t(k)] * multiplier;
    }
}

void mark_suspensions(std::span<const int64_t> calendar_keys, std::span<const int64_t> suspended_keys,
                      unsigned char* column) {
    for (int64_t key : suspended_keys) {
        const auto it = std::lower_bound(calendar_keys.begin(), calendar_keys.end(), key);
        // A suspended day that the calendar lacks is passed over without an error.
        if (it != calendar_keys.end() && *it == key) column[it - calendar_keys.begin()] = 1;
    }
}

}  // namespace feed
