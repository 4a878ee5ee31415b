"""Benchmark of ``factor_analysis``: native module against the pandas/scipy transcription and alphalens.

A factor table of 3,000 stocks over 1,250 trading dates (10% missing cells),
a prepared data source (answers kept per date, ``is_new_stock`` one set
membership test) and cheap collaborators (``winsorize`` and ``neutralize``
return their input), so the figures show the analysis itself.  The baseline
is ``tests/analysis_oracle.factor_analysis``, the straightforward pandas/scipy
transcription the differential tests compare against.

For each holding period (1 and 5 trading days) the script times the native
call (best of ``--repeat`` after an untimed run that also fills the data
source's answers) and the transcription (once: it takes minutes at period
1), checks that both give the same result, and prints the ratio.  Both make
exactly the same calls to the data source and the collaborators; those calls
are recorded in one more native run and replayed from Python to measure how
long they take, so the split "analysis itself" = total - that time.

Then, native only, the time per sampled date of prefixes of one longer table
(250, 500, 1,000 and 2,000 dates sampled at period 1); and alphalens, when it
is importable, computing its comparable measures on the same data: forward
returns and the cleaned factor (``get_clean_factor_and_forward_returns``,
reported apart), IC per date, mean return per quantile and date, the turnover
of each quantile and the factor rank autocorrelation, without plotting.
alphalens evaluates every date for either period; the native analysis samples
every ``period``-th date, as it does for its users.

The forward-return step (``load_returns``) is timed apart against its pandas
formulation (the transcription's), with the peak of memory each allocates
(tracemalloc, which numpy and pandas report to), on the same daily table.

The command's stage: the same prepared data source, now with the real
collaborators the command uses by default (mad winsorization, industry
neutralization), once with the per-stock ``is_new_stock`` and once with the
vectorised ``new_stock_flags``; per sampled date, the total and its split
into the data source, the collaborators and the native pipeline itself.
That last part is what the analysis adds to any data source.

Build against build (``--reference SRC``, the ``src`` folder of another
build of the package, e.g. a worktree of an earlier commit after its
``tools/devbuild``): both builds, each in a fresh process, analyse the same
inputs and every array of every result is compared bit for bit (NaN
positions included).  The inputs: random tables (NaN cells, infinities,
ties, a constant date, stock counts on both sides of the kernels' block
sizes) through ``factor_analysis`` and ``factor_analysis_with_groups`` at
three periods; then, with ``--dataset``, the report's own analysis stage on
that dataset (``vantrel.Study`` with the headline's 20-day close-volume
panel factor, ``--periods`` and ``--benchmark``, on ``--workers``), timed per
period, with the peak PSS of the process during the analysis beside the
PSS it started from.  The two builds alternate, ``--repeat`` runs each (so
the machine's load weighs on both alike), every run's arrays are compared
with the old build's, and old and new figures (the best of the runs) are
printed side by side.

Usage: ``PYTHONPATH=src python bench/bench_analysis.py [--stocks N] [--dates N] [--repeat N]
[--periods 1,5] [--skip-oracle] [--scaling-dates 250,500,1000,2000] [--skip-alphalens]
[--skip-command-stage]``, or ``PYTHONPATH=src python bench/bench_analysis.py --reference OLD/src
[--skip-cases] [--dataset DATASET [--start 2009-01-01] [--periods 1,5,10,20] [--benchmark 000300.SH]
[--workers 8] [--repeat 3]]``
"""

import argparse
import pathlib
import sys
import time
from collections import defaultdict

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import analysis_oracle as oracle  # noqa: E402

from vantrel.analysis import analysis  # noqa: E402


