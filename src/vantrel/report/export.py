"""Every table of analysis results as CSV and Parquet files, plus ``summary.json``.

:func:`export` writes, into one directory, one table per kind of result,
each twice (``NAME.csv`` and ``NAME.parquet``, the same rows), in long
form: one row per observation, with the factor and the holding period as
columns, so the tables of several factors and periods stack in one file.

=====================  ==========================================================
table                  columns
=====================  ==========================================================
``ic``                 factor, period, date, ic
``ic_decay``           factor, period, lag, holding_periods, ic, dates  (the IC
                       against returns over 1, 2, ... holding periods:
                       ``holding_periods`` = lag + 1 periods from the sampled
                       date, lag 0 its own period; ``dates``: the sampled
                       dates the mean IC averages)
``quantile_returns``   factor, period, date, group, group_name, return
``quantile_turnover``  factor, period, date, group, group_name, turnover
``weighted_returns``   factor, period, date, return  (factor-weighted long-short)
``industry_ic``        factor, period, date, industry, ic
``market_cap_ic``      factor, period, date, bucket, ic
``industry_factor``    factor, period, date, industry, median  (median raw value)
``market_cap_factor``  factor, period, date, bucket, median
``autocorrelation``    factor, period, lag, correlation  (lag in sampled dates)
``factor_values``      factor, period, date, stock, value  (the sampled raw values;
                       stock-dates without a value are left out)
``quantile_statistics`` factor, period, group, group_name, min, max, mean, std,
                       count  (the raw values of all the group's stock-dates)
``quantile_summary``   factor, period, group, group_name, mean, std_error, t,
                       annualised, dates, min, q1, median, q3, max, turnover
                       (the group's mean return per period over the sampled
                       dates, the standard error of that mean, mean / std_error,
                       the quartiles of its per-date returns, its mean turnover)
``industry_quantile_returns``  factor, period, industry, group, group_name, return
                       (mean over the sampled dates of the mean return of the
                       group's stocks in the industry)
``spread``             factor, period, date, spread, std_error  (first group
                       minus last, and the standard error of that difference)
``rank_autocorrelation`` factor, period, date, correlation  (the factor's ranks
                       against the previous sampled date's)
``ic_normal_quantiles`` factor, period, normal, ic, fit  (the sorted ICs against
                       the standard normal's quantiles at i / (n + 1))
=====================  ==========================================================

The tear-sheet tables (the last six) come from
:func:`vantrel.report.measures.tear_sheet`; ``quantile_statistics``,
``industry_quantile_returns`` and ``rank_autocorrelation`` need each stock's
group (``sheets`` computed with the groups) and hold no rows without them.

``date`` is the sampled date (ISO text in CSV, a date in Parquet); ``group``
is the analysis' label (q0 holds the end held long) and ``group_name`` the
group by the values it holds ("Q1 lowest" ... "Qn highest"); returns and
turnover are fractions (0.01 is one per cent).  Returns are those of the
results given: relative ones when they were made relative.

``summary.json`` holds ``{"direction": "long high" | "long low",
"basis": null | text, "factors": {name: {period: figures}}}`` with the
figures of :func:`vantrel.report.measures.period_summary` (NaN written as
null), ``quantiles``: group_name -> {"mean", "annualised"}, and, where the
tear sheet has them, ``alpha``, ``alpha_annualised``, ``beta``,
``alpha_beta_dates`` and ``alpha_beta_against`` of the factor-weighted
long-short against the market; with several factors also
``"factor_correlations"``: one entry per pair,
``{"factors": [first, second], "rank_correlation", "dates",
"shared_dates", "reason"}`` (:func:`vantrel.report.measures.factor_correlations`:
the mean cross-sectional rank correlation over the trading days both
factors hold, and why there is none when ``rank_correlation`` is null).

Each file is written whole through a fresh file renamed over the old one.
"""

import io
import json
import math

import numpy as np
import pandas as pd

from ..analysis.groups import group_name
from . import measures
from ._files import make_directory, write_atomically

__all__ = ["export", "tables", "summary_figures", "TABLES"]

TABLES = ("ic", "ic_decay", "quantile_returns", "quantile_turnover", "weighted_returns", "industry_ic",
          "market_cap_ic", "industry_factor", "market_cap_factor", "autocorrelation", "factor_values",
          "quantile_statistics", "quantile_summary", "industry_quantile_returns", "spread", "rank_autocorrelation",
          "ic_normal_quantiles")
"""Names of the exported tables, in the order they are written."""


def _dates(values):
    return pd.DatetimeIndex(pd.to_datetime(pd.Index(values)))


def _series_rows(series, value_name):
    return pd.DataFrame({"date": _dates(series.index), value_name: series.to_numpy(dtype=float)})


def _label_date_rows(table, label_name, value_name):
    """A label x date table as rows (date, label, value), NaN cells left out."""
    if table.size == 0:
        return pd.DataFrame({"date": pd.DatetimeIndex([]), label_name: pd.Series([], dtype=object),
                             value_name: pd.Series([], dtype=float)})
    values = table.to_numpy(dtype=float)
    rows, columns = np.nonzero(np.isfinite(values))
    return pd.DataFrame({
        "date": _dates(table.columns)[columns],
        label_name: pd.Index(table.index).astype(str)[rows],
        value_name: values[rows, columns],
    }).sort_values(["date", label_name], kind="stable").reset_index(drop=True)


