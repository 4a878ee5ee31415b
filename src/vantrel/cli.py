"""The ``vantrel`` command.

``vantrel report`` evaluates a factor over a data bundle, analyses it and
writes one self-contained HTML report.  Without options it runs a built-in
example factor over the last two years of the embedded sample data (built
once into a cache folder), so a first run needs nothing but the package.

Exit status: 0 on success, 2 for invalid arguments, 1 when the run fails on
its input (missing bundle or factor file, a factor that fails to load or to
compute, data that is not available), 130 when interrupted.  Those failures
are reported as one line on standard error, without a traceback.
"""

import argparse
import os
import sys
import time

from . import __version__
from .analysis.methods import NEUTRALIZATION_METHODS, WINSORIZATION_METHODS

__all__ = ["main", "build_parser", "parse_neutralization"]

DEFAULT_OUTPUT = "vantrel-report.html"
DEFAULT_YEARS = 2
"""Without --start, the run covers this many years up to the end date."""



class UsageError(Exception):
    """An argument that parses but makes no sense (exit status 2)."""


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
                      help="dataset or data bundle directory (default: the sample data)")
    data.add_argument("--factor-store", metavar="DIR",
                      help="morlith store of pre-computed factors (default: the sample's, with the sample bundle)")
    data.add_argument("--meta", metavar="DIR",
                      help="directory with industry.json and st.json (default: the sample's, with the sample bundle)")
    what = report.add_argument_group("factor and range")
    what.add_argument("--factor", metavar="FACTOR", action="append",
                      help="factor file (.py, .pyc, .so), factor source text, or the name of a built-in "
                      "example (default: reversal_20d; also: value_ep); repeat to compare factors on one page")
    what.add_argument("--start", metavar="DATE", help="first date (default: {} years before the end)".format(
        DEFAULT_YEARS))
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
    analysis.add_argument("--neutralization", metavar="METHOD", default="none",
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
                     "at most 8 and the number of CPUs)")
    run.add_argument("--output", metavar="FILE", default=DEFAULT_OUTPUT,
                     help="report file to write (default: {})".format(DEFAULT_OUTPUT))
    run.add_argument("--no-progress", action="store_true", help="no progress bar")
    from .ingest.cli import add_commands, add_report_options

    add_report_options(data, universe)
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
                          help="quantile returns in excess of the universe's mean return per date")
    shown.add_argument("--export", metavar="DIR",
                       help="also write every table as CSV and Parquet, and summary.json, into DIR")


def _period_list(text):
    periods = [_positive_int(part.strip()) for part in text.split(",") if part.strip()]
    if not periods:
        raise argparse.ArgumentTypeError("expected holding periods such as 1,5,10, got {!r}".format(text))
    return list(dict.fromkeys(periods))


def _check_quantile(quantile):
    """Fail before any work when the groups cannot be formed."""
    if quantile < 2:
        raise UsageError("--quantile: a spread needs at least 2 groups, got {}".format(quantile))


def _check_benchmark(feed, code, end):
    """Fail before the evaluation when --benchmark names no instrument with bars."""
    from .exception import VantrelDataUnavailable

    if code is None:
        return
    try:
        found = len(feed.get_market_data(code, "close", end, 1)) > 0
    except (KeyError, VantrelDataUnavailable):
        found = False
    if not found:
        raise UsageError("--benchmark: the bundle has no index {!r} with a bar on or before {}".format(
            code, end.date()))


def _relative_results(results, args, bundle, source):
    """Quantile returns in excess of --benchmark or of the universe mean; and what they are measured against."""
    if not (args.benchmark or args.demean):
        return results, None
    from . import engine
    from .report import relative

    adjusted = {}
    for factor, by_period in results.items():
        adjusted[factor] = {}
        for period, result in by_period.items():
            if args.demean:
                stock_returns = relative.sampled_stock_returns(source, result, period)
                benchmark = relative.universe_mean_returns(stock_returns, result.factor_value)
            else:
                try:
                    benchmark = relative.benchmark_returns(engine.get_feed(bundle), args.benchmark,
                                                           source.trading_calendar, result, period)
                except ValueError as exc:
                    raise UsageError("--benchmark: {}".format(exc)) from None
            adjusted[factor][period] = relative.relative_result(result, benchmark)
    return adjusted, ("the universe mean" if args.demean else args.benchmark)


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


