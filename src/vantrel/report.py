"""The HTML report of a factor analysis: one self-contained file.

:func:`write_report` lays out, on one page, the parameters of the run, the
IC summary and the fourteen charts of :data:`vantrel.analysis.plot.CHARTS`,
in that order.  It only arranges: every chart is built by
:mod:`vantrel.analysis.plot` from one field of the analysis result.  bokeh's
JavaScript and CSS are inlined, so the page opens without a network.

The page also records, in the hidden element ``#vantrel-render-status``, a
JSON object ``{"expected": n, "rendered": [...], "errors": [...]}``: how many
charts it holds, the ids of those drawn so far, and every script error the
page met.  It lets a headless browser check that the report really draws.
"""

import datetime
import html
import json
import math
import numbers
import os

__all__ = ["write_report", "render_report", "CHART_CAPTIONS", "IC_SUMMARY_LABELS", "RENDER_STATUS_ID"]

RENDER_STATUS_ID = "vantrel-render-status"
"""id of the hidden element where the page records which charts rendered."""

IC_SUMMARY_LABELS = {
    "mean": "IC mean",
    "std": "IC standard deviation",
    "positive": "dates with IC ≥ 0",
    "negative": "dates with IC < 0",
    "significance": "share of dates significant (p < 0.01)",
    "sig_positive": "share significant and positive",
    "sig_negative": "share significant and negative",
    "t_stat": "t statistic of the mean",
    "p_value": "p-value of the mean",
    "skew": "skewness",
    "kurtosis": "excess kurtosis",
    "ir": "IR (mean / standard deviation)",
}
"""How each entry of the IC summary is labelled in the report."""

CHART_CAPTIONS = {
    "factor_distribute": "Factor value distribution",
    "factor_correlation": "Factor autocorrelation",
    "factor_industry_distribute": "Factor by industry",
    "factor_market_cap_distribute": "Factor by market cap",
    "ic_series": "IC per sampled date",
    "ic_histogram": "IC distribution",
    "ic_heatmap": "IC by month",
    "ic_decay": "IC decay",
    "ic_industry_distribute": "IC by industry",
    "ic_market_cap_distribute": "IC by market cap",
    "weighted_factor_returns": "Factor-weighted returns",
    "quantile_factor_returns": "Quantile returns",
    "top_bottom_spread_returns": "Top-bottom spread",
    "quantile_turnover": "Quantile turnover",
}
"""Heading of each chart's section, by chart function."""

_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", sans-serif; margin: 0; color: #222;
       background: #f6f7f9; }
