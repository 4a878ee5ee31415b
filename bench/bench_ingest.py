"""Ingest of Parquet bars plus three factors, against the floor of reading and writing the same data.

The export, in a vendor's units and names: ``--stocks`` stocks over
``--years`` years of weekday trading days (15 years is about 3,900 days;
5,000 stocks give about 18 M bar rows), listings spread over the span,
zero-volume suspensions, a per-day adjustment factor, volume in lots and
amounts in thousands, two indexes (a fractional volume), an instruments
file, and a long factors file with ``total_mv`` (ten-thousands), ``pe`` and
``turnover_rate`` on every bar day; bars in ten Parquet files of a tenth of
the stocks each.

Measured, each in a fresh process, best of ``--repeat``:

- ``ingest``: ``vantrel.ingest.ingest(export, dataset, scale=..., columns=...)``
  with the units stated (volume x100, turnover x1000, market cap x10000) and
  the factor columns renamed (``market_cap`` from ``total_mv``,
  ``pe_ratio`` from ``pe``), everything checked and written (bundle, factor
  store, metadata, manifest);
- ``floor``: reading every file with pyarrow (``parquet.read_table``,
  ``csv.read_csv``; eight files side by side), plus writing the bars'
  columns and the factors' columns with bcolz (what any ingest must at
  least do: read the files once, write the columns once).

``--layout`` chooses how the bars come: Parquet or gzipped CSV, rows by
(code, date) in ten files or by (date, code) in one file per year (``all``
measures the four in turn); the other files stay Parquet.

Printed: both times, their ratio (goal: at most 1.3), the peak resident
memory of the ingest process, the bars as pyarrow holds them in memory, and
the ratio of the two (goal: at most 2).  Peaks count what the work
allocates: the resident size after the imports is subtracted; they are the
process's own high-water mark (``VmHWM``: the rusage peak outlives ``exec``
and would report this script's own peak, which writing the export raises).  The default size keeps the data
under about 3 GB of memory on a shared machine; ``--stocks 5000`` is the
full size.

``--baseline SRC`` also measures the ingest of another source tree (its
``src`` folder, built, for example a worktree of an earlier commit) in the
same run, each attempt right after this tree's, and prints its ratio to the
floor beside this one's, so that a change is judged side by side on the
same machine load, and whether the two datasets hold the same content
(``same_dataset.py``).

Run: ``PYTHONPATH=src python bench/bench_ingest.py [--stocks N] [--years Y] [--layout L] [--baseline SRC]``.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

FLOOR = r"""
import os, resource, sys, time
from concurrent.futures import ThreadPoolExecutor
import bcolz, pyarrow as pa, pyarrow.csv as csv, pyarrow.parquet as pq
export, out = sys.argv[1], sys.argv[2]
base = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
started = time.perf_counter()

def read(name):
    path = os.path.join(export, name)
    if name.endswith(".parquet"):
        return pq.read_table(path)
    return csv.read_csv(path, convert_options=csv.ConvertOptions(column_types={"ts_code": pa.string()}))

names = sorted(os.listdir(export))
with ThreadPoolExecutor(8) as pool:  # the files side by side, as pyarrow reads each on several threads
    tables = dict(zip(names, pool.map(read, names)))
os.makedirs(out)
bars = [t for n, t in tables.items() if n.startswith("bars")]
for k, table in enumerate(bars + [tables["factors.parquet"]]):
    columns = [c.to_numpy() for c in table.columns if c.type.id != 13]  # strings are not bcolz columns
    names = [n for n, c in zip(table.column_names, table.columns) if c.type.id != 13]
    bcolz.ctable(columns=columns, names=names, rootdir=os.path.join(out, "t%d.bcolz" % k), mode="w").flush()
elapsed = time.perf_counter() - started
print(elapsed, int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024 - base)
"""

INGEST = r"""
import resource, sys, time
import bcolz, morlith, pandas, pyarrow.parquet
from vantrel.ingest import build, ingest, sources
from vantrel.data import bundle, metadata
import os
base = int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
started = time.perf_counter()
result = ingest(sys.argv[1], sys.argv[2], scale={"volume": 100, "total_turnover": 1000, "market_cap": 10000},
                columns={"market_cap": "total_mv", "pe_ratio": "pe"})
