"""The ``vantrel`` command.

``vantrel report`` evaluates a factor over a data bundle, analyses it and
writes one self-contained HTML report.  Without options it runs a built-in
example factor over the last two years of the embedded sample data (built
once into a cache folder), so a first run needs nothing but the package.

Exit status: 0 on success, 2 for invalid arguments, 1 when the run fails on
its input (a missing or damaged bundle, factor file, factor store or meta
directory, a factor that fails to load or to compute, data that is not
available, a range the analysis cannot use), 130 after Ctrl-C and 128 + the
signal's number after SIGTERM or SIGHUP (worker processes are stopped
first).  Those failures are reported as one line on standard error, without
a traceback; only a fault of vantrel itself shows one.
"""

import argparse
import os
import sys

from . import __version__
from .analysis.methods import NEUTRALIZATION_METHODS, WINSORIZATION_METHODS
from .exception import UsageError, VantrelException
from .study import DEFAULT_YEARS, parse_neutralization

__all__ = ["main", "command", "build_parser", "parse_neutralization", "study_of", "exit_statuses", "exit_status"]

DEFAULT_OUTPUT = "vantrel-report.html"


class _Parser(argparse.ArgumentParser):
    """argparse with one-line error messages."""

    def error(self, message):
        raise UsageError("{} (see {} --help)".format(message, self.prog))


