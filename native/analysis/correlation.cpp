#include "correlation.hpp"

#include <algorithm>
#include <cmath>

namespace analysis {

namespace {

// One date's cross-section with non-finite cells zeroed, and its validity mask.
struct Row {
    std::vector<double> value;  // finite value or 0
    std::vector<double> valid;  // 1 where finite, else 0
};

// Pearson correlation of two rows over the stocks valid in both.
//
// Both passes are shifted by the pair's first common values, so a side that is
// constant on the common stocks gives an exactly zero sum of squares (NaN, as
// pandas) and the sums stay well conditioned.
double pair_correlation(const Row& a, const Row& b) {
    std::size_t n = a.value.size();
    std::size_t first = 0;
    while (first < n && (a.valid[first] == 0 || b.valid[first] == 0)) ++first;
    if (first == n) return nan;
    const double* xa = a.value.data();
    const double* xb = b.value.data();
    const double* ma = a.valid.data();
    const double* mb = b.valid.data();
    double ca = xa[first], cb = xb[first];
    double count = 0, sum_a = 0, sum_b = 0;
    for (std::size_t s = first; s < n; ++s) {
        double m = ma[s] * mb[s];
        count += m;
        sum_a += (xa[s] - ca) * m;
        sum_b += (xb[s] - cb) * m;
    }
    double mean_a = sum_a / count, mean_b = sum_b / count;
    double saa = 0, sbb = 0, sab = 0;
    for (std::size_t s = first; s < n; ++s) {
        double m = ma[s] * mb[s];
        double da = (xa[s] - ca - mean_a) * m;
        double db = (xb[s] - cb - mean_b) * m;
        saa += da * da;
        sbb += db * db;
        sab += da * db;
    }
    if (saa == 0 || sbb == 0) return nan;
    return std::clamp(sab / std::sqrt(saa * sbb), -1.0, 1.0);
}

}  // namespace

std::vector<double> diagonal_correlation_means(const Matrix& raw) {
    std::size_t dates = raw.rows, stocks = raw.cols;
    std::vector<Row> rows(dates);
    for (std::size_t d = 0; d < dates; ++d) {
        rows[d].value.resize(stocks);
        rows[d].valid.resize(stocks);
        for (std::size_t s = 0; s < stocks; ++s) {
            double v = raw.at(d, s);
            bool finite = std::isfinite(v);
            rows[d].value[s] = finite ? v : 0.0;
            rows[d].valid[s] = finite ? 1.0 : 0.0;
        }
    }
    std::vector<double> means(dates);
    std::vector<double> diagonal;
    for (std::size_t k = 0; k < dates; ++k) {
        diagonal.resize(dates - k);
        for (std::size_t j = 0; j + k < dates; ++j) diagonal[j] = pair_correlation(rows[j], rows[j + k]);
        means[k] = plain_mean(diagonal);
    }
    return means;
}

}  // namespace analysis
