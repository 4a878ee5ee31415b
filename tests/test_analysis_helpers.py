"""The small pieces of ``vantrel.analysis.analysis``: module body, helpers, result record, drawing.

Protects what other code relies on without running a whole analysis: the
namespace the module builds (names and their order), the twelve-field record
and its ``show``, the block returns of ``load_returns``, ``normalize`` on
constant and near-empty cross-sections (without writing through ``.values``),
the twelve statistics of ``ic_summary``, the table-wide infinity replacement
of ``_filter_inf_inplace``, the neutralization request parser, and the
fourteen charts ``draw_analysis_result`` asks for, in order and with their
titles.
"""

import inspect
import sys
import types

import numpy as np
import pandas as pd
import pytest

from vantrel.analysis import analysis, plot
from vantrel.exception import VantrelDataUnavailable, VantrelUserException

GROWTH_ROUNDING = 5e-12
"""Compounded growth is rounded to 12 significant digits: a growth near 1 moves by at most this."""

FIELDS = (
    "factor_value", "factor_industrial_distribution", "factor_market_value_distribution", "factor_correlation",
    "ic_series", "ic_summary", "ic_decay", "ic_industrial_distribution", "ic_market_value_distribution",
    "weighted_factor_returns", "quantile_factor_returns", "quantile_turnover",
)


def test_namespace_holds_the_imports_then_the_definitions_in_order():
    names = [name for name in vars(analysis) if not name.startswith("__")]
    assert names == [
        "datetime", "namedtuple", "defaultdict", "stats", "np", "pd", "winsorize", "neutralize",
        "VantrelUserException", "FactorAnalysisResult", "draw_analysis_result", "MARKET_CAP_TAGS",
        "load_returns", "normalize", "ic_summary", "_filter_inf_inplace", "_parse_neutralization",
        "factor_analysis",
    ]
    assert analysis.VantrelUserException is VantrelUserException
    from vantrel.analysis.neutralize import neutralize
    from vantrel.analysis.winsorize import winsorize
    assert analysis.winsorize is winsorize and analysis.neutralize is neutralize


def test_market_cap_tags_run_from_smallest_to_largest():
    assert isinstance(analysis.MARKET_CAP_TAGS, np.ndarray)
    assert analysis.MARKET_CAP_TAGS.dtype.kind == "U"
    assert analysis.MARKET_CAP_TAGS.tolist() == ["smallest", "small", "medium", "large", "largest"]


def test_result_record_is_a_twelve_field_namedtuple_that_draws_itself():
    record = analysis.FactorAnalysisResult(*range(12))
    assert analysis.FactorAnalysisResult._fields == FIELDS
    assert analysis.FactorAnalysisResult.__module__ == "vantrel.analysis.analysis"
    assert record == tuple(range(12)) and record.ic_decay == 6
    first, *_, last = record
    assert (first, last) == (0, 11)
    assert analysis.FactorAnalysisResult.show is analysis.draw_analysis_result
    assert isinstance(record.show, types.MethodType) and record.show.__self__ is record


def test_factor_analysis_signature_shows_its_defaults():
    signature = inspect.signature(analysis.factor_analysis)
    defaults = {name: p.default for name, p in signature.parameters.items() if p.default is not p.empty}
    assert list(signature.parameters)[:3] == ["data_source", "factor_value", "period"]
    assert defaults == {
        "shift_days": 1, "rank_ic": True, "quantile": 5, "ascending": True, "winzorization": "mad",
        "normalization": True, "neutralization": "none", "include_st": False, "include_new": False,
    }


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda: analysis.factor_analysis(None, None), "missing 1 required positional argument: 'period'",
                     id="missing-period"),
        pytest.param(lambda: analysis.factor_analysis(None, None, 1, winsorization="mad"),
                     "unexpected keyword argument 'winsorization'", id="misspelt-keyword"),
        pytest.param(lambda: analysis.factor_analysis(*range(13)), "takes from 3 to 12 positional arguments",
                     id="too-many"),
        pytest.param(lambda: analysis.normalize(data=pd.Series([1.0])), "takes no keyword arguments",
                     id="positional-only"),
        pytest.param(lambda: analysis.ic_summary(pd.Series([1.0])), "missing 1 required positional argument",
                     id="ic-summary-missing"),
    ],
)
def test_wrong_calls_raise_the_interpreters_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


