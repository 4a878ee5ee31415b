"""Point-in-time metadata of a dataset: dated industry labels, ST periods, index membership.

The files are described in :mod:`vantrel.data.dataset` ("The metadata"); this
module is their one reader and writer.  Every table is a list of periods
``(code, start, end)``, inclusive at both ends, optionally with a label
(the industry) or a group (the index).  A question "as of a date" keeps the
periods that contain the date; when periods of one stock overlap, the one
listed last wins.
"""

from __future__ import annotations

import json
import os
import pathlib
from dataclasses import dataclass

import numpy as np
import pandas as pd

from . import dataset
from .dates import date_key, date_keys, datetime64_to_keys, keys_to_datetime64
from ..exception import VantrelUserException

__all__ = ["MetaData", "Periods", "apply_universe_index", "industry_series", "snapshots_to_periods",
           "universe_index_members", "write_periods"]

#: Date keys standing for an open start ("since always") and an open end ("still in force").
OPEN_START = 0
OPEN_END = 99991231


@dataclass(frozen=True)
class Periods:
    """Periods of one metadata table, one entry per row, in stored order.

    Attributes
    ----------
    codes : numpy.ndarray
        Stock codes (object array).
    starts, ends : numpy.ndarray
        int64 date keys, both inclusive; :data:`OPEN_START` / :data:`OPEN_END` for open ends.
    values : numpy.ndarray or None
        The label of each period (industry), or its group (index code).
    """

    codes: np.ndarray
    starts: np.ndarray
    ends: np.ndarray
    values: np.ndarray | None = None

    def __len__(self):
        return len(self.codes)

    def valid_on(self, key: int) -> np.ndarray:
        """Boolean mask of the periods that contain the date key."""
        return (self.starts <= key) & (key <= self.ends)


def _keys_of_dates(column) -> np.ndarray:
    """An Arrow date column to int64 date keys, nulls as -1."""
    import pyarrow as pa

    days = column.cast(pa.date32()).cast(pa.int32()).fill_null(-(2 ** 31)).to_numpy().astype(np.int64)
    missing = days == -(2 ** 31)
    keys = datetime64_to_keys(days.astype("datetime64[D]"))
    keys[missing] = -1
    return keys


def _read_table(path: pathlib.Path, group: str | None, label: str | None) -> Periods:
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        table = pq.read_table(path)
    except (pa.ArrowException, OSError) as exc:
        raise VantrelUserException("cannot read {}: {}".format(path, exc)) from None
    needed = [name for name in (group, "code", label, "start_date", "end_date") if name]
    missing = [name for name in needed if name not in table.column_names]
    if missing:
        raise VantrelUserException("{} lacks the columns {}".format(path, missing))
    starts = _keys_of_dates(table.column("start_date"))
    ends = _keys_of_dates(table.column("end_date"))
    starts[starts < 0] = OPEN_START
    ends[ends < 0] = OPEN_END
    extra = group or label
    values = None if extra is None else np.asarray(table.column(extra).to_pylist(), dtype=object)
    return Periods(np.asarray(table.column("code").to_pylist(), dtype=object), starts, ends, values)


def _distinct(codes: np.ndarray):
    """The distinct codes (object array, first-seen order) and the number of each entry's code among them."""
    numbers, distinct = pd.factorize(codes)
    return np.asarray(distinct, dtype=object), np.asarray(numbers, dtype=np.intp)


def industry_series(rows, index, dtype, row_codes) -> pd.Series:
    """The labels of the industry ``rows`` as a categorical Series on ``index`` (see :meth:`MetaData.label_codes`)."""
    codes = row_codes[np.asarray(rows, dtype=np.intp)]
    return pd.Series(pd.Categorical.from_codes(codes, dtype=dtype, validate=False), index=index, copy=False)


def _read_json(path: pathlib.Path, what: str):
    try:
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)
    except json.JSONDecodeError as exc:
        raise VantrelUserException("cannot read {} {}: {}".format(what, path, exc)) from None


def _undated_industries(path: pathlib.Path) -> Periods:
    labels = _read_json(path, "industry labels")
    if not isinstance(labels, dict):
        raise VantrelUserException("{} must map stock codes to industry labels".format(path))
    count = len(labels)
    return Periods(np.asarray(list(labels), dtype=object), np.full(count, OPEN_START, dtype=np.int64),
                   np.full(count, OPEN_END, dtype=np.int64), np.asarray(list(labels.values()), dtype=object))


