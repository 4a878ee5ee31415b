"""The HTML report of factor analyses: one self-contained file.

:func:`render_report` lays out, on one page: the direction of the study
(which end is held long), what returns are measured against, the run's
parameters, the summary figures of every factor and holding period side by
side, the mean return of each quantile group, a comparison of the factors
when there are several (their cumulative spreads on one chart and the mean
rank correlation of their values), and then the charts of
:data:`vantrel.analysis.plot.CHARTS` for each factor and period, one tab
each.  It only arranges: figures come from :mod:`.measures`, charts from
:mod:`vantrel.analysis.plot` (built and serialised by :mod:`._render`, on
forked processes where it may).  bokeh's JavaScript and CSS are inlined, so
the page opens without a network.

The page also records, in the hidden element ``#vantrel-render-status``, a
JSON object ``{"expected": n, "rendered": [...], "errors": [...]}``: how many
charts it holds, the ids of those drawn so far, and every script error the
page met.  It lets a headless browser check that the report really draws.
"""

import datetime
import functools
import html
import json
import math
import numbers

from ..analysis.groups import group_name, long_short_spread
from . import _render, measures
from ._files import write_atomically

__all__ = ["write_report", "render_report", "summary_html", "RENDER_STATUS_ID"]

RENDER_STATUS_ID = "vantrel-render-status"
"""id of the hidden element where the page records which charts rendered."""

FONT_FAMILY = ('system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, "PingFang SC", '
               '"Hiragino Sans GB", "Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC", '
               '"WenQuanYi Micro Hei", sans-serif')
"""The page's fonts: common Latin ones, then common CJK ones (industry names are often Chinese)."""

_STYLE = """
*, *::before, *::after { box-sizing: border-box; }
body { font-family: %(font)s; margin: 0; color: #222; background: #f6f7f9; }
header { background: #1f3b57; color: #fff; padding: 18px 32px; }
header h1 { margin: 0 0 4px 0; font-size: 22px; }
header p { margin: 0; opacity: 0.8; font-size: 13px; }
main { padding: 16px 32px 48px 32px; max-width: 100%%; }
section.notes { background: #fff8e1; border: 1px solid #f0d58a; border-radius: 6px;
                padding: 8px 18px; margin-bottom: 16px; font-size: 14px; }
section.notes p { margin: 6px 0; }
/* Cards never grow past the page: a table wider than its card scrolls inside it. */
section.tables { display: flex; flex-wrap: wrap; gap: 24px; align-items: flex-start; }
section.tables > div, section.compare, section.sheet > div.card {
                background: #fff; border: 1px solid #dde1e6; border-radius: 6px; padding: 12px 18px;
                min-width: 0; max-width: 100%%; overflow-x: auto; }
section.compare { margin-top: 20px; }
section.sheet { display: flex; flex-wrap: wrap; gap: 20px; align-items: flex-start; margin-top: 20px; }
section.sheet p.note { flex: 1 1 100%%; margin: 0; font-size: 13px; color: #555; }
h2 { font-size: 16px; margin: 4px 0 10px 0; }
h3 { font-size: 14px; margin: 2px 0 8px 0; }
table { border-collapse: collapse; font-size: 13px; }
td, th { padding: 3px 12px 3px 0; text-align: left; vertical-align: top; }
th { font-weight: 600; color: #444; }
th[scope="row"] { white-space: nowrap; }
thead th { border-bottom: 1px solid #dde1e6; }
td.number, th.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
nav.tabs { margin-top: 24px; display: flex; flex-wrap: wrap; gap: 4px; }
nav.tabs button { font: inherit; font-size: 14px; padding: 6px 14px; border: 1px solid #b8c2cc;
                  background: #eef1f4; border-radius: 6px 6px 0 0; cursor: pointer; }
nav.tabs button.active { background: #1f3b57; color: #fff; border-color: #1f3b57; }
/* Inactive tabs keep their layout (so every chart draws) but take no room. */
div.tab-panel.inactive { height: 0; overflow: hidden; visibility: hidden; }
/* A chart takes its card's whole width (its figures stretch) and its own height. */
section.chart { background: #fff; border: 1px solid #dde1e6; border-radius: 6px;
                margin-top: 20px; padding: 12px 18px; overflow-x: auto; }
section.chart > div { width: 100%%; }
""" % {"font": FONT_FAMILY}