class _Changes:
    """Returns a fixed daily-change table and records the arguments."""

    def __init__(self, table):
        self.table = table
        self.asked = None

    def get_price_change_rate(self, universe, start_date, end_date):
        self.asked = (universe, start_date, end_date)
        return self.table


def _daily_changes(rows):
    dates = pd.bdate_range("2024-01-01", periods=rows)
    rng = np.random.default_rng(rows)
    table = pd.DataFrame(rng.normal(0, 0.02, (rows, 3)), index=dates, columns=["a", "b", "c"])
    table.iloc[2, 1] = np.nan
    return table


def test_load_returns_with_interval_one_is_the_daily_changes_with_gaps_as_zero():
    table = _daily_changes(6)
    source = _Changes(table)
    result = analysis.load_returns(source, ["a", "b", "c"], table.index[0], table.index[-1], 1)
    assert source.asked == (["a", "b", "c"], table.index[0], table.index[-1])
    pd.testing.assert_index_equal(result.index, table.index)
    np.testing.assert_allclose(result.to_numpy(), table.fillna(0).to_numpy(), rtol=0, atol=GROWTH_ROUNDING)


def test_load_returns_compounds_each_block_and_labels_it_by_its_first_day():
    table = _daily_changes(10)
    result = analysis.load_returns(_Changes(table), ["a", "b", "c"], table.index[0], table.index[-1], 5)
    assert list(result.index) == [table.index[0], table.index[5]]
    growth = (table.fillna(0) + 1)
    expected = [growth.iloc[:5].prod() - 1, growth.iloc[5:].prod() - 1]
    np.testing.assert_allclose(result.to_numpy(), np.array(expected), rtol=0, atol=GROWTH_ROUNDING)


def _changes_of(closes):
    """Daily changes of a close path (NaN before the first price, 0 on a day without a bar)."""
    carried = pd.Series(closes, dtype=float).ffill()
    return (carried / carried.shift(1) - 1).to_numpy()


# Close paths over 4 days after an opening close; NaN: no bar (yet).
EXACT_ZERO_PATHS = {
    "up-and-back": [10.0, 10.3, 10.6, 10.3, 10.0],
    "suspended": [7.5, np.nan, np.nan, np.nan, 7.5],
    "listed-inside": [np.nan, np.nan, 8.8, 9.2, 8.8],
    "never-listed": [np.nan] * 5,
}


class _Closes(_Changes):
    """Answers adjusted closes too, as of any dates (as ArrayDataSource's price form does)."""

    def __init__(self, closes):
        self.closes = closes
        super().__init__(closes.ffill() / closes.ffill().shift(1) - 1)

    def get_trading_dates(self, start, end):
        return self.closes.loc[start:end].index

    def get_previous_trading_date(self, day):
        position = self.closes.index.get_loc(day)
        if position == 0:
            raise VantrelDataUnavailable("no trading date before {}".format(day))
        return self.closes.index[position - 1]

    def get_price_change_rate(self, universe, start_date, end_date):
        return self.table.loc[start_date:end_date, universe]

    def adjusted_closes(self, stocks, dates):
        as_of = self.closes[list(stocks)].ffill().bfill()
        return as_of.loc[list(dates)].to_numpy()


