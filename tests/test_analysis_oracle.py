"""The native factor analysis gives the same result as a plain pandas/scipy transcription.

``analysis_oracle.factor_analysis`` computes every measure the slow, obvious
way (pandas groupby, qcut, rank, scipy's spearmanr/pearsonr per sample, the
quadratic IC decay).  These tests run both on random tables that hold NaN
cells, infinities, ties, ST and newly listed stocks, stocks without an
industry, a one-stock industry and NaN market caps (also tied ones and ones
that are not float64), under every option, and compare all twelve fields:
values to a relative 1e-9 (absolute 1e-12 for values near 0, such as p-values
of perfect rank correlations), NaN positions exactly.  Row order of the
distribution tables is pandas' business; rows are compared by label.  The
work shared among threads gives bit for bit the result of one thread.
"""

import math
import os

import numpy as np
import pandas as pd
import pytest

import analysis_oracle as oracle

from vantrel.analysis import analysis

RTOL = 1e-9
ATOL = 1e-12


def _assert_values_close(native, expected, what):
    native = np.asarray(native, dtype=float)
    expected = np.asarray(expected, dtype=float)
    assert native.shape == expected.shape, what
    np.testing.assert_array_equal(np.isnan(native), np.isnan(expected), err_msg=f"NaN positions of {what}")
    np.testing.assert_allclose(native, expected, rtol=RTOL, atol=ATOL, equal_nan=True, err_msg=what)


def _by_label(table):
    """The table with string row labels in sorted order (row order is pandas' own)."""
    relabelled = table.set_axis([str(label) for label in table.index], axis=0)
    return relabelled.sort_index()


def assert_same_result(native, expected):
    assert isinstance(native, analysis.FactorAnalysisResult)
    for field in analysis.FactorAnalysisResult._fields:
        got, want = getattr(native, field), expected[field]
        if isinstance(want, pd.DataFrame):
            if field != "factor_value":
                got, want = _by_label(got), _by_label(want)
            assert list(got.index) == list(want.index), f"rows of {field}"
            pd.testing.assert_index_equal(got.columns, want.columns, obj=f"columns of {field}")
            _assert_values_close(got.to_numpy(dtype=float), want.to_numpy(dtype=float), field)
        elif isinstance(want, pd.Series):
            pd.testing.assert_index_equal(got.index, want.index, obj=f"index of {field}")
            _assert_values_close(got.to_numpy(dtype=float), want.to_numpy(dtype=float), field)
        elif isinstance(want, dict):
            assert list(got) == list(want), field
            for key, value in want.items():
                assert type(got[key]) is type(value), f"{field}[{key!r}]"
                assert math.isclose(got[key], value, rel_tol=RTOL, abs_tol=ATOL) or (
                    math.isnan(got[key]) and math.isnan(value)), f"{field}[{key!r}]: {got[key]} != {value}"
        else:
            assert isinstance(got, list) and all(isinstance(v, float) for v in got), field
            _assert_values_close(got, want, field)


OPTION_CASES = [
    pytest.param(2, {}, id="defaults"),
    pytest.param(1, {}, id="period-1"),
    pytest.param(5, {"shift_days": 0}, id="period-5-no-lag"),
    pytest.param(3, {"shift_days": 2, "rank_ic": False}, id="pearson"),
    pytest.param(2, {"quantile": 3, "ascending": False}, id="descending-3-groups"),
    pytest.param(2, {"quantile": 2}, id="two-groups"),
    pytest.param(2, {"winzorization": "std", "normalization": False}, id="std-clip-no-normalize"),
    pytest.param(2, {"winzorization": "none", "neutralization": "industry"}, id="industry-neutral"),
    pytest.param(2, {"neutralization": ("style", None)}, id="style-neutral"),
    pytest.param(2, {"neutralization": ("industry_style", ["size"])}, id="industry-style-neutral"),
    pytest.param(2, {"include_st": True, "include_new": True}, id="keep-st-and-new"),
    pytest.param(4, {"rank_ic": False, "ascending": False, "include_st": True}, id="pearson-descending"),
]


@pytest.mark.parametrize("prices", [False, True], ids=["changes", "closes"])
@pytest.mark.parametrize("period, options", OPTION_CASES)
def test_native_matches_transcription_under_every_option(period, options, prices):
    factor, source = oracle.random_case(seed=period * 31 + len(options), prices=prices)
    native = analysis.factor_analysis(source, factor, period, **options)
    expected = oracle.factor_analysis(source, factor, period, **options)
    assert_same_result(native, expected)


