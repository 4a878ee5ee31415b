"""The factor store: one file per factor in a local directory.

File format
-----------
A factor named ``NAME`` lives in ``<store>/NAME.parquet`` (the factor store
of a dataset, :mod:`vantrel.data.dataset`): a Parquet table whose first column ``date`` (date32, strictly ascending) is followed by
one float64 column per order_book_id (unique names); NaN = no value.  The
schema metadata carries ``morlith.format_version`` = ``2``.  The file is one
row group, snappy-compressed, the values plain-encoded (files whose columns
are dictionary-encoded, as earlier writers made them, read the same).  A file written
elsewhere may give its dates as timestamps or as integer date keys
``yyyymmdd`` (read as those days; an integer that is no such day is refused
with its row); dates must lie in the years 1678 to 2261, which a date index
holds.

Files of the first format, ``<store>/NAME.npz``, are still read (and replaced
by the Parquet file when the factor is written again): an uncompressed zip of
``.npy`` arrays read with ``allow_pickle=False``: ``format_version`` (int64
scalar 1), ``dates`` (int64 date keys, strictly ascending),
``order_book_ids`` (unicode, unique) and ``values`` (float64, dates x ids).

Reading
-------
Files are read by path.  A factor file must be a regular file inside the
store: a link out of the store, a dangling link, a FIFO or a device is
refused.  Reading one file takes bounded memory: a table of more than
``max_cells`` values (dates x ids), or a compressed member of a first-format
file expanding more than ``max_expansion`` times, raises
:class:`FactorTooLarge` before anything is allocated (:func:`set_limits`).
Every error names the file.

Files are written to a temporary name in the store and moved into place with
``os.replace``, so a reader sees either the old or the new factor, never half
of one.  Equal tables give byte-identical files.

Factor names must match :data:`FACTOR_NAME_PATTERN` (letters, digits and
underscores, not starting with a digit, at most 128 characters).  A name
therefore never contains a path separator or ``..`` and always maps to
exactly one file directly inside the store.
"""

from __future__ import annotations

import datetime
import os
import pathlib
import re
import tempfile
import stat
import threading
import zipfile
import zlib
from dataclasses import dataclass

import numpy as np
import pandas as pd

FACTOR_NAME_PATTERN = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,127}")
FILE_SUFFIX = ".parquet"
LEGACY_SUFFIX = ".npz"
FORMAT_VERSION = 2
LEGACY_FORMAT_VERSION = 1
_VERSION_KEY = b"morlith.format_version"
_MEMBERS = ("format_version", "dates", "order_book_ids", "values")
#: The years a factor's dates may lie in: those a nanosecond date index holds.
FIRST_YEAR, LAST_YEAR = 1678, 2261
#: Default limits of what reading one factor file may allocate (see :func:`set_limits`).
MAX_CELLS = 250_000_000
MAX_EXPANSION = 200
_limits = {"max_cells": MAX_CELLS, "max_expansion": MAX_EXPANSION}


class MorlithError(Exception):
    """Base of the errors raised by :mod:`morlith`."""


class StoreNotInitialized(MorlithError, RuntimeError):
    """No factor store directory was set with :func:`morlith.init`."""


class InvalidFactorName(MorlithError, ValueError):
    """A factor name that could address something other than one store file."""


class InvalidFactorTable(MorlithError, ValueError):
    """A table that :func:`morlith.write_factor` cannot store."""


class CorruptFactorFile(MorlithError, ValueError):
    """A file in the store that does not hold a factor in the expected format."""


class FactorTooLarge(CorruptFactorFile):
    """A factor file that would take more memory than the limits of :func:`set_limits` allow."""


# --------------------------------------------------------------------------
# module state
# --------------------------------------------------------------------------

_state_lock = threading.Lock()
_store_dir: pathlib.Path | None = None


@dataclass(frozen=True)
class _LoadedFactor:
    signature: tuple
    dates: np.ndarray          # int64 date keys
    index: pd.DatetimeIndex    # the same dates as midnight timestamps
    order_book_ids: np.ndarray
    positions: dict            # order_book_id -> column
    values: np.ndarray         # read-only float64 matrix


# file path (str) -> _LoadedFactor
_cache: dict[str, _LoadedFactor] = {}