class PreparedDataSource:
    """Answers every question of the analysis from tables prepared in advance.

    Answers that name stocks (``is_st_stock``, ``get_industry_tag``,
    ``get_market_cap``) are kept per date together with the stock list they
    answer: a question with that very list (compared by value) gets the kept
    Series back at once, any other list is answered from the tables and the
    answer kept for the next time.  ``is_new_stock`` is one frozenset
    membership test; the set of the date is looked up only when the date
    object changes (the analysis asks about every stock of one date in a row).
    So after one untimed run over the same table, both the native module and
    the transcription spend almost nothing in the data source.
    """

    def __init__(self, calendar, changes, industry, caps, st, new_by_date):
        self.calendar = calendar
        self.changes = changes
        self.industry = industry
        self.caps = caps
        self.st = st
        self.row = {date: k for k, date in enumerate(calendar)}
        self.kept = {name: {} for name in ("is_st_stock", "get_industry_tag", "get_market_cap")}
        new_sets = {date: frozenset(codes) for date, codes in new_by_date.items()}
        current = [None, frozenset()]

        def is_new_stock(code, date):
            if date is not current[0]:
                current[0], current[1] = date, new_sets[date]
            return code in current[1]

        self.is_new_stock = is_new_stock

    def _kept_answer(self, name, stocks, date, compute):
        """The kept answer of `name` for (`stocks`, `date`), computed and kept when missing or for other stocks."""
        kept = self.kept[name].get(date)
        if kept is not None and kept[0] == stocks:
            return kept[1]
        answer = compute()
        self.kept[name][date] = (list(stocks), answer)
        return answer

    def get_trading_dates(self, start, end):
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return self.calendar[self.calendar.searchsorted(start):self.calendar.searchsorted(end, side="right")]

    def get_previous_trading_date(self, day):
        return self.calendar[self.calendar.searchsorted(pd.Timestamp(day)) - 1]

    def get_price_change_rate(self, universe, start_date, end_date):
        return self.changes.loc[start_date:end_date, universe]

    def is_st_stock(self, stocks, date):
        return self._kept_answer("is_st_stock", stocks, date, lambda: self.st.iloc[self.row[date]][stocks])

    def get_industry_tag(self, stocks, date):
        return self._kept_answer("get_industry_tag", stocks, date, lambda: self.industry.reindex(stocks))

    def get_market_cap(self, stocks, date):
        return self._kept_answer("get_market_cap", stocks, date, lambda: self.caps.iloc[self.row[date]][stocks])


class VectorisedPreparedDataSource(PreparedDataSource):
    """The prepared data source that also answers the optional ``new_stock_flags(stocks, date)``."""

    def __init__(self, calendar, changes, industry, caps, st, new_by_date):
        super().__init__(calendar, changes, industry, caps, st, new_by_date)
        new_rows = np.zeros((len(calendar), len(changes.columns)), dtype=bool)
        column = {code: k for k, code in enumerate(changes.columns)}
        for date, codes in new_by_date.items():
            new_rows[self.row[date], [column[code] for code in codes]] = True
        self.kept["new_stock_flags"] = {}
        self._new_rows, self._column = new_rows, column

    def new_stock_flags(self, stocks, date):
        return self._kept_answer("new_stock_flags", stocks, date, lambda: self._new_rows[
            self.row[date], [self._column[code] for code in stocks]])


class CallRecorder:
    """Stands in for a data source and the collaborators, recording every call they get.

    ``replay`` then makes the same calls again straight from Python and times
    them per name: the time the analysis spends outside itself, without the
    overhead a timing wrapper would add to each of millions of calls.
    """

    names = ("get_trading_dates", "get_previous_trading_date", "get_price_change_rate", "is_st_stock",
             "is_new_stock", "get_industry_tag", "get_market_cap", "new_stock_flags")

    def __init__(self, source):
        self.source = source
        self.calls = defaultdict(list)
        self.new_stock_questions = []  # (date, codes asked about on it), in call order
        for name in self.names:
            if name != "is_new_stock" and hasattr(source, name):
                setattr(self, name, self._recording(name, getattr(source, name)))

    def _recording(self, name, function):
        calls = self.calls[name]

        def recorded(*args):
            calls.append(args)
            return function(*args)
        return recorded

    def is_new_stock(self, code, date):
        questions = self.new_stock_questions
        if not questions or questions[-1][0] is not date:
            questions.append((date, []))
        questions[-1][1].append(code)
        return self.source.is_new_stock(code, date)

    def collaborators(self, winsorize, neutralize):
        return self._recording("winsorize", winsorize), self._recording("neutralize", neutralize)

    def normalize(self, normalize):
        return self._recording("normalize", normalize)

    def replay(self, functions):
        """Seconds per name for making the recorded calls again with `functions` (name -> callable)."""
        seconds = {}
        for name, calls in self.calls.items():
            function = functions[name]
            start = time.perf_counter()
            for args in calls:
                function(*args)
            seconds[name] = time.perf_counter() - start
        if not self.new_stock_questions:
            return seconds
        is_new_stock = functions["is_new_stock"]
        start = time.perf_counter()
        for date, codes in self.new_stock_questions:
            for code in codes:
                is_new_stock(code, date)
        seconds["is_new_stock"] = time.perf_counter() - start
        return seconds


