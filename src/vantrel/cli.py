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
import time
import warnings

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
                          help="quantile returns in excess of the mean return of the stocks the analysis keeps "
                          "on each date (ST and new stocks left out unless included)")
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
                kept = relative.kept_stocks(source, result.factor_value, args.include_st, args.include_new)
                benchmark = relative.universe_mean_returns(stock_returns, result.factor_value, kept)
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
    method, colon, styles = text.partition(":")
    method = method.strip()
    entry = NEUTRALIZATION_METHODS.get(method)
    if entry is None:
        raise UsageError("--neutralization: unknown method {!r}; choose from {}".format(
            method, ", ".join(NEUTRALIZATION_METHODS)))
    if not colon:
        return method
    if not entry.uses_styles:
        raise UsageError("--neutralization: only {} take exposures, not {!r}".format(
            " and ".join(name for name, m in NEUTRALIZATION_METHODS.items() if m.uses_styles), method))
    names = tuple(name.strip() for name in styles.split(",") if name.strip())
    if not names:
        from .data.datasource import DEFAULT_STYLE_FACTORS

        raise UsageError("--neutralization {!r}: no exposure named after the colon; name them ({}:size,value) or "
                         "give {} alone for the default exposures ({})".format(
                             text, method, method, ", ".join(DEFAULT_STYLE_FACTORS)))
    return (method, names)


def _read_universe(text):
    if text.startswith("@"):
        path = text[1:]
        if not os.path.isfile(path):
            raise FileNotFoundError("--universe: no file {}".format(path))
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
    import difflib
    import re

    from .engine import FACTOR_FILE_LOADERS
    from .examples import DEFAULT_EXAMPLE, EXAMPLES, example_path
    from .exception import VantrelUserException

    if text is None:
        return example_path(DEFAULT_EXAMPLE), DEFAULT_EXAMPLE
    if text in EXAMPLES and not os.path.exists(text):
        return example_path(text), text
    if "\n" not in text:
        if os.path.isdir(text):
            raise VantrelUserException("--factor {} is a directory; give a factor file (.py, .pyc, .so)".format(text))
        if os.path.exists(text) or os.path.splitext(text)[1].lower() in FACTOR_FILE_LOADERS:
            return text, os.path.basename(text)
        # A bare name (or a path without its ending) cannot be source that defines compute.
        if "compute" not in text or re.fullmatch(r"[\w.\-/]+", text):
            nearest = [text + ".py"] if os.path.isfile(text + ".py") else difflib.get_close_matches(
                text, list(EXAMPLES), n=1)
            raise VantrelUserException(
                "--factor {!r} is neither a factor file, a built-in example ({}) nor source text that defines "
                "compute{}".format(text, ", ".join(EXAMPLES),
                                   "; did you mean {}?".format(nearest[0]) if nearest else ""))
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


class InputError(Exception):
    """The run's input cannot be read (a damaged bundle or factor store): exit status 1."""


def _one_line_of(exc):
    """An exception as "Type: message" on one line."""
    text = " ".join(str(exc).split())
    return "{}: {}".format(type(exc).__name__, text) if text else type(exc).__name__


# ---------------------------------------------------------------------------
# The steps of a report run


class _Inputs:
    """Where the data of a run comes from, every path checked to exist."""

    def __init__(self, args, watch):
        from .ingest.cli import resolve_dataset

        bundle, factor_store, meta = resolve_dataset(args.bundle, args.factor_store, args.meta)
        if bundle is None:
            from .data.sample import ensure_sample

            with watch.time("sample"):
                root = ensure_sample()
            bundle = os.path.join(root, "bundle")
            factor_store = factor_store or os.path.join(root, "factors")
            meta = meta or os.path.join(root, "meta")
        self.bundle = _existing_dir(bundle, "data bundle", "--bundle")
        self.factor_store = None if factor_store is None else _existing_dir(
            factor_store, "factor store", "--factor-store")
        self.meta = None if meta is None else _existing_dir(meta, "meta directory", "--meta")
        self.output = os.path.abspath(args.output)
        if not os.path.isdir(os.path.dirname(self.output)):
            raise FileNotFoundError("cannot write the report: no directory {}".format(os.path.dirname(self.output)))


