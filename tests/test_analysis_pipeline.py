"""``factor_analysis`` before and around its measures: calendar checks, lag, sampling, windows, calls.

Protects the contract with the data source and the collaborators: which
questions are asked, in which order and how often; how the table is lagged
and sampled and where the return window ends when the calendar runs out;
the messages of the user errors; that ``winsorize``/``neutralize`` are looked
up at each call and that the processed values are paired with returns by
stock code, whatever order ``neutralize`` gives them in; and that bad input
or a data source with answers of the wrong shape ends in a clear exception.
The values of the measures themselves are protected by test_analysis_oracle.
"""


import numpy as np
import pandas as pd
import pytest

import analysis_oracle as oracle

from vantrel.analysis import analysis
from vantrel.exception import VantrelUserException


def small_case(dates=12, stocks=6, days_after=10, seed=0):
    """A table of `dates` trading dates on a calendar that goes `days_after` dates further (and ends in the past)."""
    rng = np.random.default_rng(seed)
    calendar = pd.bdate_range("2022-03-01", periods=dates + days_after)
    codes = [f"C{k}" for k in range(stocks)]
    factor = pd.DataFrame(rng.standard_normal((dates, stocks)), index=calendar[:dates], columns=codes)
    changes = pd.DataFrame(rng.normal(0, 0.02, (len(calendar), stocks)), index=calendar, columns=codes)
    industry = pd.Series(["bank", "tech"] * (stocks // 2) + ["bank"] * (stocks % 2), index=codes)
    caps = pd.DataFrame(np.tile(np.arange(1.0, stocks + 1), (len(calendar), 1)), index=calendar, columns=codes)
    styles = pd.DataFrame(rng.standard_normal((stocks, 1)), index=codes, columns=["size"])
    return factor, oracle.ArrayDataSource(calendar, changes, industry, caps, styles=styles)


def test_calls_to_the_data_source_follow_the_transcription_exactly():
    factor, source = oracle.random_case(seed=11, dates=30, stocks=15)
    analysis.factor_analysis(source, factor, 3, neutralization=("style", None))
    native_calls, source.calls = source.calls, []
    oracle.factor_analysis(source, factor, 3, neutralization=("style", None))
    assert native_calls == source.calls


def test_calls_before_and_in_the_loop():
    factor, source = small_case()
    analysis.factor_analysis(source, factor, 5)
    per_date = ["is_st_stock"] + ["is_new_stock"] * 6 + ["get_industry_tag", "get_market_cap"]
    assert source.calls == ["get_trading_dates", "get_previous_trading_date", "get_trading_dates",
                            "get_price_change_rate"] + per_date * 3


class _DictStatus(oracle.ArrayDataSource):
    """Answers is_st_stock with a plain dict (anything with .items() will do)."""

    def is_st_stock(self, stocks, date):
        return dict(super().is_st_stock(stocks, date).items())


def test_st_answers_are_read_through_items_whatever_their_type():
    factor, source = oracle.random_case(seed=3, dates=30, stocks=20)
    as_series = analysis.factor_analysis(source, factor, 2)
    as_dict = analysis.factor_analysis(_DictStatus(source.calendar, source.changes, source.industry,
                                                   source.market_cap, st=source.st, new=source.new), factor, 2)
    pd.testing.assert_series_equal(as_dict.ic_series, as_series.ic_series)
    pd.testing.assert_frame_equal(as_dict.quantile_turnover, as_series.quantile_turnover)
    assert as_series.ic_series.notna().all()


class _VectorisedNew(oracle.ArrayDataSource):
    """Offers the optional vectorised new-stock question, answering with `kind` of sequence."""

    kind = staticmethod(np.array)

    def new_stock_flags(self, stocks, date):
        self.calls.append("new_stock_flags")
        row = self.new.iloc[self._row(date)]
        return self.kind([bool(row[code]) for code in stocks])


@pytest.mark.parametrize("kind", [np.array, list, lambda flags: pd.Series(flags).astype(int)],
                         ids=["array", "list-of-bool", "series-of-int"])
def test_a_vectorised_new_stock_question_replaces_the_per_stock_calls(kind):
    factor, base = oracle.random_case(seed=13, dates=30, stocks=15)
    per_stock = analysis.factor_analysis(base, factor, 2)
    source = _VectorisedNew(base.calendar, base.changes, base.industry, base.market_cap, st=base.st, new=base.new)
    source.kind = kind
    vectorised = analysis.factor_analysis(source, factor, 2)
    for field in ("ic_series", "quantile_turnover", "factor_market_value_distribution", "ic_decay"):
        got, want = getattr(vectorised, field), getattr(per_stock, field)
        np.testing.assert_array_equal(np.asarray(got, dtype=float), np.asarray(want, dtype=float), err_msg=field)
    dates = len(vectorised.factor_value)
    assert source.calls.count("new_stock_flags") == dates and "is_new_stock" not in source.calls
    # The filter matters on this case (stocks 8 and 9 are new on the first 20 calendar days).
    assert not analysis.factor_analysis(base, factor, 2, include_new=True).ic_series.equals(per_stock.ic_series)


def test_a_vectorised_new_stock_answer_of_the_wrong_length_is_refused():
    factor, base = small_case()
    source = _VectorisedNew(base.calendar, base.changes, base.industry, base.market_cap,
                            new=pd.DataFrame(False, index=base.calendar, columns=factor.columns))
    source.kind = lambda flags: np.array(flags[1:])
    with pytest.raises(ValueError, match="new_stock_flags returned 5 flags for 6 stocks"):
        analysis.factor_analysis(source, factor, 5)


@pytest.mark.parametrize("method", ["style", "industry_style"])
def test_stocks_without_a_style_exposure_still_have_a_pearson_ic(method):
    """Missing exposures are filled, so no NaN reaches Pearson's IC, which a single NaN would void."""
    factor, source = oracle.random_case(seed=17, dates=30, stocks=25, nan_share=0.0)
    factor.iloc[3, 5] = factor.iloc[7, 6] = 0.0  # no infinities: every stock has a finite value
    source.styles.iloc[::4, 0] = np.nan  # a quarter of the stocks have no "size"
    source.styles = source.styles.drop(source.styles.index[1])  # one stock has no exposures at all
    result = analysis.factor_analysis(source, factor, 2, rank_ic=False, neutralization=(method, None))
    assert result.ic_series.notna().all()


def test_keeping_st_and_new_stocks_asks_neither_question():
    factor, source = small_case()
    analysis.factor_analysis(source, factor, 5, include_st=True, include_new=True, neutralization="industry")
    assert "is_st_stock" not in source.calls and "is_new_stock" not in source.calls
    assert "get_style_factor" not in source.calls


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(lambda f: f.drop(f.index[4]), id="missing-date"),
        pytest.param(lambda f: pd.concat([f.iloc[:5], f.iloc[4:]]), id="repeated-date"),
        pytest.param(lambda f: pd.concat([f, f.iloc[[2]].set_axis([pd.Timestamp("2022-03-05")])]).sort_index(),
                     id="weekend-date"),
    ],
)
def test_an_index_off_the_calendar_is_refused_before_anything_else(edit):
    factor, source = small_case()
    with pytest.raises(VantrelUserException) as raised:
        analysis.factor_analysis(source, edit(factor), 5)
    assert raised.value.args == ("factor_value: index invalid, should be align up with trading dates",)
    assert source.calls == ["get_trading_dates"]