def init(path, *, create: bool = False) -> pathlib.Path:
    """Set the factor store directory used by later calls.

    Parameters
    ----------
    path : str or os.PathLike
        The store directory.
    create : bool, default False
        Create the directory when it is missing instead of raising.

    Returns
    -------
    pathlib.Path
        The absolute store directory.

    Raises
    ------
    FileNotFoundError
        When the directory does not exist and ``create`` is false.
    NotADirectoryError
        When ``path`` names something that is not a directory.
    """
    global _store_dir
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"the store path must be a str or path, got {type(path).__name__}")
    directory = pathlib.Path(os.path.abspath(os.fspath(path)))
    if not directory.exists():
        if not create:
            raise FileNotFoundError(f"factor store {directory} does not exist")
        directory.mkdir(parents=True, exist_ok=True)
    elif not directory.is_dir():
        raise NotADirectoryError(f"factor store {directory} is not a directory")
    with _state_lock:
        _store_dir = directory
    return directory


def close() -> None:
    """Forget the store directory and drop every cached factor."""
    global _store_dir
    with _state_lock:
        _store_dir = None
        _cache.clear()


def current_store() -> pathlib.Path | None:
    """The store directory set by :func:`init`, or ``None``."""
    return _store_dir


def _require_store(path=None) -> pathlib.Path:
    if path is not None:
        return pathlib.Path(os.path.abspath(os.fspath(path)))
    directory = _store_dir
    if directory is None:
        raise StoreNotInitialized(
            "no factor store is set: call morlith.init(path) with the store directory first")
    return directory


def check_factor_name(name) -> str:
    """Return ``name`` if it is a valid factor name, else raise :class:`InvalidFactorName`."""
    if not isinstance(name, str):
        raise InvalidFactorName(f"a factor name must be a str, got {type(name).__name__}")
    if not FACTOR_NAME_PATTERN.fullmatch(name):
        raise InvalidFactorName(
            f"invalid factor name {name!r}: use letters, digits and underscores, "
            f"not starting with a digit, at most 128 characters")
    return name


def set_limits(*, max_cells: int | None = None, max_expansion: float | None = None) -> dict:
    """Set how much memory reading one factor file may take; returns the limits before the call.

    Parameters
    ----------
    max_cells : int, optional
        The most values (dates x order_book_ids) of one factor; a larger
        file raises :class:`FactorTooLarge` before its table is allocated.
        Default :data:`MAX_CELLS` (250 million values, 2 GB of float64).
    max_expansion : float, optional
        The most bytes a compressed member of a file of the first format
        may expand to per stored byte; default :data:`MAX_EXPANSION` (200).
        (Parquet files are bounded by ``max_cells``, since their value
        columns must be numbers.)
    """
    previous = dict(_limits)
    for key, value in (("max_cells", max_cells), ("max_expansion", max_expansion)):
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
            raise ValueError(f"{key} must be a positive number, got {value!r}")
        _limits[key] = value
    return previous


def _factor_files(directory: pathlib.Path, name: str) -> tuple[pathlib.Path, pathlib.Path]:
    """The factor's Parquet file and its file of the first format."""
    stem = check_factor_name(name)
    return directory / (stem + FILE_SUFFIX), directory / (stem + LEGACY_SUFFIX)


# --------------------------------------------------------------------------
# dates
# --------------------------------------------------------------------------

