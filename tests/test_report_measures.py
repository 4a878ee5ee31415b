"""The summary figures of a report, worked out by hand, and their direction.

Protects the numbers a researcher decides on: the spread of the long group
minus the short one with its t statistic and annualised value, the
long-short portfolio's annualised return, Sharpe ratio and drawdown, the
turnover of the end groups and the coverage, on a 4-stock, 3-date result
whose every figure is computed by hand in the comments; and that every sign
the report shows agrees with the direction the analysis ran with.
"""

import collections
import math

import numpy as np
import pandas as pd
import pytest

from vantrel.analysis import plot
from vantrel.report import measures, summary_html, summary_text

FIELDS = ["factor_value", "factor_industrial_distribution", "factor_market_value_distribution",
          "factor_correlation", "ic_series", "ic_summary", "ic_decay", "ic_industrial_distribution",
          "ic_market_value_distribution", "weighted_factor_returns", "quantile_factor_returns",
          "quantile_turnover"]
Result = collections.namedtuple("Result", FIELDS)
D1, D2, D3 = pd.Timestamp("2023-03-01"), pd.Timestamp("2023-03-08"), pd.Timestamp("2023-03-15")


@pytest.fixture(scope="module")
def by_hand():
    """Four stocks, three sampled dates five trading days apart, two groups."""
    factor = pd.DataFrame({"A": [1.0, 4.0, 1.0], "B": [2.0, 3.0, np.nan],
                           "C": [3.0, 2.0, np.nan], "D": [4.0, np.nan, np.nan]}, index=[D1, D2, D3])
    empty = pd.DataFrame(index=["x"], columns=[D1, D2, D3], dtype=float)
    return Result(
        factor_value=factor,                       # 4, 3 and 1 stocks with a value
        factor_industrial_distribution=empty, factor_market_value_distribution=empty,
        factor_correlation=[1.0, 0.5, 0.2],
        ic_series=pd.Series([0.2, 0.4, np.nan], index=[D1, D2, D3]),  # one stock on D3: no IC
        ic_summary={}, ic_decay=pd.Series({1: 0.1, 0: 0.3}),
        ic_industrial_distribution=empty, ic_market_value_distribution=empty,
        weighted_factor_returns=pd.Series([0.05, -0.10, 0.02], index=[D1, D2, D3]),
        quantile_factor_returns=pd.DataFrame({D1: {"q0": 0.02, "q1": 0.01}, D2: {"q0": -0.01, "q1": 0.01},
                                              D3: {"q0": 0.03, "q1": -0.01}}),
        quantile_turnover=pd.DataFrame({D2: {"q0": 0.5, "q1": 0.5}, D3: {"q0": 0.0, "q1": 1.0}}),
    )


def test_summary_figures_match_the_hand_worked_values(by_hand):
    s = measures.period_summary(by_hand, 5)
    expected = {
        # spread q0 - q1 per date: 0.01, -0.02, 0.04; mean 0.01; deviations 0, -0.03, 0.03 -> std 0.03
        "spread_mean": 0.01,
        "spread_t_stat": 0.01 / (0.03 / math.sqrt(3)),     # 0.5774
        "spread_annualised": 0.6511907181,                 # 1.01 ** (252 / 5) - 1
        # long-short 0.05, -0.10, 0.02: mean -0.01, deviations 0.06, -0.09, 0.03 -> variance 0.0063
        "long_short_mean": -0.01,
        "long_short_annualised": 0.99 ** 50.4 - 1,
        "long_short_sharpe": -0.01 / math.sqrt(0.0063) * math.sqrt(50.4),   # -0.8944
        # wealth 1, 1.05, 0.945, 0.9639: the worst fall is 1.05 -> 0.945
        "long_short_max_drawdown": -0.10,
        # the long group q0 renews 50 % then 0 %, the short group 50 % then 100 %
        "long_turnover": 0.25, "short_turnover": 0.75,
        # IC 0.2 and 0.4 (D3 has none): mean 0.3, std sqrt(0.02), t = 0.3 / (sqrt(0.02) / sqrt(2)) = 3,
        # two-sided p of Student's t with one degree of freedom: 1 - 2 atan(3) / pi
        "ic_mean": 0.3, "ic_std": math.sqrt(0.02), "ic_ir": 0.3 / math.sqrt(0.02), "ic_t_stat": 3.0,
        "ic_p_value": 1 - 2 * math.atan(3) / math.pi, "ic_positive_share": 1.0, "ic_dates": 2,
        "stocks_mean": 8 / 3, "stocks_min": 1, "sampled_dates": 3,
        "dates_without_ic": 1, "dates_without_ic_few": 1, "dates_without_ic_constant": 0,
        "dates_without_ic_other": 0,
        "period": 5,
    }
    for key, value in expected.items():
        assert s[key] == pytest.approx(value, rel=1e-9), key
    assert (s["long_group"], s["short_group"]) == ("q0", "q1")
    table = measures.quantile_table(by_hand, 5)
    assert list(table.index) == ["q0", "q1"]
    np.testing.assert_allclose(table["mean"], [0.04 / 3, 0.01 / 3])
    np.testing.assert_allclose(table["annualised"], [(1 + 0.04 / 3) ** 50.4 - 1, (1 + 0.01 / 3) ** 50.4 - 1])


