"""From the rows of the input files to the tables of a dataset, every rule checked first.

Nothing here writes a file: :func:`build` returns everything the dataset
will hold (:class:`Built`), or raises :class:`IngestError` with one line
naming the file, the row (or code and date) and the value.
"""

from __future__ import annotations

import contextlib
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from ..data.bundle import encode_bar_column
from ..data.dataset import (FIRST_YEAR, LAST_YEAR, MAX_PRICE, MAX_VOLUME, MIN_STORED_PRICE, PRICE_DECIMALS,
                            START_DATE_SCALE, bundle_date_keys, storable_price)
from ..data.fields import BAR_COLUMNS, BAR_FIELDS, FIELDS, PRICE_SCALE
from ..data.dates import datetime64_to_keys, keys_to_datetime64
from ..data.metadata import snapshots_to_periods
from .columns import TYPE_NAMES
from .convert import codes_of, date_keys, distinct_keys, format_key, numbers
from .convert import count as counted
from .errors import IngestError
from .options import ReadOptions
from .order import KEY_SPAN as _KEY_SPAN
from .order import PARALLEL_ROWS, ascending, code_date_order, gather, repeats, side_by_side, take

__all__ = ["Built", "build"]

#: A day-over-day move of the adjusted close beyond this factor (or below its
#: inverse) is taken for a change of price unit, not for a market move.
UNIT_JUMP = 20.0


@dataclass
class Built:
    """Everything a dataset will hold, validated and encoded."""

    instruments: list
    stocks: tuple            # (columns, line_map) of the stock bars
    indexes: tuple           # (columns, line_map) of the index bars
    ex_factors: tuple        # (columns, line_map)
    calendar: np.ndarray     # int64 date keys
    factors: dict            # name -> DataFrame (dates x codes)
    meta: dict               # table file name -> DataFrame
    notes: list = field(default_factory=list)      # what was derived and how
    warnings: list = field(default_factory=list)
    counts: dict = field(default_factory=dict)


#: The bar fields read from the input files, in table order.
_READ = tuple(f for f in BAR_FIELDS if f.column and f.name != "date")


@dataclass
class _Bars:
    """Bar rows of one set of instruments, sorted by (code, date)."""

    codes: list              # distinct codes; ``code`` indexes into it
    code: np.ndarray
    key: np.ndarray
    values: dict             # ingest column name -> float64, one per field of ``_READ``
    adj: np.ndarray | None
    row: np.ndarray          # row of each bar in its source, -1 for rows added here
    origin: np.ndarray       # which of ``sources`` each bar comes from
    sources: list

    @property
    def volume(self) -> np.ndarray:
        return self.values["volume"]

    @property
    def turnover(self) -> np.ndarray:
        return self.values["turnover"]

    @property
    def close(self) -> np.ndarray:
        return self.values["close"]

    def take(self, selection, consume: bool = False):
        """The bars at the positions ``selection``; with ``consume``, these bars give up their columns as each is
        gathered (they are not used after), so the two tables are never held whole side by side."""
        names = list(self.values)
        columns = [self.code, self.key, *(self.values[name] for name in names), self.row, self.origin] \
            + ([] if self.adj is None else [self.adj])
        if consume:
            self.code = self.key = self.adj = self.row = self.origin = None
            self.values = {}
        code, key, *rest = gather(columns, selection, consume)
        values, (row, origin, *adj) = dict(zip(names, rest)), rest[len(names):]
        return _Bars(self.codes, code, key, values, adj[0] if adj else None, row, origin, self.sources)

    def where(self, position) -> str:
        """The file and line of a bar with its code and date, or only those for an added bar."""
        row = int(self.row[position])
        code, key = self.codes[int(self.code[position])], int(self.key[position])
        if row < 0:
            return "{} on {}".format(code, format_key(key))
        return "{} ({} {})".format(self.sources[int(self.origin[position])].where(row), code, format_key(key))


#: Columns converted and put in order at once: each holds a converted copy and its ordered copy while at work.
_CONVERSIONS_AT_ONCE = 4


def _numbers_in_order(source, names: list, limits: dict, order, count: int) -> dict:
    """:func:`numbers` of each column ``names`` of ``source``, put in ``order`` (row positions, or None).

    The columns are taken from the source one by one (a Parquet file's are
    read then) and converted on several threads, a few at once, each one's
    input and converted copy freed once it is in order, so a large table is
    never held twice over.  A column that cannot be taken raises first, then
    the first column (in order) that does not convert.
    """
    def convert(name, column):
        values = numbers(column, source, name, limit=limits.get(name))
        del column
        return values if order is None else take(values, order)

    if count < PARALLEL_ROWS:
        columns = {name: source.pop(name) for name in names}
        return {name: convert(name, columns.pop(name)) for name in names}
    with ThreadPoolExecutor(max_workers=_CONVERSIONS_AT_ONCE) as pool:
        jobs = []
        for name in names:
            running = [job for job in jobs if not job.done()]
            if len(running) >= _CONVERSIONS_AT_ONCE:
                wait(running, return_when=FIRST_COMPLETED)
            jobs.append(pool.submit(convert, name, source.pop(name)))
        return dict(zip(names, (job.result() for job in jobs)))


def _read_bars(source, stocks: bool) -> _Bars:
    names = source.column_names
    code, codes = codes_of(source.pop("code"), source)
    key = date_keys(source.pop("date"), source, "date")
    count = len(key)
    # Rows in (code, date) order; vendor exports usually are already, or by date.
    order = code_date_order(code, key, len(codes))
    wanted = [name for name in (*(f.column for f in _READ), "adj_factor")
              if name in names and (stocks or name != "adj_factor")]
    read = _numbers_in_order(source, wanted, {f.column: MAX_VOLUME for f in _READ if f.check == "count"}, order,
                             count)
    source.release()
    adj = read.pop("adj_factor", None)
    # An optional column that is absent reads as 0 (the required ones are there).
    values = {f.column: read.pop(f.column) if f.column in read else np.zeros(count) for f in _READ}
    if order is None:
        row = np.arange(count, dtype=np.int64)
    else:
        columns = [code, key]
        del code, key  # the gather frees each column once it is in order
        (code, key), row = gather(columns, order, consume=True), order
    del order
    bars = _Bars(codes, code, key, values, adj, row, np.zeros(count, dtype=np.int16), [source])
    repeated = repeats(code, key)
    if repeated.size:
        at = int(repeated[0])
        raise IngestError("{}: duplicate bar of {} on {} (also {})".format(
            source.where(int(bars.row[at + 1])), codes[int(bars.code[at])], format_key(int(bars.key[at])),
            source.where(int(bars.row[at]))))
    return bars


