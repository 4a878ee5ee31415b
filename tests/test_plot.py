"""Contract of ``vantrel.analysis.plot``, the charts of an analysis result.

The report draws each field of an analysis result with the chart function
that :data:`plot.CHARTS` names, so these tests protect:

* every chart builds from result fields of the documented shapes, with dates
  as pandas Timestamps and as ``datetime.date``, from empty tables and from
  all-NaN tables, and gives a bokeh model that passes bokeh's own integrity
  check and renders to a standalone HTML page;
* every figure carries a title, axis labels, a hover tool and (when it has
  data) a legend; titles passed in arrive exactly as given;
* what is drawn is the input, reshaped only as documented: returns
  compounded, quantile groups in number order (q10 after q9, whatever order
  pandas left the rows in), the spread as first minus last group,
  market-cap buckets from small to large, monthly IC means in the heatmap;
* charts never modify their inputs, and wrong inputs raise clear errors.
"""

import datetime
from collections import namedtuple

import numpy as np
import pandas as pd
import pytest
from bokeh.core.validation import check_integrity
from bokeh.embed import file_html
from bokeh.models import ColorBar, HoverTool, Label, LayoutDOM, Plot
from bokeh.resources import CDN

from vantrel.analysis import plot

pytestmark = pytest.mark.filterwarnings("error")

RESULT_FIELDS = [
    "factor_value", "factor_industrial_distribution", "factor_market_value_distribution",
    "factor_correlation", "ic_series", "ic_summary", "ic_decay", "ic_industrial_distribution",
    "ic_market_value_distribution", "weighted_factor_returns", "quantile_factor_returns",
    "quantile_turnover",
]
FakeResult = namedtuple("FakeResult", RESULT_FIELDS)

INDUSTRIES = ["银行", "电子", "医药生物", "计算机", "食品饮料"]
CAP_LABELS = np.array(["smallest", "small", "medium", "large", "largest"])
QUANTILES = ["q{}".format(i) for i in range(5)]
CHART_ROWS = [(chart.function, chart.field, chart.title) for chart in plot.CHARTS]
SHEET_FIELDS = {chart.field for chart in plot.CHARTS if chart.sheet}
CHART_IDS = [chart.function for chart in plot.CHARTS]


def _build_result(date_kind):
    """A result with the shapes the analysis gives, built the way it builds them.

    26 sampled dates every 5 trading days from November 2020, so the IC
    heatmap spans two years; 50 stocks, some without values; per-date dicts
    turned into DataFrames by pandas, as the analysis does.
    """
    rng = np.random.default_rng(42)
    dates = list(pd.bdate_range("2020-11-02", periods=26 * 5, freq="B")[::5])
    if date_kind == "date":
        dates = [stamp.date() for stamp in dates]
    stocks = ["{:06d}.XSHE".format(code) for code in range(50)]
    factor = pd.DataFrame(rng.normal(size=(26, 50)), index=dates, columns=stocks)
    factor.iloc[3, :10] = np.nan
    industry = pd.Series(rng.choice(INDUSTRIES, 50), index=stocks)
    cap_tag = pd.qcut(pd.Series(rng.lognormal(size=50), index=stocks), 5, CAP_LABELS)
    returns = pd.DataFrame(rng.normal(0, 0.03, size=(26, 50)), index=dates, columns=stocks)

    industry_median, cap_median, ic, ic_by_industry, ic_by_cap = {}, {}, {}, {}, {}
    weighted, quantile_returns, turnover = {}, {}, {}
    previous = None
    for date in dates:
        values, ret = factor.loc[date].dropna(), returns.loc[date]
        industry_median[date] = values.groupby(industry[values.index]).median()
        cap_median[date] = values.groupby(cap_tag[values.index], observed=False).median()
        ic[date] = values.corr(ret[values.index], method="spearman")
        ic_by_industry[date] = pd.Series(rng.normal(0.02, 0.1, 5), index=INDUSTRIES)
        ic_by_cap[date] = pd.Series(rng.normal(0.02, 0.1, 5), index=CAP_LABELS)
        weighted[date] = float(rng.normal(0.002, 0.01))
        groups = pd.qcut(values.rank(method="first"), 5, QUANTILES)
        quantile_returns[date] = ret[values.index].groupby(groups, observed=False).mean()
        members = {label: set(groups.index[groups == label]) for label in QUANTILES}
        if previous is not None:
            turnover[date] = {label: len(members[label] - previous[label]) / len(members[label])
                              for label in QUANTILES}
        previous = members
    ic_by_industry[dates[5]]["银行"] = np.nan
    correlation = factor.T.corr()
    decay = {lag: 0.05 / lag - 0.01 for lag in range(1, 20)}
    decay[0] = float(np.mean(list(ic.values())))
    return FakeResult(
        factor_value=factor,
        factor_industrial_distribution=pd.DataFrame(industry_median),
        factor_market_value_distribution=pd.DataFrame(cap_median),
        factor_correlation=[np.diag(correlation, k).mean() for k in range(len(correlation))],
        ic_series=pd.Series(ic),
        ic_summary={"mean": float(np.mean(list(ic.values())))},
        ic_decay=pd.Series(decay),
        ic_industrial_distribution=pd.DataFrame(ic_by_industry),
        ic_market_value_distribution=pd.DataFrame(ic_by_cap),
        weighted_factor_returns=pd.Series(weighted),
        quantile_factor_returns=pd.DataFrame(quantile_returns),
        quantile_turnover=pd.DataFrame(turnover),
    )


