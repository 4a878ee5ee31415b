"""Returns relative to a benchmark or to the universe mean.

The analysis measures quantile and long-short returns in absolute terms.
A researcher often wants them in excess of an index, or of the universe's
own mean (so that a market move in a period does not dominate): the mean
over the stocks the analysis kept on the date (:func:`kept_stocks`: a
value, and not left out as ST or newly listed), the stocks its quantile
returns are measured over.  Both are
applied to a finished result: each sampled date's quantile returns lose
the benchmark's return over the same holding window (the ``period``
trading days that start on the sampled date, its own daily change
included, as the analysis measures the stocks).

What changes and what does not:

* ``quantile_factor_returns``: each cell minus the benchmark's return of
  its date;
* the spread of the first minus the last group, and the factor-weighted
  long-short return, are unchanged: both hold as much short as long, so a
  return common to every stock cancels out;
* the IC and every other field are unchanged: a rank or linear
  correlation with returns is not moved by subtracting one number from
  every stock's return on a date.
"""

import numpy as np
import pandas as pd

__all__ = ["window_returns", "benchmark_returns", "kept_stocks", "universe_mean_returns", "relative_result",
           "sampled_stock_returns"]


def window_returns(closes, sampled_dates, period):
    """Return of a price series over the holding window of each sampled date.

    Parameters
    ----------
    closes : pandas.Series
        Closing prices indexed by every trading date of the calendar (at
        least from the trading date before the first sampled date through
        the end of the last window).
    sampled_dates : sequence of dates
        The sampled dates of an analysis.
    period : int
        Holding period in trading days.

    Returns
    -------
    pandas.Series
        Sampled date -> ``close[k + period - 1] / close[k - 1] - 1`` where
        ``k`` is the date's position: the product of the daily changes of
        the ``period`` days that start on the date.  NaN where a close is
        missing or the window reaches past the series.
    """
    closes = closes.astype(float)
    positions = closes.index.get_indexer(pd.DatetimeIndex(sampled_dates))
    if (positions < 0).any():
        missing = pd.DatetimeIndex(sampled_dates)[positions < 0]
        raise ValueError("no close on sampled date {}".format(missing[0].date()))
    values = closes.to_numpy()
    result = np.full(len(positions), np.nan)
    for i, k in enumerate(positions):
        end = k + period - 1
        if k >= 1 and end < len(values):
            result[i] = values[end] / values[k - 1] - 1.0
    return pd.Series(result, index=pd.DatetimeIndex(sampled_dates))


def benchmark_returns(feed, code, calendar, result, period):
    """An index's return over the holding window of each sampled date of a result.

    Parameters
    ----------
    feed : vantrel.execute.market_feed.FactorMarketFeed
        The feed of the bundle the result was computed on.
    code : str
        The index (or any instrument of the bundle with a close every
        trading day of the windows).
    calendar : pandas.DatetimeIndex
        The bundle's trading dates.
    result : FactorAnalysisResult
    period : int
        The result's holding period.

    Returns
    -------
    pandas.Series
        Sampled date -> return, as :func:`window_returns`.

    Raises
    ------
    ValueError
        When the bundle has no such instrument or it lacks bars in the windows.
    """
    from ..exception import VantrelDataUnavailable

    dates = pd.DatetimeIndex(result.factor_value.index)
    calendar = pd.DatetimeIndex(calendar)
    first = max(int(calendar.searchsorted(dates[0])) - 1, 0)
    last = min(int(calendar.searchsorted(dates[-1])) + period - 1, len(calendar) - 1)
    window = calendar[first:last + 1]
    try:
        closes = feed.get_market_data(code, "close", window[-1], len(window))
    except (KeyError, VantrelDataUnavailable):
        closes = []
    if len(closes) == 0:
        raise ValueError("the bundle has no index {!r} with bars up to {}".format(code, window[-1].date()))
    if len(closes) != len(window):
        raise ValueError("index {} lacks bars between {} and {}: {} of {} trading days".format(
            code, window[0].date(), window[-1].date(), len(closes), len(window)))
    return window_returns(pd.Series(np.asarray(closes, dtype=float), index=window), dates, period)


def sampled_stock_returns(data_source, result, period):
    """Each stock's return over the holding window of each sampled date.

    The same table the analysis measured against: ``load_returns`` from the
    first sampled date through the trading date that closes the last
    sampled date's window.
    """
    from ..analysis.analysis import load_returns

    dates = result.factor_value.index
    first, last = dates[0], dates[-1]
    following = data_source.get_trading_dates(last, last + pd.Timedelta(days=10 * period + 30))
    end = following[period - 1]
    returns = load_returns(data_source, list(result.factor_value.columns), first, end, period)
    returns.index = pd.DatetimeIndex(dates)
    return returns