def test_dates_without_an_ic_are_explained(by_hand):
    # D1 keeps its IC; D2's values are made equal; D3 has one stock with a value.
    values = by_hand.factor_value.copy()
    values.loc[D2] = [2.0, 2.0, 2.0, np.nan]
    result = by_hand._replace(factor_value=values, ic_series=pd.Series([0.2, np.nan, np.nan], index=[D1, D2, D3]))
    assert measures.missing_ic_reasons(result) == {"few": 1, "constant": 1, "other": 0}
    assert measures.describe_missing_ic(result) == (
        "no IC on 2 of 3 sampled dates: 1 fewer than two stocks with a value, 1 constant values")
    assert measures.describe_missing_ic(by_hand._replace(ic_series=by_hand.ic_series.fillna(0.1))) == ""


@pytest.mark.parametrize("returns, drawdown", [
    ([], 0.0),
    ([0.1, 0.1], 0.0),
    ([-0.5], -0.5),                         # the start counts as a peak
    ([0.1, -0.5, 0.2, np.nan, -0.5], 0.5 * 1.2 * 0.5 - 1),   # peak 1.1, trough 1.1 * 0.5 * 1.2 * 0.5
])
def test_max_drawdown(returns, drawdown):
    assert measures.max_drawdown(returns) == pytest.approx(drawdown)


def test_text_and_html_summaries_show_the_figures(by_hand):
    text = summary_text(by_hand, period=5, ascending=False, name="my factor")
    assert text.splitlines()[0] == "my factor, period 5, long high (Q2 highest − Q1 lowest)"
    for figure in ("mean 0.3000", "t 3.00", "1.00% per period", "annualised 65.12%", "Sharpe -0.89",
                   "max drawdown -10.00%", "long 25.00%  short 75.00%", "fewest 1", "1 without an IC"):
        assert figure in text
    fragment = summary_html(by_hand, period=5, ascending=True)
    assert fragment.startswith('<div class="vantrel-summary">') and "<script" not in fragment
    assert "Long the lowest factor values" in fragment and "65.12%" in fragment


@pytest.mark.parametrize("results, message", [
    pytest.param(lambda r: r, "holding period", id="result-without-period"),
    pytest.param(lambda r: {0: r}, "positive number of trading days", id="period-zero"),
    pytest.param(lambda r: {"f": {5: "not a result"}}, "must map periods", id="not-a-result"),
    pytest.param(lambda r: {}, "no analysis result", id="empty"),
])
def test_results_are_checked_before_anything_is_computed(by_hand, results, message):
    with pytest.raises((TypeError, ValueError), match=message):
        summary_text(results(by_hand))


# ---------------------------------------------------------------------------
# Direction: a real analysis of a factor that ranks returns perfectly


