"""Write market-data bundles, and generate random ones for tests and samples.

A bundle is a directory holding five entries::

    instruments.pk        pickle of a list of plain dicts, one per instrument
                          ("order_book_id", "listed_date", "type", optional
                          extra keys); built-in values only, no classes
    stocks.bcolz          bcolz ctable of stock day bars
    indexes.bcolz         bcolz ctable of index day bars
    ex_cum_factor.bcolz   bcolz ctable of cumulative ex-rights factors
    trading_dates.bcolz   bcolz carray of int64 date keys (yyyymmdd), ascending

Day-bar tables have the columns "date" (int64 date key), "open", "close",
"high", "low" (int64, the price in currency units times 10000, rounded),
"volume" (int64, 0 marks a suspended day of a stock) and "total_turnover"
(float64).  The ex-factor table has "start_date" (int64, the date key times
1000000 plus an optional time part below 1000000) and "ex_cum_factor"
(float64).  Each table stores the rows of one instrument contiguously, in
ascending date order, and its ``attrs["line_map"]`` maps every instrument it
holds to ``[start, end]``, the half-open range of its rows.  An instrument the
caller gives no entry for is absent from ``line_map``; one given an empty
frame (or an empty ex-factor list) gets an empty range, ``start == end``.

Public functions
----------------
write_bundle
    Validate everything, then write a bundle from plain Python/pandas data.
random_bundle
    Generate a realistic random bundle (calendar with holidays, listings,
    suspensions, ex-rights events, industries, ST periods), write it and
    return its :class:`BundleDescription`.
trading_calendar
    The weekday calendar minus a deterministic set of holidays.
"""

from __future__ import annotations

import datetime
import os
import pathlib
import pickle
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping

import numpy as np
import pandas as pd

__all__ = [
    "BAR_COLUMNS",
    "PRICE_COLUMNS",
    "PRICE_SCALE",
    "START_DATE_SCALE",
    "BundleDescription",
    "BundleWriteError",
    "random_bundle",
    "trading_calendar",
    "write_bundle",
]

#: Columns every day-bar frame must have, in the order they are stored.
BAR_COLUMNS = ("date", "open", "close", "high", "low", "volume", "total_turnover")
#: Price columns, stored as ``round(price * PRICE_SCALE)`` in int64.
PRICE_COLUMNS = ("open", "close", "high", "low")
PRICE_SCALE = 10000
#: The stored "start_date" of an ex-factor row is ``date_key * START_DATE_SCALE + time_part``.
START_DATE_SCALE = 1000000

_NO_LISTING_DATES = ("0000-00-00", "2999-12-31")
_INSTRUMENT_TYPES = ("CS", "INDX")
# Largest price whose scaled value still fits comfortably in int64.
_MAX_PRICE = 1e12
_PICKLE_PROTOCOL = 4


class BundleWriteError(ValueError):
    """The data given to :func:`write_bundle` cannot form a valid bundle."""


# --------------------------------------------------------------------------
# date keys
# --------------------------------------------------------------------------