@pytest.mark.parametrize("prices", [False, True], ids=["compounded-changes", "close-ratios"])
def test_a_price_that_ends_where_it_started_has_a_return_of_exactly_zero(prices):
    # 1.03 * 1.029... * 0.971... * 0.970... compounds to 1 + 2.2e-16: the fault being kept out.
    up_and_back = np.prod(1 + _changes_of(EXACT_ZERO_PATHS["up-and-back"])[1:])
    assert up_and_back != 1.0
    dates = pd.bdate_range("2024-01-01", periods=5)
    closes = pd.DataFrame(EXACT_ZERO_PATHS, index=dates)
    source = _Closes(closes) if prices else _Changes((closes.ffill() / closes.ffill().shift(1) - 1).iloc[1:])
    codes = list(closes.columns)
    result = analysis.load_returns(source, codes, dates[1], dates[4], 4)
    assert result.index.tolist() == [dates[1]]
    assert (result.to_numpy() == 0.0).all(), result


def test_close_ratios_measure_each_block_from_the_close_before_it():
    dates = pd.bdate_range("2024-01-01", periods=7)
    closes = pd.DataFrame({"a": [10.0, 11.0, 12.5, 9.0, 10.0, 10.0, 11.0],
                           "late": [np.nan, np.nan, np.nan, 5.0, 6.0, np.nan, 6.5]}, index=dates)
    source = _Closes(closes)
    result = analysis.load_returns(source, ["a", "late"], dates[1], dates[6], 3)
    assert result.index.tolist() == [dates[1], dates[4]]
    expected = [[9.0 / 10.0 - 1, 5.0 / 5.0 - 1], [11.0 / 9.0 - 1, 6.5 / 5.0 - 1]]
    np.testing.assert_array_equal(result.to_numpy(), expected)
    # On the calendar's first date there is no close before: that date's own close starts the block.
    first = analysis.load_returns(source, ["a"], dates[0], dates[5], 3)
    np.testing.assert_array_equal(first.to_numpy(), [[12.5 / 10.0 - 1], [10.0 / 12.5 - 1]])
    compounded = analysis.load_returns(_Changes(source.table.loc[dates[1]:]), ["a", "late"], None, None, 3)
    np.testing.assert_allclose(compounded.to_numpy(), expected, rtol=0, atol=GROWTH_ROUNDING)


def test_close_answers_of_the_wrong_shape_are_refused():
    dates = pd.bdate_range("2024-01-01", periods=4)
    source = _Closes(pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]}, index=dates))
    source.adjusted_closes = lambda stocks, asked: np.ones((len(asked) - 1, len(stocks)))
    with pytest.raises(ValueError, match=r"adjusted_closes answered shape \(1, 1\) for 2 dates and 1 stocks"):
        analysis.load_returns(source, ["a"], dates[1], dates[3], 3)


def _long_changes(layout):
    """Two years of daily changes with gaps and a -100% day, as a data source may hand them over."""
    import analysis_oracle as oracle

    rng = np.random.default_rng(4)
    dates = pd.bdate_range("2020-01-01", periods=500)
    cells = rng.normal(0.0005, 0.03, (500, 40))
    cells[rng.random(cells.shape) < 0.05] = np.nan
    cells[100, 3] = -1.0  # the stock loses everything: later ratios are 0 / 0
    if layout == "column-blocks":
        table = pd.DataFrame(cells, index=dates, columns=[f"s{k}" for k in range(40)])
    elif layout == "row-major":
        table = pd.DataFrame(np.ascontiguousarray(cells), index=dates, columns=[f"s{k}" for k in range(40)],
                             copy=False)
    elif layout == "nullable":
        table = pd.DataFrame(cells, index=dates, columns=[f"s{k}" for k in range(40)]).astype("Float64")
        table.iloc[7, 2] = pd.NA
    return table, oracle


@pytest.mark.parametrize("layout", ["column-blocks", "row-major", "nullable"])
@pytest.mark.parametrize("interval", [1, 5, 20])
def test_load_returns_equals_the_pandas_formulation_bit_for_bit(layout, interval):
    table, oracle = _long_changes(layout)
    result = analysis.load_returns(_Changes(table), list(table.columns), table.index[0], table.index[-1], interval)
    with np.errstate(all="ignore"):
        expected = oracle.load_returns(_Changes(table.astype(float)), list(table.columns), table.index[0],
                                       table.index[-1], interval)
    pd.testing.assert_frame_equal(result, expected, check_exact=True, check_freq=False)


