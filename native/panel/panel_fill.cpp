#include "panel_fill.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace panel {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t cells_per_thread = 500'000;  // below this a second thread costs more than it saves
constexpr int64_t max_threads = 4;

// First row of [start, end) dated on or after `key` (the rows are in date order).
int64_t first_row_from(const Records& records, RowRange range, int64_t key) {
    int64_t lo = range.start, hi = range.end;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (records.date(mid) < key) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The multiplier's reference: the reciprocal of the factor of the stock's last
// bar on or before the basis date (its first bar when every bar is later).
double reciprocal_of_reference(const Records& records, RowRange range, int64_t basis_key) {
    int64_t row = first_row_from(records, range, basis_key + 1) - 1;
    if (row < range.start) row = range.start;
    return 1 / records.value(row, records.ex_offset);
}

void fill_stock(const Records& records, const Request& request, std::span<const FieldOut> fields, int64_t j,
                unsigned char* has_bar) {
    const int64_t n = int64_t(request.keys.size());
    const RowRange range = request.ranges[size_t(j)];
    const size_t column = size_t(j) * size_t(n);
    const bool adjusted = request.adjust != Adjust::none && range.start < range.end;
    const double inverse = adjusted && request.adjust == Adjust::forward
                               ? reciprocal_of_reference(records, range, request.basis_key)
                               : 1.0;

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

    int64_t row = n ? first_row_from(records, range, request.keys[0]) : range.end;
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
}

}  // namespace

void fill_panels(const Records& records, const Request& request, std::span<const FieldOut> fields,
                 unsigned char* has_bar) {
    const int64_t stocks = int64_t(request.ranges.size());
    const int64_t cells = stocks * int64_t(request.keys.size()) * int64_t(std::max<size_t>(fields.size(), 1));
    // Stocks are independent columns: large panels are split over a few
    // threads (memory bandwidth, not arithmetic, bounds the work).
    const int64_t threads = std::clamp<int64_t>(
        std::min<int64_t>(cells / cells_per_thread, std::thread::hardware_concurrency()), 1, max_threads);
    auto fill_range = [&](int64_t first, int64_t last) {
        for (int64_t j = first; j < last; ++j) fill_stock(records, request, fields, j, has_bar);
    };
    if (threads == 1) {
        fill_range(0, stocks);
        return;
    }
    std::vector<std::jthread> workers;
    const int64_t step = (stocks + threads - 1) / threads;
    for (int64_t first = step; first < stocks; first += step)
        workers.emplace_back(fill_range, first, std::min(stocks, first + step));
    fill_range(0, std::min(stocks, step));
}

}  // namespace panel