@pytest.fixture(scope="module")
def predictive_case():
    """20 stocks whose daily change grows with their code, and a factor equal to that order."""
    from analysis_oracle import ArrayDataSource

    calendar = pd.bdate_range(end="2023-06-30", periods=60)
    codes = ["S{:02d}".format(k) for k in range(20)]
    rng = np.random.default_rng(5)
    drift = np.linspace(-0.004, 0.004, 20)
    changes = pd.DataFrame(drift + rng.normal(0, 0.0005, (60, 20)), index=calendar, columns=codes)
    caps = pd.DataFrame(rng.lognormal(10, 1, (60, 20)), index=calendar, columns=codes)
    industry = pd.Series(["bank", "tech"] * 10, index=codes)
    factor = pd.DataFrame(np.tile(np.arange(20.0), (45, 1)) + rng.normal(0, 0.1, (45, 20)),
                          index=calendar[:45], columns=codes)
    return factor, ArrayDataSource(calendar, changes, industry, caps)


def _last(values):
    values = np.asarray(values, dtype=float)
    return values[np.isfinite(values)][-1]


@pytest.mark.parametrize("sign", [1, -1], ids=["larger-is-better", "smaller-is-better"])
@pytest.mark.parametrize("long", ["high", "low"])
def test_every_sign_agrees_with_the_direction(predictive_case, sign, long):
    from vantrel.analysis.analysis import factor_analysis

    factor, source = predictive_case
    ascending = long == "low"
    result = factor_analysis(source, factor * sign, 5, quantile=4, ascending=ascending, include_st=True,
                             include_new=True)
    # The long end is the right one when it holds the values that outperform.
    right = 1 if (sign == 1) == (long == "high") else -1

    summary = measures.period_summary(result, 5)
    assert np.sign(summary["ic_mean"]) == sign          # the IC ignores the direction
    assert np.sign(summary["spread_mean"]) == right
    assert np.sign(summary["long_short_mean"]) == right

    per_period, compounded = plot.top_bottom_spread_returns(result.quantile_factor_returns,
                                                            ascending=ascending).children
    expected_title = "Q4 highest − Q1 lowest" if long == "high" else "Q1 lowest − Q4 highest"
    assert expected_title in per_period.title.text
    assert np.sign(_last(compounded.renderers[-1].data_source.data["cumulative"])) == right
    # The tear sheet: the spread's mean, and the bars of the highest group against the lowest.
    sheet = measures.tear_sheet(result, 5)
    assert np.sign(sheet.spread["spread"].mean()) == right
    bars = plot.quantile_mean_returns(sheet.quantile_returns, ascending=ascending)
    means = dict(zip(*(np.concatenate([r.data_source.data[key] for r in bars.renderers[:-1]])
                       for key in ("group", "mean"))))
    assert list(bars.x_range.factors) == ["Q1 lowest", "Q2", "Q3", "Q4 highest"]
    assert np.sign(means["Q4 highest"] - means["Q1 lowest"]) == sign
    weighted = plot.weighted_factor_returns(result.weighted_factor_returns)
    assert np.sign(_last(weighted.renderers[0].data_source.data["cumulative"])) == right

    # Quantile lines are named by the values they hold, whatever the direction:
    # the group of the highest values ends on top when larger values outperform.
    lines = {item.label.value: item.renderers[0].data_source.data["value"]
             for item in plot.quantile_factor_returns(result.quantile_factor_returns,
                                                      ascending=ascending).legend[0].items}
    assert list(lines) == ["Q1 lowest", "Q2", "Q3", "Q4 highest"]
    assert np.sign(_last(lines["Q4 highest"]) - _last(lines["Q1 lowest"])) == sign
    turnover = plot.quantile_turnover(result.quantile_turnover, ascending=ascending)
    assert [item.label.value for item in turnover.legend[0].items] == ["Q1 lowest", "Q4 highest"]


# ---------------------------------------------------------------------------
# Comparing factors: rank correlation on the trading days both hold


