#include "correlation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parallel.hpp"

namespace analysis {

namespace {

// One date's cross-section: its finite values, centred on their mean, with
// zeros elsewhere; their squares; and the validity mask.
struct Row {
    std::vector<double> value;
    std::vector<double> square;
    std::vector<double> valid;  // 1 where finite, else 0
};

// Pearson correlation of two rows over the stocks valid in both, computed
// directly in two passes (the reference for the blocked sums below).
//
// Both passes are shifted by the pair's first common values, so a side that is
// constant on the common stocks gives an exactly zero sum of squares (NaN, as
// pandas) and the sums stay well conditioned.
double exact_pair_correlation(const Row& a, const Row& b) {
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

// The six sums a pair needs, over the stocks valid in both rows.
struct PairSums {
    double count = 0, sum_a = 0, sum_b = 0, square_a = 0, square_b = 0, product = 0;
};

constexpr std::size_t row_block = 16;     // dates per tile side
constexpr std::size_t stock_chunk = 512;  // stocks per pass over a tile (keeps the tile in cache)

// Accumulate the sums of one pair over stocks [begin, end).
__attribute__((target_clones("avx2", "default"))) void accumulate(const Row& a, const Row& b, std::size_t begin,
                                                                 std::size_t end, PairSums& out) {
    const double *va = a.value.data(), *qa = a.square.data(), *ma = a.valid.data();
    const double *vb = b.value.data(), *qb = b.square.data(), *mb = b.valid.data();
    double count = 0, sum_a = 0, sum_b = 0, square_a = 0, square_b = 0, product = 0;
#pragma omp simd reduction(+ : count, sum_a, sum_b, square_a, square_b, product)
    for (std::size_t s = begin; s < end; ++s) {
        count += ma[s] * mb[s];
        sum_a += va[s] * mb[s];
        sum_b += vb[s] * ma[s];
        square_a += qa[s] * mb[s];
        square_b += qb[s] * ma[s];
        product += va[s] * vb[s];
    }
    out.count += count;
    out.sum_a += sum_a;
    out.sum_b += sum_b;
    out.square_a += square_a;
    out.square_b += square_b;
    out.product += product;
}

// Accumulate the sums of the pairs (a, b) and (a, c) over stocks [begin, end):
// one read of row a serves both.
__attribute__((target_clones("avx2", "default"))) void accumulate_two(const Row& a, const Row& b, const Row& c,
                                                                     std::size_t begin, std::size_t end,
                                                                     PairSums& out_b, PairSums& out_c) {
    const double *va = a.value.data(), *qa = a.square.data(), *ma = a.valid.data();
    const double *vb = b.value.data(), *qb = b.square.data(), *mb = b.valid.data();
    const double *vc = c.value.data(), *qc = c.square.data(), *mc = c.valid.data();
    double nb = 0, ab = 0, bb = 0, aab = 0, bbb = 0, pb = 0;
    double nc = 0, ac = 0, cc = 0, aac = 0, ccc = 0, pc = 0;
#pragma omp simd reduction(+ : nb, ab, bb, aab, bbb, pb, nc, ac, cc, aac, ccc, pc)
    for (std::size_t s = begin; s < end; ++s) {
        nb += ma[s] * mb[s];
        ab += va[s] * mb[s];
        bb += vb[s] * ma[s];
        aab += qa[s] * mb[s];
        bbb += qb[s] * ma[s];
        pb += va[s] * vb[s];
        nc += ma[s] * mc[s];
        ac += va[s] * mc[s];
        cc += vc[s] * ma[s];
        aac += qa[s] * mc[s];
        ccc += qc[s] * ma[s];
        pc += va[s] * vc[s];
    }
    out_b.count += nb;
    out_b.sum_a += ab;
    out_b.sum_b += bb;
    out_b.square_a += aab;
    out_b.square_b += bbb;
    out_b.product += pb;
    out_c.count += nc;
    out_c.sum_a += ac;
    out_c.sum_b += cc;
    out_c.square_a += aac;
    out_c.square_b += ccc;
    out_c.product += pc;
}

// The coefficient from the sums; the exact two-pass form when the sums lose
// too many digits (a side nearly constant on the common stocks).
double coefficient_from(const PairSums& p, const Row& a, const Row& b) {
    if (p.count == 0) return nan;
    double var_a = p.square_a - p.sum_a * p.sum_a / p.count;
    double var_b = p.square_b - p.sum_b * p.sum_b / p.count;
    // The rows are centred on their own means, so on a typical common subset the
    // variance is of the order of the raw sum of squares; when it is not, the
    // subtraction above has cancelled digits and the direct form is used.
    constexpr double well_conditioned = 1e-3;
    if (!(var_a > well_conditioned * p.square_a) || !(var_b > well_conditioned * p.square_b))
        return exact_pair_correlation(a, b);
    double covariance = p.product - p.sum_a * p.sum_b / p.count;
    return std::clamp(covariance / std::sqrt(var_a * var_b), -1.0, 1.0);
}

}  // namespace

std::vector<double> diagonal_correlation_means(const Matrix& raw) {
    std::size_t dates = raw.rows, stocks = raw.cols;
    std::vector<Row> rows(dates);
    for (std::size_t d = 0; d < dates; ++d) {
        Row& row = rows[d];
        row.value.assign(stocks, 0.0);
        row.square.assign(stocks, 0.0);
        row.valid.assign(stocks, 0.0);
        double total = 0, count = 0;
        for (std::size_t s = 0; s < stocks; ++s) {
            double v = raw.at(d, s);
            if (!std::isfinite(v)) continue;
            total += v;
            count += 1;
        }
        double mean = count ? total / count : 0.0;
        for (std::size_t s = 0; s < stocks; ++s) {
            double v = raw.at(d, s);
            if (!std::isfinite(v)) continue;
            row.value[s] = v - mean;
            row.square[s] = row.value[s] * row.value[s];
            row.valid[s] = 1.0;
        }
    }

    // correlation[j][k]: the pair (j, j + k); only pairs on or above the diagonal.
    std::vector<std::vector<double>> correlation(dates);
    for (std::size_t j = 0; j < dates; ++j) correlation[j].assign(dates - j, nan);
    // Tiles of row_block x row_block pairs on or above the diagonal; each
    // writes its own cells only, so the tiles are shared among threads.
    std::vector<std::pair<std::size_t, std::size_t>> tiles;
    for (std::size_t a0 = 0; a0 < dates; a0 += row_block)
        for (std::size_t b0 = a0; b0 < dates; b0 += row_block) tiles.emplace_back(a0, b0);
    std::size_t workers = worker_count(tiles.size(), 4);
    std::vector<std::vector<PairSums>> tile_sums(workers, std::vector<PairSums>(row_block * row_block));
    parallel_for(tiles.size(), workers, [&](std::size_t item, std::size_t worker) {
        auto [a0, b0] = tiles[item];
        std::size_t a1 = std::min(dates, a0 + row_block);
        std::size_t b1 = std::min(dates, b0 + row_block);
        std::vector<PairSums>& tile = tile_sums[worker];
        std::fill(tile.begin(), tile.end(), PairSums{});
        for (std::size_t s0 = 0; s0 < stocks; s0 += stock_chunk) {
            std::size_t s1 = std::min(stocks, s0 + stock_chunk);
            for (std::size_t a = a0; a < a1; ++a) {
                std::size_t b = std::max(a + 1, b0);
                PairSums* sums = &tile[(a - a0) * row_block];
                for (; b + 1 < b1; b += 2)
                    accumulate_two(rows[a], rows[b], rows[b + 1], s0, s1, sums[b - b0], sums[b + 1 - b0]);
                if (b < b1) accumulate(rows[a], rows[b], s0, s1, sums[b - b0]);
            }
        }
        for (std::size_t a = a0; a < a1; ++a)
            for (std::size_t b = std::max(a + 1, b0); b < b1; ++b)
                correlation[a][b - a] = coefficient_from(tile[(a - a0) * row_block + (b - b0)], rows[a], rows[b]);
    });
    // A date with itself: the direct form gives exactly 1 (or NaN when constant).
    for (std::size_t j = 0; j < dates; ++j) correlation[j][0] = exact_pair_correlation(rows[j], rows[j]);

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
