/*
 * Converts between date keys and day numbers, and builds tables that answer a date query by array
 * lookup. The CalendarPositions constructor walks the covered days once to fill the left and right
 * counts, then maps a year-month-day slot to each day's index; find goes from key to slot to index
 * to counts. Without a usable last trading date the tables stay empty and find returns nothing for
 * every key.
 */
#include "calendar.hpp"

#include <algorithm>

namespace feed {

namespace {
constexpr int64_t slots_per_year = 12 * 31;
}  // namespace

// Howard Hinnant's civil-date algorithms: exact for every proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // January and February count as the end of the year before, which puts the leap day last in
    // its year.
    year -= month <= 2;
    // Integer division truncates toward zero; the shift by 399 makes it round down, so year -1
    // falls in era -1.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Months count from March as 0, and the fraction gives the days before each: April is 1, and
    // (153 + 2) / 5 = 31.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

int64_t key_from_days(int64_t days) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // Leap days are taken out before the division by 365, so the last day of a leap year stays in
    // its year.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    return year * 10000 + month * 100 + day;
}

std::optional<int64_t> days_from_key(int64_t key) {
    if (key <= 0) return std::nullopt;
    const int64_t year = key / 10000, month = key / 100 % 100, day = key % 100;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // 20230230 becomes the day number of 20230302, which the round trip below then tells apart
    // from the key.
    const int64_t days = days_from_civil(year, month, day);
    // A day past the month's end rolls into the next month; such a key is no date.
    if (key_from_days(days) != key) return std::nullopt;
    return days;
}

CalendarPositions::CalendarPositions(std::span<const int64_t> trading_keys, int64_t first_covered_key,
                                     int64_t margin_days) {
    // The first covered key must be a real date, since the optional is unwrapped without a test.
    first_day_ = *days_from_key(first_covered_key);
    if (trading_keys.empty()) return;
    const auto last_day = days_from_key(trading_keys.back());
    if (!last_day) return;
    const int64_t end_day = *last_day + margin_days;  // included
    if (end_day < first_day_) return;
    const size_t n = size_t(end_day - first_day_ + 1);
    left_.resize(n);
    right_.resize(n);
    // Walk the days in order with one cursor into the calendar: the cursor is
    // the number of trading keys below the current day's key.
    size_t cursor = size_t(std::lower_bound(trading_keys.begin(), trading_keys.end(), first_covered_key) -
                           trading_keys.begin());
    for (size_t i = 0; i < n; ++i) {
        const int64_t key = key_from_days(first_day_ + int64_t(i));
        while (cursor < trading_keys.size() && trading_keys[cursor] < key) ++cursor;
        // With trading keys 20240102 and 20240103, the day 20240102 gets left 0 and right 1, and
        // 20240104 gets 2 for both.
        left_[i] = int32_t(cursor);
        const bool trading_day = cursor < trading_keys.size() && trading_keys[cursor] == key;
        right_[i] = int32_t(cursor + (trading_day ? 1 : 0));
    }
    first_year_ = first_covered_key / 10000;
    const int64_t last_year = key_from_days(end_day) / 10000;
    day_of_slot_.assign(size_t((last_year - first_year_ + 1) * slots_per_year), -1);
    for (size_t i = 0; i < n; ++i) {
        const int64_t key = key_from_days(first_day_ + int64_t(i));
        day_of_slot_[size_t(slot_of(key / 10000, key / 100 % 100, key % 100))] = int32_t(i);
    }
}

int64_t CalendarPositions::slot_of(int64_t year, int64_t month, int64_t day) const {
    if (year < first_year_) return -1;
    // If the first year is 2024, 20240301 has slot 2 * 31 + 0 = 62.
    const int64_t slot = (year - first_year_) * slots_per_year + (month - 1) * 31 + (day - 1);
    return slot < int64_t(day_of_slot_.size()) ? slot : -1;
}

std::optional<DayPositions> CalendarPositions::find(int64_t key) const {
    if (key <= 0) return std::nullopt;
    const int64_t year = key / 10000, month = key / 100 % 100, day = key % 100;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    const int64_t slot = slot_of(year, month, day);
    if (slot < 0) return std::nullopt;
    // Slots of days that do not exist (Feb 30) or lie outside the covered range hold -1.
    const int32_t i = day_of_slot_[size_t(slot)];
    if (i < 0) return std::nullopt;
    return at(i);
}

bool strictly_ascending(std::span<const int64_t> keys) {
    // Equal neighbours count as a break; an empty or single-element list passes.
    return std::adjacent_find(keys.begin(), keys.end(), [](int64_t a, int64_t b) { return a >= b; }) == keys.end();
}

}  // namespace feed
