"""Charts of a factor analysis result.

One function per chart.  Each takes one field of the analysis result (or a
mean over its columns) as it was computed, draws it with bokeh and returns
the figure or layout; it never shows or saves anything itself.  The
functions only draw: the reshaping they do is limited to compounding
returns, averaging a table over its dates and grouping dates by month, and
the histogram and normal curve of the distribution charts.

Dates in the indexes and columns may be pandas Timestamps, ``datetime.date``
or ``datetime.datetime`` objects, date strings or integer yyyymmdd keys.
NaN values are left out of bars and break lines; an empty input gives an
empty chart that still carries its title and says "no data".

:data:`CHARTS` lists the fourteen charts of a full report in the order they
are drawn, with the result field and the title each one is given.
"""

import math
from typing import NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd
from bokeh.layouts import column
from bokeh.models import (
    BasicTicker,
    ColorBar,
    ColumnDataSource,
    DataRange1d,
    HoverTool,
    Label,
    Legend,
    Title,
    LinearAxis,
    LinearColorMapper,
    NumeralTickFormatter,
)
from bokeh.palettes import Category10, RdBu11, turbo
from bokeh.plotting import figure
from bokeh.transform import dodge, transform

from .groups import group_name, long_short_spread, quantile_number

__all__ = [
    "CHARTS",
    "Chart",
    "factor_distribute",
    "factor_correlation",
    "factor_industry_distribute",
    "factor_market_cap_distribute",
    "ic_series",
    "ic_histogram",
    "ic_heatmap",
    "ic_decay",
    "ic_industry_distribute",
    "ic_market_cap_distribute",
    "weighted_factor_returns",
    "quantile_factor_returns",
    "top_bottom_spread_returns",
    "quantile_turnover",
    "spread_comparison",
    "quantile_mean_returns",
    "quantile_return_distribution",
    "industry_quantile_returns",
    "quantile_turnover_means",
    "rank_autocorrelation",
    "ic_qq",
]

IC_HORIZONS_TITLE = "IC against returns over 1, 2, ... holding periods"
"""What the horizon chart shows: bar k is the IC against the return over k holding periods."""


class Chart(NamedTuple):
    """One chart of an analysis result: what draws it and what it shows."""

    function: str
    """Name of the chart function in this module."""
    field: str
    """Field of the analysis result the chart draws."""
    title: Optional[str]
    """Title that ``result.show()`` passes as second argument, or None."""
    caption: str
    """Heading of the chart in the report."""
    mean_over_dates: bool = False
    """``result.show()`` passes the field's mean over its dates (``mean(axis=1)``)."""
    options: Tuple[str, ...] = ()
    """Keyword options the report fills: ``ascending`` (which end the first
    quantile group holds, to label groups by their values), ``basis``
    (what returns are measured against, for the charts whose returns a
    benchmark moves; a spread or a long-short portfolio it leaves as is),
    ``dates`` (the dates behind each bar of the horizon chart, computed by
    :func:`vantrel.report.measures.horizon_dates`) and ``std_error`` (the
    spread's standard error per date, from the tear sheet)."""
    per_period: bool = True
    """False for charts of the raw factor values alone: they look the same
    at every holding period, so a report of several periods draws them
    once, from the period with the most sampled dates."""
    sheet: bool = False
    """True for the charts of the report's tear sheet: ``field`` names a
    field of :class:`vantrel.report.measures.TearSheet` rather than of the
    result, and ``result.show()`` leaves them out."""


CHARTS = (
    Chart("factor_distribute", "factor_value", None, "Factor value distribution and coverage",
          per_period=False),
    Chart("factor_correlation", "factor_correlation", None, "Factor autocorrelation"),
    Chart("factor_industry_distribute", "factor_industrial_distribution", "因子行业分布",
          "Median factor value by industry", per_period=False),
    Chart("factor_market_cap_distribute", "factor_market_value_distribution", "因子市值分布",
          "Median factor value by market-cap bucket", per_period=False),
    Chart("ic_series", "ic_series", None, "IC per sampled date"),
    Chart("ic_histogram", "ic_series", None, "IC distribution"),
    Chart("ic_heatmap", "ic_series", None, "Mean IC by month"),
    Chart("ic_decay", "ic_decay", None, IC_HORIZONS_TITLE, options=("dates",)),
    Chart("ic_industry_distribute", "ic_industrial_distribution", "IC 行业分布",
          "Mean IC by industry", mean_over_dates=True),
    Chart("ic_market_cap_distribute", "ic_market_value_distribution", "IC 市值分布",
          "Mean IC by market-cap bucket"),
    Chart("weighted_factor_returns", "weighted_factor_returns", None,
          "Factor-weighted long-short portfolio"),
    Chart("quantile_factor_returns", "quantile_factor_returns", None,
          "Cumulative return by quantile group", options=("ascending", "basis")),
    Chart("top_bottom_spread_returns", "quantile_factor_returns", None,
          "Long minus short quantile group", options=("ascending", "std_error")),
    Chart("quantile_turnover", "quantile_turnover", None,
          "Turnover of the long and short groups", options=("ascending",)),
    Chart("quantile_mean_returns", "quantile_returns", None,
          "Mean return by quantile group per holding period, with its standard error",
          options=("ascending", "basis"), sheet=True),
    Chart("quantile_return_distribution", "quantile_return_distribution", None,
          "Spread of the per-date returns of each quantile group", options=("ascending", "basis"), sheet=True),
    Chart("industry_quantile_returns", "industry_quantile_returns", None,
          "Mean return by industry and quantile group", options=("ascending", "basis"), sheet=True),
    Chart("quantile_turnover_means", "quantile_mean_turnover", None,
          "Mean turnover of every quantile group", options=("ascending",), sheet=True),
    Chart("rank_autocorrelation", "rank_autocorrelation", None,
          "Factor rank autocorrelation with the previous sampled date", sheet=True),
    Chart("ic_qq", "ic_normal_quantiles", None, "IC quantiles against the normal distribution", sheet=True),
)
"""The charts of an analysis result, in drawing order: the one list that
``result.show()``, the report and the tests read.

A chart is built with ``getattr(plot, chart.function)`` applied to the
result's field (its mean over dates when ``mean_over_dates``), with
``chart.title`` as second argument when it is not None.  The report passes
``chart.caption`` as the title instead and fills the keyword ``options``.
The charts marked ``sheet`` draw a field of the report's tear sheet
(:func:`vantrel.report.measures.tear_sheet`); ``result.show()`` draws the
others, the fourteen of the result itself.
"""

CHART_WIDTH = 900
"""Width a chart starts from; in a page it stretches to the width of its container."""
CHART_HEIGHT = 340
PANEL_HEIGHT = 240
GROUP_CHART_HEIGHT = 290
HEATMAP_ROW_HEIGHT = 28
FONT = ('"Helvetica Neue", Helvetica, Arial, "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", '
        '"Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", sans-serif')
"""Font list of every chart's text: common Latin fonts, then common CJK fonts
(industry names are often Chinese), then the browser's own sans-serif."""

