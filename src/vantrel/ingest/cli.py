"""The ``vantrel ingest`` and ``vantrel info`` commands."""

from __future__ import annotations

import os

__all__ = ["add_commands", "run"]


def add_commands(commands) -> None:
    """Add ``ingest`` and ``info`` to the command's subparsers."""
    ingest = commands.add_parser(
        "ingest",
        help="turn CSV or Parquet files into a dataset",
        description="Read day bars, instruments, adjustments, factors and metadata from CSV (plain or "
        "gzipped) or Parquet files and write a dataset. Files are recognised by name (bars.csv, "
        "index_bars.csv, instruments.csv, ex_rights.csv, calendar.csv, factors.csv, factor_NAME.csv, "
        "industry.csv, st.csv, index_members.csv) or given as ROLE=PATH; docs/data.md lists every "
        "column and default.",
    )
    ingest.add_argument("inputs", nargs="+", metavar="INPUT", help="a directory, a file, or ROLE=FILE")
    ingest.add_argument("-o", "--output", metavar="DATASET", required=True, help="dataset directory to write")
    ingest.add_argument("--column", metavar="OURS=THEIRS", action="append", default=[],
                        help="read our column OURS from the file's column THEIRS (repeatable), "
                        "for example --column close=CLOSE_PX")
    ingest.add_argument("--force", action="store_true", help="replace an existing dataset")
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

    result = ingest(args.inputs, args.output, columns=args.column, force=args.force)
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
