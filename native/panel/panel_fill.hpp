// Filling date x stock matrices from a table of packed day-bar records, in
// plain C++: one pass over each stock's rows, merged with the panel's dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace panel {

// The records of a day-bar table: `count` records of `itemsize` bytes, the
// rows of one instrument contiguous and in ascending date order.  Fields sit
// at byte offsets and need not be aligned, so they are read with memcpy.
struct Records {
    const char* base = nullptr;
    int64_t count = 0;
    int64_t itemsize = 0;
    int64_t date_offset = 0;  // int32 date key
    int64_t ex_offset = 0;    // float64 cumulative ex-rights factor

    int32_t date(int64_t row) const {
        int32_t v;
        std::memcpy(&v, base + row * itemsize + date_offset, sizeof v);
        return v;
    }
    double value(int64_t row, int64_t offset) const {
        double v;
        std::memcpy(&v, base + row * itemsize + offset, sizeof v);
        return v;
    }
};

// Half-open row range [start, end) of one instrument.
struct RowRange {
    int64_t start = 0;
    int64_t end = 0;
};

// How a field follows the ex-rights adjustment: prices are multiplied by the
// multiplier, volumes divided by it, other fields (turnover, the factor
// itself) are left as stored.
enum class Scale : int { plain = 0, price = 1, volume = 2 };

// The adjustment basis: none (as stored), forward (to the price level of each
// stock's last bar on or before the basis date) or backward (times the
// cumulative factor, the level of the first ex-factor row).
enum class Adjust : int { none = 0, forward = 1, backward = 2 };

// One requested field and its output: a stocks x dates matrix, each stock's
// dates contiguous (a column-major dates x stocks matrix).
struct FieldOut {
    int64_t offset = 0;
    Scale scale = Scale::plain;
    bool zero_when_suspended = false;  // volume and turnover: 0 on a carried day at lag 0
    int64_t lag = 0;                   // the value `lag` bars before each date's bar
    double* out = nullptr;
};

// The suspension matrix of the feed: flag of calendar position p and stock
// column c at base + p * row_stride + c * column_stride.  `columns[j]` is the
// matrix column of the panel's stock j (-1: never suspended) and
// `first_position` the calendar position of the panel's first date.
struct Suspensions {
    const unsigned char* base = nullptr;
    ptrdiff_t row_stride = 0;
    ptrdiff_t column_stride = 0;
    int64_t first_position = 0;
    const int64_t* columns = nullptr;

    bool at(int64_t p, int64_t j) const {
        const int64_t c = columns[j];
        return c >= 0 && base[(first_position + p) * row_stride + c * column_stride] != 0;
    }
};

struct Request {
    std::span<const int64_t> keys;      // the panel's date keys, strictly ascending
    std::span<const RowRange> ranges;   // one per stock (column) of the panel
    int64_t basis_key = 0;              // forward adjustment: the date whose price level is kept
    Adjust adjust = Adjust::forward;
    const Suspensions* carry = nullptr; // carry the last bar over suspended days; nullptr: NaN
    // Optional, one per stock, kept by the caller from panel to panel over the
    // same stocks (the engine's chunks of dates):
    // where each stock's search for the first date starts (-1: no idea); on
    // return, the row after its last date, where the next chunk's dates begin;
    int64_t* start_rows = nullptr;
    // the reciprocal of each stock's reference factor for forward adjustment
    // at basis_key; NaN entries are computed and written, others are used.
    double* references = nullptr;
};

// First row of `range` dated on or after `key` (`range.end` when none is),
// found by galloping from `guess` (a row of the range), or when it is -1
// from a guess made with the dates of the stock's first and last rows: a
// few nearby reads instead of a bisection that misses the cache at every
// step.
int64_t first_row_from(const Records& records, RowRange range, int64_t key, int64_t guess = -1);

// Fill every field's matrix and `has_bar` (1 where the stock has a bar on the
// date) for every stock of the request.
void fill_panels(const Records& records, const Request& request, std::span<const FieldOut> fields,
                 unsigned char* has_bar);

}  // namespace panel
