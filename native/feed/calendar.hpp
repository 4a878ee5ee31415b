// Date keys (yyyymmdd) and the trading calendar's position maps, in plain C++.
//
// A date key is year * 10000 + month * 100 + day.  The calendar answers, for
// every calendar day of its covered range, how many trading dates lie before
// that day (left) and on or before it (right); every calendar query of the
// feed is a slice between two such positions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace feed {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// The date key of a day number (inverse of days_from_civil).
int64_t key_from_days(int64_t days);
// The day number of a date key, or nothing when the key is not a real calendar date.
std::optional<int64_t> days_from_key(int64_t key);

// Both positions of one calendar day.
struct DayPositions {
    int64_t left;   // trading dates strictly before the day
    int64_t right;  // trading dates on or before the day
};

// The position maps over every day from the first covered day through
// `margin_days` after the last trading date.
class CalendarPositions {
public:
    CalendarPositions() = default;
    // `trading_keys` must be strictly ascending date keys.
    CalendarPositions(std::span<const int64_t> trading_keys, int64_t first_covered_key, int64_t margin_days);

    // The positions of a date key, or nothing when the key is outside the covered range.
    std::optional<DayPositions> find(int64_t key) const;

    // Number of covered days; day i is first_day() + i.
    int64_t covered_days() const { return int64_t(left_.size()); }
    int64_t first_day() const { return first_day_; }
    DayPositions at(int64_t i) const { return {left_[size_t(i)], right_[size_t(i)]}; }

private:
    // Index of a key's slot in `day_of_slot_`: 372 slots per year (12 months of 31 days),
    // so a key is placed with no calendar arithmetic; -1 when it lies outside the slots.
    int64_t slot_of(int64_t year, int64_t month, int64_t day) const;

    int64_t first_day_ = 0;
    int64_t first_year_ = 0;
    std::vector<int32_t> left_;
    std::vector<int32_t> right_;
    std::vector<int32_t> day_of_slot_;  // covered day index of each slot, -1 for no covered day
};

// True when the keys are strictly ascending.
bool strictly_ascending(std::span<const int64_t> keys);

// The years a bundle's dates may fall in: anything outside is a damaged key
// (99991231 would make the position maps millions of days long).
inline constexpr int64_t first_plausible_year = 1900;
inline constexpr int64_t last_plausible_year = 2100;

// True when `key` names a real calendar day of a plausible year; a cheap test
// meant for every row of a table.
inline bool plausible_date_key(int64_t key) {
    if (key < first_plausible_year * 10000 + 101 || key > last_plausible_year * 10000 + 1231) return false;
    const int64_t year = key / 10000, month = key / 100 % 100, day = key % 100;
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int8_t month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= month_days[month - 1] + (month == 2 && leap);
}

}  // namespace feed
