"""The summary figures of an analysis result, computed from its fields.

Every figure is derived from the result record alone (plus the holding
period and the direction the analysis ran with), so the report, the
exports and the text summary show the same numbers.

Conventions, for a holding period of ``period`` trading days:

* a per-period figure is the mean over the sampled dates of the return of
  one holding period (sampled dates are ``period`` trading days apart, so
  the periods do not overlap);
* annualised: ``(1 + mean per-period return) ** (252 / period) - 1``;
* Sharpe ratio: ``mean / std * sqrt(252 / period)`` of the per-period
  returns (sample standard deviation, no risk-free rate);
* maximum drawdown: the largest fall of the compounded wealth
  ``prod(1 + r)`` from its running peak, the start (wealth 1) included;
* t statistics: ``mean / (std / sqrt(n))`` over the dates with a value,
  with the two-sided p-value of Student's t with ``n - 1`` degrees of
  freedom (``scipy.stats.ttest_1samp``); dates without a value are left out
  rather than turning the statistic into NaN.

The first quantile group (``q0``) holds the end the analysis is long:
the lowest values when it ran with ``ascending=True``, the highest with
``ascending=False``.  The spread is that group minus the last one.
"""

import math
from typing import NamedTuple, Optional

import numpy as np
import pandas as pd

from ..analysis.groups import group_name, group_order

__all__ = ["TRADING_DAYS_PER_YEAR", "period_summary", "quantile_table", "annualise",
           "max_drawdown", "t_test", "group_order", "group_name", "long_short_groups", "rank_correlation",
           "SUMMARY_FIGURES", "format_figure", "as_studies", "MISSING_IC_REASONS", "missing_ic_reasons",
           "describe_missing_ic", "TearSheet", "tear_sheet", "tear_sheets", "GROUP_ARRAYS", "alpha_beta",
           "ic_normal_quantiles"]

TRADING_DAYS_PER_YEAR = 252


def annualise(per_period, period):
    """A mean return per holding period compounded over a year."""
    return (1.0 + per_period) ** (TRADING_DAYS_PER_YEAR / period) - 1.0


def max_drawdown(returns):
    """Largest fall of the compounded wealth from its running peak (a value <= 0).

    NaN returns count as no change; an empty series has no drawdown (0).
    """
    values = np.nan_to_num(np.asarray(returns, dtype=float), nan=0.0)
    wealth = np.concatenate(([1.0], np.cumprod(1.0 + values)))
    return float(np.min(wealth / np.maximum.accumulate(wealth) - 1.0))


def t_test(values):
    """(mean, t statistic, two-sided p-value, count) over the finite values."""
    from scipy import stats

    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    if values.size < 2:
        return (float(values.mean()) if values.size else math.nan), math.nan, math.nan, int(values.size)
    if np.all(values == values[0]):
        return float(values[0]), math.nan, math.nan, int(values.size)
    test = stats.ttest_1samp(values, 0.0)
    return float(values.mean()), float(test.statistic), float(test.pvalue), int(values.size)


def long_short_groups(labels):
    """(long group, short group): the first and the last quantile label."""
    order = group_order(labels)
    if len(order) < 2:
        raise ValueError("a spread needs two quantile groups, got {!r}".format(order))
    return order[0], order[-1]


def _sharpe(values, period):
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    if values.size < 2:
        return math.nan
    std = values.std(ddof=1)
    if std == 0:
        return math.nan
    return float(values.mean() / std * math.sqrt(TRADING_DAYS_PER_YEAR / period))


def _mean(values):
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    return float(values.mean()) if values.size else math.nan


def quantile_table(result, period):
    """Mean return per quantile group, per period and annualised.

    Returns
    -------
    pandas.DataFrame
        One row per group label in number order, columns ``mean`` and
        ``annualised``.
    """
    returns = result.quantile_factor_returns
    order = group_order(returns.index)
    means = [_mean(returns.loc[label].to_numpy(dtype=float)) for label in order]
    return pd.DataFrame({"mean": means, "annualised": [annualise(m, period) for m in means]},
                        index=pd.Index(order, name="group"))


MISSING_IC_REASONS = (
    ("few", "fewer than two stocks with a value"),
    ("constant", "constant values"),
    ("other", "a NaN among the values or returns"),
)
"""Why a sampled date has no IC, as read from its raw values: (key, words)."""


