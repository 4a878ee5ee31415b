"""The factor analysis on a case small enough to work out by hand.

The oracle tests hold the native module to a pandas transcription of the
same algorithm; a misreading shared by both would pass them.  Here the
answers are derived in the comments, from the definitions alone: four stocks
A, B, C, D, three sampled dates t1, t2, t3 (period 1, no lag), two quantile
groups, no ST or new stocks, no neutralization.

Factor values and the return of each date's period (that date's own change):

    date   factor A B C D      return A    B    C    D
    t1            1 2 3 4             .01  .02  .03  .04
    t2            1 2 3 4             .04  .03  .02  .01
    t3            4 3 2 1             .04  .03  .02  .01
"""

import numpy as np
import pandas as pd
import pytest

import analysis_oracle as oracle

from vantrel.analysis import analysis

CODES = ["A", "B", "C", "D"]
FACTOR = [[1, 2, 3, 4], [1, 2, 3, 4], [4, 3, 2, 1]]
RETURNS = [[0.01, 0.02, 0.03, 0.04], [0.04, 0.03, 0.02, 0.01], [0.04, 0.03, 0.02, 0.01]]


@pytest.fixture
def worked():
    # The calendar runs on past t3, so the period of t3 has ended.
    calendar = pd.bdate_range("2021-03-01", periods=6)
    changes = pd.DataFrame(RETURNS + [[0.0] * 4] * 3, index=calendar, columns=CODES)
    industry = pd.Series(["bank", "bank", "tech", "tech"], index=CODES)
    caps = pd.DataFrame([[1.0, 2.0, 3.0, 4.0]] * 6, index=calendar, columns=CODES)
    factor = pd.DataFrame(np.array(FACTOR, dtype=float), index=calendar[:3], columns=CODES)
    source = oracle.ArrayDataSource(calendar, changes, industry, caps)
    return factor, source


@pytest.mark.parametrize("rank_ic", [True, False], ids=["spearman", "pearson"])
def test_ic_turnover_and_weighted_returns_by_hand(worked, rank_ic):
    factor, source = worked
    result = analysis.factor_analysis(source, factor, 1, shift_days=0, quantile=2, rank_ic=rank_ic)
    t1, t2, t3 = factor.index

    # IC: on t1 the order of the factor is the order of the returns (+1); on t2
    # it is reversed (-1); on t3 both are reversed, so they agree again (+1).
    # The returns are linear in the factor on every date, so Pearson's
    # coefficient is +-1 as well.
    np.testing.assert_allclose(result.ic_series.to_numpy(), [1.0, -1.0, 1.0], rtol=1e-12)

    # Quantile groups (ascending: q0 holds the two smallest values):
    #   t1, t2: q0 = {A, B}, q1 = {C, D};  t3: q0 = {C, D}, q1 = {A, B}.
    # Turnover is the share of a group's members that were not in it before:
    # none on t2, all of them on t3.  The first date has no turnover.
    assert list(result.quantile_turnover.columns) == [t2, t3]
    np.testing.assert_array_equal(result.quantile_turnover.to_numpy(), [[0.0, 1.0], [0.0, 1.0]])
    # Mean return of each group: t1 q0 = (.01 + .02) / 2 = .015, q1 = .035;
    # t2 q0 = .035, q1 = .015; t3 q0 = (.02 + .01) / 2 = .015, q1 = .035.
    np.testing.assert_allclose(result.quantile_factor_returns.to_numpy(),
                               [[0.015, 0.035, 0.015], [0.035, 0.015, 0.035]], rtol=1e-12)

    # Weights: the values minus their mean, over the sum of the absolute
    # deviations; a positive rescaling (the normalization) does not change
    # them.  For 1, 2, 3, 4: (-1.5, -.5, .5, 1.5) / 4; ascending negates them,
    # so the smallest values are held long: (.375, .125, -.125, -.375).
    #   t1: .375 * .01 + .125 * .02 - .125 * .03 - .375 * .04 = -.0125
    #       (long the stocks that rose least: negative)
    #   t2: the same weights against the reversed returns: +.0125
    #   t3: the weights reverse with the factor, the returns stay: -.0125
    np.testing.assert_allclose(result.weighted_factor_returns.to_numpy(), [-0.0125, 0.0125, -0.0125],
                               rtol=1e-12)