def _to_timestamp(value, what: str) -> pd.Timestamp:
    """A date-like value as a midnight Timestamp; an int is a date key yyyymmdd."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what}: {value!r} is not a date")
    try:
        if isinstance(value, (int, np.integer)):
            text = str(int(value))
            if len(text) != 8:
                raise ValueError("not of the form yyyymmdd")
            timestamp = pd.Timestamp(datetime.datetime.strptime(text, "%Y%m%d"))
        elif isinstance(value, (pd.Timestamp, datetime.date, np.datetime64, str)):
            timestamp = pd.Timestamp(value)
        else:
            raise TypeError(f"{what}: {type(value).__name__} is not a date")
    except (ValueError, OverflowError) as error:
        raise ValueError(f"{what}: {value!r} is not a date ({error})") from None
    if timestamp is pd.NaT:
        raise ValueError(f"{what}: {value!r} is not a date")
    if timestamp.tzinfo is not None:
        timestamp = timestamp.tz_localize(None)
    return timestamp.normalize()


def _timestamp_key(timestamp: pd.Timestamp) -> int:
    return timestamp.year * 10000 + timestamp.month * 100 + timestamp.day


def _keys_to_datetime64(keys: np.ndarray) -> np.ndarray:
    years, months, days = keys // 10000, keys // 100 % 100, keys % 100
    month_numbers = (years - 1970) * 12 + (months - 1)
    return month_numbers.astype("datetime64[M]").astype("datetime64[D]") + (days - 1).astype("timedelta64[D]")


def _keys_to_index(keys: np.ndarray) -> pd.DatetimeIndex:
    return pd.DatetimeIndex(_keys_to_datetime64(keys).astype("datetime64[ns]"), name="date")


def _datetime64_to_keys(days: np.ndarray) -> np.ndarray:
    days = days.astype("datetime64[D]")
    years = days.astype("datetime64[Y]").astype(np.int64) + 1970
    months = days.astype("datetime64[M]").astype(np.int64) % 12 + 1
    mdays = (days - days.astype("datetime64[M]").astype("datetime64[D]")).astype(np.int64) + 1
    return years * 10000 + months * 100 + mdays


def _index_to_keys(index: pd.DatetimeIndex) -> np.ndarray:
    return (index.year.to_numpy(np.int64) * 10000 + index.month.to_numpy(np.int64) * 100
            + index.day.to_numpy(np.int64))


# --------------------------------------------------------------------------
# writing
# --------------------------------------------------------------------------

def _checked_table(table) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    if not isinstance(table, pd.DataFrame):
        raise InvalidFactorTable(
            f"a factor table must be a pandas DataFrame (dates x order_book_ids), got {type(table).__name__}")
    index = table.index
    if not isinstance(index, pd.DatetimeIndex):
        raise InvalidFactorTable(
            f"the factor table must be indexed by Timestamps (a DatetimeIndex), got {type(index).__name__}")
    if index.tz is not None:
        raise InvalidFactorTable("the factor table's dates must not carry a time zone")
    if index.hasnans:
        raise InvalidFactorTable("the factor table's index holds NaT")
    if (index != index.normalize()).any():
        raise InvalidFactorTable("the factor table's dates must be midnight timestamps (whole days)")
    keys = _index_to_keys(index)
    if len(keys) > 1 and (np.diff(keys) <= 0).any():
        raise InvalidFactorTable("the factor table's dates must be strictly ascending")
    ids = list(table.columns)
    bad = [column for column in ids if not isinstance(column, str)]
    if bad:
        raise InvalidFactorTable(f"columns must be order_book_id strings, got {bad[0]!r}")
    if len(set(ids)) != len(ids):
        raise InvalidFactorTable("columns (order_book_ids) must be unique")
    try:
        values = table.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError) as error:
        raise InvalidFactorTable(f"factor values must be numbers ({error})") from None
    id_array = np.array(ids, dtype=str) if ids else np.zeros(0, dtype="U1")
    return keys, id_array, np.ascontiguousarray(values, dtype=np.float64).reshape(len(keys), len(ids))


def _write_parquet(path, keys: np.ndarray, ids: np.ndarray, values: np.ndarray) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    days = _keys_to_datetime64(keys).astype("datetime64[D]")
    # The values id by id, one buffer: each column is a slice of it, not an array of its own.
    by_id = pa.array(np.ascontiguousarray(values.T).reshape(-1))
    count = len(keys)
    columns = [pa.array(days, type=pa.date32())]
    columns += [by_id.slice(k * count, count) for k in range(values.shape[1])]
    schema = pa.schema([pa.field("date", pa.date32(), nullable=False)]
                       + [pa.field(str(oid), pa.float64()) for oid in ids.tolist()],
                       metadata={_VERSION_KEY: str(FORMAT_VERSION).encode()})
    table = pa.Table.from_arrays(columns, schema=schema)
    # One row group keeps the file small for thousands of columns; no statistics
    # per column are needed to read a whole factor.  The values are stored plain:
    # a factor's values are mostly distinct, so a dictionary per column would
    # cost twice the time for a larger file.
    pq.write_table(table, path, row_group_size=max(1, count), write_statistics=["date"],
                   use_dictionary=["date"], compression="snappy")


def write_factor(name, table, path=None) -> pathlib.Path:
    """Store a factor table, replacing any factor of the same name.

    Parameters
    ----------
    name : str
        Factor name (see :data:`FACTOR_NAME_PATTERN`).
    table : pandas.DataFrame
        Indexed by midnight Timestamps (trading dates, strictly ascending),
        one column per order_book_id (str, unique), numeric values; NaN
        means no value (infinities are kept as they are).
    path : str or os.PathLike, optional
        Store directory to write to (created when missing); by default the
        one set by :func:`init`.

    Returns
    -------
    pathlib.Path
        The factor's file (``NAME.parquet``); a file of the first format of
        the same name is removed.
    """
    directory = _require_store(path)
    target, legacy = _factor_files(directory, name)
    keys, ids, values = _checked_table(table)
    directory.mkdir(parents=True, exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory)
    os.close(descriptor)
    try:
        _write_parquet(temporary, keys, ids, values)   # by path: pyarrow's own file, not a Python one
        os.chmod(temporary, 0o644)
        os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    if legacy.exists():
        legacy.unlink()
    with _state_lock:
        _cache.pop(os.fspath(target), None)
        _cache.pop(os.fspath(legacy), None)
    return target


# --------------------------------------------------------------------------
# reading
# --------------------------------------------------------------------------

def _file_status(directory: pathlib.Path, path: pathlib.Path) -> os.stat_result | None:
    """The status of a factor file, None when there is none.

    A factor file must be a regular file inside the store: a link that
    leads out of the store, a dangling link, a FIFO or a device is refused
    (a FIFO would block the reader forever).
    """
    try:
        status = os.lstat(path)
        if stat.S_ISLNK(status.st_mode):
            store, real = os.path.realpath(directory), os.path.realpath(path)
            if os.path.commonpath([store, real]) != store:
                raise CorruptFactorFile(f"{path} is a link to {real}, outside the store {directory}: factor files "
                                        f"must lie inside their store")
            if not os.path.exists(real):
                raise CorruptFactorFile(f"{path} is a link to {real}, which does not exist")
            status = os.stat(real)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise CorruptFactorFile(f"{path} cannot be read: {error.strerror}") from None
    if not stat.S_ISREG(status.st_mode):
        mode = status.st_mode
        kind = "a FIFO" if stat.S_ISFIFO(mode) else "a directory" if stat.S_ISDIR(mode) else "a device or socket"
        raise CorruptFactorFile(f"{path} is {kind}, not a regular file")
    return status


def _load(directory: pathlib.Path, name: str) -> _LoadedFactor | None:
    """The factor ``name`` from the cache, reloading it when its file changed.

    The Parquet file is read when present, else the file of the first format.
    Files are read by path (by pyarrow's or numpy's own file objects); a file
    replaced while it was read is read again.
    """
    for path in _factor_files(directory, name):
        key = os.fspath(path)
        status = _file_status(directory, path)
        if status is None:
            with _state_lock:
                _cache.pop(key, None)
            continue
        for _ in range(3):
            signature = (status.st_ino, status.st_size, status.st_mtime_ns)
            cached = _cache.get(key)
            if cached is not None and cached.signature == signature:
                return cached
            reader = _read_parquet_file if path.suffix == FILE_SUFFIX else _read_factor_file
            try:
                loaded = reader(path, signature)
            except MemoryError:
                raise CorruptFactorFile(f"{path}: reading it needs more memory than is available") from None
            status = _file_status(directory, path)
            if status is None or (status.st_ino, status.st_size, status.st_mtime_ns) == signature:
                break
        if status is None:
            continue
        with _state_lock:
            _cache[key] = loaded
        return loaded
    return None


def _check_shape(path, dates: int, ids: int) -> None:
    """Refuse a table larger than the limit before anything of it is allocated."""
    cells = dates * max(ids, 1)
    if cells > _limits["max_cells"]:
        raise FactorTooLarge(
            f"{path}: {dates:,} dates x {ids:,} order_book_ids = {cells:,} values, more than the limit of "
            f"{_limits['max_cells']:,} (morlith.set_limits(max_cells=...) raises it)")


def _date_keys(path, column) -> np.ndarray:
    """The date keys of a factor file's date column: dates, timestamps or integers yyyymmdd."""
    import pyarrow as pa

    if pa.types.is_integer(column.type):
        keys = column.to_numpy(zero_copy_only=False).astype(np.int64)
        valid = (keys >= FIRST_YEAR * 10000 + 101) & (keys <= LAST_YEAR * 10000 + 1231)
        years, months, days = keys // 10000, keys // 100 % 100, keys % 100
        valid &= (months >= 1) & (months <= 12) & (days >= 1) & (days <= 31)
        valid[valid] = _datetime64_to_keys(_keys_to_datetime64(keys[valid])) == keys[valid]
        if not valid.all():
            row = int(np.flatnonzero(~valid)[0])
            raise CorruptFactorFile(
                f"{path}: column 'date' holds {int(keys[row])} at row {row + 1}, which is no date yyyymmdd "
                f"of the years {FIRST_YEAR} to {LAST_YEAR}")
        return keys
    if not (pa.types.is_date(column.type) or pa.types.is_timestamp(column.type)):
        raise CorruptFactorFile(f"{path}: column 'date' holds {column.type}, not dates")
    days = column.cast(pa.date32()).to_numpy(zero_copy_only=False).astype("datetime64[D]")
    years = days.astype("datetime64[Y]").astype(np.int64) + 1970
    outside = (years < FIRST_YEAR) | (years > LAST_YEAR)
    if outside.any():
        row = int(np.flatnonzero(outside)[0])
        raise CorruptFactorFile(
            f"{path}: column 'date' holds {days[row]} at row {row + 1}, outside the years {FIRST_YEAR} to "
            f"{LAST_YEAR} that a date index holds")
    return _datetime64_to_keys(days)


