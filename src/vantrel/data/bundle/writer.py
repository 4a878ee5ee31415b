"""Write data bundles (format in :mod:`vantrel.data.dataset`).

Everything given is validated before the first file is written, so bad
input raises :class:`BundleWriteError` and leaves the directory as it was.

Public functions
----------------
write_bundle
    Validate plain Python/pandas data per instrument, then write a bundle.
write_bundle_tables
    Write tables already encoded column-wise (the ingest and the synthetic
    market build them vectorised), checking the invariants the feed relies on.
"""

from __future__ import annotations

import datetime
import os
import pathlib
import pickle
from typing import Any, Iterable, Mapping

import numpy as np
import pandas as pd

from ...exception import VantrelUserException
from ..dataset import INSTRUMENT_TYPES, MAX_PRICE, NO_LISTING_DATES, START_DATE_SCALE
from ..dates import date_key, datetime64_to_keys, keys_to_datetime64
from ..fields import BAR_COLUMNS, FIELDS, PRICE_COLUMNS

__all__ = [
    "BundleWriteError",
    "encode_bar_column",
    "write_bundle",
    "write_bundle_tables",
]

_PICKLE_PROTOCOL = 4


class BundleWriteError(VantrelUserException, ValueError):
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
    return date_key(pd.Timestamp(value))


def _check_date_keys(keys: np.ndarray, what: str) -> None:
    """Raise unless every element is a real calendar date written as yyyymmdd."""
    if keys.size == 0:
        return
    months = keys // 100 % 100
    days = keys // 1 % 100
    plausible = (keys >= 10000101) & (keys <= 99991231) & (months >= 1) & (months <= 12) & (days >= 1)
    if plausible.all():
        # A day past the month's end rolls over into the next month.
        valid = datetime64_to_keys(keys_to_datetime64(keys)) == keys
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
            if plain["type"] not in INSTRUMENT_TYPES:
                raise BundleWriteError(
                    f"{where}: type must be one of {INSTRUMENT_TYPES}, got {plain['type']!r}")
            listed = plain["listed_date"]
            if listed not in NO_LISTING_DATES:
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


def encode_bar_column(name: str, values: np.ndarray, suspended: np.ndarray | None = None) -> np.ndarray:
    """The stored column of the bar field ``name`` (:data:`vantrel.data.fields.FIELDS`).

    Parameters
    ----------
    name : str
        A stored bar field.
    values : numpy.ndarray
        The field's values in plain units (prices in currency units); checked
        by the caller.
    suspended : numpy.ndarray of bool, optional
        The suspended days of a stock table: a missing value (NaN) on such a
        day is never read and is stored as 0.

    Returns
    -------
    numpy.ndarray
        The column in its stored type and scale.
    """
    spec = FIELDS[name]
    values = np.asarray(values)
    if suspended is not None and values.dtype.kind == "f":
        missing = suspended & ~np.isfinite(values)
        if missing.any():
            values = np.where(missing, 0.0, values)
    if spec.scale != 1:
        scaled = values * spec.scale
        if scaled.dtype.kind != "f":
            return np.rint(scaled).astype(np.int64)
        np.rint(scaled, out=scaled)   # in place: one temporary column, not two
        return scaled.astype(np.int64)
    if values.dtype.kind == "f" and np.dtype(spec.dtype).kind == "i":
        # A fractional value of a whole-number field (an index's volume) is rounded, not truncated.
        return np.rint(values).astype(spec.dtype)
    return values.astype(spec.dtype, copy=False)