def _merge_bars(parts: list) -> _Bars | None:
    """Bars of several sets as one, codes re-indexed over all of them; a code may come from one set only."""
    parts = [part for part in parts if part is not None and len(part.key)]
    if not parts:
        return None
    if len(parts) == 1:
        return parts[0]
    codes = sorted(set().union(*(part.codes for part in parts)))
    position = {code: k for k, code in enumerate(codes)}
    remapped, owner, sources = [], {}, []
    for part in parts:
        remap = np.array([position[code] for code in part.codes], dtype=np.int32)[part.code]
        for code in np.unique(remap).tolist():
            if code in owner:
                raise IngestError("{} has bars in both {} and {}; give each instrument's bars in one file".format(
                    codes[code], owner[code], part.sources[0].files[0].name))
            owner[code] = part.sources[0].files[0].name
        remapped.append((remap, part.origin + len(sources)))
        sources += part.sources
    with_adj = all(part.adj is not None for part in parts)
    merged = _Bars(codes, np.concatenate([r for r, _ in remapped]), np.concatenate([p.key for p in parts]),
                   {name: np.concatenate([p.values[name] for p in parts]) for name in parts[0].values},
                   np.concatenate([p.adj for p in parts]) if with_adj else None,
                   np.concatenate([p.row for p in parts]), np.concatenate([o for _, o in remapped]), sources)
    order = code_date_order(merged.code, merged.key, len(codes))
    return merged if order is None else merged.take(order)


def _factor_of_each_bar(source, bars: _Bars) -> np.ndarray:
    """The adjustment factor file's value on each bar's (code, date); NaN where the file has no row.

    A missing value repeats the stock's last one later on, as in a factor
    column of the bars; rows of codes or days without a bar are not used.
    """
    code, codes = codes_of(source.pop("code"), source)
    key = date_keys(source.pop("date"), source, "date")
    factor = numbers(source.pop("adj_factor"), source, "adj_factor")
    source.release()
    bad = np.isinf(factor) | (np.isfinite(factor) & (factor <= 0))
    if bad.any():
        row = int(np.argmax(bad))
        raise IngestError("{}: adjustment factor {!r} is zero or negative; it must be positive".format(
            source.where(row), float(factor[row])))
    # Both tables keyed by (code, date) over the bars' codes; a code the bars lack matches nothing.
    position = {name: k for k, name in enumerate(bars.codes)}
    remap = np.array([position.get(name, -1) for name in codes], dtype=np.int64)
    bar_code = remap[code] if len(code) else np.zeros(0, dtype=np.int64)
    kept = bar_code >= 0
    composite = bar_code[kept] * _KEY_SPAN + key[kept]
    values = factor[kept]
    order = np.argsort(composite, kind="stable")
    composite, values, rows = composite[order], values[order], np.flatnonzero(kept)[order]
    repeated = np.flatnonzero(np.diff(composite) == 0)
    if repeated.size:
        at = int(repeated[0])
        raise IngestError("{}: a second adjustment factor of {} on {} (also {})".format(
            source.where(int(rows[at + 1])), codes[int(code[rows[at]])], format_key(int(key[rows[at]])),
            source.where(int(rows[at]))))
    wanted = bars.code.astype(np.int64) * _KEY_SPAN + bars.key
    at = np.minimum(np.searchsorted(composite, wanted), max(len(composite) - 1, 0))
    found = (composite[at] == wanted) if len(composite) else np.zeros(len(wanted), dtype=bool)
    return np.where(found, values[at] if len(values) else np.nan, np.nan)


def _positions(keys: np.ndarray, dates: np.ndarray) -> np.ndarray:
    """Position of each date key in the ascending ``dates``, -1 where it is not one of them.

    A table indexed by key (the keys of a few decades span a few hundred
    thousand values) answers every row with one gather instead of a search.
    """
    if not len(keys) or not len(dates):
        return np.full(len(keys), -1, dtype=np.int64)
    low = int(min(dates[0], keys.min()))
    table = np.full(int(max(dates[-1], keys.max())) - low + 1, -1, dtype=np.int64)
    table[dates - low] = np.arange(len(dates))
    return table[keys - low]


def _check_on_calendar(bars: _Bars, calendar: np.ndarray, calendar_note: str) -> np.ndarray:
    position = _positions(bars.key, calendar)
    inside = position >= 0
    if not inside.all():
        at = int(np.argmax(~inside))
        raise IngestError("{}: {} is not a trading day of the calendar ({})".format(
            bars.where(at), format_key(int(bars.key[at])), calendar_note))
    return position


def _check_values(bars: _Bars, stocks: bool) -> None:
    """Each field's rule (:attr:`BarField.check`): the counts first, since the volume says which days traded.

    The checks of a large table run side by side; the first failing one in
    this order raises, as when they run one after the other.
    """
    checks = [(_check_count, spec.column, stocks) for spec in _READ if spec.check == "count"]
    # A count that is no number fails first, so the traded days may be taken from the volume at once.
    traded = bars.volume > 0 if stocks else np.ones(len(bars.key), dtype=bool)
    checks += [(_check_price, spec.column, traded) for spec in _READ if spec.check == "price"]
    checks.append((_check_high_low, None, traded))
    checks += [(_check_amount, spec.column, traded) for spec in _READ if spec.check == "amount"]
    if bars.adj is not None:
        checks.append((_check_adjustment, None, None))

    def run(check):
        function, name, argument = check
        function(bars, name, argument)

    if len(bars.key) < PARALLEL_ROWS:
        for check in checks:
            run(check)
    else:
        side_by_side(run, checks)


def _check_high_low(bars: _Bars, _, traded: np.ndarray) -> None:
    high, low = bars.values["high"], bars.values["low"]
    bad = traded & (high < low)
    if bad.any():
        at = int(np.argmax(bad))
        raise IngestError("{}: high {!r} is below low {!r}".format(bars.where(at), float(high[at]),
                                                                     float(low[at])))


def _check_amount(bars: _Bars, name: str, traded: np.ndarray) -> None:
    values = bars.values[name]
    bad = traded & (~np.isfinite(values) | (values < 0))
    if bad.any():
        at = int(np.argmax(bad))
        raise IngestError("{}: {} {!r} is not a number of 0 or more".format(bars.where(at), name, float(values[at])))


def _check_adjustment(bars: _Bars, *_) -> None:
    adj = bars.adj
    bad = np.isfinite(adj) & (adj <= 0) | np.isinf(adj)
    if bad.any():
        at = int(np.argmax(bad))
        raise IngestError("{}: adjustment factor {!r} is zero or negative; it must be positive".format(
            bars.where(at), float(adj[at])))


def _check_count(bars: _Bars, name: str, whole: bool) -> None:
    """A count is a number from 0 to MAX_VOLUME, whole unless an index's aggregate (stored rounded)."""
    values = bars.values[name]
    bad = ~(values <= MAX_VOLUME) | (values < 0) | ((values != np.floor(values)) if whole else False)
    if bad.any():
        at = int(np.argmax(bad))
        value = float(values[at])
        if value > MAX_VOLUME:
            raise IngestError("{}: {} {:.17g} is above {} (2**53), the largest {} a dataset stores "
                              "exactly".format(bars.where(at), name, value, MAX_VOLUME, name))
        raise IngestError("{}: {} {!r} is not a {}number of 0 or more{}".format(
            bars.where(at), name, value, "whole " if whole else "",
            " (0 marks a suspended day)" if name == "volume" else ""))


def _check_price(bars: _Bars, name: str, traded: np.ndarray) -> None:
    values = bars.values[name]
    bad = traded & ~storable_price(values)
    if bad.any():
        at = int(np.argmax(bad))
        value = float(values[at])
        if value >= MAX_PRICE:
            why = "is too large: prices must be below {:g}".format(MAX_PRICE)
        elif value > 0:
            why = "reads as 0 at the {} decimals prices are read with (the smallest price is {:g})".format(
                PRICE_DECIMALS, MIN_STORED_PRICE / PRICE_SCALE)
        else:
            why = "is not a positive number"
        raise IngestError("{}: {} price {!r} {}".format(bars.where(at), name, value, why))