def test_lag_and_sampling_pick_every_period_th_lagged_row():
    # t1..t12, shift 1, period 5: sampled t2, t7, t12 carrying the values of t1, t6, t11.
    factor, source = small_case()
    result = analysis.factor_analysis(source, factor, 5, shift_days=1)
    t = factor.index
    assert list(result.factor_value.index) == [t[1], t[6], t[11]]
    np.testing.assert_array_equal(result.factor_value.to_numpy(), factor.iloc[[0, 5, 10]].to_numpy())
    assert list(result.ic_series.index) == [t[1], t[6], t[11]]
    assert list(result.quantile_turnover.columns) == [t[6], t[11]]


def test_without_lag_the_first_row_is_the_first_sampled_date():
    factor, source = small_case()
    result = analysis.factor_analysis(source, factor, 4, shift_days=0)
    assert list(result.factor_value.index) == list(factor.index[[0, 4, 8]])


class _PriceWindow(oracle.ArrayDataSource):
    """Records the window of daily price changes that was asked for."""

    window = None

    def get_price_change_rate(self, universe, start_date, end_date):
        self.window = (start_date, end_date)
        return super().get_price_change_rate(universe, start_date, end_date)


@pytest.mark.parametrize(
    "days_after, kept_rows, window_end",
    [
        pytest.param(10, 3, 15, id="window-complete"),
        pytest.param(4, 3, 15, id="window-just-complete"),
        pytest.param(3, 2, 10, id="last-row-dropped"),
    ],
)
def test_the_last_sampled_date_needs_a_whole_period_before_today(days_after, kept_rows, window_end):
    # Sampled t2, t7, t12 (positions 1, 6, 11); the period of t12 runs through position 15,
    # which must be a trading date before today; otherwise t12 is dropped and the window
    # ends the trading day before it.
    factor, base = small_case(days_after=days_after)
    source = _PriceWindow(base.calendar, base.changes, base.industry, base.market_cap)
    result = analysis.factor_analysis(source, factor, 5)
    assert len(result.factor_value) == kept_rows
    assert source.window == (factor.index[1], source.calendar[window_end])
    expected_calls = ["get_trading_dates", "get_previous_trading_date", "get_trading_dates"]
    if kept_rows == 2:
        expected_calls.append("get_previous_trading_date")
    assert source.calls[:len(expected_calls)] == expected_calls
    assert "get_previous_trading_date" not in source.calls[len(expected_calls):]