_TOOLS = "pan,box_zoom,wheel_zoom,reset,save"
_POSITIVE_COLOR = "#d6604d"
_NEGATIVE_COLOR = "#4393c3"
_BAR_COLOR = "#4c72b0"
_LINE_COLOR = "#dd8452"
_MONTH_NAMES = ("Jan", "Feb", "Mar", "Apr", "May", "Jun",
                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
# Market-cap bucket labels of the analysis, smallest caps first; charts show
# these labels in this order whatever order the table rows come in.
_MARKET_CAP_ORDER = ("smallest", "small", "medium", "large", "largest")
_PERCENT = "0.00%"
_DECIMAL = "0.000"


# ---------------------------------------------------------------------------
# Factor charts
# ---------------------------------------------------------------------------

def factor_distribute(factor_value, bins=50, title=None):
    """Distribution of the sampled raw factor values.

    Parameters
    ----------
    factor_value : pandas.DataFrame
        Raw factor values, sampled dates (index) x stock codes (columns).
    bins : int, optional
        Number of histogram bins over the range of the finite values.
    title : str, optional
        Title of the histogram (default: "Factor value distribution").

    Returns
    -------
    bokeh.models.Column
        Two figures: a histogram of all stock-day values, and per sampled
        date the number of stocks with a value and their mean.
    """
    table = _require_frame(factor_value, "factor_value")
    # Read in place (the table may hold every sampled stock-date): copied only to blank infinite values.
    numbers = _float_array(table, "factor_value", copy=False)
    infinite = np.isinf(numbers)
    if infinite.any():
        numbers = np.where(infinite, np.nan, numbers)
    del infinite
    flat = numbers.reshape(-1, order="A")
    lowest, highest = np.fmin.reduce(flat, initial=np.nan), np.fmax.reduce(flat, initial=np.nan)
    has_values = not np.isnan(lowest)
    if has_values:
        # Over the range of the finite values, the NaNs fall outside every bin.
        counts, edges = np.histogram(numbers, bins=bins, range=(lowest, highest))
    else:
        counts, edges = np.zeros(0, dtype=np.int64), np.zeros(1)
    histogram = _new_figure(title or "Factor value distribution", "factor value", "stock-days")
    # The formatter reads only the largest magnitude: the two ends stand for every value.
    histogram.xaxis.formatter = _decimal_formatter(np.array([lowest, highest]))
    bars = histogram.quad(
        left=edges[:-1], right=edges[1:], top=counts, bottom=0,
        fill_color=_BAR_COLOR, line_color="white", legend_label="stock-days per bin",
    )
    _add_hover(histogram, [bars], [("range", "@left{0.0000} to @right{0.0000}"),
                                   ("stock-days", "@top")])
    _finish(histogram, has_data=has_values)

    dates = _to_datetimes(table.index, "factor_value index")
    numeric = pd.DataFrame(numbers, index=dates, copy=False)
    if not numeric.index.is_monotonic_increasing:
        numeric = numeric.sort_index()
    source = ColumnDataSource({
        "date": numeric.index,
        "count": numeric.count(axis=1).to_numpy(dtype=float),
        "mean": numeric.mean(axis=1).to_numpy(dtype=float),
    })
    coverage = _new_figure(
        "Stocks with a value and their mean per sampled date", "date", "stocks with a value",
        x_axis_type="datetime", legend_side="below",
    )
    count_line = coverage.line("date", "count", source=source, color=_BAR_COLOR,
                               line_width=2, legend_label="stocks with a value")
    coverage.extra_y_ranges = {"mean": DataRange1d()}
    mean_line = coverage.line("date", "mean", source=source, color=_LINE_COLOR,
                              line_width=2, y_range_name="mean", legend_label="mean value")
    coverage.extra_y_ranges["mean"].renderers = [mean_line]
    coverage.y_range.renderers = [count_line]
    coverage.add_layout(LinearAxis(y_range_name="mean", axis_label="mean factor value",
                                   formatter=_decimal_formatter(source.data["mean"])), "right")
    _add_hover(coverage, [count_line], [("date", "@date{%F}"), ("stocks", "@count{0}"),
                                        ("mean", "@mean{0.0000}")], datetime_field="date")
    _finish(coverage, has_data=len(numeric.index) > 0)
    return _stacked(histogram, coverage)


def factor_correlation(correlations, max_lag=20, title=None):
    """Autocorrelation of the factor's cross-section by lag.

    Parameters
    ----------
    correlations : sequence of float
        Entry i is the mean correlation between the raw cross-sections of
        sampled dates i dates apart (entry 0 is 1 or NaN).
    max_lag : int or None, optional
        Draw lags 0 to ``max_lag`` only: far lags average few date pairs
        and are noise.  None draws every lag.  The title states the range
        when lags are left out.
    title : str, optional
        Chart title (default: "Factor autocorrelation by lag").

    Returns
    -------
    bokeh.plotting.figure
        One bar per lag.
    """
    values = _float_vector(correlations, "correlations")
    lags = np.arange(values.size)
    title = title or "Factor autocorrelation by lag"
    if max_lag is not None and values.size > max_lag + 1:
        title += " (lags 0-{} of 0-{})".format(max_lag, values.size - 1)
        values, lags = values[:max_lag + 1], lags[:max_lag + 1]
    fig = _new_figure(title, "lag (sampled dates apart)", "mean correlation")
    fig.yaxis.formatter = NumeralTickFormatter(format=_DECIMAL)
    shown = np.isfinite(values)
    source = ColumnDataSource({"lag": lags[shown], "correlation": values[shown]})
    bars = fig.vbar(x="lag", top="correlation", width=0.8, source=source,
                    color=_BAR_COLOR, legend_label="mean correlation")
    _add_hover(fig, [bars], [("lag", "@lag"), ("correlation", "@correlation{0.0000}")])
    _finish(fig, has_data=shown.any())
    return fig


def factor_industry_distribute(distribution, title):
    """Median raw factor value per industry.

    Parameters
    ----------
    distribution : pandas.DataFrame or pandas.Series
        Median factor value per industry (rows) and sampled date (columns);
        a Series is taken as one value per industry already.
    title : str
        Chart title, shown as given.

    Returns
    -------
    bokeh.plotting.figure
        One bar per industry: the per-date median averaged over the dates,
        with the number of dates the industry had stocks in its tooltip.
    """
    means, date_counts = _mean_by_row(distribution, "distribution")
    return _category_bars(
        means, date_counts, title,
        x_label="industry", y_label="median factor value (mean over dates)",
        value_name="median", legend="median factor value", signed=False,
        value_formatter=_decimal_formatter(means.to_numpy(dtype=float)),
    )


def factor_market_cap_distribute(distribution, title):
    """Median raw factor value per market-cap bucket over time.

    Parameters
    ----------
    distribution : pandas.DataFrame
        Median factor value per market-cap label (rows, smallest caps first
        when the labels are the analysis' bucket labels) and sampled date
        (columns).
    title : str
        Chart title, shown as given.

    Returns
    -------
    bokeh.plotting.figure
        One line per bucket over the sampled dates.
    """
    table = _dated_columns(_require_frame(distribution, "distribution"), "distribution")
    fig = _lines_by_row(
        table, title, y_label="median factor value", value_name="median",
        value_format="{0.0000}",
    )
    fig.yaxis.formatter = _decimal_formatter(table.to_numpy(dtype=float))
    return fig


# ---------------------------------------------------------------------------
# IC charts
# ---------------------------------------------------------------------------

def ic_series(ic, rolling_window=12, title=None):
    """Information coefficient per sampled date, with its rolling mean.

    Parameters
    ----------
    ic : pandas.Series
        IC per sampled date.
    rolling_window : int, optional
        Number of sampled dates in the rolling mean; the first dates use as
        many as are available.
    title : str, optional
        Chart title (default: "IC per sampled date").

    Returns
    -------
    bokeh.plotting.figure
        Bars coloured by sign and a line of the rolling mean.
    """
    ic = _dated_series(ic, "ic")
    fig = _new_figure(title or "IC per sampled date", "date", "IC", x_axis_type="datetime")
    fig.yaxis.formatter = NumeralTickFormatter(format=_DECIMAL)
    width = _bar_width_ms(ic.index)
    renderers = _signed_bars(fig, ic.index, ic.to_numpy(), width, "date", "ic",
                             ("IC ≥ 0", "IC < 0"))
    rolling = ic.rolling(rolling_window, min_periods=1).mean()
    source = ColumnDataSource({"date": rolling.index, "rolling": rolling.to_numpy()})
    line = fig.line("date", "rolling", source=source, color="black", line_width=2,
                    legend_label="rolling mean ({} dates)".format(rolling_window))
    _add_hover(fig, renderers, [("date", "@date{%F}"), ("IC", "@ic{0.0000}")],
               datetime_field="date")
    _add_hover(fig, [line], [("date", "@date{%F}"), ("rolling mean", "@rolling{0.0000}")],
               datetime_field="date")
    _finish(fig, has_data=ic.notna().any())
    return fig


def ic_histogram(ic, title=None):
    """Distribution of the IC values with a fitted normal curve.

    Parameters
    ----------
    ic : pandas.Series
        IC per sampled date.
    title : str, optional
        Chart title (default: "IC distribution"), followed by the mean and
        standard deviation.

    Returns
    -------
    bokeh.plotting.figure
        A density histogram of the finite IC values and the normal density
        with their mean and sample standard deviation, both also in the
        title.  The curve is left out when fewer than two distinct values
        exist.
    """
    values = _float_vector(_require_series(ic, "ic"), "ic")
    finite = values[np.isfinite(values)]
    mean = finite.mean() if finite.size else math.nan
    std = finite.std(ddof=1) if finite.size > 1 else math.nan
    title = title or "IC distribution"
    if finite.size:
        title += ": mean {:.4f}, std {:.4f}".format(mean, std)
    fig = _new_figure(title, "IC", "density")
    fig.xaxis.formatter = NumeralTickFormatter(format=_DECIMAL)
    if finite.size:
        density, edges = np.histogram(finite, bins="auto", density=True)
    else:
        density, edges = np.zeros(0), np.zeros(1)
    bars = fig.quad(left=edges[:-1], right=edges[1:], top=density, bottom=0,
                    fill_color=_BAR_COLOR, fill_alpha=0.7, line_color="white",
                    legend_label="IC density")
    _add_hover(fig, [bars], [("range", "@left{0.0000} to @right{0.0000}"),
                             ("density", "@top{0.00}")])
    if std > 0:
        grid = np.linspace(min(edges[0], mean - 4 * std), max(edges[-1], mean + 4 * std), 200)
        curve = np.exp(-0.5 * ((grid - mean) / std) ** 2) / (std * math.sqrt(2 * math.pi))
        source = ColumnDataSource({"ic": grid, "density": curve})
        fit = fig.line("ic", "density", source=source, color=_LINE_COLOR, line_width=2,
                       legend_label="normal fit (mean {:.4f}, std {:.4f})".format(mean, std))
        _add_hover(fig, [fit], [("IC", "@ic{0.0000}"), ("normal density", "@density{0.00}")])
    _finish(fig, has_data=finite.size > 0)
    return fig


def ic_heatmap(ic, title=None):
    """Mean IC per calendar month and year.

    Parameters
    ----------
    ic : pandas.Series
        IC per sampled date.
    title : str, optional
        Chart title (default: "Mean IC by month").

    Returns
    -------
    bokeh.plotting.figure
        One cell per month and year that has sampled dates, coloured by the
        mean IC of those dates (blue negative, red positive, grey when all
        of them are NaN) and labelled with it.
    """
    ic = _dated_series(ic, "ic")
    grouped = ic.groupby([ic.index.year, ic.index.month])
    cells = pd.DataFrame({"mean": grouped.mean(), "dates": grouped.count()})
    years = [str(year) for year in sorted(set(ic.index.year))]
    source = ColumnDataSource({
        "year": [str(year) for year, _ in cells.index],
        "month": [_MONTH_NAMES[month - 1] for _, month in cells.index],
        "ic": cells["mean"].to_numpy(dtype=float),
        "label": ["" if math.isnan(v) else "{:.3f}".format(v) for v in cells["mean"]],
        "dates": cells["dates"].to_numpy(),
    })
    finite = cells["mean"][np.isfinite(cells["mean"])]
    limit = float(finite.abs().max()) if len(finite) and finite.abs().max() > 0 else 1.0
    # White text on the dark ends of the palette, black elsewhere.
    source.data["text_color"] = [
        "white" if abs(value) > 0.6 * limit else "black" for value in source.data["ic"]
    ]
    mapper = LinearColorMapper(palette=RdBu11, low=-limit, high=limit, nan_color="lightgrey")
    fig = figure(
        title=title or "Mean IC by month", width=CHART_WIDTH,
        height=max(CHART_HEIGHT // 2, 110 + HEATMAP_ROW_HEIGHT * len(years)), sizing_mode="stretch_width",
        x_range=list(_MONTH_NAMES), y_range=list(reversed(years)), tools=_TOOLS,
        toolbar_location="above",
    )
    fig.title.text_font_size = "12pt"
    _use_fonts(fig)
    fig.xaxis.axis_label = "month"
    fig.yaxis.axis_label = "year"
    fig.grid.grid_line_color = None
    tiles = fig.rect(x="month", y="year", width=1, height=1, source=source,
                     fill_color=transform("ic", mapper), line_color="white")
    fig.text(x="month", y="year", text="label", source=source, text_align="center",
             text_baseline="middle", text_font_size="9pt", text_color="text_color")
    fig.add_layout(ColorBar(color_mapper=mapper, ticker=BasicTicker(), title="mean IC"),
                   "right")
    _add_hover(fig, [tiles], [("year", "@year"), ("month", "@month"),
                              ("mean IC", "@ic{0.0000}"), ("dates", "@dates")])
    # The colour bar is this chart's legend.
    _finish(fig, has_data=len(finite) > 0)
    return fig


def ic_decay(decay, title=None, dates=None):
    """Mean IC against the return over 1, 2, ... holding periods from each sampled date.

    Bar k is the mean, over the sampled dates, of the IC of the factor
    against each stock's return over the k holding periods that start on
    the date (k x period trading days); bar 1 is the IC of the summary.

    Parameters
    ----------
    decay : pandas.Series
        Lag -> mean IC, as the analysis' ``ic_decay`` (lag 0 = the date's
        own period, lag r = r + 1 periods), in any order.
    title : str, optional
        Chart title (default: :data:`IC_HORIZONS_TITLE`).
    dates : pandas.Series, optional
        Lag -> the number of dates each mean averages
        (:func:`vantrel.report.measures.horizon_dates`), written above each
        bar and in the hover.

    Returns
    -------
    bokeh.plotting.figure
        One bar per horizon, ascending, coloured by sign.
    """
    decay = _require_series(decay, "decay")
    try:
        lags = pd.to_numeric(pd.Index(decay.index), errors="raise")
    except (TypeError, ValueError) as error:
        raise ValueError("decay must be indexed by lag numbers") from error
    decay = pd.Series(_float_vector(decay, "decay"), index=lags).sort_index()
    horizons = decay.index.to_numpy() + 1
    fig = _new_figure(title or IC_HORIZONS_TITLE, "holding periods in the return", "mean IC")
    fig.yaxis.formatter = NumeralTickFormatter(format=_DECIMAL)
    renderers = _signed_bars(fig, horizons, decay.to_numpy(), 0.8, "holding_periods", "ic",
                             ("mean IC ≥ 0", "mean IC < 0"))
    tooltips = [("holding periods", "@holding_periods"), ("mean IC", "@ic{0.0000}")]
    if dates is not None:
        counts = pd.Series(dates).reindex(decay.index).fillna(0).astype(int).to_numpy()
        for renderer in renderers:
            shown = renderer.data_source.data["holding_periods"]
            renderer.data_source.data["dates"] = counts[np.searchsorted(horizons, shown)]
        tooltips.append(("dates", "@dates"))
        finite = np.isfinite(decay.to_numpy())
        above = np.where(decay.to_numpy() >= 0, decay.to_numpy(), 0.0)
        fig.text(x=horizons[finite], y=above[finite], text=["n={}".format(n) for n in counts[finite]],
                 text_font_size="8pt", text_align="center", text_baseline="bottom", text_color="#555555")
    note = ("bar k: the mean over the sampled dates of the IC against each stock's return over the k holding "
            "periods from the date (bar 1: the IC of the summary)")
    if dates is not None:
        note += "; n: the dates it averages"
    fig.add_layout(Title(text=note, text_font_size="8pt", text_font_style="normal", text_color="#555555"),
                   "above")
    _add_hover(fig, renderers, tooltips)
    _finish(fig, has_data=decay.notna().any())
    return fig


def ic_industry_distribute(ic_by_industry, title):
    """Mean IC per industry.

    Parameters
    ----------
    ic_by_industry : pandas.Series or pandas.DataFrame
        Mean IC per industry; or the industry (rows) x sampled date
        (columns) IC table, which is averaged over its dates.
    title : str
        Chart title, shown as given.

    Returns
    -------
    bokeh.plotting.figure
        One bar per industry, coloured by sign.
    """
    means, date_counts = _mean_by_row(ic_by_industry, "ic_by_industry")
    return _category_bars(
        means, date_counts, title,
        x_label="industry", y_label="mean IC", value_name="mean IC",
        legend=("mean IC ≥ 0", "mean IC < 0"), signed=True,
        value_formatter=NumeralTickFormatter(format=_DECIMAL),
    )


def ic_market_cap_distribute(ic_by_market_cap, title):
    """Mean IC per market-cap bucket.

    Parameters
    ----------
    ic_by_market_cap : pandas.DataFrame
        IC per market-cap label (rows) and sampled date (columns).
    title : str
        Chart title, shown as given.

    Returns
    -------
    bokeh.plotting.figure
        One bar per bucket (smallest caps first for the analysis' labels):
        the IC averaged over the dates, coloured by sign.
    """
    table = _require_frame(ic_by_market_cap, "ic_by_market_cap")
    means, date_counts = _mean_by_row(table, "ic_by_market_cap")
    order = _display_order(means.index)
    return _category_bars(
        means.iloc[order], date_counts.iloc[order], title,
        x_label="market-cap bucket", y_label="mean IC", value_name="mean IC",
        legend=("mean IC ≥ 0", "mean IC < 0"), signed=True,
        value_formatter=NumeralTickFormatter(format=_DECIMAL),
    )


# ---------------------------------------------------------------------------
# Return charts
# ---------------------------------------------------------------------------

def weighted_factor_returns(returns, title=None):
    """Cumulative return of the factor-weighted long-short portfolio.

    Parameters
    ----------
    returns : pandas.Series
        Portfolio return per sampled date (over the holding period that
        starts there).
    title : str, optional
        Chart title (default: "Factor-weighted long-short portfolio").

    Returns
    -------
    bokeh.plotting.figure
        The returns compounded date by date: the point at a date is the
        growth up to the end of the holding period that starts there.  A
        NaN return leaves a gap and the compounding goes on after it.
    """
    returns = _dated_series(returns, "returns")
    cumulative = (1 + returns).cumprod() - 1
    fig = _new_figure(title or "Factor-weighted long-short portfolio", "date", "cumulative return",
                      x_axis_type="datetime")
    fig.yaxis.formatter = NumeralTickFormatter(format=_PERCENT)
    source = ColumnDataSource({"date": returns.index, "period": returns.to_numpy(),
                               "cumulative": cumulative.to_numpy()})
    line = fig.line("date", "cumulative", source=source, color=_BAR_COLOR, line_width=2,
                    legend_label="cumulative return")
    _add_hover(fig, [line], [("date", "@date{%F}"), ("period return", "@period{0.00%}"),
                             ("cumulative", "@cumulative{0.00%}")], datetime_field="date")
    _finish(fig, has_data=returns.notna().any())
    return fig


def quantile_factor_returns(returns, title=None, ascending=None, basis=None):
    """Cumulative return of each quantile group.

    Parameters
    ----------
    returns : pandas.DataFrame
        Mean return per quantile group (rows, labelled q0, q1, ...) and
        sampled date (columns).
    title : str, optional
        Chart title (default: "Cumulative return by quantile group").
    ascending : bool, optional
        The direction the analysis ran with.  When given, groups are named
        by the values they hold (Q1 lowest ... Qn highest) and drawn in that
        order; otherwise by their labels, q0 first.
    basis : str, optional
        What the returns are measured against, added to the title.

    Returns
    -------
    bokeh.plotting.figure
        One line per group, groups in label order (q0 first, q10 after
        q9), each group's returns compounded date by date as in
        :func:`weighted_factor_returns`.
    """
    returns = _dated_columns(_require_frame(returns, "returns"), "returns")
    cumulative = (1 + returns.T).cumprod().T - 1
    return _lines_by_row(
        cumulative, _with_basis(title or "Cumulative return by quantile group", basis),
        y_label="cumulative return", value_name="cumulative", value_format="{0.00%}",
        percent_axis=True, period_values=returns, ascending=ascending,
    )


def top_bottom_spread_returns(returns, title=None, ascending=None, std_error=None):
    """The first quantile group minus the last: per period, and compounded.

    The analysis puts the end it holds long in the first group (q0), so the
    spread is long the first group and short the last one.

    Parameters
    ----------
    returns : pandas.DataFrame
        Mean return per quantile group (rows, labelled q0, q1, ...) and
        sampled date (columns).
    title : str, optional
        Chart title (default: "Top minus bottom quantile spread"), followed
        by the two groups.
    ascending : bool, optional
        The direction the analysis ran with; when given, the groups are
        named by the values they hold (for example "Q5 highest − Q1 lowest").
    std_error : pandas.Series, optional
        Sampled date -> standard error of the spread, drawn as a band of
        +-1 standard error around each period's spread.

    Returns
    -------
    bokeh.models.Column
        Two panels on one date axis: bars of the spread per period (with the
        band), and the spread compounded date by date.  Empty when there
        are fewer than two groups.
    """
    returns = _dated_columns(_require_frame(returns, "returns"), "returns")
    names = dict(zip(returns.index, _group_names(returns.index, ascending)))
    spread, top, bottom = long_short_spread(returns)
    name = "{} − {}".format(names[top], names[bottom]) if top is not None else "first − last group"
    cumulative = (1 + spread).cumprod() - 1
    error = np.full(len(spread), np.nan)
    if std_error is not None:
        error = _dated_series(std_error, "std_error").reindex(spread.index).to_numpy(dtype=float)
    title = "{} ({})".format(title or "Top minus bottom quantile spread", name)
    values = spread.to_numpy(dtype=float)
    source = ColumnDataSource({"date": spread.index, "spread": values, "cumulative": cumulative.to_numpy(dtype=float),
                               "low": values - error, "high": values + error, "error": error})
    per_period = _new_figure(title, "date", "return per period", height=PANEL_HEIGHT + 40, x_axis_type="datetime")
    per_period.yaxis.formatter = NumeralTickFormatter(format=_PERCENT)
    bars = per_period.vbar(x="date", top="spread", width=_bar_width_ms(spread.index), source=source,
                           color=_BAR_COLOR, alpha=0.7, legend_label="{} per period".format(name))
    if np.isfinite(error).any():
        per_period.varea(x="date", y1="low", y2="high", source=source, color=_LINE_COLOR, alpha=0.25,
                         legend_label="±1 standard error")
    _add_hover(per_period, [bars], [("date", "@date{%F}"), ("spread", "@spread{0.00%}"),
                                    ("standard error", "@error{0.00%}")], datetime_field="date")
    _finish(per_period, has_data=spread.notna().any())
    compounded = _new_figure("{} compounded".format(name), "date", "cumulative return", height=PANEL_HEIGHT,
                             x_axis_type="datetime", x_range=per_period.x_range)
    compounded.yaxis.formatter = NumeralTickFormatter(format=_PERCENT)
    line = compounded.line("date", "cumulative", source=source, color=_LINE_COLOR, line_width=2,
                           legend_label="{} cumulative".format(name))
    _add_hover(compounded, [line], [("date", "@date{%F}"), ("cumulative", "@cumulative{0.00%}")],
               datetime_field="date")
    _finish(compounded, has_data=spread.notna().any())
    return _stacked(per_period, compounded)


def quantile_turnover(turnover, title=None, ascending=None, groups="ends"):
    """Turnover of quantile groups over time.

    Parameters
    ----------
    turnover : pandas.DataFrame
        Share of new members per quantile group (rows, labelled q0, q1,
        ...) and sampled date (columns, from the second sampled date on).
    title : str, optional
        Chart title (default: "Turnover of the first and last quantile
        groups", or "Turnover by quantile group" for every group).
    ascending : bool, optional
        The direction the analysis ran with; when given, groups are named
        by the values they hold.
    groups : {"ends", "all"}, optional
        Draw the first and last groups only (the ones a long-short
        portfolio trades), or every group.

    Returns
    -------
    bokeh.plotting.figure
        One line per drawn group, groups in label order.
    """
    if groups not in ("ends", "all"):
        raise ValueError("groups must be 'ends' or 'all', got {!r}".format(groups))
    table = _dated_columns(_require_frame(turnover, "turnover"), "turnover")
    if groups == "ends":
        order = _display_order(table.index)
        kept = sorted({order[0], order[-1]}) if order else []
        table = table.iloc[kept]
        default = "Turnover of the first and last quantile groups"
    else:
        default = "Turnover by quantile group"
    return _lines_by_row(
        table, title or default,
        y_label="turnover (share of new members)", value_name="turnover",
        value_format="{0.00%}", percent_axis=True, ascending=ascending,
    )


def spread_comparison(spreads, title=None):
    """Cumulative long-minus-short spread of several factors on one chart.

    Parameters
    ----------
    spreads : pandas.DataFrame
        Spread return per sampled date (index) and factor (columns).
    title : str, optional
        Chart title (default: "Cumulative long minus short spread by factor").

    Returns
    -------
    bokeh.plotting.figure
        One line per factor, each compounded date by date.
    """
    table = _require_frame(spreads, "spreads")
    values = pd.DataFrame(_float_array(table, "spreads"), index=table.index,
                          columns=[str(column) for column in table.columns])
    values.index = _to_datetimes(table.index, "spreads index")
    cumulative = (1 + values.sort_index()).cumprod() - 1
    # Factors sampled on different dates (ranges trimmed differently) have no
    # spread on each other's dates: each line holds its value over them, from
    # its first date to its last, rather than breaking into isolated points.
    held = cumulative.ffill().where(cumulative.bfill().notna())
    return _lines_by_row(
        held.T, title or "Cumulative long minus short spread by factor",
        y_label="cumulative spread", value_name="cumulative", value_format="{0.00%}",
        percent_axis=True,
    )


# ---------------------------------------------------------------------------
# Tear-sheet charts (their inputs are computed by vantrel.report.measures)
# ---------------------------------------------------------------------------

def quantile_mean_returns(table, title=None, ascending=None, basis=None):
    """Mean return of each quantile group per holding period, with its standard error.

    Parameters
    ----------
    table : pandas.DataFrame
        One row per quantile label (q0, q1, ...), columns ``mean`` and
        ``std_error`` (and ``dates``, shown in the tooltip when present).
    title, ascending, basis
        As for :func:`quantile_factor_returns`.

    Returns
    -------
    bokeh.plotting.figure
        One bar per group from the lowest values to the highest, coloured by
        sign, with a whisker of +-1 standard error.
    """
    table = _require_frame(table, "table")
    labels, names = _groups_low_to_high(table.index, ascending)
    means = _column(table, "mean", labels)
    errors = _column(table, "std_error", labels)
    dates = _column(table, "dates", labels) if "dates" in table.columns else np.full(len(labels), np.nan)
    fig = _new_figure(_with_basis(title or "Mean return by quantile group", basis), "quantile group",
                      "mean return per period", x_range=names, height=GROUP_CHART_HEIGHT)
    fig.yaxis.formatter = NumeralTickFormatter(format=_PERCENT)
    source = ColumnDataSource({"group": names, "mean": means, "low": means - errors, "high": means + errors,
                               "error": errors, "dates": dates})
    renderers = []
    for mask, color, legend in ((means >= 0, _POSITIVE_COLOR, "mean ≥ 0"), (means < 0, _NEGATIVE_COLOR, "mean < 0")):
        if mask.any():
            view = ColumnDataSource({key: np.asarray(value)[mask] for key, value in source.data.items()})
            renderers.append(fig.vbar(x="group", top="mean", width=0.7, source=view, color=color,
                                      legend_label=legend))
    shown = np.isfinite(errors)
    if shown.any():
        fig.segment(x0="group", x1="group", y0="low", y1="high", line_color="black", line_width=2,
                    legend_label="±1 standard error",
                    source=ColumnDataSource({key: np.asarray(value)[shown] for key, value in source.data.items()}))
    _add_hover(fig, renderers, [("group", "@group"), ("mean", "@mean{0.000%}"),
                                ("standard error", "@error{0.000%}"), ("dates", "@dates{0}")])
    _finish(fig, has_data=bool(np.isfinite(means).any()))
    return fig


def quantile_return_distribution(table, title=None, ascending=None, basis=None):
    """How each quantile group's per-date returns spread: a box per group.

    Parameters
    ----------
    table : pandas.DataFrame
        One row per quantile label, columns ``min``, ``q1``, ``median``,
        ``q3``, ``max`` of the group's per-date mean returns.
    title, ascending, basis
        As for :func:`quantile_factor_returns`.

    Returns
    -------
    bokeh.plotting.figure
        Per group from the lowest values to the highest: a box from the
        first to the third quartile, a line at the median and whiskers to the
        smallest and largest return.
    """
    table = _require_frame(table, "table")
    labels, names = _groups_low_to_high(table.index, ascending)
    data = {key: _column(table, key, labels) for key in ("min", "q1", "median", "q3", "max")}
    fig = _new_figure(_with_basis(title or "Per-date returns by quantile group", basis), "quantile group",
                      "return per period", x_range=names, height=GROUP_CHART_HEIGHT)
    fig.yaxis.formatter = NumeralTickFormatter(format=_PERCENT)
    shown = np.isfinite(data["median"])
    source = ColumnDataSource({"group": [name for name, keep in zip(names, shown) if keep],
                               **{key: value[shown] for key, value in data.items()}})
    fig.segment(x0="group", x1="group", y0="min", y1="max", source=source, line_color="#555555",
                legend_label="smallest to largest")
    boxes = fig.vbar(x="group", bottom="q1", top="q3", width=0.6, source=source, fill_color=_BAR_COLOR,
                     fill_alpha=0.6, line_color="#333333", legend_label="first to third quartile")
    fig.segment(x0=dodge("group", -0.3, range=fig.x_range), x1=dodge("group", 0.3, range=fig.x_range), y0="median",
                y1="median", source=source, line_color="black", line_width=3, legend_label="median")
    _add_hover(fig, [boxes], [("group", "@group"), ("largest", "@max{0.00%}"), ("third quartile", "@q3{0.00%}"),
                              ("median", "@median{0.00%}"), ("first quartile", "@q1{0.00%}"),
                              ("smallest", "@min{0.00%}")])
    _finish(fig, has_data=bool(shown.any()))
    return fig


def industry_quantile_returns(table, title=None, ascending=None, basis=None):
    """Mean return per industry and quantile group, as a grid of coloured cells.

    Parameters
    ----------
    table : pandas.DataFrame
        Industry (rows) x quantile label (columns): mean return per period.
    title, ascending, basis
        As for :func:`quantile_factor_returns`.

    Returns
    -------
    bokeh.plotting.figure
        One row per industry, one column per group from the lowest values to
        the highest; blue below 0, red above, grey without stocks; each cell
        labelled with its return.
    """
    table = _require_frame(table, "table")
    labels, names = _groups_low_to_high(table.columns, ascending)
    industries = [str(label) for label in table.index]
    values = pd.DataFrame(_float_array(table, "table"), index=industries, columns=list(table.columns))[labels]
    cells = values.to_numpy(dtype=float)
    rows, columns = np.meshgrid(np.arange(len(industries)), np.arange(len(labels)), indexing="ij")
    finite = cells[np.isfinite(cells)]
    limit = float(np.abs(finite).max()) if finite.size and np.abs(finite).max() > 0 else 1.0
    flat = cells.ravel()
    source = ColumnDataSource({
        "industry": [industries[r] for r in rows.ravel()],
        "group": [names[c] for c in columns.ravel()],
        "value": flat,
        "label": ["" if math.isnan(v) else "{:.2%}".format(v) for v in flat],
        "text_color": ["white" if abs(v) > 0.6 * limit else "black" for v in np.nan_to_num(flat)],
    })
    mapper = LinearColorMapper(palette=RdBu11, low=-limit, high=limit, nan_color="#eeeeee")
    fig = figure(title=_with_basis(title or "Mean return by industry and quantile group", basis),
                 width=CHART_WIDTH, height=90 + 22 * max(len(industries), 4), sizing_mode="stretch_width",
                 x_range=names, y_range=list(reversed(industries)), tools=_TOOLS, toolbar_location="above")
    fig.title.text_font_size = "12pt"
    fig.xaxis.axis_label = "quantile group"
    fig.yaxis.axis_label = "industry"
    fig.grid.grid_line_color = None
    tiles = fig.rect(x="group", y="industry", width=1, height=1, source=source,
                     fill_color=transform("value", mapper), line_color="white")
    fig.text(x="group", y="industry", text="label", source=source, text_align="center", text_baseline="middle",
             text_font_size="8pt", text_color="text_color")
    fig.add_layout(ColorBar(color_mapper=mapper, ticker=BasicTicker(), title="mean return",
                            formatter=NumeralTickFormatter(format=_PERCENT)), "right")
    _add_hover(fig, [tiles], [("industry", "@industry"), ("group", "@group"), ("mean return", "@value{0.00%}")])
    _use_fonts(fig)
    _finish(fig, has_data=finite.size > 0)
    return fig


def quantile_turnover_means(table, title=None, ascending=None):
    """Mean turnover of every quantile group.

    Parameters
    ----------
    table : pandas.DataFrame
        One row per quantile label, column ``mean`` (share of new members
        per sampled date) and optionally ``dates``.
    title, ascending
        As for :func:`quantile_turnover`.

    Returns
    -------
    bokeh.plotting.figure
        One bar per group, from the lowest values to the highest.
    """
    table = _require_frame(table, "table")
    labels, names = _groups_low_to_high(table.index, ascending)
    means = _column(table, "mean", labels)
    dates = _column(table, "dates", labels) if "dates" in table.columns else np.full(len(labels), np.nan)
    fig = _new_figure(title or "Mean turnover by quantile group", "quantile group",
                      "mean turnover (share of new members)", x_range=names, height=GROUP_CHART_HEIGHT)
    fig.yaxis.formatter = NumeralTickFormatter(format="0%")
    shown = np.isfinite(means)
    source = ColumnDataSource({"group": [n for n, keep in zip(names, shown) if keep], "mean": means[shown],
                               "dates": dates[shown]})
    bars = fig.vbar(x="group", top="mean", width=0.7, source=source, color=_BAR_COLOR, legend_label="mean turnover")
    _add_hover(fig, [bars], [("group", "@group"), ("mean turnover", "@mean{0.0%}"), ("dates", "@dates{0}")])
    _finish(fig, has_data=bool(shown.any()))
    return fig


def rank_autocorrelation(correlation, title=None):
    """The factor's rank autocorrelation per sampled date.

    Parameters
    ----------
    correlation : pandas.Series
        Sampled date -> correlation of the factor's ranks with those of the
        previous sampled date.

    Returns
    -------
    bokeh.plotting.figure
        A line over the dates, with its mean as a dashed line.
    """
    series = _dated_series(correlation, "correlation")
    fig = _new_figure(title or "Factor rank autocorrelation", "date", "rank correlation",
                      x_axis_type="datetime")
    fig.yaxis.formatter = NumeralTickFormatter(format=_DECIMAL)
    mean = float(series.mean()) if series.notna().any() else math.nan
    source = ColumnDataSource({"date": series.index, "correlation": series.to_numpy(),
                               "mean": np.full(len(series), mean)})
    line = fig.line("date", "correlation", source=source, color=_BAR_COLOR, line_width=2,
                    legend_label="rank autocorrelation")
    if math.isfinite(mean):
        fig.line("date", "mean", source=source, color=_LINE_COLOR, line_dash="dashed", line_width=2,
                 legend_label="mean {:.3f}".format(mean))
    _add_hover(fig, [line], [("date", "@date{%F}"), ("correlation", "@correlation{0.000}")], datetime_field="date")
    _finish(fig, has_data=series.notna().any())
    return fig


def ic_qq(quantiles, title=None):
    """Quantiles of the IC against those of the normal distribution (a Q-Q plot).

    Parameters
    ----------
    quantiles : pandas.DataFrame
        Columns ``normal`` (standard normal quantiles), ``ic`` (the sorted
        ICs) and ``fit`` (the normal with the ICs' mean and standard
        deviation at the same positions).

    Returns
    -------
    bokeh.plotting.figure
        The points (normal quantile, IC) and the line the points would
        follow if the ICs were normal: points above it on the right and
        below it on the left mean fatter tails than a normal's.
    """
    table = _require_frame(quantiles, "quantiles")
    data = {key: _float_vector(table[key], key) if key in table.columns else np.zeros(0)
            for key in ("normal", "ic", "fit")}
    fig = _new_figure(title or "IC against the normal distribution", "standard normal quantile", "IC")
    fig.yaxis.formatter = NumeralTickFormatter(format=_DECIMAL)
    source = ColumnDataSource(data)
    points = fig.scatter("normal", "ic", source=source, size=6, color=_BAR_COLOR, alpha=0.7,
                         legend_label="sorted IC")
    if np.isfinite(data["fit"]).any():
        fig.line("normal", "fit", source=source, color=_LINE_COLOR, line_width=2,
                 legend_label="normal with the IC's mean and std")
    _add_hover(fig, [points], [("normal quantile", "@normal{0.00}"), ("IC", "@ic{0.0000}")])
    _finish(fig, has_data=bool(np.isfinite(data["ic"]).any()))
    return fig


def _groups_low_to_high(labels, ascending):
    """The quantile labels from the lowest values to the highest, and their display names."""
    order = _display_order(labels)
    labels = [list(labels)[position] for position in order]
    if ascending is False:
        labels = labels[::-1]
    return labels, _group_names(labels, ascending) if labels else []


def _column(table, name, labels):
    """A numeric column of ``table`` in the order of ``labels``."""
    if name not in table.columns:
        if len(table.index) == 0:
            return np.zeros(len(labels))
        raise ValueError("the table needs a column {!r}, got {}".format(name, list(table.columns)))
    return pd.Series(_float_vector(table[name], name), index=table.index).reindex(labels).to_numpy(dtype=float)


def _with_basis(title, basis):
    """A title that says what its returns are measured against."""
    return title if not basis else "{}, in excess of {}".format(title, basis)


def _group_names(labels, ascending):
    """Display names of the row labels of a quantile table."""
    numbers = [quantile_number(label) for label in labels]
    count = max(numbers) + 1 if numbers and None not in numbers else len(numbers)
    return [group_name(label, count, ascending) for label in labels]


# ---------------------------------------------------------------------------
# Shared building blocks
# ---------------------------------------------------------------------------

def _new_figure(title, x_label, y_label, legend_side="right", height=CHART_HEIGHT, **options):
    """A figure as wide as its container, with title, axis labels and tools.

    ``legend_side`` is "below" for figures with an axis on the right, so
    that the legend never covers it.
    """
    fig = figure(title=title, width=CHART_WIDTH, height=height, sizing_mode="stretch_width", tools=_TOOLS,
                 toolbar_location="right", **options)
    fig.title.text_font_size = "12pt"
    # Glyphs drawn with a legend label join this legend outside the plot
    # area, where it never hides data.
    orientation = "horizontal" if legend_side == "below" else "vertical"
    fig.add_layout(Legend(click_policy="hide", location="top_left", orientation=orientation),
                   legend_side)
    fig.xaxis.axis_label = x_label
    fig.yaxis.axis_label = y_label
    _use_fonts(fig)
    return fig


def _use_fonts(fig):
    """Every text of the figure in :data:`FONT`."""
    fig.title.text_font = FONT
    for axis in fig.axis:
        axis.axis_label_text_font = FONT
        axis.major_label_text_font = FONT
    for legend in fig.legend:
        legend.label_text_font = FONT


def _stacked(*figures):
    """Figures one above the other, each as wide as the container."""
    return column(*figures, sizing_mode="stretch_width")


def _add_hover(fig, renderers, tooltips, datetime_field=None):
    """Attach a hover tool that reports ``tooltips`` for ``renderers``."""
    formatters = {"@" + datetime_field: "datetime"} if datetime_field else {}
    fig.add_tools(HoverTool(renderers=list(renderers), tooltips=tooltips,
                            formatters=formatters))


def _finish(fig, has_data):
    """Mark a chart without data as such."""
    if not has_data:
        fig.add_layout(Label(x=10, y=10, x_units="screen", y_units="screen",
                             text="no data", text_color="grey"))


def _signed_bars(fig, x, values, width, x_name, value_name, legends):
    """Bars of ``values`` in two renderers: values >= 0 and values < 0.

    NaN values get no bar.  Returns both renderers.
    """
    x = np.asarray(x)
    values = np.asarray(values, dtype=float)
    renderers = []
    for mask, color, legend in ((values >= 0, _POSITIVE_COLOR, legends[0]),
                                (values < 0, _NEGATIVE_COLOR, legends[1])):
        source = ColumnDataSource({x_name: x[mask], value_name: values[mask]})
        renderers.append(fig.vbar(x=x_name, top=value_name, width=width, source=source,
                                  color=color, **_legend_for(mask, legend)))
    return renderers


def _legend_for(mask, legend):
    """Legend keyword for a renderer: none when it draws nothing."""
    return {"legend_label": legend} if np.any(mask) else {}


def _category_bars(values, date_counts, title, x_label, y_label, value_name, legend, signed,
                   value_formatter):
    """One bar per label of ``values`` on a categorical axis."""
    labels = [str(label) for label in values.index]
    fig = _new_figure(title, x_label, y_label, x_range=labels)
    fig.yaxis.formatter = value_formatter
    fig.xaxis.major_label_orientation = math.pi / 4 if len(labels) > 8 else 0
    numbers = values.to_numpy(dtype=float)
    shown = np.isfinite(numbers)
    tooltips = [(x_label, "@label"), (value_name, "@value{0.0000}"), ("dates", "@dates")]
    if signed:
        renderers = []
        for mask, color, text in ((numbers >= 0, _POSITIVE_COLOR, legend[0]),
                                  (numbers < 0, _NEGATIVE_COLOR, legend[1])):
            renderers.append(_labelled_bars(fig, labels, numbers, date_counts, mask, color, text))
    else:
        renderers = [_labelled_bars(fig, labels, numbers, date_counts, shown, _BAR_COLOR,
                                    legend)]
    _add_hover(fig, renderers, tooltips)
    _finish(fig, has_data=shown.any())
    return fig


def _labelled_bars(fig, labels, numbers, date_counts, mask, color, legend):
    """Bars of the masked entries on a categorical axis, with date counts."""
    counts = np.asarray(date_counts, dtype=np.int64)
    source = ColumnDataSource({
        "label": [label for label, keep in zip(labels, mask) if keep],
        "value": numbers[mask],
        "dates": counts[mask],
    })
    return fig.vbar(x="label", top="value", width=0.8, source=source, color=color,
                    **_legend_for(mask, legend))


def _lines_by_row(table, title, y_label, value_name, value_format, percent_axis=False,
                  period_values=None, ascending=None):
    """One line per row of a label x date table, rows in label order.

    ``period_values``, when given, is a table of the same shape whose cells
    are shown in the tooltip as the period's own value.  With ``ascending``
    given, quantile rows are named by the values they hold and drawn from
    the lowest to the highest.
    """
    fig = _new_figure(title, "date", y_label, x_axis_type="datetime")
    if percent_axis:
        fig.yaxis.formatter = NumeralTickFormatter(format=_PERCENT)
    order = _display_order(table.index)
    names = _group_names(table.index, ascending)
    if ascending is False:
        order = order[::-1]
    colors = _palette(len(order))
    tooltips = [("group", "@group"), ("date", "@date{%F}"),
                (value_name, "@value" + value_format)]
    if period_values is not None:
        tooltips.append(("period return", "@period" + value_format))
    renderers = []
    for position, color in zip(order, colors):
        label = names[position]
        data = {"date": table.columns, "value": table.iloc[position].to_numpy(dtype=float),
                "group": [label] * len(table.columns)}
        if period_values is not None:
            data["period"] = period_values.iloc[position].to_numpy(dtype=float)
        renderers.append(fig.line("date", "value", source=ColumnDataSource(data), color=color,
                                  line_width=2, legend_label=label))
    if renderers:
        _add_hover(fig, renderers, tooltips, datetime_field="date")
    else:
        # Keep the figure valid: an empty line stands for the missing groups.
        fig.line(x=[], y=[])
    _finish(fig, has_data=bool(np.isfinite(table.to_numpy(dtype=float)).any()))
    return fig


def _palette(count):
    """``count`` distinguishable colours, ordered when there are many."""
    if count <= 2:
        return Category10[3][:count]
    if count <= 10:
        return Category10[count]
    if count <= 256:
        return turbo(count)
    # More groups than the palette has colours: neighbours share a colour.
    colors = turbo(256)
    return [colors[i * 256 // count] for i in range(count)]


def _decimal_formatter(values):
    """Tick labels in plain decimals with enough places for ``values``.

    Large magnitudes get a suffix (12.5m), tiny ones as many decimals as
    their size needs, never scientific notation.
    """
    values = np.asarray(values, dtype=float)
    finite = np.abs(values[np.isfinite(values)])
    largest = float(finite.max()) if finite.size else 0.0
    if largest >= 1e6:
        return NumeralTickFormatter(format="0.0a")
    if largest == 0 or largest >= 100:
        return NumeralTickFormatter(format="0,0.[00]")
    places = min(10, max(2, 2 - int(math.floor(math.log10(largest)))))
    return NumeralTickFormatter(format="0." + "0" * places)


def _display_order(labels):
    """Positions of the row labels in the order they are shown.

    Quantile labels q0, q1, ... are ordered by their number (pandas may
    have sorted them as text, putting q10 before q2), the analysis'
    market-cap labels from the smallest to the largest caps; any other
    labels keep the order they come in.
    """
    labels = list(labels)
    positions = list(range(len(labels)))
    numbers = [quantile_number(label) for label in labels]
    if labels and None not in numbers:
        return sorted(positions, key=numbers.__getitem__)
    if labels and all(label in _MARKET_CAP_ORDER for label in labels):
        return sorted(positions, key=lambda position: _MARKET_CAP_ORDER.index(labels[position]))
    return positions


def _mean_by_row(table, name):
    """Mean over the columns of a label x date table and the count per row.

    A Series is taken as one value per label already (count 1 where the
    value is not NaN).
    """
    if isinstance(table, pd.Series):
        values = pd.Series(_float_vector(table, name), index=table.index)
        return values, values.notna().astype(np.int64)
    table = _require_frame(table, name)
    values = pd.DataFrame(_float_array(table, name), index=table.index)
    return values.mean(axis=1), values.count(axis=1)


def _dated_series(series, name):
    """A float Series indexed by a sorted DatetimeIndex."""
    series = _require_series(series, name)
    values = pd.Series(_float_vector(series, name),
                       index=_to_datetimes(series.index, name + " index"))
    return values.sort_index()


def _dated_columns(table, name):
    """A float label x date table whose columns are a sorted DatetimeIndex."""
    values = pd.DataFrame(_float_array(table, name), index=table.index,
                          columns=_to_datetimes(table.columns, name + " columns"))
    return values.sort_index(axis=1)


def _to_datetimes(labels, name):
    """Dates of an index or column labels as a DatetimeIndex.

    Accepts Timestamps, ``datetime.date``/``datetime.datetime`` objects,
    date strings and integer yyyymmdd keys.
    """
    labels = pd.Index(labels)
    if len(labels) == 0:
        return pd.DatetimeIndex([])
    try:
        if pd.api.types.is_integer_dtype(labels.dtype):
            return pd.DatetimeIndex(pd.to_datetime(labels.astype(str), format="%Y%m%d"))
        return pd.DatetimeIndex(pd.to_datetime(labels))
    except (TypeError, ValueError) as error:
        raise ValueError(
            "{} must hold dates (Timestamp, datetime.date, date strings or yyyymmdd "
            "integers), got {!r}".format(name, labels[0])
        ) from error


def _bar_width_ms(dates):
    """Bar width on a datetime axis: 80 % of the closest spacing of ``dates``."""
    day_ms = 24 * 3600 * 1000.0
    if len(dates) < 2:
        return 0.8 * day_ms
    nanoseconds = np.sort(dates.as_unit("ns").asi8)
    steps = np.diff(nanoseconds) / 1e6
    steps = steps[steps > 0]
    return 0.8 * float(steps.min()) if steps.size else 0.8 * day_ms


def _float_vector(values, name):
    """A Series, list, tuple or 1-d array as a float64 array (NaN for missing)."""
    if isinstance(values, pd.DataFrame) or np.ndim(values) != 1:
        raise TypeError("{} must be one-dimensional, got {}".format(
            name, type(values).__name__))
    return _float_array(values if isinstance(values, pd.Series) else pd.Series(values), name)


def _float_array(values, name, copy=True):
    """A pandas Series or DataFrame's values as a fresh float64 array (without ``copy``, maybe its own,
    not to be written)."""
    try:
        return values.to_numpy(dtype=np.float64, na_value=np.nan, copy=copy)
    except (TypeError, ValueError) as error:
        dtypes = values.dtype if isinstance(values, pd.Series) else dict(values.dtypes.items())
        raise ValueError("{} must hold numbers, got dtype {}".format(name, dtypes)) from error


def _require_frame(table, name):
    if not isinstance(table, pd.DataFrame):
        raise TypeError("{} must be a pandas DataFrame, got {}".format(
            name, type(table).__name__))
    return table


def _require_series(series, name):
    if not isinstance(series, pd.Series):
        raise TypeError("{} must be a pandas Series, got {}".format(
            name, type(series).__name__))
    return series
