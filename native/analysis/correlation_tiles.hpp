// The sums behind the date x date autocorrelation, a tile of date pairs at a
// time.
//
// Every pair of dates needs six sums over the stocks valid on both: the count,
// each side's sum and sum of squares, and the sum of products, of the values
// centred on each date's own mean.  Their summation order is fixed, as it
// decides the last bits of every coefficient:
//
// - the stocks are taken in chunks of stock_chunk from the first; each chunk's
//   sum is added to the pair's running sum in chunk order;
// - within a chunk of n stocks, the stock at offset 4g + l (g < n / 4) is added
//   to lane l, in order of g; the n % 4 last ones are then added to lane 0 in
//   order; the chunk's sum is (((0 + lane 0) + lane 1) + lane 2) + lane 3
//   (two lanes, in the same pattern, on processors without AVX2);
// - a term of a stock not valid on one side is a zero, which leaves a sum as
//   it is;
// - a square is the centred value times itself.
//
// Two kernels keep that order: a plain one (the six sums of a pair as one
// vectorised loop over the stocks) and, where the processor has AVX-512, one
// that holds the four lanes of two pairs in a register, adds each side's
// terms with masked additions, makes the squares as it goes and takes the
// count from the validity bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "measures.hpp"

namespace analysis {

inline constexpr std::size_t tile_rows = 16;     // dates per tile side
inline constexpr std::size_t stock_chunk = 512;  // stocks per chunk of the sums (a multiple of 64)

// One date's values centred on their mean, with zeros where not finite, and
// 1 where finite, else 0 (the direct form of a pair reads these).
struct CentredRow {
    std::vector<double> value;
    std::vector<double> valid;
};

// The dates of a table centred on their means (over their finite values),
// zero where not finite, packed for the kernels: the dates in couples (2m,
// 2m + 1), and for each couple and group of four stocks (g = stock / 4) eight
// values, the four of date 2m then the four of date 2m + 1, with a byte of
// validity bits (four and four).  An odd last date is coupled with a date
// without any valid stock.
class CentredRows {
public:
    explicit CentredRows(const Matrix& raw);
    std::size_t dates() const { return dates_; }
    std::size_t stocks() const { return stocks_; }
    std::size_t groups() const { return groups_; }
    // Couple m's values and masks from group 0.
    const double* couple_values(std::size_t m) const { return &values_[m * groups_ * 8]; }
    const uint8_t* couple_masks(std::size_t m) const { return &masks_[m * groups_]; }
    bool valid(std::size_t d, std::size_t s) const { return (masks_[d / 2 * groups_ + s / 4] >> cell(d, s)) & 1; }
    double value(std::size_t d, std::size_t s) const { return values_[(d / 2 * groups_ + s / 4) * 8 + cell(d, s)]; }
    // Date d's validity bits, 64 stocks a word (words() of them).
    const uint64_t* bits(std::size_t d) const { return &bits_[d * words_]; }
    std::size_t words() const { return words_; }
    // One date as a whole row.
    CentredRow row(std::size_t d) const;

private:
    static std::size_t cell(std::size_t d, std::size_t s) { return 4 * (d % 2) + s % 4; }
    std::size_t dates_, stocks_, groups_, words_;
    std::vector<double, frame::UninitializedAllocator<double>> values_;      // couples x groups x 8
    std::vector<uint8_t, frame::UninitializedAllocator<uint8_t>> masks_;     // couples x groups
    std::vector<uint64_t, frame::UninitializedAllocator<uint64_t>> bits_;    // dates x words_: the validity bits again
};

// The six sums a pair needs, over the stocks valid in both rows.
struct PairSums {
    double count = 0, sum_a = 0, sum_b = 0, square_a = 0, square_b = 0, product = 0;
};

// Working space of one thread, reused from tile to tile.
struct TileScratch {
    std::vector<PairSums> sums;  // tile_rows x tile_rows
    // The plain kernel's rows of the two blocks of a tile: values, squares, validity.
    std::vector<double> value[2], square[2], valid[2];
};

// The sums of the pairs (a, b) of the tile a0 <= a < a0 + tile_rows,
// b0 <= b < b0 + tile_rows (a0 and b0 multiples of tile_rows, b0 >= a0), as
// tile_rows x tile_rows cells, row a - a0; only the cells with a < b < dates
// are meaningful.
const std::vector<PairSums>& tile_sums(const CentredRows& rows, std::size_t a0, std::size_t b0,
                                       TileScratch& scratch);

}  // namespace analysis