@pytest.mark.parametrize(
    "dates, days_after, shift_days, first, last",
    [
        pytest.param(7, 3, 1, 1, 6, id="one-row-left-after-drop"),
        pytest.param(3, 2, 1, 1, 2, id="no-row-left-after-drop"),
        pytest.param(4, 10, 6, 0, 3, id="lagged-past-the-end"),
    ],
)
def test_not_enough_trading_days(dates, days_after, shift_days, first, last):
    factor, source = small_case(dates=dates, days_after=days_after)
    with pytest.raises(VantrelUserException) as raised:
        analysis.factor_analysis(source, factor, 5, shift_days=shift_days)
    t = factor.index
    assert raised.value.args == (
        f"there are not enough trading days between {t[first]} and {t[last]} for an period of 5 trading days",)
    assert "get_price_change_rate" not in source.calls


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        pytest.param({"factor_value": [[1.0]]}, TypeError, "factor_value must be a pandas DataFrame", id="not-a-frame"),
        pytest.param({"factor_value": pd.DataFrame()}, VantrelUserException, "factor_value is empty", id="empty"),
        pytest.param({"period": 0}, VantrelUserException, "period must be a positive number of trading days, got 0",
                     id="period-0"),
        pytest.param({"period": 2.5}, TypeError, "period must be an integer, got float", id="period-float"),
        pytest.param({"period": True}, TypeError, "period must be an integer, got bool", id="period-bool"),
        pytest.param({"quantile": 1}, VantrelUserException,
                     "quantile must be an integer from 2 to 6, the number of stock codes in factor_value; got 1",
                     id="quantile-one"),
        pytest.param({"quantile": 7}, VantrelUserException, "quantile must be an integer from 2 to 6", id="quantile-7"),
        pytest.param({"quantile": 2**32 + 5}, VantrelUserException, "got 4294967301", id="quantile-past-int32"),
        pytest.param({"quantile": 10**30}, VantrelUserException, "from 2 to 6", id="quantile-past-int64"),
        pytest.param({"quantile": 2.0}, TypeError, "quantile must be an integer, got float", id="quantile-float"),
        pytest.param({"shift_days": -2}, VantrelUserException, "shift_days must be 0 or more trading days, got -2",
                     id="shift-negative"),
        pytest.param({"neutralization": ("industry", ["size"])}, ValueError, "invalid neutralization method",
                     id="factors-without-style"),
    ],
)
def test_bad_arguments(arguments, error, message):
    factor, source = small_case()
    call = {"data_source": source, "factor_value": factor, "period": 5} | arguments
    with pytest.raises(error, match=message):
        analysis.factor_analysis(**call)
    # Refused before the data source is asked anything (the request is parsed after the index check).
    assert source.calls == ([] if "neutralization" not in arguments else ["get_trading_dates"])


