"""Reports of factor analyses: the HTML page, exports, and summaries for Python.

* :func:`write_report` / :func:`render_report`: one self-contained HTML page
  of one or several factors at one or several holding periods;
* :func:`export`: every table of the results as CSV and Parquet, plus
  ``summary.json``;
* :func:`summary_text` and :func:`summary_html`: the summary figures as a
  short text and as an HTML fragment for notebooks;
* :mod:`.measures`: the summary figures themselves; :mod:`.relative`:
  returns in excess of a benchmark or of the universe mean.

Results are passed as one ``FactorAnalysisResult`` (with its holding
period), as a mapping period -> result, or as factor name -> (period ->
result).  ``ascending`` is the value the analyses ran with, which says the
end held long; it defaults to the analysis' own default (True).
"""

from ..analysis.groups import group_name
from . import measures, relative
from .export import TABLES, export
from .page import RENDER_STATUS_ID, render_report, summary_html, write_report

__all__ = ["write_report", "render_report", "export", "summary_text", "summary_html", "measures", "relative",
           "TABLES", "RENDER_STATUS_ID"]


def summary_text(results, *, period=None, ascending=True, basis=None, name="factor"):
    """A short readable summary of analysis results.

    Parameters are those of :func:`export`.

    Returns
    -------
    str
        For each factor and period: the IC figures, the spread, the
        long-short portfolio, turnover and coverage, one line each.

    Examples
    --------
    >>> print(summary_text(result, period=5, ascending=False))  # doctest: +SKIP
    factor, period 5, long high (Q5 highest − Q1 lowest)
      IC     mean 0.0224  std 0.0795  IR 0.2817  t 2.79 (p 0.0063)  positive 58.16%
      ...
    """
    fmt = measures.format_figure
    studies = measures.as_studies(results, period, name)
    direction = "long low" if ascending else "long high"
    lines = []
    for factor, by_period in studies.items():
        for holding, result in by_period.items():
            s = measures.period_summary(result, holding)
            count = len(result.quantile_factor_returns.index)
            long_name = group_name(s["long_group"], count, bool(ascending))
            short_name = group_name(s["short_group"], count, bool(ascending))
            lines.append("{}, period {}, {} ({} − {}){}".format(
                factor, holding, direction, long_name, short_name,
                ", returns in excess of {}".format(basis) if basis else ""))
            lines.append("  IC          mean {}  std {}  IR {}  t {} (p {})  positive {}".format(
                fmt(s["ic_mean"], "decimal"), fmt(s["ic_std"], "decimal"), fmt(s["ic_ir"], "decimal"),
                fmt(s["ic_t_stat"], "ratio"), fmt(s["ic_p_value"], "p"), fmt(s["ic_positive_share"], "percent")))
            lines.append("  spread      {} per period  t {}  annualised {}".format(
                fmt(s["spread_mean"], "percent"), fmt(s["spread_t_stat"], "ratio"),
                fmt(s["spread_annualised"], "percent")))
            lines.append("  long-short  annualised {}  Sharpe {}  max drawdown {}".format(
                fmt(s["long_short_annualised"], "percent"), fmt(s["long_short_sharpe"], "ratio"),
                fmt(s["long_short_max_drawdown"], "percent")))
            lines.append("  turnover    long {}  short {}".format(
                fmt(s["long_turnover"], "percent"), fmt(s["short_turnover"], "percent")))
            lines.append("  coverage    {} stocks per date (fewest {}), {} sampled dates, {} without an IC".format(
                fmt(s["stocks_mean"], "ratio"), fmt(s["stocks_min"], "count"), fmt(s["sampled_dates"], "count"),
                fmt(s["dates_without_ic"], "count")))
    return "\n".join(lines)
