#include "correlation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "correlation_tiles.hpp"
#include "parallel.hpp"

namespace analysis {

namespace {

// Pearson correlation of two rows over the stocks valid in both, computed
// directly in two passes (the reference for the blocked sums of the tiles).
//
// Both passes are shifted by the pair's first common values, so a side that is
// constant on the common stocks gives an exactly zero sum of squares (NaN, as
// pandas) and the sums stay well conditioned.
double exact_pair_correlation(const CentredRow& a, const CentredRow& b) {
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

// The coefficient from the sums; the exact two-pass form when the sums lose
// too many digits (a side nearly constant on the common stocks).
double coefficient_from(const PairSums& p, const CentredRows& rows, std::size_t a, std::size_t b) {
    if (p.count == 0) return nan;
    double var_a = p.square_a - p.sum_a * p.sum_a / p.count;
    double var_b = p.square_b - p.sum_b * p.sum_b / p.count;
    // The rows are centred on their own means, so on a typical common subset the
    // variance is of the order of the raw sum of squares; when it is not, the
    // subtraction above has cancelled digits and the direct form is used.
    constexpr double well_conditioned = 1e-3;
    if (!(var_a > well_conditioned * p.square_a) || !(var_b > well_conditioned * p.square_b))
        return exact_pair_correlation(rows.row(a), rows.row(b));
    double covariance = p.product - p.sum_a * p.sum_b / p.count;
    return std::clamp(covariance / std::sqrt(var_a * var_b), -1.0, 1.0);
}

}  // namespace

std::vector<double> diagonal_correlation_means(const Matrix& raw, std::size_t max_workers) {
    std::size_t dates = raw.rows;
    CentredRows rows(raw);

    // correlation[j][k]: the pair (j, j + k); only pairs on or above the diagonal.
    std::vector<std::vector<double>> correlation(dates);
    for (std::size_t j = 0; j < dates; ++j) correlation[j].assign(dates - j, nan);
    // Tiles of tile_rows x tile_rows pairs on or above the diagonal; each
    // writes its own cells only, so the tiles are shared among threads.
    std::vector<std::pair<std::size_t, std::size_t>> tiles;
    for (std::size_t a0 = 0; a0 < dates; a0 += tile_rows)
        for (std::size_t b0 = a0; b0 < dates; b0 += tile_rows) tiles.emplace_back(a0, b0);
    std::size_t workers = worker_count(tiles.size(), 4);
    if (max_workers) workers = std::min(workers, max_workers);
    std::vector<TileScratch> scratch(workers);
    parallel_for(tiles.size(), workers, [&](std::size_t item, std::size_t worker) {
        auto [a0, b0] = tiles[item];
        std::size_t a1 = std::min(dates, a0 + tile_rows);
        std::size_t b1 = std::min(dates, b0 + tile_rows);
        const std::vector<PairSums>& sums = tile_sums(rows, a0, b0, scratch[worker]);
        for (std::size_t a = a0; a < a1; ++a)
            for (std::size_t b = std::max(a + 1, b0); b < b1; ++b)
                correlation[a][b - a] = coefficient_from(sums[(a - a0) * tile_rows + (b - b0)], rows, a, b);
    });
    // A date with itself: the direct form gives exactly 1 (or NaN when constant).
    for (std::size_t j = 0; j < dates; ++j) {
        CentredRow row = rows.row(j);
        correlation[j][0] = exact_pair_correlation(row, row);
    }

    std::vector<double> means(dates);
    std::vector<double> diagonal;
    for (std::size_t k = 0; k < dates; ++k) {
        diagonal.resize(dates - k);
        for (std::size_t j = 0; j + k < dates; ++j) diagonal[j] = correlation[j][k];
        means[k] = nan_mean(diagonal);
    }
    return means;
}

}  // namespace analysis