def _read_parquet_file(path, signature) -> _LoadedFactor:
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        with pa.OSFile(os.fspath(path)) as source:
            handle = pq.ParquetFile(source)
            schema = handle.schema_arrow
            names = schema.names
            if not names or names[0] != "date":
                raise CorruptFactorFile(f"{path}: the first column must be 'date', got {names[:1]}")
            for field in schema:
                if field.name != "date" and not (pa.types.is_floating(field.type) or pa.types.is_integer(field.type)
                                                 or pa.types.is_null(field.type)):
                    raise CorruptFactorFile(f"{path}: column {field.name!r} holds {field.type}, not numbers")
            _check_shape(path, handle.metadata.num_rows, len(names) - 1)
            table = handle.read()
    except MorlithError:
        raise
    except (pa.ArrowException, OSError, ValueError) as error:
        raise CorruptFactorFile(f"{path} is not a readable factor file ({' '.join(str(error).split())})") from None
    metadata = table.schema.metadata or {}
    version = metadata.get(_VERSION_KEY)
    if version is not None and version != str(FORMAT_VERSION).encode():
        raise CorruptFactorFile(f"{path}: unsupported format version {version.decode(errors='replace')!r}")
    date_column = table.column(0)
    if date_column.null_count:
        raise CorruptFactorFile(f"{path}: column 'date' holds empty dates")
    try:
        dates = _date_keys(path, date_column)
    except pa.ArrowException as error:
        raise CorruptFactorFile(f"{path}: column 'date' does not hold dates ({error})") from None
    if len(dates) > 1 and (np.diff(dates) <= 0).any():
        row = int(np.flatnonzero(np.diff(dates) <= 0)[0]) + 2
        raise CorruptFactorFile(f"{path}: dates are not strictly ascending (row {row} holds {int(dates[row - 1])})")
    id_list = names[1:]
    if len(set(id_list)) != len(id_list):
        raise CorruptFactorFile(f"{path}: column names (order_book_ids) are not unique")
    values = np.empty((len(dates), len(id_list)), dtype=np.float64)
    for k, column in enumerate(table.columns[1:]):
        values[:, k] = column.to_numpy(zero_copy_only=False) if not column.null_count \
            else column.cast(pa.float64()).fill_null(np.nan).to_numpy()
    values.setflags(write=False)
    ids = np.array(id_list, dtype=str) if id_list else np.zeros(0, dtype="U1")
    return _LoadedFactor(signature=signature, dates=dates, index=_keys_to_index(dates),
                         order_book_ids=ids, positions={oid: k for k, oid in enumerate(id_list)},
                         values=values)