def missing_ic_reasons(result):
    """How many sampled dates have no IC, by reason.

    Returns
    -------
    dict
        Key of :data:`MISSING_IC_REASONS` -> number of dates whose IC is
        NaN for that reason: fewer than two stocks with a raw value, all raw
        values equal, or otherwise (values or returns missing or without
        spread after the stock filters and winsorizing).
    """
    ic = result.ic_series
    table = result.factor_value
    reasons = {key: 0 for key, _ in MISSING_IC_REASONS}
    for date in ic.index[ic.isna().to_numpy()]:
        row = table.loc[date].to_numpy(dtype=float) if date in table.index else np.zeros(0)
        row = row[np.isfinite(row)]
        if row.size < 2:
            reasons["few"] += 1
        elif np.all(row == row[0]):
            reasons["constant"] += 1
        else:
            reasons["other"] += 1
    return reasons


def describe_missing_ic(result):
    """The sampled dates without an IC and why, in words; empty when every date has one."""
    reasons = missing_ic_reasons(result)
    missing = sum(reasons.values())
    if not missing:
        return ""
    why = ", ".join("{} {}".format(reasons[key], words) for key, words in MISSING_IC_REASONS if reasons[key])
    return "no IC on {} of {} sampled dates: {}".format(missing, len(result.ic_series), why)


def period_summary(result, period):
    """The summary figures of one analysis result.

    Parameters
    ----------
    result : vantrel.analysis.analysis.FactorAnalysisResult
        An analysis at one holding period.
    period : int
        Its holding period in trading days.

    Returns
    -------
    dict
        Flat, JSON-ready: ``ic_mean``, ``ic_std``, ``ic_ir``, ``ic_t_stat``,
        ``ic_p_value``, ``ic_positive_share`` (share of dates with an IC
        whose IC is above 0), ``ic_dates``, ``ic_skew`` and ``ic_kurtosis``
        (the analysis' own, NaN when it has none); ``spread_mean``,
        ``spread_t_stat``, ``spread_p_value``, ``spread_annualised``;
        ``long_short_mean``, ``long_short_annualised``,
        ``long_short_sharpe``, ``long_short_max_drawdown``;
        ``long_turnover``, ``short_turnover`` (mean share of new members
        of the first and last groups); ``stocks_mean``, ``stocks_min``
        (stocks with a value per sampled date), ``sampled_dates``,
        ``dates_without_ic`` and, by reason (:data:`MISSING_IC_REASONS`),
        ``dates_without_ic_few``, ``dates_without_ic_constant``,
        ``dates_without_ic_other``; ``period``, ``long_group``,
        ``short_group``.
    """
    ic = result.ic_series.to_numpy(dtype=float)
    ic_summary = result.ic_summary or {}
    ic_mean, ic_t, ic_p, ic_count = t_test(ic)
    finite_ic = ic[np.isfinite(ic)]
    ic_std = float(finite_ic.std(ddof=1)) if finite_ic.size > 1 else math.nan
    returns = result.quantile_factor_returns
    if len(returns.index) >= 2:
        long_group, short_group = long_short_groups(returns.index)
        spread = (returns.loc[long_group] - returns.loc[short_group]).to_numpy(dtype=float)
    else:  # a single group has no spread
        long_group = short_group = group_order(returns.index)[0] if len(returns.index) else None
        spread = np.zeros(0)
    spread_mean, spread_t, spread_p, _ = t_test(spread)
    weighted = result.weighted_factor_returns.to_numpy(dtype=float)
    long_short_mean = _mean(weighted)
    turnover = result.quantile_turnover
    counts = result.factor_value.count(axis=1).to_numpy(dtype=float)
    reasons = missing_ic_reasons(result)
    return {
        "period": int(period),
        "ic_mean": ic_mean,
        "ic_std": ic_std,
        "ic_ir": ic_mean / ic_std if ic_std and np.isfinite(ic_std) else math.nan,
        "ic_t_stat": ic_t,
        "ic_p_value": ic_p,
        "ic_positive_share": float((finite_ic > 0).mean()) if finite_ic.size else math.nan,
        "ic_dates": ic_count,
        "ic_skew": _float(ic_summary.get("skew")),
        "ic_kurtosis": _float(ic_summary.get("kurtosis")),
        "long_group": long_group,
        "short_group": short_group,
        "spread_mean": spread_mean,
        "spread_t_stat": spread_t,
        "spread_p_value": spread_p,
        "spread_annualised": annualise(spread_mean, period),
        "long_short_mean": long_short_mean,
        "long_short_annualised": annualise(long_short_mean, period),
        "long_short_sharpe": _sharpe(weighted, period),
        "long_short_max_drawdown": max_drawdown(weighted),
        "long_turnover": _row_mean(turnover, long_group),
        "short_turnover": _row_mean(turnover, short_group),
        "stocks_mean": float(counts.mean()) if counts.size else math.nan,
        "stocks_min": int(counts.min()) if counts.size else 0,
        "sampled_dates": int(len(result.ic_series)),
        "dates_without_ic": sum(reasons.values()),
        **{"dates_without_ic_" + key: count for key, count in reasons.items()},
    }


