// Day-bar arithmetic in plain C++: which rows a stock keeps, the ex-rights
// factor of every bar, query windows and the forward adjustment of a window.
#pragma once

#include "calendar.hpp"
#include "frame/uninitialized.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace feed {

// A rule of the bundle that the feed relies on, as broken by one row.
enum class RowRule {
    none,
    date_key,      // the date is no calendar day of a plausible year
    date_order,    // the date is not after the instrument's previous date
    volume_sign,   // the volume is negative or not finite
    price_sign,    // a traded bar's price is not positive and finite
    factor_sign,   // an ex-rights factor is not positive and finite
};
// The first row that breaks a rule; `row` counts from the start of the table.
struct RowFault {
    RowRule rule = RowRule::none;
    int64_t row = -1;
    explicit operator bool() const { return rule != RowRule::none; }
};
// What a rule asks, in words for a message.
const char* rule_text(RowRule rule);

// A price the feed can serve: positive and finite (NaN fails both tests).
inline bool usable_price(double value) { return value > 0 && value <= 1.7976931348623157e308; }
// A volume the feed can read: zero or positive, finite.
inline bool usable_volume(double value) { return value >= 0 && value <= 1.7976931348623157e308; }
inline bool usable_volume(int64_t value) { return value >= 0; }

// The dates of a bar table's records, contiguous.
using DateColumn = std::vector<int32_t, frame::UninitializedAllocator<int32_t>>;

// Half-open row range [start, end) of one instrument in a table.
struct RowRange {
    int64_t start = 0;
    int64_t end = 0;
    int64_t size() const { return end - start; }
};

// The rows of every stock that have a non-zero volume, in range order, and
// the date keys of each stock's zero-volume rows (its suspended days).  The
// same pass checks every row: its date a plausible key after the stock's
// previous date, its volume non-negative and finite.
struct TradingRows {
    std::vector<RowRange> sources;                   // per stock: its rows in the source table
    std::vector<uint8_t> traded;                     // per source row: 1 when its volume is not zero
    int64_t count = 0;                               // rows kept over all stocks
    std::vector<RowRange> kept;                      // per stock: its range among the kept rows
    std::vector<std::vector<int64_t>> suspended;     // per stock: suspended date keys, ascending
    RowFault fault;                                  // the first row breaking a rule; nothing else is valid then

    // Call f(k, row) for every kept row, stock after stock: k counts the kept rows, row is the source row.
    template <typename F>
    void for_each_kept(F&& f) const {
        int64_t k = 0;
        for (const RowRange& r : sources)
            for (int64_t row = r.start; row < r.end; ++row)
                if (traded[size_t(row)]) f(k++, row);
    }
};
TradingRows split_trading_rows(std::span<const RowRange> ranges, std::span<const double> volume,
                               std::span<const int64_t> dates);
// The same for an integer volume column (read as stored, without a float copy).
TradingRows split_trading_rows(std::span<const RowRange> ranges, std::span<const int64_t> volume,
                               std::span<const int64_t> dates);

// Ex-factor rows of one stock: start dates (date keys) ascending, cumulative factors.
struct ExFactorRows {
    std::vector<double> start_dates;
    std::vector<double> factors;
};
// The first of one stock's ex-factor rows that breaks a rule: start dates
// plausible keys in strictly ascending order, factors positive and finite.
template <typename Start>
RowFault ex_factor_fault(std::span<const Start> starts, std::span<const double> factors) {
    for (size_t k = 0; k < starts.size(); ++k) {
        const double start = double(starts[k]);
        if (!(start == std::floor(start)) || !plausible_date_key(int64_t(start))) return {RowRule::date_key, int64_t(k)};
        if (k > 0 && !(start > double(starts[k - 1]))) return {RowRule::date_order, int64_t(k)};
        if (!usable_price(factors[k])) return {RowRule::factor_sign, int64_t(k)};
    }
    return {};
}

// The factor in force on each bar date: the factor of the last row starting on
// or before the date; 1.0 for a bar before the first row or without rows.
void assign_ex_factors(std::span<const int32_t> bar_dates, const ExFactorRows& ex, std::span<double> out);

// The query window of a stock or index: bars [left, pos) of its dates.
struct Window {
    int64_t left;
    int64_t pos;     // bars dated on or before the key
    bool has_bar;    // the last of them is dated exactly on the key
};
Window bar_window(std::span<const int32_t> dates, int64_t key, int64_t length);

// One field of consecutive records of a packed structured table: doubles at a
// fixed stride, not necessarily aligned.
struct StridedDoubles {
    const char* first;
    ptrdiff_t stride;
    double operator[](int64_t k) const {
        double v;
        std::memcpy(&v, first + k * stride, sizeof v);
        return v;
    }
};

// Forward-adjust a window to the price level of its last bar:
// multiplier[k] = ex[k] * (1 / ex[last]) (the reciprocal taken once, as the
// multiplier is defined), prices times the multiplier, volumes divided by it.
void adjust_window(StridedDoubles values, std::span<const double> ex, bool divide, double* out);

// Mark suspended days in one column of the suspension matrix: `column[p]` is
// set for every calendar position p whose key is among `suspended_keys`.
void mark_suspensions(std::span<const int64_t> calendar_keys, std::span<const int64_t> suspended_keys,
                      unsigned char* column);

}  // namespace feed
