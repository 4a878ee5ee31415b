"""The panel factor contract: ``compute_panel(panel)`` evaluated by the engine.

Protects that a panel factor gives the same table as its per-cell twin (the
built-in examples, to 1e-12 on the sample), that the table does not depend
on how the dates are cut into chunks (the warm-up makes calendar look-backs
and cross-sections whole), that factor files and source text binding
``compute_panel`` load, and that a failing or malformed ``compute_panel``
stops the run with a message naming the problem.
"""

import concurrent.futures
import contextlib
import errno
import multiprocessing
import os
import re

import numpy as np
import pandas as pd
import pytest

from vantrel import cli, engine
from vantrel.engine.panels import evaluate_panel_chunk
from vantrel.exception import VantrelUserException
from vantrel.examples import example_path
from vantrel.data.panel import Panel

START, END = "2022-07-01", "2023-06-30"


@pytest.fixture(scope="module")
def sample():
    from vantrel.data.sample import ensure_sample

    return ensure_sample()


def _evaluate(factor, sample, **options):
    options.setdefault("workers", 1)
    return engine.evaluate(factor, sample / "bundle", options.pop("start", START), options.pop("end", END),
                           progress=False, factor_store=sample / "factors", **options)


@pytest.mark.parametrize("name", ["reversal_20d", "value_ep", "volume_price_corr_10d"])
def test_panel_twins_equal_their_per_cell_examples(sample, name):
    per_cell = _evaluate(example_path(name), sample)
    panel = _evaluate(example_path(name + "_panel"), sample)
    assert panel.index.equals(per_cell.index) and panel.columns.equals(per_cell.columns)
    np.testing.assert_array_equal(panel.isna().to_numpy(), per_cell.isna().to_numpy())
    np.testing.assert_allclose(panel.to_numpy(), per_cell.to_numpy(), rtol=1e-12, atol=1e-12, equal_nan=True)
    assert per_cell.notna().to_numpy().sum() > 10_000


RANKED_MOMENTUM = '''
from vantrel.engine import panel_factor

@panel_factor(window=5)
def compute_panel(panel):
    # the highest close of 5 trading days, ranked across stocks on each date
    # (a maximum is exact: running sums would round differently from each start)
    return panel.close.rolling(5).max().rank(axis=1)
'''


