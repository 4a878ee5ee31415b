"""How many stocks of a factor table each date leaves to the analysis, and why.

The factor analysis measures a date over the stocks that have a value on it,
are not ST and not newly listed (unless those are kept), and cuts their
market caps into buckets and their values into quantile groups.  On a freshly
ingested dataset the first weeks of the range have values but no stock that
has traded long enough; :func:`leave_out_thin_start` drops those dates (as
dates without a value are dropped) and says why, and :func:`explain_thin_date`
names the filter or count that stops a date inside the range.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

__all__ = ["MIN_STOCKS_PER_DATE", "StocksLeft", "ThinStart", "explain_thin_date", "leave_out_thin_start",
           "stocks_left"]

MIN_STOCKS_PER_DATE = 5
"""The market-cap breakdown cuts each sampled date into five buckets."""

#: The stages a date's stocks pass, in order, with what leaves a stock out at each.
STAGES = (
    ("with_value", "have a factor value"),
    ("after_st", "remain after the ST filter"),
    ("after_new", "remain after the new-stock filter"),
    ("with_market_cap", "have a market cap"),
)


@dataclass
class StocksLeft:
    """Stocks left at each stage on some dates of a factor table (arrays aligned with ``dates``)."""

    dates: pd.DatetimeIndex       # the dates of the values
    used_on: pd.DatetimeIndex     # the trading date each row is used on (shift_days later)
    with_value: np.ndarray
    after_st: np.ndarray
    after_new: np.ndarray
    with_market_cap: np.ndarray

    def stopped_at(self, row: int, needed: int) -> str | None:
        """The first stage that leaves fewer than ``needed`` stocks on ``row``; None when every stage leaves enough."""
        for stage, _ in STAGES:
            if getattr(self, stage)[row] < needed:
                return stage
        return None


@dataclass
class ThinStart:
    """The dates left out at the start of a range, and why, in words."""

    dates: list
    reason: str

    def describe(self, which: str = "first") -> str:
        """'the first 41 trading days (2020-02-03 to 2020-03-31): why'; ``which`` is 'next' after other dates."""
        if not self.dates:
            return ""
        return "the {} {} ({} to {}): {}".format(
            which, _count(len(self.dates), "trading day"), self.dates[0].date(), self.dates[-1].date(), self.reason)


def _count(n, word):
    return "{:,} {}{}".format(n, word, "" if n == 1 else "s")


def needed_stocks(quantile: int) -> int:
    """Stocks a date needs for the quantile groups and the market-cap buckets."""
    return max(MIN_STOCKS_PER_DATE, quantile)


def stocks_left(source, values: pd.DataFrame, rows, *, shift_days: int, include_st: bool,
                include_new: bool) -> StocksLeft:
    """Count the stocks left at each stage on the given rows of ``values``.

    Row ``i`` holds the values used on the trading date ``shift_days`` rows
    later (the analysis lags the table), so the filters are asked about that
    date; a row without such a date is asked about its own.

    Parameters
    ----------
    source
        The analysis data source; its ``analysis_arrays`` answers many dates
        at once when it offers it, else the per-date questions are asked.
    values : pandas.DataFrame
        Factor values, dates x codes.
    rows : array of int
        Positions in ``values``.
    """
    rows = np.asarray(rows, dtype=np.int64)
    index = values.index
    used = index[np.minimum(rows + shift_days, len(index) - 1)]
    finite = np.isfinite(values.to_numpy(dtype=float)[rows])
    codes = list(values.columns)
    arrays = getattr(source, "analysis_arrays", None)
    if arrays is not None:
        answers = arrays(codes, list(used))
        st, new, caps = answers["st"], answers["new"], answers["market_cap"]
    else:
        st = np.zeros(finite.shape, dtype=bool)
        new = np.zeros(finite.shape, dtype=bool)
        caps = np.full(finite.shape, np.nan)
        for k, day in enumerate(used):
            columns = np.flatnonzero(finite[k])
            asked = [codes[column] for column in columns]
            if not asked:
                continue
            st[k, columns] = pd.Series(source.is_st_stock(asked, day)).reindex(asked).fillna(False).to_numpy(bool)
            new[k, columns] = [bool(source.is_new_stock(code, day)) for code in asked]
            caps[k, columns] = pd.Series(source.get_market_cap(asked, day)).reindex(asked).to_numpy(float)
    kept = finite.copy()
    with_value = kept.sum(axis=1)
    if not include_st:
        kept &= ~np.asarray(st, dtype=bool)
    after_st = kept.sum(axis=1)
    if not include_new:
        kept &= ~np.asarray(new, dtype=bool)
    after_new = kept.sum(axis=1)
    with_market_cap = (kept & np.isfinite(np.asarray(caps, dtype=float))).sum(axis=1)
    return StocksLeft(index[rows], used, with_value, after_st, after_new, with_market_cap)


#: Dates asked about at once while looking for the first usable date.
_CHUNK = 64


def leave_out_thin_start(source, values: pd.DataFrame, *, quantile: int, shift_days: int = 1,
                         include_st: bool = False, include_new: bool = False,
                         new_stock_days: int = 60) -> tuple[pd.DataFrame, ThinStart]:
    """Drop the dates at the start of ``values`` on which too few stocks remain for the groups.

    A date needs :func:`needed_stocks` stocks with a value, past the ST and
    new-stock filters and with a market cap; the leading dates that have
    fewer are left out, like dates without any value.

    Returns
    -------
    tuple
        ``(values, thin)``: the table from the first usable date on, and the
        :class:`ThinStart` (no dates when none were left out).
    """
    needed = needed_stocks(quantile)
    first, stages, none_established = None, [], True
    for start in range(0, len(values), _CHUNK):
        rows = np.arange(start, min(start + _CHUNK, len(values)))
        left = stocks_left(source, values, rows, shift_days=shift_days, include_st=include_st,
                           include_new=include_new)
        for k in range(len(rows)):
            stage = left.stopped_at(k, needed)
            if stage is None:
                first = int(rows[k])
                break
            stages.append(stage)
            none_established &= bool(left.after_new[k] == 0)
        if first is not None:
            break
    if first is None or first == 0:
        # No usable date at all is for the analysis to report, with its own reasons.
        return values, ThinStart([], "")
    dates = list(values.index[:first])
    return values.iloc[first:], ThinStart(dates, _why(stages, needed, new_stock_days, none_established))


def _why(stages: list, needed: int, new_stock_days: int, none_established: bool) -> str:
    """Why the dates were left out, from the stage that stopped each."""
    counts = pd.Series(stages).value_counts()
    if list(counts.index) == ["after_new"]:
        if none_established:
            return "every stock is within {} trading days of its listing (new-stock filter)".format(new_stock_days)
        return ("fewer than {} stocks are more than {} trading days past their listing (new-stock filter)".format(
            needed, new_stock_days))
    parts = ["{} {}".format(_count(int(n), "day"), dict(_PHRASES)[stage]) for stage, n in counts.items()]
    return "fewer than {} stocks remain for the groups ({})".format(needed, "; ".join(parts))


_PHRASES = (
    ("with_value", "with too few factor values"),
    ("after_st", "by the ST filter"),
    ("after_new", "by the new-stock filter"),
    ("with_market_cap", "with too few market caps"),
)


def explain_thin_date(source, values: pd.DataFrame, date, *, quantile: int, shift_days: int = 1,
                      include_st: bool = False, include_new: bool = False, new_stock_days: int = 60) -> str | None:
    """Why the analysis cannot proceed on ``date``, naming the filter or count that stops it.

    ``date`` is the date the analysis names: a date values are used on.
    Returns None when every stage leaves enough stocks there, or no stock has a value.
    """
    date = pd.Timestamp(date)
    used = min(int(values.index.searchsorted(date)), len(values) - 1)
    row = max(used - shift_days, 0)
    left = stocks_left(source, values, [row], shift_days=shift_days, include_st=include_st,
                       include_new=include_new)
    needed = needed_stocks(quantile)
    stage = left.stopped_at(0, needed)
    if stage is None or not left.with_value[0]:
        return None  # enough stocks, or no value at all: the caller says what that means
    counts = "; ".join("{} {}".format(int(getattr(left, name)[0]), phrase) for name, phrase in STAGES
                       if not (name == "after_st" and include_st) and not (name == "after_new" and include_new))
    advice = {
        "with_value": "check what compute does there, or use a larger universe",
        "after_st": "use a larger universe, or --include-st",
        "after_new": "stocks count as new for {} trading days after listing: choose a later --start, a smaller "
                     "--new-stock-days, or --include-new".format(new_stock_days),
        "with_market_cap": "the factor store's market_cap has too few values on that date",
    }[stage]
    return ("the analysis cannot proceed on {}: of {} stocks, {}; the {} quantile groups and the market-cap buckets "
            "need at least {} ({})".format(left.used_on[0].date(), values.shape[1], counts, quantile, needed,
                                           advice))
