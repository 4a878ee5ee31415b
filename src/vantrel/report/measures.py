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
           "describe_missing_ic", "TearSheet", "tear_sheet", "alpha_beta", "ic_normal_quantiles",
           "rank_autocorrelation"]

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
    ``group_name`` names them by the values they hold).  A field is None
    where its inputs were not given: the per-stock tables need the groups of
    :func:`vantrel.analysis.membership.factor_analysis_with_groups`, alpha
    and beta need the market's returns.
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
    quantile_turnover: pd.DataFrame
    """Every group's mean turnover (share of new members) over the sampled
    dates from the second on: ``mean``, ``dates``."""
    rank_autocorrelation: pd.Series
    """Sampled date (from the second) -> correlation of the factor's ranks
    on that date with those of the previous sampled date."""
    spread: pd.DataFrame
    """Sampled date -> ``spread`` (first group minus last) and its
    ``std_error``: the square root of the sum of the two groups' squared
    standard errors (the standard deviation of the members' returns on the
    date over the square root of their count); NaN without groups."""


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
        The arrays of ``factor_analysis_with_groups`` (``quantile``,
        ``industry``, ``returns``; dates x stocks of ``result.factor_value``).
    market_returns : pandas.Series, optional
        Sampled date -> the market's return over the date's holding window,
        for alpha and beta.  Without it, the equal-weighted mean return of
        the stocks in a quantile group (the stocks the analysis kept) when
        ``groups`` are given.
    market : str, optional
        What ``market_returns`` is, as alpha and beta say it.
    basis_returns : pandas.Series, optional
        Sampled date -> the return the result's quantile returns are in
        excess of; the per-industry quantile returns are made relative to it
        too.

    Returns
    -------
    TearSheet
    """
    labels = group_order(result.quantile_factor_returns.index)
    returns = result.quantile_factor_returns.reindex(labels)
    dates = returns.columns
    if groups is not None:
        groups = _checked_groups(groups, result)
        if market_returns is None:
            market_returns = _kept_mean_returns(groups, dates)
            market = "the universe mean"
    return TearSheet(
        quantile_statistics=None if groups is None else _quantile_statistics(result, groups, labels),
        quantile_returns=_quantile_returns(returns, period),
        quantile_return_distribution=_return_distribution(returns),
        alpha_beta=None if market_returns is None else alpha_beta(result.weighted_factor_returns, market_returns,
                                                                 period, market),
        ic_normal_quantiles=ic_normal_quantiles(result.ic_series),
        industry_quantile_returns=None if groups is None else _industry_quantile_returns(
            result, groups, labels, basis_returns),
        quantile_turnover=_turnover_table(result.quantile_turnover, labels),
        rank_autocorrelation=rank_autocorrelation(result.factor_value),
        spread=_spread(returns, groups, labels),
    )


def _checked_groups(groups, result):
    shape = result.factor_value.shape
    arrays = {}
    for key, dtype in (("quantile", np.int32), ("industry", np.int32), ("returns", np.float64)):
        if key not in groups:
            raise ValueError("groups lack the array {!r}".format(key))
        array = np.asarray(groups[key], dtype=dtype)
        if array.shape != shape:
            raise ValueError("groups[{!r}] has shape {}, the result's factor values {}".format(
                key, array.shape, shape))
        arrays[key] = array
    return arrays


def _per_date_group_means(values, keys, count):
    """Mean of ``values`` per row and key 0..count-1 (rows x count; NaN where none); other keys are left out."""
    rows = values.shape[0]
    keep = (keys >= 0) & (keys < count) & np.isfinite(values)
    cell = (np.arange(rows)[:, None] * count + keys)[keep]
    sums = np.bincount(cell, weights=values[keep], minlength=rows * count).reshape(rows, count)
    counts = np.bincount(cell, minlength=rows * count).reshape(rows, count)
    with np.errstate(invalid="ignore", divide="ignore"):
        return sums / counts


def _mean_over_rows(table):
    """Mean of each column over its finite cells (NaN where it has none)."""
    finite = np.isfinite(table)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(finite, table, 0.0).sum(axis=0) / finite.sum(axis=0)


def _quantile_statistics(result, groups, labels):
    raw = result.factor_value.to_numpy(dtype=float)
    quantile = groups["quantile"]
    rows = {}
    for number, label in enumerate(labels):
        values = raw[(quantile == number) & np.isfinite(raw)]
        rows[label] = ({"min": values.min(), "max": values.max(), "mean": values.mean(),
                        "std": values.std(ddof=1) if values.size > 1 else math.nan, "count": values.size}
                       if values.size else {"min": math.nan, "max": math.nan, "mean": math.nan, "std": math.nan,
                                            "count": 0})
    table = pd.DataFrame.from_dict(rows, orient="index")
    table.index.name = "group"
    table["count"] = table["count"].astype(np.int64)
    return table


def _quantile_returns(returns, period):
    rows = {}
    for label in returns.index:
        values = returns.loc[label].to_numpy(dtype=float)
        values = values[np.isfinite(values)]
        mean = float(values.mean()) if values.size else math.nan
        error = float(values.std(ddof=1) / math.sqrt(values.size)) if values.size > 1 else math.nan
        rows[label] = {"mean": mean, "std_error": error, "annualised": annualise(mean, period),
                       "dates": int(values.size)}
    table = pd.DataFrame.from_dict(rows, orient="index")
    table.index.name = "group"
    return table


def _return_distribution(returns):
    rows = {}
    for label in returns.index:
        values = returns.loc[label].to_numpy(dtype=float)
        values = values[np.isfinite(values)]
        if values.size:
            low, q1, median, q3, high = np.quantile(values, [0.0, 0.25, 0.5, 0.75, 1.0])
        else:
            low = q1 = median = q3 = high = math.nan
        rows[label] = {"min": low, "q1": q1, "median": median, "q3": q3, "max": high, "dates": int(values.size)}
    table = pd.DataFrame.from_dict(rows, orient="index")
    table.index.name = "group"
    return table


def _kept_mean_returns(groups, dates):
    """Equal-weighted mean return of the stocks in a quantile group, per sampled date."""
    kept = (groups["quantile"] >= 0) & np.isfinite(groups["returns"])
    with np.errstate(invalid="ignore"):
        means = np.where(kept, groups["returns"], 0.0).sum(axis=1) / kept.sum(axis=1)
    return pd.Series(means, index=dates)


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
    """The sorted finite ICs beside the standard normal's quantiles (a Q-Q plot's points).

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
    std = values.std(ddof=1) if n > 1 else math.nan
    return pd.DataFrame({"normal": normal, "ic": values, "fit": (values.mean() if n else math.nan) + std * normal})