def _float(value):
    return math.nan if value is None else float(value)


def _row_mean(table, label):
    if label not in table.index:
        return math.nan
    return _mean(table.loc[label].to_numpy(dtype=float))


def rank_correlation(first, second):
    """Mean cross-sectional rank (Spearman) correlation of two factor tables.

    Parameters
    ----------
    first, second : pandas.DataFrame
        Factor values, dates x stock codes.

    Returns
    -------
    tuple of (float, int)
        The mean over the dates both tables hold of the Spearman
        correlation between the two cross-sections (stocks with a value in
        both; dates with fewer than three such stocks or no spread are left
        out), and the number of dates averaged.
    """
    dates = first.index.intersection(second.index)
    stocks = first.columns.intersection(second.columns)
    a = first.loc[dates, stocks].to_numpy(dtype=float)
    b = second.loc[dates, stocks].to_numpy(dtype=float)
    both = np.isfinite(a) & np.isfinite(b)
    correlations = []
    for row in range(len(dates)):
        keep = both[row]
        if keep.sum() < 3:
            continue
        x = pd.Series(a[row, keep]).rank().to_numpy()
        y = pd.Series(b[row, keep]).rank().to_numpy()
        if x.std() == 0 or y.std() == 0:
            continue
        correlations.append(float(np.corrcoef(x, y)[0, 1]))
    return (float(np.mean(correlations)) if correlations else math.nan), len(correlations)


def horizon_dates(result):
    """The number of sampled dates behind each mean of ``result.ic_decay``.

    Lag r (the return over r + 1 holding periods) is averaged over the
    dates with an IC that lie at least r periods before the last sampled
    date; lag 0 over every date with an IC.

    Returns
    -------
    pandas.Series
        Indexed as ``result.ic_decay`` (lag -> count, int).
    """
    has_ic = result.ic_series.notna().to_numpy()
    lags = pd.Index(result.ic_decay.index).astype(int)
    counts = [int(has_ic[:len(has_ic) - lag].sum()) for lag in lags]
    return pd.Series(counts, index=result.ic_decay.index, dtype=np.int64)


def factor_correlations(tables):
    """Mean cross-sectional rank correlation of every pair of factors, on the trading days both hold.

    Parameters
    ----------
    tables : mapping
        Factor name -> factor values (trading dates x stock codes): the
        evaluated tables, so that two factors whose ranges were trimmed
        differently meet on every trading day they share, not only on the
        sampled dates that happen to coincide.

    Returns
    -------
    list of dict
        One per pair, in the order of ``tables`` (first before second):
        ``{"factors": [first, second], "rank_correlation": mean or NaN,
        "dates": days averaged, "shared_dates": trading days both tables
        hold, "reason": None or why there is no correlation}``.
    """
    names = list(tables)
    pairs = []
    for i, first in enumerate(names):
        for second in names[i + 1:]:
            a, b = tables[first], tables[second]
            shared = a.index.intersection(b.index)
            value, count = rank_correlation(a, b)
            pairs.append({"factors": [first, second], "rank_correlation": value, "dates": count,
                          "shared_dates": len(shared),
                          "reason": None if count else _no_correlation_reason(a, b, shared)})
    return pairs