def _encode_bars(frame: Any, where: str, stocks: bool) -> dict[str, np.ndarray]:
    """Validate one instrument's bars and return its stored columns."""
    columns = _columns_of(frame, where)
    # Calendar validity is checked once over the whole table by the caller.
    dates = _as_date_key_array(columns["date"], f"{where} column 'date'", check=False)
    _check_strictly_ascending(dates, f"{where} column 'date'")

    volume = _as_float(columns["volume"], where, "volume")
    if not np.isfinite(volume).all() or (volume < 0).any() or (volume != np.floor(volume)).any():
        raise BundleWriteError(f"{where}: volume must hold whole non-negative numbers")
    # A suspended day's prices are never read; missing ones are stored as 0.
    suspended = volume == 0 if stocks else np.zeros(len(volume), dtype=bool)

    encoded = {"date": dates, "volume": encode_bar_column("volume", volume)}
    for name in BAR_COLUMNS:
        if name in encoded:
            continue
        values = _as_float(columns[name], where, name)
        unread = suspended & ~np.isfinite(values)
        if not (np.isfinite(values) | unread).all():
            what = "prices" if name in PRICE_COLUMNS else "values"
            raise BundleWriteError(f"{where}: column {name!r} holds NaN or infinite {what}")
        if name in PRICE_COLUMNS:
            known = values[~unread]
            if (known < 0).any() or (known >= MAX_PRICE).any():
                raise BundleWriteError(
                    f"{where}: column {name!r} holds negative prices or prices too large to store")
        encoded[name] = encode_bar_column(name, values, suspended)
    return {name: encoded[name] for name in BAR_COLUMNS}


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
    columns = {name: (np.concatenate(parts).astype(FIELDS[name].dtype, copy=False) if parts
                      else np.zeros(0, dtype=FIELDS[name].dtype))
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


#: Tables of more rows than this have their columns compressed and written side by side.
PARALLEL_WRITE_ROWS = 1 << 20


def _write_ctable(rootdir: str, columns: dict[str, np.ndarray], line_map: dict) -> None:
    import bcolz

    names = list(columns.keys())
    rows = len(columns[names[0]]) if names else 0
    if rows <= PARALLEL_WRITE_ROWS or len(names) < 2:
        table = bcolz.ctable(columns=list(columns.values()), names=names, rootdir=rootdir, mode="w")
    else:
        # The table's frame with empty columns, then each column written in its place on its own thread
        # (compression releases the interpreter lock): the same files as the table written column after column.
        bcolz.ctable(columns=[np.zeros(0, dtype=np.asarray(values).dtype) for values in columns.values()],
                     names=names, rootdir=rootdir, mode="w").flush()

        def write(name):
            bcolz.carray(columns[name], rootdir=os.path.join(rootdir, name), mode="w").flush()

        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(max_workers=min(8, len(names))) as pool:
            list(pool.map(write, names))
        table = bcolz.ctable(rootdir=rootdir, mode="a")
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


def write_bundle_tables(path, *, instruments, stocks, indexes, ex_factors, trading_dates) -> pathlib.Path:
    """Write a bundle from tables already encoded column-wise.

    Parameters
    ----------
    path : str or os.PathLike
        Bundle directory; created when missing.
    instruments : iterable of dict
        Instrument records, checked as :func:`write_bundle` does with ``strict``.
    stocks, indexes : tuple of (dict, dict)
        ``(columns, line_map)``: the stored columns of :data:`BAR_COLUMNS`
        (int64 date keys and scaled prices, int64 volume, float64 turnover)
        and the half-open row range of every instrument.
    ex_factors : tuple of (dict, dict)
        ``({"start_date": int64, "ex_cum_factor": float64}, line_map)``.
    trading_dates : numpy.ndarray
        int64 date keys, strictly ascending.

    Returns
    -------
    pathlib.Path
        The bundle directory.

    Raises
    ------
    BundleWriteError
        When a column is missing or of another length than its table, a range
        leaves its table or overlaps another, or dates inside a range are not
        strictly ascending.
    """
    records = _plain_instruments(instruments, strict=True)
    calendar = _as_date_key_array(trading_dates, "trading_dates")
    _check_strictly_ascending(calendar, "trading_dates")
    for table, (columns, line_map), names, date_column in (
            ("stocks", stocks, BAR_COLUMNS, "date"), ("indexes", indexes, BAR_COLUMNS, "date"),
            ("ex_cum_factor", ex_factors, ("start_date", "ex_cum_factor"), "start_date")):
        missing = [name for name in names if name not in columns]
        if missing:
            raise BundleWriteError(f"{table}: missing columns {missing}")
        lengths = {name: len(columns[name]) for name in names}
        if len(set(lengths.values())) != 1:
            raise BundleWriteError(f"{table}: columns of unequal length {lengths}")
        _check_ranges(table, line_map, lengths[names[0]], np.asarray(columns[date_column], dtype=np.int64))
    return _write_files(path, records, stocks, indexes, ex_factors, calendar)


def _check_ranges(table: str, line_map: Mapping, length: int, dates: np.ndarray) -> None:
    """Raise unless the ranges lie inside the table, are disjoint and hold ascending dates."""
    if not line_map:
        return
    bounds = np.array([[int(start), int(end)] for start, end in line_map.values()], dtype=np.int64)
    codes = list(line_map)
    bad = np.flatnonzero((bounds[:, 0] < 0) | (bounds[:, 1] < bounds[:, 0]) | (bounds[:, 1] > length))
    if bad.size:
        raise BundleWriteError(f"{table}: the rows {bounds[bad[0]].tolist()} of {codes[bad[0]]!r} "
                               f"lie outside the table of {length} rows")
    order = np.argsort(bounds[:, 0], kind="stable")
    ordered = bounds[order]
    overlap = np.flatnonzero(ordered[1:, 0] < ordered[:-1, 1])
    if overlap.size:
        first, second = codes[order[overlap[0]]], codes[order[overlap[0] + 1]]
        raise BundleWriteError(f"{table}: the rows of {first!r} and {second!r} overlap")
    # Dates ascend inside every range: a step down may only fall on a range's first row.
    steps = np.flatnonzero(np.diff(dates) <= 0) + 1
    if steps.size:
        holder = np.searchsorted(ordered[:, 0], steps, side="right") - 1
        inside = (holder >= 0) & (steps > ordered[np.maximum(holder, 0), 0]) \
            & (steps < ordered[np.maximum(holder, 0), 1])
        if inside.any():
            row, which = int(steps[inside][0]), int(holder[inside][0])
            owner = codes[order[which]]
            raise BundleWriteError(f"{table}[{owner!r}]: dates must be strictly ascending, but "
                                   f"{dates[row - 1]} is followed by {dates[row]} (row {row})")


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