def _existing_dir(path, what, option):
    path = os.path.abspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError("no {} at {} ({})".format(what, path, option))
    if not os.path.isdir(path):
        raise NotADirectoryError("the {} {} is not a directory ({})".format(what, path, option))
    return path


ANALYSIS_FACTORS = ("market_cap",)
"""Pre-computed factors the analysis itself reads from the store (the market-cap breakdown)."""


def _check_store_for_analysis(inputs):
    """The analysis reads market caps from the factor store: refuse a run that has none."""
    import morlith

    from .exception import VantrelUserException

    if inputs.factor_store is None:
        raise VantrelUserException("the analysis reads market caps ({}) from a factor store, and none was given: "
                                   "pass --factor-store DIR".format(", ".join(ANALYSIS_FACTORS)))
    held = morlith.list_factors(inputs.factor_store)
    missing = [name for name in ANALYSIS_FACTORS if name not in held]
    if missing:
        raise VantrelUserException("the factor store {} holds no {}, which the analysis needs for its market-cap "
                                   "breakdown".format(inputs.factor_store, ", ".join(missing)))


def _open_bundle(inputs, watch):
    """The feed of the bundle, built once; a bundle it cannot read is an input error."""
    from . import engine

    with watch.time("feed"):
        try:
            return engine.get_feed(inputs.bundle)
        except (MemoryError, RecursionError):
            raise
        except Exception as exc:
            raise InputError("cannot read the data bundle {}: {}".format(inputs.bundle, _one_line_of(exc))) from exc


def _date_range(args, calendar):
    from .data.datasource import to_timestamp
    from .exception import VantrelUserException

    try:
        end = to_timestamp(args.end) if args.end else calendar[-1]
        start = to_timestamp(args.start) if args.start else end - _years(DEFAULT_YEARS)
    except VantrelUserException as exc:
        raise UsageError(str(exc)) from None
    if start > end:
        raise UsageError("--start {} lies after --end {}".format(start.date(), end.date()))
    if len(calendar) and (start > calendar[-1] or end < calendar[0]):
        raise VantrelUserException("the range {} to {} lies outside the data, which runs from {} to {}; choose "
                                   "--start/--end inside it".format(start.date(), end.date(), calendar[0].date(),
                                                                    calendar[-1].date()))
    return start, end


def _years(count):
    import pandas as pd

    return pd.DateOffset(years=count)