def _value(result, field):
    """A field of the result, or of the tear sheet the report computes from it (groups made up)."""
    if field not in SHEET_FIELDS:
        return getattr(result, field)
    from vantrel.report import measures

    rng = np.random.default_rng(5)
    dates, stocks = result.factor_value.shape
    industries = len(result.ic_industrial_distribution.index)
    groups = {
        "quantile": rng.integers(-1, 5, (dates, stocks)).astype(np.int32),
        "quantile_statistics": np.column_stack([np.sort(rng.normal(size=(5, 3)), axis=1), rng.uniform(0.5, 1, 5),
                                                rng.integers(100, 200, 5)]),
        "quantile_std_error": rng.uniform(0.001, 0.01, (5, dates)),
        "kept_mean_return": rng.normal(0, 0.02, dates),
        "industry_quantile_returns": rng.normal(0, 0.02, (dates, industries * 5)),
        "rank_autocorrelation": rng.uniform(0.3, 0.9, dates - 1),
    }
    return getattr(measures.tear_sheet(result, 5, groups), field)


@pytest.fixture(scope="module", params=["timestamp", "date"])
def result(request):
    return _build_result(request.param)


def _draw(name, field_value, title):
    arguments = [field_value] + ([title] if title is not None else [])
    return getattr(plot, name)(*arguments)


def _chart_entry(name):
    return next(chart for chart in plot.CHARTS if chart.function == name)


def _figures(model):
    return [item for item in model.references() if isinstance(item, Plot)]


def _assert_renders(model):
    """Bokeh finds nothing wrong with the model and writes it as a page."""
    assert isinstance(model, LayoutDOM)
    issues = check_integrity(model.references())
    assert issues.error == [] and issues.warning == [], issues
    html = file_html(model, CDN, "chart")
    assert "<html" in html


def _legend_data(fig):
    """Legend label -> data of its (single) renderer, in legend order."""
    items = [item for legend in fig.legend for item in legend.items]
    return {item.label.value: item.renderers[0].data_source.data for item in items}


def _has_no_data_note(fig):
    return any(isinstance(item, Label) and item.text == "no data" for item in fig.center)


# ---------------------------------------------------------------------------
# Every chart
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, field, title", CHART_ROWS, ids=CHART_IDS)
def test_every_chart_builds_from_a_result(result, name, field, title):
    model = _draw(name, _value(result, field), title)

    _assert_renders(model)
    for fig in _figures(model):
        assert fig.title.text
        assert fig.xaxis[0].axis_label and fig.yaxis[0].axis_label
        assert any(isinstance(tool, HoverTool) for tool in fig.tools)
        has_legend = any(legend.items for legend in fig.legend)
        has_colour_bar = any(isinstance(item, ColorBar) for item in fig.right)
        assert has_legend or has_colour_bar
        assert not _has_no_data_note(fig)
    if title is not None:
        assert [fig.title.text for fig in _figures(model)] == [title]