elapsed = time.perf_counter() - started
print(elapsed, int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) * 1024 - base)
"""

BARS_IN_MEMORY = r"""
import os, sys
import pyarrow.parquet as pq
export = sys.argv[1]
print(sum(pq.read_table(os.path.join(export, n)).nbytes for n in os.listdir(export) if n.startswith("bars")))
"""

LAYOUTS = ("parquet-code", "parquet-date", "csv-code", "csv-date")
"""How the bars are exported: Parquet or gzipped CSV, rows by (code, date) in ten files of a tenth of
the stocks each, or by (date, code) in one file per year."""


def lay_out(export: pathlib.Path, layout: str) -> None:
    """Rewrite the bars of an export (written as ``parquet-code``) in ``layout``; the other files stay."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as csv
    import pyarrow.parquet as pq

    if layout == "parquet-code":
        return
    files = sorted(export.glob("bars_*.parquet"))
    if layout.endswith("-code"):
        parts = [(path.stem, pq.read_table(path)) for path in files]
    else:
        bars = pa.concat_tables([pq.read_table(path) for path in files])
        bars = bars.sort_by([("trade_date", "ascending"), ("ts_code", "ascending")])
        years = pc.divide(bars["trade_date"], 10000)
        parts = [("bars_{}".format(year), bars.filter(pc.equal(years, year)))
                 for year in sorted(set(years.to_pylist()))]
        del bars
    for path in files:
        path.unlink()
    for stem, table in parts:
        if layout.startswith("parquet"):
            pq.write_table(table, export / (stem + ".parquet"))
        else:
            with pa.CompressedOutputStream(str(export / (stem + ".csv.gz")), "gzip") as out:
                csv.write_csv(table, out)


