#include "panel_fill.hpp"
#include "stocks_on_threads.hpp"

#include "frame/checked.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace panel {
namespace {

// A day count that grows with the date key almost evenly (yyyymmdd itself
// jumps at every month and year), for guessing where a date lies.
double day_number(int64_t key) { return double(key / 10000 * 372 + key / 100 % 100 * 31 + key % 100); }

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The multiplier's reference: the reciprocal of the factor of the stock's last
// bar on or before the basis date (its first bar when every bar is later).
double reciprocal_of_reference(const Records& records, RowRange range, int64_t basis_key) {
    int64_t row = first_row_from(records, range, frame::saturating_add(basis_key, 1)) - 1;
    if (row < range.start) row = range.start;
    return 1 / records.value(row, records.ex_offset);
}

void fill_stock(const Records& records, const Request& request, std::span<const FieldOut> fields, int64_t j,
                unsigned char* has_bar) {
    const int64_t n = int64_t(request.keys.size());
    const RowRange range = request.ranges[size_t(j)];
    const size_t column = size_t(j) * size_t(n);
    const bool adjusted = request.adjust != Adjust::none && range.start < range.end;
    double inverse = 1.0;
    if (adjusted && request.adjust == Adjust::forward) {
        double* known = request.references ? request.references + j : nullptr;
        if (known && !std::isnan(*known)) {
            inverse = *known;
        } else {
            inverse = reciprocal_of_reference(records, range, request.basis_key);
            if (known) *known = inverse;
        }
    }

    // Write every field's value for date p from the bar at `row` (the bar of
    // the date, or the last bar before a carried suspended day): the bar
    // `lag` rows earlier, NaN before the stock's first row.
    auto put = [&](int64_t p, int64_t row, bool carried) {
        for (const FieldOut& f : fields) {
            const int64_t src = row - f.lag;
            double v = nan;
            if (src >= range.start) {
                v = records.value(src, f.offset);
                if (adjusted && f.scale != Scale::plain) {
                    const double ex = records.value(src, records.ex_offset);
                    const double multiplier = request.adjust == Adjust::forward ? ex * inverse : ex;
                    v = f.scale == Scale::price ? v * multiplier : v / multiplier;
                }
                if (carried && f.zero_when_suspended && f.lag == 0) v = 0.0;
            }
            f.out[column + size_t(p)] = v;
        }
    };

    const int64_t hint = request.start_rows ? request.start_rows[j] : -1;
    int64_t row = n ? first_row_from(records, range, request.keys[0], hint) : range.end;
    int64_t last = row - 1;  // the latest bar before the current date (valid when >= start)
    for (int64_t p = 0; p < n; ++p) {
        const int64_t key = request.keys[size_t(p)];
        // Rows dated between two panel dates (not in the calendar) are passed over.
        while (row < range.end && records.date(row) < key) last = row++;
        if (row < range.end && records.date(row) == key) {
            has_bar[column + size_t(p)] = 1;
            put(p, row, false);
            last = row++;
            continue;
        }
        has_bar[column + size_t(p)] = 0;
        if (request.carry && last >= range.start && request.carry->at(p, j)) {
            put(p, last, true);
        } else {
            for (const FieldOut& f : fields) f.out[column + size_t(p)] = nan;
        }
    }
    if (request.start_rows && n) request.start_rows[j] = row;
}

}  // namespace

// A stock's rows are mostly one per trading day, so without a guess the row
// is guessed from the dates of its first and last rows.
int64_t first_row_from(const Records& records, RowRange range, int64_t key, int64_t guess) {
    if (range.start >= range.end) return range.start;
    if (guess > range.start && guess < range.end && records.date(guess - 1) < key && records.date(guess) >= key)
        return guess;  // the usual answer of a chunk that follows the last one
    if (records.date(range.start) >= key) return range.start;
    if (records.date(range.end - 1) < key) return range.end;
    // Here date(start) < key <= date(end - 1): the answer lies in (start, end - 1].
    if (guess < range.start || guess >= range.end) {
        const double first = day_number(records.date(range.start)), last = day_number(records.date(range.end - 1));
        const double share = (day_number(key) - first) / (last - first);
        guess = range.start + int64_t(share * double(range.end - 1 - range.start));
    }
    guess = std::clamp(guess, range.start, range.end - 1);
    // Bracket [lo, hi) with date(lo) < key <= date(hi), growing the step from the guess.
    int64_t lo = range.start, hi = range.end - 1;
    if (records.date(guess) < key) {
        lo = guess;
        for (int64_t step = 1; lo + step < hi; step *= 2) {
            if (records.date(lo + step) >= key) {
                hi = lo + step;
                break;
            }
            lo += step;
        }
    } else {
        hi = guess;
        for (int64_t step = 1; hi - step > lo; step *= 2) {
            if (records.date(hi - step) < key) {
                lo = hi - step;
                break;
            }
            hi -= step;
        }
    }
    // Bisect the bracket: date(lo) < key <= date(hi).
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (records.date(mid) < key) lo = mid;
        else hi = mid;
    }
    return hi;
}

void fill_panels(const Records& records, const Request& request, std::span<const FieldOut> fields,
                 unsigned char* has_bar) {
    const int64_t stocks = int64_t(request.ranges.size());
    const int64_t cells = stocks * int64_t(request.keys.size()) * int64_t(std::max<size_t>(fields.size(), 1));
    for_stocks_on_threads(stocks, cells, [&](int64_t first, int64_t last) {
        for (int64_t j = first; j < last; ++j) fill_stock(records, request, fields, j, has_bar);
    });
}

}  // namespace panel