@pytest.mark.parametrize("shift_days", [0, 2])
@pytest.mark.parametrize("table", ["infinities", "finite", "integer-column"])
def test_the_callers_table_is_left_as_it_was(table, shift_days):
    """The sampled table is the cleaned, lagged table's every 5th row, and the caller's table stays as it was.

    A float64 table without infinities is read without a copy; one with
    infinities, or with another column type, is copied first (and lagged
    by shift, which makes an integer column float).
    """
    factor, source = small_case()
    if table == "infinities":
        factor.iloc[2, 1] = np.inf
        factor.iloc[3, 2] = -np.inf
    elif table == "integer-column":
        factor[factor.columns[0]] = np.arange(len(factor))
    before = factor.copy()
    result = analysis.factor_analysis(source, factor, 5, shift_days=shift_days)
    pd.testing.assert_frame_equal(factor, before)
    cells = factor.to_numpy(dtype=float)
    finite = cells[np.isfinite(cells)]
    expected = factor.replace({np.inf: finite.max(), -np.inf: finite.min()}).shift(shift_days).iloc[shift_days:]
    expected = expected.iloc[::5].iloc[:len(result.factor_value)]
    pd.testing.assert_frame_equal(result.factor_value, expected, check_exact=True, check_freq=False)


def test_collaborators_are_looked_up_at_each_call(monkeypatch):
    factor, source = small_case()
    seen = []

    def winsorize(series, method):
        seen.append(("winsorize", series.name, list(series.index), method))
        return series * 2

    def neutralize(series, method, industry_tag, exposures):
        seen.append(("neutralize", series.tolist(), method, list(industry_tag.index), exposures))
        return series

    monkeypatch.setattr(analysis, "winsorize", winsorize)
    monkeypatch.setattr(analysis, "neutralize", neutralize)
    analysis.factor_analysis(source, factor, 5, winzorization="std", normalization=False)
    first_date = factor.index[1]
    assert seen[0] == ("winsorize", first_date, list(factor.columns), "std")
    assert seen[1] == ("neutralize", (factor.iloc[0] * 2).tolist(), "none", list(factor.columns), None)
    assert len(seen) == 6


def test_processed_values_are_paired_with_returns_by_stock_code(monkeypatch):
    factor, source = oracle.random_case(seed=5, dates=40, stocks=30)
    # Without ties (first-come ranks depend on the order of tied values) and without clipping.
    factor = factor + np.random.default_rng(5).uniform(0, 1e-6, factor.shape)
    straight = analysis.factor_analysis(source, factor, 2, winzorization="none")
    from vantrel.analysis.neutralize import neutralize

    def reversed_neutralize(series, method, industry_tag, exposures):
        return neutralize(series, method, industry_tag, exposures).iloc[::-1]

    monkeypatch.setattr(analysis, "neutralize", reversed_neutralize)
    shuffled = analysis.factor_analysis(source, factor, 2, winzorization="none")
    for field in ("ic_series", "ic_decay", "weighted_factor_returns"):
        np.testing.assert_allclose(getattr(shuffled, field), getattr(straight, field), rtol=1e-12)
    for field in ("ic_industrial_distribution", "ic_market_value_distribution", "quantile_factor_returns",
                  "quantile_turnover"):
        pd.testing.assert_frame_equal(getattr(shuffled, field), getattr(straight, field), rtol=1e-12)


def test_a_date_with_one_processed_value_cannot_be_cut_into_quantiles(monkeypatch):
    factor, source = small_case()

    def keep_one(series, method, industry_tag, exposures):
        out = series.copy()
        out.iloc[1:] = np.nan
        return out

    monkeypatch.setattr(analysis, "neutralize", keep_one)
    with pytest.raises(VantrelUserException) as raised:
        analysis.factor_analysis(source, factor, 5, quantile=np.int64(4))
    assert raised.value.args == ("can not cut factor values to 4 quantiles",)


def test_too_few_distinct_market_caps_fail_with_pandas_own_error():
    factor, source = small_case()
    source.market_cap.iloc[:, :] = 1.0
    with pytest.raises(ValueError, match="Bin edges must be unique"):
        analysis.factor_analysis(source, factor, 5)


def test_empty_market_cap_buckets_and_quantile_groups_appear_as_nan():
    # Six stocks, three with a value on every date: five groups fit the table, not the dates.
    factor, source = small_case(stocks=6)
    factor.iloc[:, 3:] = np.nan
    result = analysis.factor_analysis(source, factor, 5, quantile=5)
    caps = result.factor_market_value_distribution
    assert [str(label) for label in caps.index] == ["smallest", "small", "medium", "large", "largest"]
    assert caps.loc[["small", "large"]].isna().all().all()
    assert caps.loc[["smallest", "medium", "largest"]].notna().all().all()
    groups = result.quantile_factor_returns
    assert [str(label) for label in groups.index] == ["q0", "q1", "q2", "q3", "q4"]
    assert groups.loc[["q1", "q3"]].isna().all().all()
    assert result.quantile_turnover.loc[["q1", "q3"]].isna().all().all()