def _grouped(table, value_name, ascending):
    rows = _label_date_rows(table, "group", value_name)
    count = len(table.index)
    rows.insert(2, "group_name", [group_name(label, count, ascending) for label in rows["group"]])
    return rows


def _tables_of(result, ascending):
    """Name -> DataFrame (without factor and period) of one result."""
    decay = result.ic_decay
    lags = pd.Index(decay.index).astype(int)
    decay = pd.DataFrame({"lag": lags, "holding_periods": lags + 1, "ic": decay.to_numpy(dtype=float),
                          "dates": measures.horizon_dates(result).to_numpy()})
    correlation = np.asarray(result.factor_correlation, dtype=float)
    values = result.factor_value
    matrix = values.to_numpy(dtype=float)
    rows, columns = np.nonzero(np.isfinite(matrix))
    return {
        "ic": _series_rows(result.ic_series, "ic"),
        "ic_decay": decay.sort_values("lag").reset_index(drop=True),
        "quantile_returns": _grouped(result.quantile_factor_returns, "return", ascending),
        "quantile_turnover": _grouped(result.quantile_turnover, "turnover", ascending),
        "weighted_returns": _series_rows(result.weighted_factor_returns, "return"),
        "industry_ic": _label_date_rows(result.ic_industrial_distribution, "industry", "ic"),
        "market_cap_ic": _label_date_rows(result.ic_market_value_distribution, "bucket", "ic"),
        "industry_factor": _label_date_rows(result.factor_industrial_distribution, "industry", "median"),
        "market_cap_factor": _label_date_rows(result.factor_market_value_distribution, "bucket", "median"),
        "autocorrelation": pd.DataFrame({"lag": np.arange(correlation.size), "correlation": correlation}),
        "factor_values": pd.DataFrame({"date": _dates(values.index)[rows],
                                       "stock": pd.Index(values.columns).astype(str)[columns],
                                       "value": matrix[rows, columns]}),
    }


def _by_group(table, ascending, count):
    """A table indexed by quantile label as rows with ``group`` and ``group_name`` first."""
    rows = table.reset_index().rename(columns={table.index.name or "index": "group"})
    rows.insert(1, "group_name", [group_name(label, count, ascending) for label in rows["group"]])
    return rows


def _sheet_tables(sheet, ascending):
    """Name -> DataFrame (without factor and period) of one tear sheet."""
    count = len(sheet.quantile_returns.index)
    summary = sheet.quantile_returns.copy()
    with np.errstate(invalid="ignore", divide="ignore"):
        summary.insert(2, "t", summary["mean"] / summary["std_error"])
    distribution = sheet.quantile_return_distribution.drop(columns="dates")
    summary = summary.join(distribution).join(sheet.quantile_mean_turnover["mean"].rename("turnover"))
    statistics = sheet.quantile_statistics
    if statistics is None:
        statistics = pd.DataFrame({key: pd.Series([], dtype=float) for key in ("min", "max", "mean", "std")})
        statistics["count"] = pd.Series([], dtype=np.int64)
        statistics.index = pd.Index([], dtype=object, name="group")
    industry = sheet.industry_quantile_returns
    if industry is None:
        industry = pd.DataFrame(index=pd.Index([], dtype=object), columns=sheet.quantile_returns.index, dtype=float)
    cells = industry.to_numpy(dtype=float)
    rows, columns = np.nonzero(np.isfinite(cells))
    labels = pd.Index(industry.columns).astype(str)[columns]
    industry_rows = pd.DataFrame({"industry": pd.Index(industry.index).astype(str)[rows], "group": labels,
                                  "group_name": [group_name(label, count, ascending) for label in labels],
                                  "return": cells[rows, columns]})
    autocorrelation = sheet.rank_autocorrelation
    if autocorrelation is None:
        autocorrelation = pd.Series([], index=pd.DatetimeIndex([]), dtype=float)
    spread = sheet.spread
    return {
        "quantile_statistics": _by_group(statistics, ascending, count),
        "quantile_summary": _by_group(summary, ascending, count),
        "industry_quantile_returns": industry_rows,
        "spread": pd.DataFrame({"date": _dates(spread.index), "spread": spread["spread"].to_numpy(dtype=float),
                                "std_error": spread["std_error"].to_numpy(dtype=float)}),
        "rank_autocorrelation": _series_rows(autocorrelation, "correlation"),
        "ic_normal_quantiles": sheet.ic_normal_quantiles.reset_index(drop=True),
    }