def _st_json(path: pathlib.Path) -> Periods:
    raw = _read_json(path, "ST periods")
    codes, starts, ends = [], [], []
    for code, spans in raw.items():
        try:
            for span in spans:
                starts.append(int(span[0]))
                ends.append(OPEN_END if span[1] is None else int(span[1]))
                codes.append(code)
        except (TypeError, ValueError, IndexError, KeyError):
            raise VantrelUserException(
                "ST periods of {} in {} are not [start_key, end_key] pairs".format(code, path)
            ) from None
    return Periods(np.asarray(codes, dtype=object), np.asarray(starts, dtype=np.int64),
                   np.asarray(ends, dtype=np.int64))


class MetaData:
    """The metadata directory of a dataset, read lazily, each table once.

    Parameters
    ----------
    meta_dir : str or os.PathLike or None
        The directory; ``None`` or a missing table means no labels, no ST
        periods, no index membership.
    """

    def __init__(self, meta_dir):
        self._dir = None if meta_dir is None else pathlib.Path(os.fspath(meta_dir))
        self._tables = {}
        self._label_codes = {}  # kind -> (categorical dtype, category of each row)
        self._standing = {}  # kind -> [codes, code of each row, boundary keys, last stretch, its rows]

    def _file(self, name):
        if self._dir is None:
            return None
        path = self._dir / name
        return path if path.exists() else None

    def periods(self, kind) -> Periods:
        """The periods of one table ('industry', 'st' or 'index'), read on first use."""
        periods = self._tables.get(kind)
        if periods is None:
            periods = self._load(kind)
            self._tables[kind] = periods
        return periods

    def _load(self, kind) -> Periods:
        empty = Periods(np.zeros(0, dtype=object), np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64),
                        np.zeros(0, dtype=object))
        if kind == "industry":
            path = self._file(dataset.INDUSTRY_TABLE)
            if path:
                return _read_table(path, None, "industry")
            path = self._file(dataset.INDUSTRY_JSON)
            return _undated_industries(path) if path else empty
        if kind == "st":
            path = self._file(dataset.ST_TABLE)
            if path:
                return _read_table(path, None, None)
            path = self._file(dataset.ST_JSON)
            return _st_json(path) if path else empty
        path = self._file(dataset.INDEX_MEMBERS_TABLE)
        return _read_table(path, "index", None) if path else empty

    # -- questions ------------------------------------------------------------

    def standing_rows(self, kind: str, key: int):
        """The period in force on the date key for every stock of one table.

        Parameters
        ----------
        kind : {"industry", "st"}
        key : int
            Date key (yyyymmdd).

        Returns
        -------
        codes : numpy.ndarray
            The distinct stock codes of the table (object array), the same
            array on every call.
        rows : numpy.ndarray of intp
            For each code, the row of its period containing the date (the
            one listed last where several do), -1 for none.  The array is
            shared by all the dates between two period boundaries: do not
            modify it.
        """
        standing = self._standing.get(kind)
        if standing is None:
            periods = self.periods(kind)
            codes, code_of_row = _distinct(periods.codes)
            # The periods in force change only at these keys: a start, or the day after an end.
            edges = np.unique(np.concatenate([periods.starts, periods.ends + 1]))
            standing = self._standing[kind] = [codes, code_of_row, edges, None, None]
        codes, code_of_row, edges, last_stretch, last_rows = standing
        stretch = int(edges.searchsorted(key, side="right"))
        if stretch != last_stretch:
            periods = self.periods(kind)
            valid = np.flatnonzero(periods.valid_on(key))
            last_rows = np.full(len(codes), -1, dtype=np.intp)
            # Walked backwards, the first row of each code is the one listed last.
            backwards = valid[::-1]
            _, first = np.unique(code_of_row[backwards], return_index=True)
            chosen = backwards[first]
            last_rows[code_of_row[chosen]] = chosen
            standing[3], standing[4] = stretch, last_rows
        return codes, last_rows

    def standing_row_lines(self, kind: str, keys, stocks):
        """:meth:`standing_rows` of many date keys, for the given stocks, one line per stretch of dates.

        Between two period boundaries every date has the same rows, so the
        rows are looked up once per stretch and each date points at its line:
        ``lines[line_of_key]`` is the (dates x stocks) table, which a caller
        that maps rows to something narrower (flags, label codes) never needs
        to build at full width.

        Parameters
        ----------
        kind : {"industry", "st"}
        keys : sequence of int
            Date keys (yyyymmdd), in any order.
        stocks : sequence of str
            Stock codes; a code the table does not hold has no period.

        Returns
        -------
        lines : numpy.ndarray of intp
            ``(stretches, len(stocks))``: the row of the period in force for
            each stock, -1 for none.
        line_of_key : numpy.ndarray of intp
            The line of each key.
        """
        keys = np.asarray(keys, dtype=np.int64)
        if len(keys) == 0:
            return np.full((0, len(stocks)), -1, dtype=np.intp), np.zeros(0, dtype=np.intp)
        codes, _ = self.standing_rows(kind, int(keys[0]))
        at = pd.Index(codes).get_indexer(pd.Index(list(stocks), dtype=object))
        at[at < 0] = len(codes)  # a code without periods: the -1 appended below
        edges = self._standing[kind][2]
        stretches = edges.searchsorted(keys, side="right")
        _, first, line_of_key = np.unique(stretches, return_index=True, return_inverse=True)
        lines = np.stack([np.append(self.standing_rows(kind, int(keys[k]))[1], -1)[at] for k in first.tolist()])
        return lines.astype(np.intp, copy=False), line_of_key.ravel().astype(np.intp, copy=False)

    def label_codes(self, kind: str = "industry"):
        """The labels of a table as categories, for answers built from rows.

        Returns
        -------
        dtype : pandas.CategoricalDtype
            The distinct labels (sorted when they can be), missing labels
            excluded.
        codes : numpy.ndarray of intp
            The category of each row, -1 where its label is missing.
        """
        found = self._label_codes.get(kind)
        if found is None:
            values = self.periods(kind).values
            try:
                codes, labels = pd.factorize(values, sort=True, use_na_sentinel=True)
            except TypeError:  # labels of types that do not compare
                codes, labels = pd.factorize(values, use_na_sentinel=True)
            dtype = pd.CategoricalDtype(pd.Index(np.asarray(labels, dtype=object), dtype=object))
            found = self._label_codes[kind] = dtype, np.asarray(codes, dtype=np.intp)
        return found

    def industry_on(self, stocks, key: int) -> pd.Series:
        """Industry label of each stock on the date key; stocks without one are left out.

        Returns
        -------
        pandas.Series
            Stock code -> label (categorical), in the order of ``stocks``.
        """
        codes, rows = self.standing_rows("industry", key)
        labelled = {code: row for code, row in zip(codes.tolist(), rows.tolist()) if row >= 0}
        codes = [code for code in stocks if code in labelled]
        return industry_series([labelled[code] for code in codes], pd.Index(codes, dtype=object),
                               *self.label_codes("industry"))

    def st_on(self, stocks, key: int) -> pd.Series:
        """Whether each stock carried the ST flag on the date key, in the order of ``stocks``."""
        codes, rows = self.standing_rows("st", key)
        flagged = set(codes[rows >= 0].tolist())
        return pd.Series([code in flagged for code in stocks], index=pd.Index(list(stocks), dtype=object),
                         dtype=bool)

    def indexes(self) -> list[str]:
        """Codes of the indexes whose membership is recorded, sorted."""
        return sorted(set(self.periods("index").values.tolist()))

    def index_members(self, index: str, first_key: int, last_key: int) -> list[str]:
        """Stocks that were members of ``index`` on some day between the two date keys, sorted.

        Raises
        ------
        VantrelUserException
            When no membership of ``index`` is recorded.
        """
        periods = self._index_periods(index)
        overlap = (periods.starts <= last_key) & (periods.ends >= first_key)
        return sorted(set(periods.codes[overlap].tolist()))

    def index_member_mask(self, index: str, keys: np.ndarray, codes) -> np.ndarray:
        """Boolean matrix (dates x codes): whether each stock was a member on each date key."""
        periods = self._index_periods(index)
        position = {code: k for k, code in enumerate(codes)}
        mask = np.zeros((len(keys), len(position)), dtype=bool)
        keys = np.asarray(keys, dtype=np.int64)
        for code, start, end in zip(periods.codes.tolist(), periods.starts, periods.ends):
            column = position.get(code)
            if column is not None:
                mask[np.searchsorted(keys, start, "left"):np.searchsorted(keys, end, "right"), column] = True
        return mask

    def _index_periods(self, index) -> Periods:
        periods = self.periods("index")
        chosen = periods.values == index
        if not chosen.any():
            known = self.indexes()
            raise VantrelUserException(
                "no membership of index {} is recorded in {}{}".format(
                    index, self._dir if self._dir is not None else "(no meta directory)",
                    " (recorded: {})".format(", ".join(known)) if known else ""))
        return Periods(periods.codes[chosen], periods.starts[chosen], periods.ends[chosen])

    def summary(self) -> dict:
        """What each table holds: row counts and the stocks or indexes it covers."""
        industry, st, members = self.periods("industry"), self.periods("st"), self.periods("index")
        return {
            "industry": {"periods": len(industry), "stocks": len(set(industry.codes.tolist())),
                         "labels": len(set(industry.values.tolist())),
                         "dated": bool(len(industry) and ((industry.starts != OPEN_START)
                                                          | (industry.ends != OPEN_END)).any())},
            "st": {"periods": len(st), "stocks": len(set(st.codes.tolist()))},
            "index_members": {index: len(set(members.codes[members.values == index].tolist()))
                              for index in self.indexes()},
        }