@pytest.mark.parametrize("name", ["factor_industry_distribute", "factor_market_cap_distribute",
                                  "ic_industry_distribute", "ic_market_cap_distribute"])
@pytest.mark.parametrize("title", ["因子行业分布", "IC 市值分布", "  a title, kept as is  "])
def test_titles_pass_through_exactly(result, name, title):
    model = _draw(name, getattr(result, _chart_entry(name)[1]), title)
    assert model.title.text == title


def _empty_like(value):
    if isinstance(value, pd.DataFrame):
        return pd.DataFrame()
    if isinstance(value, pd.Series):
        return pd.Series([], dtype=float)
    return []


def _nan_like(value):
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return value.astype(float) * np.nan
    return [np.nan] * len(value)


@pytest.mark.parametrize("make_input", [_empty_like, _nan_like], ids=["empty", "all-nan"])
@pytest.mark.parametrize("name, field, title", CHART_ROWS, ids=CHART_IDS)
def test_empty_and_nan_inputs_give_a_titled_empty_chart(result, make_input, name, field, title):
    model = _draw(name, make_input(_value(result, field)), title)

    _assert_renders(model)
    figures = _figures(model)
    assert all(fig.title.text for fig in figures)
    # factor_distribute still counts the dates of an all-NaN table.
    assert any(_has_no_data_note(fig) for fig in figures)
    if title is not None:
        assert figures[0].title.text == title


@pytest.mark.parametrize("name, field, title", CHART_ROWS, ids=CHART_IDS)
def test_charts_leave_their_input_unchanged(name, field, title):
    original = _value(_build_result("timestamp"), field)
    before = original.copy()
    _draw(name, original, title)
    if isinstance(before, pd.DataFrame):
        pd.testing.assert_frame_equal(original, before)
    elif isinstance(before, pd.Series):
        pd.testing.assert_series_equal(original, before)
    else:
        np.testing.assert_array_equal(original, before)


def test_chart_registry_names_functions_fields_and_the_titles_show_passes():
    from vantrel.report.measures import TearSheet

    assert len([chart for chart in plot.CHARTS if not chart.sheet]) == 14
    assert all(callable(getattr(plot, chart.function)) for chart in plot.CHARTS)
    assert {chart.field for chart in plot.CHARTS if not chart.sheet} <= set(RESULT_FIELDS)
    assert SHEET_FIELDS <= set(TearSheet._fields)
    assert all(chart.title is None for chart in plot.CHARTS if chart.sheet)
    # result.show() keeps the titles of its four distribution charts exactly.
    assert {chart.function: chart.title for chart in plot.CHARTS if chart.title} == {
        "factor_industry_distribute": "因子行业分布",
        "factor_market_cap_distribute": "因子市值分布",
        "ic_industry_distribute": "IC 行业分布",
        "ic_market_cap_distribute": "IC 市值分布",
    }
    # The report's captions are English.
    assert all(chart.caption.isascii() for chart in plot.CHARTS)
    assert [chart.function for chart in plot.CHARTS if chart.mean_over_dates] == [
        "ic_industry_distribute"]


# ---------------------------------------------------------------------------
# What each chart draws
# ---------------------------------------------------------------------------

def _text_sorted_quantile_table(group_count, dates):
    """Quantile returns with rows as pandas leaves them: q10 before q2."""
    rng = np.random.default_rng(3)
    per_date = {
        date: pd.Series(rng.normal(0, 0.02, group_count),
                        index=["q{}".format(i) for i in range(group_count)])
        for date in dates
    }
    per_date[dates[0]] = per_date[dates[0]].iloc[:-1]  # a group empty on one date
    table = pd.DataFrame(per_date)
    assert list(table.index[:3]) == ["q0", "q1", "q10"]
    return table


