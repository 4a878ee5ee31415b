// The preparation of one sampled date from answers given as arrays: the
// stocks with a value, less the ST and the new ones, tagged with their
// industry and market-cap bucket, their raw values winsorized, normalized
// and neutralized.  It does natively what the data source's per-date answers
// and the package's winsorize / normalize / neutralize do for the built-in
// methods, with the same arithmetic (the same values to the last bit), so
// the pipeline takes this path only when the data source offers the arrays
// and the collaborators are the package's own.  Nothing here touches an
// interpreter object: the dates are prepared on several threads.
#pragma once

#include <cstdint>
#include <vector>

#include "measures.hpp"

namespace analysis {

// The data source's answers for every sampled date and universe position,
// row-major (dates x stocks), as read from its arrays.
// Signed integer cells of 1, 2, 4 or 8 bytes.
struct IntegerCells {
    const void* data = nullptr;
    std::size_t width = 8;
    int64_t at(std::size_t cell) const {
        switch (width) {
            case 1: return static_cast<const int8_t*>(data)[cell];
            case 2: return static_cast<const int16_t*>(data)[cell];
            case 4: return static_cast<const int32_t*>(data)[cell];
            default: return static_cast<const int64_t*>(data)[cell];
        }
    }
};

struct AnswerArrays {
    const uint8_t* st = nullptr;          // the ST flag
    const uint8_t* is_new = nullptr;      // the new-stock flag
    IntegerCells industry;                // label code, -1 for no label
    const double* market_cap = nullptr;   // NaN for no value
    std::size_t stocks = 0;
};

// The built-in methods the native preparation reproduces.
enum class Winsorization { none, mad };
enum class Neutralization { none, industry };

struct PreparationSteps {
    bool include_st = false;
    bool include_new = false;
    Winsorization winsorization = Winsorization::mad;
    bool normalization = true;
    Neutralization neutralization = Neutralization::none;
};

// What one date's preparation found beside its sample.
struct PreparedDate {
    // The market caps of the kept stocks could not be cut into the buckets
    // (pandas refuses repeated edges): the caller reports it as pandas would.
    bool market_caps_uncut = false;
    std::size_t processed_values = 0;   // non-NaN processed values
};

// Prepare date `row` of `raw` into `sample`; sample.industry.group holds the
// data source's label codes (the caller numbers the labels in first-seen order).
PreparedDate prepare_from_arrays(const Matrix& raw, std::size_t row, const AnswerArrays& answers,
                                 const PreparationSteps& steps, DateSample& sample);

// The market caps of the stocks kept on date `row` that have one, as the
// caller hands them to pandas when reporting an uncut date.
std::vector<double> kept_market_caps(const Matrix& raw, std::size_t row, const AnswerArrays& answers,
                                     const PreparationSteps& steps);

// winsorize(values, "mad") of a cross-section without NaN, in place:
// median +/- 3 x 1.4826 x MAD, left as it is when that band is empty.
void winsorize_mad(std::vector<double>& values);

// neutralize(values, "industry", ...) in place: each labelled value less its
// industry's mean (summed in the order of the values); values with code -1 and
// NaN values stay as they are.
void demean_by_industry(std::vector<double>& values, const std::vector<int64_t>& codes);

}  // namespace analysis