_TAB_SCRIPT = """
function vantrelShowTab(button) {
  var name = button.getAttribute("data-tab");
  document.querySelectorAll("nav.tabs button").forEach(function (other) {
    other.classList.toggle("active", other === button);
  });
  document.querySelectorAll("div.tab-panel").forEach(function (panel) {
    panel.classList.toggle("inactive", panel.id !== name);
  });
}
"""

# Records which chart roots bokeh has drawn and every script error of the page.
_STATUS_SCRIPT = """
(function () {
  var errors = [];
  function note(message) { errors.push(String(message)); }
  window.addEventListener("error", function (event) {
    note(event.message || event.type);
  });
  window.addEventListener("unhandledrejection", function (event) {
    note("unhandled rejection: " + event.reason);
  });
  var consoleError = console.error;
  console.error = function () {
    note(Array.prototype.join.call(arguments, " "));
    return consoleError.apply(console, arguments);
  };
  var attempts = 0;
  function check() {
    var status = document.getElementById("%(status_id)s");
    if (!status) { return; }
    var expected = JSON.parse(status.getAttribute("data-roots"));
    var rendered = [];
    var index = window.Bokeh && window.Bokeh.index;
    if (index && index.roots) {
      index.roots.forEach(function (view) {
        var id = view.model && view.model.id;
        if (expected.indexOf(id) < 0) { return; }
        var finished = typeof view.has_finished !== "function" || view.has_finished();
        var box = view.el ? view.el.getBoundingClientRect() : null;
        if (finished && box && box.width > 0 && box.height > 0) { rendered.push(id); }
      });
    }
    // How wide the page and each drawn chart are: a chart against the content box of its card.
    var charts = [];
    if (index && index.roots) {
      index.roots.forEach(function (view) {
        var card = view.el && view.el.closest ? view.el.closest("section") : null;
        if (!card) { return; }
        var style = getComputedStyle(card);
        var inner = card.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        charts.push({id: card.id, width: view.el.getBoundingClientRect().width, card: inner});
      });
    }
    status.textContent = JSON.stringify(
      {expected: expected.length, rendered: rendered, errors: errors,
       layout: {page: document.documentElement.scrollWidth, window: window.innerWidth, charts: charts}});
    attempts += 1;
    if (rendered.length < expected.length && attempts < 600) { setTimeout(check, 100); }
  }
  window.addEventListener("load", function () { setTimeout(check, 0); });
})();
"""


def _format_value(value):
    """Text of one table cell, and whether it is a number."""
    if isinstance(value, bool):
        return ("yes" if value else "no"), False
    if isinstance(value, numbers.Integral):
        return str(int(value)), True
    if isinstance(value, numbers.Real):
        value = float(value)
        if math.isnan(value):
            return "NaN", True
        if value != 0 and (abs(value) < 1e-3 or abs(value) >= 1e6):
            return "{:.4e}".format(value), True
        return "{:.4f}".format(value), True
    if isinstance(value, (list, tuple)):
        return ", ".join(_format_value(item)[0] for item in value), False
    if isinstance(value, datetime.datetime):
        if value.time() == datetime.time(0):
            return value.date().isoformat(), False
        return value.isoformat(sep=" "), False
    if isinstance(value, datetime.date):
        return value.isoformat(), False
    return str(value), False


def _escape(value):
    return html.escape(str(value))


