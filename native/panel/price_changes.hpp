// Daily price changes of many stocks, straight from a bar store's records:
// each traded bar's adjusted close (close x cumulative ex-rights factor) over
// that of the stock's previous bar on the calendar, minus 1; and the adjusted
// closes themselves as of chosen dates, whose ratios give exact returns.
#pragma once

#include <cstdint>
#include <span>

#include "panel_fill.hpp"

namespace panel {

struct ChangeRequest {
    std::span<const int64_t> calendar;  // every trading date key, strictly ascending
    std::span<const RowRange> ranges;   // one per stock (output row)
    int64_t close_offset = 0;           // float64 close in a record
    int64_t first = 0, last = 0;        // calendar positions [first, last) of the window
};

// Fill `out` (stocks x (last - first), each stock's dates contiguous): the
// change on each date with a bar (NaN on the stock's first bar), 0 on a date
// without one after the stock's first bar, NaN before it.  A bar dated off
// the calendar counts for nothing.
void fill_price_changes(const Records& records, const ChangeRequest& request, double* out);

struct CloseRequest {
    std::span<const int64_t> calendar;   // every trading date key, strictly ascending
    std::span<const RowRange> ranges;    // one per stock (output row)
    std::span<const int64_t> positions;  // calendar positions asked, ascending
    int64_t close_offset = 0;            // float64 close in a record
};

// Fill `out` (stocks x positions, each stock's positions contiguous): the
// adjusted close of the stock's last bar on the calendar on or before each
// position; before its first bar, that of its first bar (so a return measured
// from a date before the listing starts at the first price); NaN for a stock
// without a bar on the calendar.
void fill_adjusted_closes(const Records& records, const CloseRequest& request, double* out);

}  // namespace panel
