"""Dates as the package's interfaces accept them.

Every public function that takes a date accepts a ``pandas.Timestamp``, a
``datetime.date``/``datetime.datetime``, a ``numpy.datetime64``, a string
pandas parses, or an integer date key yyyymmdd, and means the calendar day:
time of day and time zone are dropped (an aware timestamp counts by its own
local day).
"""

import datetime

import numpy as np
import pandas as pd

from ..exception import VantrelUserException

__all__ = ["date_key", "date_keys", "datetime64_to_keys", "keys_to_datetime64", "to_timestamp", "to_timestamps"]


def to_timestamp(value):
    """Turn a date-like value into a midnight ``pandas.Timestamp``.

    Parameters
    ----------
    value : Timestamp, datetime.date, datetime.datetime, numpy.datetime64, str or int
        An integer is read as a date key yyyymmdd (20180105), never as a
        count of nanoseconds.  Time of day and time zone are dropped.

    Returns
    -------
    pandas.Timestamp

    Raises
    ------
    VantrelUserException
        When the value is not a date.
    """
    if isinstance(value, pd.Timestamp):
        timestamp = value
    elif isinstance(value, (bool, np.bool_)):
        raise VantrelUserException("{!r} is not a date".format(value))
    elif isinstance(value, (int, np.integer)):
        text = str(int(value))
        if len(text) != 8:
            raise VantrelUserException(
                "{!r} is not a date key of the form yyyymmdd".format(value)
            )
        timestamp = _parse_timestamp(text, value)
    elif isinstance(value, (str, datetime.date, np.datetime64)):
        timestamp = _parse_timestamp(value, value)
    else:
        raise VantrelUserException(
            "{!r} ({}) is not a date".format(value, type(value).__name__)
        )
    if timestamp is pd.NaT:
        raise VantrelUserException("{!r} is not a date".format(value))
    if timestamp.tzinfo is not None:
        timestamp = timestamp.tz_localize(None)
    return timestamp.normalize()


def to_timestamps(values):
    """:func:`to_timestamp` of every value, as a ``pandas.DatetimeIndex`` of midnights.

    A DatetimeIndex is converted as a whole (each value by its own local
    day when it is zone-aware); anything else value by value.
    """
    if isinstance(values, pd.DatetimeIndex):
        if values.tz is not None:
            values = values.tz_localize(None)
        return values.normalize()
    return pd.DatetimeIndex([to_timestamp(value) for value in values])


def date_keys(timestamps):
    """The date keys yyyymmdd of a ``pandas.DatetimeIndex``, as int64."""
    return np.asarray(timestamps.year * 10000 + timestamps.month * 100 + timestamps.day, dtype=np.int64)


def keys_to_datetime64(keys):
    """Date keys yyyymmdd to ``datetime64[D]``, without checking that they are real days."""
    keys = np.asarray(keys, dtype=np.int64)
    months = (keys // 10000 - 1970) * 12 + keys // 100 % 100 - 1
    return months.astype("datetime64[M]").astype("datetime64[D]") + (keys % 100 - 1).astype("timedelta64[D]")


def datetime64_to_keys(days):
    """``datetime64`` values (their day) to int64 date keys yyyymmdd."""
    days = np.asarray(days).astype("datetime64[D]")
    years = days.astype("datetime64[Y]").astype(np.int64) + 1970
    months = days.astype("datetime64[M]").astype(np.int64) % 12 + 1
    mdays = (days - days.astype("datetime64[M]").astype("datetime64[D]")).astype(np.int64) + 1
    return years * 10000 + months * 100 + mdays


def _parse_timestamp(text, original):
    try:
        return pd.Timestamp(text)
    except (ValueError, TypeError, OverflowError) as exc:
        raise VantrelUserException(
            "{!r} is not a date: {}".format(original, exc)
        ) from None


def date_key(timestamp):
    """The date key yyyymmdd of a timestamp (anything with ``year``, ``month`` and ``day``)."""
    return timestamp.year * 10000 + timestamp.month * 100 + timestamp.day


def format_key(key):
    """A date key yyyymmdd as the text yyyy-mm-dd."""
    key = int(key)
    return "{:04d}-{:02d}-{:02d}".format(key // 10000, key // 100 % 100, key % 100)


def key_to_date(key):
    """A date key yyyymmdd as a ``datetime.date`` (ValueError for an impossible day)."""
    import datetime

    key = int(key)
    return datetime.date(key // 10000, key // 100 % 100, key % 100)