def _date_key(value: Any) -> int:
    """Turn a date-like value (date key int, str, date, Timestamp) into yyyymmdd."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        key = int(value)
        _check_date_keys(np.array([key], dtype=np.int64), "date key")
        return key
    timestamp = pd.Timestamp(value)
    return timestamp.year * 10000 + timestamp.month * 100 + timestamp.day


def _key_to_date(key: int) -> datetime.date:
    return datetime.date(key // 10000, key // 100 % 100, key % 100)


def _keys_to_datetime64(keys: np.ndarray) -> np.ndarray:
    """Date keys to ``datetime64[D]`` without checking that they are valid."""
    years = keys // 10000
    months = keys // 100 % 100
    days = keys % 100
    month_numbers = (years - 1970) * 12 + (months - 1)
    return (month_numbers.astype("datetime64[M]").astype("datetime64[D]")
            + (days - 1).astype("timedelta64[D]"))


def _datetime64_to_keys(dates: np.ndarray) -> np.ndarray:
    """``datetime64[D]`` values to int64 date keys."""
    dates = np.asarray(dates, dtype="datetime64[D]")
    years = dates.astype("datetime64[Y]").astype(np.int64) + 1970
    months = dates.astype("datetime64[M]").astype(np.int64) % 12 + 1
    days = (dates - dates.astype("datetime64[M]").astype("datetime64[D]")).astype(np.int64) + 1
    return years * 10000 + months * 100 + days


def _check_date_keys(keys: np.ndarray, what: str) -> None:
    """Raise unless every element is a real calendar date written as yyyymmdd."""
    if keys.size == 0:
        return
    months = keys // 100 % 100
    days = keys // 1 % 100
    plausible = (keys >= 10000101) & (keys <= 99991231) & (months >= 1) & (months <= 12) & (days >= 1)
    if plausible.all():
        # A day past the month's end rolls over into the next month.
        valid = _datetime64_to_keys(_keys_to_datetime64(keys)) == keys
    else:
        valid = plausible
    if not valid.all():
        bad = int(keys[~valid][0])
        raise BundleWriteError(f"{what}: {bad!r} is not a date key of the form yyyymmdd")


def _as_date_key_array(values: Any, what: str, check: bool = True) -> np.ndarray:
    """Return a column of integer date keys as int64, checking them unless told not to."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise BundleWriteError(f"{what}: date keys must be one-dimensional, got shape {array.shape}")
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    if array.dtype.kind == "f":
        if not np.isfinite(array).all() or (array != np.floor(array)).any():
            raise BundleWriteError(f"{what}: date keys must be whole numbers yyyymmdd")
    elif array.dtype.kind not in "iu":
        raise BundleWriteError(
            f"{what}: date keys must be integers yyyymmdd, got dtype {array.dtype}")
    keys = array.astype(np.int64)
    if check:
        _check_date_keys(keys, what)
    return keys


def _check_strictly_ascending(keys: np.ndarray, what: str) -> None:
    if keys.size > 1:
        steps = np.diff(keys)
        if (steps <= 0).any():
            position = int(np.argmax(steps <= 0))
            raise BundleWriteError(
                f"{what}: dates must be strictly ascending, but {keys[position]} is followed "
                f"by {keys[position + 1]} (row {position + 1})")


# --------------------------------------------------------------------------
# instruments
# --------------------------------------------------------------------------

def _plain_value(value: Any, where: str) -> Any:
    """Return ``value`` made of built-in types only, or raise.

    Subclasses of the built-in scalars (numpy's float64 and str_, enums, ...)
    would pickle as references to their classes, so they are converted to the
    exact built-in type; other numpy scalars are converted with ``item()``.
    """
    if value is None or type(value) in (bool, int, float, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, np.generic) and value.dtype.kind in "iuf":
        return value.item()
    for scalar in (int, float, str):
        if isinstance(value, scalar):
            return scalar(value)
    if isinstance(value, (list, tuple)):
        items = [_plain_value(item, where) for item in value]
        return items if isinstance(value, list) else tuple(items)
    if isinstance(value, Mapping):
        plain = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise BundleWriteError(f"{where}: dictionary keys must be str, got {key!r}")
            plain[str(key)] = _plain_value(item, where)
        return plain
    raise BundleWriteError(
        f"{where}: {type(value).__name__} values cannot be stored; use str, int, float, "
        f"bool, None or lists/dicts of them")


def _plain_instruments(instruments: Iterable[Mapping[str, Any]], strict: bool) -> list[dict]:
    records = []
    for position, record in enumerate(instruments):
        where = f"instruments[{position}]"
        if not isinstance(record, Mapping):
            raise BundleWriteError(f"{where}: an instrument must be a dict, got {type(record).__name__}")
        plain = _plain_value(dict(record), where)
        if strict:
            for key in ("order_book_id", "listed_date", "type"):
                if not isinstance(plain.get(key), str):
                    raise BundleWriteError(f"{where}: {key!r} must be present and a str")
            if plain["type"] not in _INSTRUMENT_TYPES:
                raise BundleWriteError(
                    f"{where}: type must be one of {_INSTRUMENT_TYPES}, got {plain['type']!r}")
            listed = plain["listed_date"]
            if listed not in _NO_LISTING_DATES:
                try:
                    parsed = datetime.date.fromisoformat(listed)
                except ValueError:
                    parsed = None
                if parsed is None or len(listed) != 10:
                    raise BundleWriteError(
                        f"{where}: listed_date must be 'yyyy-mm-dd', '0000-00-00' or "
                        f"'2999-12-31', got {listed!r}")
        records.append(plain)
    return records