def _table(rows):
    """A two-column table of (label, value) rows."""
    cells = []
    for label, value in rows:
        text, is_number = _format_value(value)
        cells.append(
            '<tr><th scope="row">{}</th><td{}>{}</td></tr>'.format(
                _escape(label), ' class="number"' if is_number else "", html.escape(text)
            )
        )
    return "<table>{}</table>".format("".join(cells))


def _grid(header, rows, table_id=None):
    """A table with a header row; ``rows`` are (label, [cell text, ...])."""
    head = "".join('<th scope="col" class="number">{}</th>'.format(_escape(text)) for text in header)
    body = "".join(
        '<tr><th scope="row">{}</th>{}</tr>'.format(
            _escape(label), "".join('<td class="number">{}</td>'.format(_escape(cell)) for cell in cells))
        for label, cells in rows
    )
    identifier = ' id="{}"'.format(_escape(table_id)) if table_id else ""
    return "<table{}><thead><tr><th></th>{}</tr></thead><tbody>{}</tbody></table>".format(
        identifier, head, body)


def _study_label(factor, period, several_factors):
    days = "{} day{}".format(period, "" if period == 1 else "s")
    return "{} · {}".format(factor, days) if several_factors else "period {}".format(days)


def _direction_note(ascending, quantile_count):
    highest = "Q{} highest".format(quantile_count)
    if ascending:
        return ("Long the lowest factor values (group Q1 lowest), short the highest ({}): a smaller "
                "value is expected to outperform, so a negative IC agrees with this direction.").format(highest)
    return ("Long the highest factor values (group {}), short the lowest (Q1 lowest): a larger value is "
            "expected to outperform, so a positive IC agrees with this direction.").format(highest)


def _basis_note(basis):
    if not basis:
        return "Returns are absolute: not relative to a benchmark."
    return ("Quantile returns are in excess of {} over the same holding window. The spread and the "
            "long-short portfolio hold as much short as long, so a return common to every stock cancels "
            "out of them; the IC is a correlation with each stock's own return and is unchanged."
            ).format(basis)


_READING_NOTE = ("Sampled dates lie one holding period apart, so their returns do not overlap. Annualised: the "
                 "mean return per period compounded over {} trading days; Sharpe ratio: mean over standard "
                 "deviation of the per-period returns times the square root of periods per year. t statistics "
                 "count the dates that have a value.").format(measures.TRADING_DAYS_PER_YEAR)


def _quantile_count(studies):
    counts = {len(result.quantile_factor_returns.index)
              for by_period in studies.values() for result in by_period.values()}
    return max(counts) if counts else 0


def summary_tables(studies, ascending):
    """The HTML of the summary and quantile tables of ``{factor: {period: result}}``."""
    several = len(studies) > 1
    labels, summaries, quantiles = [], [], []
    for factor, by_period in studies.items():
        for period, result in by_period.items():
            labels.append(_study_label(factor, period, several))
            summaries.append(measures.period_summary(result, period))
            quantiles.append(measures.quantile_table(result, period))
    rows = [(label, [measures.format_figure(summary[key], kind) for summary in summaries])
            for key, label, kind in measures.SUMMARY_FIGURES]
    keys = [key for key, _, _ in measures.SUMMARY_FIGURES]
    rows.insert(keys.index("spread_mean"), ("spread", ["{} − {}".format(_group(summary["long_group"], quantiles[i], ascending),
                                                _group(summary["short_group"], quantiles[i], ascending))
                               for i, summary in enumerate(summaries)]))
    summary = _grid(labels, rows, table_id="summary")
    header, group_rows = [], {}
    count = _quantile_count(studies)
    for label, table in zip(labels, quantiles):
        header += ["{}, per period".format(label), "{}, annualised".format(label)]
    names = _groups_by_value(count, ascending)
    for label, table in zip(labels, quantiles):
        for group in names:
            mean, annual = ((table.loc[group, "mean"], table.loc[group, "annualised"])
                            if group in table.index else (math.nan, math.nan))
            group_rows.setdefault(group, []).extend(
                [measures.format_figure(mean, "percent"), measures.format_figure(annual, "percent")])
    quantile = _grid(header, [(group_name(group, count, ascending), cells) for group, cells in group_rows.items()],
                     table_id="quantile-returns")
    return summary, quantile


