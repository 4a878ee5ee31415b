"""The ``vantrel ingest`` and ``vantrel info`` commands."""

from __future__ import annotations

import os

__all__ = ["add_commands", "run"]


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