def write_export(directory: pathlib.Path, n_stocks: int, years: int, seed: int = 0) -> int:
    """Write the vendor export; returns the number of bar rows."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    days = np.arange(np.datetime64("2009-01-05"), np.datetime64("2009-01-05") + np.timedelta64(365 * years, "D"))
    days = days[((days.astype(np.int64) + 3) % 7) < 5]
    keys = (days.astype("datetime64[Y]").astype(np.int64) + 1970) * 10000 \
        + (days.astype("datetime64[M]").astype(np.int64) % 12 + 1) * 100 \
        + (days - days.astype("datetime64[M]").astype("datetime64[D]")).astype(np.int64) + 1
    n_days = len(keys)
    codes = np.array(["{:06d}.{}".format(600000 + k, "SZ" if k % 2 else "SH") for k in range(n_stocks)])
    first = np.where(rng.random(n_stocks) < 0.85, 0, rng.integers(0, n_days - 60, n_stocks))
    rows = 0
    factor_parts = []
    chunks = np.array_split(np.arange(n_stocks), 10)
    for part, members in enumerate(chunks):
        pieces = {name: [] for name in ("ts_code", "trade_date", "open", "high", "low", "close", "vol", "amount",
                                        "adj_factor")}
        caps = []
        for k in members:
            length = n_days - int(first[k])
            log_price = np.log(rng.uniform(5, 50)) + np.cumsum(rng.normal(0.0002, 0.02, length))
            adj = np.cumprod(np.where(rng.random(length) < 0.004, rng.uniform(1.01, 1.3, length), 1.0)) * 3.0
            close = np.round(np.exp(log_price) * 3.0 / adj, 2).clip(0.01)
            spread = np.abs(rng.normal(0, 0.01, length))
            volume = np.round(rng.lognormal(13, 0.6, length) / 100) * 100
            volume[rng.random(length) < 0.01] = 0
            pieces["ts_code"].append(np.full(length, codes[k]))
            pieces["trade_date"].append(keys[int(first[k]):])
            pieces["open"].append(close)
            pieces["high"].append(np.round(close * (1 + spread), 2))
            pieces["low"].append(np.round(close * (1 - spread), 2).clip(0.01))
            pieces["close"].append(close)
            pieces["vol"].append(volume / 100)  # lots of 100 shares
            pieces["amount"].append(np.round(volume * close / 1000, 3))  # thousands
            pieces["adj_factor"].append(adj)
            caps.append(close * rng.uniform(1e7, 1e9))
        table = pa.table({name: np.concatenate(values) for name, values in pieces.items()})
        rows += table.num_rows
        pq.write_table(table, directory / "bars_{:02d}.parquet".format(part))
        cap = np.concatenate(caps)
        factor_parts.append(pa.table({"trade_date": table["trade_date"], "ts_code": table["ts_code"],
                                      "total_mv": np.round(cap / 1e4, 4), "pe": np.round(cap / 1e8, 3),
                                      "turnover_rate": np.round(table["vol"].to_numpy() / 1e5, 6)}))
        del table, pieces
    pq.write_table(pa.concat_tables(factor_parts), directory / "factors.parquet")
    del factor_parts
    index = {name: [] for name in ("ts_code", "trade_date", "open", "high", "low", "close", "vol", "amount")}
    for code in ("000300.SH", "000905.SH"):
        level = np.round(3000 * np.exp(np.cumsum(rng.normal(0, 0.01, n_days))), 2)
        for name, values in (("ts_code", np.full(n_days, code)), ("trade_date", keys), ("open", level),
                             ("high", level), ("low", level), ("close", level), ("vol", np.full(n_days, 1e7 + 0.25)),
                             ("amount", np.full(n_days, 3e9))):
            index[name].append(values)
    pq.write_table(pa.table({name: np.concatenate(values) for name, values in index.items()}),
                   directory / "index_daily.parquet")
    pq.write_table(pa.table({"ts_code": list(codes) + ["000300.SH", "000905.SH"],
                             "type": ["stock"] * n_stocks + ["index"] * 2}), directory / "stock_basic.parquet")
    return rows


def _run(script, *args, source=None):
    env = dict(os.environ)
    if source is not None:
        env["PYTHONPATH"] = str(pathlib.Path(source).resolve())
    completed = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                               env=env, check=True)
    return [float(x) for x in completed.stdout.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--stocks", type=int, default=2000)
    parser.add_argument("--years", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--layout", choices=LAYOUTS + ("all",), default="parquet-code",
                        help="how the bars are exported (default parquet-code; all: each in turn)")
    parser.add_argument("--baseline", metavar="SRC", type=pathlib.Path,
                        help="also measure the ingest of this source folder (another tree's src), side by side")
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-ingest-"))
    try:
        for layout in LAYOUTS if args.layout == "all" else (args.layout,):
            export = work / "export"
            shutil.rmtree(export, ignore_errors=True)
            export.mkdir()
            started = time.perf_counter()
            rows = write_export(export, args.stocks, args.years)
            bars_bytes = _run(BARS_IN_MEMORY, export)[0]
            lay_out(export, layout)
            print("\n{}: {:,} stocks x {} years, {:,} bar rows, {:.0f} MB in {} files, written in {:.1f} s".format(
                layout, args.stocks, args.years, rows, sum(p.stat().st_size for p in export.iterdir()) / 1e6,
                len(list(export.iterdir())), time.perf_counter() - started))
            measure(work, export, args.repeat, bars_bytes, args.baseline)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(work, export, repeat, bars_bytes, baseline=None):
    floor, ingest, before = [], [], []
    for attempt in range(repeat):
        floor.append(_run(FLOOR, export, work / "floor{}".format(attempt)))
        ingest.append(_run(INGEST, export, work / "dataset{}".format(attempt)))
        if baseline is not None:
            before.append(_run(INGEST, export, work / "baseline{}".format(attempt), source=baseline))
            if attempt + 1 < repeat:
                shutil.rmtree(work / "baseline{}".format(attempt))
        shutil.rmtree(work / "floor{}".format(attempt))
        if attempt + 1 < repeat:
            shutil.rmtree(work / "dataset{}".format(attempt))
    floor_time, floor_peak = min(floor)
    ingest_time, ingest_peak = min(ingest)
    print("floor  (pyarrow read + bcolz write): {:7.2f} s, peak {:6.0f} MB above the imports".format(
        floor_time, floor_peak / 1e6))
    print("ingest (checked, complete dataset):  {:7.2f} s, peak {:6.0f} MB above the imports".format(
        ingest_time, ingest_peak / 1e6))
    if before:
        before_time, before_peak = min(before)
        print("ingest of the baseline {}: {:7.2f} s, peak {:6.0f} MB above the imports; ratio to the floor "
              "{:.2f}".format(baseline, before_time, before_peak / 1e6, before_time / floor_time))
    print("time ratio ingest / floor: {:.2f} (goal <= 1.3)".format(ingest_time / floor_time))
    if before:
        from same_dataset import differences

        last = repeat - 1
        found = differences(work / "dataset{}".format(last), work / "baseline{}".format(last))
        print("dataset against the baseline's: {}".format(
            "the same content" if not found else "{} differences, the first: {}".format(len(found), found[0])))
        shutil.rmtree(work / "baseline{}".format(last))
    print("bars held in memory by pyarrow: {:.0f} MB; ingest peak / bars: {:.2f} (goal <= 2)".format(
        bars_bytes / 1e6, ingest_peak / bars_bytes))
    manifest = json.loads((work / "dataset{}".format(repeat - 1) / "dataset.json").read_text())
    print("dataset: {}".format(manifest["counts"]))
    shutil.rmtree(work / "dataset{}".format(repeat - 1))


if __name__ == "__main__":
    main()