@pytest.mark.parametrize(
    "dates, stocks, nan_share",
    [
        pytest.param(30, 12, 0.0, id="dense-small"),
        pytest.param(45, 60, 0.3, id="sparse"),
        pytest.param(41, 25, 0.1, id="more-than-20-sampled-dates"),
        pytest.param(24, 150, 0.05, id="wide-enough-for-the-radix-sort"),
    ],
)
def test_native_matches_transcription_on_table_shapes(dates, stocks, nan_share):
    factor, source = oracle.random_case(seed=dates + stocks, dates=dates, stocks=stocks, nan_share=nan_share)
    native = analysis.factor_analysis(source, factor, 1, shift_days=1)
    expected = oracle.factor_analysis(source, factor, 1, shift_days=1)
    assert_same_result(native, expected)


@pytest.mark.parametrize("period", [4, 8])
def test_rank_measures_on_prices_that_come_back_equal_the_price_ratio_computation(period):
    # Six stocks return exactly to their price every four days and two are
    # suspended for weeks: their returns are exact ties at 0, which returns
    # compounded from daily changes would break by 1e-16 either way.
    factor, source = oracle.random_case(seed=8, nan_share=0.0, prices=True)
    native = analysis.factor_analysis(source, factor, period, winzorization="none", include_st=True,
                                      include_new=True)
    closes = source.closes.ffill().bfill()
    sampled = native.factor_value
    at = source.calendar.get_indexer(sampled.index)

    def ics(horizon):
        values = []
        for row, k in enumerate(at):
            end = k - 1 + horizon
            if end >= len(closes):
                break
            returns = closes.iloc[end] / closes.iloc[k - 1] - 1  # as alphalens's forward returns
            values.append(oracle.spearman_ic(sampled.iloc[row], returns)[0])
        return np.array(values)

    per_date = ics(period)[:len(native.ic_series)]
    np.testing.assert_allclose(native.ic_series.to_numpy(), per_date, rtol=0, atol=1e-14)
    later = ics(2 * period)
    np.testing.assert_allclose(native.ic_decay[1], later[:len(native.ic_series) - 1].mean(), rtol=0, atol=1e-14)


@pytest.mark.parametrize("rank_ic", [True, False], ids=["spearman", "pearson"])
def test_degenerate_samples_give_nan_coefficients_not_failures(rank_ic, monkeypatch):
    """A one-stock industry, constant returns and NaN processed values all end as NaN cells."""
    factor, source = oracle.random_case(seed=7, dates=30, stocks=20)
    source.changes.iloc[:, 3] = 0.0  # a stock whose returns never move

    def neutralize_with_holes(series, method, industry_tag, style_exposures):
        out = series.copy()
        out.iloc[::7] = np.nan  # stocks the neutralization could not place
        return out

    monkeypatch.setattr(analysis, "neutralize", neutralize_with_holes)
    native = analysis.factor_analysis(source, factor, 2, rank_ic=rank_ic)
    expected = oracle.factor_analysis(source, factor, 2, rank_ic=rank_ic, neutralize=neutralize_with_holes)
    assert_same_result(native, expected)
    solo = native.ic_industrial_distribution.loc["solo"]
    assert solo.isna().all()
    if not rank_ic:
        # Pearson's coefficient of a sample holding a NaN pair is NaN.
        assert native.ic_series.isna().all()


def _tied_case(seed, prices):
    """random_case with four distinct factor values: runs of equal values that cross industries,
    market-cap buckets and quantile groups."""
    factor, source = oracle.random_case(seed, dates=36, stocks=70, nan_share=0.15, prices=prices)
    values = np.random.default_rng(seed).integers(0, 4, factor.shape).astype(float)
    values[np.isnan(factor.to_numpy())] = np.nan
    return pd.DataFrame(values, index=factor.index, columns=factor.columns), source