def sampled_correlations(studies):
    """:func:`factor_correlations` of the studies' sampled values (shortest shared period), [] for one factor.

    What the page and the export show when they are not given the
    evaluated tables: the sampled dates of two factors may not meet.
    """
    names = list(studies)
    periods = [period for period in next(iter(studies.values()), {}) if all(period in s for s in studies.values())]
    if len(names) < 2 or not periods:
        return []
    return factor_correlations({name: studies[name][min(periods)].factor_value for name in names})


def _no_correlation_reason(first, second, shared):
    """Why :func:`rank_correlation` of two tables averaged no date."""
    if len(shared) == 0:
        return "the factors share no trading day ({} to {} and {} to {})".format(
            first.index[0].date(), first.index[-1].date(), second.index[0].date(), second.index[-1].date()) \
            if len(first.index) and len(second.index) else "a factor has no dates"
    stocks = first.columns.intersection(second.columns)
    if len(stocks) == 0:
        return "the factors share no stock"
    both = (np.isfinite(first.loc[shared, stocks].to_numpy(dtype=float))
            & np.isfinite(second.loc[shared, stocks].to_numpy(dtype=float)))
    if (both.sum(axis=1) < 3).all():
        return "no shared trading day has three stocks with values of both"
    return "a factor's values are constant on every shared trading day"


SUMMARY_FIGURES = (
    ("ic_mean", "IC mean", "decimal"),
    ("ic_std", "IC standard deviation", "decimal"),
    ("ic_ir", "IR (IC mean / std)", "decimal"),
    ("ic_t_stat", "IC t statistic", "ratio"),
    ("ic_p_value", "IC p-value", "p"),
    ("ic_positive_share", "share of dates with IC > 0", "percent"),
    ("ic_skew", "IC skewness", "ratio"),
    ("ic_kurtosis", "IC excess kurtosis", "ratio"),
    ("spread_mean", "spread, mean per period", "percent"),
    ("spread_t_stat", "spread t statistic", "ratio"),
    ("spread_annualised", "spread, annualised", "percent"),
    ("long_short_mean", "long-short, mean per period", "percent"),
    ("long_short_annualised", "long-short, annualised", "percent"),
    ("long_short_sharpe", "long-short Sharpe ratio (annualised)", "ratio"),
    ("long_short_max_drawdown", "long-short maximum drawdown", "percent"),
    ("long_turnover", "turnover of the long group", "percent"),
    ("short_turnover", "turnover of the short group", "percent"),
    ("stocks_mean", "stocks with a value, mean per date", "ratio"),
    ("stocks_min", "stocks with a value, fewest on a date", "count"),
    ("sampled_dates", "sampled dates", "count"),
    ("dates_without_ic", "sampled dates without an IC", "count"),
    *(("dates_without_ic_" + key, "… " + words, "count") for key, words in MISSING_IC_REASONS),
)
"""The rows of the summary: (key of :func:`period_summary`, label, kind).

The kind says how a value reads: ``decimal`` (4 places), ``ratio`` (2
places), ``percent``, ``p`` (a p-value) or ``count``."""


