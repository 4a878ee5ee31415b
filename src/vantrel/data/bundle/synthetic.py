"""A synthetic market: random bundles with realistic structure, for tests, benchmarks and samples.

Public functions
----------------
random_bundle
    Generate a realistic random bundle (calendar with holidays, listings,
    suspensions, ex-rights events, industries, ST periods), write it and
    return its :class:`BundleDescription`.
trading_calendar
    The weekday calendar minus a deterministic set of holidays.
"""

from __future__ import annotations

import datetime
import pathlib
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from ..dates import datetime64_to_keys, format_key, key_to_date
from ..fields import BAR_COLUMNS, BAR_FIELDS
from .writer import (
    _date_key,
    _encode_bar_table,
    _encode_ex_factors,
    encode_bar_column,
    write_bundle_tables,
)

__all__ = ["BundleDescription", "random_bundle", "trading_calendar"]


def _seeded_rng(seed: int, *stream: int) -> np.random.Generator:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, got {seed!r}")
    return np.random.default_rng([int(seed), *stream])


def _holidays_of_year(year: int, seed: int) -> list[datetime.date]:
    """Exchange holidays of one year: fixed-date blocks plus a few movable days."""
    rng = _seeded_rng(seed, 1, year)
    days = [datetime.date(year, 1, 1)]
    # A week-long new-year festival, starting somewhere from late January to mid February.
    festival = datetime.date(year, 1, 21) + datetime.timedelta(days=int(rng.integers(0, 23)))
    days += [festival + datetime.timedelta(days=k) for k in range(7)]
    # Movable single days in spring, early summer and autumn.
    days.append(datetime.date(year, 4, int(rng.integers(3, 7))))
    days.append(datetime.date(year, 6, int(rng.integers(1, 26))))
    days.append(datetime.date(year, 9, int(rng.integers(5, 28))))
    # Labour day and national day blocks.
    days += [datetime.date(year, 5, d) for d in (1, 2, 3)]
    days += [datetime.date(year, 10, d) for d in range(1, 8)]
    return [day for day in days if day.weekday() < 5]


def trading_calendar(start, end, seed: int = 0) -> np.ndarray:
    """Trading days between two dates: weekdays minus deterministic holidays.

    Each year loses New Year's day, a week-long festival between late January
    and mid February, a labour-day and a national-day block, and three
    movable single days (about 15 weekdays a year).  The movable dates depend
    only on ``seed`` and the year, so any span of the same seed agrees with
    any other on the days they share.

    Parameters
    ----------
    start, end : date-like or int date key
        First and last calendar day considered, both inclusive.
    seed : int, default 0
        Chooses the movable holidays.

    Returns
    -------
    numpy.ndarray
        int64 date keys, ascending.
    """
    first, last = key_to_date(_date_key(start)), key_to_date(_date_key(end))
    if last < first:
        return np.zeros(0, dtype=np.int64)
    days = np.arange(np.datetime64(first, "D"), np.datetime64(last, "D") + np.timedelta64(1, "D"))
    weekday = (days.astype(np.int64) + 3) % 7  # 1970-01-01 was a Thursday (3)
    holidays = [np.datetime64(day, "D") for year in range(first.year, last.year + 1)
                for day in _holidays_of_year(year, seed)]
    keep = (weekday < 5) & ~np.isin(days, np.array(holidays, dtype="datetime64[D]"))
    return datetime64_to_keys(days[keep])


@dataclass
class BundleDescription:
    """Everything a random bundle was written from, for computing expectations.

    Attributes
    ----------
    instruments : list of dict
        The instrument records, stocks first, then indexes.
    stock_bars, index_bars : dict
        order_book_id -> DataFrame of the bars as written (float prices in
        currency units, int volume; suspended days have volume 0).
    ex_factors : dict
        order_book_id -> list of (start_date_key, ex_cum_factor).  One stock
        has no entry at all.
    trading_dates : numpy.ndarray
        int64 date keys of the calendar.
    industries : dict
        order_book_id -> industry label, for every stock.
    st_periods : dict
        order_book_id -> list of (start_key, end_key), both inclusive trading
        days; only stocks that were ever ST have an entry.
    shares_outstanding : dict
        order_book_id -> float64 array, the shares outstanding on each of
        the stock's bar days (grows with the cumulative ex-rights factor),
        aligned with its bars.
    path : pathlib.Path or None
        Where the bundle was written.
    """

    instruments: list
    stock_bars: dict
    index_bars: dict
    ex_factors: dict
    trading_dates: np.ndarray
    industries: dict
    st_periods: dict
    shares_outstanding: dict = field(default_factory=dict)
    path: pathlib.Path | None = None


