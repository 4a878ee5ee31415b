#include "correlation_tiles.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "parallel.hpp"

namespace analysis {

namespace {

// ---------------------------------------------------------------------------
// The plain kernel: one vectorised loop over the stocks of a chunk with the
// six sums as simd reductions (the lane order of the header is what the
// vectoriser makes of it).

struct RowPointers {
    const double *value, *square, *valid;
};

// Accumulate the sums of one pair over stocks [begin, end).
__attribute__((target_clones("avx2", "default"))) void accumulate(RowPointers a, RowPointers b, std::size_t begin,
                                                                 std::size_t end, PairSums& out) {
    const double *va = a.value, *qa = a.square, *ma = a.valid;
    const double *vb = b.value, *qb = b.square, *mb = b.valid;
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
__attribute__((target_clones("avx2", "default"))) void accumulate_two(RowPointers a, RowPointers b, RowPointers c,
                                                                     std::size_t begin, std::size_t end,
                                                                     PairSums& out_b, PairSums& out_c) {
    const double *va = a.value, *qa = a.square, *ma = a.valid;
    const double *vb = b.value, *qb = b.square, *mb = b.valid;
    const double *vc = c.value, *qc = c.square, *mc = c.valid;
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

// The dates first .. first + tile_rows as whole rows (block k of the
// scratch), dates past the end without any valid stock.
void plain_block(const CentredRows& rows, std::size_t first, int k, TileScratch& scratch) {
    std::size_t dates = rows.dates(), stocks = rows.stocks();
    scratch.value[k].assign(tile_rows * stocks, 0.0);
    scratch.square[k].assign(tile_rows * stocks, 0.0);
    scratch.valid[k].assign(tile_rows * stocks, 0.0);
    for (std::size_t r = 0; r < tile_rows && first + r < dates; ++r) {
        for (std::size_t s = 0; s < stocks; ++s) {
            if (!rows.valid(first + r, s)) continue;
            double v = rows.value(first + r, s);
            scratch.value[k][r * stocks + s] = v;
            scratch.square[k][r * stocks + s] = v * v;
            scratch.valid[k][r * stocks + s] = 1.0;
        }
    }
}

void plain_tile(const CentredRows& rows, std::size_t a0, std::size_t b0, TileScratch& scratch) {
    std::size_t dates = rows.dates(), stocks = rows.stocks();
    plain_block(rows, a0, 0, scratch);
    if (a0 != b0) plain_block(rows, b0, 1, scratch);
    int b_block = a0 == b0 ? 0 : 1;
    auto row = [&](int k, std::size_t r) {
        std::size_t at = r * stocks;
        return RowPointers{&scratch.value[k][at], &scratch.square[k][at], &scratch.valid[k][at]};
    };
    std::size_t a1 = std::min(dates, a0 + tile_rows), b1 = std::min(dates, b0 + tile_rows);
    for (std::size_t s0 = 0; s0 < stocks; s0 += stock_chunk) {
        std::size_t s1 = std::min(stocks, s0 + stock_chunk);
        for (std::size_t a = a0; a < a1; ++a) {
            std::size_t b = std::max(a + 1, b0);
            PairSums* sums = &scratch.sums[(a - a0) * tile_rows];
            RowPointers ra = row(0, a - a0);
            for (; b + 1 < b1; b += 2)
                accumulate_two(ra, row(b_block, b - b0), row(b_block, b + 1 - b0), s0, s1, sums[b - b0],
                               sums[b + 1 - b0]);
            if (b < b1) accumulate(ra, row(b_block, b - b0), s0, s1, sums[b - b0]);
        }
    }
}

// ---------------------------------------------------------------------------
// The AVX-512 kernel: a register holds the four lanes of one sum of two pairs,
// (a, first date of a couple) and (a, second date); a pass over a chunk adds
// the terms of the two dates of an a-couple paired with the four dates of two
// b-couples (eight pairs, twenty registers of lanes).

#define VANTREL_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,popcnt")))

// The lanes of the five sums of two pairs.
struct Lanes {
    __m512d product, sum_a, square_a, sum_b, square_b;
};

// The terms of one group of date a (values va, squares qa, validity ka in both
// halves) paired with both dates of a couple (values vb, squares qb, validity
// kb), added to `l`.
VANTREL_AVX512 inline void add_terms(__m512d va, __m512d qa, __mmask8 ka, __m512d vb, __m512d qb, __mmask8 kb,
                                     Lanes& l) {
    l.product = _mm512_add_pd(l.product, _mm512_mul_pd(va, vb));
    l.sum_a = _mm512_mask_add_pd(l.sum_a, kb, l.sum_a, va);
    l.square_a = _mm512_mask_add_pd(l.square_a, kb, l.square_a, qa);
    l.sum_b = _mm512_mask_add_pd(l.sum_b, ka, l.sum_b, vb);
    l.square_b = _mm512_mask_add_pd(l.square_b, ka, l.square_b, qb);
}

// Both dates of a-couple `a` paired with both dates of couples b and c over
// groups [g0, g1): out[h][0] the lanes of (date h of a, b's dates), out[h][1]
// those of (date h of a, c's dates).
VANTREL_AVX512 void add_groups(const double* a_values, const uint8_t* a_masks, const double* b_values,
                               const uint8_t* b_masks, const double* c_values, const uint8_t* c_masks,
                               std::size_t g0, std::size_t g1, Lanes out[2][2]) {
    __m512d zero = _mm512_setzero_pd();
    Lanes a0b{zero, zero, zero, zero, zero}, a0c = a0b, a1b = a0b, a1c = a0b;
    for (std::size_t g = g0; g < g1; ++g) {
        __m512d va0 = _mm512_maskz_broadcast_f64x4(0xff, _mm256_loadu_pd(a_values + g * 8));
        __m512d va1 = _mm512_maskz_broadcast_f64x4(0xff, _mm256_loadu_pd(a_values + g * 8 + 4));
        __m512d qa0 = _mm512_mul_pd(va0, va0), qa1 = _mm512_mul_pd(va1, va1);
        unsigned bits = a_masks[g];
        __mmask8 ka0 = __mmask8((bits & 0xfu) * 0x11u), ka1 = __mmask8((bits >> 4) * 0x11u);
        __m512d vb = _mm512_loadu_pd(b_values + g * 8);
        __m512d qb = _mm512_mul_pd(vb, vb);
        __mmask8 kb = b_masks[g];
        add_terms(va0, qa0, ka0, vb, qb, kb, a0b);
        add_terms(va1, qa1, ka1, vb, qb, kb, a1b);
        __m512d vc = _mm512_loadu_pd(c_values + g * 8);
        __m512d qc = _mm512_mul_pd(vc, vc);
        __mmask8 kc = c_masks[g];
        add_terms(va0, qa0, ka0, vc, qc, kc, a0c);
        add_terms(va1, qa1, ka1, vc, qc, kc, a1c);
    }
    out[0][0] = a0b;
    out[0][1] = a0c;
    out[1][0] = a1b;
    out[1][1] = a1c;
}

// The four lanes of each sum of the pairs (a, first of a couple) and (a, second).
VANTREL_AVX512 void split_lanes(const Lanes& l, double first[5][4], double second[5][4]) {
    const __m512d* sums[5] = {&l.product, &l.sum_a, &l.square_a, &l.sum_b, &l.square_b};
    for (int k = 0; k < 5; ++k) {
        alignas(64) double both[8];
        _mm512_store_pd(both, *sums[k]);
        std::copy(both, both + 4, first[k]);
        std::copy(both + 4, both + 8, second[k]);
    }
}

// Finish one pair's chunk: its tail stocks (group `tail_group` of dates a and
// b, `tail` stocks) into lane 0, then the lanes (product, sum_a, square_a,
// sum_b, square_b) summed in order and added to `out`.
void finish_pair(double lanes[5][4], const CentredRows& rows, std::size_t a, std::size_t b, std::size_t s0,
                 std::size_t tail, PairSums& out) {
    for (std::size_t s = s0; s < s0 + tail; ++s) {
        double va = rows.value(a, s), vb = rows.value(b, s);
        double ma = rows.valid(a, s) ? 1.0 : 0.0, mb = rows.valid(b, s) ? 1.0 : 0.0;
        double qa = va * va, qb = vb * vb;
        lanes[0][0] += va * vb;
        lanes[1][0] += va * mb;
        lanes[2][0] += qa * mb;
        lanes[3][0] += vb * ma;
        lanes[4][0] += qb * ma;
    }
    double chunk[5];
    for (int k = 0; k < 5; ++k) {
        double sum = 0;
        for (int l = 0; l < 4; ++l) sum += lanes[k][l];
        chunk[k] = sum;
    }
    out.product += chunk[0];
    out.sum_a += chunk[1];
    out.square_a += chunk[2];
    out.sum_b += chunk[3];
    out.square_b += chunk[4];
}

// The stocks valid on both dates a and b.
VANTREL_AVX512 std::size_t common_count(const CentredRows& rows, std::size_t a, std::size_t b) {
    const uint64_t *x = rows.bits(a), *y = rows.bits(b);
    std::size_t count = 0;
    for (std::size_t w = 0; w < rows.words(); ++w) count += std::size_t(std::popcount(x[w] & y[w]));
    return count;
}

VANTREL_AVX512 void packed_tile(const CentredRows& rows, std::size_t a0, std::size_t b0, TileScratch& scratch) {
    std::size_t dates = rows.dates(), stocks = rows.stocks();
    std::size_t couples = tile_rows / 2;
    auto in_tile = [&](std::size_t first, std::size_t m) { return first + 2 * m < dates; };
    for (std::size_t s0 = 0; s0 < stocks; s0 += stock_chunk) {
        std::size_t s1 = std::min(stocks, s0 + stock_chunk);
        std::size_t g0 = s0 / 4, g1 = g0 + (s1 - s0) / 4, tail = (s1 - s0) % 4;
        for (std::size_t mb = 0; mb < couples && in_tile(b0, mb); mb += 2) {
            // The second b-couple may lie past the end: the first one stands in for it.
            std::size_t cb = b0 / 2 + mb, cc = in_tile(b0, mb + 1) ? cb + 1 : cb;
            for (std::size_t ma = 0; ma < couples && in_tile(a0, ma); ++ma) {
                // Pairs on or below the diagonal are not needed.
                if (a0 == b0 && 2 * mb + 3 <= 2 * ma) continue;
                std::size_t ca = a0 / 2 + ma;
                Lanes lanes[2][2];
                add_groups(rows.couple_values(ca), rows.couple_masks(ca), rows.couple_values(cb),
                           rows.couple_masks(cb), rows.couple_values(cc), rows.couple_masks(cc), g0, g1, lanes);
                for (std::size_t ha = 0; ha < 2; ++ha) {
                    std::size_t ra = 2 * ma + ha;
                    if (a0 + ra >= dates) break;
                    for (std::size_t k = 0; k < 2; ++k) {
                        double first[5][4], second[5][4];
                        split_lanes(lanes[ha][k], first, second);
                        for (std::size_t hb = 0; hb < 2; ++hb) {
                            std::size_t rb = 2 * (mb + k) + hb;
                            if (b0 + rb >= dates) continue;
                            finish_pair(hb ? second : first, rows, a0 + ra, b0 + rb, s0 + 4 * (g1 - g0), tail,
                                        scratch.sums[ra * tile_rows + rb]);
                        }
                    }
                }
            }
        }
    }
    for (std::size_t ra = 0; ra < tile_rows && a0 + ra < dates; ++ra)
        for (std::size_t rb = 0; rb < tile_rows && b0 + rb < dates; ++rb)
            scratch.sums[ra * tile_rows + rb].count = double(common_count(rows, a0 + ra, b0 + rb));
}

bool has_avx512() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("popcnt");
    return supported;
}

}  // namespace

CentredRows::CentredRows(const Matrix& raw)
    : dates_(raw.rows), stocks_(raw.cols), groups_((raw.cols + 3) / 4), words_((raw.cols + 63) / 64) {
    std::size_t couples = (dates_ + 1) / 2;
    values_.resize(couples * groups_ * 8);
    masks_.resize(couples * groups_);
    bits_.resize(dates_ * words_);
    // Every cell is written here, couple by couple on several threads (padding
    // and a missing second date as invalid zeros).
    parallel_for(couples, worker_count(couples, 32), [&](std::size_t m, std::size_t) {
        std::fill_n(&masks_[m * groups_], groups_, uint8_t(0));
        for (std::size_t d = 2 * m; d < 2 * m + 2; ++d) {
            std::size_t half = d % 2;
            double* value = &values_[m * groups_ * 8 + 4 * half];
            if (d >= dates_) {
                for (std::size_t g = 0; g < groups_; ++g) std::fill_n(value + g * 8, 4, 0.0);
                continue;
            }
            double total = 0, count = 0;
            for (std::size_t s = 0; s < stocks_; ++s) {
                double v = raw.at(d, s);
                if (!std::isfinite(v)) continue;
                total += v;
                count += 1;
            }
            double mean = count ? total / count : 0.0;
            uint64_t* bits = &bits_[d * words_];
            std::fill_n(bits, words_, uint64_t(0));
            for (std::size_t s = 0; s < groups_ * 4; ++s) {
                double v = s < stocks_ ? raw.at(d, s) : nan;
                bool finite = std::isfinite(v);
                value[s / 4 * 8 + s % 4] = finite ? v - mean : 0.0;
                if (!finite) continue;
                masks_[m * groups_ + s / 4] |= uint8_t(1u << cell(d, s));
                bits[s / 64] |= uint64_t(1) << (s % 64);
            }
        }
    });
}

CentredRow CentredRows::row(std::size_t d) const {
    CentredRow out{std::vector<double>(stocks_, 0.0), std::vector<double>(stocks_, 0.0)};
    for (std::size_t s = 0; s < stocks_; ++s) {
        if (!valid(d, s)) continue;
        out.value[s] = value(d, s);
        out.valid[s] = 1.0;
    }
    return out;
}

const std::vector<PairSums>& tile_sums(const CentredRows& rows, std::size_t a0, std::size_t b0,
                                       TileScratch& scratch) {
    scratch.sums.assign(tile_rows * tile_rows, PairSums{});
    if (has_avx512()) {
        packed_tile(rows, a0, b0, scratch);
    } else {
        plain_tile(rows, a0, b0, scratch);
    }
    return scratch.sums;
}

}  // namespace analysis