def _json_ready(value):
    if isinstance(value, dict):
        return {str(key): _json_ready(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_ready(item) for item in value]
    if isinstance(value, (float, np.floating)):
        return None if math.isnan(value) or math.isinf(value) else float(value)
    if isinstance(value, np.integer):
        return int(value)
    return value


def tables(results, *, period=None, ascending=True, name="factor", sheets=None):
    """Every table of analysis results in long form, by name (:data:`TABLES`).

    Parameters are those of :func:`export`.

    Returns
    -------
    dict
        Table name -> DataFrame with the columns of the module documentation,
        the factors and periods stacked.
    """
    studies = measures.as_studies(results, period, name)
    ascending = bool(ascending)
    sheets = measures.tear_sheets(studies, sheets)
    parts = {table: [] for table in TABLES}
    for factor, by_period in studies.items():
        for holding, result in by_period.items():
            sheet = sheets[factor][holding]
            for table, frame in {**_tables_of(result, ascending), **_sheet_tables(sheet, ascending)}.items():
                frame.insert(0, "period", np.full(len(frame), holding, dtype=np.int64))
                frame.insert(0, "factor", pd.Series([factor] * len(frame), dtype=object))
                parts[table].append(frame)
    return {table: pd.concat(frames, ignore_index=True) for table, frames in parts.items()}


def summary_figures(results, *, period=None, ascending=True, name="factor", sheets=None):
    """The figures of ``summary.json``: factor -> (period text -> figures).

    Parameters are those of :func:`export`.

    Returns
    -------
    dict
        The figures of :func:`vantrel.report.measures.period_summary` with the
        names of the long and short groups, ``quantiles`` (group name ->
        {"mean", "annualised"}) and, where the tear sheet has them, alpha and
        beta.
    """
    studies = measures.as_studies(results, period, name)
    ascending = bool(ascending)
    sheets = measures.tear_sheets(studies, sheets)
    summary = {}
    for factor, by_period in studies.items():
        summary[factor] = {}
        for holding, result in by_period.items():
            sheet = sheets[factor][holding]
            figures = measures.period_summary(result, holding)
            quantiles = measures.quantile_table(result, holding)
            count = len(quantiles.index)
            figures["long_group_name"] = group_name(figures["long_group"], count, ascending)
            figures["short_group_name"] = group_name(figures["short_group"], count, ascending)
            figures["quantiles"] = {group_name(label, count, ascending): {"mean": row["mean"],
                                                                          "annualised": row["annualised"]}
                                    for label, row in quantiles.iterrows()}
            if sheet.alpha_beta is not None:
                figures.update({"alpha": sheet.alpha_beta["alpha"],
                                "alpha_annualised": sheet.alpha_beta["alpha_annualised"],
                                "beta": sheet.alpha_beta["beta"], "alpha_beta_dates": sheet.alpha_beta["dates"],
                                "alpha_beta_against": sheet.alpha_beta["against"]})
            summary[factor][str(holding)] = figures
    return summary


def export(results, directory, *, period=None, ascending=True, basis=None, name="factor", correlations=None,
           sheets=None):
    """Write every table of analysis results as CSV and Parquet, and ``summary.json``.

    Parameters
    ----------
    results : FactorAnalysisResult or mapping
        One result (with ``period``), a mapping holding period -> result, or
        factor name -> (holding period -> result).
    directory : str or os.PathLike
        Created if missing (its parent must exist).
    period : int, optional
        Holding period of a single result.
    ascending : bool, optional
        The ``ascending`` the analyses ran with (default True, the
        analysis' own default).
    basis : str, optional
        What relative returns are measured against, recorded in the summary.
    name : str, optional
        Factor name of a single result or of a mapping by period.
    correlations : list of dict, optional
        The factors' rank correlations
        (:func:`vantrel.report.measures.factor_correlations` of the
        evaluated tables); by default computed from the sampled values.
    sheets : mapping, optional
        ``{factor: {period: TearSheet}}`` of the results (as
        :func:`vantrel.report.render_report` takes them); missing ones are
        computed from their results alone.

    Returns
    -------
    list of pathlib.Path
        The files written, the tables of :data:`TABLES` (CSV then Parquet)
        and ``summary.json``.
    """
    studies = measures.as_studies(results, period, name)
    target = make_directory(directory, "the exports")
    ascending = bool(ascending)
    sheets = measures.tear_sheets(studies, sheets)
    parts = tables(studies, ascending=ascending, sheets=sheets)
    summary = summary_figures(studies, ascending=ascending, sheets=sheets)
    written = []
    for table, frame in parts.items():
        csv = io.StringIO()
        frame.to_csv(csv, index=False, date_format="%Y-%m-%d")
        written.append(write_atomically(target / (table + ".csv"), csv.getvalue().encode("utf-8")))
        written.append(write_atomically(target / (table + ".parquet"), _parquet_bytes(frame)))
    if correlations is None:
        correlations = measures.sampled_correlations(studies)
    document = {"direction": "long low" if ascending else "long high", "basis": basis,
                "factors": _json_ready(summary), "factor_correlations": _json_ready(list(correlations))}
    text = json.dumps(document, indent=2, ensure_ascii=False, allow_nan=False) + "\n"
    written.append(write_atomically(target / "summary.json", text.encode("utf-8")))
    return written


def _parquet_bytes(frame):
    """A table as the bytes of a Parquet file, written into pyarrow's own buffer (never a Python file object)."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    sink = pa.BufferOutputStream()
    pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), sink)
    return sink.getvalue().to_pybytes()