header { background: #1f3b57; color: #fff; padding: 18px 32px; }
header h1 { margin: 0 0 4px 0; font-size: 22px; }
header p { margin: 0; opacity: 0.8; font-size: 13px; }
main { padding: 16px 32px 48px 32px; }
section.tables { display: flex; flex-wrap: wrap; gap: 24px; }
section.tables > div { background: #fff; border: 1px solid #dde1e6; border-radius: 6px;
                       padding: 12px 18px; }
h2 { font-size: 16px; margin: 4px 0 10px 0; }
table { border-collapse: collapse; font-size: 13px; }
td, th { padding: 3px 12px 3px 0; text-align: left; vertical-align: top; }
th { font-weight: 600; color: #444; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
section.chart { background: #fff; border: 1px solid #dde1e6; border-radius: 6px;
                margin-top: 20px; padding: 12px 18px; overflow-x: auto; }
section.chart h2 { color: #555; font-weight: 500; font-size: 13px; }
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
    status.textContent = JSON.stringify(
      {expected: expected.length, rendered: rendered, errors: errors});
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


def _table(rows):
    cells = []
    for label, value in rows:
        text, is_number = _format_value(value)
        cells.append(
            '<tr><th scope="row">{}</th><td{}>{}</td></tr>'.format(
                html.escape(str(label)), ' class="number"' if is_number else "", html.escape(text)
            )
        )
    return "<table>{}</table>".format("".join(cells))


def _build_charts(result):
    from .analysis import plot

    charts = []
    for function_name, field, title in plot.CHARTS:
        draw = getattr(plot, function_name)
        value = getattr(result, field)
        chart = draw(value) if title is None else draw(value, title)
        charts.append((function_name, field, title, chart))
    return charts


def render_report(result, *, title, params):
    """The HTML text of the report of an analysis result.

    Parameters
    ----------
    result : vantrel.analysis.analysis.FactorAnalysisResult
        Or any object with the fields named in
        :data:`vantrel.analysis.plot.CHARTS` and ``ic_summary``.
    title : str
        Page title and heading.
    params : mapping
        Parameters of the run (name -> value), shown as a table in order.

    Returns
    -------
    str
        A complete HTML document.
    """
    from bokeh.core.templates import CSS_RESOURCES, JS_RESOURCES
    from bokeh.embed import components
    from bokeh.embed.bundle import bundle_for_objs_and_resources
    from bokeh.resources import INLINE

    charts = _build_charts(result)
    figures = [chart for _, _, _, chart in charts]
    # Inline only the parts of bokeh these charts use (not widgets, tables, ...).
    bundle = bundle_for_objs_and_resources(figures, INLINE)
    resources = CSS_RESOURCES.render(css_files=bundle.css_files, css_raw=bundle.css_raw) + JS_RESOURCES.render(
        js_files=bundle.js_files, js_raw=bundle.js_raw, hashes=bundle.hashes
    )
    # One document per chart: bokeh serialises separate small documents
    # about twice as fast as one document holding all fourteen roots.
    scripts, divs = [], []
    for figure in figures:
        chart_script, chart_div = components(figure)
        scripts.append(chart_script)
        divs.append(chart_div)
    script = "\n".join(scripts)
    root_ids = [chart.id for _, _, _, chart in charts]
    summary = result.ic_summary or {}
    summary_rows = [(IC_SUMMARY_LABELS.get(key, key), value) for key, value in summary.items()]
    generated = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    sections = []
    for number, ((function_name, field, chart_title, _), div) in enumerate(zip(charts, divs), 1):
        caption = "{}. {}".format(number, CHART_CAPTIONS.get(function_name, function_name.replace("_", " ")))
        sections.append(
            '<section class="chart" id="chart-{}"><h2>{}</h2>{}</section>'.format(
                html.escape(function_name), html.escape(caption), div
            )
        )
    return """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<script>{status_script}</script>
{resources}
<style>{style}</style>
</head>
<body>
<header><h1>{title}</h1><p>generated {generated}</p></header>
<main>
<section class="tables">
<div><h2>Run parameters</h2>{params_table}</div>
<div><h2>IC summary</h2>{summary_table}</div>
</section>
{charts}
<div id="{status_id}" hidden data-roots="{roots}"></div>
</main>
{script}
</body>
</html>
""".format(
        title=html.escape(str(title)),
        status_script=_STATUS_SCRIPT % {"status_id": RENDER_STATUS_ID},
        resources=resources,
        style=_STYLE,
        generated=html.escape(generated),
        params_table=_table(list(dict(params).items())),
        summary_table=_table(summary_rows),
        charts="\n".join(sections),
        status_id=RENDER_STATUS_ID,
        roots=html.escape(json.dumps(root_ids)),
        script=script,
    )


def write_report(result, path, *, title, params):
    """Write the HTML report of an analysis result to one self-contained file.

    Parameters
    ----------
    result : vantrel.analysis.analysis.FactorAnalysisResult
        The analysis result to show.
    path : str or os.PathLike
        The file to write; its directory must exist.  An existing file is
        replaced only once the whole page has been built.
    title : str
        Page title and heading.
    params : mapping
        Parameters of the run (name -> value), shown as a table.

    Returns
    -------
    pathlib.Path
        The absolute path of the written file.
    """
    import pathlib

    target = pathlib.Path(os.fspath(path)).absolute()
    if not target.parent.is_dir():
        raise FileNotFoundError("cannot write the report: no directory {}".format(target.parent))
    text = render_report(result, title=title, params=params)
    partial = target.with_name(target.name + ".partial")
    partial.write_text(text, encoding="utf-8")
    os.replace(partial, target)
    return target
