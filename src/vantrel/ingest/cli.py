"""The ``vantrel ingest`` and ``vantrel info`` commands, and the dataset options of ``vantrel report``."""

from __future__ import annotations

import os

__all__ = ["add_commands", "add_report_options", "apply_universe_index", "resolve_dataset", "run",
           "check_save_factor", "save_factor", "stored_factors_read", "universe_index_members"]


def add_commands(commands) -> None:
    """Add ``ingest`` and ``info`` to the command's subparsers."""
    ingest = commands.add_parser(
        "ingest",
        help="turn CSV or Parquet files into a dataset",
        description="Read day bars, instruments, adjustment factors or ex-rights events, a calendar, factors "
        "and metadata from CSV (plain or gzipped) or Parquet files and write a dataset. A file's role comes "
        "from its name (bars or daily, index_bars or index_daily, instruments or stock_basic, adj_factor, "
        "ex_rights, calendar or trade_cal, factors or daily_basic, factor_NAME, industry, st, index_members or "
        "index_weight, singular or plural) or is given as ROLE=PATH; every file of a folder needs a role or a "
        "--skip. docs/data.md lists every file name, column, unit and default.",
    )
    ingest.add_argument("inputs", nargs="+", metavar="INPUT", help="a directory, a file, or ROLE=FILE")
    ingest.add_argument("-o", "--output", metavar="DATASET", required=True, help="dataset directory to write")
    ingest.add_argument("--column", metavar="OURS=THEIRS", action="append", default=[],
                        help="read our column OURS from the file's column THEIRS, in every file (repeatable); "
                        "OURS may name a factor: --column close=CLOSE_PX --column market_cap=total_mv")
    ingest.add_argument("--scale", metavar="COLUMN=FACTOR", action="append", default=[],
                        help="multiply our column COLUMN (after --column) by FACTOR in every file that has it, "
                        "index bars included (repeatable): --scale volume=100 for volume in lots, "
                        "--scale total_turnover=1000 for turnover in thousands, --scale market_cap=10000 for "
                        "market caps in ten-thousands")
    ingest.add_argument("--encoding", metavar="NAME",
                        help="text encoding of every CSV file of the run, for example gbk (default: utf-8)")
    ingest.add_argument("--period-end", metavar="ROLE=HOW", action="append", default=[],
                        help="how the end dates of the industry, st or index_members periods are meant "
                        "(repeatable): inclusive, the period's last day (the default), or exclusive, the first "
                        "day after it: --period-end industry=exclusive")
    ingest.add_argument("--skip", metavar="NAME", action="append", default=[],
                        help="leave the file NAME of an input folder out (repeatable), for example "
                        "--skip daily.parquet")
    ingest.add_argument("--force", action="store_true", help="replace an existing dataset")
    import morlith

    ingest.add_argument("--max-factor-cells", metavar="N",
                        help="refuse a factor whose table (dates x codes) has more than N cells, before it is "
                        "built (default {:,}: 2 GB of float64, what the factor store reads)".format(morlith.MAX_CELLS))
    ingest.add_argument("--max-expansion", metavar="RATIO",
                        help="refuse a compressed CSV file that expands to more than RATIO times its size "
                        "(default {})".format(morlith.MAX_EXPANSION))
    info = commands.add_parser("info", help="describe a dataset on one screen",
                               description="Date range, instruments, bars, suspensions, ex-rights events, "
                               "factors, metadata and stocks with holes of a dataset or a bundle.")
    info.add_argument("dataset", metavar="DATASET", help="dataset (or bundle) directory")


def add_report_options(data_group, universe_group) -> None:
    """The ``report`` options that read or write a dataset's parts."""
    universe_group.add_argument("--universe-index", metavar="CODE",
                                help="the members of index CODE as of each date (from the dataset's "
                                "index membership)")
    data_group.add_argument("--save-factor", metavar="NAME",
                            help="store the evaluated factor as NAME in the factor store")
    data_group.add_argument("--force", action="store_true",
                            help="with --save-factor, replace a factor of that name the store holds")