DATES = [datetime.date(2021, 3, 1) + datetime.timedelta(days=7 * week) for week in range(8)]


def test_quantile_lines_are_compounded_in_group_number_order():
    table = _text_sorted_quantile_table(12, DATES)

    lines = _legend_data(plot.quantile_factor_returns(table))

    assert list(lines) == ["q{}".format(i) for i in range(12)]
    for label in ("q2", "q10", "q11"):
        expected = (1 + table.loc[label]).cumprod() - 1
        np.testing.assert_allclose(lines[label]["value"], expected.to_numpy(), equal_nan=True)
        pd.testing.assert_index_equal(lines[label]["date"], pd.DatetimeIndex(DATES))


@pytest.mark.parametrize("row_order", ["as-built", "reversed"])
def test_spread_is_first_ranked_minus_last_ranked_group(row_order):
    table = _text_sorted_quantile_table(12, DATES)
    if row_order == "reversed":
        table = table.iloc[::-1]

    error = pd.Series(np.linspace(0.001, 0.002, len(DATES)), index=DATES)
    per_period, compounded = plot.top_bottom_spread_returns(table, std_error=error).children

    # Two panels on one date axis: the per-period bars with their band, and the compounded line.
    assert "q0 − q11" in per_period.title.text
    assert per_period.x_range is compounded.x_range
    spread = table.loc["q0"] - table.loc["q11"]
    bars = _legend_data(per_period)["q0 − q11 per period"]
    np.testing.assert_allclose(bars["spread"], spread.to_numpy(), equal_nan=True)
    np.testing.assert_allclose(bars["high"] - bars["low"], np.where(spread.notna(), 2 * error.to_numpy(), np.nan),
                               equal_nan=True)
    assert "±1 standard error" in _legend_data(per_period)
    line = _legend_data(compounded)["q0 − q11 cumulative"]
    np.testing.assert_allclose(line["cumulative"], ((1 + spread).cumprod() - 1).to_numpy(), equal_nan=True)


def test_spread_of_a_single_group_is_an_empty_chart():
    model = plot.top_bottom_spread_returns(pd.DataFrame({DATES[0]: {"q0": 0.01}}))
    _assert_renders(model)
    assert all(_has_no_data_note(fig) for fig in _figures(model))


def test_weighted_returns_compound_in_date_order_and_gap_at_nan():
    # Dates arrive out of order and as datetime.date; NaN is a missing period.
    returns = pd.Series([0.2, 0.1, np.nan, -0.5],
                        index=[DATES[3], DATES[0], DATES[1], DATES[2]])

    data = _legend_data(plot.weighted_factor_returns(returns))["cumulative return"]

    pd.testing.assert_index_equal(data["date"], pd.DatetimeIndex(DATES[:4]))
    np.testing.assert_allclose(data["cumulative"], [0.1, np.nan, -0.45, -0.34], equal_nan=True)


def test_turnover_lines_follow_the_table():
    table = pd.DataFrame({DATES[1]: {"q1": 0.5, "q0": 0.25}, DATES[2]: {"q1": 0.0, "q0": 1.0}})
    lines = _legend_data(plot.quantile_turnover(table))
    assert list(lines) == ["q0", "q1"]
    np.testing.assert_allclose(lines["q0"]["value"], [0.25, 1.0])


def test_ic_heatmap_cells_are_monthly_means():
    ic = pd.Series({
        datetime.date(2020, 12, 7): 0.1,
        datetime.date(2020, 12, 21): 0.3,
        datetime.date(2021, 1, 4): -0.2,
        datetime.date(2021, 1, 18): np.nan,
        datetime.date(2021, 3, 1): np.nan,
    })

    fig = plot.ic_heatmap(ic)

    _assert_renders(fig)
    cells = fig.renderers[0].data_source.data
    by_cell = {(y, m): (v, n) for y, m, v, n in
               zip(cells["year"], cells["month"], cells["ic"], cells["dates"])}
    assert by_cell[("2020", "Dec")] == (pytest.approx(0.2), 2)
    assert by_cell[("2021", "Jan")] == (pytest.approx(-0.2), 1)
    value, count = by_cell[("2021", "Mar")]
    assert np.isnan(value) and count == 0
    assert len(by_cell) == 3
    assert list(fig.y_range.factors) == ["2021", "2020"]  # earliest year on top
    mapper = fig.select_one(ColorBar).color_mapper
    assert (mapper.low, mapper.high) == (pytest.approx(-0.2), pytest.approx(0.2))