def build_parser():
    """The argument parser of the ``vantrel`` command.

    Returns
    -------
    argparse.ArgumentParser
    """
    parser = _Parser(
        prog="vantrel",
        description="Research stock-selection factors: evaluate, analyse, report.",
    )
    parser.add_argument("--version", action="version", version="vantrel " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    report = commands.add_parser(
        "report",
        help="evaluate a factor and write its HTML analysis report",
        description="Evaluate a factor over a data bundle, analyse it and write one HTML report. "
        "Without options: the built-in example factor over the last two years of the sample data.",
    )
    data = report.add_argument_group("data")
    data.add_argument("--bundle", metavar="DIR",
                      help="dataset directory (from vantrel ingest) or data bundle directory (default: the "
                      "sample data)")
    data.add_argument("--factor-store", metavar="DIR",
                      help="store of pre-computed factors, market_cap among them (default: the dataset's, or the "
                      "sample's with the sample bundle)")
    data.add_argument("--meta", metavar="DIR",
                      help="metadata directory: dated industry labels, ST periods and index membership "
                      "(industry.parquet, st.parquet, index_members.parquet; default: the dataset's, or the "
                      "sample's with the sample bundle)")
    what = report.add_argument_group("factor and range")
    what.add_argument("--factor", metavar="FACTOR", action="append",
                      help="factor file (.py, .pyc, .so), factor source text, or the name of a built-in "
                      "example (default: reversal_20d; also: value_ep); repeat to compare factors on one page")
    what.add_argument("--start", metavar="DATE", help="first date (default: {} years before the end); leading dates "
                      "without a factor value, or on which the ST and new-stock filters leave too few stocks, are "
                      "left out and reported".format(DEFAULT_YEARS))
    what.add_argument("--end", metavar="DATE", help="last date (default: the bundle's last trading date)")
    universe = what.add_mutually_exclusive_group()
    universe.add_argument("--universe-size", metavar="N", type=_positive_int,
                          help="use the first N stocks of the bundle, by code")
    universe.add_argument("--universe", metavar="CODES",
                          help="comma-separated stock codes, or @FILE with one code per line")
    analysis = report.add_argument_group("analysis")
    analysis.add_argument("--period", metavar="DAYS", type=_positive_int, default=5,
                          help="holding period in trading days (default: 5)")
    analysis.add_argument("--quantile", metavar="N", type=_positive_int, default=5,
                          help="number of quantile groups (default: 5)")
    analysis.add_argument("--shift-days", metavar="DAYS", type=_non_negative_int, default=1,
                          help="trading days between a value's date and its use (default: 1)")
    analysis.add_argument("--winsorization", "--winzorization", dest="winzorization",
                          choices=tuple(WINSORIZATION_METHODS), default="mad",
                          help="how each date's values are winsorized (default: mad)")
    analysis.add_argument("--neutralization", metavar="METHOD",
                          help="{}; a style method may name its exposures as style:size,value "
                          "(default: none)".format(", ".join(NEUTRALIZATION_METHODS)))
    analysis.add_argument("--rank-ic", action=argparse.BooleanOptionalAction, default=True,
                          help="rank (Spearman) IC rather than Pearson IC (default: rank)")
    analysis.add_argument("--include-st", action="store_true", help="keep ST stocks")
    analysis.add_argument("--include-new", action="store_true", help="keep newly listed stocks")
    analysis.add_argument("--new-stock-days", metavar="DAYS", type=_non_negative_int, default=60,
                          help="a stock is new for this many trading days after listing (default: 60)")
    _add_report_options(report)
    run = report.add_argument_group("run")
    run.add_argument("--workers", metavar="N", type=_positive_int,
                     help="worker processes for the evaluation; 1 runs in this process "
                     "(default: 1 below half a million stock-days, else one per quarter million, "
                     "at most 8 and the number of CPUs); also the most processes drawing the "
                     "report's charts (default: the CPUs)")
    run.add_argument("--output", metavar="FILE", default=DEFAULT_OUTPUT,
                     help="report file to write (default: {})".format(DEFAULT_OUTPUT))
    run.add_argument("--no-progress", action="store_true", help="no progress bar")
    universe.add_argument("--universe-index", metavar="CODE",
                          help="the members of index CODE as of each date (from the dataset's index membership)")
    data.add_argument("--save-factor", metavar="NAME", help="store the evaluated factor as NAME in the factor store")
    data.add_argument("--force", action="store_true",
                      help="with --save-factor, replace a factor of that name the store holds")
    from .ingest.cli import add_commands

    add_commands(commands)
    return parser


def _add_report_options(report):
    """Options of what the report shows: direction, periods, benchmark, exports."""
    shown = report.add_argument_group("report")
    shown.add_argument("--long", choices=("high", "low"), default="high",
                       help="which end of the factor is held long: high (a larger value is expected to "
                       "outperform) or low (default: high)")
    shown.add_argument("--periods", metavar="DAYS,...", type=_period_list,
                       help="several holding periods in one report, e.g. 1,5,10 (replaces --period)")
    relative = shown.add_mutually_exclusive_group()
    relative.add_argument("--benchmark", metavar="CODE",
                          help="quantile returns in excess of this index of the bundle, e.g. 000300.XSHG")
    relative.add_argument("--demean", action="store_true",
                          help="quantile returns in excess of the mean return of the stocks the analysis keeps "
                          "on each date (ST and new stocks left out unless included)")
    shown.add_argument("--export", metavar="DIR",
                       help="also write every table as CSV and Parquet, and summary.json, into DIR")


def _period_list(text):
    periods = [_positive_int(part.strip()) for part in text.split(",") if part.strip()]
    if not periods:
        raise argparse.ArgumentTypeError("expected holding periods such as 1,5,10, got {!r}".format(text))
    return list(dict.fromkeys(periods))


def _positive_int(text):
    value = _int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("expected a positive integer, got {!r}".format(text))
    return value


def _non_negative_int(text):
    value = _int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("expected an integer of 0 or more, got {!r}".format(text))
    return value


def _int(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected an integer, got {!r}".format(text)) from None


def _read_universe(text):
    """The codes of ``--universe``: comma-separated, or ``@FILE`` with one code per line."""
    if not text.startswith("@"):
        return text
    path = text[1:]
    if not os.path.isfile(path):
        raise FileNotFoundError("--universe: no file {}".format(path))
    with open(path, encoding="utf-8") as stream:
        codes = [line.strip() for line in stream if line.strip() and not line.startswith("#")]
    if not codes:
        raise UsageError("--universe: {} lists no stock code".format(path), option="universe")
    return codes


def study_of(args):
    """The :class:`vantrel.Study` that ``vantrel report`` arguments describe."""
    from .study import Study

    return Study(
        dataset=args.bundle, factors=args.factor if args.factor else None, start=args.start, end=args.end,
        periods=tuple(args.periods or [args.period]), long=args.long, benchmark=args.benchmark, demean=args.demean,
        universe=_read_universe(args.universe) if args.universe else None, universe_size=args.universe_size,
        universe_index=args.universe_index, winsorization=args.winzorization, neutralization=args.neutralization,
        quantile=args.quantile, shift_days=args.shift_days, rank_ic=args.rank_ic, include_st=args.include_st,
        include_new=args.include_new, new_stock_days=args.new_stock_days, factor_store=args.factor_store,
        meta=args.meta, workers=args.workers, progress=not args.no_progress, save_factor=args.save_factor,
        force=args.force,
    )


def _run_report(args, out, err):
    output = os.path.abspath(args.output)
    if not os.path.isdir(os.path.dirname(output)):
        raise FileNotFoundError("cannot write the report: no directory {}".format(os.path.dirname(output)))
    # The study ends the evaluation's workers (and their pool's threads, so that the report may fork to draw).
    result = study_of(args).run()
    for warning in result.warnings:
        err.write("vantrel: warning: {}\n".format(warning))
    path = result.write_html(output)
    if args.export:
        result.export(args.export)
    _print_summary(out, result, path, args.export)
    return 0


def _print_summary(out, result, path, exported):
    from .study import describe_left_out, missing_ic_text

    for name, by_period in result.results.items():
        values, left_out = result.values[name], result.left_out[name]
        dates = values.index
        for period, analysis in by_period.items():
            summary = analysis.ic_summary
            out.write("{} on {} stocks, {} to {} ({} trading days), period {}\n".format(
                name, values.shape[1], dates[0].date(), dates[-1].date(), len(dates), period))
            if describe_left_out(left_out):
                out.write(describe_left_out(left_out) + "\n")
            out.write("IC mean {:.4f}  IR {:.4f}  ({} IC over {} sampled dates)\n".format(
                summary["mean"], summary["ir"], "rank" if result.study.rank_ic else "Pearson",
                len(analysis.ic_series)))
            if missing_ic_text(analysis):
                out.write(missing_ic_text(analysis) + "\n")
    out.write("report: {}\n".format(path))
    if exported:
        out.write("exports: {}\n".format(os.path.abspath(exported)))
    out.write("timings: {}\n".format(_timings(result.timings)))


def _timings(stages):
    parts = ["{} {:.2f} s".format(name, seconds) for name, seconds in stages.items()]
    parts.append("total {:.2f} s".format(sum(stages.values())))
    return " | ".join(parts)


def _one_line(exc):
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


class _Stopped(BaseException):
    """A termination signal, raised where the main thread runs so the run can stop its workers."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


STOP_SIGNALS = ("SIGTERM", "SIGHUP")
"""Signals that stop a run like Ctrl-C, each with exit status 128 + its number."""


class _StopOnSignals:
    """Within the block, a termination signal raises :class:`_Stopped` (main thread only)."""

    def __enter__(self):
        import signal
        import threading

        self._previous = {}
        if threading.current_thread() is threading.main_thread():
            for name in STOP_SIGNALS:
                number = getattr(signal, name, None)
                if number is not None:
                    self._previous[number] = signal.signal(number, self._stop)
        return self

    @staticmethod
    def _stop(signum, frame):
        raise _Stopped(signum)

    def __exit__(self, *exc_info):
        import signal

        for number, handler in self._previous.items():
            signal.signal(number, handler)


def main(argv=None):
    """Run the ``vantrel`` command.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        The exit status: 0, 1 for a failure on the run's input, 2 for
        invalid arguments, 130 after Ctrl-C, 128 + the signal's number after
        SIGTERM or SIGHUP.  Worker processes are stopped first.
    """
    import signal

    out, err = sys.stdout, sys.stderr
    try:
        with _StopOnSignals():
            try:
                args = build_parser().parse_args(argv)
            except SystemExit as exc:  # --help and --version
                return exc.code if isinstance(exc.code, int) else 0
            if args.command is None:
                build_parser().print_help(err)
                return 2
            if args.command in ("ingest", "info"):
                from .ingest.cli import run

                return run(args, out, err)
            return _run_report(args, out, err)
    except KeyboardInterrupt:
        err.write("vantrel: interrupted\n")
        return 130
    except _Stopped as exc:
        err.write("vantrel: stopped by {}\n".format(signal.Signals(exc.signum).name))
        return 128 + exc.signum
    except Exception as exc:
        status = exit_status(exc)
        if status is None:
            raise
        err.write("vantrel: error: {}\n".format(_one_line(exc)))
        return status


def command():
    """The ``vantrel`` program (and ``python -m vantrel``): :func:`main` over the process's arguments.

    The process ends right after, so the objects of the run are handed to
    the system as they are: the collector's passes over everything the run
    made, as the interpreter shuts down, take a second after a large report
    and would free nothing the system does not take back anyway.

    Returns
    -------
    int
        The exit status of :func:`main`.
    """
    import gc

    status = main()
    gc.freeze()
    return status


def exit_statuses():
    """The exit status of each class of failure, most specific first.

    Returns
    -------
    tuple of (exception class, int or None)
        A failure of a class not listed, or listed with None, is a fault of
        vantrel itself: the command lets its traceback show.
    """
    import morlith  # a MorlithError can only have been raised once morlith is imported

    from .exception import VantrelInternalError

    return (
        (VantrelInternalError, None),
        (UsageError, 2),
        (VantrelException, 1),           # user input, unavailable data, damaged data
        (morlith.MorlithError, 1),       # the factor store refused a name or a table
        (FileNotFoundError, 1), (NotADirectoryError, 1), (IsADirectoryError, 1), (PermissionError, 1),
    )


def exit_status(exc):
    """The exit status of a failure, from its class (:func:`exit_statuses`); None for a fault of vantrel."""
    for error_class, status in exit_statuses():
        if isinstance(exc, error_class):
            return status
    return None