def _finite(values):
    return values[np.isfinite(values)]


def _industry_quantile_returns(result, groups, labels, basis_returns):
    industries = list(result.ic_industrial_distribution.index)
    count = len(labels)
    quantile, industry, returns = groups["quantile"], groups["industry"], groups["returns"]
    dates = result.factor_value.index
    if basis_returns is not None:
        basis = pd.Series(np.asarray(basis_returns, dtype=float),
                          index=pd.DatetimeIndex(basis_returns.index)).reindex(pd.DatetimeIndex(dates))
        returns = returns - basis.to_numpy()[:, None]
    key = np.where((quantile >= 0) & (industry >= 0), industry * count + quantile, -1)
    means = _mean_over_rows(_per_date_group_means(returns, key, len(industries) * count))
    return pd.DataFrame(means.reshape(len(industries), count), index=pd.Index(industries, name="industry"),
                        columns=labels)


def _turnover_table(turnover, labels):
    rows = {}
    for label in labels:
        values = turnover.loc[label].to_numpy(dtype=float) if label in turnover.index else np.zeros(0)
        values = _finite(values)
        rows[label] = {"mean": float(values.mean()) if values.size else math.nan, "dates": int(values.size)}
    table = pd.DataFrame.from_dict(rows, orient="index")
    table.index.name = "group"
    return table


def rank_autocorrelation(factor_value):
    """The correlation of each sampled date's factor ranks with the previous sampled date's.

    Each date's values are ranked among the stocks with a value on that
    date (ties share their average rank); the ranks of two consecutive
    sampled dates are then correlated (Pearson) over the stocks with a
    value on both.  A value near 1 says the factor's order barely changes
    from one holding period to the next (low turnover).

    Returns
    -------
    pandas.Series
        Sampled date, from the second on -> correlation; NaN with fewer
        than two common stocks or ranks without spread.
    """
    ranks = factor_value.rank(axis=1).to_numpy(dtype=float)
    current, previous = ranks[1:], ranks[:-1]
    both = np.isfinite(current) & np.isfinite(previous)
    counts = both.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        x = np.where(both, current, 0.0)
        y = np.where(both, previous, 0.0)
        x_mean = x.sum(axis=1) / counts
        y_mean = y.sum(axis=1) / counts
        dx = np.where(both, current - x_mean[:, None], 0.0)
        dy = np.where(both, previous - y_mean[:, None], 0.0)
        correlation = (dx * dy).sum(axis=1) / np.sqrt((dx * dx).sum(axis=1) * (dy * dy).sum(axis=1))
    correlation[counts < 2] = math.nan
    return pd.Series(correlation, index=factor_value.index[1:], name="rank_autocorrelation")


def _spread(returns, groups, labels):
    long_group, short_group = long_short_groups(labels)
    spread = (returns.loc[long_group] - returns.loc[short_group]).to_numpy(dtype=float)
    error = np.full(spread.shape, math.nan)
    if groups is not None:
        values, quantile = groups["returns"], groups["quantile"]
        errors = []
        for label in (long_group, short_group):
            member = (quantile == labels.index(label)) & np.isfinite(values)
            count = member.sum(axis=1)
            with np.errstate(invalid="ignore", divide="ignore"):
                mean = np.where(member, values, 0.0).sum(axis=1) / count
                deviation = np.where(member, values - mean[:, None], 0.0)
                std = np.sqrt((deviation * deviation).sum(axis=1) / (count - 1))
                errors.append(std / np.sqrt(count))
        error = np.sqrt(errors[0] ** 2 + errors[1] ** 2)
    return pd.DataFrame({"spread": spread, "std_error": error}, index=returns.columns)