@pytest.mark.parametrize("rows, interval", [(7, 5), (3, 5), (0, 1)], ids=["remainder", "shorter", "empty"])
def test_load_returns_refuses_a_day_count_that_is_not_a_multiple_of_the_interval(rows, interval):
    table = _daily_changes(max(rows, 3)).iloc[:rows]
    with pytest.raises(ValueError, match=f"Length mismatch: the daily price changes hold {rows} rows"):
        analysis.load_returns(_Changes(table), ["a", "b", "c"], None, None, interval)


@pytest.mark.parametrize(
    "interval, error, message",
    [(0, ValueError, "interval must be a positive number of trading days, got 0"),
     (2.0, TypeError, "interval must be an integer, got float")],
)
def test_load_returns_refuses_an_interval_that_is_not_a_positive_integer(interval, error, message):
    with pytest.raises(error, match=message):
        analysis.load_returns(_Changes(_daily_changes(4)), ["a", "b", "c"], None, None, interval)


@pytest.mark.parametrize(
    "values, expected",
    [
        pytest.param([1.0, 2.0, np.nan, 4.0], None, id="standardised"),
        pytest.param([3.0, 3.0, np.nan, 3.0], [0.0, 0.0, 0.0, 0.0], id="constant-gives-zeros-even-where-missing"),
        pytest.param([np.nan, 5.0, np.nan], [np.nan, np.nan, np.nan], id="single-value-gives-nan"),
        pytest.param([2, 4, 6], None, id="integers"),
        pytest.param([7, 7], [0, 0], id="constant-integers"),
    ],
)
def test_normalize(values, expected):
    data = pd.Series(values, index=[f"s{k}" for k in range(len(values))], name="day")
    before = data.copy()
    result = analysis.normalize(data)
    if expected is None:
        expected = ((data - data.mean()) / data.std()).tolist()
    np.testing.assert_allclose(result.to_numpy(dtype=float), np.array(expected, dtype=float), rtol=1e-15)
    assert result.index.equals(data.index) and result.name == "day"
    pd.testing.assert_series_equal(data, before)  # the input is never written to


def test_normalize_refuses_what_is_not_a_series():
    with pytest.raises(TypeError, match="normalize expects a pandas Series, got list"):
        analysis.normalize([1.0, 2.0])


def test_ic_summary_counts_and_shares():
    ic = pd.Series([0.0, 0.1, -0.2, 0.3])
    p = pd.Series([0.5, 0.001, 0.005, 0.02])
    summary = analysis.ic_summary(ic, p)
    assert list(summary) == ["mean", "std", "positive", "negative", "significance", "sig_positive",
                             "sig_negative", "t_stat", "p_value", "skew", "kurtosis", "ir"]
    assert (summary["positive"], summary["negative"]) == (3, 1)
    assert type(summary["positive"]) is int and type(summary["negative"]) is int
    assert (summary["significance"], summary["sig_positive"], summary["sig_negative"]) == (0.5, 0.25, 0.25)
    from scipy import stats
    t_stat, p_value = stats.ttest_1samp(ic, 0)
    assert summary["t_stat"] == pytest.approx(float(t_stat)) and summary["p_value"] == pytest.approx(float(p_value))
    assert summary["skew"] == pytest.approx(float(stats.skew(ic)))
    assert summary["kurtosis"] == pytest.approx(float(stats.kurtosis(ic)))
    assert summary["ir"] == pytest.approx(ic.mean() / ic.std())
    assert all(type(summary[key]) is float for key in summary if key not in ("positive", "negative"))