# --------------------------------------------------------------------------
# bar tables
# --------------------------------------------------------------------------

def _columns_of(frame: Any, where: str) -> dict[str, np.ndarray]:
    if isinstance(frame, pd.DataFrame):
        names = list(frame.columns)
        get = lambda name: frame[name].to_numpy()  # noqa: E731
    elif isinstance(frame, Mapping):
        names = list(frame.keys())
        get = lambda name: np.asarray(frame[name])  # noqa: E731
    else:
        raise BundleWriteError(
            f"{where}: bars must be a DataFrame or a dict of columns, got {type(frame).__name__}")
    missing = [name for name in BAR_COLUMNS if name not in names]
    if missing:
        raise BundleWriteError(f"{where}: missing bar columns {missing}")
    unknown = [name for name in names if name not in BAR_COLUMNS]
    if unknown:
        raise BundleWriteError(f"{where}: unknown bar columns {unknown}; expected {list(BAR_COLUMNS)}")
    columns = {name: get(name) for name in BAR_COLUMNS}
    shapes = {name: column.shape for name, column in columns.items()}
    if len(set(shapes.values())) != 1 or columns["date"].ndim != 1:
        raise BundleWriteError(
            f"{where}: bar columns must be one-dimensional and of equal length, got shapes {shapes}")
    return columns


