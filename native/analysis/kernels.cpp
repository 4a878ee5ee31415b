#include "kernels.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

namespace analysis {

namespace {

constexpr std::size_t pairwise_block = 128;  // numpy's PW_BLOCKSIZE

// Pearson's coefficient of two exactly centred vectors.
double centred_coefficient(double sxy, double sxx, double syy) {
    if (sxx == 0.0 || syy == 0.0) return nan;
    double r = sxy / std::sqrt(sxx * syy);
    return std::clamp(r, -1.0, 1.0);
}

}  // namespace

double pairwise_sum(const double* a, std::size_t n) {
    // The same blocking as numpy's DOUBLE_pairwise_sum, so sums agree bit for bit.
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= pairwise_block) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + std::size_t(j)];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

double nan_sum(std::span<const double> values) {
    std::vector<double> filled(values.begin(), values.end());
    for (double& v : filled)
        if (std::isnan(v)) v = 0.0;
    return pairwise_sum(filled.data(), filled.size());
}

double nan_mean(std::span<const double> values) {
    std::size_t count = 0;
    for (double v : values) count += !std::isnan(v);
    if (count == 0) return nan;
    return nan_sum(values) / double(count);
}

double nan_std(std::span<const double> values) {
    // pandas' nanvar: mean of the values, then the mean square deviation with
    // NaN positions counted as 0, divided by count - 1.
    std::vector<double> filled(values.begin(), values.end());
    std::size_t count = 0;
    for (double& v : filled) {
        if (std::isnan(v)) v = 0.0;
        else ++count;
    }
    if (count < 2) return nan;
    double avg = pairwise_sum(filled.data(), filled.size()) / double(count);
    for (std::size_t i = 0; i < filled.size(); ++i) {
        if (std::isnan(values[i])) {
            filled[i] = 0.0;
        } else {
            double d = avg - filled[i];
            filled[i] = d * d;
        }
    }
    double var = pairwise_sum(filled.data(), filled.size()) / double(count - 1);
    return std::sqrt(var);
}

double plain_mean(std::span<const double> values) {
    if (values.empty()) return nan;
    return pairwise_sum(values.data(), values.size()) / double(values.size());
}

double median_of(std::vector<double>& scratch) {
    std::size_t n = scratch.size();
    if (n == 0) return nan;
    auto mid = scratch.begin() + std::ptrdiff_t(n / 2);
    std::nth_element(scratch.begin(), mid, scratch.end());
    double upper = *mid;
    if (n % 2) return upper;
    double lower = *std::max_element(scratch.begin(), mid);
    return (upper + lower) / 2;
}

namespace {

// An unsigned key whose order is the order of the (non-NaN) value, taken from
// its float32 rounding: a coarser order that never contradicts the exact one.
inline uint32_t coarse_key(double v) {
    // v + 0.0 turns -0.0 into 0.0: the two are equal and must share a key.
    float f = static_cast<float>(v + 0.0);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return (bits >> 31) ? ~bits : bits | (uint32_t(1) << 31);
}

// The float32 keys of `values` with their positions, sorted by an LSD radix
// sort on digits of `digit_bits` (passes over a digit all keys share skipped).
template <int digit_bits>
void radix_sort_keys(std::span<const double> values, bool descending, std::vector<uint64_t>& items,
                     std::vector<uint64_t>& scratch, std::vector<uint32_t>& counts) {
    constexpr int digits = (32 + digit_bits - 1) / digit_bits;
    constexpr uint32_t buckets = 1u << digit_bits;
    std::size_t n = values.size();
    // Element = key in the high half, position in the low half.
    items.resize(n);
    scratch.resize(n);
    counts.assign(std::size_t(digits) * buckets, 0);
    uint32_t* count = counts.data();
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t key = coarse_key(values[i]);
        if (descending) key = ~key;
        items[i] = (uint64_t(key) << 32) | uint32_t(i);
        for (int d = 0; d < digits; ++d) ++count[d * buckets + ((key >> (digit_bits * d)) & (buckets - 1))];
    }
    for (int d = 0; d < digits; ++d) {
        int shift = 32 + digit_bits * d;
        const uint32_t* digit_count = count + d * buckets;
        if (digit_count[(items[0] >> shift) & (buckets - 1)] == n) continue;  // every key has this digit
        uint32_t offset[buckets];
        uint32_t total = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            offset[b] = total;
            total += digit_count[b];
        }
        for (std::size_t i = 0; i < n; ++i) scratch[offset[(items[i] >> shift) & (buckets - 1)]++] = items[i];
        items.swap(scratch);
    }
}

