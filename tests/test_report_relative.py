"""Benchmark-relative and demeaned returns, against a plain pandas computation.

Protects what ``--benchmark`` and ``--demean`` change: each sampled date's
quantile returns lose the benchmark's (or the universe mean's) return over
the same holding window, the window being the ``period`` trading days that
start on the sampled date, its own daily change included; the spread, the
long-short portfolio and the IC stay as they are.
"""

import numpy as np
import pandas as pd
import pytest

from analysis_oracle import random_case
from vantrel.analysis.analysis import factor_analysis
from vantrel.report import measures, relative


@pytest.fixture(scope="module", params=[1, 5])
def analysed(request):
    factor, source = random_case(11, dates=48, stocks=30)
    period = request.param
    return period, source, factor_analysis(source, factor, period, include_st=True, include_new=True)


def _window_return_by_pandas(daily, start, period):
    """Compounded change over the `period` rows from `start` on; a missing day is no change."""
    window = daily.loc[start:].iloc[:period].fillna(0.0)
    return (1 + window).prod() - 1


def test_stock_windows_and_universe_mean_match_pandas(analysed):
    period, source, result = analysed
    stock_returns = relative.sampled_stock_returns(source, result, period)
    for date in result.factor_value.index[[0, -1]]:
        expected = _window_return_by_pandas(source.changes, date, period)
        pd.testing.assert_series_equal(stock_returns.loc[date], expected[stock_returns.columns],
                                       check_names=False, rtol=1e-12)

    mean = relative.universe_mean_returns(stock_returns, result.factor_value)
    for date in result.factor_value.index:
        held = result.factor_value.loc[date].dropna().index
        assert mean[date] == pytest.approx(stock_returns.loc[date, held].mean(), rel=1e-12)


def test_benchmark_windows_match_pandas(analysed):
    period, source, result = analysed
    closes = pd.Series(np.linspace(100, 130, len(source.calendar)) * (1 + 0.01 * np.sin(np.arange(len(source.calendar)))),
                       index=source.calendar)
    returns = relative.window_returns(closes, result.factor_value.index, period)
    daily = closes.pct_change()
    for date in result.factor_value.index:
        assert returns[date] == pytest.approx(_window_return_by_pandas(daily, date, period), rel=1e-12)


def test_relative_result_moves_quantile_returns_only(analysed):
    period, source, result = analysed
    benchmark = pd.Series(np.linspace(-0.02, 0.03, len(result.factor_value.index)), index=result.factor_value.index)
    adjusted = relative.relative_result(result, benchmark)

    expected = result.quantile_factor_returns - benchmark.to_numpy()[None, :]
    pd.testing.assert_frame_equal(adjusted.quantile_factor_returns, expected)
    before, after = measures.period_summary(result, period), measures.period_summary(adjusted, period)
    for key in ("spread_mean", "spread_t_stat", "long_short_mean", "ic_mean", "ic_t_stat"):
        assert after[key] == pytest.approx(before[key], rel=1e-9, abs=1e-15), key
    for field in result._fields:
        if field != "quantile_factor_returns":
            assert getattr(adjusted, field) is getattr(result, field)


def test_a_benchmark_without_a_sampled_date_is_refused(analysed):
    _, _, result = analysed
    partial = pd.Series(0.0, index=result.factor_value.index[1:])
    with pytest.raises(ValueError, match="no return for the window of {}".format(
            result.factor_value.index[0].date())):
        relative.relative_result(result, partial)


class _Feed:
    """A feed whose only instrument has closes on some days."""

    def __init__(self, closes):
        self.closes = closes

    def get_market_data(self, code, field, date, length):
        if code != "IDX":
            return np.empty(0)
        window = self.closes.loc[:date].iloc[-length:]
        return window.to_numpy()


@pytest.mark.parametrize("code, keep, message", [
    ("NOPE", slice(None), "no index 'NOPE'"),
    ("IDX", slice(10, None), "IDX lacks bars"),
])
def test_benchmark_returns_refuse_an_index_without_bars(analysed, code, keep, message):
    period, source, result = analysed
    closes = pd.Series(100.0, index=source.calendar).iloc[keep]
    with pytest.raises(ValueError, match=message):
        relative.benchmark_returns(_Feed(closes), code, source.calendar, result, period)


@pytest.mark.parametrize("arrays", [False, True], ids=["per-date-questions", "answer-arrays"])
@pytest.mark.parametrize("include_st, include_new", [(False, False), (True, False), (False, True), (True, True)])
def test_demeaning_averages_the_stocks_the_analysis_keeps(include_st, include_new, arrays):
    factor, source = random_case(11, dates=48, stocks=30)
    result = factor_analysis(source, factor, 2, include_st=include_st, include_new=include_new)
    if arrays:  # the ST and new-stock answers of a data source that gives them as arrays
        def analysis_arrays(stocks, dates):
            at = source.calendar.get_indexer(pd.DatetimeIndex(dates))
            return {"st": source.st.iloc[at][stocks].to_numpy(), "new": source.new.iloc[at][stocks].to_numpy()}
        source.analysis_arrays = analysis_arrays
    stock_returns = relative.sampled_stock_returns(source, result, 2)
    kept = relative.kept_stocks(source, result.factor_value, include_st, include_new)
    mean = relative.universe_mean_returns(stock_returns, result.factor_value, kept)

    # pandas: the stocks with a value, less the ST and the new ones of the date
    values = result.factor_value.stack().dropna().rename("value").reset_index()
    values.columns = ["date", "code", "value"]
    at = source.calendar.get_indexer(pd.DatetimeIndex(values["date"]))
    columns = source.st.columns.get_indexer(values["code"])
    values["st"] = source.st.to_numpy()[at, columns]
    values["new"] = source.new.to_numpy()[at, columns]
    chosen = values[(include_st | ~values["st"]) & (include_new | ~values["new"])]
    chosen = chosen.assign(ret=stock_returns.to_numpy()[stock_returns.index.get_indexer(chosen["date"]),
                                                        stock_returns.columns.get_indexer(chosen["code"])])
    expected = chosen.groupby("date")["ret"].mean()
    pd.testing.assert_series_equal(mean, expected.reindex(mean.index), check_names=False, check_freq=False,
                                   rtol=1e-15, atol=0)
    if not (include_st and include_new):
        everyone = relative.universe_mean_returns(stock_returns, result.factor_value)
        assert (everyone - mean).abs().max() > 1e-4  # the filters do change the mean