def build_case(stocks, dates, seed=1):
    rng = np.random.default_rng(seed)
    calendar = pd.bdate_range(end="2024-12-31", periods=dates + 30)
    codes = ["{:06d}.XSHE".format(k) for k in range(stocks)]
    values = rng.standard_normal((dates, stocks))
    values[rng.random(values.shape) < 0.1] = np.nan
    factor = pd.DataFrame(values, index=calendar[:dates], columns=codes)
    changes = pd.DataFrame(rng.normal(0.0003, 0.02, (len(calendar), stocks)), index=calendar, columns=codes)
    industry = pd.Series(["industry{:02d}".format(k % 31) for k in range(stocks)], index=codes)
    caps = pd.DataFrame(rng.lognormal(22, 1, (len(calendar), stocks)), index=calendar, columns=codes)
    st = pd.DataFrame(rng.random((len(calendar), stocks)) < 0.03, index=calendar, columns=codes)
    listed = rng.integers(-2000, dates, stocks)
    new_by_date = {date: {code for code, day in zip(codes, listed) if 0 <= k - day < 60}
                   for k, date in enumerate(calendar)}
    return factor, (calendar, changes, industry, caps, st, new_by_date)


def identity_winsorize(series, method):
    return series


def identity_neutralize(series, method, industry_tag, style_exposures):
    return series


def use_collaborators(winsorize, neutralize):
    analysis.winsorize = winsorize
    analysis.neutralize = neutralize


def run_native(factor, source, period, repeat):
    """Best time of `repeat` plain runs, and the result (after one untimed run that fills the source's answers)."""
    use_collaborators(identity_winsorize, identity_neutralize)
    analysis.factor_analysis(source, factor, period)
    best, result = np.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = analysis.factor_analysis(source, factor, period)
        best = min(best, time.perf_counter() - start)
    return best, result


def outside_time(factor, source, period):
    """Seconds the native run spends in the data source and the collaborators, per name.

    The oracle makes the same calls with the same arguments.
    """
    recorder = CallRecorder(source)
    use_collaborators(*recorder.collaborators(identity_winsorize, identity_neutralize))
    try:
        analysis.factor_analysis(recorder, factor, period)
    finally:
        use_collaborators(identity_winsorize, identity_neutralize)
    functions = {name: getattr(source, name) for name in CallRecorder.names if hasattr(source, name)}
    functions.update(winsorize=identity_winsorize, neutralize=identity_neutralize)
    seconds = recorder.replay(functions)
    return sum(seconds.values()), seconds


def run_oracle(factor, source, period):
    start = time.perf_counter()
    result = oracle.factor_analysis(source, factor, period, winsorize=identity_winsorize,
                                    neutralize=identity_neutralize)
    return time.perf_counter() - start, result


def same_result(native, expected):
    for field in analysis.FactorAnalysisResult._fields:
        got, want = getattr(native, field), expected[field]
        if isinstance(want, dict):
            got, want = list(got.values()), list(want.values())
        elif isinstance(want, pd.DataFrame) and field != "factor_value":
            got = got.set_axis([str(v) for v in got.index], axis=0).sort_index()
            want = want.set_axis([str(v) for v in want.index], axis=0).sort_index()
        got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
        if got.shape != want.shape or not np.allclose(got, want, rtol=1e-9, atol=1e-12, equal_nan=True):
            return False
    return True


def compare_with_oracle(factor, tables, periods, repeat, skip_oracle):
    """The headline: native against the transcription for each holding period."""
    source = PreparedDataSource(*tables)
    for period in periods:
        native_time, native = run_native(factor, source, period, repeat)
        outside, split = outside_time(factor, source, period)
        print(f"period {period}: {len(native.factor_value)} sampled dates")
        print(f"  data source + collaborators (same calls for both): {outside:6.2f} s  "
              + ", ".join(f"{name} {seconds:.2f}" for name, seconds in split.items() if seconds >= 0.01))
        print(f"  native  {native_time:8.2f} s  (analysis itself {native_time - outside:6.2f} s)")
        if skip_oracle:
            continue
        oracle_time, expected = run_oracle(factor, source, period)
        print(f"  pandas  {oracle_time:8.2f} s  (analysis itself {oracle_time - outside:6.2f} s)")
        print(f"  same result: {same_result(native, expected)}")
        print(f"  speed-up: {oracle_time / native_time:6.1f}x overall, "
              f"{(oracle_time - outside) / (native_time - outside):6.1f}x on the analysis itself")