@pytest.mark.parametrize("holes", [False, True], ids=["every-return", "returns-missing"])
@pytest.mark.parametrize("period, options", [
    pytest.param(1, {}, id="period-1"),
    pytest.param(2, {"ascending": False, "quantile": 3}, id="descending-3-groups"),
    pytest.param(1, {"winzorization": "none", "normalization": False, "include_st": True}, id="raw-values"),
])
def test_tied_values_rank_as_the_transcription_ranks_them(period, options, holes, monkeypatch):
    """Every subset's ranks (industries, market-cap buckets, the decay's pairs that have a return, the
    first-come ranks of the quantile cut) come from one order per date; with ties everywhere and returns
    missing here and there, a rank taken from the wrong order or a tie split in two moves a coefficient
    far beyond rounding."""
    factor, source = _tied_case(seed=period * 7 + len(options), prices=not holes)
    if holes:
        own = oracle.load_returns

        def returns_with_holes(data_source, universe, start_date, end_date, interval):
            returns = own(data_source, universe, start_date, end_date, interval)
            returns.iloc[::3, ::5] = np.nan  # blocks without a return: those pairs leave the rank ICs
            return returns

        monkeypatch.setattr(analysis, "load_returns", returns_with_holes)
        monkeypatch.setattr(oracle, "load_returns", returns_with_holes)
    native = analysis.factor_analysis(source, factor, period, **options)
    expected = oracle.factor_analysis(source, factor, period, **options)
    assert_same_result(native, expected)
    assert native.ic_series.notna().sum() > len(native.ic_series) // 2


def test_near_ties_keep_their_exact_order():
    """Values equal in single precision, -0.0 next to 0.0 and huge values are ranked exactly."""
    factor, source = oracle.random_case(seed=9, dates=20, stocks=120, nan_share=0.0)
    rng = np.random.default_rng(9)
    near = 1.0 + rng.integers(0, 4, factor.shape) * 1e-12       # distinct doubles, one float32
    signed_zero = np.where(rng.random(factor.shape) < 0.5, -0.0, 0.0)
    factor.iloc[:, :60] = near[:, :60]
    factor.iloc[:, 60:80] = signed_zero[:, 60:80]
    factor.iloc[:, 80:90] = 1e300 * (1 + rng.random((20, 10)))
    options = {"winzorization": "none", "normalization": False, "quantile": 7}
    source.changes.iloc[:, :30] = np.round(source.changes.iloc[:, :30], 3)  # tied returns as well
    native = analysis.factor_analysis(source, factor, 1, **options)
    expected = oracle.factor_analysis(source, factor, 1, **options)
    assert_same_result(native, expected)
    for ascending in (True, False):
        native = analysis.factor_analysis(source, factor, 1, ascending=ascending, **options)
        expected = oracle.factor_analysis(source, factor, 1, ascending=ascending, **options)
        assert_same_result(native, expected)


def _caps_tied(caps, rng):
    return pd.DataFrame(rng.integers(1, 12, caps.shape) * 1e6, index=caps.index, columns=caps.columns)


def _caps_int64(caps, rng):
    return (caps.fillna(1e5) * 1000).round().astype("int64")


def _caps_nullable(caps, rng):
    out = caps.astype("Float64")
    out.iloc[::3, 11] = pd.NA
    return out


def _caps_float32(caps, rng):
    return caps.astype("float32")


@pytest.mark.parametrize(
    "make_caps",
    [
        pytest.param(_caps_tied, id="eleven-distinct-values"),
        pytest.param(_caps_int64, id="int64"),
        pytest.param(_caps_nullable, id="nullable-Float64-with-NA"),
        pytest.param(_caps_float32, id="float32"),
    ],
)
def test_market_cap_buckets_of_tied_and_non_float64_caps(make_caps):
    """Bucket edges fall on tied values; caps that are not plain float64 go through pandas' conversion."""
    factor, source = oracle.random_case(seed=21, dates=30, stocks=40)
    source.market_cap = make_caps(source.market_cap, np.random.default_rng(5))
    native = analysis.factor_analysis(source, factor, 1)
    expected = oracle.factor_analysis(source, factor, 1)
    assert_same_result(native, expected)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs a process that may run on several processors")
def test_result_on_one_processor_is_the_result_on_many():
    """The dates and correlation tiles shared among threads give bit for bit what one thread gives."""
    factor, source = oracle.random_case(seed=33, dates=90, stocks=70)
    many = analysis.factor_analysis(source, factor, 1)
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        one = analysis.factor_analysis(source, factor, 1)
    finally:
        os.sched_setaffinity(0, allowed)
    for field in analysis.FactorAnalysisResult._fields:
        got, want = getattr(many, field), getattr(one, field)
        if isinstance(want, dict):
            got, want = list(got.values()), list(want.values())
        np.testing.assert_array_equal(np.asarray(got, dtype=float), np.asarray(want, dtype=float), err_msg=field)