def _groups(code: np.ndarray):
    """Start of each run of equal codes (rows sorted by code) and the code of each run."""
    starts = np.flatnonzero(np.concatenate(([True], code[1:] != code[:-1]))) if len(code) else np.zeros(0, int)
    return starts, code[starts]


def _fill_holes(bars: _Bars, position: np.ndarray, calendar: np.ndarray) -> tuple[_Bars, np.ndarray, dict]:
    """Add a suspended row (volume 0, the last close) on every trading day between a stock's first and last bar."""
    starts, run_codes = _groups(bars.code)
    ends = np.append(starts[1:], len(bars.code))
    first, last = position[starts], position[ends - 1]
    spans = last - first + 1
    have = ends - starts
    missing = spans - have
    holes = {bars.codes[int(code)]: int(count) for code, count in zip(run_codes, missing) if count}
    if not holes:
        return bars, position, holes
    total = int(spans.sum())
    offsets = np.concatenate(([0], np.cumsum(spans)[:-1]))
    # The grid row of a bar: its run's first grid row, plus its calendar position less the run's first.
    target = position + np.repeat(offsets - first, have)
    del position  # of no use once the bars have their grid rows
    # The grid rows ascend from 0 and each run's first is a real bar: a bar is carried over the rows up to
    # the next bar's, which never crosses into the next run (a run's last bar is on its last day).
    carried = np.repeat(np.arange(len(bars.code)), np.diff(target, append=total))
    is_bar = np.zeros(total, dtype=bool)
    is_bar[target] = True
    del target
    added = np.flatnonzero(~is_bar)
    del is_bar
    filled = bars.take(carried, consume=True)
    del carried
    grid_position = np.arange(total, dtype=np.int64)
    grid_position += np.repeat(first - offsets, spans)
    filled.key = calendar[grid_position]
    # An added day holds the last close in every price, 0 in what a suspended day does not trade (the
    # gathered columns are the filled table's own, so they are changed in place).
    for spec in _READ:
        if spec.check == "price" and spec.name != "close":
            filled.values[spec.column][added] = filled.close[added]
        elif spec.suspended == "zero":
            filled.values[spec.column][added] = 0.0
    filled.row[added] = -1
    return filled, grid_position, holes


def _adjustment_rows(bars: _Bars, events, factor_origin=None) -> tuple[dict, dict, str]:
    """The cumulative ex-rights factor rows of every stock, from per-day factors or from events.

    ``factor_origin`` says where per-day factors come from when not from the bars' column.
    """
    starts, run_codes = _groups(bars.code)
    ends = np.append(starts[1:], len(bars.code))
    line_map, start_parts, factor_parts, row = {}, [], [], 0
    if bars.adj is not None and not np.isfinite(bars.adj).all():
        adj = bars.adj.copy()
        known = np.isfinite(adj)
        # A missing factor repeats the stock's last known one (its first known one before that).
        index = np.where(known, np.arange(len(adj)), -1)
        np.maximum.accumulate(index, out=index)
        run_of_row = np.repeat(np.arange(len(starts)), ends - starts)
        before_run = index < starts[run_of_row]
        first_known = np.full(len(starts), -1, dtype=np.int64)
        known_rows = np.flatnonzero(known)
        if known_rows.size:
            at = np.searchsorted(known_rows, starts)
            ok = at < known_rows.size
            ok[ok] = known_rows[at[ok]] < ends[ok]
            first_known[ok] = known_rows[at[ok]]
        fallback = first_known[run_of_row]
        index = np.where(before_run, fallback, index)
        bars.adj = np.where(index >= 0, adj[np.maximum(index, 0)], 1.0)
    if bars.adj is not None:
        adj = bars.adj
        change = np.concatenate(([True], (adj[1:] != adj[:-1]) | (bars.code[1:] != bars.code[:-1])))
        rows = np.flatnonzero(change)
        keys, factors = bars.key[rows], adj[rows]
        counts = np.bincount(np.searchsorted(starts, rows, side="right") - 1, minlength=len(starts))
        position = 0
        for code, count in zip(run_codes, counts):
            line_map[bars.codes[int(code)]] = [position, position + int(count)]
            position += int(count)
        return ({"start_date": keys * START_DATE_SCALE, "ex_cum_factor": factors.astype(np.float64)}, line_map,
                "adjustment: {}".format(factor_origin or "the per-day factor column of the bars"))
    if events is None:
        for code in run_codes:
            line_map[bars.codes[int(code)]] = [0, 0]
        return ({"start_date": np.zeros(0, dtype=np.int64), "ex_cum_factor": np.zeros(0)}, line_map,
                "adjustment: none given (prices are taken as they are)")
    first_key = {bars.codes[int(code)]: int(bars.key[start]) for code, start in zip(run_codes, starts)}
    for code in (bars.codes[int(c)] for c in run_codes):
        keys, ratios = events.get(code, (np.zeros(0, dtype=np.int64), np.zeros(0)))
        with np.errstate(over="ignore", under="ignore"):
            factor = np.cumprod(ratios)
        usable = (factor > 0) & (factor < np.inf)
        if not usable.all():
            at = int(np.argmax(~usable))
            raise IngestError("ex_rights: the cumulative factor of {} reaches {!r} on {} (the product of its ratios "
                              "overflows); a factor must be positive and finite".format(
                                  code, float(factor[at]), format_key(int(keys[at]))))
        if not keys.size or keys[0] > first_key[code]:
            keys = np.concatenate(([first_key[code]], keys))
            factor = np.concatenate(([1.0], factor))
        start_parts.append(keys * START_DATE_SCALE)
        factor_parts.append(factor)
        line_map[code] = [row, row + len(keys)]
        row += len(keys)
    return ({"start_date": np.concatenate(start_parts).astype(np.int64),
             "ex_cum_factor": np.concatenate(factor_parts).astype(np.float64)}, line_map,
            "adjustment: the ex-rights events (factor = product of the ratios up to the day)")


def _factor_per_bar(bars: _Bars, ex_columns, line_map) -> np.ndarray:
    """The cumulative factor in force on each bar (for the unit check)."""
    if bars.adj is not None:
        return bars.adj
    factor = np.ones(len(bars.key))
    starts, run_codes = _groups(bars.code)
    ends = np.append(starts[1:], len(bars.code))
    for code, start, end in zip(run_codes, starts, ends):
        begin, finish = line_map[bars.codes[int(code)]]
        if finish > begin:
            keys = ex_columns["start_date"][begin:finish] // START_DATE_SCALE
            at = np.searchsorted(keys, bars.key[start:end], side="right") - 1
            values = ex_columns["ex_cum_factor"][begin:finish]
            factor[start:end] = np.where(at >= 0, values[np.maximum(at, 0)], 1.0)
    return factor


#: Pairs of traded days compared at once by one thread of the unit check.
_UNIT_BLOCK = 1 << 16