def _read_member(archive: zipfile.ZipFile, name: str, path):
    """One ``.npy`` member of a first-format file, its size checked before it is allocated."""
    info = archive.getinfo(name + ".npy")
    if info.compress_type != zipfile.ZIP_STORED and info.file_size > _limits["max_expansion"] * max(info.compress_size, 1):
        raise FactorTooLarge(
            f"{path}: member {name} expands from {info.compress_size:,} to {info.file_size:,} bytes, more than "
            f"{_limits['max_expansion']} times (morlith.set_limits(max_expansion=...) raises the limit)")
    with archive.open(info) as member:
        version = np.lib.format.read_magic(member)
        header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
        shape, _, dtype = header(member)
    if dtype.hasobject:
        raise CorruptFactorFile(f"{path}: member {name} holds Python objects, which are not read")
    count = int(np.prod(shape, dtype=object))
    if name == "values" and len(shape) == 2:
        _check_shape(path, int(shape[0]), int(shape[1]))
    elif count > _limits["max_cells"]:
        _check_shape(path, count, 1)
    if count * dtype.itemsize > info.file_size:
        raise CorruptFactorFile(f"{path}: member {name} claims {count:,} values but holds {info.file_size:,} bytes")
    with archive.open(info) as member:
        return np.lib.format.read_array(member, allow_pickle=False)


