"""From a vendor's CSV export to a four-period report: each command in a fresh process, on a fixed set of cores.

The export (written once per run, or reused with ``--export DIR``): one
gzipped CSV of day bars per year, rows in date order as vendors export
them, suspended days left out (no row), listings spread over the span and
a few delistings; a long factor file per year (``market_cap``,
``pe_ratio``), the bars of two indexes, the instruments and their
industries.  ``--stocks 5000 --years 15`` (the default) is about 15 M bar
rows.

Measured, each command in a fresh process under ``taskset -c CPUS``,
best of ``--repeat``:

- ``vantrel ingest EXPORT -o DATASET``;
- ``vantrel report --bundle DATASET --factor corr20_panel.py --start
  FIRST --periods 1,5,10,20 --benchmark 000300.SH --workers N``: a
  20-day close-volume correlation written as a panel factor, its stages as
  the command prints them (feed, evaluation, analysis, report).

Memory: the proportional set size (PSS) of the command's whole process
tree, summed from ``/proc/PID/smaps_rollup`` of the command and all its
descendants every ``--poll`` seconds; the peak is given per stage (the
report command runs its own ``main`` with its stopwatch marking where each
stage begins and ends; "other" is the imports, the checks and the steps
between stages).

Beside it, where ``pyqlib`` imports in ``--qlib-python`` (a separate
virtual environment; skipped with a note where it does not): its
``dump_bin`` of the same bars (after an untimed conversion into the
one-file-per-stock CSVs it reads), and ``Corr($close, $volume, 20)``
over every stock in a fresh process, against vantrel's ingest and its feed
plus evaluation.

Side by side: ``--compare-with SRC`` runs another build's commands (its
``src`` directory on ``PYTHONPATH``) beside this one's, alternately in each
repeat, and prints both builds' figures with their ratios; ``--dataset DIR``
reports over an ingested dataset and times no ingest.

Run: ``PYTHONPATH=src python bench/bench_headline.py [--stocks N] [--years Y] [--quick]
[--compare-with OTHER/src] [--dataset DIR]`` (``--quick``: 500 stocks over 5 years, one repeat).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

FIRST_DAY = np.datetime64("2009-01-01")
INDEXES = ("000300.SH", "000905.SH")
INDUSTRIES = ["industry_{:02d}".format(k) for k in range(31)]

FACTOR = '''"""20-day correlation of close and volume over the last 20 bars of every stock."""

import numpy as np

from vantrel.engine import panel_factor

LOOKBACK = 20


@panel_factor(window=1)
def compute_panel(panel):
    close = panel.window("close", LOOKBACK)
    volume = panel.window("volume", LOOKBACK)
    varies = (close.min(axis=0) != close.max(axis=0)) & (volume.min(axis=0) != volume.max(axis=0))
    c = close - close.mean(axis=0)
    v = volume - volume.mean(axis=0)
    spread = np.sqrt(np.einsum("k...,k...->...", c, c) * np.einsum("k...,k...->...", v, v))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(varies, np.einsum("k...,k...->...", c, v) / spread, np.nan)
'''


# ---------------------------------------------------------------------------
# The export


def trading_days(years, seed=1):
    """Weekdays from 2009-01-01 over ``years`` years, less about 10 holidays a year."""
    rng = np.random.default_rng(seed)
    days = np.arange(FIRST_DAY, FIRST_DAY + np.timedelta64(365 * years + years // 4, "D"))
    days = days[((days.astype(np.int64) + 3) % 7) < 5]
    return days[rng.random(len(days)) >= 10 / 261]


def date_keys(days):
    years = days.astype("datetime64[Y]").astype(np.int64) + 1970
    months = days.astype("datetime64[M]").astype(np.int64) % 12 + 1
    mdays = (days - days.astype("datetime64[M]").astype("datetime64[D]")).astype(np.int64) + 1
    return years * 10000 + months * 100 + mdays


def write_export(directory: pathlib.Path, n_stocks: int, years: int, seed: int = 0) -> int:
    """Write the vendor export into ``directory``; returns the number of bar rows."""
    import pyarrow as pa
    import pyarrow.csv as pc

    rng = np.random.default_rng(seed)
    days = trading_days(years)
    keys = date_keys(days)
    n_days = len(days)
    codes = np.array(["{:06d}.{}".format(k + 1 if k % 2 else 600000 + k, "SZ" if k % 2 else "SH")
                      for k in range(n_stocks)])
    # Life of each stock: most listed before the span, some later; a few delisted.
    first = np.where(rng.random(n_stocks) < 0.8, 0, rng.integers(0, n_days - 60, n_stocks))
    last = np.where(rng.random(n_stocks) < 0.05, rng.integers(first + 60, n_days + 60), n_days).clip(max=n_days)
    position = np.arange(n_days)[:, None]
    alive = (position >= first) & (position < last)
    # Suspensions: runs of missing days (about 1 % of a stock's days).
    suspended = np.zeros_like(alive)
    starts = rng.random(alive.shape) < 0.002
    for run in range(5):
        suspended[run:] |= starts[:len(starts) - run]
    has_row = alive & ~suspended
    returns = rng.normal(0.0002, 0.02, alive.shape)
    close = np.exp(np.log(rng.uniform(4, 60, n_stocks)) + np.cumsum(returns, axis=0))
    adjust = np.cumprod(np.where(rng.random(alive.shape) < 0.002, rng.uniform(1.01, 1.3, alive.shape), 1.0),
                        axis=0)
    close = np.round(close / adjust, 2).clip(0.01)
    del returns
    spread = np.abs(rng.normal(0, 0.01, alive.shape))
    volume = np.round(rng.lognormal(13, 0.6, alive.shape) / 100) * 100 + 100
    shares = rng.uniform(1e8, 5e9, n_stocks)

    def year_files(year):
        rows_of_year = (keys // 10000) == year
        day_rows, stocks = np.nonzero(has_row & rows_of_year[:, None])  # date order, then code order
        c = close[day_rows, stocks]
        s = spread[day_rows, stocks]
        v = volume[day_rows, stocks]
        bars = pa.table({
            "ts_code": pa.array(codes[stocks]),
            "trade_date": keys[day_rows],
            "open": np.round(c * (1 + s / 2), 2),
            "high": np.round(c * (1 + s), 2),
            "low": np.round(c * (1 - s), 2).clip(0.01),
            "close": c,
            "vol": v,
            "amount": np.round(v * c, 2),
            "adj_factor": np.round(adjust[day_rows, stocks], 6),
        })
        with pa.CompressedOutputStream(str(directory / "daily_{}.csv.gz".format(year)), "gzip") as out:
            pc.write_csv(bars, out)
        cap = c * shares[stocks]
        factors = pa.table({"ts_code": bars["ts_code"], "trade_date": bars["trade_date"],
                            "market_cap": np.round(cap, 0), "pe_ratio": np.round(cap / shares[stocks] / 0.8, 3)})
        with pa.CompressedOutputStream(str(directory / "factors_{}.csv.gz".format(year)), "gzip") as out:
            pc.write_csv(factors, out)
        return bars.num_rows

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        rows = sum(pool.map(year_files, sorted(set((keys // 10000).tolist()))))

    level = np.round(3000 * np.exp(np.cumsum(rng.normal(0, 0.01, (n_days, len(INDEXES))), axis=0)), 2)
    index = pa.table({
        "ts_code": np.repeat(np.array(INDEXES), n_days), "trade_date": np.tile(keys, len(INDEXES)),
        **{name: level.T.ravel() for name in ("open", "high", "low", "close")},
        "vol": np.full(n_days * len(INDEXES), 1e9), "amount": np.full(n_days * len(INDEXES), 3e12)})
    pc.write_csv(index, str(directory / "index_daily.csv"))
    listed = np.where(first == 0, 20000104, keys[np.minimum(first, n_days - 1)])
    delisted = [str(keys[k - 1]) if k < n_days else "" for k in last]
    pc.write_csv(pa.table({"ts_code": list(codes) + list(INDEXES), "name": ["n"] * (n_stocks + len(INDEXES)),
                           "type": ["stock"] * n_stocks + ["index"] * len(INDEXES),
                           "list_date": [str(k) for k in listed] + ["20050104"] * len(INDEXES),
                           "delist_date": delisted + [""] * len(INDEXES)}),
                 str(directory / "stock_basic.csv"))
    pc.write_csv(pa.table({"ts_code": codes, "industry": np.array(INDUSTRIES)[rng.integers(0, 31, n_stocks)]}),
                 str(directory / "industry.csv"))
    return rows


# ---------------------------------------------------------------------------
# Process trees and their memory


def _tree(root):
    """The pids of ``root`` and all its descendants (threads' children included)."""
    pids, queue = [], [root]
    while queue:
        pid = queue.pop()
        pids.append(pid)
        try:
            for task in os.listdir("/proc/{}/task".format(pid)):
                with open("/proc/{}/task/{}/children".format(pid, task)) as stream:
                    queue.extend(int(child) for child in stream.read().split())
        except OSError:
            pass
    return pids


def _pss(pid):
    try:
        with open("/proc/{}/smaps_rollup".format(pid)) as stream:
            for line in stream:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


# The report command as ``python -m vantrel report`` runs it, with each stage's start and end (the
# command's own stopwatch) written to the file $BENCH_STAGE_MARKS, on the clock the memory samples use.
COMMAND = r"""
import os, sys, time
from vantrel import cli

marks = open(os.environ["BENCH_STAGE_MARKS"], "a", buffering=1)


def marked(stage, name):
    class Marked:
        def __enter__(self):
            marks.write("begin {} {!r}\n".format(name, time.monotonic()))
            return stage.__enter__()

        def __exit__(self, *exc_info):
            try:
                return stage.__exit__(*exc_info)
            finally:
                marks.write("end {} {!r}\n".format(name, time.monotonic()))

    return Marked()


try:
    from vantrel import study  # the pipeline's stopwatch: one timed block per stage
except ImportError:
    study = None
if study is not None and hasattr(study, "_timed"):
    timed = study._timed
    study._timed = lambda timings, name: marked(timed(timings, name), name)
elif hasattr(cli, "_Stopwatch"):
    timed = cli._Stopwatch.time
    cli._Stopwatch.time = lambda self, name: marked(timed(self, name), name)
# The program's own entry (what it does as the process ends included), where this build has one.
sys.exit(cli.command() if hasattr(cli, "command") else cli.main(sys.argv[1:]))
"""


def run_measured(command, env, poll):
    """Run ``command``; returns (wall seconds, its output, [(monotonic time, tree PSS)], start time)."""
    samples = []
    started = time.monotonic()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append((time.monotonic(), sum(_pss(pid) for pid in _tree(child.pid))))
            done.wait(poll)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out, err = child.communicate()
    wall = time.monotonic() - started
    done.set()
    sampler.join()
    if child.returncode != 0:
        raise SystemExit("{} failed ({}):\n{}{}".format(" ".join(command[:4]), child.returncode, out, err))
    return wall, out + err, samples


def stage_peaks(marks_path, samples):
    """Peak PSS per stage of the command (a stage may run several times), and of the time between stages."""
    spans, begun = [], {}
    if os.path.exists(marks_path):
        with open(marks_path) as stream:
            for line in stream:
                what, name, at = line.split()
                if what == "begin":
                    begun[name] = float(at)
                else:
                    spans.append((name, begun.pop(name), float(at)))
    peaks = {}
    for at, pss in samples:
        name = next((name for name, low, high in spans if low <= at <= high), "other")
        peaks[name] = max(peaks.get(name, 0), pss)
    return peaks


def parse_timings(text):
    """The stages of the command's "timings:" line, in order, without the total."""
    line = next((line for line in text.splitlines() if line.startswith("timings:")), "")
    return [(name, float(seconds)) for name, seconds in re.findall(r"(\w[\w ]*?) (\d+\.\d+) s", line)
            if name != "total"]


# ---------------------------------------------------------------------------
# qlib beside it

QLIB_PREPARE = r"""
import os, sys
import pandas as pd, pyarrow.csv as csv, pyarrow as pa
export, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
options = csv.ConvertOptions(column_types={"ts_code": pa.string(), "trade_date": pa.string()})
frame = pd.concat([csv.read_csv(os.path.join(export, n), convert_options=options).to_pandas()
                   for n in sorted(os.listdir(export)) if n.startswith("daily_")])
frame["date"] = pd.to_datetime(frame.pop("trade_date"), format="%Y%m%d").dt.strftime("%Y-%m-%d")
frame = frame.rename(columns={"vol": "volume", "adj_factor": "factor"})
for code, rows in frame.groupby("ts_code", sort=False):
    symbol = code.split(".")[1] + code.split(".")[0]
    rows = rows.sort_values("date")[["date", "open", "close", "high", "low", "volume", "factor"]]
    rows.insert(0, "symbol", symbol)
    rows.to_csv(os.path.join(out, symbol + ".csv"), index=False)
"""

QLIB_EXPRESSION = r"""
import sys, time
started = time.perf_counter()
import qlib
from qlib.data import D
qlib.init(provider_uri=sys.argv[1], region="cn", kernels=int(sys.argv[4]))
values = D.features(D.instruments("all"), ["Corr($close, $volume, 20)"], start_time=sys.argv[2], end_time=sys.argv[3])
print("rows", len(values), "seconds", time.perf_counter() - started)
"""


def find_dump_bin(python):
    """qlib's ``dump_bin.py`` where the environment of ``python`` has one (the package ships no copy)."""
    probe = subprocess.run([python, "-c", "import qlib, os; print(os.path.dirname(qlib.__file__))"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return None, "pyqlib does not import in {}: {}".format(python, (probe.stderr.strip().splitlines() or ["?"])[-1])
    root = pathlib.Path(probe.stdout.strip())
    for candidate in [root / "scripts" / "dump_bin.py", root.parent / "scripts" / "dump_bin.py",
                      pathlib.Path(python).parent.parent / "scripts" / "dump_bin.py"]:
        if candidate.is_file():
            return str(candidate), None
    return None, ("pyqlib imports, but its dump_bin.py is not found (it is part of qlib's source tree, not of the "
                  "package: put its scripts/dump_bin.py into {})".format(pathlib.Path(python).parent.parent / "scripts"))


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--years", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--cpus", default="0-7", help="taskset's core list (default 0-7)")
    parser.add_argument("--poll", type=float, default=0.1, help="seconds between memory samples")
    parser.add_argument("--quick", action="store_true", help="500 stocks over 5 years, one repeat")
    parser.add_argument("--export", type=pathlib.Path, help="reuse (or keep) the export in this directory")
    parser.add_argument("--dataset", type=pathlib.Path,
                        help="report over this dataset (from vantrel ingest of the export) and time no ingest")
    parser.add_argument("--compare-with", metavar="SRC", type=pathlib.Path,
                        help="another build's src directory: its commands run beside this build's, alternately, "
                        "and each figure is given for both with their ratio")
    parser.add_argument("--qlib-python", default=str(pathlib.Path(__file__).resolve().parent.parent
                                                     / ".bench-venv" / "bin" / "python"))
    parser.add_argument("--no-qlib", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.stocks, args.years, args.repeat = 500, 5, 1
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-headline-"))
    prefix = ["taskset", "-c", args.cpus] if shutil.which("taskset") else []
    builds = {"this build": dict(os.environ)}
    if args.compare_with is not None:
        other = args.compare_with.resolve()
        builds[str(other)] = dict(os.environ, PYTHONPATH=str(other))
    try:
        export = args.export or work / "export"
        if args.dataset is None and not (export / "stock_basic.csv").exists():
            export.mkdir(parents=True, exist_ok=True)
            started = time.perf_counter()
            rows = write_export(export, args.stocks, args.years)
            print("export written in {:.1f} s".format(time.perf_counter() - started))
        else:
            rows = None
        if args.dataset is None:
            size = sum(p.stat().st_size for p in export.iterdir())
            print("export: {:,} stocks x {} years{}, {} files, {:.0f} MB (gzipped CSV, date-sorted, suspended days "
                  "without rows)".format(args.stocks, args.years, "" if rows is None else
                                         ", {:,} bar rows".format(rows), len(list(export.iterdir())), size / 1e6))
        else:
            print("dataset: {} (ingest not timed)".format(args.dataset))
        print("cores: {}, workers: {}, best of {}".format(args.cpus if prefix else "all (no taskset)", args.workers,
                                                           args.repeat))
        factor = work / "corr20_panel.py"
        factor.write_text(FACTOR)
        runs = {name: ([], []) for name in builds}
        for attempt in range(args.repeat):
            for number, (name, env) in enumerate(builds.items()):
                ingests, reports = runs[name]
                dataset = args.dataset or work / "dataset{}".format(number)
                if args.dataset is None:
                    ingests.append(run_measured(prefix + [sys.executable, "-m", "vantrel", "ingest", str(export), "-o",
                                                          str(dataset), "--force"], env, args.poll))
                marks = work / "marks{}-{}.txt".format(number, attempt)
                wall, text, samples = run_measured(
                    prefix + [sys.executable, "-c", COMMAND, "report", "--bundle", str(dataset), "--factor",
                              str(factor), "--start", str(FIRST_DAY), "--periods", "1,5,10,20", "--benchmark",
                              INDEXES[0], "--workers", str(args.workers), "--no-progress", "--output",
                              str(work / "report.html")],
                    dict(env, BENCH_STAGE_MARKS=str(marks)), args.poll)
                reports.append((wall, text, samples, str(marks)))
                print("  run {}{}: {}report {:.2f} s".format(
                    attempt + 1, "" if len(builds) == 1 else " ({})".format(name),
                    "" if not ingests else "ingest {:.2f} s, ".format(ingests[-1][0]), wall))
        tables = {name: figures(*runs[name]) for name in builds}
        print(next((line for line in tables["this build"][1].splitlines() if "IC mean" in line), "").strip())
        print_figures(tables)
        print("goals: total <= 20 s, ingest <= 8 s, report <= 12 s, peak PSS <= 4096 MB")
        if not args.no_qlib and args.dataset is None:
            rows, _ = tables["this build"]
            stages = {name.strip(): seconds for name, seconds, _ in rows}
            qlib_side(args, export, work, prefix, stages.get("ingest (command)", 0.0), stages)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def figures(ingests, reports):
    """The rows (name, seconds, peak PSS in bytes) of the best ingest and the best report, and its output."""
    report_wall, report_text, report_samples, report_marks = min(reports, key=lambda run: run[0])
    stages = parse_timings(report_text)
    peaks = stage_peaks(report_marks, report_samples)
    rows = []
    if ingests:
        ingest_wall, _, ingest_samples = min(ingests, key=lambda run: run[0])
        rows.append(("ingest (command)", ingest_wall, max(pss for _, pss in ingest_samples)))
    else:
        ingest_wall, ingest_samples = 0.0, []
    rows.append(("report (command)", report_wall, max(pss for _, pss in report_samples)))
    rows.append(("  other (imports, checks)", report_wall - sum(s for _, s in stages), peaks.get("other", 0)))
    rows.extend(("  " + name, seconds, peaks.get(name, 0)) for name, seconds in stages)
    rows.append(("total", ingest_wall + report_wall, max(pss for _, pss in ingest_samples + report_samples)))
    return rows, report_text


def print_figures(tables):
    """Each build's stages side by side, with this build's ratio to the other's."""
    names = list(tables)
    header = "\n{:<28}".format("stage") + "".join(" {:>9} {:>14}".format("seconds", "peak PSS (MB)") for _ in names)
    if len(names) > 1:
        print("\n{:<28}".format("") + "".join(" {:>24}".format(name[-24:]) for name in names) + "   new/old")
    print(header + ("   seconds    PSS" if len(names) > 1 else ""))
    rows = {name: {row[0]: row for row in tables[name][0]} for name in names}
    for stage, _, _ in tables[names[0]][0]:
        line = "{:<28}".format(stage)
        for name in names:
            _, seconds, pss = rows[name].get(stage, (stage, float("nan"), 0))
            line += " {:9.2f} {:14.0f}".format(seconds, pss / 1e6)
        if len(names) > 1 and stage in rows[names[1]]:
            (_, new_s, new_p), (_, old_s, old_p) = rows[names[0]][stage], rows[names[1]][stage]
            line += "   {:7.2f} {:6.2f}".format(new_s / old_s if old_s else float("nan"),
                                               new_p / old_p if old_p else float("nan"))
        print(line)


def qlib_side(args, export, work, prefix, ingest_wall, stages):
    python = args.qlib_python
    if not os.path.exists(python):
        print("\nqlib: skipped, no {} (create it with: python -m venv .bench-venv && .bench-venv/bin/pip install "
              "pyqlib)".format(python))
        return
    dump_bin, why = find_dump_bin(python)
    if dump_bin is None:
        print("\nqlib: skipped, " + why)
        return
    csvs, qlib_dir = work / "qlib-csv", work / "qlib"
    started = time.perf_counter()
    subprocess.run([python, "-c", QLIB_PREPARE, str(export), str(csvs)], check=True)
    print("\nqlib: per-stock CSVs written in {:.1f} s (untimed preparation)".format(time.perf_counter() - started))
    dumps, expressions = [], []
    last = date_keys(trading_days(args.years)[-1:])[0]
    end = "{}-{:02d}-{:02d}".format(last // 10000, last // 100 % 100, last % 100)
    for attempt in range(args.repeat):
        shutil.rmtree(qlib_dir, ignore_errors=True)
        wall, _, _ = run_measured(prefix + [python, dump_bin, "dump_all", "--data_path", str(csvs), "--qlib_dir",
                                            str(qlib_dir), "--include_fields", "open,close,high,low,volume,factor",
                                            "--date_field_name", "date", "--symbol_field_name", "symbol",
                                            "--max_workers", str(args.workers)], dict(os.environ), args.poll)
        dumps.append(wall)
        wall, text, _ = run_measured(prefix + [python, "-c", QLIB_EXPRESSION, str(qlib_dir), str(FIRST_DAY), end,
                                               str(args.workers)], dict(os.environ), args.poll)
        expressions.append(wall)
        rows = next((line.split()[1] for line in text.splitlines() if line.startswith("rows ")), "?")
    ours = stages.get("feed", 0.0) + stages.get("evaluation", 0.0)
    print("qlib dump_bin (per-stock CSVs to its store): {:7.2f} s; vantrel ingest {:.2f} s: {:.1f}x faster".format(
        min(dumps), ingest_wall, min(dumps) / ingest_wall))
    print("qlib Corr($close, $volume, 20), fresh process ({} rows): {:7.2f} s; vantrel feed + evaluation {:.2f} s: "
          "{:.1f}x faster".format(rows, min(expressions), ours, min(expressions) / ours if ours else float("nan")))


if __name__ == "__main__":
    main()