@pytest.fixture(scope="module")
def trimmed_pair():
    """Two related factors over 60 trading days, one trimmed by 20 days at the start, the other by 3 at the end."""
    rng = np.random.default_rng(9)
    dates = pd.bdate_range("2023-01-02", periods=60)
    codes = ["S{:02d}".format(k) for k in range(25)]
    first = pd.DataFrame(rng.standard_normal((60, 25)), index=dates, columns=codes)
    second = first * 0.6 + pd.DataFrame(rng.standard_normal((60, 25)), index=dates, columns=codes)
    second.iloc[:, :3] = np.nan  # stocks without values in one factor
    first.iloc[5, 4] = np.nan
    return first.iloc[20:], second.iloc[:-3]


def test_factor_correlations_average_every_shared_trading_day(trimmed_pair):
    first, second = trimmed_pair
    shared = first.index.intersection(second.index)
    expected = np.mean([first.loc[day].corr(second.loc[day], method="spearman") for day in shared])
    (pair,) = measures.factor_correlations({"x": first, "y": second})
    assert pair["factors"] == ["x", "y"] and pair["reason"] is None
    assert (pair["dates"], pair["shared_dates"]) == (37, 37)
    assert pair["rank_correlation"] == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("cut, reason", [
    pytest.param(lambda a, b: (a.iloc[::3], b.iloc[1::3]), "the factors share no trading day (2023-01-30",
                 id="sampled-dates-that-never-meet"),
    pytest.param(lambda a, b: (a[a.columns[:12]], b[b.columns[12:]]), "the factors share no stock",
                 id="no-shared-stock"),
    pytest.param(lambda a, b: (a[a.columns[:5]], b[b.columns[:5]]), "no shared trading day has three stocks",
                 id="two-stocks-in-common"),
    pytest.param(lambda a, b: (a * 0 + 1, b), "constant on every shared trading day", id="constant"),
])
def test_a_missing_correlation_says_why(trimmed_pair, cut, reason):
    first, second = cut(*trimmed_pair)
    (pair,) = measures.factor_correlations({"x": first, "y": second})
    assert math.isnan(pair["rank_correlation"]) and pair["dates"] == 0
    assert reason in pair["reason"]


def test_the_comparison_page_and_summary_give_the_correlation_or_its_reason(trimmed_pair, by_hand, tmp_path):
    import json

    from vantrel.report import export, render_report

    first, second = trimmed_pair
    # The sampled dates of the two results never meet: only the evaluated tables give a correlation.
    results = {"x": {3: by_hand._replace(factor_value=first.iloc[::3])},
               "y": {3: by_hand._replace(factor_value=second.iloc[1::3])}}
    correlations = measures.factor_correlations({"x": first, "y": second})
    page = render_report(results, title="t", params={}, correlations=correlations)
    assert "x and y: mean over 37 of the 37 trading days both hold." in page
    fallback = render_report(results, title="t", params={})
    assert "x and y: no correlation, the factors share no trading day" in fallback
    export(results, tmp_path / "out", correlations=correlations)
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    (pair,) = summary["factor_correlations"]
    assert pair["rank_correlation"] == pytest.approx(correlations[0]["rank_correlation"], rel=1e-15)
    export(results, tmp_path / "sampled")
    (pair,) = json.loads((tmp_path / "sampled" / "summary.json").read_text())["factor_correlations"]
    assert pair["rank_correlation"] is None and "share no trading day" in pair["reason"]


def test_horizon_dates_count_the_dates_each_lag_averages(by_hand):
    dates = pd.bdate_range("2023-03-01", periods=5)
    # The second date has no IC; lag r reaches only the dates r periods before the last.
    result = by_hand._replace(ic_series=pd.Series([0.1, np.nan, 0.2, 0.3, 0.1], index=dates),
                              ic_decay=pd.Series({1: 0.1, 2: 0.0, 3: 0.1, 4: 0.2, 0: 0.3}))
    counts = measures.horizon_dates(result)
    assert counts.to_dict() == {1: 3, 2: 2, 3: 1, 4: 1, 0: 4}