def universe_index_members(meta, index, start, end) -> list:
    """Every stock that belonged to ``index`` on some day from ``start`` to ``end`` (Timestamps), sorted.

    Raises
    ------
    VantrelUserException
        Without a metadata directory, or when the index has no member in the range.
    """
    if meta is None:
        raise VantrelUserException("--universe-index needs the metadata directory (--meta, or a dataset)",
                                   option="universe_index")
    members = MetaData(meta).index_members(index, date_key(start), date_key(end))
    if not members:
        raise VantrelUserException("index {} has no members from {} to {}".format(index, start.date(), end.date()),
                                   option="universe_index")
    return members


def apply_universe_index(values, meta, index):
    """Blank the values of stocks on the dates they were not members of ``index``.

    Parameters
    ----------
    values : pandas.DataFrame
        Factor values, dates x codes.

    Returns
    -------
    pandas.DataFrame
        The same table with NaN outside each stock's membership.
    """
    mask = MetaData(meta).index_member_mask(index, date_keys(values.index), list(values.columns))
    return values.where(mask)


def snapshots_to_periods(frame: pd.DataFrame, calendar: np.ndarray) -> pd.DataFrame:
    """Index membership from snapshots to periods: each snapshot holds until the trading day before the next one.

    Parameters
    ----------
    frame : pandas.DataFrame
        Columns "index", "code" and "date" (int64 date keys of the snapshots).
    calendar : numpy.ndarray of int64
        The trading dates' keys, ascending.

    Returns
    -------
    pandas.DataFrame
        index, code, start_date, end_date (nullable Int64 date keys; the
        last snapshot's members have an open end).
    """
    rows = []
    for index, members in frame.groupby("index", sort=True):
        dates = np.unique(members["date"].to_numpy(np.int64))
        ordinal = np.searchsorted(dates, members["date"].to_numpy(np.int64))
        ends = np.full(len(dates), -1, dtype=np.int64)
        if len(dates) > 1:
            before = np.searchsorted(calendar, dates[1:], side="left") - 1
            ends[:-1] = np.where(before >= 0, calendar[np.maximum(before, 0)], dates[1:])
        table = pd.DataFrame({"code": members["code"].to_numpy(), "ordinal": ordinal}) \
            .drop_duplicates().sort_values(["code", "ordinal"], kind="stable")
        # Consecutive snapshots of one member join into one period.
        run = ((table["code"] != table["code"].shift()) | (table["ordinal"] != table["ordinal"].shift() + 1)).cumsum()
        for _, span in table.groupby(run, sort=False):
            first, last = int(span["ordinal"].iloc[0]), int(span["ordinal"].iloc[-1])
            rows.append((index, span["code"].iloc[0], int(dates[first]),
                         None if ends[last] < 0 else int(ends[last])))
    periods = pd.DataFrame(rows, columns=["index", "code", "start_date", "end_date"])
    for column in ("start_date", "end_date"):
        periods[column] = pd.array(periods[column], dtype="Int64")
    return periods


def write_periods(meta_dir, name: str, frame: pd.DataFrame) -> pathlib.Path:
    """Write one metadata table (``name`` of :data:`vantrel.data.dataset.META_COLUMNS`).

    Parameters
    ----------
    meta_dir : str or os.PathLike
        The metadata directory; created when missing.
    name : str
        ``industry.parquet``, ``st.parquet`` or ``index_members.parquet``.
    frame : pandas.DataFrame
        The table's columns; ``start_date`` / ``end_date`` as int date keys
        (yyyymmdd) with missing values for open ends.

    Returns
    -------
    pathlib.Path
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    columns = dataset.META_COLUMNS[name]
    arrays = []
    for column in columns:
        values = frame[column]
        if column in ("start_date", "end_date"):
            keys = pd.array(values, dtype="Int64")
            missing = keys.isna()
            filled = keys.fillna(19700101).to_numpy(dtype=np.int64)
            days = keys_to_datetime64(filled)
            arrays.append(pa.array(days, type=pa.date32(), mask=np.asarray(missing)))
        else:
            arrays.append(pa.array([str(value) for value in values], type=pa.string()))
    directory = pathlib.Path(meta_dir)
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    pq.write_table(pa.Table.from_arrays(arrays, names=list(columns)), path)
    return path