def _check_range_fits_analysis(dates, period, shift_days, what="trading days", start=None, end=None):
    """Fail early when the analysis could not sample two dates from ``dates`` (the range asked: start, end)."""
    from .exception import VantrelUserException

    count = len(dates)
    sampled = -(-(count - shift_days) // period) if count > shift_days else 0
    if sampled < 2:
        first = dates[0] if count else start
        last = dates[-1] if count else end
        raise VantrelUserException(
            "not enough {} from {} to {}: {} give fewer than two sampled dates for a period of {} after "
            "a shift of {} (at least {} are needed); widen --start/--end or lower --period".format(
                what, first.date() if first is not None else "-", last.date() if last is not None else "-", count,
                period, shift_days, shift_days + period + 1))


def _choose_universe(args, inputs, start, end, listed):
    from . import engine

    if listed is not None:
        return listed
    if args.universe_index is not None:
        from .ingest.cli import universe_index_members

        return universe_index_members(inputs.meta, args.universe_index, start, end)
    codes = engine.default_universe(inputs.bundle, end)
    if not codes:
        from .exception import VantrelUserException

        raise VantrelUserException("no stock of the bundle {} is listed on or before {}; choose a later --end".format(
            inputs.bundle, end.date()))
    return codes[:args.universe_size] if args.universe_size is not None else codes


def _evaluate(args, factor, inputs, start, end, universe, watch, err):
    """The factor table and the worker count; the engine's warnings become one line each."""
    import warnings

    from . import engine

    calendar = engine.trading_calendar(inputs.bundle)
    days = int(((calendar >= start) & (calendar <= end)).sum())
    workers = args.workers or engine.default_workers(days * len(universe), factor)
    with watch.time("evaluation"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", engine.EvaluationWarning)
        try:
            values = engine.evaluate(factor, inputs.bundle, start, end, universe=universe, workers=workers,
                                     progress=not args.no_progress, factor_store=inputs.factor_store)
        except Exception as exc:
            _raise_if_store_damaged(exc, inputs)
            raise
    for warning in caught:
        if issubclass(warning.category, engine.EvaluationWarning):
            err.write("vantrel: warning: {}\n".format(_one_line(warning.message)))
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    return values, workers


def _raise_if_store_damaged(exc, inputs):
    """A failure inside the factor store's reader is an input error, said in one line."""
    import traceback

    marker = os.sep + "morlith" + os.sep
    seen, visited = exc, set()
    while seen is not None and id(seen) not in visited:
        visited.add(id(seen))
        frames = traceback.extract_tb(seen.__traceback__)
        remote = getattr(seen, "tb", "")  # a worker's traceback, as text
        if any(marker in frame.filename for frame in frames) or marker in str(remote):
            raise InputError("cannot read the factor store {}: {}".format(
                inputs.factor_store, _one_line_of(exc))) from exc
        seen = seen.__cause__ or seen.__context__


def _trim_dates(values):
    """Drop the dates at the start and end of the range on which no stock has a finite value.

    Returns
    -------
    tuple
        ``(values, trimmed)``: the table without those dates, and
        ``{"start": [...], "end": [...]}``, the dates dropped at each end.

    Raises
    ------
    VantrelUserException
        When no date has a finite value.
    """
    import numpy as np

    from .exception import VantrelUserException

    has_value = np.isfinite(values.to_numpy()).any(axis=1)
    if not has_value.any():
        raise VantrelUserException(
            "the factor has no finite value on any of the {} trading days from {} to {} for {} stocks; "
            "check its compute, the range or the universe".format(
                len(values), values.index[0].date(), values.index[-1].date(), values.shape[1]))
    first = int(np.argmax(has_value))
    last = len(has_value) - int(np.argmax(has_value[::-1]))
    trimmed = {"start": list(values.index[:first]), "end": list(values.index[last:])}
    return values.iloc[first:last], trimmed


def _describe_trim(trimmed):
    """The dates left out at the ends of the range, in words; empty when none were."""
    parts = []
    for side, dates in (("first", trimmed["start"]), ("last", trimmed["end"])):
        if dates:
            parts.append("the {} {} ({} to {})".format(
                side, _count(len(dates), "trading day"), dates[0].date(), dates[-1].date()))
    texts = ["left out {}: no stock has a factor value there".format(" and ".join(parts))] if parts else []
    thin = trimmed.get("thin")
    if thin is not None and thin.dates:
        texts.append("left out {}".format(thin.describe("next" if trimmed["start"] else "first")))
    return "; ".join(texts)


def _count(n, word):
    return "{} {}{}".format(n, word, "" if n == 1 else "s")


def _data_source(args, inputs):
    """The analysis data source of the run; data it cannot read is an input error."""
    from .data.datasource import BundleDataSource
    from .exception import VantrelUserException

    try:
        return BundleDataSource(inputs.bundle, inputs.factor_store, meta_dir=inputs.meta,
                                new_stock_days=args.new_stock_days)
    except (FileNotFoundError, VantrelUserException, MemoryError, RecursionError):
        raise
    except Exception as exc:
        raise InputError("cannot read the data of {}: {}".format(inputs.bundle, _one_line_of(exc))) from exc


def _leave_out_thin_start(args, source, values):
    """The dates at the start on which the ST and new-stock filters leave too few stocks, dropped."""
    from .analysis.coverage import leave_out_thin_start

    return leave_out_thin_start(source, values, quantile=args.quantile, shift_days=args.shift_days,
                                include_st=args.include_st, include_new=args.include_new,
                                new_stock_days=args.new_stock_days)


def _analyse(args, inputs, source, values, neutralization, watch, period):
    """The factor analysis at one period; a date it cannot handle is explained in one line."""
    import re

    from .analysis.analysis import factor_analysis
    from .exception import VantrelUserException

    with watch.time("analysis"):
        try:
            return factor_analysis(
                source, values, period, shift_days=args.shift_days, rank_ic=args.rank_ic,
                quantile=args.quantile, ascending=args.long == "low", winzorization=args.winzorization,
                neutralization=neutralization, include_st=args.include_st, include_new=args.include_new,
            )
        except (ValueError, IndexError, ZeroDivisionError, VantrelUserException) as exc:
            _raise_if_store_damaged(exc, inputs)
            found = re.search(r"\d{4}-\d\d-\d\d", str(exc))
            if found is None:
                raise
            raise VantrelUserException(_explain_analysis_failure(args, source, values, found.group(0), exc)) from exc


def _explain_analysis_failure(args, source, values, day, exc):
    import numpy as np
    import pandas as pd

    from .analysis.coverage import explain_thin_date, needed_stocks
    from .exception import VantrelUserException

    explained = explain_thin_date(source, values, day, quantile=args.quantile, shift_days=args.shift_days,
                                  include_st=args.include_st, include_new=args.include_new,
                                  new_stock_days=args.new_stock_days)
    if explained is not None:
        return explained
    date = pd.Timestamp(day)
    at = min(int(values.index.searchsorted(date)), len(values) - 1)
    count = int(np.isfinite(values.iloc[at].to_numpy()).sum())
    # Our own messages say what went wrong; a library's words would not help.
    cause = " ({})".format(_one_line(exc)) if isinstance(exc, VantrelUserException) else ""
    if count == 0:
        return ("the analysis cannot proceed on {}: no stock has a factor value on that date inside the range; "
                "check what compute does on it, or choose --start/--end around it{}".format(date.date(), cause))
    return ("the analysis cannot proceed on {}: the values of its {} stocks cannot be cut into the {} quantile "
            "groups and the market-cap buckets (at least {} distinct values are needed); use a larger universe, "
            "another --start or a smaller --quantile{}".format(date.date(), count, args.quantile,
                                                               needed_stocks(args.quantile), cause))


def _uniform_cross_sections(name, values):
    """What to say of a factor that gives every stock the same value on each date (nothing of it can be
    measured); None for a factor that ranks stocks somewhere."""
    import numpy as np

    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)   # rows without a value
        table = values.to_numpy(dtype=float)
        table = np.where(np.isfinite(table), table, np.nan)
        low, high = np.nanmin(table, axis=1), np.nanmax(table, axis=1)
    counted = np.isfinite(table).sum(axis=1) >= 2
    if not counted.any() or (high[counted] != low[counted]).any():
        return None
    levels = np.unique(low[counted])
    level = "{:g} everywhere".format(levels[0]) if len(levels) == 1 else "one value per date"
    return ("{}: the factor gives every stock the same value on each date ({}): it ranks no stock above another, "
            "so the report has no IC, quantile spread or turnover; check what compute returns".format(name, level))


def _missing_ics(result):
    """How many sampled dates have no IC, and why, in words; empty when all have one."""
    import numpy as np

    ic = result.ic_series
    missing = ic.index[ic.isna().to_numpy()]
    if len(missing) == 0:
        return ""
    reasons = {"fewer than two stocks with a value": 0, "constant values": 0, "a NaN among the values or returns": 0}
    table = result.factor_value
    for date in missing:
        row = table.loc[date].to_numpy(dtype=float) if date in table.index else np.array([])
        row = row[np.isfinite(row)]
        if len(row) < 2:
            reasons["fewer than two stocks with a value"] += 1
        elif np.all(row == row[0]):
            reasons["constant values"] += 1
        else:
            reasons["a NaN among the values or returns"] += 1
    why = ", ".join("{} {}".format(n, reason) for reason, n in reasons.items() if n)
    return "no IC on {} of {} sampled dates: {}".format(len(missing), len(ic), why)


def _params(args, factor_name, inputs, values, trimmed, no_ic, workers, periods, basis):
    """The parameters of the run, as the report shows them."""
    return {
        "factor": factor_name,
        "bundle": inputs.bundle,
        "factor store": inputs.factor_store or "(none)",
        "meta": inputs.meta or "(none)",
        "first date": values.index[0],
        "last date": values.index[-1],
        "trading days": len(values),
        "dates left out": _describe_trim(trimmed) or "none",
        "stocks": values.shape[1],
        "values": int(values.notna().to_numpy().sum()),
        "period" if len(periods) == 1 else "periods": ", ".join(map(str, periods)),
        "held long": "highest values" if args.long == "high" else "lowest values",
        "returns": "in excess of {}".format(basis) if basis else "absolute",
        "shift days": args.shift_days,
        "quantiles": args.quantile,
        "IC": "rank (Spearman)" if args.rank_ic else "Pearson",
        "dates without IC": no_ic or "none",
        "winsorization": args.winzorization,
        "neutralization": args.neutralization,
        "universe": "members of {} as of each date".format(args.universe_index) if args.universe_index
        else "{} stocks".format(values.shape[1]),
        "ST stocks": "kept" if args.include_st else "left out",
        "new stocks": "kept" if args.include_new else "left out (first {} trading days)".format(args.new_stock_days),
        "workers": workers,
        "vantrel": __version__,
    }


def _print_summary(out, args, runs, results, path, watch):
    for name, (values, trimmed) in runs.items():
        dates = values.index
        for period, result in results[name].items():
            summary = result.ic_summary
            out.write("{} on {} stocks, {} to {} ({} trading days), period {}\n".format(
                name, values.shape[1], dates[0].date(), dates[-1].date(), len(dates), period))
            if _describe_trim(trimmed):
                out.write(_describe_trim(trimmed) + "\n")
            out.write("IC mean {:.4f}  IR {:.4f}  ({} IC over {} sampled dates)\n".format(
                summary["mean"], summary["ir"], "rank" if args.rank_ic else "Pearson", len(result.ic_series)))
            if _missing_ics(result):
                out.write(_missing_ics(result) + "\n")
    out.write("report: {}\n".format(path))
    if args.export:
        out.write("exports: {}\n".format(os.path.abspath(args.export)))
    out.write("timings: {}\n".format(watch.summary()))


def _factors(texts):
    """Name -> factor of every --factor given (the default example without any)."""
    factors = {}
    for text in texts or [None]:
        factor, name = _resolve_factor(text)
        if name in factors:
            raise UsageError("--factor: two factors are named {!r}; each needs a name of its own".format(name))
        factors[name] = factor
    return factors


def _each(runs, describe):
    """One text per factor of the run, named when there are several; empty texts left out."""
    texts = {name: describe(name, run) for name, run in runs.items()}
    if len(texts) == 1:
        return next(iter(texts.values()))
    return "; ".join("{}: {}".format(name, text) for name, text in texts.items() if text)


def _missing_ics_by_period(by_period):
    """The sampled dates without an IC of each period, in words; empty when all have one."""
    texts = {period: _missing_ics(result) for period, result in by_period.items()}
    if len(texts) == 1:
        return next(iter(texts.values()))
    return "; ".join("period {}: {}".format(period, text) for period, text in texts.items() if text)


def _run_report(args, out, err):
    from .report import export, measures, write_report

    watch = _Stopwatch()
    neutralization = parse_neutralization(args.neutralization)
    listed = _read_universe(args.universe) if args.universe else None
    factors = _factors(args.factor)
    periods = args.periods or [args.period]
    _check_quantile(args.quantile)
    if args.save_factor is not None:
        import morlith

        morlith.check_factor_name(args.save_factor)
        if len(factors) > 1:
            raise UsageError("--save-factor stores one factor; give a single --factor with it")
    inputs = _Inputs(args, watch)
    save_warning = None
    if args.save_factor is not None:
        from .ingest.cli import check_save_factor, stored_factors_read

        save_warning = check_save_factor(args.save_factor, inputs.factor_store, args.force,
                                         stored_factors_read(neutralization))
    elif args.force:
        raise UsageError("--force replaces a factor saved by --save-factor; give it with --save-factor")
    feed = _open_bundle(inputs, watch)
    calendar = feed._trading_dates
    start, end = _date_range(args, calendar)
    _check_store_for_analysis(inputs)
    _check_range_fits_analysis(calendar[(calendar >= start) & (calendar <= end)], max(periods), args.shift_days,
                               start=start, end=end)
    _check_benchmark(feed, args.benchmark, end)
    universe = _choose_universe(args, inputs, start, end, listed)

    runs, results, notices = {}, {}, []
    source = _data_source(args, inputs)
    for name, factor in factors.items():
        values, workers = _evaluate(args, factor, inputs, start, end, universe, watch, err)
        saved = values
        if args.universe_index is not None:
            from .ingest.cli import apply_universe_index

            values = apply_universe_index(values, inputs.meta, args.universe_index)
        values, trimmed = _trim_dates(values)
        uniform = _uniform_cross_sections(name, values)
        if uniform:
            notices.append(uniform)
        values, trimmed["thin"] = _leave_out_thin_start(args, source, values)
        _check_range_fits_analysis(values.index, max(periods), args.shift_days, what="dates with a factor value")
        runs[name] = (values, trimmed)
        results[name] = {period: _analyse(args, inputs, source, values, neutralization, watch, period)
                         for period in periods}
    with watch.time("analysis"):
        results, basis = _relative_results(results, args, inputs.bundle, source)
    if args.save_factor is not None:
        # After the analysis, which reads the store's values as they were before this run.
        from .ingest.cli import save_factor

        save_factor(saved, args.save_factor, inputs.factor_store)
        if save_warning:
            err.write("vantrel: warning: {}\n".format(save_warning))
    values, trimmed = next(iter(runs.values()))
    no_ic = _each(runs, lambda name, run: _missing_ics_by_period(results[name]))
    params = _params(args, ", ".join(factors), inputs, values, trimmed, no_ic, workers, periods, basis)
    if len(runs) > 1:
        params["values"] = _each(runs, lambda name, run: "{:,}".format(int(run[0].notna().to_numpy().sum())))
        params["dates left out"] = _each(runs, lambda name, run: _describe_trim(run[1]) or "none")
    with watch.time("report"):
        ascending = args.long == "low"
        # The factors meet on every trading day both tables hold, not only on coinciding sampled dates.
        correlations = measures.factor_correlations({name: run[0] for name, run in runs.items()})
        path = write_report(results, inputs.output, title="Factor report: {}".format(", ".join(factors)),
                            params=params, ascending=ascending, basis=basis, correlations=correlations)
        if args.export:
            export(results, args.export, ascending=ascending, basis=basis, correlations=correlations)
    _print_summary(out, args, runs, results, path, watch)
    for notice in notices:
        err.write("vantrel: warning: {}\n".format(notice))
    return 0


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
    except UsageError as exc:
        err.write("vantrel: error: {}\n".format(_one_line(exc)))
        return 2
    except KeyboardInterrupt:
        err.write("vantrel: interrupted\n")
        return 130
    except _Stopped as exc:
        err.write("vantrel: stopped by {}\n".format(signal.Signals(exc.signum).name))
        return 128 + exc.signum
    except Exception as exc:
        if not _is_input_error(exc):
            raise
        err.write("vantrel: error: {}\n".format(_one_line(exc)))
        return 1


def _is_input_error(exc):
    """Whether a failure comes from the run's input rather than from vantrel itself."""
    from .exception import VantrelDataUnavailable, VantrelUserException

    if isinstance(exc, (InputError, VantrelUserException, VantrelDataUnavailable, FileNotFoundError,
                        NotADirectoryError, IsADirectoryError, PermissionError)):
        return True
    for module_name, class_name in (("morlith", "MorlithError"), ("vantrel.data.sample", "SampleCacheError"),
                                    ("vantrel.data.bundle.writer", "BundleWriteError"),
                                    ("vantrel.ingest.errors", "IngestError")):
        error_class = getattr(sys.modules.get(module_name), class_name, None)
        if error_class is not None and isinstance(exc, error_class):
            return True
    return False