def test_ic_summary_describes_the_dates_that_have_an_ic():
    """A NaN IC counts in the length of the shares but in no statistic of the ICs."""
    from scipy import stats
    ic = pd.Series([0.2, np.nan, -0.1, 0.3, 0.05])
    summary = analysis.ic_summary(ic, pd.Series([0.001, np.nan, 0.001, 0.5, 0.2]))
    assert (summary["positive"], summary["negative"]) == (3, 1)
    assert summary["sig_positive"] == 0.2 and summary["sig_negative"] == 0.2
    present = ic.dropna()
    t_stat, p_value = stats.ttest_1samp(present, 0)
    assert summary["t_stat"] == pytest.approx(float(t_stat)) and summary["p_value"] == pytest.approx(float(p_value))
    assert summary["skew"] == pytest.approx(float(stats.skew(present)))
    assert summary["kurtosis"] == pytest.approx(float(stats.kurtosis(present)))
    assert summary["mean"] == pytest.approx(present.mean()) and summary["ir"] == pytest.approx(
        present.mean() / present.std())


@pytest.mark.parametrize("values", [[np.nan, np.nan], [0.3, np.nan]], ids=["no-ic", "one-ic"])
def test_ic_summary_of_fewer_than_two_ics_has_no_test(values):
    summary = analysis.ic_summary(pd.Series(values), pd.Series([0.5] * len(values)))
    assert all(np.isnan(summary[key]) for key in ("t_stat", "p_value", "skew", "kurtosis", "std", "ir"))


@pytest.mark.parametrize(
    "cells, expected",
    [
        pytest.param([[1.0, np.inf], [-3.0, 7.0], [-np.inf, np.nan]], [[1.0, 7.0], [-3.0, 7.0], [-3.0, np.nan]],
                     id="table-wide-extremes"),
        pytest.param([[np.inf, np.nan], [-np.inf, np.inf]], [[np.nan, np.nan], [np.nan, np.nan]],
                     id="no-finite-value-gives-nan"),
        pytest.param([[1.0, 2.0]], [[1.0, 2.0]], id="nothing-to-replace"),
    ],
)
def test_filter_inf_inplace(cells, expected):
    df = pd.DataFrame(cells, columns=["x", "y"])
    assert analysis._filter_inf_inplace(df) is None
    np.testing.assert_array_equal(df.to_numpy(), np.array(expected))


@pytest.mark.parametrize(
    "layout",
    [np.ascontiguousarray, np.asfortranarray, lambda cells: cells],
    ids=["row-major", "column-major", "column-blocks"],
)
def test_filter_inf_inplace_reads_any_memory_layout(layout):
    """The extremes are those of the whole table, however its values are laid out in memory."""
    rng = np.random.default_rng(3)
    cells = rng.normal(size=(40, 7))
    cells[5, 2], cells[31, 6], cells[0, 0] = np.inf, -np.inf, np.nan
    cells[17, 4], cells[39, 1] = 9.5, -8.5  # the extremes, away from the first row and column
    df = pd.DataFrame(layout(cells.copy()), copy=False)
    analysis._filter_inf_inplace(df)
    assert (df.iat[5, 2], df.iat[31, 6]) == (9.5, -8.5)
    # A table with an integer column: its values are read through a float copy.
    mixed = pd.DataFrame({"a": [1, 2, 3], "b": [np.inf, 0.5, -np.inf]})
    analysis._filter_inf_inplace(mixed)
    assert mixed["b"].tolist() == [3.0, 0.5, 0.5]


def test_filter_inf_inplace_refuses_what_is_not_a_dataframe():
    with pytest.raises(TypeError, match="expects a pandas DataFrame"):
        analysis._filter_inf_inplace(np.array([np.inf]))


class _Tuple(tuple):
    pass


STYLES = ["size", "beta"]


@pytest.mark.parametrize(
    "how, expected",
    [
        pytest.param("none", ("none", None), id="name"),
        pytest.param(("style", STYLES), ("style", STYLES), id="style-with-factors"),
        pytest.param(("industry_style", 3), ("industry_style", 3), id="industry-style-anything"),
        pytest.param(("industry", None), ("industry", None), id="pair-without-factors"),
        pytest.param(_Tuple(("style", None)), ("style", None), id="tuple-subclass"),
        pytest.param(["industry", STYLES], (["industry", STYLES], None), id="list-is-a-method"),
    ],
)
def test_parse_neutralization(how, expected):
    assert analysis._parse_neutralization(how) == expected