def run(args, out, err) -> int:
    """Run ``ingest`` or ``info``."""
    if args.command == "info":
        from .info import describe, format_description

        dataset = os.path.abspath(args.dataset)
        if not os.path.isdir(dataset):
            raise FileNotFoundError("no dataset at {}".format(dataset))
        out.write(format_description(describe(dataset), args.dataset))
        return 0
    from . import ingest

    result = ingest(args.inputs, args.output, columns=args.column, scale=args.scale, encoding=args.encoding,
                    period_end=args.period_end, skip=args.skip, force=args.force,
                    max_factor_cells=args.max_factor_cells, max_expansion=args.max_expansion)
    counts = result.counts
    from .convert import count

    out.write("dataset {}: {}, {}, {}, {}, factors: {}\n".format(
        args.output, count(counts["stocks"], "stock"), count(counts["indexes"], "index", "indexes"),
        count(counts["stock_bars"], "stock bar"), count(counts["trading_days"], "trading day"),
        ", ".join(counts["factors"]) or "none"))
    for note in result.notes:
        out.write("  {}\n".format(note))
    for warning in result.warnings:
        err.write("vantrel: warning: {}\n".format(warning))
    return 0


def resolve_dataset(bundle, factor_store, meta):
    """A ``--bundle`` naming a dataset directory stands for its three parts.

    Returns
    -------
    tuple
        (bundle, factor_store, meta), the last two defaulting to the dataset's.
    """
    from ..data.dataset import DatasetLayout

    if bundle is not None and DatasetLayout.is_dataset(bundle):
        layout = DatasetLayout(os.path.abspath(bundle))
        bundle = str(layout.bundle)
        factor_store = factor_store or (str(layout.factors) if layout.factors.is_dir() else None)
        meta = meta or (str(layout.meta) if layout.meta.is_dir() else None)
    return bundle, factor_store, meta


def universe_index_members(meta, index, start, end) -> list:
    """Every stock that belonged to ``index`` on some day of the range (the codes to evaluate)."""
    from ..exception import VantrelUserException
    from ..data.metadata import MetaData

    if meta is None:
        raise VantrelUserException("--universe-index needs the metadata directory (--meta, or a dataset)")
    members = MetaData(meta).index_members(index, _key(start), _key(end))
    if not members:
        raise VantrelUserException("index {} has no members from {} to {}".format(index, start.date(), end.date()))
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
    import numpy as np

    from ..data.metadata import MetaData

    keys = np.array([_key(day) for day in values.index], dtype=np.int64)
    mask = MetaData(meta).index_member_mask(index, keys, list(values.columns))
    return values.where(mask)


def stored_factors_read(neutralization) -> list:
    """The stored factors an analysis with this neutralization reads: market caps, and each style exposure's."""
    from ..data.datasource import DEFAULT_STYLE_FACTORS, STYLE_SOURCES

    names = ["market_cap"]
    if isinstance(neutralization, tuple):
        styles = neutralization[1]
    else:
        from ..cli import NEUTRALIZATION_METHODS

        entry = NEUTRALIZATION_METHODS.get(neutralization)
        styles = DEFAULT_STYLE_FACTORS if entry is not None and entry.uses_styles else ()
    for style in styles:
        stored = STYLE_SOURCES.get(style, style)
        if stored not in names:
            names.append(stored)
    return names


def check_save_factor(name, factor_store, force, read_by_analysis):
    """Refuse a ``--save-factor`` that would replace a stored factor unasked.

    Returns
    -------
    str or None
        The warning to give when ``force`` replaces a factor the analysis reads.
    """
    import morlith

    from ..exception import VantrelUserException

    if factor_store is None:
        raise VantrelUserException("--save-factor needs a factor store (--factor-store, or a dataset)")
    morlith.check_factor_name(name)
    if name in read_by_analysis:
        if not force:
            raise VantrelUserException(
                "--save-factor {0}: the analysis reads {0} from the factor store {1}; saving would replace it with "
                "this factor's values (choose another name, or give --force to replace it)".format(name, factor_store))
        return ("--save-factor {0} replaces the stored {0} that the analysis reads (this run's analysis still uses "
                "the stored values; later runs read the saved factor)".format(name))
    if not force and name in morlith.list_factors(factor_store):
        raise VantrelUserException("--save-factor {}: the factor store {} already holds {}; choose another name, or "
                                   "give --force to replace it".format(name, factor_store, name))
    return None


def save_factor(values, name, factor_store):
    """Store the evaluated factor into the factor store; returns the file written."""
    import morlith

    from ..exception import VantrelUserException

    if factor_store is None:
        raise VantrelUserException("--save-factor needs a factor store (--factor-store, or a dataset)")
    morlith.check_factor_name(name)
    table = values.astype(float)
    table.index = table.index.normalize()
    return morlith.write_factor(name, table, path=factor_store)


def _key(day):
    return day.year * 10000 + day.month * 100 + day.day
