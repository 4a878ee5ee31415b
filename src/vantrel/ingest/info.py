"""One screen about a dataset: what it covers, what it holds, and where its bars have holes."""

from __future__ import annotations

import os
import pathlib

import numpy as np

from ..data.bundle_reader import bundle_tables
from ..data.dataset import DatasetLayout
from .convert import count, format_key

__all__ = ["describe", "format_description"]


def _life_holes(stocks, records, calendar):
    """Stocks with trading days inside their listed life that have no bar at all.

    A stock's life runs from its listing date (its first bar when it has
    none) through the day before its delisting date (the calendar's end when
    it has none); a suspended day is a bar with volume 0, not a hole.  The
    feed's store keeps a stock's traded bars and its suspended days apart:
    its bars are both.
    """
    holes = {}
    dates = stocks._table["date"]
    for code, (start, end) in stocks._index.items():
        record = records.get(code, {})
        stock_dates = np.sort(np.concatenate([dates[int(start):int(end)].astype(np.int64),
                                              np.fromiter(stocks._suspended_days.get(code, ()), dtype=np.int64)]))
        listed = record.get("listed_date", "0000-00-00")
        if isinstance(listed, str) and listed not in ("0000-00-00", "2999-12-31"):
            first = int(listed.replace("-", ""))
        elif stock_dates.size:
            first = int(stock_dates[0])
        else:
            continue
        delisted = record.get("de_listed_date", "0000-00-00")
        if isinstance(delisted, str) and delisted not in ("0000-00-00", "2999-12-31"):
            last_position = int(np.searchsorted(calendar, int(delisted.replace("-", "")), side="left"))
        else:
            last_position = len(calendar)
        life = calendar[int(np.searchsorted(calendar, first, side="left")):last_position]
        missing = int(life.size - np.isin(life, stock_dates, assume_unique=True).sum())
        if missing:
            holes[code] = missing
    return holes


def describe(path) -> dict:
    """Facts about a dataset (or a bare bundle directory).

    Returns
    -------
    dict
        Keys: path, first_date, last_date, trading_days, stocks, indexes,
        stock_bars, index_bars, suspended_days, ex_rights_events, factors
        (name -> (first, last, stocks)), meta (summary of each table),
        holes (code -> trading days without a bar), manifest.
    """
    import morlith

    from ..data.metadata import MetaData

    root = pathlib.Path(os.path.abspath(os.fspath(path)))
    layout = DatasetLayout(root)
    bundle = layout.bundle if DatasetLayout.is_dataset(root) else root
    # The feed checks everything read below; a bundle it refuses is described by its refusal.
    tables = _readable(lambda: bundle_tables(bundle), "the data bundle", bundle)
    stocks, indexes = tables.feed._stocks, tables.feed._indexes
    calendar = tables.calendar_keys
    suspended = sum(len(days) for days in stocks._suspended_days.values())
    events = sum(_readable(tables.ex_rights_events, "the ex-rights table", bundle / "ex_cum_factor.bcolz").values())

    factors = {}
    if layout.factors.is_dir() and bundle != root:
        for name in _readable(lambda: morlith.list_factors(layout.factors), "the factor store", layout.factors):
            extent = _readable(lambda: morlith.describe_factor(name, layout.factors), "the factor",
                               layout.factors / (name + ".parquet"))
            factors[name] = tuple(None if day is None else day.date().isoformat()
                                  for day in (extent["first"], extent["last"])) + (extent["order_book_ids"],)
    meta = _readable(lambda: MetaData(layout.meta).summary(), "the metadata", layout.meta) \
        if layout.meta.is_dir() and bundle != root else None
    return {
        "path": str(root),
        "first_date": format_key(calendar[0]) if calendar.size else None,
        "last_date": format_key(calendar[-1]) if calendar.size else None,
        "trading_days": int(calendar.size),
        "stocks": len(stocks._index),
        "indexes": len(indexes._index),
        "stock_bars": len(stocks._table) + suspended,
        "index_bars": int(len(indexes._table)),
        "suspended_days": suspended,
        "ex_rights_events": events,
        "factors": factors,
        "meta": meta,
        "holes": _life_holes(stocks, tables.instruments, calendar),
        "manifest": layout.read_manifest() if bundle != root else None,
    }


def _readable(read, what, path):
    """``read()``, or a :class:`~vantrel.exception.VantrelDataError`: ``what`` at ``path`` cannot be read, and why."""
    from ..exception import VantrelDataError, VantrelException

    try:
        return read()
    except (MemoryError, RecursionError, FileNotFoundError, VantrelException):
        raise
    except Exception as exc:
        text = " ".join(str(exc).split())
        raise VantrelDataError("cannot read {} {}: {}".format(
            what, path, "{}: {}".format(type(exc).__name__, text) if text else type(exc).__name__),
            path=path) from exc


def format_description(facts: dict, name=None) -> str:
    """The facts of :func:`describe` as the lines ``vantrel info`` prints (``name`` stands for the path)."""
    lines = [
        "dataset      {}".format(name or facts["path"]),
        "dates        {} to {} ({:,} trading days)".format(facts["first_date"], facts["last_date"],
                                                           facts["trading_days"]),
        "instruments  {}, {}".format(count(facts["stocks"], "stock"), count(facts["indexes"], "index", "indexes")),
        "bars         {} ({}), {}".format(count(facts["stock_bars"], "stock bar"),
                                          count(facts["suspended_days"], "suspended day"),
                                          count(facts["index_bars"], "index bar")),
        "ex-rights    {}".format(count(facts["ex_rights_events"], "event")),
    ]
    if facts["factors"]:
        lines.append("factors      {}".format(len(facts["factors"])))
        for name, (first, last, stocks) in sorted(facts["factors"].items()):
            lines.append("  {:<22} {} to {}, {:,} stocks".format(name, first, last, stocks))
    else:
        lines.append("factors      none")
    meta = facts["meta"]
    if meta is None:
        lines.append("metadata     none")
    else:
        industry, st, members = meta["industry"], meta["st"], meta["index_members"]
        lines.append("metadata     industry: {}; ST: {}; index membership: {}".format(
            "{:,} stocks, {} labels{}".format(industry["stocks"], industry["labels"],
                                              ", dated" if industry["dated"] else ", undated")
            if industry["periods"] else "none",
            "{:,} periods of {:,} stocks".format(st["periods"], st["stocks"]) if st["periods"] else "none",
            ", ".join("{} ({:,} stocks)".format(index, count) for index, count in members.items()) or "none"))
    holes = facts["holes"]
    if holes:
        worst = sorted(holes.items(), key=lambda item: (-item[1], item[0]))[:5]
        lines.append("holes        {:,} stocks lack bars on trading days of their listed life: {}{}".format(
            len(holes), ", ".join("{} ({})".format(code, count) for code, count in worst),
            ", ..." if len(holes) > 5 else ""))
    else:
        lines.append("holes        none")
    manifest = facts["manifest"]
    if manifest and manifest.get("notes"):
        lines.append("made by      {}".format(manifest.get("made_by", "?")))
        lines += ["  " + note for note in manifest["notes"]]
    return "\n".join(lines) + "\n"