_INDUSTRY_LABELS = (
    "Banks", "Insurance", "Brokerage", "Real Estate", "Construction", "Building Materials",
    "Steel", "Nonferrous Metals", "Coal", "Oil and Gas", "Chemicals", "Utilities",
    "Transportation", "Automobiles", "Machinery", "Electrical Equipment", "Defense",
    "Electronics", "Computers", "Telecom", "Media", "Pharmaceuticals", "Food and Beverage",
    "Household Appliances", "Textiles", "Light Manufacturing", "Retail", "Leisure Services",
    "Agriculture", "Conglomerates",
)

_INDEX_IDS = (
    ("000300.XSHG", "2005-04-08", 3000.0),
    ("000905.XSHG", "2007-01-15", 5500.0),
    ("000016.XSHG", "2004-01-02", 2500.0),
    ("399001.XSHE", "1991-04-03", 10000.0),
    ("399006.XSHE", "2010-06-01", 2000.0),
    ("000852.XSHG", "2014-10-17", 6000.0),
)


def _stock_codes(rng: np.random.Generator, n_stocks: int) -> list[str]:
    pools = [
        (np.arange(1, 3000), "XSHE"),
        (np.arange(300001, 301000), "XSHE"),
        (np.arange(600000, 604000), "XSHG"),
        (np.arange(688001, 689000), "XSHG"),
    ]
    numbers = np.concatenate([pool for pool, _ in pools])
    exchanges = np.concatenate([[exchange] * len(pool) for pool, exchange in pools])
    if n_stocks > len(numbers):
        raise ValueError(f"n_stocks must be at most {len(numbers)}, got {n_stocks}")
    chosen = np.sort(rng.choice(len(numbers), size=n_stocks, replace=False))
    return [f"{numbers[i]:06d}.{exchanges[i]}" for i in chosen]


def _index_specs(n_indexes: int) -> list[tuple[str, str, float]]:
    specs = list(_INDEX_IDS[:n_indexes])
    for extra in range(len(specs), n_indexes):
        specs.append((f"{399100 + extra:06d}.XSHE", "2005-01-04", 1000.0 + 100.0 * extra))
    return specs


def _industry_labels(n_industries: int) -> list[str]:
    labels = list(_INDUSTRY_LABELS[:n_industries])
    labels += [f"Industry {k + 1}" for k in range(len(labels), n_industries)]
    return labels




def _random_walk(rng, n_days, n_stocks, industry_of, n_industries):
    """Log price paths: market + industry + own shocks, mean-reverting to the start."""
    market = rng.normal(0.0003, 0.012, size=n_days)
    industry = rng.normal(0.0, 0.008, size=(n_days, n_industries))
    beta = rng.uniform(0.6, 1.4, size=n_stocks)
    own_vol = rng.uniform(0.010, 0.025, size=n_stocks)
    shocks = (market[:, None] * beta[None, :] + industry[:, industry_of]
              + rng.normal(0.0, 1.0, size=(n_days, n_stocks)) * own_vol[None, :])
    start = rng.uniform(np.log(5.0), np.log(100.0), size=n_stocks)
    log_price = np.empty((n_days, n_stocks))
    level = start.copy()
    reversion = 0.005
    for day in range(n_days):
        level = level + shocks[day] - reversion * (level - start)
        log_price[day] = level
    return log_price, market


