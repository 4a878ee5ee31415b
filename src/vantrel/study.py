"""A factor study: evaluate factors over a dataset, analyse them, report them.

:class:`Study` is the whole job of ``vantrel report`` for Python: the same
options under the same names and defaults (one keyword per option of the
command), run by :meth:`Study.run`, which gives a :class:`StudyResult` with
the summary, every table, the report page and the exports.  The command only
parses its options into a study and prints from the result.

A run goes through named steps, in this order (each a method of
:class:`_Run`, so that what a run does to its values has one obvious place):

``check_options``      the options alone: factors, periods, universe, ...
``locate_data``        the dataset's parts (the built-in sample by default)
``open_bundle``        the bundle's feed, built once per process
``choose_range``       the dates, checked against the calendar and the periods
``choose_universe``    the stocks to evaluate
``evaluate``           per factor: its values (dates x stocks)
``stop_workers``       once every factor is evaluated: the worker processes stopped
``restrict_universe``  per factor: values outside an index's membership blanked
``trim_dates``         per factor: dates at the ends without any value left out
``analyse``            per factor and period: the factor analysis
``relative_returns``   quantile returns in excess of a benchmark or the mean
``save_factor``        the evaluated values stored in the factor store

Every step records what the reader must know in the run's ``notes`` (dates
left out, the engine's warnings), and the result keeps them.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field, replace

from . import __version__
from .exception import AnalysisDateError, UsageError, VantrelDataError, VantrelUserException

__all__ = ["Study", "StudyResult", "DEFAULT_YEARS", "ANALYSIS_FACTORS"]

DEFAULT_YEARS = 2
"""Without ``start``, a study covers this many years up to its end date."""

ANALYSIS_FACTORS = ("market_cap",)
"""Pre-computed factors the analysis itself reads from the store (the market-cap breakdown)."""



@dataclass
class Study:
    """A factor study with the options of ``vantrel report``.

    Every keyword is the option of the command of the same name (``--shift-days``
    is ``shift_days``); the defaults are the command's.

    Parameters
    ----------
    dataset : str or os.PathLike, optional
        A dataset directory (its bundle, factor store and metadata) or a bare
        data bundle directory (``--bundle``).  Default: the built-in sample,
        built once into the cache folder.
    factors : str, os.PathLike, callable or list of them, optional
        The name of a built-in example, a factor file, factor source text or
        a ``compute`` / ``compute_panel`` function (``--factor``); a list
        compares the factors.  Default: the example ``reversal_20d``.
    start, end : date-like, optional
        The range.  Default: the bundle's last trading date, and
        :data:`DEFAULT_YEARS` years before it.
    periods : int or sequence of int
        Holding periods in trading days (``--periods``; default 5).
    long : {"high", "low"}
        The end of the factor held long (default "high": a larger value is
        expected to outperform).
    benchmark : str, optional
        An index code of the bundle: quantile returns in excess of it.
    demean : bool
        Quantile returns in excess of the mean return of the stocks with a value.
    universe : list of str, optional
        Stock codes to evaluate (default: every stock listed by ``end``).
    universe_size : int, optional
        The first N stocks of the bundle, by code.
    universe_index : str, optional
        The members of this index as of each date (from the dataset's metadata).
    winsorization : {"mad", "std", "percentile", "none"}
    neutralization : str or tuple, optional
        "none" (None), "industry", "style", "industry_style", or
        ``"style:size,value"`` / ``("style", ("size", "value"))``.
    quantile : int
        Quantile groups (default 5).
    shift_days : int
        Trading days between a value's date and its use (default 1).
    rank_ic : bool
        Rank (Spearman) IC rather than Pearson (default True).
    include_st, include_new : bool
        Keep ST stocks, newly listed stocks.
    new_stock_days : int
        A stock is new for this many trading days after listing (default 60).
    factor_store, meta : str or os.PathLike, optional
        The factor store and metadata directory (default: the dataset's).
    workers : int, optional
        Worker processes of the evaluation (default: by its size); given,
        also the most processes drawing the report's charts (default: the
        CPUs).
    progress : bool
        A progress bar on standard error while evaluating (default False;
        the command shows one).
    save_factor : str, optional
        Store the evaluated values under this name in the factor store.
    force : bool
        With ``save_factor``, replace a stored factor of that name.

    Examples
    --------
    >>> from vantrel import Study
    >>> result = Study(factors="reversal_20d", periods=(1, 5)).run()   # doctest: +SKIP
    >>> result.summary[["ic_mean", "spread_annualised"]]                # doctest: +SKIP
    >>> result.write_html("report.html")                                # doctest: +SKIP
    """

    dataset: object = None
    factors: object = None
    start: object = None
    end: object = None
    periods: object = (5,)
    long: str = "high"
    benchmark: str | None = None
    demean: bool = False
    universe: object = None
    universe_size: int | None = None
    universe_index: str | None = None
    winsorization: str = "mad"
    neutralization: object = None
    quantile: int = 5
    shift_days: int = 1
    rank_ic: bool = True
    include_st: bool = False
    include_new: bool = False
    new_stock_days: int = 60
    factor_store: object = None
    meta: object = None
    workers: int | None = None
    progress: bool = False
    save_factor: str | None = None
    force: bool = False

    def run(self) -> "StudyResult":
        """Evaluate, analyse and return the result (see the module documentation for the steps).

        Raises
        ------
        UsageError
            For an option that makes no sense.
        VantrelUserException, VantrelDataUnavailable, VantrelDataError
            When the input cannot give a result (the message says what to change).
        FileNotFoundError, NotADirectoryError
            For a dataset part that does not exist.
        """
        return _Run(self).run()

    def replace(self, **changes) -> "Study":
        """A copy of the study with some options changed."""
        return replace(self, **changes)


# ---------------------------------------------------------------------------
# The result


class StudyResult:
    """What a :class:`Study` gives.

    Attributes
    ----------
    study : Study
        The options it ran with.
    results : dict
        Factor name -> (holding period -> ``FactorAnalysisResult``), returns
        relative when the study asked for a benchmark or the mean.
    values : dict
        Factor name -> the values analysed (dates x stocks, after the index
        membership and the trimmed ends).
    left_out : dict
        Factor name -> ``{"start": [dates], "end": [dates]}``, the dates at the
        ends of the range on which no stock had a value.
    basis : str or None
        What the quantile returns are measured against ("the universe mean",
        an index code) or None for absolute returns.
    params : dict
        The run's parameters, as the report shows them.
    notes : list of str
        What the reader should know: dates left out, dates without an IC,
        the engine's warnings (:attr:`warnings`).
    warnings : list of str
        The evaluation's warnings (``engine.EvaluationWarning``), one line each.
    timings : dict
        Stage -> seconds ("sample", "feed", "evaluation", "analysis" and,
        once written, "report").
    sheets : dict
        Factor name -> (holding period -> ``vantrel.report.measures.TearSheet``):
        the tear sheet of each result, computed with its quantile groups
        (values and returns by group with standard errors, alpha and beta,
        returns by industry and group, every group's turnover, the rank
        autocorrelation, the IC's normal quantiles, the spread's standard
        error); :attr:`tables` holds them in long form too.
    """

    def __init__(self, study, results, values, left_out, basis, params, warnings, timings, workers):
        self.study = study
        self.results = results
        self.values = values
        self.left_out = left_out
        self.basis = basis
        self.params = params
        self.warnings = warnings
        self.timings = timings
        self.workers = workers
        self.sheets = {}
        self._summary = None
        self._tables = None
        self._correlations = None

    @property
    def ascending(self) -> bool:
        """The direction the analyses ran with (True when the lowest values are held long)."""
        return self.study.long == "low"

    @property
    def notes(self) -> list:
        notes = []
        for name, by_period in self.results.items():
            prefix = "{}: ".format(name) if len(self.results) > 1 else ""
            described = describe_left_out(self.left_out[name])
            if described:
                notes.append(prefix + described)
            for period, result in by_period.items():
                missing = missing_ic_text(result)
                if missing:
                    notes.append("{}period {}: {}".format(prefix, period, missing))
        return notes + list(self.warnings)

    @property
    def summary(self):
        """The summary figures: one row per factor and period (``vantrel.report.measures.period_summary``).

        Returns
        -------
        pandas.DataFrame
            Indexed by (factor, period); the columns are the figures of
            ``summary.json``, group names included.
        """
        if self._summary is None:
            import pandas as pd

            from .report.export import summary_figures

            rows = summary_figures(self.results, ascending=self.ascending, sheets=self.sheets)
            frame = pd.DataFrame([{k: v for k, v in figures.items() if k != "quantiles"}
                                  for by_period in rows.values() for figures in by_period.values()])
            frame.index = pd.MultiIndex.from_tuples(
                [(name, int(period)) for name, by_period in rows.items() for period in by_period],
                names=["factor", "period"])
            self._summary = frame.drop(columns="period")
        return self._summary

    @property
    def tables(self) -> dict:
        """Every table of the results in long form, by name (``vantrel.report.export.TABLES``)."""
        if self._tables is None:
            from .report.export import tables

            self._tables = tables(self.results, ascending=self.ascending, sheets=self.sheets)
        return self._tables

    @property
    def correlations(self):
        """The factors' mean cross-sectional rank correlations (``vantrel.report.measures.factor_correlations``).

        Computed over every trading day both factors' values hold, not only
        the sampled dates; empty for one factor.
        """
        if self._correlations is None:
            from .report import measures

            self._correlations = measures.factor_correlations(self.values)
        return self._correlations

    def __getitem__(self, factor):
        """The analysis results of one factor: period -> ``FactorAnalysisResult``."""
        return self.results[factor]

    def write_html(self, path, *, title=None):
        """Write the report page (one self-contained HTML file) and return its path."""
        with _timed(self.timings, "report"):  # its imports are the stage's too
            from .report import write_report

            return write_report(self.results, os.fspath(path),
                                title=title or "Factor report: {}".format(", ".join(self.results)),
                                params=self.params, ascending=self.ascending, basis=self.basis,
                                correlations=self.correlations, sheets=self.sheets, workers=self.study.workers)

    def export(self, directory):
        """Write every table as CSV and Parquet, and ``summary.json``, into ``directory``; the files written."""
        with _timed(self.timings, "report"):
            from .report import export

            return export(self.results, os.fspath(directory), ascending=self.ascending, basis=self.basis,
                          correlations=self.correlations, sheets=self.sheets)

    def _headline(self):
        lines = []
        for name, by_period in self.results.items():
            for period, result in by_period.items():
                summary = result.ic_summary
                lines.append((name, period, summary["mean"], summary["ir"], len(result.ic_series)))
        return lines

    def __repr__(self):
        parts = ["{} period {}: IC mean {:.4f} IR {:.4f}".format(name, period, mean, ir)
                 for name, period, mean, ir, _ in self._headline()]
        direction = "long {}".format(self.study.long)
        return "<StudyResult {}; {}>".format(direction, "; ".join(parts))

    def _repr_html_(self):
        from .report import summary_html

        return summary_html(self.results, ascending=self.ascending, basis=self.basis)


def describe_left_out(left_out):
    """The dates left out at the ends of the range, in words; empty when none were."""
    parts = []
    for side, dates in (("first", left_out["start"]), ("last", left_out["end"])):
        if dates:
            parts.append("the {} {} ({} to {})".format(
                side, _count(len(dates), "trading day"), dates[0].date(), dates[-1].date()))
    texts = ["left out {}: no stock has a factor value there".format(" and ".join(parts))] if parts else []
    thin = left_out.get("thin")
    if thin is not None and thin.dates:
        texts.append("left out {}".format(thin.describe("next" if left_out["start"] else "first")))
    return "; ".join(texts)


def missing_ic_text(result):
    """How many sampled dates have no IC, and why, in words; empty when all have one."""
    from .report.measures import describe_missing_ic

    return describe_missing_ic(result)


def _count(n, word):
    return "{} {}{}".format(n, word, "" if n == 1 else "s")


class _timed:
    """Adds the wall-clock time of the block to ``timings[stage]``."""

    def __init__(self, timings, stage):
        self.timings, self.stage = timings, stage

    def __enter__(self):
        self.started = time.perf_counter()

    def __exit__(self, *exc_info):
        self.timings[self.stage] = self.timings.get(self.stage, 0.0) + time.perf_counter() - self.started


# ---------------------------------------------------------------------------
# The run, step by step


@dataclass
class _Factor:
    """One factor of a run and what the steps made of it."""

    name: str
    spec: object
    values: object = None
    left_out: dict = field(default_factory=lambda: {"start": [], "end": []})
    warnings: list = field(default_factory=list)
    results: dict = field(default_factory=dict)
    groups: dict = field(default_factory=dict)
    bases: dict = field(default_factory=dict)
    sheets: dict = field(default_factory=dict)


class _Run:
    """One run of a study: the state its steps share."""

    def __init__(self, study):
        self.study = study
        self.timings = {}
        self.warnings = []
        self.workers = None

    def run(self):
        self.check_options()
        self.locate_data()
        self.open_bundle()
        self.choose_range()
        self.choose_universe()
        for factor in self.factors:
            self.evaluate(factor)
        self.stop_workers()
        for factor in self.factors:
            self.restrict_universe(factor)
            self.trim_dates(factor)
            self.check_values(factor)
            for period in self.periods:
                factor.results[period], factor.groups[period] = self.analyse(factor, period)
        self.relative_returns()
        self.tear_sheets()
        self.save_factor()
        return self.result()

    # ---- options

    def check_options(self):
        from .analysis.methods import WINSORIZATION_METHODS

        s = self.study
        self.neutralization = parse_neutralization(s.neutralization)
        if s.winsorization not in WINSORIZATION_METHODS:
            raise UsageError("--winsorization: unknown method {!r}; choose from {}".format(
                s.winsorization, ", ".join(WINSORIZATION_METHODS)), option="winsorization")
        if s.long not in ("high", "low"):
            raise UsageError("--long: expected high or low, got {!r}".format(s.long), option="long")
        if s.benchmark is not None and s.demean:
            raise UsageError("--benchmark and --demean exclude each other: give one", option="demean")
        if s.universe is not None and s.universe_size is not None:
            raise UsageError("--universe and --universe-size exclude each other: give one", option="universe")
        self.listed = _universe_codes(s.universe)
        self.periods = _periods(s.periods)
        for option in ("quantile", "shift_days", "new_stock_days", "universe_size", "workers"):
            _check_count(getattr(s, option), option, least=0 if option in ("shift_days", "new_stock_days") else 1)
        if s.quantile < 2:
            raise UsageError("--quantile: a spread needs at least 2 groups, got {}".format(s.quantile),
                             option="quantile")
        self.factors = self._resolve_factors()
        if s.save_factor is not None:
            import morlith

            morlith.check_factor_name(s.save_factor)
            if len(self.factors) > 1:
                raise UsageError("--save-factor stores one factor; give a single --factor with it",
                                 option="save_factor")
        elif s.force:
            raise UsageError("--force replaces a factor saved by --save-factor; give it with --save-factor",
                             option="force")

    def _resolve_factors(self):
        from .engine import resolve_factor

        specs = self.study.factors
        if specs is None or isinstance(specs, (str, bytes, os.PathLike)) or callable(specs):
            specs = [specs]
        factors = {}
        for spec in specs:
            resolved, name = resolve_factor(spec, what="--factor")
            if name in factors:
                raise UsageError("--factor: two factors are named {!r}; each needs a name of its own".format(name),
                                 option="factor")
            factors[name] = _Factor(name, resolved)
        return list(factors.values())

    # ---- data

    def locate_data(self):
        from .data.dataset import resolve_dataset

        s = self.study
        bundle, factor_store, meta = resolve_dataset(_path(s.dataset), _path(s.factor_store), _path(s.meta))
        if bundle is None:
            from .data.sample import ensure_sample

            with _timed(self.timings, "sample"):
                root = ensure_sample()
            bundle = os.path.join(root, "bundle")
            factor_store = factor_store or os.path.join(root, "factors")
            meta = meta or os.path.join(root, "meta")
        self.bundle = _existing_dir(bundle, "data bundle", "--bundle")
        self.factor_store = None if factor_store is None else _existing_dir(
            factor_store, "factor store", "--factor-store")
        self.meta = None if meta is None else _existing_dir(meta, "meta directory", "--meta")
        self.save_warning = None
        if s.save_factor is not None:
            self.save_warning = check_save_factor(s.save_factor, self.factor_store, s.force,
                                                  stored_factors_read(self.neutralization))

    def open_bundle(self):
        """The feed of the bundle, built once; a bundle it cannot read is damaged data."""
        with _timed(self.timings, "feed"):
            from . import engine

            try:
                self.feed = engine.get_feed(self.bundle)
            except (MemoryError, RecursionError):
                raise
            except Exception as exc:
                raise VantrelDataError("cannot read the data bundle {}: {}".format(self.bundle, _one_line_of(exc)),
                                       path=self.bundle) from exc

    def choose_range(self):
        from .data.dates import to_timestamp
        from .exception import VantrelDataUnavailable

        s = self.study
        calendar = self.feed._trading_dates
        try:
            end = to_timestamp(s.end) if s.end is not None else calendar[-1]
            start = to_timestamp(s.start) if s.start is not None else end - _years(DEFAULT_YEARS)
        except VantrelUserException as exc:
            raise UsageError(str(exc), option="start" if s.start is not None else "end") from None
        if start > end:
            raise UsageError("--start {} lies after --end {}".format(start.date(), end.date()), option="start")
        if len(calendar) and (start > calendar[-1] or end < calendar[0]):
            raise VantrelUserException("the range {} to {} lies outside the data, which runs from {} to {}; choose "
                                       "--start/--end inside it".format(start.date(), end.date(),
                                                                        calendar[0].date(), calendar[-1].date()),
                                       option="start")
        self.start, self.end = start, end
        self._check_store_for_analysis()
        _check_range_fits_analysis(calendar[(calendar >= start) & (calendar <= end)], max(self.periods),
                                   s.shift_days, start=start, end=end)
        if s.benchmark is not None:
            try:
                found = len(self.feed.get_market_data(s.benchmark, "close", end, 1)) > 0
            except (KeyError, VantrelDataUnavailable):
                found = False
            if not found:
                raise UsageError("--benchmark: the bundle has no index {!r} with a bar on or before {}".format(
                    s.benchmark, end.date()), option="benchmark")

    def _check_store_for_analysis(self):
        """The analysis reads market caps from the factor store: refuse a run that has none."""
        import morlith

        if self.factor_store is None:
            raise VantrelUserException("the analysis reads market caps ({}) from a factor store, and none was "
                                       "given: pass --factor-store DIR".format(", ".join(ANALYSIS_FACTORS)),
                                       option="factor_store")
        held = morlith.list_factors(self.factor_store)
        missing = [name for name in ANALYSIS_FACTORS if name not in held]
        if missing:
            raise VantrelUserException("the factor store {} holds no {}, which the analysis needs for its "
                                       "market-cap breakdown".format(self.factor_store, ", ".join(missing)),
                                       option="factor_store", path=self.factor_store)

    def choose_universe(self):
        from . import engine

        s = self.study
        if self.listed is not None:
            self.universe = self.listed
        elif s.universe_index is not None:
            from .data.metadata import universe_index_members

            self.universe = universe_index_members(self.meta, s.universe_index, self.start, self.end)
        else:
            codes = engine.default_universe(self.bundle, self.end)
            if not codes:
                raise VantrelUserException("no stock of the bundle {} is listed on or before {}; choose a later "
                                           "--end".format(self.bundle, self.end.date()), option="end")
            self.universe = codes[:s.universe_size] if s.universe_size is not None else codes
        self.source = self._data_source()

    def _data_source(self):
        """The analysis data source of the run; data it cannot read is damaged data."""
        from .data.datasource import BundleDataSource

        try:
            return BundleDataSource(self.bundle, self.factor_store, meta_dir=self.meta,
                                    new_stock_days=self.study.new_stock_days)
        except (FileNotFoundError, VantrelUserException, MemoryError, RecursionError):
            raise
        except Exception as exc:
            raise VantrelDataError("cannot read the data of {}: {}".format(self.bundle, _one_line_of(exc)),
                                   path=self.bundle) from exc

    # ---- per factor

    def evaluate(self, factor):
        """The factor's values; the engine's warnings become one line each of the result's ``warnings``."""
        import warnings

        from . import engine

        calendar = engine.trading_calendar(self.bundle)
        days = int(((calendar >= self.start) & (calendar <= self.end)).sum())
        self.workers = self.study.workers or engine.default_workers(days * len(self.universe), factor.spec)
        with _timed(self.timings, "evaluation"), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", engine.EvaluationWarning)
            try:
                factor.values = engine.evaluate(factor.spec, self.bundle, self.start, self.end,
                                                universe=self.universe, workers=self.workers,
                                                progress=self.study.progress, factor_store=self.factor_store,
                                                meanwhile=self.import_what_follows)
            except Exception as exc:
                self._raise_if_store_damaged(exc)
                raise
        for warning in caught:
            if issubclass(warning.category, engine.EvaluationWarning):
                factor.warnings.append(_one_line(warning.message))
            else:
                warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
        factor.evaluated = factor.values

    def import_what_follows(self, still_running):
        """While worker processes evaluate: import the analysis, then (workers still running) the page's charts,
        which the stages after the evaluation would otherwise import first (this process only waits for the
        workers meanwhile)."""
        try:
            from .analysis import membership  # noqa: F401

            if still_running():
                from .analysis import plot  # noqa: F401
        except ImportError:
            pass  # the stage that needs the module says what is missing

    def stop_workers(self):
        """Nothing is evaluated after the last factor: the workers, and the memory they hold, go before the
        analysis."""
        from .engine.workers import discard_pool

        discard_pool()

    def restrict_universe(self, factor):
        if self.study.universe_index is not None:
            from .data.metadata import apply_universe_index

            factor.values = apply_universe_index(factor.values, self.meta, self.study.universe_index)

    def trim_dates(self, factor):
        """Drop the dates at the start and end of the range on which no stock has a finite value."""
        import numpy as np

        values = factor.values
        has_value = np.isfinite(values.to_numpy()).any(axis=1)
        if not has_value.any():
            raise VantrelUserException(
                "the factor has no finite value on any of the {} trading days from {} to {} for {} stocks; "
                "check its compute, the range or the universe".format(
                    len(values), values.index[0].date(), values.index[-1].date(), values.shape[1]))
        first = int(np.argmax(has_value))
        last = len(has_value) - int(np.argmax(has_value[::-1]))
        factor.left_out = {"start": list(values.index[:first]), "end": list(values.index[last:])}
        factor.values = values.iloc[first:last]
        self.leave_out_thin_start(factor)
        _check_range_fits_analysis(factor.values.index, max(self.periods), self.study.shift_days,
                                   what="dates with a factor value")

    def leave_out_thin_start(self, factor):
        """The dates at the start on which the ST and new-stock filters leave too few stocks, dropped."""
        s = self.study
        # The analysis' own filters and market caps, read here first (and kept for it): its stage.
        with _timed(self.timings, "analysis"):
            from .analysis.coverage import leave_out_thin_start

            factor.values, factor.left_out["thin"] = leave_out_thin_start(
                self.source, factor.values, quantile=s.quantile, shift_days=s.shift_days, include_st=s.include_st,
                include_new=s.include_new, new_stock_days=s.new_stock_days)

    def check_values(self, factor):
        """What the analysis does with the table's infinite values, said with their count."""
        import math

        import numpy as np

        cells = factor.values.to_numpy(dtype=float)
        finite = np.isfinite(cells)
        uniform = _uniform_cross_sections(cells, finite)
        if uniform:
            factor.warnings.append(uniform)
        finite_count = np.count_nonzero(finite)
        if finite_count + np.count_nonzero(np.isnan(cells)) == cells.size:
            return  # no infinite value
        positive, negative = np.count_nonzero(np.isposinf(cells)), np.count_nonzero(np.isneginf(cells))
        values = cells[finite]
        highest, lowest = (values.max(), values.min()) if values.size else (math.nan, math.nan)
        factor.warnings.append(
            "the factor returned an infinite value in {:,} of {:,} values ({:,} inf, {:,} -inf); the analysis "
            "clips them to the largest and smallest finite value of the table ({:.6g} and {:.6g})".format(
                positive + negative, finite_count + positive + negative, positive, negative, highest, lowest))

    def analyse(self, factor, period):
        """The factor analysis at one period, with its groups; a date it cannot handle is explained in one line."""
        import numpy as np

        s = self.study
        # Infinite inputs (a damaged market cap) make numpy warn inside the cut; the failure is explained below.
        with _timed(self.timings, "analysis"), np.errstate(invalid="ignore"):
            from .analysis.membership import factor_analysis_with_groups  # the stage's own import

            try:
                return factor_analysis_with_groups(
                    self.source, factor.values, period, shift_days=s.shift_days, rank_ic=s.rank_ic,
                    quantile=s.quantile, ascending=s.long == "low", winzorization=s.winsorization,
                    neutralization=self.neutralization, include_st=s.include_st, include_new=s.include_new,
                )
            except VantrelUserException as exc:
                self._raise_if_store_damaged(exc)
                raise  # our own words already say what is wrong
            except (ValueError, IndexError, ZeroDivisionError) as exc:
                # A library failed on one date's cross-section: say which date and why.
                self._raise_if_store_damaged(exc)
                explained = self._explain_analysis_failure(factor.values, period, exc)
                if explained is None:
                    raise
                raise explained from exc

    def _explain_analysis_failure(self, values, period, exc):
        """An :class:`AnalysisDateError` for the first sampled date too few stocks are left on, or None.

        None (the analysis' own error stands) when every sampled date keeps
        enough stocks: the failure is not one of too few stocks.
        """
        import numpy as np

        from .analysis.coverage import explain_thin_date, market_cap_trouble, needed_stocks, stocks_left

        s = self.study
        needed = needed_stocks(s.quantile)
        # The analysis uses row r of the values on the trading date shift_days rows later, every period-th row.
        rows = np.arange(0, max(len(values) - s.shift_days, 0), period)
        left = stocks_left(self.source, values, rows, shift_days=s.shift_days, include_st=s.include_st,
                           include_new=s.include_new)
        for k in range(len(rows)):
            date = left.used_on[k]
            if left.stopped_at(k, needed) is not None:
                text = explain_thin_date(self.source, values, date, quantile=s.quantile, shift_days=s.shift_days,
                                         include_st=s.include_st, include_new=s.include_new,
                                         new_stock_days=s.new_stock_days)
                if text is None:  # no stock has a value there
                    text = ("the analysis cannot proceed on {}: no stock has a factor value on that date inside the "
                            "range; check what compute does on it, or choose --start/--end around it".format(
                                date.date()))
                return AnalysisDateError(text, date=date)
        # Enough stocks everywhere: market caps the buckets cannot cut (ties, infinities) are the other cause.
        for k in range(len(rows)):
            date = left.used_on[k]
            caps = market_cap_trouble(self.source, values, date, quantile=s.quantile, shift_days=s.shift_days,
                                      include_st=s.include_st, include_new=s.include_new)
            if caps is not None:
                return AnalysisDateError("the analysis cannot proceed on {}: {}".format(date.date(), caps), date=date)
        return None

    def _raise_if_store_damaged(self, exc):
        """A failure of the factor store's reader (here or in a worker) is damaged data, said in one line."""
        import morlith

        seen, visited = exc, set()
        while seen is not None and id(seen) not in visited:
            visited.add(id(seen))
            if isinstance(seen, morlith.MorlithError):
                raise VantrelDataError("cannot read the factor store {}: {}".format(
                    self.factor_store, _one_line_of(exc)), path=self.factor_store) from exc
            seen = seen.__cause__ or seen.__context__

    # ---- all factors

    def relative_returns(self):
        """Quantile returns in excess of the benchmark or of the universe mean."""
        s = self.study
        self.basis = None
        if not (s.benchmark or s.demean):
            return
        import numpy as np
        import pandas as pd

        with _timed(self.timings, "analysis"):
            from . import engine
            from .report import relative

            for factor in self.factors:
                for period, result in factor.results.items():
                    if s.demean:
                        # The mean return of the stocks the analysis kept, from the analysis itself: the
                        # returns are computed once.
                        benchmark = pd.Series(np.asarray(factor.groups[period]["kept_mean_return"], dtype=float),
                                              index=result.factor_value.index)
                    else:
                        try:
                            benchmark = relative.benchmark_returns(engine.get_feed(self.bundle), s.benchmark,
                                                                   self.source.trading_calendar, result, period)
                        except ValueError as exc:
                            raise UsageError("--benchmark: {}".format(exc), option="benchmark") from None
                    factor.results[period] = relative.relative_result(result, benchmark)
                    factor.bases[period] = benchmark
        self.basis = "the universe mean" if s.demean else s.benchmark

    def tear_sheets(self):
        """The tear sheet of every result: alpha and beta against the benchmark, else the kept stocks' mean."""
        s = self.study
        with _timed(self.timings, "analysis"):
            from .report import measures

            for factor in self.factors:
                for period, result in factor.results.items():
                    basis = factor.bases.get(period)
                    factor.sheets[period] = measures.tear_sheet(
                        result, period, factor.groups[period], market_returns=basis if s.benchmark else None,
                        market=s.benchmark or "the universe mean", basis_returns=basis)

    def save_factor(self):
        """After the analysis, which reads the store's values as they were before this run."""
        s = self.study
        if s.save_factor is None:
            return
        save_factor(self.factors[0].evaluated, s.save_factor, self.factor_store)
        if self.save_warning:
            self.warnings.append(self.save_warning)

    def result(self):
        results = {factor.name: factor.results for factor in self.factors}
        warnings = [line for factor in self.factors for line in factor.warnings] + self.warnings
        result = StudyResult(self.study, results, {f.name: f.values for f in self.factors},
                             {f.name: f.left_out for f in self.factors}, self.basis, {}, warnings,
                             self.timings, self.workers)
        result.sheets = {factor.name: factor.sheets for factor in self.factors}
        result.params = self.params()
        return result

    def params(self):
        """The parameters of the run, as the report shows them."""
        s = self.study
        first = self.factors[0]
        values = first.values
        several = len(self.factors) > 1

        def each(describe):
            texts = {factor.name: describe(factor) for factor in self.factors}
            if not several:
                return next(iter(texts.values()))
            return "; ".join("{}: {}".format(name, text) for name, text in texts.items() if text)

        def missing_ics(factor):
            texts = {period: missing_ic_text(result) for period, result in factor.results.items()}
            if len(texts) == 1:
                return next(iter(texts.values()))
            return "; ".join("period {}: {}".format(period, text) for period, text in texts.items() if text)

        params = {
            "factor": ", ".join(factor.name for factor in self.factors),
            "bundle": self.bundle,
            "factor store": self.factor_store or "(none)",
            "meta": self.meta or "(none)",
            "first date": values.index[0],
            "last date": values.index[-1],
            "trading days": len(values),
            "dates left out": describe_left_out(first.left_out) or "none",
            "stocks": values.shape[1],
            "values": int(values.notna().to_numpy().sum()),
            "period" if len(self.periods) == 1 else "periods": ", ".join(map(str, self.periods)),
            "held long": "highest values" if s.long == "high" else "lowest values",
            "returns": "in excess of {}".format(self.basis) if self.basis else "absolute",
            "shift days": s.shift_days,
            "quantiles": s.quantile,
            "IC": "rank (Spearman)" if s.rank_ic else "Pearson",
            "dates without IC": each(missing_ics) or "none",
            "winsorization": s.winsorization,
            "neutralization": neutralization_text(self.neutralization),
            "universe": "members of {} as of each date".format(s.universe_index) if s.universe_index
            else "{} stocks".format(values.shape[1]),
            "ST stocks": "kept" if s.include_st else "left out",
            "new stocks": "kept" if s.include_new else "left out (first {} trading days)".format(s.new_stock_days),
            "workers": self.workers,
            "vantrel": __version__,
        }
        params["warnings"] = each(lambda factor: "; ".join(factor.warnings)) or "none"
        if several:
            params["values"] = each(lambda factor: "{:,}".format(int(factor.values.notna().to_numpy().sum())))
            params["dates left out"] = each(lambda factor: describe_left_out(factor.left_out) or "none")
        return params


def _uniform_cross_sections(cells, finite=None):
    """What to say of a table (dates x stocks) that gives every stock the same value on each date, where
    nothing can be measured; None for a table that ranks stocks somewhere.

    ``finite`` is ``np.isfinite(cells)`` when the caller has it.  Dates are
    looked at a block at a time: a table that ranks stocks is told apart in
    its first block, and never copied whole.
    """
    import numpy as np

    if finite is None:
        finite = np.isfinite(cells)
    counted = np.flatnonzero(np.count_nonzero(finite, axis=1) >= 2)
    if not counted.size:
        return None
    levels = []
    for begin in range(0, len(counted), _UNIFORM_BLOCK):
        rows = counted[begin:begin + _UNIFORM_BLOCK]
        block = np.where(finite[rows], cells[rows], np.nan)  # each row holds at least two values
        low, high = np.nanmin(block, axis=1), np.nanmax(block, axis=1)
        if (high != low).any():
            return None
        levels.append(low)
    levels = np.unique(np.concatenate(levels))
    level = "{:g} everywhere".format(levels[0]) if len(levels) == 1 else "one value per date"
    return ("the factor gives every stock the same value on each date ({}): it ranks no stock above another, so "
            "the report has no IC, quantile spread or turnover; check what compute returns".format(level))


_UNIFORM_BLOCK = 64
"""Dates per block of :func:`_uniform_cross_sections`."""


# ---------------------------------------------------------------------------
# Options


def parse_neutralization(value):
    """Read a neutralization option.

    Parameters
    ----------
    value : str, tuple or None
        A method name, ``"method:exposure,exposure"`` for the style methods,
        ``(method, (exposure, ...))``, or None for "none".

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
    from .analysis.methods import NEUTRALIZATION_METHODS

    if value is None:
        return "none"
    if isinstance(value, tuple) and len(value) == 2:
        method, names = value[0], tuple(value[1])
        styles, colon = ",".join(names), True
    elif isinstance(value, str):
        method, colon, styles = value.partition(":")
    else:
        raise UsageError("--neutralization: expected a method name, got {!r}".format(value), option="neutralization")
    method = method.strip()
    entry = NEUTRALIZATION_METHODS.get(method)
    if entry is None:
        raise UsageError("--neutralization: unknown method {!r}; choose from {}".format(
            method, ", ".join(NEUTRALIZATION_METHODS)), option="neutralization")
    if not colon:
        return method
    if not entry.uses_styles:
        raise UsageError("--neutralization: only {} take exposures, not {!r}".format(
            " and ".join(name for name, m in NEUTRALIZATION_METHODS.items() if m.uses_styles), method),
            option="neutralization")
    names = tuple(name.strip() for name in styles.split(",") if name.strip())
    if not names:
        # "style:" is not "style": the colon promises exposures, and the default ones would be used unsaid.
        from .data.datasource import DEFAULT_STYLE_FACTORS

        raise UsageError("--neutralization {!r}: no exposure named after the colon; name them ({}:size,value) or "
                         "give {} alone for the default exposures ({})".format(
                             value if isinstance(value, str) else method + ":", method, method,
                             ", ".join(DEFAULT_STYLE_FACTORS)), option="neutralization")
    return (method, names)


def neutralization_text(parsed):
    """A parsed neutralization as the command writes it ("style:size,value")."""
    if isinstance(parsed, tuple):
        return "{}:{}".format(parsed[0], ",".join(parsed[1]))
    return parsed


def _periods(periods):
    if isinstance(periods, bool) or not isinstance(periods, (int, tuple, list)) and not hasattr(periods, "__iter__"):
        raise UsageError("--periods: expected holding periods such as (1, 5, 10), got {!r}".format(periods),
                         option="periods")
    listed = [periods] if isinstance(periods, int) else list(periods)
    if not listed:
        raise UsageError("--periods: no holding period given", option="periods")
    for period in listed:
        _check_count(period, "periods")
    return list(dict.fromkeys(int(period) for period in listed))


def _check_count(value, option, least=1):
    import numbers

    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
        raise UsageError("--{}: expected {}, got {!r}".format(
            option.replace("_", "-"), "a positive integer" if least else "an integer of 0 or more", value),
            option=option)


def _universe_codes(universe):
    if universe is None:
        return None
    if isinstance(universe, str):
        universe = universe.split(",")
    codes = [str(code).strip() for code in universe if str(code).strip()]
    if not codes:
        raise UsageError("--universe: no stock code given", option="universe")
    return codes


def _path(value):
    return None if value is None else os.fspath(value)


def _existing_dir(path, what, option):
    path = os.path.abspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError("no {} at {} ({})".format(what, path, option))
    if not os.path.isdir(path):
        raise NotADirectoryError("the {} {} is not a directory ({})".format(what, path, option))
    return path


def _years(count):
    import pandas as pd

    return pd.DateOffset(years=count)


def _check_range_fits_analysis(dates, period, shift_days, what="trading days", start=None, end=None):
    """Fail early when the analysis could not sample two dates from ``dates`` (the range asked: start, end)."""
    count = len(dates)
    sampled = -(-(count - shift_days) // period) if count > shift_days else 0
    if sampled < 2:
        first = dates[0] if count else start
        last = dates[-1] if count else end
        raise VantrelUserException(
            "not enough {} from {} to {}: {} give fewer than two sampled dates for a period of {} after "
            "a shift of {} (at least {} are needed); widen --start/--end or lower --period".format(
                what, first.date() if first is not None else "-", last.date() if last is not None else "-", count,
                period, shift_days, shift_days + period + 1), option="periods")


def _one_line(exc):
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def _one_line_of(exc):
    """An exception as "Type: message" on one line."""
    text = " ".join(str(exc).split())
    return "{}: {}".format(type(exc).__name__, text) if text else type(exc).__name__


# ---------------------------------------------------------------------------
# Saving the evaluated factor


def stored_factors_read(neutralization) -> list:
    """The stored factors an analysis with this neutralization reads: market caps, and each style exposure's."""
    from .analysis.methods import NEUTRALIZATION_METHODS
    from .data.datasource import DEFAULT_STYLE_FACTORS, STYLE_SOURCES

    names = list(ANALYSIS_FACTORS)
    if isinstance(neutralization, tuple):
        styles = neutralization[1]
    else:
        entry = NEUTRALIZATION_METHODS.get(neutralization)
        styles = DEFAULT_STYLE_FACTORS if entry is not None and entry.uses_styles else ()
    for style in styles:
        stored = STYLE_SOURCES.get(style, style)
        if stored not in names:
            names.append(stored)
    return names


def check_save_factor(name, factor_store, force, read_by_analysis):
    """Refuse a ``save_factor`` that would replace a stored factor unasked.

    Returns
    -------
    str or None
        The warning to give when ``force`` replaces a factor the analysis reads.
    """
    import morlith

    if factor_store is None:
        raise VantrelUserException("--save-factor needs a factor store (--factor-store, or a dataset)",
                                   option="save_factor")
    morlith.check_factor_name(name)
    if name in read_by_analysis:
        if not force:
            raise VantrelUserException(
                "--save-factor {0}: the analysis reads {0} from the factor store {1}; saving would replace it with "
                "this factor's values (choose another name, or give --force to replace it)".format(name, factor_store),
                option="save_factor", path=factor_store)
        return ("--save-factor {0} replaces the stored {0} that the analysis reads (this run's analysis still uses "
                "the stored values; later runs read the saved factor)".format(name))
    if not force and name in morlith.list_factors(factor_store):
        raise VantrelUserException("--save-factor {}: the factor store {} already holds {}; choose another name, or "
                                   "give --force to replace it".format(name, factor_store, name),
                                   option="save_factor", path=factor_store)
    return None


def save_factor(values, name, factor_store):
    """Store evaluated values into the factor store; returns the file written."""
    import morlith

    if factor_store is None:
        raise VantrelUserException("--save-factor needs a factor store (--factor-store, or a dataset)",
                                   option="save_factor")
    morlith.check_factor_name(name)
    table = values.astype(float)
    table.index = table.index.normalize()
    return morlith.write_factor(name, table, path=factor_store)