def parse_neutralization(text):
    """Read a ``--neutralization`` value.

    Parameters
    ----------
    text : str
        A method name, or ``method:exposure,exposure`` for the style methods.

    Returns
    -------
    str or tuple
        The method name, or ``(method, (exposure, ...))``, as the factor
        analysis takes it.

    Raises
    ------
    UsageError
        For an unknown method, or exposures given to a method without style.
    """
    method, _, styles = text.partition(":")
    method = method.strip()
    entry = NEUTRALIZATION_METHODS.get(method)
    if entry is None:
        raise UsageError("--neutralization: unknown method {!r}; choose from {}".format(
            method, ", ".join(NEUTRALIZATION_METHODS)))
    if not styles:
        return method
    if not entry.uses_styles:
        raise UsageError("--neutralization: only {} take exposures, not {!r}".format(
            " and ".join(name for name, m in NEUTRALIZATION_METHODS.items() if m.uses_styles), method))
    names = tuple(name.strip() for name in styles.split(",") if name.strip())
    if not names:
        raise UsageError("--neutralization: no exposure named after {!r}".format(method + ":"))
    return (method, names)


def _read_universe(text):
    if text.startswith("@"):
        path = text[1:]
        with open(path, encoding="utf-8") as stream:
            codes = [line.strip() for line in stream if line.strip() and not line.startswith("#")]
        if not codes:
            raise UsageError("--universe: {} lists no stock code".format(path))
        return codes
    codes = [code.strip() for code in text.split(",") if code.strip()]
    if not codes:
        raise UsageError("--universe: no stock code given")
    return codes


def _resolve_factor(text):
    """The factor to evaluate and the name shown for it."""
    from .examples import DEFAULT_EXAMPLE, EXAMPLES, example_path

    if text is None:
        return example_path(DEFAULT_EXAMPLE), DEFAULT_EXAMPLE
    if text in EXAMPLES and not os.path.exists(text):
        return example_path(text), text
    if "\n" not in text and (os.path.exists(text) or os.path.splitext(text)[1].lower() in (".py", ".pyc", ".so")):
        return text, os.path.basename(text)
    return text, "factor source text"


class _Stopwatch:
    """Wall-clock time of the stages of a run, in the order they ran."""

    def __init__(self):
        self.stages = {}

    def time(self, name):
        watch = self

        class _Stage:
            def __enter__(self):
                self.started = time.perf_counter()

            def __exit__(self, *exc_info):
                watch.stages[name] = watch.stages.get(name, 0.0) + time.perf_counter() - self.started

        return _Stage()

    def summary(self):
        parts = ["{} {:.2f} s".format(name, seconds) for name, seconds in self.stages.items()]
        parts.append("total {:.2f} s".format(sum(self.stages.values())))
        return " | ".join(parts)


def _date_range(args, calendar):
    from .datasource import to_timestamp
    from .exception import VantrelUserException

    try:
        end = to_timestamp(args.end) if args.end else calendar[-1]
        start = to_timestamp(args.start) if args.start else end - _years(DEFAULT_YEARS)
    except VantrelUserException as exc:
        raise UsageError(str(exc)) from None
    if start > end:
        raise UsageError("--start {} lies after --end {}".format(start.date(), end.date()))
    return start, end


