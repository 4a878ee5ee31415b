"""Column conversions with messages that name the file, the row and the value."""

from __future__ import annotations

import numpy as np

from ..data.dates import datetime64_to_keys, format_key, keys_to_datetime64
from .errors import IngestError

__all__ = ["codes_of", "count", "date_keys", "format_key", "numbers", "valid_keys"]


def count(number: int, word: str, plural: str | None = None) -> str:
    """'1 stock', '2 stocks', '1,200 indexes' (``plural`` when adding an s is wrong)."""
    return "{:,} {}".format(number, word if number == 1 else plural or word + "s")


#: The years of the dates the ingest reads (a bundle's own dates span fewer: see vantrel.data.dataset).
FIRST_READ_YEAR, LAST_READ_YEAR = 1900, 2199


def valid_keys(keys: np.ndarray) -> np.ndarray:
    """Whether each int64 is a real calendar date written yyyymmdd (years FIRST_READ_YEAR to LAST_READ_YEAR)."""
    plausible = (keys >= FIRST_READ_YEAR * 10000 + 101) & (keys <= LAST_READ_YEAR * 10000 + 1231) & (keys // 100 % 100 >= 1) & (keys // 100 % 100 <= 12) \
        & (keys % 100 >= 1)
    valid = plausible.copy()
    if plausible.any():
        candidates = keys[plausible]
        valid[plausible] = datetime64_to_keys(keys_to_datetime64(candidates)) == candidates
    return valid


def _flat(column):
    import pyarrow as pa

    if isinstance(column, pa.ChunkedArray):
        if pa.types.is_dictionary(column.type) and column.num_chunks > 1:
            column = column.unify_dictionaries()
        return column.combine_chunks()
    return column


def distinct_keys(keys: np.ndarray) -> np.ndarray:
    """The distinct values of an int64 array, ascending.

    Date keys span a small range, so a table of presence finds them in one
    pass; a wide range falls back to hashing.
    """
    if not keys.size:
        return keys[:0]
    low, high = int(keys.min()), int(keys.max())
    if high - low < 4_000_000:
        present = np.zeros(high - low + 1, dtype=bool)
        present[keys - low] = True
        return np.flatnonzero(present) + low
    import pandas as pd

    return np.sort(pd.unique(keys))


def date_keys(column, source, what: str, allow_null: bool = False) -> np.ndarray:
    """A column of dates (yyyymmdd numbers or text, yyyy-mm-dd, yyyy/mm/dd, Arrow dates) as int64 keys.

    Missing values are -1 when ``allow_null``, else an error.  A column holds
    few distinct dates, so text is parsed and keys are checked once per
    distinct value.
    """
    import pandas as pd
    import pyarrow as pa
    import pyarrow.compute as pc

    array = _flat(column)
    kind = array.type
    nulls = np.asarray(array.is_null().to_numpy(zero_copy_only=False), dtype=bool) if array.null_count \
        else np.zeros(len(array), dtype=bool)
    if pa.types.is_null(kind):
        keys = np.full(len(array), -1, dtype=np.int64)
    elif pa.types.is_integer(kind):
        keys = (array.fill_null(-1) if array.null_count else array).to_numpy().astype(np.int64, copy=False)
    elif pa.types.is_date(kind) or pa.types.is_timestamp(kind):
        if pa.types.is_timestamp(kind) and kind.tz is not None:
            array = pc.local_timestamp(array)
        days = array.cast(pa.date32()).cast(pa.int32()).fill_null(0).to_numpy()
        codes, distinct = pd.factorize(days)
        keys = datetime64_to_keys(np.asarray(distinct).astype("datetime64[D]"))[codes]
    elif _text_like(kind):
        encoded = array if pa.types.is_dictionary(kind) else pc.dictionary_encode(array)
        distinct = pc.utf8_trim_whitespace(encoded.dictionary.cast(pa.string()))
        # Each distinct value in its own form (the files of one role may differ): yyyymmdd, or yyyy-mm-dd
        # or yyyy/mm/dd optionally followed by a time of day, which is dropped.
        compact = pc.and_(pc.equal(pc.utf8_length(distinct), 8), pc.utf8_is_digit(distinct)) \
            .fill_null(False).to_numpy(zero_copy_only=False)
        parsed = np.full(len(distinct), -1, dtype=np.int64)
        if compact.any():
            parsed[compact] = _timestamp_keys(pc.strptime(distinct.filter(pa.array(compact)), format="%Y%m%d",
                                                          unit="s", error_is_null=True))
        if not compact.all():
            dashed = distinct.filter(pa.array(~compact))
            day_part = pc.utf8_slice_codeunits(pc.replace_substring(dashed, "/", "-"), 0, 10)
            parsed[~compact] = _timestamp_keys(pc.strptime(day_part, format="%Y-%m-%d", unit="s",
                                                           error_is_null=True))
        # The parser rolls a day past the month's end over (2020-02-30 reads as 2020-03-01): each value keeps
        # the year, month and day it states, so that such a day is refused below as no calendar date.
        stated = _stated_keys(distinct)
        rolled = (parsed >= 0) & (stated >= 0)
        parsed[rolled] = stated[rolled]
        indices = encoded.indices
        indices = (indices.fill_null(-1) if indices.null_count else indices).to_numpy()
        unparsed = parsed < 0
        if unparsed.any():
            bad = np.isin(indices, np.flatnonzero(unparsed))
            if bad.any():
                row = int(np.argmax(bad))
                raise IngestError("{}: unparseable {} {!r} (expected yyyy-mm-dd or yyyymmdd)".format(
                    source.where(row), what, array[row].as_py()))
        keys = np.append(parsed, -1)[indices]
        used = parsed[~unparsed]  # the distinct dates (a dictionary holds each once)
    else:
        raise IngestError("{}: column {} holds {} values, not dates".format(source.files[0].name, what, kind))
    if nulls.any():
        keys[nulls] = -1
    if _text_like(kind):
        distinct = used
    else:
        distinct = distinct_keys(keys[~nulls] if nulls.any() else keys)
    wrong = distinct[~valid_keys(distinct)]
    if wrong.size:
        row = int(np.argmax(np.isin(keys, wrong) & ~nulls))
        key = int(keys[row])
        if 0 < key < 100000000 and datetime64_to_keys(keys_to_datetime64(np.array([key])))[0] == key:
            raise IngestError("{}: {} {!r} lies outside the years {} to {} that dates are read in".format(
                source.where(row), what, array[row].as_py(), FIRST_READ_YEAR, LAST_READ_YEAR))
        raise IngestError("{}: unparseable {} {!r} (not a calendar date)".format(
            source.where(row), what, array[row].as_py()))
    if nulls.any() and not allow_null:
        raise IngestError("{}: the {} is missing".format(source.where(int(np.argmax(nulls))), what))
    return keys


def _stated_keys(texts) -> np.ndarray:
    """The number yyyymmdd that each text (yyyymmdd, or yyyy-mm-dd or yyyy/mm/dd and more) states, -1 for others."""
    import pyarrow as pa
    import pyarrow.compute as pc

    parts = pc.extract_regex(texts, r"^(?P<year>\d{4})(?:[-/](?P<month>\d{1,2})[-/](?P<day>\d{1,2})(?:\D.*)?|"
                                    r"(?P<month8>\d{2})(?P<day8>\d{2}))$")
    if not len(texts):
        return np.zeros(0, dtype=np.int64)

    def number(name):
        field = pc.struct_field(parts, name)
        return pc.cast(pc.if_else(pc.equal(field, ""), None, field), pa.int64()).fill_null(-1) \
            .to_numpy(zero_copy_only=False)

    year = number("year")
    month = np.where(number("month") >= 0, number("month"), number("month8"))
    day = np.where(number("day") >= 0, number("day"), number("day8"))
    known = (year >= 0) & (month >= 0) & (day >= 0)
    known &= ~np.asarray(parts.is_null().to_numpy(zero_copy_only=False), dtype=bool)
    return np.where(known, year * 10000 + month * 100 + day, -1)


def _text_like(kind) -> bool:
    """Whether an Arrow type holds text, plain or dictionary-encoded."""
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return pa.types.is_string(kind) or pa.types.is_large_string(kind)


def _timestamp_keys(parsed) -> np.ndarray:
    import pyarrow as pa

    seconds = parsed.cast(pa.int64()).fill_null(-(2 ** 62)).to_numpy()
    missing = seconds == -(2 ** 62)
    keys = datetime64_to_keys((np.where(missing, 0, seconds) // 86400).astype("datetime64[D]"))
    keys[missing] = -1
    return keys


def numbers(column, source, what: str, limit: int | None = None) -> np.ndarray:
    """A numeric column as float64, missing values NaN, in our units; text that is no number is an error.

    Whole numbers above 2**53 become the nearest float64; with ``limit``,
    whole numbers above it are refused, compared before that rounding (and
    before the scaling).  The values are multiplied by the column's
    ``--scale`` factor (``source.scale_of(what)``).
    """
    values = _numbers(column, source, what, limit)
    factor = source.scale_of(what)
    return values * factor if factor != 1.0 else values


def _numbers(column, source, what: str, limit: int | None) -> np.ndarray:
    import pyarrow as pa
    import pyarrow.compute as pc

    kind = column.type
    if not column.null_count and (pa.types.is_integer(kind) or pa.types.is_floating(kind)):
        # One copy straight into numpy, chunk by chunk, not through a combined Arrow array.
        chunks = column.chunks if isinstance(column, pa.ChunkedArray) else [column]
        if kind == pa.float64() and len(chunks) == 1:
            return chunks[0].to_numpy(zero_copy_only=False)
        values = np.empty(len(column))
        start = 0
        for chunk in chunks:
            part = chunk.to_numpy(zero_copy_only=False)
            if limit is not None and pa.types.is_integer(kind):
                above = part > limit  # compared as integers, before the rounding to float64
                if above.any():
                    row = start + int(np.argmax(above))
                    raise IngestError("{}: {} {} is above {}, the largest a dataset stores".format(
                        source.where(row), what, int(part[row - start]), limit))
            values[start:start + len(part)] = part
            start += len(part)
        return values
    array = _flat(column)
    if pa.types.is_integer(array.type) and limit is not None and len(array):
        above = pc.fill_null(pc.greater(array, pa.scalar(limit, pa.uint64() if pa.types.is_unsigned_integer(
            array.type) else pa.int64())), False).to_numpy(zero_copy_only=False)
        if above.any():
            row = int(np.argmax(above))
            raise IngestError("{}: {} {} is above {}, the largest a dataset stores".format(
                source.where(row), what, array[row].as_py(), limit))
    if pa.types.is_integer(array.type) or pa.types.is_floating(array.type) or pa.types.is_decimal(array.type) \
            or pa.types.is_null(array.type):
        return array.cast(pa.float64(), safe=False).fill_null(np.nan).to_numpy(zero_copy_only=False)
    if pa.types.is_string(array.type) or pa.types.is_large_string(array.type):
        try:
            return array.cast(pa.float64()).fill_null(np.nan).to_numpy(zero_copy_only=False)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            import pandas as pd

            raw = np.asarray(array.to_pylist(), dtype=object)
            values = pd.to_numeric(pd.Series(raw), errors="coerce").to_numpy(dtype=np.float64)
            bad = np.isnan(values) & pd.notna(raw)
            row = int(np.argmax(bad))
            raise IngestError("{}: {} {!r} is not a number".format(source.where(row), what, raw[row])) from None
    raise IngestError("{}: column {} holds {} values, not numbers".format(source.files[0].name, what, array.type))


def _code_like(kind) -> bool:
    """Whether a column of this Arrow type can hold codes: text or whole numbers, plain or dictionary-encoded."""
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_integer(kind)


def codes_of(column, source, what: str = "code") -> tuple[np.ndarray, list]:
    """A column of codes as (int32 position of each row's code, list of the distinct codes, sorted).

    Codes are trimmed of surrounding spaces; the work is done on the distinct
    values, so it costs one pass over the rows.
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    array = _flat(column)
    if array.null_count:
        row = int(np.argmax(np.asarray(array.is_null().to_numpy(zero_copy_only=False))))
        raise IngestError("{}: the {} is missing".format(source.where(row), what))
    if not _code_like(array.type):
        raise IngestError("{}: column {} holds {} values, not codes (text)".format(
            source.files[0].name, what, array.type))
    value_type = array.type.value_type if pa.types.is_dictionary(array.type) else array.type
    if pa.types.is_integer(value_type) and len(array):
        raise IngestError("{}: the {} {} is a number, not text: codes stored as numbers lose their leading zeros "
                          "(000001.SZ, 000001 become 1); store the column as text".format(
                              source.where(0), what, array[0].as_py()))
    if not pa.types.is_dictionary(array.type):
        array = pc.dictionary_encode(array)
    dictionary = array.dictionary
    distinct = [text.strip() for text in dictionary.to_pylist()]
    indices = array.indices.to_numpy().astype(np.int32)
    if "" in distinct:
        empty = np.flatnonzero(np.array(distinct, dtype=object) == "")
        raise IngestError("{}: the {} is empty".format(source.where(int(np.argmax(np.isin(indices, empty)))), what))
    _check_leading_zeros(distinct, indices, source, what)
    # Sorted distinct codes (trimming may have joined two), so the result does not depend on row order.
    codes = sorted(set(distinct))
    position = {code: k for k, code in enumerate(codes)}
    remap = np.array([position[text] for text in distinct], dtype=np.int32)
    return remap[indices], codes


def _check_leading_zeros(distinct: list, indices: np.ndarray, source, what: str) -> None:
    """Refuse codes of digits only that are shorter than the column's other such codes: lost leading zeros.

    A column written from numbers holds ``1`` and ``600000`` side by side;
    codes of one length (``000001``, ``600000``) or with a suffix
    (``000001.SZ``) are text of the usual form.
    """
    digits = [(len(text), k) for k, text in enumerate(distinct) if text.isdigit()]
    if len({length for length, _ in digits}) < 2:
        return
    longest = max(length for length, _ in digits)
    short = [k for length, k in digits if length < longest]
    row = int(np.argmax(np.isin(indices, short)))
    raise IngestError("{}: the {} {!r} has fewer digits than the column's others ({}, as {!r}): leading zeros "
                      "lost when the codes were written as numbers? write them as text, as the vendor gives "
                      "them".format(source.where(row), what, distinct[int(indices[row])], longest,
                                    next(distinct[k] for length, k in digits if length == longest)))