def kept_stocks(data_source, factor_value, include_st=False, include_new=False):
    """Which stocks the analysis keeps on each sampled date: a value, and not left out as ST or new.

    The same questions the analysis asks: the data source's
    ``analysis_arrays`` when it offers them (one call), else
    ``is_st_stock`` per date and ``new_stock_flags`` (or ``is_new_stock``
    per stock) of the stocks that are not ST.

    Parameters
    ----------
    data_source
        The analysis data source the result was computed with.
    factor_value : pandas.DataFrame
        The result's sampled factor values (dates x stocks).
    include_st, include_new : bool
        As the analysis was run: True keeps those stocks.

    Returns
    -------
    pandas.DataFrame of bool
        Shaped as ``factor_value``.
    """
    kept = factor_value.notna().to_numpy(copy=True)
    codes = list(factor_value.columns)
    if include_st and include_new:
        return pd.DataFrame(kept, index=factor_value.index, columns=factor_value.columns)
    arrays = getattr(data_source, "analysis_arrays", None)
    if arrays is not None:
        answers = arrays(codes, factor_value.index)
        if not include_st:
            kept &= ~np.asarray(answers["st"], dtype=bool)
        if not include_new:
            kept &= ~np.asarray(answers["new"], dtype=bool)
        return pd.DataFrame(kept, index=factor_value.index, columns=factor_value.columns)
    position = {code: k for k, code in enumerate(codes)}
    new_flags = getattr(data_source, "new_stock_flags", None)
    for row, date in enumerate(factor_value.index):
        stocks = [codes[k] for k in np.flatnonzero(kept[row])]
        if not include_st:
            st = data_source.is_st_stock(stocks, date)
            stocks = [code for code, flagged in st.items() if not flagged]
        if not include_new:
            if new_flags is not None:
                flags = np.asarray(new_flags(stocks, date), dtype=bool)
            else:
                flags = [bool(data_source.is_new_stock(code, date)) for code in stocks]
            stocks = [code for code, flagged in zip(stocks, flags) if not flagged]
        kept[row] = False
        kept[row, [position[code] for code in stocks]] = True
    return pd.DataFrame(kept, index=factor_value.index, columns=factor_value.columns)


def universe_mean_returns(stock_returns, factor_value, kept=None):
    """Equal-weighted mean return of the stocks the analysis keeps, per sampled date.

    Parameters
    ----------
    stock_returns : pandas.DataFrame
        Sampled dates x stocks: each stock's return over the date's window.
    factor_value : pandas.DataFrame
        The result's sampled factor values (same dates, stocks).
    kept : pandas.DataFrame of bool or None
        The stocks the analysis kept (:func:`kept_stocks`); None: every
        stock with a value.

    Returns
    -------
    pandas.Series
        Sampled date -> mean return over the stocks kept on the date (with a
        value and a return): the stocks the quantile returns are measured
        over, as alphalens demeans over the stocks of its factor data.
    """
    returns = stock_returns.reindex(index=factor_value.index, columns=factor_value.columns)
    held = factor_value.notna().to_numpy(copy=True)
    if kept is not None:
        held &= kept.reindex(index=factor_value.index, columns=factor_value.columns,
                             fill_value=False).to_numpy(dtype=bool)
    values = np.where(held, returns.to_numpy(dtype=float), np.nan)
    with np.errstate(invalid="ignore"):
        counts = np.isfinite(values).sum(axis=1)
        sums = np.nansum(values, axis=1)
    means = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
    return pd.Series(means, index=factor_value.index)


def relative_result(result, benchmark_returns):
    """The result with quantile returns in excess of a per-date benchmark return.

    Parameters
    ----------
    result : vantrel.analysis.analysis.FactorAnalysisResult
    benchmark_returns : pandas.Series
        Sampled date -> benchmark return over the date's holding window
        (:func:`window_returns`, :func:`universe_mean_returns`).

    Returns
    -------
    FactorAnalysisResult
        A copy whose ``quantile_factor_returns`` has the benchmark's return
        of each date subtracted (NaN where that return is NaN); every other
        field is the same object.
    """
    table = result.quantile_factor_returns
    bench = pd.Series(benchmark_returns.to_numpy(dtype=float),
                      index=pd.DatetimeIndex(benchmark_returns.index))
    columns = pd.DatetimeIndex(table.columns)
    lacking = columns.difference(bench.index)
    if len(lacking):
        raise ValueError("the benchmark has no return for the window of {}".format(lacking[0].date()))
    per_column = bench.reindex(columns)
    adjusted = table - per_column.to_numpy()[None, :]
    return result._replace(quantile_factor_returns=adjusted)