def _read_factor_file(path, signature) -> _LoadedFactor:
    try:
        with zipfile.ZipFile(path) as archive:
            present = {member[:-4] for member in archive.namelist() if member.endswith(".npy")}
            missing = [name for name in _MEMBERS if name not in present]
            if missing:
                raise CorruptFactorFile(f"{path}: missing arrays {missing}")
            version, dates, ids, values = (_read_member(archive, name, path) for name in _MEMBERS)
    except MorlithError:
        raise
    except (ValueError, OSError, zipfile.BadZipFile, EOFError, zlib.error, NotImplementedError) as error:
        raise CorruptFactorFile(f"{path} is not a readable factor file ({error})") from None
    if version.shape != () or version.dtype.kind not in "iu" or int(version) != LEGACY_FORMAT_VERSION:
        raise CorruptFactorFile(f"{path}: unsupported format version {version!r}")
    if (dates.ndim != 1 or dates.dtype.kind not in "iu" or ids.ndim != 1 or ids.dtype.kind != "U"
            or values.dtype != np.float64 or values.shape != (len(dates), len(ids))):
        raise CorruptFactorFile(f"{path}: arrays of unexpected type or shape")
    dates = dates.astype(np.int64)
    if len(dates) > 1 and (np.diff(dates) <= 0).any():
        raise CorruptFactorFile(f"{path}: dates are not strictly ascending")
    outside = (dates < FIRST_YEAR * 10000 + 101) | (dates > LAST_YEAR * 10000 + 1231)
    if outside.any():
        row = int(np.flatnonzero(outside)[0])
        raise CorruptFactorFile(f"{path}: date {int(dates[row])} at row {row + 1} lies outside the years "
                                f"{FIRST_YEAR} to {LAST_YEAR}")
    values.setflags(write=False)
    id_list = ids.tolist()
    return _LoadedFactor(signature=signature, dates=dates, index=_keys_to_index(dates),
                         order_book_ids=ids, positions={oid: k for k, oid in enumerate(id_list)},
                         values=values)