def scaling(stocks, date_counts, repeat):
    """Native time against the number of sampled dates (period 1): prefixes of one table."""
    longest = max(date_counts)
    factor, tables = build_case(stocks, longest + 1, seed=2)
    source = PreparedDataSource(*tables)
    use_collaborators(identity_winsorize, identity_neutralize)
    analysis.factor_analysis(source, factor, 1)  # fills the source's answers for every date
    print(f"cost per sampled date (native, period 1, {stocks} stocks):")
    print(f"  {'dates':>6} {'seconds':>9} {'ms/date':>9}")
    for count in sorted(date_counts):
        # One more row than sampled dates: the lag of one day drops the first.
        seconds, result = run_native(factor.iloc[:count + 1], source, 1, repeat)
        sampled = len(result.factor_value)
        print(f"  {sampled:>6} {seconds:9.2f} {1000 * seconds / sampled:9.2f}")


def alphalens_inputs(factor, changes):
    """The same data as alphalens takes it: stacked factor values and a price table from the daily changes."""
    prices = (changes + 1).cumprod()
    stacked = factor.stack()  # drops the missing cells
    stacked.index = stacked.index.set_names(["date", "asset"])
    return stacked, prices


def time_alphalens(stacked, prices, period):
    """Seconds of alphalens' cleaning and of its comparable measures, for one period.

    ``stacked`` is the factor as a (date, asset) Series, ``prices`` a dates x
    assets table; returns ``(clean, measures)``.
    """
    import contextlib
    import io
    import warnings

    from alphalens import performance, utils

    # alphalens prints how much data it dropped and warns about pandas usage: kept out of the figures.
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        factor_data = utils.get_clean_factor_and_forward_returns(
            stacked, prices, quantiles=5, periods=(period,), max_loss=0.5)
        clean = time.perf_counter() - start
        start = time.perf_counter()
        performance.factor_information_coefficient(factor_data)
        performance.mean_return_by_quantile(factor_data, by_date=True)
        quantiles = factor_data["factor_quantile"]
        for q in range(1, 6):
            performance.quantile_turnover(quantiles, q, period)
        performance.factor_rank_autocorrelation(factor_data, period)
        measures = time.perf_counter() - start
    return clean, measures


def compare_with_alphalens(factor, tables, periods, native_seconds):
    """alphalens' comparable measures (forward returns, IC per date, mean return per quantile and
    date, quantile turnover, factor rank autocorrelation) on the same data, without plotting."""
    try:
        import alphalens
    except ImportError:
        print("alphalens is not importable: its comparison is skipped")
        return
    print(f"alphalens {alphalens.__version__} on the same data:")
    stacked, prices = alphalens_inputs(factor, tables[1])
    for period in periods:
        clean, measures = time_alphalens(stacked, prices, period)
        native = native_seconds[period]
        print(f"  period {period}: clean factor and forward returns {clean:7.2f} s, measures {measures:7.2f} s, "
              f"total {clean + measures:7.2f} s; native {native:6.2f} s")
        print(f"    speed-up: {(clean + measures) / native:6.1f}x on the total, {measures / native:6.1f}x on "
              f"the measures alone")