def format_figure(value, kind):
    """Text of one summary figure."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "–"
    if kind == "count":
        return "{:,}".format(int(value))
    if kind == "percent":
        return "{:.2%}".format(value)
    if kind == "p":
        return "{:.2e}".format(value) if value < 1e-4 else "{:.4f}".format(value)
    if kind == "ratio":
        return "{:.2f}".format(value)
    return "{:.4f}".format(value)


def as_studies(results, period=None, name="factor"):
    """Analysis results arranged as ``{factor name: {period: result}}``.

    Parameters
    ----------
    results : FactorAnalysisResult or mapping
        One result (then ``period`` is required), a mapping period ->
        result of one factor, or a mapping factor name -> (period ->
        result).
    period : int, optional
        Holding period of a single result.
    name : str, optional
        Factor name of a single result or of a mapping by period.

    Returns
    -------
    dict
        Factor name -> dict of period (int) -> result, in the given order.
    """
    if hasattr(results, "quantile_factor_returns"):
        if period is None:
            raise TypeError("the holding period of the result is needed: pass period=")
        return {str(name): {_period(period): results}}
    if not isinstance(results, dict) and not hasattr(results, "items"):
        raise TypeError("expected an analysis result or a mapping of them, got {}".format(
            type(results).__name__))
    items = list(results.items())
    if not items:
        raise ValueError("no analysis result given")
    if all(hasattr(value, "quantile_factor_returns") for _, value in items):
        return {str(name): {_period(key): value for key, value in items}}
    studies = {}
    for factor, by_period in items:
        if not hasattr(by_period, "items") or not all(
                hasattr(value, "quantile_factor_returns") for value in by_period.values()):
            raise TypeError("results of factor {!r} must map periods to analysis results".format(factor))
        if not by_period:
            raise ValueError("no analysis result given for factor {!r}".format(factor))
        studies[str(factor)] = {_period(key): value for key, value in by_period.items()}
    return studies


def _period(value):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError("a holding period is a positive number of trading days, got {!r}".format(value))
    return int(value)


# ---------------------------------------------------------------------------
# The tear sheet: what a researcher reads beside the summary.


class TearSheet(NamedTuple):
    """The measures of one analysis result that the summary does not hold.

    Every table has one row per quantile label in number order (q0 first;
    :func:`vantrel.analysis.groups.group_name` names them by the values
    they hold).  A field is None where its inputs were not given: the
    per-stock measures need the groups of
    :func:`vantrel.analysis.membership.factor_analysis_with_groups`, alpha
    and beta a market (the kept stocks' mean return is one of the groups).
    """

    quantile_statistics: Optional[pd.DataFrame]
    """Raw factor values of each group over all its (sampled date, stock)
    cells: ``min``, ``max``, ``mean``, ``std`` (ddof 1), ``count``."""
    quantile_returns: pd.DataFrame
    """Return of each group per holding period: ``mean`` over the sampled
    dates of the group's mean return, ``std_error`` (the sample standard
    deviation of those per-date means over the square root of their count),
    ``annualised``, ``dates``."""
    quantile_return_distribution: pd.DataFrame
    """The group's per-date mean returns: ``min``, ``q1``, ``median``,
    ``q3``, ``max`` (quartiles by linear interpolation), ``dates``."""
    alpha_beta: Optional[dict]
    """The factor-weighted long-short against the market (ordinary least
    squares over the dates with both returns): ``alpha`` per period,
    ``alpha_annualised``, ``beta``, ``dates``, ``against``."""
    ic_normal_quantiles: pd.DataFrame
    """The finite ICs sorted (``ic``) beside the standard normal quantiles at
    the same plotting positions i / (n + 1) (``normal``), and the normal the
    ICs would follow: ``fit`` = mean + std (ddof 1) x ``normal``."""
    industry_quantile_returns: Optional[pd.DataFrame]
    """Industry (rows) x quantile label (columns): the mean over the sampled
    dates of the mean return of the group's stocks in the industry."""
    quantile_mean_turnover: pd.DataFrame
    """Every group's mean turnover (share of new members) over the sampled
    dates from the second on: ``mean``, ``dates``."""
    rank_autocorrelation: Optional[pd.Series]
    """Sampled date (from the second) -> the correlation of the factor's
    ranks on that date with those of the previous sampled date: each date's
    raw values ranked among the stocks with a value (ties share their mean
    rank), correlated over the stocks with a value on both dates.  Near 1,
    the factor's order barely changes from one holding period to the next."""
    spread: pd.DataFrame
    """Sampled date -> ``spread`` (first group minus last) and its
    ``std_error``: the square root of the sum of the two groups' squared
    standard errors (the standard deviation of the members' returns on the
    date over the square root of their count); NaN without groups."""


GROUP_ARRAYS = ("quantile", "quantile_statistics", "quantile_std_error", "kept_mean_return",
                "industry_quantile_returns", "rank_autocorrelation")
"""The keys of the groups :func:`tear_sheet` reads."""