@pytest.mark.parametrize(
    "how, message",
    [
        pytest.param(("industry", STYLES), "^invalid neutralization method$", id="factors-with-industry"),
        pytest.param(("style", 1, 2), r"too many values to unpack \(expected 2\)", id="three"),
        pytest.param(("style",), r"not enough values to unpack \(expected 2, got 1\)", id="one"),
    ],
)
def test_parse_neutralization_refuses(how, message):
    with pytest.raises(ValueError, match=message):
        analysis._parse_neutralization(how)


# The drawing order is the chart module's registry; its tear-sheet charts are the report's alone.
CHARTS = plot.CHARTS
RESULT_CHARTS = [chart for chart in CHARTS if not chart.sheet]


def test_show_draws_fourteen_charts_in_order_each_followed_by_bokeh_show(monkeypatch):
    log = []
    fake_plot = types.ModuleType("vantrel.analysis.plot")
    fake_plot.CHARTS = CHARTS
    for name in {chart.function for chart in CHARTS}:
        def chart(*args, _name=name):
            log.append(("chart", _name, args))
            return f"figure of {_name}"
        setattr(fake_plot, name, chart)
    import vantrel.analysis as package
    monkeypatch.setitem(sys.modules, "vantrel.analysis.plot", fake_plot)
    monkeypatch.setattr(package, "plot", fake_plot, raising=False)
    import bokeh.plotting
    monkeypatch.setattr(bokeh.plotting, "show", lambda figure: log.append(("show", figure)))

    industry_ic = pd.DataFrame({"d1": [0.1, 0.3], "d2": [0.3, np.nan]}, index=["bank", "tech"])
    values = {field: f"<{field}>" for field in FIELDS}
    values["ic_industrial_distribution"] = industry_ic
    result = analysis.FactorAnalysisResult(**values)
    assert result.show() is None

    assert len(RESULT_CHARTS) == 14 and len(log) == 28
    for k, (name, field, title, *_) in enumerate(RESULT_CHARTS):
        kind, drawn_name, args = log[2 * k]
        assert (kind, drawn_name) == ("chart", name)
        if field == "ic_industrial_distribution":
            pd.testing.assert_series_equal(args[0], industry_ic.mean(axis=1))
        else:
            assert args[0] == values[field]
        assert args[1:] == (() if title is None else (title,))
        assert log[2 * k + 1] == ("show", f"figure of {name}")


def test_drawing_stops_at_the_first_failing_chart(monkeypatch):
    import vantrel.analysis.plot as plot
    import bokeh.plotting
    shown = []
    monkeypatch.setattr(bokeh.plotting, "show", shown.append)
    monkeypatch.setattr(plot, "factor_distribute", lambda table: "first")

    def broken(correlations):
        raise RuntimeError("chart failed")

    monkeypatch.setattr(plot, "factor_correlation", broken)
    with pytest.raises(RuntimeError, match="chart failed"):
        analysis.draw_analysis_result(analysis.FactorAnalysisResult(*range(12)))
    assert shown == ["first"]


def test_the_module_works_without_bokeh_until_something_is_drawn():
    """bokeh and the chart module are imported by draw_analysis_result, not by the module."""
    import subprocess
    import textwrap

    script = textwrap.dedent("""
        import sys
        sys.modules["bokeh"] = None          # bokeh cannot be imported
        from vantrel.analysis import analysis
        assert "vantrel.analysis.plot" not in sys.modules
        try:
            analysis.draw_analysis_result(analysis.FactorAnalysisResult(*range(12)))
        except ImportError as error:
            print("ImportError", error.name)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.split()[0] == "ImportError"
