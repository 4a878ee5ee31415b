"""How the input files are read: column names, units, text encoding, period ends, files left out and limits.

:class:`ReadOptions` holds what ``vantrel ingest`` takes as ``--column``,
``--scale``, ``--encoding``, ``--period-end``, ``--skip``,
``--max-factor-cells`` and ``--max-expansion`` (and
:func:`vantrel.ingest.ingest` as keyword arguments), each checked once here.
"""

from __future__ import annotations

import codecs
import math
from dataclasses import dataclass, field

from .columns import ALIASES, PERIOD_ROLES, STORED_NAMES
from .errors import IngestError

__all__ = ["PERIOD_ENDS", "ReadOptions", "read_options"]

#: How a period table's end date is read: the last day of the period, or the first day after it.
PERIOD_ENDS = ("inclusive", "exclusive")


@dataclass(frozen=True)
class ReadOptions:
    """The options of one ingest, checked.

    Attributes
    ----------
    columns : dict
        Our column (or factor) name -> the file's column name.
    scale : dict
        Our column (or factor) name -> the factor its values are multiplied by after reading.
    encoding : str or None
        The text encoding of every CSV file; None: UTF-8.
    period_end : dict
        Period role -> "inclusive" or "exclusive".
    skip : tuple
        File names left out of the folders given.
    max_factor_cells : int
        The most cells (dates x codes) one factor's table may have; the
        factor store's own reading limit by default (``morlith.MAX_CELLS``).
    max_expansion : float
        The most bytes a compressed CSV file may expand to per byte it
        holds (``morlith.MAX_EXPANSION`` by default).
    """

    columns: dict = field(default_factory=dict)
    scale: dict = field(default_factory=dict)
    encoding: str | None = None
    period_end: dict = field(default_factory=dict)
    skip: tuple = ()
    max_factor_cells: int = field(default_factory=lambda: _store_limits()[0])
    max_expansion: float = field(default_factory=lambda: _store_limits()[1])

    def scale_of(self, name: str) -> float:
        """The factor our column ``name`` is multiplied by (1.0 when no ``--scale`` names it)."""
        return self.scale.get(name, 1.0)

    def end_is_exclusive(self, role: str) -> bool:
        return self.period_end.get(role, "inclusive") == "exclusive"


def _store_limits() -> tuple:
    """The factor store's reading limits, which the ingest's defaults follow (what it writes, the store reads)."""
    import morlith

    return morlith.MAX_CELLS, morlith.MAX_EXPANSION


def _limit(value, option, default, integer):
    if value is None:
        return default
    try:
        number = int(value) if integer and not isinstance(value, float) else float(value)
    except (TypeError, ValueError):
        number = math.nan
    if isinstance(value, bool) or not (math.isfinite(number) and number > 0) or (
            integer and isinstance(value, float) and not value.is_integer()):
        raise IngestError("{} {}: expected a positive {}".format(option, value, "whole number" if integer else "number"),
                          option=option.lstrip("-").replace("-", "_"))
    return int(number) if integer else number


def _pairs(items, option, example):
    """(left, right) of each ``LEFT=RIGHT`` item (or a dict's items, or tuples)."""
    if isinstance(items, dict):
        items = items.items()
    elif isinstance(items, str):
        items = [items]
    for item in items or ():
        if isinstance(item, tuple):
            left, right = item
        else:
            left, sep, right = str(item).partition("=")
            if not sep or not left.strip() or not str(right).strip():
                raise IngestError("{} {!r}: expected {}".format(option, item, example))
        yield str(left).strip(), right.strip() if isinstance(right, str) else right


def _our_name(name, option, item):
    """Our name of a column named in an option: one of ours, a stored name, or a factor's name."""
    import morlith

    name = STORED_NAMES.get(name, name)
    if name in ALIASES:
        return name
    try:
        morlith.check_factor_name(name)
    except morlith.InvalidFactorName:
        raise IngestError("{} {}: {} is neither one of our columns ({}) nor a factor name".format(
            option, item, name, ", ".join(sorted(ALIASES)))) from None
    return name


def read_options(columns=None, scale=None, encoding=None, period_end=None, skip=None, max_factor_cells=None,
                 max_expansion=None) -> ReadOptions:
    """Check the reading options and return them as :class:`ReadOptions`.

    Parameters
    ----------
    columns : dict or iterable of "ours=theirs"
        ``ours`` is one of our columns (:data:`~vantrel.ingest.ALIASES`) or a
        factor's name: a factor column is renamed (``market_cap=total_mv``).
    scale : dict or iterable of "column=factor"
        ``column`` is our name (after renaming); the factor is a positive number.
    encoding : str, optional
        A codec Python knows (``gbk``, ``gb18030``, ``latin-1``, ...).
    period_end : dict or iterable of "role=inclusive|exclusive"
    skip : iterable of str
        File names inside the folders given.
    max_factor_cells : int, optional
        The most cells (dates x codes) of one factor's table.
    max_expansion : float, optional
        The most a compressed CSV file may expand, as a ratio to its size.

    Raises
    ------
    IngestError
        For an option that cannot be used, naming it and what it expects.
    """
    overrides = {}
    for ours, theirs in _pairs(columns, "--column", "OURS=THEIRS, for example close=CLOSE_PX"):
        overrides[_our_name(ours, "--column", "{}={}".format(ours, theirs))] = theirs
    factors = {}
    for name, text in _pairs(scale, "--scale", "COLUMN=FACTOR, for example volume=100"):
        item = "{}={}".format(name, text)
        try:
            value = float(text)
        except (TypeError, ValueError):
            value = math.nan
        if not (math.isfinite(value) and value > 0):
            raise IngestError("--scale {}: the factor must be a positive number (volume in lots: volume=100)".format(
                item))
        ours = _our_name(name, "--scale", item)
        if ours in ("date", "code", "index", "type", "name", "industry", "listed_date", "delisted_date",
                    "start_date", "end_date", "is_open"):
            raise IngestError("--scale {}: {} holds no amounts; scale prices, volume, turnover or factors".format(
                item, name))
        factors[ours] = value
    if encoding is not None:
        try:
            encoding = codecs.lookup(encoding).name
        except LookupError:
            raise IngestError("--encoding {}: unknown text encoding (for example utf-8, gbk, gb18030)".format(
                encoding)) from None
        if encoding == "utf-8":
            encoding = None
    ends = {}
    for role, how in _pairs(period_end, "--period-end", "ROLE=exclusive or ROLE=inclusive, for example "
                            "industry=exclusive"):
        if role not in PERIOD_ROLES:
            raise IngestError("--period-end {}={}: {} has no periods; use one of {}".format(
                role, how, role, ", ".join(PERIOD_ROLES)))
        if how not in PERIOD_ENDS:
            raise IngestError("--period-end {}={}: expected exclusive (the end date is the first day after the "
                              "period) or inclusive (its last day)".format(role, how))
        ends[role] = how
    names = []
    for name in [skip] if isinstance(skip, str) else skip or ():
        name = str(name).strip()
        if not name or "/" in name:
            raise IngestError("--skip {!r}: give the name of a file inside the folder, for example "
                              "--skip daily.parquet".format(name))
        names.append(name)
    cells_default, expansion_default = _store_limits()
    return ReadOptions(overrides, factors, encoding, ends, tuple(names),
                       _limit(max_factor_cells, "--max-factor-cells", cells_default, True),
                       _limit(max_expansion, "--max-expansion", expansion_default, False))