def tear_sheet(result, period, groups=None, market_returns=None, market="the universe mean", basis_returns=None):
    """The :class:`TearSheet` of one analysis result.

    Parameters
    ----------
    result : FactorAnalysisResult
        An analysis at one holding period; its quantile returns relative to
        ``basis_returns`` when it was made relative.
    period : int
        Its holding period in trading days.
    groups : mapping, optional
        What ``factor_analysis_with_groups`` returned beside this result.
    market_returns : pandas.Series, optional
        Sampled date -> the market's return over the date's holding window,
        for alpha and beta.  Without it, the equal-weighted mean return of
        the stocks the analysis kept (in a quantile group), when ``groups``
        are given.
    market : str, optional
        What ``market_returns`` is, as alpha and beta say it.
    basis_returns : pandas.Series, optional
        Sampled date -> the return the result's quantile returns are in
        excess of; the returns by industry and group are made relative to
        it too (their mean less the basis' mean over the same dates).

    Returns
    -------
    TearSheet
    """
    labels = group_order(result.quantile_factor_returns.index)
    returns = result.quantile_factor_returns.reindex(labels)
    dates = pd.DatetimeIndex(returns.columns)
    if groups is not None:
        groups = _checked_groups(groups, result, len(labels))
        if market_returns is None:
            market_returns, market = pd.Series(groups["kept_mean_return"], index=dates), "the universe mean"
    statistics = industry = autocorrelation = None
    if groups is not None:
        statistics = pd.DataFrame(groups["quantile_statistics"], index=pd.Index(labels, name="group"),
                                  columns=["min", "max", "mean", "std", "count"])
        statistics["count"] = statistics["count"].astype(np.int64)
        industry = _industry_quantile_returns(result, groups, labels, basis_returns)
        autocorrelation = pd.Series(groups["rank_autocorrelation"], index=result.factor_value.index[1:],
                                    name="rank_autocorrelation")
    return TearSheet(
        quantile_statistics=statistics,
        quantile_returns=_quantile_returns(returns, period),
        quantile_return_distribution=_return_distribution(returns),
        alpha_beta=None if market_returns is None else alpha_beta(result.weighted_factor_returns, market_returns,
                                                                 period, market),
        ic_normal_quantiles=ic_normal_quantiles(result.ic_series),
        industry_quantile_returns=industry,
        quantile_mean_turnover=_turnover_table(result.quantile_turnover, labels),
        rank_autocorrelation=autocorrelation,
        spread=_spread(returns, groups, labels),
    )


def tear_sheets(studies, sheets=None):
    """The tear sheet of every study of ``{factor: {period: result}}`` (:func:`as_studies`).

    ``sheets``, shaped alike, gives the tear sheets already computed (with
    the groups); any other is computed from its result alone.
    """
    sheets = sheets or {}
    return {factor: {period: (sheets.get(factor, {}).get(period) or tear_sheet(result, period))
                     for period, result in by_period.items()}
            for factor, by_period in studies.items()}


def _checked_groups(groups, result, count):
    dates, stocks = result.factor_value.shape
    industries = len(result.ic_industrial_distribution.index)
    shapes = {"quantile": (dates, stocks), "quantile_statistics": (count, 5), "quantile_std_error": (count, dates),
              "kept_mean_return": (dates,), "industry_quantile_returns": (dates, industries * count),
              "rank_autocorrelation": (max(dates - 1, 0),)}
    arrays = {}
    for key, shape in shapes.items():
        if key not in groups:
            raise ValueError("groups lack the array {!r}: pass what factor_analysis_with_groups returned".format(key))
        array = np.asarray(groups[key])
        if array.shape != shape:
            raise ValueError("groups[{!r}] has shape {}; this result needs {}".format(key, array.shape, shape))
        arrays[key] = array
    return arrays


def _quantile_returns(returns, period):
    rows = {}
    for label in returns.index:
        values = _finite(returns.loc[label].to_numpy(dtype=float))
        mean = float(values.mean()) if values.size else math.nan
        error = float(values.std(ddof=1) / math.sqrt(values.size)) if values.size > 1 else math.nan
        rows[label] = {"mean": mean, "std_error": error, "annualised": annualise(mean, period),
                       "dates": int(values.size)}
    return _group_rows(rows)


def _group_rows(rows):
    table = pd.DataFrame.from_dict(rows, orient="index")
    table.index.name = "group"
    return table


