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

// A price that is not usable: the field (an index into the record's fields)
// and the kept row.  The earliest row wins; on one row, the field noted first.
struct PriceFault {
    int field = -1;
    int64_t row = -1;
    explicit operator bool() const { return row >= 0; }
    void note(int f, int64_t at) {
        if (row < 0 || at < row) {
            field = f;
            row = at;
        }
    }
};

// A raw column of the source table: int64 or float64 values.
struct RawColumn {
    const void* data = nullptr;
    bool integers = false;
};

// Where the fields of a record lie: the records, their size and the byte
// offset of each field (date, then the doubles).
struct RecordLayout {
    char* records = nullptr;
    ptrdiff_t record_size = 0;
    ptrdiff_t date_offset = 0;
    ptrdiff_t volume_offset = 0;
    ptrdiff_t ex_factor_offset = 0;
};

// The fields read block by block (prices and turnover), each with its
// offset in a record, its rule and whether it is a price a traded bar must
// have usable.
inline constexpr std::size_t block_field_count = 5;
struct BlockField {
    ptrdiff_t offset = 0;
    NativeRule rule;
    bool integers = false;
    bool price = false;
    int field = 0;  // the field's number, for the fault
};

// Fills the records of the kept rows of `trading` from the whole date and
// volume columns and from blocks of the other fields, which must arrive in
// source order and cover the table; the stocks' source ranges must ascend
// without overlapping.  Every call writes the records of the kept rows of
// one block and the bars' dates (contiguous, into `dates`).
class StockRecordPass {
public:
    StockRecordPass(RecordLayout layout, const TradingRows& trading, std::span<const int64_t> date_keys,
                    RawColumn volume, NativeRule volume_rule, std::array<BlockField, block_field_count> fields,
                    std::span<const ExFactorRows> ex_rows, std::span<int32_t> dates);

    // The kept rows among source rows [first, last), whose values of the block
    // fields are `block[j][row - first]`.
    void fill(int64_t first, int64_t last, const std::array<const void*, block_field_count>& block);

    // The earliest kept row with an unusable price, once every block is in.
    const PriceFault& fault() const { return fault_; }
    // Kept rows written so far.
    int64_t written() const { return k_; }

private:
    RecordLayout layout_;
    const TradingRows& trading_;
    std::span<const int64_t> date_keys_;
    RawColumn volume_;
    NativeRule volume_rule_;
    std::array<BlockField, block_field_count> fields_;
    std::span<const ExFactorRows> ex_rows_;
    std::span<int32_t> dates_;
    PriceFault fault_;
    std::size_t stock_ = 0;   // the stock whose rows come next
    int64_t row_ = 0;         // the next source row
    int64_t k_ = 0;           // the next kept row
    std::size_t ex_next_ = 0; // ex-factor rows of the stock starting on or before the last bar
};

}  // namespace feed