class _Answers(oracle.ArrayDataSource):
    """A data source whose answers can be broken one at a time."""

    def __init__(self, base, broken):
        self.__dict__.update(base.__dict__)
        self.broken = broken

    def is_st_stock(self, stocks, date):
        answer = super().is_st_stock(stocks, date)
        if self.broken == "st-unknown-stock":
            answer = pd.concat([answer, pd.Series([False], index=["nobody"])])
        return answer

    def get_industry_tag(self, stocks, date):
        answer = super().get_industry_tag(stocks, date)
        return answer.tolist() if self.broken == "industry-list" else answer

    def get_market_cap(self, stocks, date):
        answer = super().get_market_cap(stocks, date)
        return pd.concat([answer, answer.iloc[:1]]) if self.broken == "cap-repeated" else answer

    def get_price_change_rate(self, universe, start_date, end_date):
        answer = super().get_price_change_rate(universe, start_date, end_date)
        return answer.drop(columns=universe[0]) if self.broken == "returns-missing-stock" else answer


@pytest.mark.parametrize(
    "broken, error, message",
    [
        pytest.param("st-unknown-stock", ValueError, "is_st_stock names a stock that was not asked about: 'nobody'",
                     id="st-unknown-stock"),
        pytest.param("industry-list", TypeError, "get_industry_tag must return a pandas Series", id="industry-list"),
        pytest.param("cap-repeated", ValueError, "get_market_cap names a stock twice: 'C0'", id="cap-repeated"),
        pytest.param("returns-missing-stock", ValueError, "the returns have no column for stock 'C0'",
                     id="returns-missing-stock"),
    ],
)
def test_answers_of_the_wrong_shape_are_refused_clearly(broken, error, message):
    factor, base = small_case()
    with pytest.raises(error, match=message):
        analysis.factor_analysis(_Answers(base, broken), factor, 5)


class _Reordered(oracle.ArrayDataSource):
    """Answers every per-date question about all the stocks asked, in reverse order."""

    def __init__(self, base):
        self.__dict__.update(base.__dict__)

    def is_st_stock(self, stocks, date):
        return super().is_st_stock(stocks, date).iloc[::-1]

    def get_industry_tag(self, stocks, date):
        return self.industry.reindex(stocks).iloc[::-1]

    def get_market_cap(self, stocks, date):
        return super().get_market_cap(stocks, date).iloc[::-1]


def test_answers_in_another_order_are_matched_by_stock_code():
    factor, source = small_case(dates=20, stocks=8)
    straight = analysis.factor_analysis(oracle.ArrayDataSource(
        source.calendar, source.changes, source.industry.reindex(factor.columns), source.market_cap), factor, 2)
    reordered = analysis.factor_analysis(_Reordered(source), factor, 2)
    for field in analysis.FactorAnalysisResult._fields:
        got, want = getattr(reordered, field), getattr(straight, field)
        if isinstance(want, dict):
            got, want = list(got.values()), list(want.values())
        np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-12,
                                   err_msg=field)


def test_neutralize_must_return_a_series(monkeypatch):
    factor, source = small_case()
    monkeypatch.setattr(analysis, "neutralize", lambda series, *args: series.to_frame())
    with pytest.raises(TypeError, match="neutralize must return a pandas Series indexed by stock code, got DataFrame"):
        analysis.factor_analysis(source, factor, 5)


def test_ic_decay_has_one_lag_per_reachable_horizon():
    # 25 sampled dates: lags 1..19 plus lag 0; 4 sampled dates: lags 1..3 plus lag 0.
    factor, source = small_case(dates=26, stocks=8)
    long_run = analysis.factor_analysis(source, factor, 1)
    assert list(long_run.ic_decay.index) == list(range(1, 20)) + [0]
    assert long_run.ic_decay[0] == pytest.approx(long_run.ic_series.mean())
    assert len(long_run.factor_correlation) == len(long_run.factor_value) == 25
    short_run = analysis.factor_analysis(source, factor.iloc[:5], 1)
    assert list(short_run.ic_decay.index) == [1, 2, 3, 0]