def load_returns_step(factor, tables, periods, repeat):
    """load_returns natively against its pandas formulation: time and peak allocation."""
    import tracemalloc

    source = PreparedDataSource(*tables)
    universe = factor.columns.tolist()
    calendar = tables[0]
    print(f"forward returns (load_returns), {len(universe)} stocks:")
    for period in periods:
        days = (len(factor) // period) * period
        start, end = calendar[0], calendar[days - 1]
        figures = {}
        for name, function in (("native", analysis.load_returns), ("pandas", oracle.load_returns)):
            result = function(source, universe, start, end, period)
            best = np.inf
            for _ in range(repeat):
                began = time.perf_counter()
                function(source, universe, start, end, period)
                best = min(best, time.perf_counter() - began)
            tracemalloc.start()
            function(source, universe, start, end, period)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            figures[name] = (best, peak, result)
        same = figures["native"][2].equals(figures["pandas"][2])
        (native_time, native_peak, _), (pandas_time, pandas_peak, _) = figures["native"], figures["pandas"]
        print(f"  period {period}: {days} daily rows; native {1000 * native_time:7.1f} ms, peak {native_peak / 1e6:6.1f} MB;"
              f" pandas {1000 * pandas_time:7.1f} ms, peak {pandas_peak / 1e6:6.1f} MB; "
              f"{pandas_time / native_time:4.1f}x faster, {pandas_peak / max(native_peak, 1):4.1f}x less memory;"
              f" identical: {same}")


def command_stage(factor, tables, periods, repeat):
    """The analysis with the command's collaborators (mad, industry), split per sampled date."""
    from vantrel.analysis.neutralize import neutralize
    from vantrel.analysis.winsorize import winsorize

    native_normalize = analysis.normalize
    print(f"the command's stage (mad winsorization, industry neutralization), {factor.shape[1]} stocks, "
          "ms per sampled date:")
    for period in periods:
        for label, source in (("is_new_stock per stock", PreparedDataSource(*tables)),
                              ("new_stock_flags", VectorisedPreparedDataSource(*tables))):
            use_collaborators(winsorize, neutralize)
            analysis.factor_analysis(source, factor, period, neutralization="industry")  # fills the answers
            best = np.inf
            for _ in range(repeat):
                began = time.perf_counter()
                result = analysis.factor_analysis(source, factor, period, neutralization="industry")
                best = min(best, time.perf_counter() - began)
            dates = len(result.factor_value)
            recorder = CallRecorder(source)
            use_collaborators(*recorder.collaborators(winsorize, neutralize))
            analysis.normalize = recorder.normalize(native_normalize)
            try:
                analysis.factor_analysis(recorder, factor, period, neutralization="industry")
            finally:
                analysis.normalize = native_normalize
                use_collaborators(winsorize, neutralize)
            functions = {name: getattr(source, name) for name in CallRecorder.names if hasattr(source, name)}
            functions.update(winsorize=winsorize, neutralize=neutralize, normalize=native_normalize)
            seconds = recorder.replay(functions)
            collaborators = sum(seconds.get(name, 0.0) for name in ("winsorize", "normalize", "neutralize"))
            data_source = sum(seconds.values()) - collaborators
            per_date = 1000 / dates
            print(f"  period {period}, {label:23}: total {best * per_date:5.2f} = data source "
                  f"{data_source * per_date:5.2f} + winsorize {seconds['winsorize'] * per_date:4.2f}"
                  f" + normalize {seconds['normalize'] * per_date:4.2f} + neutralize "
                  f"{seconds['neutralize'] * per_date:4.2f} + native pipeline "
                  f"{(best - data_source - collaborators) * per_date:5.2f}  ({dates} dates)")
    use_collaborators(identity_winsorize, identity_neutralize)


# ---------------------------------------------------------------------------
# Build against build

# Run in a fresh process of one build: the random cases, or the report's analysis stage on a dataset.
# Every array of every result goes to an .npz file (argv[2]); what was measured is printed as one
# "figures:" line of repr'd dict.
BUILD_RUN = r"""
import json, os, sys, threading, time
import numpy as np
import pandas as pd

mode, out, options = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
arrays, figures = {}, {}


def keep(prefix, result, groups=None):
    for name in result._fields:
        value = getattr(result, name)
        if isinstance(value, dict):
            value = list(value.values())
        elif isinstance(value, (pd.Series, pd.DataFrame)):
            value = value.to_numpy()
        arrays[prefix + name] = np.asarray(value, dtype=float)
    for name, value in (groups or {}).items():
        arrays[prefix + "groups." + name] = np.asarray(value)


if mode == "cases":
    import analysis_oracle as oracle
    from vantrel.analysis import analysis, membership

    variants = {"pearson": {"rank_ic": False}, "descending": {"ascending": False, "quantile": 3},
                "no-filters": {"include_st": True, "include_new": True, "winzorization": "none"}}
    for dates, stocks, seed in options["cases"]:
        factor, source = oracle.random_case(seed, dates=dates, stocks=stocks, prices=seed % 2 == 0)
        factor.iloc[dates // 3] = 0.25  # a date with one value for every stock
        if seed % 3 == 0:  # few distinct values: long runs of ties, across industries and quantiles
            factor = factor.round(0)
        for period in (1, 2, 5):
            tag = "{}x{}/seed{}/period{}/".format(dates, stocks, seed, period)
            keep(tag, analysis.factor_analysis(source, factor, period, neutralization="industry"))
            keep(tag + "with_groups.", *membership.factor_analysis_with_groups(source, factor, period))
            for name, variant in variants.items():
                keep(tag + name + ".", *membership.factor_analysis_with_groups(source, factor, period, **variant))
else:
    import vantrel
    from vantrel.analysis import membership

    def pss():
        with open("/proc/self/smaps_rollup") as stream:
            return next(int(line.split()[1]) * 1024 for line in stream if line.startswith("Pss:"))

    analyse = membership.factor_analysis_with_groups
    seconds, peak = {}, [0]

    def timed(source, values, period, **keywords):
        if not seconds:
            figures["pss_before"] = pss()
            peak[0] = figures["pss_before"]
            sampler.start()
        start = time.perf_counter()
        result, groups = analyse(source, values, period, **keywords)
        seconds[period] = time.perf_counter() - start
        keep("period{}/".format(period), result, groups)
        return result, groups

    def sample():
        while not stopped.wait(0.02):
            peak[0] = max(peak[0], pss())

    stopped = threading.Event()
    sampler = threading.Thread(target=sample, daemon=True)  # started after the engine's pool is gone
    membership.factor_analysis_with_groups = timed
    study = vantrel.Study(dataset=options["dataset"], factors=options["factor"], start=options["start"],
                          periods=tuple(options["periods"]), benchmark=options["benchmark"],
                          workers=options["workers"], progress=False)
    result = study.run()
    stopped.set()
    figures.update(seconds={str(k): v for k, v in seconds.items()}, stage=result.timings["analysis"],
                   pss_peak=peak[0])
np.savez(out, **arrays)
print("figures:", repr(figures))
"""


def run_build(source_dir, mode, options, out):
    """Run BUILD_RUN in a fresh process on the build whose package is in `source_dir`; its figures."""
    import ast
    import json
    import os
    import subprocess

    here = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(source_dir), str(here.parent / "tests")]))
    done = subprocess.run([sys.executable, "-c", BUILD_RUN, mode, str(out), json.dumps(options)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("the build in {} failed:\n{}".format(source_dir, done.stderr[-3000:]))
    line = next(line for line in done.stdout.splitlines() if line.startswith("figures:"))
    return ast.literal_eval(line[len("figures:"):].strip())


def compare_arrays(old_file, new_file):
    """(arrays compared, names of those that differ in shape, type or any bit)."""
    old, new = np.load(old_file), np.load(new_file)
    differ = sorted(set(old.files) ^ set(new.files))
    for name in sorted(set(old.files) & set(new.files)):
        a, b = old[name], new[name]
        if a.shape != b.shape or a.dtype != b.dtype or a.tobytes() != b.tobytes():
            differ.append(name)
    return len(set(old.files) | set(new.files)), differ


def build_against_build(args):
    import tempfile

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    this = pathlib.Path(__file__).resolve().parent.parent / "src"
    builds = (("old", pathlib.Path(args.reference)), ("new", this))
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        cases = [] if args.skip_cases else [[60, 11, 1], [45, 37, 2], [130, 517, 3], [90, 1029, 4], [70, 2050, 6], [50, 3001, 9], [40, 5003, 10]]
        for name, source in builds:
            if cases:
                run_build(source, "cases", {"cases": cases}, work / (name + "-cases.npz"))
        count, differ = compare_arrays(work / "old-cases.npz", work / "new-cases.npz") if cases else (0, [])
        print("random tables ({}): {} arrays compared, {} differ{}".format(
            ", ".join("{}x{}".format(d, s) for d, s, _ in cases), count, len(differ),
            "".join("\n  differs: " + name for name in differ[:20])))
        if not args.dataset:
            return
        import bench_headline

        factor = work / "corr20_panel.py"
        factor.write_text(bench_headline.FACTOR)
        options = {"dataset": args.dataset, "factor": str(factor), "start": args.start,
                   "periods": [int(p) for p in args.periods.split(",")], "benchmark": args.benchmark,
                   "workers": args.workers}
        # Old and new alternate, --repeat times each (the machine's load then weighs on both alike); every
        # run's arrays are compared with the old build's first, each figure is the best of the runs.
        runs = {name: [] for name, _ in builds}
        count, differ = 0, set()
        for attempt in range(args.repeat):
            for name, source in builds:
                runs[name].append(run_build(source, "headline", options, work / "{}-headline{}.npz".format(
                    name, attempt)))
                if name == "new" or attempt:
                    count, different = compare_arrays(work / "old-headline0.npz",
                                                      work / "{}-headline{}.npz".format(name, attempt))
                    differ.update(different)
        differ = sorted(differ)
        figures = {name: {"seconds": {period: min(run["seconds"][period] for run in done)
                                      for period in done[0]["seconds"]},
                          "stage": min(run["stage"] for run in done),
                          "pss_before": min(run["pss_before"] for run in done),
                          "pss_peak": max(run["pss_peak"] for run in done)}
                   for name, done in runs.items()}
        print("the report's analysis on {} (periods {}, {} runs of each build): {} arrays compared, {} differ{}"
              .format(args.dataset, args.periods, args.repeat, count, len(differ),
                      "".join("\n  differs: " + n for n in differ[:20])))
        print("best of {} runs, old and new alternating (peak PSS: the highest)".format(args.repeat))
        old, new = figures["old"], figures["new"]
        print("{:<34} {:>9} {:>9} {:>7}".format("", "old", "new", "ratio"))
        for period in options["periods"]:
            a, b = old["seconds"][str(period)], new["seconds"][str(period)]
            print("{:<34} {:9.2f} {:9.2f} {:6.2f}x".format("factor_analysis_with_groups p{} (s)".format(period),
                                                            a, b, a / b))
        a, b = sum(old["seconds"].values()), sum(new["seconds"].values())
        print("{:<34} {:9.2f} {:9.2f} {:6.2f}x".format("  all periods (s)", a, b, a / b))
        print("{:<34} {:9.2f} {:9.2f} {:6.2f}x".format("analysis stage (s)", old["stage"], new["stage"],
                                                        old["stage"] / new["stage"]))
        for key, label in (("pss_before", "PSS before the analysis (MB)"), ("pss_peak", "peak PSS in the analysis (MB)")):
            print("{:<34} {:9.0f} {:9.0f}".format(label, old[key] / 1e6, new[key] / 1e6))
        print("{:<34} {:9.0f} {:9.0f}".format("  added by the analysis (MB)", (old["pss_peak"] - old["pss_before"]) / 1e6,
                                               (new["pss_peak"] - new["pss_before"]) / 1e6))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stocks", type=int, default=3000)
    parser.add_argument("--dates", type=int, default=1250)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--periods", default="1,5")
    parser.add_argument("--skip-oracle", action="store_true")
    parser.add_argument("--scaling-dates", default="250,500,1000,2000",
                        help="sampled-date counts of the scaling table (empty: skip it)")
    parser.add_argument("--skip-alphalens", action="store_true")
    parser.add_argument("--skip-command-stage", action="store_true")
    parser.add_argument("--reference", help="the src folder of another build: compare it with this one")
    parser.add_argument("--dataset", help="with --reference: the report's analysis on this dataset")
    parser.add_argument("--skip-cases", action="store_true", help="with --reference: no random tables")
    parser.add_argument("--start", default="2009-01-01")
    parser.add_argument("--benchmark", default="000300.SH")
    parser.add_argument("--workers", type=int, default=8)
    args = parser.parse_args()
    if args.reference:
        if args.periods == parser.get_default("periods"):
            args.periods = "1,5,10,20"
        build_against_build(args)
        return
    periods = [int(p) for p in args.periods.split(",")]

    factor, tables = build_case(args.stocks, args.dates)
    print(f"factor table: {args.stocks} stocks x {args.dates} trading dates")
    compare_with_oracle(factor, tables, periods, args.repeat, args.skip_oracle)
    load_returns_step(factor, tables, periods, args.repeat)
    if not args.skip_command_stage:
        command_stage(factor, tables, periods, args.repeat)
    if args.scaling_dates:
        scaling(args.stocks, [int(n) for n in args.scaling_dates.split(",")], args.repeat)
    if not args.skip_alphalens:
        source = PreparedDataSource(*tables)
        native_seconds = {period: run_native(factor, source, period, args.repeat)[0] for period in periods}
        compare_with_alphalens(factor, tables, periods, native_seconds)


if __name__ == "__main__":
    main()