def _check_units(bars: _Bars, factor: np.ndarray) -> None:
    """Refuse a close that jumps by the factor of a unit change between two traded days of a stock."""
    traded = np.flatnonzero(bars.volume > 0)
    if traded.size < 2:
        return

    def first_jump(block):
        """The first jump between the traded days ``low`` to ``high`` (pairs of neighbours): (pair, before,
        after, step), or None."""
        low, high = block
        rows = traded[low:high + 1]
        adjusted = bars.close[rows] * factor[rows]
        same = bars.code[rows[1:]] == bars.code[rows[:-1]]
        with np.errstate(divide="ignore", invalid="ignore"):
            step = adjusted[1:] / adjusted[:-1]
        bad = same & ((step > UNIT_JUMP) | (step < 1.0 / UNIT_JUMP))
        if not bad.any():
            return None
        at = int(np.argmax(bad))
        return low + at, adjusted[at], adjusted[at + 1], step[at]

    pairs = traded.size - 1
    # Small blocks: each thread's few arrays of a block stay small, so the memory a thread's allocator keeps
    # once they are freed stays small too.
    size = min(PARALLEL_ROWS, _UNIT_BLOCK)
    blocks = [(low, min(low + size, pairs)) for low in range(0, pairs, size)]
    found = [jump for jump in side_by_side(first_jump, blocks) if jump is not None]
    if found:
        at, before_value, after_value, step = found[0]
        before, after = traded[at], traded[at + 1]
        raise IngestError(
            "{}: the adjusted close moves from {:g} on {} to {:g} (x{:.4g}): mixed price units (currency units "
            "and cents?) or a missing adjustment factor".format(
                bars.where(after), before_value, format_key(int(bars.key[before])), after_value, float(step)))


#: Rows sampled per stock, at most, for the traded value check.
_VALUE_SAMPLE = 400_000


