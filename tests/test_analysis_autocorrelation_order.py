"""The factor autocorrelation to the last bit: its sums in their fixed order.

``factor_correlation`` is the mean over each diagonal of the date x date
Pearson correlations of the sampled table.  Its last bits depend on the
order in which each pair's sums are taken (native/analysis/correlation_tiles.hpp
writes it down): chunks of 512 stocks, four lanes within a chunk (two on a
processor without AVX2), the chunk's odd stocks into lane 0, the lanes
summed in order.  The transcription below follows that order with numpy
(each addition the same, pair by pair), so any kernel that sums in another
order, or fuses a product into its sum, fails the exact comparison; the
stock counts put the last chunk's length on every residue modulo 4 and one
table under a single chunk.  The transcription is checked against pandas'
own ``DataFrame.corr`` within rounding, so it cannot drift from the measure.
"""

import numpy as np
import pandas as pd
import pytest

import analysis_oracle as oracle

from vantrel.analysis import analysis

CHUNK = 512


def _lanes():
    """The lane count the plain kernel's vector loop has on this processor."""
    try:
        with open("/proc/cpuinfo") as stream:
            flags = next((line for line in stream if line.startswith("flags")), "")
    except OSError:
        flags = ""
    return 4 if " avx2" in flags else 2


def _ordered_sums(terms, lanes):
    """Each row of `terms` (pairs x stocks) summed in the kernels' order."""
    total = np.zeros(terms.shape[0])
    for s0 in range(0, terms.shape[1], CHUNK):
        chunk = terms[:, s0:s0 + CHUNK]
        n = chunk.shape[1]
        lane = np.zeros((terms.shape[0], lanes))
        whole = n - n % lanes
        for g in range(0, whole, lanes):
            lane += chunk[:, g:g + lanes]
        for s in range(whole, n):
            lane[:, 0] += chunk[:, s]
        chunk_sum = np.zeros(terms.shape[0])
        for k in range(lanes):
            chunk_sum += lane[:, k]
        total += chunk_sum
    return total


def _exact_pair(xa, xb, ma, mb):
    """The direct two-pass form of one pair (shifted by the first common values)."""
    common = np.flatnonzero(ma * mb)
    if len(common) == 0:
        return np.nan
    first = common[0]
    ca, cb = xa[first], xb[first]
    count = sum_a = sum_b = 0.0
    for s in range(first, len(xa)):
        m = ma[s] * mb[s]
        count += m
        sum_a += (xa[s] - ca) * m
        sum_b += (xb[s] - cb) * m
    mean_a, mean_b = sum_a / count, sum_b / count
    saa = sbb = sab = 0.0
    for s in range(first, len(xa)):
        m = ma[s] * mb[s]
        da, db = (xa[s] - ca - mean_a) * m, (xb[s] - cb - mean_b) * m
        saa += da * da
        sbb += db * db
        sab += da * db
    if saa == 0 or sbb == 0:
        return np.nan
    return min(max(sab / np.sqrt(saa * sbb), -1.0), 1.0)


def ordered_autocorrelation(raw, lanes):
    """The diagonal means of the date x date correlations of `raw`, every sum in the kernels' order."""
    dates = raw.shape[0]
    valid = np.isfinite(raw)
    means = np.array([sum(v for v in row[ok]) / ok.sum() if ok.any() else 0.0 for row, ok in zip(raw, valid)])
    value = np.where(valid, raw - means[:, None], 0.0)
    square, mask = value * value, valid.astype(float)
    a, b = np.triu_indices(dates, 1)
    count = _ordered_sums(mask[a] * mask[b], lanes)
    sum_a = _ordered_sums(value[a] * mask[b], lanes)
    sum_b = _ordered_sums(value[b] * mask[a], lanes)
    square_a = _ordered_sums(square[a] * mask[b], lanes)
    square_b = _ordered_sums(square[b] * mask[a], lanes)
    product = _ordered_sums(value[a] * value[b], lanes)
    correlation = np.full((dates, dates), np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        var_a = square_a - sum_a * sum_a / count
        var_b = square_b - sum_b * sum_b / count
        coefficient = np.clip((product - sum_a * sum_b / count) / np.sqrt(var_a * var_b), -1.0, 1.0)
    for k, (i, j) in enumerate(zip(a, b)):
        if count[k] == 0:
            continue
        if not (var_a[k] > 1e-3 * square_a[k]) or not (var_b[k] > 1e-3 * square_b[k]):
            correlation[i, j] = _exact_pair(value[i], value[j], mask[i], mask[j])
        else:
            correlation[i, j] = coefficient[k]
    for j in range(dates):
        correlation[j, j] = _exact_pair(value[j], value[j], mask[j], mask[j])
    out = []
    for k in range(dates):
        diagonal = np.array([correlation[j, j + k] for j in range(dates - k)])
        present = ~np.isnan(diagonal)
        out.append(np.sum(np.where(present, diagonal, 0.0)) / present.sum() if present.any() else np.nan)
    return np.array(out)


@pytest.mark.parametrize("stocks", [37, 1026, 1027, 1028, 1029], ids=lambda n: "{}-stocks".format(n))
def test_autocorrelation_sums_in_the_fixed_order(stocks):
    factor, source = oracle.random_case(seed=stocks, dates=31, stocks=stocks)
    factor.iloc[9] = 0.5  # a date whose values are all equal: NaN pairs
    result = analysis.factor_analysis(source, factor, 1)
    raw = result.factor_value.to_numpy()
    want = ordered_autocorrelation(raw, _lanes())
    got = np.asarray(result.factor_correlation, dtype=float)
    assert got.tobytes() == want.tobytes(), np.flatnonzero(got != want)
    # The transcription is the measure: pandas' correlations, diagonal by diagonal, agree to rounding.
    pairs = pd.DataFrame(raw.T).corr().to_numpy()
    by_pandas = [np.nanmean(np.diagonal(pairs, k)) for k in range(len(raw))]
    np.testing.assert_allclose(want, by_pandas, rtol=1e-9, atol=1e-12)