def _return_distribution(returns):
    rows = {}
    for label in returns.index:
        values = _finite(returns.loc[label].to_numpy(dtype=float))
        quartiles = np.quantile(values, [0.0, 0.25, 0.5, 0.75, 1.0]) if values.size else [math.nan] * 5
        rows[label] = dict(zip(("min", "q1", "median", "q3", "max"), map(float, quartiles)), dates=int(values.size))
    return _group_rows(rows)


def alpha_beta(portfolio_returns, market_returns, period, against="the universe mean"):
    """Alpha and beta of a portfolio's per-period returns against the market's.

    The ordinary least squares fit ``portfolio = alpha + beta x market``
    over the dates where both returns are finite; ``alpha_annualised``
    compounds the per-period alpha over a year as :func:`annualise`.

    Returns
    -------
    dict
        ``alpha``, ``alpha_annualised``, ``beta``, ``dates``, ``against``;
        NaN figures with fewer than two dates or a market without spread.
    """
    market = pd.Series(np.asarray(market_returns, dtype=float), index=pd.DatetimeIndex(market_returns.index))
    portfolio = pd.Series(portfolio_returns.to_numpy(dtype=float), index=pd.DatetimeIndex(portfolio_returns.index))
    x = market.reindex(portfolio.index).to_numpy()
    y = portfolio.to_numpy()
    both = np.isfinite(x) & np.isfinite(y)
    x, y = x[both], y[both]
    alpha = beta = math.nan
    if x.size >= 2:
        spread = x - x.mean()
        variance = float(spread @ spread)
        if variance > 0:
            beta = float(spread @ (y - y.mean())) / variance
            alpha = float(y.mean() - beta * x.mean())
    return {"alpha": alpha, "alpha_annualised": annualise(alpha, period), "beta": beta, "dates": int(x.size),
            "against": against}


def ic_normal_quantiles(ic):
    """The sorted finite ICs beside the standard normal's quantiles (the points of a Q-Q plot).

    Returns
    -------
    pandas.DataFrame
        Columns ``normal`` (the standard normal quantile of plotting
        position i / (n + 1), i = 1..n), ``ic`` (the i-th smallest IC) and
        ``fit`` (mean + std x ``normal``: where the ICs would lie if they
        were normal with their own mean and sample standard deviation).
    """
    from scipy import stats

    values = np.sort(_finite(ic.to_numpy(dtype=float)))
    n = values.size
    normal = stats.norm.ppf(np.arange(1, n + 1) / (n + 1)) if n else np.zeros(0)
    mean = values.mean() if n else math.nan
    std = values.std(ddof=1) if n > 1 else math.nan
    return pd.DataFrame({"normal": normal, "ic": values, "fit": mean + std * normal})


def _finite(values):
    return values[np.isfinite(values)]


def _industry_quantile_returns(result, groups, labels, basis_returns):
    industries = result.ic_industrial_distribution.index
    by_date = np.asarray(groups["industry_quantile_returns"], dtype=float)
    if basis_returns is not None:
        basis = pd.Series(np.asarray(basis_returns, dtype=float), index=pd.DatetimeIndex(basis_returns.index))
        by_date = by_date - basis.reindex(pd.DatetimeIndex(result.factor_value.index)).to_numpy()[:, None]
    finite = np.isfinite(by_date)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = np.where(finite, by_date, 0.0).sum(axis=0) / finite.sum(axis=0)
    return pd.DataFrame(means.reshape(len(industries), len(labels)), index=pd.Index(industries, name="industry"),
                        columns=labels)


def _turnover_table(turnover, labels):
    rows = {}
    for label in labels:
        values = _finite(turnover.loc[label].to_numpy(dtype=float)) if label in turnover.index else np.zeros(0)
        rows[label] = {"mean": float(values.mean()) if values.size else math.nan, "dates": int(values.size)}
    return _group_rows(rows)


def _spread(returns, groups, labels):
    long_group, short_group = long_short_groups(labels)
    spread = (returns.loc[long_group] - returns.loc[short_group]).to_numpy(dtype=float)
    error = np.full(spread.shape, math.nan)
    if groups is not None:
        errors = groups["quantile_std_error"]
        error = np.hypot(errors[labels.index(long_group)], errors[labels.index(short_group)])
    return pd.DataFrame({"spread": spread, "std_error": error}, index=returns.columns)
