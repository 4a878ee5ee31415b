#include "price_changes.hpp"
#include "stocks_on_threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace panel {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Calendar position of a date key, or -1 when it is not a trading date.
int64_t position_of(std::span<const int64_t> calendar, int64_t key) {
    auto found = std::lower_bound(calendar.begin(), calendar.end(), key);
    return found != calendar.end() && *found == key ? int64_t(found - calendar.begin()) : -1;
}

double adjusted_close(const Records& records, int64_t row, int64_t close_offset) {
    return records.value(row, close_offset) * records.value(row, records.ex_offset);
}

void fill_stock(const Records& records, const ChangeRequest& request, RowRange range, double* out) {
    const std::span<const int64_t> calendar = request.calendar;
    const int64_t width = request.last - request.first;
    // The stock's first bar on the calendar.
    int64_t first_bar = -1;
    for (int64_t row = range.start; row < range.end && first_bar < 0; ++row)
        first_bar = position_of(calendar, records.date(row));
    if (first_bar < 0 || first_bar >= request.last) {
        std::fill(out, out + width, nan);
        return;
    }
    const int64_t blank = std::clamp<int64_t>(first_bar - request.first, 0, width);
    std::fill(out, out + blank, nan);
    std::fill(out + blank, out + width, 0.0);

    // The first row in the window, and the adjusted close of the last bar on the calendar before it.
    int64_t row = first_row_from(records, range, calendar[size_t(request.first)]);
    double previous = nan;
    for (int64_t before = row - 1; before >= range.start; --before) {
        if (position_of(calendar, records.date(before)) >= 0) {
            previous = adjusted_close(records, before, request.close_offset);
            break;
        }
    }
    int64_t p = request.first;
    for (; row < range.end; ++row) {
        const int64_t key = records.date(row);
        while (p < request.last && calendar[size_t(p)] < key) ++p;
        if (p >= request.last) break;
        if (calendar[size_t(p)] != key) continue;  // dated off the calendar
        const double adjusted = adjusted_close(records, row, request.close_offset);
        out[p - request.first] = adjusted / previous - 1.0;
        previous = adjusted;
    }
}

void fill_closes(const Records& records, const CloseRequest& request, RowRange range, double* out) {
    const std::span<const int64_t> calendar = request.calendar, positions = request.positions;
    const size_t n = positions.size();
    std::fill(out, out + n, nan);
    if (n == 0 || range.start >= range.end) return;
    // The first row on or after the first date asked, and the close in force before it.
    int64_t row = first_row_from(records, range, calendar[size_t(positions[0])]);
    double level = nan;
    for (int64_t before = row - 1; before >= range.start; --before) {
        if (position_of(calendar, records.date(before)) >= 0) {
            level = adjusted_close(records, before, request.close_offset);
            break;
        }
    }
    const bool listed_before = !std::isnan(level);
    double first_close = nan;
    size_t k = 0;
    size_t c = size_t(positions[0]);  // calendar position merged with the rows' dates
    // Past the last date asked, only a stock without a bar yet reads on, for its first close.
    for (; row < range.end && (k < n || std::isnan(level)); ++row) {
        const int64_t key = records.date(row);
        while (c < calendar.size() && calendar[c] < key) ++c;
        if (c >= calendar.size()) break;
        if (calendar[c] != key) continue;  // dated off the calendar
        while (k < n && size_t(positions[k]) < c) out[k++] = level;
        level = adjusted_close(records, row, request.close_offset);
        if (std::isnan(first_close)) first_close = level;
    }
    while (k < n) out[k++] = level;
    if (!listed_before)
        for (size_t j = 0; j < n && std::isnan(out[j]); ++j) out[j] = first_close;
}

}  // namespace

void fill_adjusted_closes(const Records& records, const CloseRequest& request, double* out) {
    const int64_t n = int64_t(request.positions.size()), stocks = int64_t(request.ranges.size());
    for_stocks_on_threads(stocks, stocks * n, [&](int64_t first, int64_t last) {
        for (int64_t j = first; j < last; ++j) fill_closes(records, request, request.ranges[size_t(j)], out + j * n);
    });
}

void fill_price_changes(const Records& records, const ChangeRequest& request, double* out) {
    const int64_t width = request.last - request.first, stocks = int64_t(request.ranges.size());
    if (width <= 0) return;  // an empty window (it may start past the calendar's end)
    for_stocks_on_threads(stocks, stocks * width, [&](int64_t first, int64_t last) {
        for (int64_t j = first; j < last; ++j) fill_stock(records, request, request.ranges[size_t(j)], out + j * width);
    });
}

}  // namespace panel