// Positions of `values` (no NaN) sorted by value, ascending or descending,
// ties kept in their order of appearance (a stable sort): the keys radix
// sorted (long arrays on three digits of 11 bits, short ones on four of 8:
// fewer counters to clear), then each run of equal float32 keys put in exact
// order.
void ordered_positions(std::span<const double> values, bool descending, std::vector<uint32_t>& order) {
    std::size_t n = values.size();
    order.resize(n);
    auto before = [&](uint32_t a, uint32_t b) { return descending ? values[a] > values[b] : values[a] < values[b]; };
    if (n < 64) {
        for (std::size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
        std::stable_sort(order.begin(), order.end(), before);
        return;
    }
    thread_local std::vector<uint64_t> items, scratch;
    thread_local std::vector<uint32_t> counts;
    if (n >= 2048) {
        radix_sort_keys<11>(values, descending, items, scratch, counts);
    } else {
        radix_sort_keys<8>(values, descending, items, scratch, counts);
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = uint32_t(items[i]);
    // Runs of equal float32 keys: exact order by the doubles (stable).
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        while (end < n && (items[end] >> 32) == (items[start] >> 32)) ++end;
        if (end - start > 1) {
            // The radix sort is stable: a run of equal values is already in order of appearance.
            double first = values[order[start]];
            bool equal = true;
            for (std::size_t k = start + 1; k < end && equal; ++k) equal = values[order[k]] == first;
            if (!equal)
                std::stable_sort(order.begin() + std::ptrdiff_t(start), order.begin() + std::ptrdiff_t(end), before);
        }
        start = end;
    }
}

}  // namespace

void ascending_order(std::span<const double> values, std::vector<uint32_t>& order) {
    ordered_positions(values, false, order);
}

namespace {

// Average ranks of the values at order[0], order[1], ... (ascending) written
// to ranks[slot(order[k])]: ties, which sit side by side, share the mean of
// their 1-based positions.
template <class Slot>
void ranks_along(std::span<const double> values, std::span<const uint32_t> order, Slot slot, double* ranks) {
    std::size_t n = order.size();
    for (std::size_t start = 0; start < n;) {
        double value = values[order[start]];
        std::size_t end = start + 1;
        // -0.0 and 0.0 sit side by side in key order and compare equal: one tie.
        while (end < n && values[order[end]] == value) ++end;
        // Tied values share the mean of the 1-based positions start+1 .. end.
        double rank = double(start + 1 + end) / 2.0;
        for (std::size_t k = start; k < end; ++k) ranks[slot(order[k])] = rank;
        start = end;
    }
}

}  // namespace

void ranks_from_order(std::span<const double> values, std::span<const uint32_t> order, std::vector<double>& ranks) {
    ranks.resize(values.size());
    ranks_along(values, order, [](uint32_t p) { return p; }, ranks.data());
}

void average_ranks(std::span<const double> values, std::vector<double>& ranks) {
    thread_local std::vector<uint32_t> order;
    ascending_order(values, order);
    ranks_from_order(values, order, ranks);
}

void grouped_ranks(std::span<const double> values, std::span<const uint32_t> order, std::span<const int32_t> group,
                   std::span<const int32_t> slot, std::size_t groups, GroupedRanks& out) {
    // The positions of each group in ascending order of value: a counting sort
    // of `order` by group, which keeps the order within each group.
    out.start.assign(groups + 1, 0);
    for (uint32_t p : order)
        if (group[p] >= 0) ++out.start[std::size_t(group[p]) + 1];
    for (std::size_t g = 0; g < groups; ++g) out.start[g + 1] += out.start[g];
    out.sorted.resize(out.start[groups]);
    out.ranks.resize(out.start[groups]);
    std::vector<uint32_t>& fill = out.fill;
    fill.assign(out.start.begin(), out.start.end() - 1);
    for (uint32_t p : order)
        if (group[p] >= 0) out.sorted[fill[std::size_t(group[p])]++] = p;
    for (std::size_t g = 0; g < groups; ++g) {
        std::span<const uint32_t> members(out.sorted.data() + out.start[g], out.start[g + 1] - out.start[g]);
        ranks_along(values, members, [&](uint32_t p) { return std::size_t(slot[p]); },
                    out.ranks.data() + out.start[g]);
    }
}