def test_ic_histogram_states_mean_and_std_and_fits_a_normal_curve():
    ic = pd.Series([0.05, -0.02, 0.11, 0.03, np.nan, 0.07, -0.04],
                   index=pd.bdate_range("2021-01-04", periods=7))
    finite = ic.dropna().to_numpy()
    mean, std = finite.mean(), finite.std(ddof=1)

    fig = plot.ic_histogram(ic)

    assert "mean {:.4f}, std {:.4f}".format(mean, std) in fig.title.text
    curves = {label: data for label, data in _legend_data(fig).items() if "normal" in label}
    (label, curve), = curves.items()
    assert "mean {:.4f}".format(mean) in label and "std {:.4f}".format(std) in label
    peak = np.argmax(curve["density"])
    assert curve["ic"][peak] == pytest.approx(mean, abs=0.01)
    assert curve["density"][peak] == pytest.approx(1 / (std * np.sqrt(2 * np.pi)), rel=1e-3)


@pytest.mark.parametrize("values", [[0.04], [0.04, 0.04]], ids=["one-value", "no-spread"])
def test_ic_histogram_without_spread_draws_no_curve(values):
    ic = pd.Series(values, index=pd.bdate_range("2021-01-04", periods=len(values)))
    fig = plot.ic_histogram(ic)
    _assert_renders(fig)
    assert not any("normal" in label for label in _legend_data(fig))


def test_ic_horizon_bars_run_by_holding_periods_with_their_dates():
    # The analysis appends lag 0 (the date's own period: one holding period) last.
    decay = pd.Series({1: 0.04, 2: -0.01, 3: np.nan, 0: 0.05})
    dates = pd.Series({1: 9, 2: 8, 3: 7, 0: 10})

    fig = plot.ic_decay(decay, dates=dates)
    bars = _legend_data(fig)

    assert fig.title.text == "IC against returns over 1, 2, ... holding periods"
    assert fig.xaxis[0].axis_label == "holding periods in the return"
    np.testing.assert_array_equal(bars["mean IC ≥ 0"]["holding_periods"], [1, 2])
    np.testing.assert_allclose(bars["mean IC ≥ 0"]["ic"], [0.05, 0.04])
    np.testing.assert_array_equal(bars["mean IC ≥ 0"]["dates"], [10, 9])
    np.testing.assert_array_equal(bars["mean IC < 0"]["holding_periods"], [3])
    np.testing.assert_array_equal(bars["mean IC < 0"]["dates"], [8])
    labels = [r for r in fig.renderers if "text" in r.data_source.data]
    assert [list(r.data_source.data["text"]) for r in labels] == [["n=10", "n=9", "n=8"]]


def test_ic_industry_chart_takes_the_table_or_its_mean(result):
    table = result.ic_industrial_distribution
    from_table = _legend_data(plot.ic_industry_distribute(table, "t"))
    from_mean = _legend_data(plot.ic_industry_distribute(table.mean(axis=1), "t"))

    assert from_table.keys() == from_mean.keys()
    for label in from_table:
        assert list(from_table[label]["label"]) == list(from_mean[label]["label"])
        np.testing.assert_allclose(from_table[label]["value"], from_mean[label]["value"])
    # The table form also knows on how many dates each industry had an IC.
    labels = [label for bars in from_table.values() for label in bars["label"]]
    date_counts = [count for bars in from_table.values() for count in bars["dates"]]
    assert dict(zip(labels, date_counts))["银行"] == len(table.columns) - 1


