// The stock records filled in one pass over the source table, block after
// block: date, volume, the converted prices and turnover and the ex-rights
// factor of each kept row written together while its record is in cache.
// Plain C++ (no Python headers): the caller reads the blocks and hands over
// their raw columns.
#pragma once

#include "bars.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace feed {

// A conversion rule applied natively: `value * multiplier`, then numpy's
// rounding to `decimals` (rint of the value times 10**decimals, divided back).
struct NativeRule {
    bool convert = false;  // false: the column passes through unconverted
    double multiplier = 1.0;
    int decimals = 0;      // 0: no rounding
};

// rint: the nearest integer, ties to even (the default rounding mode), without a
// library call.  Adding and removing 2**52 leaves no fraction bits below
// that magnitude; larger values are integers already.  copysign keeps -0.0.
[[gnu::always_inline]] inline double round_half_even(double x) {
    constexpr double two_to_52 = 4503599627370496.0;
    const double magnitude = std::fabs(x);
    if (!(magnitude < two_to_52)) return x;  // integral, infinite or NaN
    return std::copysign((magnitude + two_to_52) - two_to_52, x);
}

// One converted source value, as numpy computes `np.round(value * multiplier, decimals)`
// (multiply by 10**decimals, round half to even, divide back), stored as float64.
template <typename Raw>
[[gnu::always_inline]] inline double converted_value(Raw raw, const NativeRule& rule) {
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    double value = double(raw);
    if (!rule.convert) return value;
    value = value * rule.multiplier;
    if (rule.decimals == 0) return value;
    const double scale = powers_of_ten[rule.decimals];
    return round_half_even(value * scale) / scale;
}

// A price that is not usable: the field (an index into the record's fields),
// the kept row and, when known, its source row.  The earliest row wins; on one
// row, the field noted first.
struct PriceFault {
    int field = -1;
    int64_t row = -1;
    int64_t source_row = -1;
    explicit operator bool() const { return row >= 0; }
    void note(int f, int64_t at, int64_t source = -1) {
        if (row < 0 || at < row) {
            field = f;
            row = at;
            source_row = source;
        }
    }
};

// A raw column of the source table, or one block of it: int64 or float64 values.
struct RawColumn {
    const void* data = nullptr;
    bool integers = false;
};

// Where the fields of a record lie: the records, their size and the byte
// offset of its date, volume and ex-rights factor.
struct RecordLayout {
    char* records = nullptr;
    ptrdiff_t record_size = 0;
    ptrdiff_t date_offset = 0;
    ptrdiff_t volume_offset = 0;
    ptrdiff_t ex_factor_offset = 0;
};

// The converted fields besides the volume (prices and turnover): each with
// its offset in a record, its rule, its stored type and whether it is a price
// a traded bar must have usable.
inline constexpr std::size_t block_field_count = 5;
struct BlockField {
    ptrdiff_t offset = 0;
    NativeRule rule;
    bool integers = false;
    bool price = false;
    int field = 0;  // the field's number, for the fault
};

// The columns of one block of source rows: date (int64), volume, then the
// block fields in their order.
struct Block {
    int64_t first = 0;
    int64_t last = 0;
    const int64_t* dates = nullptr;
    const void* volume = nullptr;
    std::array<const void*, block_field_count> fields{};
};

// Splits the stocks' rows into bars and suspended days and fills the record
// of every bar, block after block in source order (the stocks' source ranges
// ascend without overlapping).  Each block is first split on the calling
// thread: the checks of split_trading_rows, the kept row and the ex-rights
// factor of every bar.  Then the records are written (date, volume, the
// converted fields and the factor, together) on up to `threads` threads,
// each over a part of the block.  The table has room for `capacity` records
// (the rows of the table will do).  After the last block, `rows()` holds the
// kept range and the suspended days of every stock (no row flags), or the
// first row that breaks a rule, after which nothing else is valid.
class StockRecordPass {
public:
    StockRecordPass(RecordLayout layout, int64_t capacity, std::span<const RowRange> sources, bool integer_volume,
                    NativeRule volume_rule, std::array<BlockField, block_field_count> fields,
                    std::span<const ExFactorRows> ex_rows, std::span<int32_t> dates, unsigned threads);

    void fill(const Block& block);

    TradingRows& rows() { return rows_; }
    // The earliest bar with an unusable price.
    const PriceFault& fault() const { return fault_; }
    // The value a fault of `rows()` names, as stored: the date, or the volume (by the column's type).
    int64_t faulty_integer() const { return faulty_integer_; }
    double faulty_float() const { return faulty_float_; }

private:
    // The kept row (or -1) and the factor of every row of the block.
    void split(const Block& block);
    // The records of the block's rows [begin, end) (offsets in the block).
    PriceFault write(const Block& block, int64_t begin, int64_t end) const;

    RecordLayout layout_;
    int64_t capacity_;
    bool integer_volume_;
    NativeRule volume_rule_;
    std::array<BlockField, block_field_count> fields_;
    std::span<const ExFactorRows> ex_rows_;
    std::span<int32_t> dates_;
    unsigned threads_;
    TradingRows rows_;
    PriceFault fault_;
    int64_t faulty_integer_ = 0;
    double faulty_float_ = 0;
    std::size_t stock_ = 0;   // the stock whose rows come next
    bool open_ = false;       // its first row was reached
    int64_t row_ = 0;         // the next source row
    int64_t previous_ = 0;    // the stock's previous date
    std::size_t ex_next_ = 0; // ex-factor rows of the stock starting on or before its last bar
    std::vector<int64_t> kept_;     // per row of the block: its record, or -1
    std::vector<double> factors_;   // per row of the block: the factor of its bar
};

}  // namespace feed