Correlation rank_correlation(std::span<const double> rx, std::span<const double> ry) {
    Correlation c;
    std::size_t n = rx.size();
    if (n < 2) return c;
    // Ranks are multiples of 1/2 and their mean is (n + 1) / 2, so the centred
    // sums below are exact.
    double centre = double(n + 1) / 2.0;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double dx = rx[i] - centre, dy = ry[i] - centre;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    c.coefficient = centred_coefficient(sxy, sxx, syy);
    c.dof = double(n) - 2.0;
    // scipy: t = r * sqrt(dof / ((r + 1)(1 - r))), negative radicands clipped to 0.
    double radicand = c.dof / ((c.coefficient + 1.0) * (1.0 - c.coefficient));
    if (radicand < 0) radicand = 0;
    c.t = c.coefficient * std::sqrt(radicand);
    return c;
}

RankedSample::RankedSample(std::span<const double> x) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) continue;
        valid_.push_back(uint32_t(i));
        values_.push_back(x[i]);
    }
    ascending_order(values_, order_);
    ranks_from_order(values_, order_, ranks_);
}

Correlation RankedSample::spearman_with(std::span<const double> y, RankScratch& scratch) const {
    std::size_t n = valid_.size();
    std::vector<double>& ys = scratch.values;
    ys.resize(n);
    std::size_t missing = 0;
    for (std::size_t k = 0; k < n; ++k) {
        ys[k] = y[valid_[k]];
        missing += std::isnan(ys[k]);
    }
    if (missing == 0) {
        if (n < 2) return {};
        ascending_order(ys, scratch.order);
        ranks_from_order(ys, scratch.order, scratch.ranks);
        return rank_correlation(ranks_, scratch.ranks);
    }
    // Fewer valid pairs: the pairs where y is valid too, in their order; x's
    // ranks among them read off x's order, y's sorted afresh.
    std::vector<int32_t>& slot = scratch.slot;
    slot.assign(n, -1);
    std::size_t pairs = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isnan(ys[k])) continue;
        slot[k] = int32_t(pairs);
        ys[pairs++] = ys[k];
    }
    if (pairs < 2) return {};
    ys.resize(pairs);
    scratch.subset_x.resize(pairs);
    std::vector<uint32_t>& kept = scratch.order;
    kept.clear();
    for (uint32_t k : order_)
        if (slot[k] >= 0) kept.push_back(k);
    ranks_along(values_, kept, [&](uint32_t k) { return std::size_t(slot[k]); }, scratch.subset_x.data());
    ascending_order(ys, scratch.order);
    ranks_from_order(ys, scratch.order, scratch.ranks);
    return rank_correlation(scratch.subset_x, scratch.ranks);
}

void RankedSample::first_ranks(bool ascending, std::size_t n, std::vector<double>& ranks) const {
    ranks.assign(n, nan);
    std::size_t m = order_.size();
    if (ascending) {
        for (std::size_t k = 0; k < m; ++k) ranks[valid_[order_[k]]] = double(k + 1);
        return;
    }
    // Descending with ties in order of appearance: the runs of equal values
    // from the largest, each run in its own (ascending) order.
    std::size_t rank = 1;
    for (std::size_t end = m; end > 0;) {
        double value = values_[order_[end - 1]];
        std::size_t start = end - 1;
        while (start > 0 && values_[order_[start - 1]] == value) --start;
        for (std::size_t k = start; k < end; ++k) ranks[valid_[order_[k]]] = double(rank++);
        end = start;
    }
}

Correlation pearson(std::span<const double> x, std::span<const double> y) {
    Correlation c;
    std::size_t n = x.size();
    c.dof = double(n);
    if (n < 2) return c;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(x[i]) || std::isnan(y[i])) return c;
    bool x_constant = std::all_of(x.begin(), x.end(), [&](double v) { return v == x[0]; });
    bool y_constant = std::all_of(y.begin(), y.end(), [&](double v) { return v == y[0]; });
    if (x_constant || y_constant) return c;
    double mx = pairwise_sum(x.data(), n) / double(n);
    double my = pairwise_sum(y.data(), n) / double(n);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double dx = x[i] - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    c.coefficient = centred_coefficient(sxy, sxx, syy);
    // With two pairs the coefficient is exactly +1 or -1.
    if (n == 2 && !std::isnan(c.coefficient)) c.coefficient = std::nearbyint(c.coefficient);
    return c;
}