def test_market_cap_buckets_run_from_small_to_large():
    # Built from plain (non-categorical) Series, pandas sorts the rows as text.
    per_date = {date: pd.Series([0.1, 0.2, -0.1, 0.05, 0.3], index=CAP_LABELS)
                for date in DATES[:3]}
    table = pd.DataFrame(per_date).sort_index()
    assert list(table.index) != list(CAP_LABELS)

    bars = _legend_data(plot.ic_market_cap_distribute(table, "IC 市值分布"))
    lines = _legend_data(plot.factor_market_cap_distribute(table, "因子市值分布"))

    positive = bars["mean IC ≥ 0"]
    assert list(positive["label"]) == ["smallest", "small", "large", "largest"]
    np.testing.assert_allclose(positive["value"], [0.1, 0.2, 0.05, 0.3])
    assert list(lines) == list(CAP_LABELS)


@pytest.mark.parametrize("rows, count, mean", [
    ([[1.0, 2.0, np.nan], [2.0, np.inf, 3.0]], [2, 2], [1.5, 2.5]),
    ([[-np.inf, -0.25, 7.5], [np.nan, 1e-3, np.inf]], [2, 1], [3.625, 1e-3]),
    ([[4.0, 4.0, np.nan], [4.0, np.nan, 4.0]], [2, 2], [4.0, 4.0]),  # one value: a bin of width 1 around it
], ids=["infinite", "both infinities", "constant"])
def test_factor_distribution_counts_every_finite_value(rows, count, mean):
    table = pd.DataFrame(rows, index=DATES[:2], columns=["a", "b", "c"])

    histogram, coverage = plot.factor_distribute(table, bins=4).children

    values = np.asarray(rows).ravel()
    counts, edges = np.histogram(values[np.isfinite(values)], bins=4)
    bars = histogram.renderers[0].data_source.data
    np.testing.assert_array_equal(bars["top"], counts)
    np.testing.assert_array_equal(bars["left"], edges[:-1])
    np.testing.assert_array_equal(bars["right"], edges[1:])
    per_date = coverage.renderers[0].data_source.data
    np.testing.assert_allclose(per_date["count"], count)
    np.testing.assert_allclose(per_date["mean"], mean)
    assert np.isinf(table.to_numpy()).any() == np.isinf(values).any()  # the input keeps its values


def test_integer_date_keys_are_read_as_dates():
    ic = pd.Series([0.1, -0.1], index=[20210104, 20210111])
    bars = _legend_data(plot.ic_series(ic))
    pd.testing.assert_index_equal(pd.DatetimeIndex(bars["IC ≥ 0"]["date"]),
                                  pd.DatetimeIndex(["2021-01-04"]))


def test_factor_correlation_skips_nan_lags():
    bars = _legend_data(plot.factor_correlation([1.0, 0.6, np.nan, 0.2]))
    data = bars["mean correlation"]
    np.testing.assert_array_equal(data["lag"], [0, 1, 3])
    np.testing.assert_allclose(data["correlation"], [1.0, 0.6, 0.2])


@pytest.mark.parametrize(
    "call, error, fragment",
    [
        pytest.param(lambda: plot.ic_series(pd.DataFrame({"a": [0.1]})), TypeError,
                     "ic must be a pandas Series", id="frame-for-series"),
        pytest.param(lambda: plot.quantile_turnover(pd.Series([0.1])), TypeError,
                     "turnover must be a pandas DataFrame", id="series-for-frame"),
        pytest.param(lambda: plot.ic_heatmap(pd.Series([0.1], index=["not a date"])),
                     ValueError, "must hold dates", id="index-not-dates"),
        pytest.param(lambda: plot.ic_decay(pd.Series([0.1], index=["lag one"])), ValueError,
                     "indexed by lag numbers", id="decay-not-by-lag"),
        pytest.param(lambda: plot.weighted_factor_returns(
            pd.Series(["high"], index=[DATES[0]])), ValueError, "must hold numbers",
            id="text-values"),
        pytest.param(lambda: plot.factor_correlation(np.ones((2, 2))), TypeError,
                     "one-dimensional", id="matrix-for-list"),
    ],
)
def test_wrong_input_raises_a_clear_error(call, error, fragment):
    with pytest.raises(error, match=fragment):
        call()