@pytest.mark.parametrize("dates, stocks, width, window, even", [
    (3762, 5000, 8, 1, True),     # the headline: 80 chunks of 47 or 48 dates, ten a worker
    (3762, 3000, 8, 20, True),    # 250,000 // 3,000 = 83 dates at most
    (21, 291, 2, 1, True),        # a small run: one chunk per worker
    (3762, 5000, 1, 60, False),   # two windows (120 dates) outweigh the cell limit
    (10, 300, 8, 20, False),      # too few dates for two windows a worker: chunks of two dates
])
def test_default_date_chunks_cover_every_date_once(dates, stocks, width, window, even):
    """Evenly, as many for every worker and within the cell limit; else of two windows (or a worker's share)."""
    from vantrel.engine.run import PANEL_CELLS_PER_CHUNK, WARMUP_SHARE, _date_chunks

    chunks = _date_chunks(dates, stocks, width, None, window)
    assert chunks[0][0] == 0 and chunks[-1][1] == dates
    assert all(end == begin for (_, end), (begin, _) in zip(chunks, chunks[1:]))
    sizes = [end - begin for begin, end in chunks]
    if even:
        assert len(chunks) % width == 0 and max(sizes) - min(sizes) <= 1
        assert max(sizes) * stocks <= PANEL_CELLS_PER_CHUNK
    else:
        assert set(sizes[:-1]) == {min(WARMUP_SHARE * window, -(-dates // width))}


def test_chunks_of_dates_do_not_change_the_values(sample):
    """The warm-up gives every chunk the 4 earlier rows a 5-day maximum needs."""
    from vantrel.engine import get_feed

    whole = _evaluate(RANKED_MOMENTUM, sample)
    for chunk_size in (1, 7, 100):
        pd.testing.assert_frame_equal(_evaluate(RANKED_MOMENTUM, sample, chunk_size=chunk_size), whole)
    # The same computation over one panel that starts early enough, masked as the engine masks.
    feed = get_feed(sample / "bundle")
    first = int(np.searchsorted(feed._trading_dates, whole.index[0]))
    panel = Panel(feed, list(whole.columns), feed._trading_dates[first - 5], whole.index[-1])
    expected = panel.close.rolling(5).max().rank(axis=1)
    expected = expected.where(panel.has_bar & panel.listed).loc[whole.index]
    np.testing.assert_array_equal(whole.to_numpy(), expected.to_numpy())


@contextlib.contextmanager
def _process_pool():
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@contextlib.contextmanager
def _dask_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def _shared_tables():
    """This process's shared tables (other runs on the machine may hold theirs)."""
    from vantrel.engine import shared

    mine = "{}{}-".format(shared._PREFIX, os.getpid())
    return sorted(name for name in os.listdir(shared.SHARED_MEMORY) if name.startswith(mine))


def _full_after_the_first_rows(fd, offset, size):
    if offset > 0:
        raise OSError(errno.ENOSPC, "No space left on device")
    return _fallocate(fd, offset, size)


_fallocate = getattr(os, "posix_fallocate", None)


@pytest.mark.parametrize("executor", [_process_pool, _dask_client, None, "no-shared-memory", "filled-up"],
                         ids=["process-pool", "dask", "warm-pool", "warm-pool-without-shared-memory",
                              "warm-pool-with-shared-memory-filling-up"])
def test_workers_give_the_same_table(sample, executor, monkeypatch):
    """Workers write their rows into one shared table, or send them back when there is none or it has no room
    for them."""
    from vantrel.engine import shared, workers

    factor = example_path("reversal_20d_panel")
    before = _shared_tables()
    if executor in (None, "no-shared-memory", "filled-up"):
        if executor == "no-shared-memory":
            monkeypatch.setattr(shared.SharedTable, "create", classmethod(lambda cls, shape: None))
        elif executor == "filled-up":
            if _fallocate is None:
                pytest.skip("no posix_fallocate here")
            # The workers forked from here on find room for the first chunk's rows only.
            workers.discard_pool()
            monkeypatch.setattr(os, "posix_fallocate", _full_after_the_first_rows)
        try:
            spread = _evaluate(factor, sample, workers=2, start="2023-01-01", chunk_size=40)
        finally:
            if executor == "filled-up":
                workers.discard_pool()
    else:
        with executor() as pool:
            spread = _evaluate(factor, sample, executor=pool, start="2023-01-01")
    pd.testing.assert_frame_equal(spread, _evaluate(factor, sample, start="2023-01-01"))
    assert _shared_tables() == before  # removed once the workers are done


def test_a_worker_without_the_shared_table_sends_its_rows(sample):
    from vantrel.engine.panels import evaluate_panel_rows

    whole = _evaluate(example_path("reversal_20d_panel"), sample, start="2023-06-01")
    dates, codes = whole.index, list(whole.columns[:3])
    job = (str(example_path("reversal_20d_panel")), str(sample / "bundle"), str(sample / "factors"),
           codes, dates[0], dates[9], dates[-1])
    missing = ("/dev/shm/vantrel-table-on-another-machine", len(dates), len(codes))
    rows, fit = evaluate_panel_rows(missing, 0, 10, *job)
    assert fit.warning() is None
    np.testing.assert_array_equal(rows, whole[codes].to_numpy()[:10])
    assert np.isfinite(rows).any()


def test_shared_tables_give_way_when_memory_is_short_and_orphans_are_removed(monkeypatch):
    from vantrel.engine import shared

    if not os.path.isdir(shared.SHARED_MEMORY):
        pytest.skip("no shared memory on this system")

    def full(fd, offset, size):
        raise OSError(errno.ENOSPC, "No space left on device")

    orphan = os.path.join(shared.SHARED_MEMORY, "{}{}-{}".format(shared._PREFIX, 2 ** 22 + 12345, "0" * 32))
    open(orphan, "wb").close()  # left by a process that no longer runs
    with monkeypatch.context() as patched:
        room = os.statvfs(shared.SHARED_MEMORY)
        patched.setattr(os, "statvfs", lambda path: os.statvfs_result(room[:4] + (0,) + room[5:]))
        assert shared.SharedTable.create((1000, 1000)) is None
    assert not os.path.exists(orphan)
    table = shared.SharedTable.create((3, 2))
    try:
        with monkeypatch.context() as patched:
            patched.setattr(os, "posix_fallocate", full)
            assert shared.rows_of(table.spec, 0, 1) is None  # no room: the worker sends its rows back
        shared.rows_of(table.spec, 0, 1)[:] = 1.5
        shared.rows_of(table.spec, 1, 3)[:] = 2.5  # each worker writes its own rows
        result = table.result()
    finally:
        table.release()
    assert not os.path.exists(table.path)
    np.testing.assert_array_equal(result, [[1.5, 1.5], [2.5, 2.5], [2.5, 2.5]])  # still mapped


def test_levels_follow_the_evaluations_last_date(sample):
    """Forward-adjusted levels keep the price level of the last evaluated date, in every chunk."""
    close_level = "from vantrel.engine import panel_factor\n\n@panel_factor\ndef compute_panel(panel):\n" \
                  "    return panel.close\n"
    per_cell = "def compute(feed, order_book_id, date):\n" \
               "    return feed.get_factor(order_book_id, 'close', date, 1)[-1]\n"
    levels = _evaluate(close_level, sample, chunk_size=10)
    raw = _evaluate(per_cell, sample)
    # On the last date both are the stored close; earlier, they differ exactly by the ex-rights steps.
    np.testing.assert_allclose(levels.iloc[-1], raw.iloc[-1], rtol=1e-15)
    assert not np.allclose(levels.to_numpy(), raw.to_numpy(), equal_nan=True)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("def compute_panel(panel):\n    return panel.close\n", id="undecorated"),
        pytest.param("from vantrel.engine import panel_factor\n\n@panel_factor(window=3)\n"
                     "def compute_panel(panel):\n    return panel.close\n", id="decorated"),
        pytest.param("def compute(feed, order_book_id, date):\n    return 1.0\n\n"
                     "def compute_panel(panel):\n    return panel.close\n", id="both-panel-wins"),
    ],
)
@pytest.mark.parametrize("form", ["file", "text"])
def test_compute_panel_loads_from_files_and_text(tmp_path, text, form):
    if form == "file":
        path = tmp_path / "my_panel.py"
        path.write_text(text)
        loaded = engine.load_factor(str(path))
    else:
        loaded = engine.load_factor(text)
    assert engine.is_panel_factor(loaded) and loaded.__name__ == "compute_panel"
    assert engine.factor_requirements(loaded)[1] == (3 if "window=3" in text else 1)


@pytest.mark.parametrize("form", ["file", "text"])
def test_neither_function_names_both(tmp_path, form):
    text = "def something_else(panel):\n    return None\n"
    spec = text
    if form == "file":
        spec = tmp_path / "empty_factor.py"
        spec.write_text(text)
        spec = str(spec)
    with pytest.raises(VantrelUserException, match=re.escape('no function named "compute" found (nor "compute_panel")')):
        engine.load_factor(spec)


def test_a_per_cell_file_still_loads_its_compute(tmp_path):
    loaded = engine.load_factor(example_path("reversal_20d"))
    assert not engine.is_panel_factor(loaded) and loaded.__name__ == "compute"


@pytest.mark.parametrize(
    "body, message",
    [
        pytest.param("return panel.close.iloc[:, 0]", "it must return a DataFrame of dates x stocks",
                     id="series"),
        pytest.param("return panel.close.reset_index(drop=True)", "rows are not the panel's dates",
                     id="positional-index"),
        pytest.param("return panel.close.to_numpy()[1:]", r"array of shape \(\d+, \d+\); the panel is",
                     id="array-of-wrong-shape"),
        pytest.param("return panel.close.astype(str) + 'x'", "values that are not numbers", id="text-values"),
        pytest.param("return panel.factor('not_stored')", "factor not_stored@.* is not available",
                     id="missing-factor"),
        pytest.param("return 1 / 0", r"compute_panel failed for the dates \d{4}-\d\d-\d\d to \d{4}-\d\d-\d\d: "
                     r"ZeroDivisionError: division by zero \(.*bad_panel.py, line 2\)", id="raises"),
    ],
)
def test_a_malformed_result_or_failure_stops_the_run(sample, tmp_path, body, message):
    from vantrel.exception import VantrelDataUnavailable

    path = tmp_path / "bad_panel.py"
    path.write_text("def compute_panel(panel):\n    {}\n".format(body))
    with pytest.raises((VantrelUserException, VantrelDataUnavailable), match=message):
        _evaluate(str(path), sample, start="2023-06-01")


def test_chunk_keeps_values_only_on_listed_bar_days(sample):
    """A factor that is 1 everywhere comes back NaN where the per-cell engine would not call compute."""
    from vantrel.engine import get_feed

    ones = engine.load_factor("import numpy as np\n\ndef compute_panel(panel):\n"
                              "    return np.ones((len(panel.dates), len(panel.codes)))\n")
    feed = get_feed(sample / "bundle")
    dates = feed._trading_dates
    codes = list(feed._stocks._index)
    values = evaluate_panel_chunk(ones, str(sample / "bundle"), None, codes, dates[100], dates[400], dates[400])
    panel = Panel(feed, codes, dates[100], dates[400])
    kept = (panel.has_bar & panel.listed).to_numpy()
    assert values.shape == kept.shape
    np.testing.assert_array_equal(values[kept], 1.0)
    assert np.isnan(values[~kept]).all() and (~kept).any()


def test_report_runs_a_panel_factor_file(capsys, sample, tmp_path):
    status = cli.main(["report", "--bundle", str(sample / "bundle"), "--factor-store", str(sample / "factors"),
                       "--meta", str(sample / "meta"), "--start", "2023-01-01", "--factor", "reversal_20d_panel",
                       "--workers", "1", "--no-progress", "--output", str(tmp_path / "r.html")])
    out = capsys.readouterr().out
    assert status == 0
    assert out.startswith("reversal_20d_panel on 300 stocks")
    assert (tmp_path / "r.html").stat().st_size > 100_000


_MISFIT_PANEL = '''
from vantrel.engine import panel_factor


@panel_factor(window=1)
def compute_panel(panel):
    table = panel.close.iloc[:, 2:].copy()        # lacks the first two stocks
    table["NOT.A.STOCK"] = 1.0                     # a column of no stock
    return table.drop(index=panel.dates[-1:])      # lacks the chunk's last date
'''


@pytest.mark.parametrize("workers", [1, 2], ids=["in-process", "workers"])
def test_a_panel_result_off_the_grid_warns_with_counts(sample, tmp_path, workers):
    path = tmp_path / "misfit.py"
    path.write_text(_MISFIT_PANEL)
    with pytest.warns(engine.EvaluationWarning) as caught:
        values = _evaluate(str(path), sample, workers=workers, start="2023-06-01", end="2023-06-30",
                           universe=None)
    # A pool started after another test's threads (a Dask client's) also warns that it cannot fork.
    (warning,) = [w for w in caught if issubclass(w.category, engine.EvaluationWarning)
                  and "compute_panel's result" in str(w.message)]
    message = str(warning.message)
    chunks = 1 if workers == 1 else 2
    assert "lacked 2 of the {:,} stock columns ({}, {}), which have no values".format(
        values.shape[1], *sorted(values.columns[:2])) in message
    assert "lacked {} of the {} dates".format(chunks, len(values)) in message
    assert "had 1 columns that are not stocks of the panel (NOT.A.STOCK), left out" in message
    assert values.iloc[:, :2].isna().all().all() and values.iloc[:, 2:].notna().any().any()