def _groups_by_value(count, ascending):
    """Quantile labels from the lowest values to the highest."""
    labels = ["q{}".format(i) for i in range(count)]
    return labels if ascending else labels[::-1]


def _group(label, table, ascending):
    return group_name(label, len(table.index), ascending)


def _chart_sets(studies, sheets, ascending, basis):
    """The tabs of charts: (label, [(chart, drawing), ...], (factor, period) or None) each.

    A drawing is a call without arguments that builds the chart's figure
    (:mod:`._render` builds and serialises them).

    One period of a factor: the charts of plot.CHARTS in their order.
    Several periods: first the charts of the raw values (drawn from the
    period with the most sampled dates), then one tab per period with the
    charts that depend on it.  The third item names the study whose tear
    sheet the tab's tables show (None for a tab of raw values).  A tear-sheet
    chart whose measure is missing (no groups) is left out.
    """
    from ..analysis import plot

    several = len(studies) > 1

    def draw(charts, result, sheet):
        drawn = []
        error = sheet.spread["std_error"]
        options = {"ascending": ascending, "basis": basis, "std_error": error if error.notna().any() else None}
        for chart in charts:
            value = getattr(sheet if chart.sheet else result, chart.field)
            if value is None:
                continue
            keywords = {name: options[name] for name in chart.options if name in options}
            if "dates" in chart.options:
                keywords["dates"] = measures.horizon_dates(result)
            drawn.append((chart, functools.partial(getattr(plot, chart.function), value, title=chart.caption,
                                                   **keywords)))
        return drawn

    sets = []
    for factor, by_period in studies.items():
        if len(by_period) == 1:
            (period, result), = by_period.items()
            sets.append((_study_label(factor, period, several),
                         draw(plot.CHARTS, result, sheets[factor][period]), (factor, period)))
            continue
        densest = min(by_period, key=lambda period: (-len(by_period[period].factor_value.index), period))
        label = "{}: values".format(factor) if several else "factor values"
        sets.append((label, draw([chart for chart in plot.CHARTS if not chart.per_period], by_period[densest],
                                 sheets[factor][densest]), None))
        for period, result in by_period.items():
            sets.append((_study_label(factor, period, several),
                         draw([chart for chart in plot.CHARTS if chart.per_period], result, sheets[factor][period]),
                         (factor, period)))
    return sets


_SHEET_NOTE = ("Per quantile group: the mean over sampled dates of the group's mean return, with the standard "
               "error of that mean over the dates (alphalens pools every stock-date instead); the spread is the "
               "plain difference of the two end groups (alphalens halves it), its band one standard error of "
               "that difference on the date. Alpha and beta: least squares of the factor-weighted long-short on "
               "the market's return over the same windows.")


def _sheet_tables(sheet, count, ascending):
    """The HTML of the tear-sheet tables of one study: returns and turnover by group, factor values by
    group and alpha and beta (the last two where the sheet has them)."""
    names = [label for label in _groups_by_value(count, ascending) if label in sheet.quantile_returns.index]
    pieces = [("Return and turnover by quantile group, per period", _group_returns_table(sheet, names, count,
                                                                                         ascending))]
    statistics = sheet.quantile_statistics
    if statistics is not None:
        rows = [(group_name(label, count, ascending),
                 [measures.format_figure(statistics.loc[label, key], "decimal") for key in ("min", "max", "mean", "std")]
                 + [measures.format_figure(statistics.loc[label, "count"], "count")]) for label in names]
        pieces.append(("Factor values by quantile group",
                       _grid(["min", "max", "mean", "std", "values"], rows, table_id="quantile-statistics")))
    if sheet.alpha_beta is not None:
        figures = sheet.alpha_beta
        pieces.append(("Alpha and beta of the factor-weighted long-short", _table([
            ("against", figures["against"]),
            ("alpha per period", measures.format_figure(figures["alpha"], "percent")),
            ("alpha, annualised", measures.format_figure(figures["alpha_annualised"], "percent")),
            ("beta", measures.format_figure(figures["beta"], "decimal")),
            ("dates", figures["dates"])])))
    cards = "".join('<div class="card"><h3>{}</h3>{}</div>'.format(_escape(caption), table)
                    for caption, table in pieces)
    return '<section class="sheet">{}<p class="note">{}</p></section>'.format(cards, _escape(_SHEET_NOTE))