def get_factor(order_book_ids, factor, start_date=None, end_date=None):
    """Values of a stored factor.

    Parameters
    ----------
    order_book_ids : str or sequence of str
        One identifier, or several.
    factor : str
        Factor name.
    start_date, end_date : date-like, optional
        First and last date, both inclusive (Timestamp, date, datetime,
        numpy datetime64, str, or an int date key yyyymmdd; only the day
        counts).  By default the factor's first and last date.

    Returns
    -------
    pandas.DataFrame, pandas.Series or None
        For a sequence: a DataFrame indexed by the factor's dates inside the
        range (ascending), one float64 column per requested identifier in
        request order; identifiers the factor lacks get all-NaN columns.  For
        a single str: a Series of that identifier's values, named by it.
        ``None`` when the store holds no factor of this name.  The result is
        a fresh object the caller may change.

    Raises
    ------
    StoreNotInitialized
        Before :func:`init`.
    InvalidFactorName
        For a name that is not a valid factor name.
    """
    directory = _require_store()
    check_factor_name(factor)
    single = isinstance(order_book_ids, str)
    if single:
        ids = [order_book_ids]
    else:
        try:
            ids = list(order_book_ids)
        except TypeError:
            raise TypeError(
                f"order_book_ids must be a str or a sequence of str, got {type(order_book_ids).__name__}") from None
        bad = [oid for oid in ids if not isinstance(oid, str)]
        if bad:
            raise TypeError(f"order_book_ids must be strings, got {bad[0]!r}")
    first = None if start_date is None else _to_timestamp(start_date, "start_date")
    last = None if end_date is None else _to_timestamp(end_date, "end_date")

    loaded = _load(directory, factor)
    if loaded is None:
        return None
    begin = 0 if first is None else int(np.searchsorted(loaded.dates, _timestamp_key(first), side="left"))
    end = len(loaded.dates) if last is None else int(np.searchsorted(loaded.dates, _timestamp_key(last), side="right"))
    end = max(begin, end)
    columns = np.array([loaded.positions.get(oid, -1) for oid in ids], dtype=np.int64)
    present = columns >= 0
    values = np.full((end - begin, len(ids)), np.nan)
    if present.any():
        values[:, present] = loaded.values[begin:end][:, columns[present]]
    index = loaded.index[begin:end]
    if single:
        return pd.Series(values[:, 0], index=index, name=order_book_ids)
    return pd.DataFrame(values, index=index, columns=pd.Index(ids, dtype=object))


def factor_arrays(factor, path=None):
    """The whole stored table of a factor as the store holds it in memory, without a copy.

    :func:`get_factor` hands out a fresh table for the identifiers and dates
    asked; this is for readers that look cells up themselves, many times,
    in the same table.

    Parameters
    ----------
    factor : str
        Factor name.
    path : str or os.PathLike, optional
        The store; by default the one set by :func:`init`.

    Returns
    -------
    tuple or None
        ``(index, order_book_ids, values)``: the factor's dates (a
        DatetimeIndex of midnights, ascending), its identifiers (a list, in
        stored column order) and the values (a read-only float64 array, dates
        x identifiers, NaN for none).  ``None`` when no such factor is stored.

    Raises
    ------
    StoreNotInitialized, InvalidFactorName, CorruptFactorFile
        As :func:`get_factor`.
    """
    directory = _require_store(path)
    check_factor_name(factor)
    loaded = _load(directory, factor)
    if loaded is None:
        return None
    return loaded.index, list(loaded.positions), loaded.values


def describe_factor(name, path=None):
    """The extent of a stored factor without building its table.

    Returns
    -------
    dict or None
        ``first``, ``last`` (Timestamps, None for an empty factor), ``dates``
        and ``order_book_ids`` (counts); None when no such factor is stored.
    """
    directory = _require_store(path)
    loaded = _load(directory, name)
    if loaded is None:
        return None
    empty = len(loaded.dates) == 0
    return {"first": None if empty else loaded.index[0], "last": None if empty else loaded.index[-1],
            "dates": len(loaded.dates), "order_book_ids": len(loaded.order_book_ids)}


def list_factors(path=None) -> list[str]:
    """Names of the factors in the store (``path``, or the one set by :func:`init`), sorted."""
    directory = _require_store(path)
    if not directory.is_dir():
        return []
    names = []
    for entry in directory.iterdir():
        if (entry.suffix in (FILE_SUFFIX, LEGACY_SUFFIX) and FACTOR_NAME_PATTERN.fullmatch(entry.stem)
                and entry.is_file()):
            names.append(entry.stem)
    return sorted(set(names))


def drop_cache() -> None:
    """Drop every cached factor (the store directory stays set)."""
    with _state_lock:
        _cache.clear()