namespace {

// Where each of the groups + 1 edges falls among k sorted values: the two
// neighbours (0-based order statistics) and the weight between them.
struct EdgePlace {
    std::size_t below, above;
    double gamma;
};

std::vector<EdgePlace> edge_places(std::size_t k, int groups) {
    std::vector<EdgePlace> places(std::size_t(groups) + 1);
    double step = 1.0 / double(groups);
    for (int i = 0; i <= groups; ++i) {
        // np.linspace(0, 1, groups + 1), nudged up where it is not exact (qcut).
        double level = (i == groups) ? 1.0 : double(i) * step + 0.0;
        if (double(groups) * level != double(i)) level = std::nextafter(level, 1.0);
        // np.quantile, method "linear".
        double virtual_index = double(k - 1) * level;
        double previous = std::floor(virtual_index);
        double next = previous + 1;
        if (virtual_index >= double(k - 1)) previous = next = -1;
        if (virtual_index < 0) previous = next = 0;
        double gamma = virtual_index - previous;
        auto position = [&](double index) { return index < 0 ? k - 1 : std::size_t(index); };
        places[std::size_t(i)] = {position(previous), position(next), gamma};
    }
    return places;
}

// The edges from the order statistic at each place (`at(p)`, the p-th smallest).
template <class At>
std::vector<double> edges_at(const std::vector<EdgePlace>& places, At at) {
    std::vector<double> edges(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
        double a = at(places[i].below), b = at(places[i].above);
        double diff = b - a;
        double gamma = places[i].gamma;
        edges[i] = gamma >= 0.5 ? b - diff * (1 - gamma) : a + diff * gamma;
    }
    return edges;
}

}  // namespace

std::vector<double> quantile_edges(std::span<const double> values, int groups) {
    std::vector<double> present;
    present.reserve(values.size());
    for (double v : values)
        if (!std::isnan(v)) present.push_back(v);
    std::size_t k = present.size();
    if (k == 0) return std::vector<double>(std::size_t(groups) + 1, nan);

    std::vector<EdgePlace> places = edge_places(k, groups);
    std::vector<std::size_t> needed;
    for (const EdgePlace& place : places) {
        needed.push_back(place.below);
        needed.push_back(place.above);
    }
    // Only those order statistics are needed: select them in increasing order,
    // each selection leaving larger values after it (no full sort).
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    std::size_t settled = 0;
    for (std::size_t p : needed) {
        auto target = present.begin() + std::ptrdiff_t(p);
        if (p == settled) {
            // The next position right after a selected one: the smallest of the rest.
            std::iter_swap(target, std::min_element(target, present.end()));
        } else {
            std::nth_element(present.begin() + std::ptrdiff_t(settled), target, present.end());
        }
        settled = p + 1;
    }
    return edges_at(places, [&](std::size_t p) { return present[p]; });
}

std::vector<double> rank_quantile_edges(std::size_t count, int groups) {
    if (count == 0) return std::vector<double>(std::size_t(groups) + 1, nan);
    // The p-th smallest of 1, 2, ..., count is p + 1.
    return edges_at(edge_places(count, groups), [](std::size_t p) { return double(p + 1); });
}

bool edges_usable(const std::vector<double>& edges) {
    if (edges.size() == 2) return true;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        bool same = edges[i] == edges[i - 1] || (std::isnan(edges[i]) && std::isnan(edges[i - 1]));
        if (same) return false;
    }
    return true;
}

void assign_bins(std::span<const double> values, const std::vector<double>& edges, std::vector<int32_t>& groups) {
    groups.assign(values.size(), -1);
    std::size_t count = edges.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
        double v = values[i];
        if (std::isnan(v)) continue;
        // searchsorted(edges, v, side="left"): edges strictly below v.
        std::size_t id = std::size_t(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
        if (v == edges[0]) id = 1;
        if (id == 0 || id == count) continue;
        groups[i] = int32_t(id - 1);
    }
}

}  // namespace analysis