def _as_float(column: np.ndarray, where: str, name: str) -> np.ndarray:
    try:
        return np.asarray(column, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise BundleWriteError(f"{where}: column {name!r} must be numeric ({error})") from None


def _encode_bars(frame: Any, where: str, stocks: bool) -> dict[str, np.ndarray]:
    """Validate one instrument's bars and return its stored columns."""
    columns = _columns_of(frame, where)
    # Calendar validity is checked once over the whole table by the caller.
    dates = _as_date_key_array(columns["date"], f"{where} column 'date'", check=False)
    _check_strictly_ascending(dates, f"{where} column 'date'")

    volume = _as_float(columns["volume"], where, "volume")
    if not np.isfinite(volume).all() or (volume < 0).any() or (volume != np.floor(volume)).any():
        raise BundleWriteError(f"{where}: volume must hold whole non-negative numbers")
    suspended = volume == 0

    encoded = {"date": dates}
    for name in PRICE_COLUMNS:
        prices = _as_float(columns[name], where, name)
        if stocks:
            # A suspended day's prices are never read; missing ones are stored as 0.
            prices = np.where(suspended & ~np.isfinite(prices), 0.0, prices)
        if not np.isfinite(prices).all():
            raise BundleWriteError(f"{where}: column {name!r} holds NaN or infinite prices")
        if (prices < 0).any() or (prices >= _MAX_PRICE).any():
            raise BundleWriteError(f"{where}: column {name!r} holds negative prices or prices too large to store")
        encoded[name] = np.rint(prices * PRICE_SCALE).astype(np.int64)
    encoded["volume"] = volume.astype(np.int64)
    turnover = _as_float(columns["total_turnover"], where, "total_turnover")
    if stocks:
        turnover = np.where(suspended & ~np.isfinite(turnover), 0.0, turnover)
    if not np.isfinite(turnover).all():
        raise BundleWriteError(f"{where}: column 'total_turnover' holds NaN or infinite values")
    encoded["total_turnover"] = turnover
    return encoded


_BAR_DTYPES = {"date": np.int64, "open": np.int64, "close": np.int64, "high": np.int64,
               "low": np.int64, "volume": np.int64, "total_turnover": np.float64}


def _encode_bar_table(bars: Mapping[str, Any] | None, table: str, stocks: bool):
    if bars is None:
        bars = {}
    if not isinstance(bars, Mapping):
        raise BundleWriteError(f"{table}: expected a dict order_book_id -> bars, got {type(bars).__name__}")
    pieces = {name: [] for name in BAR_COLUMNS}
    line_map = {}
    row = 0
    for order_book_id, frame in bars.items():
        if not isinstance(order_book_id, str):
            raise BundleWriteError(f"{table}: order_book_id keys must be str, got {order_book_id!r}")
        encoded = _encode_bars(frame, f"{table}[{order_book_id!r}]", stocks)
        count = len(encoded["date"])
        for name in BAR_COLUMNS:
            pieces[name].append(encoded[name])
        line_map[order_book_id] = [row, row + count]
        row += count
    columns = {name: (np.concatenate(parts).astype(_BAR_DTYPES[name], copy=False) if parts
                      else np.zeros(0, dtype=_BAR_DTYPES[name]))
               for name, parts in pieces.items()}
    try:
        _check_date_keys(columns["date"], "date")
    except BundleWriteError:
        for order_book_id, (begin, end) in line_map.items():
            _check_date_keys(columns["date"][begin:end], f"{table}[{order_book_id!r}] column 'date'")
        raise
    return columns, line_map


def _encode_ex_factors(ex_factors: Mapping[str, Any] | None):
    if ex_factors is None:
        ex_factors = {}
    if not isinstance(ex_factors, Mapping):
        raise BundleWriteError(
            f"ex_factors: expected a dict order_book_id -> [(date_key, factor), ...], "
            f"got {type(ex_factors).__name__}")
    start_parts, factor_parts, line_map, row = [], [], {}, 0
    for order_book_id, events in ex_factors.items():
        where = f"ex_factors[{order_book_id!r}]"
        if not isinstance(order_book_id, str):
            raise BundleWriteError(f"ex_factors: order_book_id keys must be str, got {order_book_id!r}")
        if not isinstance(events, (list, tuple)):
            raise BundleWriteError(f"{where}: expected a list of events, got {type(events).__name__}")
        keys, times, factors = [], [], []
        for event in events:
            if not isinstance(event, (tuple, list)) or len(event) not in (2, 3):
                raise BundleWriteError(
                    f"{where}: each event must be (date_key, factor) or (date_key, factor, time_part), "
                    f"got {event!r}")
            keys.append(event[0])
            factors.append(event[1])
            times.append(event[2] if len(event) == 3 else 0)
        key_array = _as_date_key_array(np.array(keys) if keys else np.zeros(0, dtype=np.int64),
                                       f"{where} start date")
        _check_strictly_ascending(key_array, f"{where} start date")
        time_array = np.array(times) if times else np.zeros(0, dtype=np.int64)
        if time_array.dtype.kind not in "iu" or ((time_array < 0) | (time_array >= START_DATE_SCALE)).any():
            raise BundleWriteError(f"{where}: time parts must be integers in [0, {START_DATE_SCALE})")
        time_array = time_array.astype(np.int64)
        factor_array = _as_float(np.array(factors) if factors else np.zeros(0), where, "ex_cum_factor")
        if not np.isfinite(factor_array).all() or (factor_array <= 0).any():
            raise BundleWriteError(f"{where}: cumulative factors must be finite and positive")
        start_parts.append(key_array * START_DATE_SCALE + time_array)
        factor_parts.append(factor_array)
        line_map[order_book_id] = [row, row + len(key_array)]
        row += len(key_array)
    start_dates = np.concatenate(start_parts) if start_parts else np.zeros(0, dtype=np.int64)
    factors = np.concatenate(factor_parts) if factor_parts else np.zeros(0, dtype=np.float64)
    return {"start_date": start_dates.astype(np.int64),
            "ex_cum_factor": factors.astype(np.float64)}, line_map


def _write_ctable(rootdir: str, columns: dict[str, np.ndarray], line_map: dict) -> None:
    import bcolz

    table = bcolz.ctable(columns=list(columns.values()), names=list(columns.keys()),
                         rootdir=rootdir, mode="w")
    table.attrs["line_map"] = line_map
    table.flush()


def _write_carray(rootdir: str, values: np.ndarray) -> None:
    import bcolz

    array = bcolz.carray(values, rootdir=rootdir, mode="w")
    array.flush()


def write_bundle(path, *, instruments, stock_bars, index_bars, ex_factors, trading_dates,
                 strict: bool = True) -> pathlib.Path:
    """Write a data bundle.

    Everything is validated before the first file is written, so bad input
    raises :class:`BundleWriteError` and leaves the directory as it was.

    Parameters
    ----------
    path : str or os.PathLike
        Bundle directory; created when missing.  Existing bundle entries in
        it are overwritten.
    instruments : iterable of dict
        One record per instrument with "order_book_id" (str), "listed_date"
        ("yyyy-mm-dd", or "0000-00-00"/"2999-12-31" for no usable date) and
        "type" ("CS" stock, "INDX" index); extra keys are kept.  Values must
        be built-in types (numpy scalars are converted).  Records are stored
        in the given order, duplicates included.
    stock_bars, index_bars : dict
        order_book_id -> DataFrame (or dict of columns) with exactly the
        columns of :data:`BAR_COLUMNS`: "date" (int yyyymmdd, strictly
        ascending), "open", "close", "high", "low" (float prices in currency
        units, stored as ``round(price * 10000)``), "volume" (whole numbers;
        0 marks a suspended stock day, whose non-finite prices are stored as
        0) and "total_turnover" (float).  Rows are stored in dict order;
        an empty frame gives an empty range, an instrument left out has no
        entry in "line_map".
    ex_factors : dict
        order_book_id -> list of ``(start_date_key, ex_cum_factor)`` or
        ``(start_date_key, ex_cum_factor, time_part)``, strictly ascending
        by date; stored "start_date" is ``key * 1000000 + time_part``.
    trading_dates : iterable of int
        Date keys, strictly ascending (may be empty).
    strict : bool, default True
        Check that every instrument has a str "order_book_id", a well-formed
        "listed_date" and a known "type".  Turn off to write deliberately
        incomplete records (the built-in-values rule always holds).

    Returns
    -------
    pathlib.Path
        The bundle directory.
    """
    records = _plain_instruments(instruments, strict)
    stock_columns, stock_map = _encode_bar_table(stock_bars, "stock_bars", stocks=True)
    index_columns, index_map = _encode_bar_table(index_bars, "index_bars", stocks=False)
    ex_columns, ex_map = _encode_ex_factors(ex_factors)
    calendar = _as_date_key_array(np.fromiter((_date_key(d) for d in trading_dates), dtype=np.int64)
                                  if not isinstance(trading_dates, np.ndarray)
                                  else trading_dates, "trading_dates")
    _check_strictly_ascending(calendar, "trading_dates")
    return _write_files(path, records, (stock_columns, stock_map), (index_columns, index_map),
                        (ex_columns, ex_map), calendar)


def _write_files(path, records, stocks, indexes, ex_factors, calendar) -> pathlib.Path:
    """Write already validated and encoded parts; each table is (columns, line_map)."""
    root = pathlib.Path(path)
    root.mkdir(parents=True, exist_ok=True)
    with open(root / "instruments.pk", "wb") as handle:
        pickle.dump(records, handle, protocol=_PICKLE_PROTOCOL)
    _write_ctable(os.fspath(root / "stocks.bcolz"), *stocks)
    _write_ctable(os.fspath(root / "indexes.bcolz"), *indexes)
    _write_ctable(os.fspath(root / "ex_cum_factor.bcolz"), *ex_factors)
    _write_carray(os.fspath(root / "trading_dates.bcolz"), calendar)
    return root


# --------------------------------------------------------------------------
# random bundles
# --------------------------------------------------------------------------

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
    first, last = _key_to_date(_date_key(start)), _key_to_date(_date_key(end))
    if last < first:
        return np.zeros(0, dtype=np.int64)
    days = np.arange(np.datetime64(first, "D"), np.datetime64(last, "D") + np.timedelta64(1, "D"))
    weekday = (days.astype(np.int64) + 3) % 7  # 1970-01-01 was a Thursday (3)
    holidays = [np.datetime64(day, "D") for year in range(first.year, last.year + 1)
                for day in _holidays_of_year(year, seed)]
    keep = (weekday < 5) & ~np.isin(days, np.array(holidays, dtype="datetime64[D]"))
    return _datetime64_to_keys(days[keep])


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


def _format_key(key: int) -> str:
    return f"{key // 10000:04d}-{key // 100 % 100:02d}-{key % 100:02d}"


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

    # ---- listing windows: first and last bar position of every stock
    first_bar = np.zeros(n_stocks, dtype=np.int64)
    last_bar = np.full(n_stocks, n_days - 1, dtype=np.int64)
    role = rng.random(n_stocks)
    lists_inside = role < 0.35
    first_bar[lists_inside] = rng.integers(1, max(2, n_days - 20), size=int(lists_inside.sum()))
    span_start = _key_to_date(int(calendar[0]))
    listed_dates = []
    for i in range(n_stocks):
        if lists_inside[i]:
            listed_dates.append(_format_key(int(calendar[first_bar[i]])))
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

    # ---- prices
    log_walk, market = _random_walk(rng, n_days, n_stocks, industry_of, n_industries)
    walk = np.exp(log_walk)

    # ---- ex-rights events and cumulative factors per bar day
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
            listing_day = _key_to_date(listing_key)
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

    # ---- suspensions: runs of zero-volume rows after the first bar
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

    # A typical day trades 0.2 % to 3 % of the shares outstanding.
    base_shares = np.round(base_volume / rng.uniform(0.002, 0.03, size=n_stocks))
    # Shares grow with the cumulative factor, so the market value stays
    # continuous across ex-rights days (exact for bonus issues, close enough
    # for cash dividends).
    shares = np.round(base_shares[None, :] * cum_factor / first_factor[None, :])

    stock_bars, shares_outstanding = {}, {}
    volume = volume.astype(np.int64)
    matrices = {"open": open_, "close": close, "high": high, "low": low,
                "volume": volume, "total_turnover": turnover}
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
        values = matrix.T[has_bar]
        stock_columns[name] = (np.rint(values * PRICE_SCALE).astype(np.int64)
                               if name in PRICE_COLUMNS else values)
    row_ends = np.cumsum(last_bar - first_bar + 1)
    stock_map = {order_book_id: [int(end - (last_bar[i] - first_bar[i] + 1)), int(end)]
                 for i, (order_book_id, end) in enumerate(zip(ids, row_ends))}

    # ---- ST periods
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
            "de_listed_date": (_format_key(int(calendar[min(last_bar[i] + 1, n_days - 1)]))
                               if is_delisted else "0000-00-00"),
            "industry": labels[int(industry_of[i])],
            "round_lot": 100,
        })

    index_bars = {}
    for k, (order_book_id, listed, base) in enumerate(_index_specs(n_indexes)):
        level = base * np.exp(np.cumsum(market * rng.uniform(0.9, 1.1)
                                        + rng.normal(0.0, 0.002, size=n_days)))
        index_close = np.round(level, 2)
        index_open = np.round(index_close * np.exp(rng.normal(0.0, 0.004, size=n_days)), 2)
        index_spread = np.abs(rng.normal(0.0, 0.006, size=n_days))
        index_volume = np.round(np.exp(rng.normal(np.log(1e10), 0.3, size=n_days)))
        index_bars[order_book_id] = pd.DataFrame({
            "date": calendar.copy(),
            "open": index_open,
            "close": index_close,
            "high": np.round(np.maximum(index_open, index_close) * (1.0 + index_spread), 2),
            "low": np.round(np.minimum(index_open, index_close) * (1.0 - index_spread), 2),
            "volume": index_volume.astype(np.int64),
            "total_turnover": np.round(index_volume * index_close * 0.01, 2),
        })
        instruments.append({
            "order_book_id": order_book_id,
            "symbol": f"Index {order_book_id[:6]}",
            "type": "INDX",
            "exchange": order_book_id[-4:],
            "listed_date": listed,
            "de_listed_date": "0000-00-00",
            "round_lot": 1,
        })

    # Stock bars are generated clean; only the small parts go through validation.
    root = _write_files(path, _plain_instruments(instruments, strict=True), (stock_columns, stock_map),
                        _encode_bar_table(index_bars, "index_bars", stocks=False),
                        _encode_ex_factors(ex_factors), calendar)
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