def _group_returns_table(sheet, names, count, ascending):
    returns, spread, turnover = sheet.quantile_returns, sheet.quantile_return_distribution, sheet.quantile_mean_turnover
    rows = []
    for label in names:
        mean, error = returns.loc[label, "mean"], returns.loc[label, "std_error"]
        rows.append((group_name(label, count, ascending), [
            measures.format_figure(mean, "percent"), measures.format_figure(error, "percent"),
            measures.format_figure(mean / error if error else math.nan, "ratio"),
            measures.format_figure(returns.loc[label, "annualised"], "percent"),
            measures.format_figure(spread.loc[label, "q1"], "percent"),
            measures.format_figure(spread.loc[label, "median"], "percent"),
            measures.format_figure(spread.loc[label, "q3"], "percent"),
            measures.format_figure(turnover.loc[label, "mean"], "percent")]))
    return _grid(["mean", "standard error", "t", "annualised", "first quartile", "median", "third quartile",
                  "mean turnover"], rows, table_id="quantile-detail")


def _comparison(studies, correlations=None):
    """The drawings and tables comparing several factors, or None for one factor.

    ``correlations`` is :func:`vantrel.report.measures.factor_correlations`
    of the evaluated tables; without it, of the results' sampled values.
    """
    if len(studies) < 2:
        return None
    from ..analysis import plot

    import pandas as pd

    names = list(studies)
    periods = [period for period in next(iter(studies.values())) if all(period in s for s in studies.values())]
    figures, tables = [], []
    for period in periods:
        spreads = {}
        for name in names:
            spreads[name] = long_short_spread(studies[name][period].quantile_factor_returns)[0]
        figures.append(functools.partial(
            plot.spread_comparison, pd.DataFrame(spreads),
            title="Cumulative long minus short spread by factor, period {}".format(period)))
    if correlations is None:
        correlations = measures.sampled_correlations(studies)
    if correlations:
        found = {tuple(pair["factors"]): pair for pair in correlations}
        rows = []
        for first in names:
            cells = []
            for second in names:
                pair = found.get((first, second)) or found.get((second, first))
                value = 1.0 if first == second else (pair["rank_correlation"] if pair else math.nan)
                cells.append(measures.format_figure(value, "decimal"))
            rows.append((first, cells))
        notes = []
        for pair in correlations:
            first, second = pair["factors"]
            if pair["reason"]:
                notes.append("{} and {}: no correlation, {}.".format(first, second, pair["reason"]))
            else:
                notes.append("{} and {}: mean over {:,} of the {:,} trading days both hold.".format(
                    first, second, pair["dates"], pair["shared_dates"]))
        grid = _grid(names, rows, table_id="factor-correlation")
        grid += "".join('<p class="note">{}</p>'.format(_escape(note)) for note in notes)
        tables.append(("Mean cross-sectional rank correlation of the factor values, on the trading days "
                       "both factors hold", grid))
    return figures, tables