def _check_traded_value(bars: _Bars, warnings: list) -> None:
    """Compare turnover with volume x close: per stock, and against the common unit.

    turnover / (volume x close) is about 1 when prices are in currency units,
    volume in shares and turnover in currency units.  A stock whose typical
    ratio is ten times off the others' is in other units (prices in cents,
    volume in lots); a dataset whose typical ratio is off gets a warning.
    """
    traded = np.flatnonzero((bars.volume > 0) & (bars.turnover > 0))
    if traded.size < 2:
        return
    traded = traded[::max(1, traded.size // _VALUE_SAMPLE)]
    ratio = bars.turnover[traded] / (bars.volume[traded] * bars.close[traded])
    per_stock = pd.Series(ratio).groupby(bars.code[traded]).median()
    common = float(np.median(per_stock.to_numpy()))
    off = per_stock[(per_stock > common * 10) | (per_stock < common / 10)]
    if len(off):
        code = int(off.index[0])
        at = int(traded[np.argmax(bars.code[traded] == code)])
        raise IngestError("{}: turnover / (volume x close) of {} is typically {:.4g} against {:.4g} for the "
                          "median stock: mixed price units (currency units and cents?) or volume in lots".format(
                              bars.where(at), bars.codes[code], float(off.iloc[0]), common))
    if not 0.2 < common < 5:
        warnings.append("bars: turnover / (volume x close) is typically {:.4g}, not about 1: vantrel expects "
                        "prices and turnover in currency units and volume in shares; state the file's units "
                        "with --scale ({})".format(common, _scale_hint(common)))


def _scale_hint(ratio: float) -> str:
    """The --scale options that bring a typical turnover / (volume x close) of ``ratio`` nearest 1."""
    # Volume in lots of 100 shares raises the ratio 100 times; turnover in thousands lowers it 1000 times.
    choices = [(abs(np.log10(ratio / volume * turnover)), volume, turnover)
               for volume in (1, 100) for turnover in (1, 1000, 10000) if (volume, turnover) != (1, 1)]
    distance, volume, turnover = min(choices)
    if distance > 0.5:
        return "for example --scale volume=100 for volume in lots, --scale total_turnover=1000 for turnover " \
               "in thousands"
    return "likely " + " ".join(option for option, factor in (
        ("--scale volume=100", volume), ("--scale total_turnover={}".format(turnover), turnover)) if factor != 1)


def _encode(bars: _Bars | None) -> tuple[dict, dict]:
    if bars is None:
        return {name: np.zeros(0, dtype=FIELDS[name].dtype) for name in BAR_COLUMNS}, {}
    columns = {"date": bars.key.astype(np.int64, copy=False)}
    suspended = bars.volume == 0

    def encode(spec):
        # Each float column is dropped once encoded, so only the columns at work are held twice.
        return encode_bar_column(spec.name, bars.values.pop(spec.column), suspended)

    encoded = side_by_side(encode, list(_READ), threads=2) if len(suspended) >= PARALLEL_ROWS \
        else [encode(spec) for spec in _READ]
    columns.update((spec.name, values) for spec, values in zip(_READ, encoded))
    starts, run_codes = _groups(bars.code)
    ends = np.append(starts[1:], len(bars.code))
    line_map = {bars.codes[int(code)]: [int(start), int(end)] for code, start, end in zip(run_codes, starts, ends)}
    return columns, line_map


# --------------------------------------------------------------------------
# instruments, calendar, events
# --------------------------------------------------------------------------

def _instrument_table(source) -> dict:
    """code -> {type, listed, delisted, name, where} from the instruments file."""
    table = source.table
    code, codes = codes_of(table.column("code"), source)
    if len(codes) != len(code):
        counts = np.bincount(code)
        duplicate = int(np.argmax(counts > 1))
        rows = np.flatnonzero(code == duplicate)
        raise IngestError("{}: a second record of {} (also {})".format(
            source.where(int(rows[1])), codes[duplicate], source.where(int(rows[0]))))
    names = table.column_names
    types = table.column("type").to_pylist() if "type" in names else [None] * len(code)
    listed = date_keys(table.column("listed_date"), source, "listed_date", allow_null=True) \
        if "listed_date" in names else np.full(len(code), -1)
    delisted = date_keys(table.column("delisted_date"), source, "delisted_date", allow_null=True) \
        if "delisted_date" in names else np.full(len(code), -1)
    labels = table.column("name").to_pylist() if "name" in names else [None] * len(code)
    records = {}
    for row, position in enumerate(code.tolist()):
        kind = types[row]
        if kind is not None:
            mapped = TYPE_NAMES.get(str(kind).strip().lower())
            if mapped is None:
                raise IngestError("{}: unknown instrument type {!r} of {}; use stock (CS) or index (INDX)".format(
                    source.where(row), kind, codes[position]))
            kind = mapped
        records[codes[position]] = {"type": kind, "listed": int(listed[row]), "delisted": int(delisted[row]),
                                    "name": labels[row], "row": row, "source": source}
    return records


#: Texts of an open flag that mean "open" (numbers: any but 0).
_OPEN_TEXTS = {"1", "y", "yes", "true", "t", "open"}
_CLOSED_TEXTS = {"0", "n", "no", "false", "f", "closed"}


def _open_days(source, keys) -> np.ndarray:
    """Whether each calendar row is a trading day, from its open flag (1/0, true/false, Y/N)."""
    import pyarrow as pa

    column = source.table.column("is_open")
    if pa.types.is_integer(column.type) or pa.types.is_floating(column.type) or pa.types.is_boolean(column.type):
        flags = column.to_numpy(zero_copy_only=False)
        known = ~pd.isna(flags)
        open_ = np.zeros(len(flags), dtype=bool)
        open_[known] = flags[known].astype(float) != 0
    else:
        texts = [None if value is None else str(value).strip().lower() for value in column.to_pylist()]
        known = np.array([text in _OPEN_TEXTS or text in _CLOSED_TEXTS for text in texts], dtype=bool)
        open_ = np.array([text in _OPEN_TEXTS for text in texts], dtype=bool)
    if not known.all():
        row = int(np.argmax(~known))
        raise IngestError("{}: open flag {!r} of {} is neither 1 nor 0 (nor true/false, Y/N)".format(
            source.where(row), column[row].as_py(), format_key(int(keys[row]))))
    return open_


def _calendar(sources, stock_bars, index_bars) -> tuple[np.ndarray, str]:
    if "calendar" in sources:
        parts, flagged = [], False
        for source in sources["calendar"]:
            keys = date_keys(source.table.column("date"), source, "date")
            if "is_open" in source.table.column_names:
                keys, flagged = keys[_open_days(source, keys)], True
            parts.append(keys)
        calendar = distinct_keys(np.concatenate(parts))
        files = ", ".join(path.name for source in sources["calendar"] for path in source.files)
        return calendar, "given by {}{}".format(files, ", its open days" if flagged else "")
    if index_bars is not None:
        return distinct_keys(index_bars.key), "the union of the index bars' dates"
    if stock_bars is not None:
        return distinct_keys(stock_bars.key), "the union of all bars' dates"
    raise IngestError("no bars given: the dataset needs a bars file (bars.csv, bars.parquet, ...)")


def _check_calendar_days_have_bars(calendar, calendar_note, bars, index_bars) -> None:
    """A given calendar's day between the first and the last bar on which nothing traded is no trading day.

    Such days come from a calendar of every day (weekends included) whose open
    flag was not found; days before the first or after the last bar of all
    instruments are kept (a calendar may run ahead of the data).
    """
    traded = np.zeros(len(calendar), dtype=bool)
    for part in (bars, index_bars):
        if part is not None and len(part.key):
            traded[_positions(distinct_keys(part.key), calendar)] = True
    if not traded.any():
        return
    first, last = int(np.argmax(traded)), len(traded) - 1 - int(np.argmax(traded[::-1]))
    idle = np.flatnonzero(~traded[first:last + 1]) + first
    if idle.size:
        shown = ", ".join(format_key(int(key)) for key in calendar[idle[:3]])
        raise IngestError(
            "the calendar ({}) has {} between the first and the last bar on which no instrument has a bar "
            "({}{}): a calendar of every day without its open flag? name the flag with --column is_open=THEIRS, "
            "or give only the trading days".format(calendar_note, counted(int(idle.size), "day"), shown,
                                                    ", ..." if idle.size > 3 else ""))


def _outside_years(key) -> str:
    return "{} lies outside the years {} to {} a dataset's dates fall in".format(format_key(key), FIRST_YEAR,
                                                                               LAST_YEAR)


def _check_years(calendar, sources, bars, index_bars) -> None:
    """Refuse a trading day outside the bundle's years, naming the first row that gives it."""
    inside = bundle_date_keys(calendar)
    if inside.all():
        return
    wrong = calendar[~inside]
    for source in sources.get("calendar", []):
        keys = date_keys(source.table.column("date"), source, "date")
        bad = np.isin(keys, wrong)
        if bad.any():
            row = int(np.argmax(bad))
            raise IngestError("{}: {}".format(source.where(row), _outside_years(int(keys[row]))))
    for table in (bars, index_bars):
        if table is not None:
            bad = np.isin(table.key, wrong)
            if bad.any():
                at = int(np.argmax(bad))
                raise IngestError("{}: {}".format(table.where(at), _outside_years(int(table.key[at]))))
    raise IngestError("the calendar: {}".format(_outside_years(int(wrong[0]))))


def _events(sources) -> dict | None:
    if "ex_rights" not in sources:
        return None
    events = {}
    for source in sources["ex_rights"]:
        code, codes = codes_of(source.table.column("code"), source)
        key = date_keys(source.table.column("date"), source, "date")
        ratio = numbers(source.table.column("ratio"), source, "ratio")
        bad = ~(np.isfinite(ratio) & (ratio > 0))
        if bad.any():
            row = int(np.argmax(bad))
            raise IngestError("{}: ratio {!r} is zero, negative or missing; it must be positive".format(
                source.where(row), float(ratio[row])))
        bad = ~bundle_date_keys(key)
        if bad.any():
            row = int(np.argmax(bad))
            raise IngestError("{}: {}".format(source.where(row), _outside_years(int(key[row]))))
        order = np.lexsort((key, code))
        code, key, ratio = code[order], key[order], ratio[order]
        repeated = np.flatnonzero((np.diff(code) == 0) & (np.diff(key) == 0))
        if repeated.size:
            row = int(order[repeated[0] + 1])
            raise IngestError("{}: a second ex-rights event of {} on {}".format(
                source.where(row), codes[int(code[repeated[0]])], format_key(int(key[repeated[0]]))))
        starts, run_codes = _groups(code)
        ends = np.append(starts[1:], len(code))
        for run_code, start, end in zip(run_codes, starts, ends):
            name = codes[int(run_code)]
            if name in events:
                raise IngestError("{}: ex-rights events of {} are given in two files".format(
                    source.files[0].name, name))
            events[name] = (key[start:end], ratio[start:end])
    return events


# --------------------------------------------------------------------------
# factors and metadata
# --------------------------------------------------------------------------

def _keys_index(keys) -> pd.DatetimeIndex:
    return pd.DatetimeIndex(keys_to_datetime64(keys).astype("datetime64[ns]"), name="date")


def _check_factor_shape(source, dates: int, codes: int, options: ReadOptions) -> None:
    """Refuse a factor table larger than the limit before it is allocated."""
    cells = dates * codes
    if cells > options.max_factor_cells:
        raise IngestError(
            "{}: the factor rows span {:,} dates x {:,} codes = {:,} cells per factor ({:.1f} GB each), more "
            "than the limit of {:,}; split the file, or raise the limit with --max-factor-cells".format(
                source.files[0].name, dates, codes, cells, cells * 8 / 1e9, options.max_factor_cells),
            option="max_factor_cells", path=source.files[0])


def _may_repeat(cell: np.ndarray, cells: int, options: ReadOptions) -> bool:
    """Whether two rows may fall on one cell: False when a table of the cells, marked once per row, proves not.

    Marking is linear where a sort is not; a table beyond the factor limit
    is not allocated (the sort decides, and the limit refuses the factor).
    """
    if cells > options.max_factor_cells:
        return True
    marked = np.zeros(cells, dtype=bool)
    marked[cell] = True
    return int(np.count_nonzero(marked)) < len(cell)


def _factor_frames(sources, calendar, calendar_note, notes, options: ReadOptions, on_factor=None) -> dict:
    """name -> table (dates x codes) of every factor, each handed to ``on_factor`` once built."""
    import morlith

    frames, queued = {}, set()   # the tables made, the names of those being made

    def built(name, frame):
        frames[name] = frame
        if on_factor is not None:
            on_factor(name, frame)

    def check_name(name, source):
        try:
            morlith.check_factor_name(name)
        except morlith.InvalidFactorName:
            raise IngestError("{}: {!r} cannot name a factor: use letters, digits and underscores, not starting "
                              "with a digit".format(source.files[0].name, name)) from None
        if name in frames or name in queued:
            raise IngestError("{}: factor {} is given twice".format(source.files[0].name, name))

    def check_dates(keys, source):
        """The sorted distinct dates of a factor, each a trading day of the calendar."""
        dates = distinct_keys(keys)
        outside = _positions(dates, calendar) < 0
        if outside.any():
            row = int(np.argmax(np.isin(keys, dates[outside])))
            raise IngestError("{}: {} is not a trading day of the calendar ({})".format(
                source.where(row), format_key(int(keys[row])), calendar_note))
        return dates

    for source in sources.get("factors", []):
        code, codes = codes_of(source.pop("code"), source)
        keys = date_keys(source.pop("date"), source, "date")
        dates = check_dates(keys, source)
        date_position = _positions(keys, dates)
        cell = date_position * len(codes) + code
        # Rows in (date, code) or (code, date) order, as exports come, hold no repeat if strictly ascending;
        # rows in another order (codes unsorted within a day) are sorted only to name a repeat.
        repeated = np.zeros(0, dtype=np.int64)
        if not (ascending(lambda low, high: cell[low:high], len(cell))
                or ascending(lambda low, high: code[low:high].astype(np.int64) * len(dates) + date_position[low:high],
                             len(cell))) and _may_repeat(cell, len(dates) * len(codes), options):
            order = np.argsort(cell, kind="stable")
            repeated = np.flatnonzero(np.diff(cell[order]) == 0)
        if repeated.size:
            row = int(order[repeated[0] + 1])
            raise IngestError("{}: a second row of {} on {}".format(
                source.where(row), codes[int(code[row])], format_key(int(keys[row]))))
        if not source.value_columns:
            raise IngestError("{}: no factor column besides date and code".format(source.files[0].name))
        _check_factor_shape(source, len(dates), len(codes), options)

        def table(column, name, source=source, dates=dates, codes=codes, cell=cell):
            matrix = np.full((len(dates), len(codes)), np.nan)
            matrix.reshape(-1)[cell] = numbers(column, source, name)
            return pd.DataFrame(matrix, index=_keys_index(dates), columns=pd.Index(codes, dtype=object), copy=False)

        # The tables of a large file are made side by side (numpy releases the lock), each column taken from
        # the file in turn; the first failure in the columns' order raises.
        with ThreadPoolExecutor(max_workers=_CONVERSIONS_AT_ONCE) if len(cell) >= PARALLEL_ROWS \
                else contextlib.nullcontext() as pool:
            made = []
            for name in source.value_columns:
                if name in FIELDS:
                    # feed.get_factor answers a day-bar field's name from the bars: such a factor could not be read.
                    notes.append("factors: {} of {} left out: the day bars' field of that name is read instead "
                                 "(keep it with --column {}_factor={})".format(name, source.files[0].name, name,
                                                                               name))
                    continue
                try:
                    check_name(name, source)
                    column = source.pop(name)
                except BaseException:
                    for _, job in made:
                        job.result()
                    raise
                if pool is None:
                    built(name, table(column, name))
                else:
                    queued.add(name)
                    made.append((name, pool.submit(table, column, name)))
                del column
            for name, job in made:
                built(name, job.result())
        source.release()
    for source in sources.get("factor", []):
        name = source.factor_name
        check_name(name, source)
        keys = date_keys(source.table.column("date"), source, "date")
        check_dates(keys, source)
        order = np.argsort(keys, kind="stable")
        repeated = np.flatnonzero(np.diff(keys[order]) == 0)
        if repeated.size:
            row = int(order[repeated[0] + 1])
            raise IngestError("{}: a second row dated {}".format(source.where(row), format_key(int(keys[row]))))
        codes = source.value_columns
        _check_factor_shape(source, len(keys), len(codes), options)
        matrix = np.column_stack([numbers(source.table.column(c), source, c)[order] for c in codes]) if codes \
            else np.zeros((len(keys), 0))
        built(name, pd.DataFrame(matrix, index=_keys_index(keys[order]), columns=pd.Index(codes, dtype=object)))
    return frames


def _periods(source, label: str | None, exclusive: bool = False) -> pd.DataFrame:
    """Rows of a dated metadata file as (code, [label], start, end) with nullable int keys, checked.

    The ends are stored inclusive: an ``exclusive`` file's end date (the first
    day after the period) becomes the day before it.
    """
    table = source.table
    names = table.column_names
    position, codes = codes_of(table.column("code"), source)
    frame = pd.DataFrame({"code": np.array(codes, dtype=object)[position]})
    if label:
        frame[label] = table.column(label).to_pylist()
        if frame[label].isna().any():
            row = int(np.argmax(frame[label].isna()))
            raise IngestError("{}: the {} of {} is missing".format(source.where(row), label, frame["code"][row]))
    given_end = None
    for column in ("start_date", "end_date"):
        keys = date_keys(table.column(column), source, column, allow_null=True) if column in names \
            else np.full(len(frame), -1)
        if column == "end_date" and exclusive:
            given_end = keys
            days = keys_to_datetime64(np.where(keys < 0, 19700102, keys)) - np.timedelta64(1, "D")
            keys = np.where(keys < 0, -1, datetime64_to_keys(days))
        frame[column] = pd.array(np.where(keys < 0, None, keys), dtype="Int64")
    frame["_row"] = np.arange(len(frame))
    both = frame["start_date"].notna() & frame["end_date"].notna()
    backwards = both & (frame["start_date"] > frame["end_date"])
    if backwards.any():
        row = int(np.argmax(backwards.to_numpy()))
        if exclusive:
            raise IngestError("{}: the period of {} ends ({}, the first day after it) before it starts ({})".format(
                source.where(row), frame["code"][row], format_key(given_end[row]),
                format_key(frame["start_date"][row])))
        raise IngestError("{}: the period of {} ends ({}) before it starts ({})".format(
            source.where(row), frame["code"][row], format_key(frame["end_date"][row]),
            format_key(frame["start_date"][row])))
    return frame


def _check_overlaps(frame: pd.DataFrame, source, group: list, what: str, role: str) -> None:
    ordered = frame.assign(_start=frame["start_date"].fillna(0), _end=frame["end_date"].fillna(99991231)) \
        .sort_values(group + ["_start"], kind="stable")
    same = np.ones(len(ordered) - 1, dtype=bool) if len(ordered) > 1 else np.zeros(0, dtype=bool)
    for column in group:
        values = ordered[column].to_numpy()
        same &= values[1:] == values[:-1]
    starts, ends = ordered["_start"].to_numpy(np.int64), ordered["_end"].to_numpy(np.int64)
    overlap = same & (starts[1:] <= ends[:-1])
    if overlap.any():
        at = int(np.argmax(overlap))
        row = int(ordered["_row"].iloc[at + 1])
        hint = ""
        if starts[at + 1] == ends[at]:
            hint = ("; it starts on {}, the day the other ends: if the file's end dates are the first day of the "
                    "next period, give --period-end {}=exclusive".format(format_key(int(starts[at + 1])), role))
        raise IngestError("{}: this {} period of {} overlaps the one of {}{}".format(
            source.where(row), what, ordered["code"].iloc[at + 1], source.where(int(ordered["_row"].iloc[at])),
            hint))


def _meta_frames(sources, calendar, known_codes, index_codes, warnings, options) -> dict:
    frames = {}
    for role, file_name, label in (("industry", "industry.parquet", "industry"), ("st", "st.parquet", None)):
        parts = []
        for source in sources.get(role, []):
            frame = _periods(source, label, options.end_is_exclusive(role))
            _check_overlaps(frame, source, ["code"], "industry" if label else "ST", role)
            parts.append(frame.drop(columns="_row"))
        if parts:
            frame = pd.concat(parts, ignore_index=True)
            unknown = sorted(set(frame["code"]) - known_codes)
            if unknown:
                warnings.append("{}: {} codes have no bars and are kept ({}{})".format(
                    role, len(unknown), ", ".join(unknown[:3]), ", ..." if len(unknown) > 3 else ""))
            frames[file_name] = frame
    parts = []
    for source in sources.get("index_members", []):
        table = source.table
        frame = _periods(source, None, options.end_is_exclusive("index_members"))
        position, codes = codes_of(table.column("index"), source, "index")
        frame["index"] = np.array(codes, dtype=object)[position]
        if "date" in table.column_names and "start_date" not in table.column_names:
            frame["date"] = date_keys(table.column("date"), source, "date")
            periods = snapshots_to_periods(frame, calendar)
        else:
            if "start_date" not in table.column_names:
                raise IngestError("{}: index membership needs start_date (and end_date) periods, or a date column "
                                  "of snapshots".format(source.files[0].name))
            _check_overlaps(frame, source, ["index", "code"], "membership", "index_members")
            periods = frame[["index", "code", "start_date", "end_date"]]
        parts.append(periods)
    if parts:
        frame = pd.concat(parts, ignore_index=True)
        unknown = sorted(set(frame["index"]) - index_codes)
        if unknown:
            warnings.append("index_members: {} not among the indexes with bars".format(", ".join(unknown[:5])))
        frames["index_members.parquet"] = frame
    return frames


# --------------------------------------------------------------------------
# the whole
# --------------------------------------------------------------------------

def build(sources: dict, options: ReadOptions | None = None, on_bundle=None, on_factor=None) -> Built:
    """Validate the rows of every role and build the dataset's tables.

    Parameters
    ----------
    sources : dict
        role -> list of :class:`~vantrel.ingest.sources.Source`.
    options : ReadOptions, optional
        How the period tables' end dates are read (the sources know the rest).
    on_bundle : callable, optional
        Called with the bundle's parts (a dict of the keyword arguments of
        :func:`~vantrel.data.bundle.write_bundle_tables` but the path) as
        soon as they are final, before the factors and metadata are built,
        so that a caller may write them meanwhile; a later failure still
        raises from here.
    on_factor : callable, optional
        Called with the name and the table of each factor as soon as it is
        built, before the next one is, so that a caller may write it
        meanwhile; likewise, a later failure still raises from here.

    Returns
    -------
    Built
    """
    options = options or ReadOptions()
    # The factor files are read in the background once the bars are read, while the bars are checked,
    # filled and encoded; a failure stops them.
    ahead = sources.get("factors", []) + sources.get("factor", [])
    with ThreadPoolExecutor(max_workers=2, thread_name_prefix="vantrel-read-ahead") as pool:
        try:
            return _build(sources, options, lambda: [source.prefetch(pool) for source in ahead], on_bundle,
                          on_factor)
        except BaseException:
            for source in ahead:
                source.release()
            raise


def _build(sources: dict, options: ReadOptions, read_ahead, on_bundle, on_factor) -> Built:
    """:func:`build`, calling ``read_ahead`` once the bars are read."""
    notes, warnings = [], []
    records, bars, index_bars = _all_bars(sources)
    read_ahead()
    stock_codes = _present_codes(bars)
    if "adj_factor" in sources and len(bars.key):
        _warn_unfactored(bars, stock_codes, warnings)
    index_codes = _present_codes(index_bars) if index_bars is not None else []
    calendar, calendar_note = _checked_calendar(sources, bars, index_bars, notes)
    position = _check_bars(sources, bars, index_bars, calendar, calendar_note)
    instruments = _instrument_records(records, stock_codes, index_codes, _first_bars(bars, index_bars), bars,
                                      index_bars, notes, warnings)
    events = _checked_events(sources, bars, stock_codes, warnings)
    bars, position, holes = _fill_holes(bars, position, calendar)
    if holes:
        notes.append("suspensions: {} of {} on trading days between their first and last bar stored as "
                     "suspended days (volume 0)".format(counted(sum(holes.values()), "missing bar"),
                                                         counted(len(holes), "stock")))
    ex_columns, ex_map = _adjustment(sources, bars, events, notes)
    _check_traded_value(bars, warnings)
    stock_columns, stock_map = _encode(bars)
    index_columns, index_map = _encode(index_bars)
    del bars, index_bars  # the encoded columns are all that is kept
    if on_bundle is not None:
        on_bundle({"instruments": instruments, "stocks": (stock_columns, stock_map),
                   "indexes": (index_columns, index_map), "ex_factors": (ex_columns, ex_map),
                   "trading_dates": calendar})

    factors = _factor_frames(sources, calendar, calendar_note, notes, options, on_factor)
    if "market_cap" not in factors:
        warnings.append("factors: no market_cap given; the analysis needs it (give it in factors.csv or "
                        "factor_market_cap.csv)")
    meta = _meta_frames(sources, calendar, set(stock_codes), set(index_codes), warnings, options)
    counts = {"stocks": len(stock_codes), "indexes": len(index_codes), "stock_bars": len(stock_columns["date"]),
              "index_bars": len(index_columns["date"]), "suspended_days": int((stock_columns["volume"] == 0).sum()),
              "filled_suspensions": sum(holes.values()), "ex_rights_rows": len(ex_columns["start_date"]),
              "trading_days": len(calendar), "factors": sorted(factors)}
    return Built(instruments, (stock_columns, stock_map), (index_columns, index_map), (ex_columns, ex_map),
                 calendar, factors, meta, notes, warnings, counts)


def _all_bars(sources: dict) -> tuple:
    """The instrument records (None without a file), the stock bars and the index bars (None without any).

    All files of a role are one source, read as one table; an adjustment
    factor file is joined to the stock bars, and bars of codes the
    instruments call indexes move to the index bars.
    """
    records = _instrument_table(sources["instruments"][0]) if "instruments" in sources else None
    if records is not None and len(sources["instruments"]) > 1:
        raise IngestError("give the instruments in one file, not {}".format(
            ", ".join(s.files[0].name for s in sources["instruments"])))
    if "bars" not in sources:
        raise IngestError("no bars given: the dataset needs a bars file (bars.csv, bars.parquet, ...)")
    bars = _read_bars(sources["bars"][0], stocks=True)
    if "adj_factor" in sources:
        if bars.adj is not None:
            raise IngestError("both an adjustment factor column in the bars ({}) and an adjustment factor file ({}) "
                              "are given; give one of them".format(
                                  bars.sources[0].files[0].name, sources["adj_factor"][0].files[0].name))
        bars.adj = _factor_of_each_bar(sources["adj_factor"][0], bars)
    index_bars = _read_bars(sources["index_bars"][0], stocks=False) if "index_bars" in sources else None
    if index_bars is not None and not len(index_bars.key):
        index_bars = None
    if records is not None:
        typed_index = np.array([(records.get(code) or {}).get("type") == "INDX" for code in bars.codes])
        moved = typed_index[bars.code]
        if moved.any():
            index_bars = _merge_bars([index_bars, bars.take(np.flatnonzero(moved))])
            bars = bars.take(np.flatnonzero(~moved))
    return records, bars, index_bars


def _warn_unfactored(bars: _Bars, stock_codes: list, warnings: list) -> None:
    """A warning naming the stocks with bars that an adjustment factor file has no row for."""
    factored = np.zeros(len(bars.codes), dtype=bool)
    factored[bars.code[np.isfinite(bars.adj)]] = True
    stocks = set(stock_codes)
    unfactored = [code for code, has in zip(bars.codes, factored.tolist()) if not has and code in stocks]
    if unfactored:
        warnings.append("adj_factor: no row for {} with bars ({}{}); prices taken as they are".format(
            counted(len(unfactored), "stock"), ", ".join(unfactored[:3]), ", ..." if len(unfactored) > 3 else ""))


def _checked_calendar(sources: dict, bars: _Bars, index_bars, notes: list) -> tuple[np.ndarray, str]:
    """The trading calendar and what it comes from, its years checked; noted."""
    if not len(bars.key):
        raise IngestError("{}: no bars (the file holds a header only)".format(
            ", ".join(path.name for path in bars.sources[0].files)))
    calendar, calendar_note = _calendar(sources, bars, index_bars)
    _check_years(calendar, sources, bars, index_bars)
    if not len(calendar):
        raise IngestError("the calendar ({}) holds no trading day".format(calendar_note))
    notes.append("calendar: {} ({} trading days, {} to {})".format(
        calendar_note, len(calendar), format_key(calendar[0]), format_key(calendar[-1])))
    return calendar, calendar_note


def _check_bars(sources: dict, bars: _Bars, index_bars, calendar: np.ndarray, calendar_note: str) -> np.ndarray:
    """Every bar on the calendar with values by its fields' rules; the calendar position of each stock bar."""
    position = _check_on_calendar(bars, calendar, calendar_note)
    _check_values(bars, stocks=True)
    if index_bars is not None:
        _check_on_calendar(index_bars, calendar, calendar_note)
        _check_values(index_bars, stocks=False)
    if "calendar" in sources:
        _check_calendar_days_have_bars(calendar, calendar_note, bars, index_bars)
    return position


def _first_bars(bars: _Bars, index_bars) -> dict:
    """code -> date key of its first bar, stocks and indexes."""
    first_bar = {}
    for part in (bars, index_bars):
        if part is not None:
            starts, run_codes = _groups(part.code)
            first_bar.update({part.codes[int(c)]: int(part.key[s]) for c, s in zip(run_codes, starts)})
    return first_bar


def _checked_events(sources: dict, bars: _Bars, stock_codes: list, warnings: list):
    """The ex-rights events (None without a file), refused beside per-day factors; strays warned of."""
    events = _events(sources)
    if events is not None and bars.adj is not None:
        raise IngestError("both {} and an ex-rights file are given; give one of them".format(
            "an adjustment factor file" if "adj_factor" in sources else "an adjustment factor column in the bars"))
    if events is not None:
        strays = sorted(set(events) - set(stock_codes))
        if strays:
            warnings.append("ex_rights: events of {} codes without stock bars are left out ({})".format(
                len(strays), ", ".join(strays[:3])))
    return events


def _adjustment(sources: dict, bars: _Bars, events, notes: list) -> tuple[dict, dict]:
    """The ex-factor table (columns, line map), noted, and the closes checked for a change of unit under it."""
    factor_origin = "the per-day factors of {}".format(", ".join(
        path.name for path in sources["adj_factor"][0].files)) if "adj_factor" in sources else None
    ex_columns, ex_map, adjustment_note = _adjustment_rows(bars, events, factor_origin)
    notes.append(adjustment_note)
    _check_units(bars, _factor_per_bar(bars, ex_columns, ex_map))
    return ex_columns, ex_map


def _present_codes(bars: _Bars) -> list:
    """The codes that have rows (sorted, as ``bars.codes`` is)."""
    present = np.bincount(bars.code, minlength=len(bars.codes)) > 0
    return [code for code, has in zip(bars.codes, present.tolist()) if has]


def _instrument_records(records, stock_codes, index_codes, first_bar, bars, index_bars, notes, warnings):
    result = []
    derived_listing, derived_type = 0, 0
    if records is None:
        notes.append("instruments: derived from the bars ({} stocks from the bars, {} indexes from the index "
                     "bars); listing date = first bar, no delisting date".format(len(stock_codes), len(index_codes)))
        records = {}
    else:
        with_bars = set(stock_codes) | set(index_codes)
        for code in stock_codes:
            if code not in records:
                at = int(np.flatnonzero(np.array(bars.codes, dtype=object)[bars.code] == code)[0])
                raise IngestError("{}: {} has bars but no instrument record; add a row for it to the instruments "
                                  "file or remove its bars".format(bars.where(at), code))
        # A stock list without index records: the indexes come from the index bars, as without a list.
        derived_indexes = [code for code in index_codes if code not in records]
        if derived_indexes:
            notes.append("instruments: {} derived from the index bars ({}{}): type index, listed on the first "
                         "bar".format(counted(len(derived_indexes), "index record"), ", ".join(derived_indexes[:3]),
                                      ", ..." if len(derived_indexes) > 3 else ""))
        without = sorted(set(records) - with_bars)
        if without:
            warnings.append("instruments: {} records have no bars and are kept without bars ({}{})".format(
                len(without), ", ".join(without[:3]), ", ..." if len(without) > 3 else ""))
        for code in index_codes:
            if code in records and records[code]["type"] == "CS":
                raise IngestError("{}: {} is a stock but its bars are in the index bars".format(
                    records[code]["source"].where(records[code]["row"]), code))
    for code in stock_codes + index_codes + sorted(set(records) - set(stock_codes) - set(index_codes)):
        record = records.get(code, {"type": None, "listed": -1, "delisted": -1, "name": None})
        kind = record["type"]
        if kind is None:
            kind = "INDX" if code in index_codes else "CS"
            derived_type += 1 if code in records else 0
        listed = record["listed"]
        if listed < 0:
            listed = first_bar.get(code, -1)
            derived_listing += 1 if code in records else 0
        elif code in first_bar and first_bar[code] < listed:
            warnings.append("{}: bars start on {}, before the listing date {}".format(
                code, format_key(first_bar[code]), format_key(listed)))
        entry = {"order_book_id": code, "type": kind,
                 "listed_date": format_key(listed) if listed >= 0 else "0000-00-00",
                 "de_listed_date": format_key(record["delisted"]) if record["delisted"] >= 0 else "0000-00-00"}
        if record["name"] is not None:
            entry["symbol"] = str(record["name"])
        result.append(entry)
    if derived_listing:
        notes.append("instruments: listing date derived from the first bar for {} without one".format(
            counted(derived_listing, "record")))
    if derived_type:
        notes.append("instruments: type derived from the bar file for {} without one".format(
            counted(derived_type, "record")))
    return result