def _check_range_fits_analysis(calendar, start, end, period, shift_days):
    """Fail early when the analysis could not sample two dates from the range."""
    from .exception import VantrelUserException

    count = int(((calendar >= start) & (calendar <= end)).sum())
    sampled = -(-(count - shift_days) // period) if count > shift_days else 0
    if sampled < 2:
        raise VantrelUserException(
            "not enough trading days from {} to {}: {} trading days give fewer than two sampled dates "
            "for a period of {} after a shift of {} (at least {} are needed)".format(
                start.date(), end.date(), count, period, shift_days, shift_days + period + 1
            )
        )


def _years(count):
    import pandas as pd

    return pd.DateOffset(years=count)


IN_PROCESS_CELLS = 500_000
"""Below this many stock-days the evaluation runs in this process: starting
worker processes (each importing the libraries and building its own feed)
takes longer than they would save."""

CELLS_PER_WORKER = 250_000
MAX_DEFAULT_WORKERS = 8


def _default_workers(cells, factor=None):
    """Worker processes for an evaluation of ``cells`` stock-days."""
    from .engine.declare import _load_factor_cached
    from .engine.panels import is_panel_factor

    # A panel factor costs about a second in this process; workers would each rebuild the feed.
    if cells < IN_PROCESS_CELLS or (factor is not None and is_panel_factor(_load_factor_cached(factor))):
        return 1
    return max(1, min(MAX_DEFAULT_WORKERS, os.cpu_count() or 1, cells // CELLS_PER_WORKER))


def _run_report(args, out, err):
    import pandas as pd

    from . import engine
    from .datasource import BundleDataSource, read_trading_dates

    watch = _Stopwatch()
    neutralization = parse_neutralization(args.neutralization)
    universe = _read_universe(args.universe) if args.universe else None
    factors = {}
    for text in args.factor or [None]:
        factor, name = _resolve_factor(text)
        if name in factors:
            raise UsageError("--factor: two factors are named {!r}; each needs a name of its own".format(name))
        factors[name] = factor
    periods = args.periods or [args.period]
    ascending = args.long == "low"

    from .ingest.cli import apply_universe_index, resolve_dataset, save_factor, universe_index_members

    bundle, factor_store, meta = resolve_dataset(args.bundle, args.factor_store, args.meta)
    if args.save_factor is not None:
        import morlith

        morlith.check_factor_name(args.save_factor)
        if len(factors) > 1:
            raise UsageError("--save-factor stores one factor; give a single --factor with it")
    if bundle is None:
        from .sample import ensure_sample

        with watch.time("sample"):
            root = ensure_sample()
        bundle = os.path.join(root, "bundle")
        factor_store = factor_store or os.path.join(root, "factors")
        meta = meta or os.path.join(root, "meta")
    bundle = os.path.abspath(bundle)
    if not os.path.isdir(bundle):
        raise FileNotFoundError("no data bundle at {}".format(bundle))
    if factor_store is not None:
        factor_store = os.path.abspath(factor_store)
        if not os.path.isdir(factor_store):
            raise FileNotFoundError("no factor store at {}".format(factor_store))
    output = os.path.abspath(args.output)
    if not os.path.isdir(os.path.dirname(output)):
        raise FileNotFoundError("cannot write the report: no directory {}".format(os.path.dirname(output)))

    calendar = read_trading_dates(bundle)
    start, end = _date_range(args, calendar)
    _check_range_fits_analysis(calendar, start, end, max(periods), args.shift_days)
    if args.universe_size is not None:
        universe = engine.default_universe(bundle, end)[:args.universe_size]
    if args.universe_index is not None:
        universe = universe_index_members(meta, args.universe_index, start, end)
    trading_days = int(((calendar >= start) & (calendar <= end)).sum())
    stock_count = len(universe) if universe is not None else len(engine.default_universe(bundle, end))
    cells = trading_days * stock_count
    _check_quantile(args.quantile)

    with watch.time("feed"):
        feed = engine.get_feed(bundle)
    _check_benchmark(feed, args.benchmark, end)
    evaluated, results = {}, {}
    source = BundleDataSource(bundle, factor_store, meta_dir=meta, new_stock_days=args.new_stock_days)
    workers = {}
    for factor_name, factor in factors.items():
        workers[factor_name] = args.workers or _default_workers(cells, factor)
        with watch.time("evaluation"):
            values = engine.evaluate(
                factor, bundle, start, end, universe=universe, workers=workers[factor_name],
                progress=not args.no_progress, factor_store=factor_store,
            )
        if args.save_factor is not None:
            save_factor(values, args.save_factor, factor_store)
        if args.universe_index is not None:
            values = apply_universe_index(values, meta, args.universe_index)
        evaluated[factor_name] = values
        with watch.time("analysis"):
            from .analysis.analysis import factor_analysis

            results[factor_name] = {period: factor_analysis(
                source, values, period, shift_days=args.shift_days, rank_ic=args.rank_ic,
                quantile=args.quantile, ascending=ascending, winzorization=args.winzorization,
                neutralization=neutralization, include_st=args.include_st, include_new=args.include_new,
            ) for period in periods}
    with watch.time("analysis"):
        results, basis = _relative_results(results, args, bundle, source)
    factor_name = ", ".join(factors)
    dates = values.index
    params = {
        "factor": factor_name,
        "bundle": bundle,
        "factor store": factor_store or "(none)",
        "meta": meta or "(none)",
        "first date": dates[0],
        "last date": dates[-1],
        "trading days": len(dates),
        "stocks": values.shape[1],
        "values": int(values.notna().to_numpy().sum()),
        "period" if len(periods) == 1 else "periods": ", ".join(map(str, periods)),
        "held long": "highest values" if args.long == "high" else "lowest values",
        "returns": "in excess of {}".format(basis) if basis else "absolute",
        "shift days": args.shift_days,
        "quantiles": args.quantile,
        "IC": "rank (Spearman)" if args.rank_ic else "Pearson",
        "winsorization": args.winzorization,
        "neutralization": args.neutralization,
        "universe": "members of {} as of each date".format(args.universe_index) if args.universe_index
        else "{} stocks".format(values.shape[1]),
        "ST stocks": "kept" if args.include_st else "left out",
        "new stocks": "kept" if args.include_new else "left out (first {} trading days)".format(args.new_stock_days),
        "workers": ", ".join(str(count) for count in dict.fromkeys(workers.values())),
        "vantrel": __version__,
    }
    with watch.time("report"):
        from .report import export, write_report

        path = write_report(results, output, title="Factor report: {}".format(factor_name), params=params,
                            ascending=ascending, basis=basis)
        if args.export:
            export(results, args.export, ascending=ascending, basis=basis)

    for name, by_period in results.items():
        for period, result in by_period.items():
            summary = result.ic_summary
            out.write("{} on {} stocks, {} to {} ({} trading days), period {}\n".format(
                name, values.shape[1], dates[0].date(), dates[-1].date(), len(dates), period))
            out.write("IC mean {:.4f}  IR {:.4f}  ({} IC over {} sampled dates)\n".format(
                summary["mean"], summary["ir"], "rank" if args.rank_ic else "Pearson", len(result.ic_series)))
    out.write("report: {}\n".format(path))
    if args.export:
        out.write("exports: {}\n".format(os.path.abspath(args.export)))
    out.write("timings: {}\n".format(watch.summary()))
    return 0


def _one_line(exc):
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def main(argv=None):
    """Run the ``vantrel`` command.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        The exit status.
    """
    out, err = sys.stdout, sys.stderr
    try:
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
    except UsageError as exc:
        err.write("vantrel: error: {}\n".format(_one_line(exc)))
        return 2
    except KeyboardInterrupt:
        err.write("vantrel: interrupted\n")
        return 130
    except Exception as exc:
        if not _is_input_error(exc):
            raise
        err.write("vantrel: error: {}\n".format(_one_line(exc)))
        return 1


def _is_input_error(exc):
    """Whether a failure comes from the run's input rather than from vantrel itself."""
    from .exception import VantrelDataUnavailable, VantrelUserException

    if isinstance(exc, (VantrelUserException, VantrelDataUnavailable, FileNotFoundError,
                        NotADirectoryError, IsADirectoryError, PermissionError)):
        return True
    for module_name, class_name in (("morlith", "MorlithError"), ("vantrel.sample", "SampleCacheError"),
                                    ("vantrel.bundle.writer", "BundleWriteError"),
                                    ("vantrel.ingest.errors", "IngestError")):
        error_class = getattr(sys.modules.get(module_name), class_name, None)
        if error_class is not None and isinstance(exc, error_class):
            return True
    return False