_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<script>{status_script}</script>
<script>{tab_script}</script>
{resources}
<style>{style}</style>
</head>
<body>
<header><h1>{title}</h1><p>generated {generated}</p></header>
<main>
<section class="notes">{notes}</section>
<section class="tables">
<div><h2>Run parameters</h2>{params_table}</div>
<div><h2>Summary</h2>{summary_table}</div>
<div><h2>Mean return by quantile group</h2>{quantile_table}</div>
</section>
{compare}
{tabs}
{panels}
<div id="{status_id}" hidden data-roots="{roots}"></div>
</main>
{script}
</body>
</html>
"""
"""The page: head, notes, tables, the comparison, the tabs of charts, the status element, the scripts."""


def _comparison_html(comparison, divs):
    """The section comparing the factors, or an empty text for one factor.

    ``divs`` yields the div of each comparison chart in turn.
    """
    if not comparison:
        return ""
    parts = ['<section class="compare" id="compare"><h2>Factors compared</h2>']
    parts += [next(divs) for _ in comparison[0]]
    for caption, table in comparison[1]:
        parts.append("<h2>{}</h2>{}".format(_escape(caption), table))
    parts.append("</section>")
    return "\n".join(parts)


def _tab_panels(chart_sets, sheets, divs, quantile_count, ascending):
    """The tab buttons (none for a single tab) and the panels: each study's tear-sheet tables, then its charts.

    ``divs`` yields the div of each chart of the tabs in turn.
    """
    buttons, panels = [], []
    for number, (label, charts, study) in enumerate(chart_sets):
        tab_id = "tab-{}".format(number)
        buttons.append('<button type="button" data-tab="{}"{} onclick="vantrelShowTab(this)">{}</button>'.format(
            tab_id, ' class="active"' if number == 0 else "", _escape(label)))
        sections = []
        if study is not None:
            factor, period = study
            sections.append(_sheet_tables(sheets[factor][period], quantile_count, ascending))
        # Each chart carries its caption as its own title: the section adds no heading.
        for chart, _ in charts:
            sections.append('<section class="chart" id="{}-{}" aria-label="{}">{}</section>'.format(
                tab_id, _escape(chart.function), _escape(chart.caption), next(divs)))
        panels.append('<div class="tab-panel{}" id="{}">{}</div>'.format(
            "" if number == 0 else " inactive", tab_id, "\n".join(sections)))
    tabs = '<nav class="tabs">{}</nav>'.format("".join(buttons)) if len(chart_sets) > 1 else ""
    return tabs, "\n".join(panels)


def render_report(results, *, title, params, period=None, ascending=True, basis=None, correlations=None,
                  sheets=None, workers=None):
    """The HTML text of the report of one or several analysis results.

    Parameters
    ----------
    results : FactorAnalysisResult or mapping
        One result, a mapping holding period -> result, or a mapping factor
        name -> (holding period -> result); see
        :func:`vantrel.report.measures.as_studies`.
    title : str
        Page title and heading.
    params : mapping
        Parameters of the run (name -> value), shown as a table in order.
        For a single result, ``params["period"]`` and ``params["factor"]``
        stand in for ``period`` and the factor's name.
    period : int, optional
        Holding period of a single result.
    ascending : bool, optional
        The ``ascending`` the analyses ran with (default True, the
        analysis' own default): which end the first group holds, and so
        which end the report calls long.
    basis : str, optional
        What the results' quantile returns are measured against, when they
        were made relative (:mod:`vantrel.report.relative`): a benchmark's
        code or "the universe mean".
    correlations : list of dict, optional
        The rank correlations of the factors
        (:func:`vantrel.report.measures.factor_correlations` of their
        evaluated tables); by default computed from the results' sampled
        values.
    sheets : mapping, optional
        ``{factor: {period: TearSheet}}`` (:func:`vantrel.report.measures.tear_sheet`)
        of the results, shaped as the results once arranged; a missing one
        is computed from its result alone (without the measures that need
        each stock's group).
    workers : int, optional
        Most processes drawing the charts (default: the cores this process
        may run on); the charts are drawn in this process alone where it
        runs other threads (:mod:`vantrel.report._render`).

    Returns
    -------
    str
        A complete HTML document.
    """
    params = dict(params)
    studies = measures.as_studies(results, period if period is not None else params.get("period"),
                                  params.get("factor", "factor"))
    ascending = bool(ascending)
    sheets = measures.tear_sheets(studies, sheets)
    chart_sets = _chart_sets(studies, sheets, ascending, basis)
    comparison = _comparison(studies, correlations)
    # The comparison's charts first, then the tabs' in order: as the page holds them.
    charts = [("spread_comparison", draw) for draw in (comparison[0] if comparison else [])]
    charts += [(chart.function, draw) for _, tab, _ in chart_sets for chart, draw in tab]
    # The tables are made while other processes draw.
    resources, rendered, (summary, quantile) = _render.render(
        charts, workers, meanwhile=lambda: summary_tables(studies, ascending))
    divs = iter([chart.div for chart in rendered])
    compare_html = _comparison_html(comparison, divs)
    quantile_count = _quantile_count(studies)
    tabs, panels = _tab_panels(chart_sets, sheets, divs, quantile_count, ascending)
    notes = [_direction_note(ascending, quantile_count), _basis_note(basis), _READING_NOTE]
    generated = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    return _PAGE.format(
        title=_escape(title),
        status_script=_STATUS_SCRIPT % {"status_id": RENDER_STATUS_ID},
        tab_script=_TAB_SCRIPT,
        resources=resources,
        style=_STYLE,
        generated=_escape(generated),
        notes="".join("<p>{}</p>".format(_escape(note)) for note in notes),
        params_table=_table(list(params.items())),
        summary_table=summary,
        quantile_table=quantile,
        compare=compare_html,
        tabs=tabs,
        panels=panels,
        status_id=RENDER_STATUS_ID,
        roots=_escape(json.dumps([chart.root_id for chart in rendered])),
        script="\n".join(chart.script for chart in rendered),
    )


def summary_html(results, *, period=None, ascending=True, basis=None, name="factor"):
    """An HTML fragment with the summary tables, for a notebook.

    Parameters are those of :func:`render_report`.  The fragment holds no
    chart and no script: display it with ``IPython.display.HTML``.

    Returns
    -------
    str
    """
    studies = measures.as_studies(results, period, name)
    summary, quantile = summary_tables(studies, bool(ascending))
    notes = "".join("<p>{}</p>".format(_escape(note)) for note in (
        _direction_note(bool(ascending), _quantile_count(studies)), _basis_note(basis)))
    return '<div class="vantrel-summary">{}<h4>Summary</h4>{}<h4>Mean return by quantile group</h4>{}</div>'.format(
        notes, summary, quantile)


def write_report(results, path, *, title, params, period=None, ascending=True, basis=None, correlations=None,
                 sheets=None, workers=None):
    """Write the HTML report of analysis results to one self-contained file.

    Parameters
    ----------
    results : FactorAnalysisResult or mapping
        As for :func:`render_report`.
    path : str or os.PathLike
        The file to write; its directory must exist.  The page goes to a
        fresh file created beside it and is renamed over it once complete:
        an existing file is replaced whole, and a symbolic link at ``path``
        is replaced, never followed.
    title, params, period, ascending, basis, correlations, sheets, workers
        As for :func:`render_report`.

    Returns
    -------
    pathlib.Path
        The absolute path of the written file.
    """
    import os
    import pathlib

    target = pathlib.Path(os.fspath(path)).absolute()
    if not target.parent.is_dir():
        raise FileNotFoundError("cannot write the report: no directory {}".format(target.parent))
    text = render_report(results, title=title, params=params, period=period, ascending=ascending, basis=basis,
                         correlations=correlations, sheets=sheets, workers=workers)
    return write_atomically(target, text.encode("utf-8"))