def _listings(rng, calendar, n_stocks):
    """First and last bar of every stock, its listing date text and the delisted stocks."""
    n_days = len(calendar)
    first_bar = np.zeros(n_stocks, dtype=np.int64)
    last_bar = np.full(n_stocks, n_days - 1, dtype=np.int64)
    role = rng.random(n_stocks)
    lists_inside = role < 0.35
    first_bar[lists_inside] = rng.integers(1, max(2, n_days - 20), size=int(lists_inside.sum()))
    span_start = key_to_date(int(calendar[0]))
    listed_dates = []
    for i in range(n_stocks):
        if lists_inside[i]:
            listed_dates.append(format_key(int(calendar[first_bar[i]])))
        else:
            days_before = int(rng.integers(30, 9000))
            day = max(span_start - datetime.timedelta(days=days_before), datetime.date(1990, 12, 19))
            listed_dates.append(day.isoformat())
    before = np.flatnonzero(~lists_inside)
    shuffled_before = rng.permutation(before) if len(before) else before
    n_unknown = min(len(shuffled_before), 1 if n_stocks < 100 else 2)
    unknown_listing = shuffled_before[:n_unknown]
    for i in unknown_listing:
        listed_dates[i] = "0000-00-00"
    delisted = shuffled_before[n_unknown:n_unknown + max(0, n_stocks // 50)]
    last_bar[delisted] = rng.integers(n_days // 2, n_days - 5, size=len(delisted))
    return first_bar, last_bar, lists_inside, listed_dates, delisted


def _ex_rights(rng, calendar, ids, first_bar, last_bar, lists_inside, listed_dates):
    """The cumulative ex-rights factor of every stock on every day, and each stock's ex-factor rows."""
    n_days, n_stocks = len(calendar), len(ids)
    span_start = key_to_date(int(calendar[0]))
    cum_factor = np.ones((n_days, n_stocks))
    ex_factors: dict[str, list] = {}
    shuffled = rng.permutation(n_stocks)
    without_rows = int(shuffled[0])
    late_first_row = set(int(i) for i in shuffled[1:3]) if n_stocks >= 20 else set()
    for i in range(n_stocks):
        lo, hi = int(first_bar[i]), int(last_bar[i])
        events = []
        factor = 1.0
        if listed_dates[i] != "0000-00-00":
            listing_key = _date_key(listed_dates[i])
        else:
            listing_key = int(calendar[lo])
        events.append((listing_key, 1.0))
        # Events before the span, between listing and the span's first day.
        if not lists_inside[i] and listed_dates[i] != "0000-00-00":
            listing_day = key_to_date(listing_key)
            gap = (span_start - listing_day).days
            n_early = min(gap - 1, int(rng.poisson(gap / 700)))
            offsets = np.sort(rng.choice(np.arange(1, gap), size=n_early, replace=False)) if n_early > 0 else []
            for offset in offsets:
                factor *= 1.0 + rng.uniform(0.005, 0.04)
                event_day = listing_day + datetime.timedelta(days=int(offset))
                events.append((_date_key(event_day), factor))
        # Events inside the bars, on ordinary bar days after the first one.
        n_events = int(rng.poisson((hi - lo) / 250 * 0.9))
        candidates = np.arange(lo + 1, hi + 1)
        if n_events and len(candidates):
            positions = np.sort(rng.choice(candidates, size=min(n_events, len(candidates)), replace=False))
            for position in positions:
                if rng.random() < 0.2:
                    step = (1.0 + rng.choice([0.2, 0.3, 0.5, 1.0])) * (1.0 + rng.uniform(0.0, 0.02))
                else:
                    step = 1.0 + rng.uniform(0.003, 0.04)
                factor *= step
                events.append((int(calendar[position]), factor))
        # Factor in force on every bar day.
        event_keys = np.array([key for key, _ in events], dtype=np.int64)
        event_factors = np.array([f for _, f in events])
        at = np.searchsorted(event_keys, calendar, side="right") - 1
        cum_factor[:, i] = np.where(at >= 0, event_factors[np.maximum(at, 0)], 1.0)
        if i in late_first_row:
            inside = [event for event in events if event[0] > int(calendar[lo])]
            events = inside or [(int(calendar[min(lo + 1, hi)]), events[-1][1])]
        if i != without_rows:
            ex_factors[ids[i]] = [(int(key), float(f)) for key, f in events]
    return cum_factor, ex_factors, shuffled


def _day_bar_matrices(rng, walk, cum_factor, first_bar):
    """Unadjusted prices and volumes (days x stocks), the random walk set back by each ex-rights step."""
    n_days, n_stocks = walk.shape
    first_factor = cum_factor[first_bar, np.arange(n_stocks)]
    close = np.round(walk * first_factor[None, :] / cum_factor, 2)
    close = np.maximum(close, 0.01)
    spread = np.abs(rng.normal(0.0, 0.01, size=(n_days, n_stocks)))
    open_ = np.round(close * np.exp(rng.normal(0.0, 0.008, size=(n_days, n_stocks))), 2)
    high = np.round(np.maximum(open_, close) * (1.0 + spread), 2)
    low = np.round(np.maximum(np.minimum(open_, close) * (1.0 - spread * rng.random((n_days, n_stocks))), 0.01), 2)
    base_volume = np.exp(rng.uniform(np.log(2e5), np.log(2e7), size=n_stocks))
    volume = np.maximum(
        np.round(base_volume[None, :] * np.exp(rng.normal(0.0, 0.5, size=(n_days, n_stocks))) / 100) * 100, 100)
    return first_factor, open_, close, high, low, base_volume, volume


def _suspend(rng, shuffled, first_bar, last_bar, open_, close, high, low, volume):
    """Runs of zero-volume days after the first bar, prices frozen at the last close; the turnover."""
    n_days, n_stocks = close.shape
    suspended = np.zeros((n_days, n_stocks), dtype=bool)
    never = rng.random(n_stocks) < 0.15
    long_suspension = int(shuffled[-1])
    never[long_suspension] = False
    for i in range(n_stocks):
        lo, hi = int(first_bar[i]), int(last_bar[i])
        if never[i] or hi - lo < 10:
            continue
        runs = [1 + int(rng.geometric(0.3)) for _ in range(int(rng.poisson((hi - lo) / 250 * 0.5)))]
        if i == long_suspension:
            runs.append(60 + int(rng.integers(0, 40)))
        for length in runs:
            begin = int(rng.integers(lo + 1, hi))
            suspended[begin:min(begin + length, hi + 1), i] = True
    # Keep the last traded close through a suspension.
    traded_row = np.where(suspended, 0, np.arange(n_days)[:, None])
    np.maximum.accumulate(traded_row, axis=0, out=traded_row)
    frozen = np.take_along_axis(close, traded_row, axis=0)
    close = np.where(suspended, frozen, close)
    open_ = np.where(suspended, frozen, open_)
    high = np.where(suspended, frozen, high)
    low = np.where(suspended, frozen, low)
    volume = np.where(suspended, 0.0, volume)
    turnover = np.round(volume * (open_ + close + high + low) / 4.0, 2)
    return open_, close, high, low, volume, turnover


def _derived_fields(rng, bars: dict) -> dict:
    """The fields the table says how to make from the market's others (``BarField.synthetic``), in table order."""
    made = {}
    for spec in BAR_FIELDS:
        if spec.synthetic is not None:
            values = np.asarray(spec.synthetic(rng, {**bars, **made}))
            if spec.suspended == "zero":
                values = np.where(bars["volume"] == 0, 0, values).astype(values.dtype, copy=False)
            made[spec.name] = values
    return made


def _stock_tables(calendar, ids, first_bar, last_bar, matrices, shares):
    """Each stock's bars as a frame, its shares outstanding, and the encoded stock table with its line map."""
    n_days, n_stocks = len(calendar), len(ids)
    stock_bars, shares_outstanding = {}, {}
    for i, order_book_id in enumerate(ids):
        rows = slice(int(first_bar[i]), int(last_bar[i]) + 1)
        frame = {"date": calendar[rows]}
        for name, matrix in matrices.items():
            frame[name] = matrix[rows, i]
        stock_bars[order_book_id] = pd.DataFrame(frame, columns=list(BAR_COLUMNS))
        shares_outstanding[order_book_id] = shares[rows, i]
    # The stock table straight from the matrices: transposed, one stock's bar
    # days after another's, encoded exactly as write_bundle encodes frames.
    has_bar = ((np.arange(n_days)[None, :] >= first_bar[:, None])
               & (np.arange(n_days)[None, :] <= last_bar[:, None]))
    stock_columns = {"date": np.broadcast_to(calendar, (n_stocks, n_days))[has_bar]}
    for name, matrix in matrices.items():
        stock_columns[name] = encode_bar_column(name, matrix.T[has_bar])
    row_ends = np.cumsum(last_bar - first_bar + 1)
    stock_map = {order_book_id: [int(end - (last_bar[i] - first_bar[i] + 1)), int(end)]
                 for i, (order_book_id, end) in enumerate(zip(ids, row_ends))}
    return stock_bars, shares_outstanding, stock_columns, stock_map


def _st_periods(rng, calendar, ids, first_bar, last_bar):
    """A few stocks' ST periods, one or two each."""
    n_stocks = len(ids)
    st_periods: dict[str, list] = {}
    st_count = max(1, n_stocks // 16)
    for i in rng.permutation(n_stocks)[:st_count]:
        lo, hi = int(first_bar[i]), int(last_bar[i])
        if hi - lo < 20:
            continue
        periods = []
        begin = int(rng.integers(lo, hi - 10))
        finish = min(hi, begin + int(rng.integers(60, 250)))
        periods.append((int(calendar[begin]), int(calendar[finish])))
        if finish + 40 < hi and rng.random() < 0.3:
            again = int(rng.integers(finish + 20, hi))
            periods.append((int(calendar[again]), int(calendar[min(hi, again + 80)])))
        st_periods[ids[i]] = periods
    return st_periods


def _instrument_records(calendar, ids, labels, industry_of, listed_dates, first_bar, last_bar, delisted):
    """The stocks' instrument records."""
    n_days = len(calendar)
    instruments = []
    delisted_set = set(delisted.tolist())
    for i, order_book_id in enumerate(ids):
        is_delisted = i in delisted_set
        instruments.append({
            "order_book_id": order_book_id,
            "symbol": f"Stock {order_book_id[:6]}",
            "type": "CS",
            "exchange": order_book_id[-4:],
            "listed_date": listed_dates[i],
            "de_listed_date": (format_key(int(calendar[min(last_bar[i] + 1, n_days - 1)]))
                               if is_delisted else "0000-00-00"),
            "industry": labels[int(industry_of[i])],
            "round_lot": 100,
        })
    return instruments


def _index_bars(rng, derived_rng, calendar, market, n_indexes):
    """The indexes' bars, a bar every trading day, and their instrument records."""
    n_days = len(calendar)
    instruments = []
    index_bars = {}
    for k, (order_book_id, listed, base) in enumerate(_index_specs(n_indexes)):
        level = base * np.exp(np.cumsum(market * rng.uniform(0.9, 1.1)
                                        + rng.normal(0.0, 0.002, size=n_days)))
        index_close = np.round(level, 2)
        index_open = np.round(index_close * np.exp(rng.normal(0.0, 0.004, size=n_days)), 2)
        index_spread = np.abs(rng.normal(0.0, 0.006, size=n_days))
        index_volume = np.round(np.exp(rng.normal(np.log(1e10), 0.3, size=n_days)))
        columns = {
            "date": calendar.copy(),
            "open": index_open,
            "close": index_close,
            "high": np.round(np.maximum(index_open, index_close) * (1.0 + index_spread), 2),
            "low": np.round(np.minimum(index_open, index_close) * (1.0 - index_spread), 2),
            "volume": index_volume.astype(np.int64),
            "total_turnover": np.round(index_volume * index_close * 0.01, 2),
        }
        columns.update(_derived_fields(derived_rng, columns))
        index_bars[order_book_id] = pd.DataFrame(columns)
        instruments.append({
            "order_book_id": order_book_id,
            "symbol": f"Index {order_book_id[:6]}",
            "type": "INDX",
            "exchange": order_book_id[-4:],
            "listed_date": listed,
            "de_listed_date": "0000-00-00",
            "round_lot": 1,
        })
    return index_bars, instruments


def random_bundle(path, *, n_stocks: int = 300, n_indexes: int = 2, start="2015-01-05",
                  end="2019-12-31", seed: int = 0, n_industries: int = 20) -> BundleDescription:
    """Generate a realistic random bundle, write it to ``path`` and describe it.

    What the bundle holds, all decided by ``seed``:

    - a calendar of weekdays minus holidays (:func:`trading_calendar`);
    - ``n_stocks`` stocks ("000001.XSHE", "600000.XSHG", ...) spread over
      ``n_industries`` industries.  About 60 % were listed before the span
      (bars from its first day), about 35 % list during it (bars from their
      listing day), one or two carry the listing date "0000-00-00" (bars over
      the whole span), and a few are delisted before its end;
    - prices from a mean-reverting geometric random walk (roughly 5 to 100
      currency units), rounded to cents; open/high/low around the close;
    - suspensions as runs of zero-volume rows (prices frozen at the last
      close, turnover 0), in most but not all stocks;
    - ex-rights events (dividends and bonus issues): the unadjusted close
      drops by the step of the cumulative factor on the event day.  Most
      stocks have a first ex-factor row (factor 1.0) at their listing date,
      on or before their first bar; two start their rows after the first bar
      and one stock has no ex-factor rows at all;
    - ST periods for a few stocks;
    - ``n_indexes`` indexes ("000300.XSHG", "000905.XSHG", ...) with a bar on
      every trading day.

    Parameters
    ----------
    path : str or os.PathLike
        Bundle directory to write.
    n_stocks, n_indexes, n_industries : int
        Sizes; ``n_stocks`` >= 1, ``n_industries`` >= 1, ``n_indexes`` >= 0.
    start, end : date-like
        Calendar span, both inclusive; must hold at least 30 trading days.
    seed : int
        Non-negative seed; equal arguments give identical bundles.

    Returns
    -------
    BundleDescription
    """
    if n_stocks < 1 or n_industries < 1 or n_indexes < 0:
        raise ValueError("need n_stocks >= 1, n_industries >= 1 and n_indexes >= 0")
    calendar = trading_calendar(start, end, seed)
    n_days = len(calendar)
    if n_days < 30:
        raise ValueError(f"the span {start}..{end} holds {n_days} trading days; at least 30 are needed")
    rng = _seeded_rng(seed, 2)

    ids = _stock_codes(rng, n_stocks)
    labels = _industry_labels(n_industries)
    industry_of = rng.integers(0, n_industries, size=n_stocks)
    # Make sure every industry has a member when there are enough stocks.
    if n_stocks >= n_industries:
        industry_of[rng.permutation(n_stocks)[:n_industries]] = np.arange(n_industries)

    # The random draws happen in this order; a change of order changes every bundle of a seed.
    first_bar, last_bar, lists_inside, listed_dates, delisted = _listings(rng, calendar, n_stocks)
    log_walk, market = _random_walk(rng, n_days, n_stocks, industry_of, n_industries)
    walk = np.exp(log_walk)
    cum_factor, ex_factors, shuffled = _ex_rights(rng, calendar, ids, first_bar, last_bar, lists_inside,
                                                  listed_dates)
    first_factor, open_, close, high, low, base_volume, volume = _day_bar_matrices(rng, walk, cum_factor, first_bar)
    open_, close, high, low, volume, turnover = _suspend(rng, shuffled, first_bar, last_bar, open_, close, high, low,
                                                         volume)
    # A typical day trades 0.2 % to 3 % of the shares outstanding.
    base_shares = np.round(base_volume / rng.uniform(0.002, 0.03, size=n_stocks))
    # Shares grow with the cumulative factor, so the market value stays
    # continuous across ex-rights days (exact for bonus issues, close enough
    # for cash dividends).
    shares = np.round(base_shares[None, :] * cum_factor / first_factor[None, :])
    matrices = {"open": open_, "close": close, "high": high, "low": low,
                "volume": volume.astype(np.int64), "total_turnover": turnover}
    # The fields made from these draw on a stream of their own, so adding one changes no other value.
    derived_rng = _seeded_rng(seed, 3)
    matrices.update(_derived_fields(derived_rng, matrices))
    stock_bars, shares_outstanding, stock_columns, stock_map = _stock_tables(calendar, ids, first_bar, last_bar,
                                                                             matrices, shares)
    st_periods = _st_periods(rng, calendar, ids, first_bar, last_bar)
    instruments = _instrument_records(calendar, ids, labels, industry_of, listed_dates, first_bar, last_bar,
                                      delisted)
    index_bars, index_records = _index_bars(rng, derived_rng, calendar, market, n_indexes)
    instruments += index_records

    # Stock bars are generated clean; only the small parts go through validation.
    root = write_bundle_tables(path, instruments=instruments, stocks=(stock_columns, stock_map),
                               indexes=_encode_bar_table(index_bars, "index_bars", stocks=False),
                               ex_factors=_encode_ex_factors(ex_factors), trading_dates=calendar)
    return BundleDescription(
        instruments=instruments,
        stock_bars=stock_bars,
        index_bars=index_bars,
        ex_factors=ex_factors,
        trading_dates=calendar,
        industries={order_book_id: labels[int(industry_of[i])] for i, order_book_id in enumerate(ids)},
        st_periods=st_periods,
        shares_outstanding=shares_outstanding,
        path=root,
    )