def test_ic_decay_and_summary_by_hand(worked):
    factor, source = worked
    result = analysis.factor_analysis(source, factor, 1, shift_days=0, quantile=2)
    # Lag 1 from t1: returns compounded over t1 and t2,
    #   A 1.01 * 1.04, B 1.02 * 1.03, C 1.03 * 1.02, D 1.04 * 1.01,
    # so A ties D and B ties C: ranks (1.5, 3.5, 3.5, 1.5) against (1, 2, 3, 4),
    # whose centred products sum to 0: a coefficient of 0.
    # Lag 1 from t2: over t2 and t3 both returns fall from A to D: -1.
    # Lag 2 from t1: over t1..t3, A 1.092416 > B 1.082118 > C 1.071612 > D 1.060904: -1.
    # Lag 0 is the mean IC, (1 - 1 + 1) / 3.
    assert list(result.ic_decay.index) == [1, 2, 0]
    np.testing.assert_allclose(result.ic_decay.to_numpy(), [-0.5, -1.0, 1 / 3], rtol=1e-12, atol=1e-15)
    summary = result.ic_summary
    assert (summary["positive"], summary["negative"]) == (2, 1)
    assert summary["mean"] == pytest.approx(1 / 3)
    # std of (1, -1, 1) with ddof 1: sqrt(((2/3)^2 * 2 + (4/3)^2) / 2) = sqrt(4/3)
    assert summary["std"] == pytest.approx(np.sqrt(4 / 3))
    assert summary["ir"] == pytest.approx((1 / 3) / np.sqrt(4 / 3))
    # The raw cross-sections of t1 and t2 are equal (correlation 1), t3 is
    # their reverse (-1): the mean of each diagonal is 1, (1 - 1) / 2 = 0, -1.
    np.testing.assert_allclose(result.factor_correlation, [1.0, 0.0, -1.0], rtol=1e-12, atol=1e-15)


def test_a_date_without_an_ic_is_left_out_of_every_mean(worked):
    """A constant cross-section has no IC; the summary, the decay and the autocorrelation skip it."""
    factor, source = worked
    factor.iloc[1] = 5.0  # t2: every stock the same value
    # t3's returns become .04 .02 .03 .01: ranks (4, 2, 3, 1) against the
    # factor's (4, 3, 2, 1), rank differences (0, 1, -1, 0), so Spearman's
    # coefficient is 1 - 6 * 2 / (4 * 15) = .8.
    source.changes.iloc[2] = [0.04, 0.02, 0.03, 0.01]
    result = analysis.factor_analysis(source, factor, 1, shift_days=0, quantile=2)
    ic = result.ic_series
    assert ic.isna().tolist() == [False, True, False]
    np.testing.assert_allclose(ic.dropna().to_numpy(), [1.0, 0.8], rtol=1e-12)
    summary = result.ic_summary
    # Every statistic over the two dates with an IC, 1 and .8: mean .9, sample
    # standard deviation sqrt(.01 + .01) = .1414, standard error .1, t = 9.
    assert summary["mean"] == pytest.approx(0.9)
    assert summary["std"] == pytest.approx(np.sqrt(0.02))
    assert summary["t_stat"] == pytest.approx(9.0)
    assert np.isfinite([summary["p_value"], summary["skew"], summary["kurtosis"]]).all()
    # The significance shares still divide by all three sampled dates.
    assert summary["sig_positive"] == pytest.approx(1 / 3)
    # Lag 1 from t2 has no coefficient, so lag 1 is the one from t1 alone (0,
    # as above).  Lag 2 from t1, over t1..t3: A 1.092416, B 1.071612,
    # C 1.082118, D 1.060904, ranks (4, 2, 3, 1) against (1, 2, 3, 4):
    # differences (-3, 0, 0, 3), 1 - 6 * 18 / 60 = -.8.  Lag 0: (1 + .8) / 2.
    np.testing.assert_allclose(result.ic_decay.to_numpy(), [0.0, -0.8, 0.9], rtol=1e-12, atol=1e-15)
    # t2 correlates with nothing: diagonal 1 holds only pairs with t2 (NaN);
    # the pair (t1, t3) remains on diagonal 2, and every other date with itself on diagonal 0.
    np.testing.assert_allclose(result.factor_correlation, [1.0, np.nan, -1.0], rtol=1e-12, atol=1e-15)