def test_factor_correlation_draws_the_first_lags_and_says_so():
    correlations = list(np.linspace(1.0, 0.0, 730))
    fig = plot.factor_correlation(correlations)
    assert list(_legend_data(fig)["mean correlation"]["lag"]) == list(range(21))
    assert "(lags 0-20 of 0-729)" in fig.title.text
    every = plot.factor_correlation(correlations, max_lag=None)
    assert len(_legend_data(every)["mean correlation"]["lag"]) == 730


@pytest.mark.parametrize("ascending, groups, legend", [
    (None, "ends", ["q0", "q11"]),
    (True, "ends", ["Q1 lowest", "Q12 highest"]),
    (False, "ends", ["Q1 lowest", "Q12 highest"]),       # q11 holds the lowest values
    (None, "all", ["q{}".format(i) for i in range(12)]),
    (False, "all", ["Q1 lowest"] + ["Q{}".format(i) for i in range(2, 12)] + ["Q12 highest"]),
])
def test_turnover_draws_the_end_groups_named_by_their_values(ascending, groups, legend):
    table = _text_sorted_quantile_table(12, DATES[1:])
    lines = _legend_data(plot.quantile_turnover(table, ascending=ascending, groups=groups))
    assert list(lines) == legend
    lowest = "q11" if ascending is False else "q0"
    np.testing.assert_allclose(lines[legend[0]]["value"], table.loc[lowest].to_numpy(), equal_nan=True)


def test_quantile_lines_run_from_the_lowest_values_whatever_the_direction():
    table = pd.DataFrame(np.random.default_rng(4).normal(0, 0.01, (3, 8)), index=["q0", "q1", "q2"],
                         columns=DATES)
    lines = _legend_data(plot.quantile_factor_returns(table, ascending=False))
    assert list(lines) == ["Q1 lowest", "Q2", "Q3 highest"]
    np.testing.assert_allclose(lines["Q3 highest"]["value"], ((1 + table.loc["q0"]).cumprod() - 1).to_numpy(),
                               equal_nan=True)


def test_many_groups_still_draw():
    # More groups than the palette has colours.
    table = pd.DataFrame(np.random.default_rng(2).normal(0, 0.01, (300, 3)),
                         index=["q{}".format(i) for i in range(300)], columns=DATES[:3])
    _assert_renders(plot.quantile_factor_returns(table))


@pytest.mark.parametrize("values, tick_format", [
    ([0.003, -0.001], "0.00000"),        # never 3.000e-3
    ([0.4, 0.1], "0.000"),
    ([12.0, 3.0], "0.00"),
    ([1500.0], "0,0.[00]"),
    ([2.5e9, 1e8], "0.0a"),
    ([np.nan], "0,0.[00]"),
])
def test_value_axes_use_plain_decimals_sized_to_the_data(values, tick_format):
    series = pd.Series(values, index=["bank", "tech", "media"][:len(values)])
    fig = plot.factor_industry_distribute(series, "t")
    assert fig.yaxis[0].formatter.format == tick_format


def test_spread_comparison_draws_factors_sampled_on_different_dates_as_whole_lines():
    # Two factors sampled every other day, on alternate days: on a shared axis
    # each is missing every second date, which must not break its line into points.
    dates = pd.bdate_range("2023-01-02", periods=12)
    spreads = pd.DataFrame({"a": [0.01, np.nan] * 6, "b": [np.nan, -0.02] * 6}, index=dates)
    spreads.iloc[-2:, 0] = np.nan  # "a" ends earlier
    lines = _legend_data(plot.spread_comparison(spreads))
    a, b = lines["a"]["value"], lines["b"]["value"]
    np.testing.assert_allclose(a[:9], (np.repeat(1.01 ** np.arange(1, 6), 2) - 1)[:9])
    assert np.isnan(a[9:]).all()  # past its last date
    assert np.isnan(b[0]) and np.isfinite(b[1:]).all()  # before its first date
    np.testing.assert_allclose(b[-1], 0.98 ** 6 - 1)
