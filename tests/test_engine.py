"""The factor engine: the compute contract and the evaluated table.

Protects what a factor author and the analysis rely on:

* ``factor(depends=..., window=...)`` declarations and how a factor is
  loaded (file, source text, function) with clear errors for each way it
  can fail to load;
* which cells are computed: not before listing, not on days without a bar
  (suspended, delisted), NaN for ``None`` and for missing data, and the
  exact values a simple factor must produce;
* a failing or garbage-returning ``compute`` stops the run with an error
  naming the stock and the date;
* pre-computed factors reach ``compute`` through the store;
* the table is the same whatever runs the chunks: in-process, a process
  pool, or a Dask cluster.
"""

import concurrent.futures
import math
import os
import re
import textwrap

import numpy as np
import pandas as pd
import pytest

import morlith
from vantrel import engine
from vantrel.data.bundle import write_bundle
from vantrel.examples import example_path
from vantrel.exception import VantrelUserException

CALENDAR = [20200102, 20200103, 20200106, 20200107, 20200108, 20200109, 20200110, 20200113]
T = [pd.Timestamp(str(key)) for key in CALENDAR]
NAN = math.nan


def _bars(days):
    """Bars from {date key: (close, volume)}."""
    keys = sorted(days)
    closes = [days[k][0] for k in keys]
    return pd.DataFrame({"date": keys, "open": closes, "close": closes, "high": closes, "low": closes,
                         "volume": [days[k][1] for k in keys], "total_turnover": [1.0] * len(keys)})


# One labelled case per stock: (listed_date, bars); the expected closes per date follow.
STOCKS = {
    "LONG": ("2015-01-05", {k: (10.0 + i, 100) for i, k in enumerate(CALENDAR)}),
    # volume 0 on 01-07: suspended, no value that day
    "SUSP": ("2015-01-05", {k: (20.0 + i, 0 if k == 20200107 else 100) for i, k in enumerate(CALENDAR)}),
    # listed on 01-08: no value before
    "LATE": ("2020-01-08", {k: (5.0 + i, 100) for i, k in enumerate(CALENDAR) if k >= 20200108}),
    # last bar on 01-06: no value after
    "GONE": ("2015-01-05", {k: (30.0 + i, 100) for i, k in enumerate(CALENDAR) if k <= 20200106}),
    # listed after 01-09: outside a universe that ends on 01-09
    "FUTURE": ("2020-01-10", {k: (7.0, 100) for k in CALENDAR if k >= 20200110}),
    # not listed at all
    "NEVER": ("2999-12-31", {}),
}
EXPECTED_CLOSE = {
    "LONG": [10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0],
    "SUSP": [20.0, 21.0, 22.0, NAN, 24.0, 25.0, 26.0, 27.0],
    "LATE": [NAN, NAN, NAN, NAN, 9.0, 10.0, 11.0, 12.0],
    "GONE": [30.0, 31.0, 32.0, NAN, NAN, NAN, NAN, NAN],
}

CLOSE_FACTOR = """
def compute(feed, order_book_id, date):
    return feed.get_factor(order_book_id, "close", date, 1)[-1]
"""


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    root = tmp_path_factory.mktemp("engine") / "bundle"
    instruments = [{"order_book_id": code, "listed_date": listed, "type": "CS"}
                   for code, (listed, _) in STOCKS.items()]
    instruments.append({"order_book_id": "IDX", "listed_date": "2005-01-04", "type": "INDX"})
    write_bundle(
        root,
        instruments=instruments,
        stock_bars={code: _bars(days) for code, (_, days) in STOCKS.items()},
        index_bars={"IDX": _bars({k: (1000.0, 1) for k in CALENDAR})},
        ex_factors={},
        trading_dates=CALENDAR,
    )
    return str(root)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    root = tmp_path_factory.mktemp("store")
    pe = pd.DataFrame({"LONG": np.arange(8) + 1.0, "SUSP": 2.0, "LATE": np.nan, "GONE": 4.0},
                      index=pd.DatetimeIndex(T))
    morlith.write_factor("pe_ratio", pe, root)
    return str(root)


def _evaluate(factor, bundle, **options):
    options.setdefault("workers", 1)
    options.setdefault("progress", False)
    return engine.evaluate(factor, bundle, T[0], T[-1], **options)


# ---------------------------------------------------------------------------
# Declarations and loading


def test_factor_declares_depends_and_window():
    @engine.factor(depends=("pe_ratio", "market_cap"), window=20)
    def compute(feed, order_book_id, date):
        return 1.0

    assert compute.depends == ("pe_ratio", "market_cap")
    assert compute.window == 20
    assert engine.factor_requirements(compute) == (("pe_ratio", "market_cap"), 20)


def test_bare_decorator_and_undecorated_function_declare_nothing():
    @engine.factor
    def decorated(feed, order_book_id, date):
        return 1.0

    def plain(feed, order_book_id, date):
        return 1.0

    assert engine.factor_requirements(decorated) == ((), 1)
    assert engine.factor_requirements(plain) == ((), 1)
    assert engine.factor(depends="pe_ratio")(plain).depends == ("pe_ratio",)


@pytest.mark.parametrize(
    "options, message",
    [
        pytest.param({"window": 0}, "window must be a positive", id="window-zero"),
        pytest.param({"window": 2.5}, "window must be a positive", id="window-float"),
        pytest.param({"window": True}, "window must be a positive", id="window-bool"),
        pytest.param({"depends": ("pe_ratio", 3)}, "non-empty strings", id="depends-not-str"),
        pytest.param({"depends": 7}, "list of factor names", id="depends-not-iterable"),
    ],
)
def test_invalid_declarations(options, message):
    with pytest.raises(VantrelUserException, match=message):
        engine.factor(**options)


def _write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return str(path)


def test_loads_files_text_and_functions(tmp_path):
    path = _write(tmp_path, "f.py", "def compute(feed, i, d):\n    return 2.0\n")
    assert engine.load_factor(path)(None, "x", None) == 2.0
    assert engine.load_factor(CLOSE_FACTOR).__name__ == "compute"

    def compute(feed, i, d):
        return 3.0

    assert engine.load_factor(compute) is compute


@pytest.mark.parametrize(
    "name, text, error, message",
    [
        pytest.param("syntax.py", "x = 1\ndef compute(:\n", VantrelUserException,
                     r"cannot load .*syntax.py: SyntaxError: invalid syntax \(.*syntax.py, line 2\)", id="syntax-error"),
        pytest.param("raises.py", "x = 1\nraise ValueError('no data here')\n", VantrelUserException,
                     r"ValueError: no data here \(.*raises.py, line 2\)", id="top-level-raise"),
        pytest.param("empty.py", "x = 1\n", VantrelUserException, 'no function named "compute" found',
                     id="no-compute"),
        pytest.param("number.py", "compute = 3\n", VantrelUserException, "compute in .* is 3, not a function",
                     id="compute-not-callable"),
        pytest.param("declares.py", "def compute(f, i, d):\n    return 1\ncompute.window = -2\n",
                     VantrelUserException, "window must be a positive", id="bad-window-attribute"),
        pytest.param("factor.txt", "def compute(f, i, d):\n    return 1\n", VantrelUserException,
                     "expected a name ending in .py", id="unknown-file-type"),
        pytest.param("two.py", "def compute(feed, date):\n    return 1\n", VantrelUserException,
                     r"compute in .*two.py is compute\(feed, date\); the engine calls "
                     r"compute\(feed, order_book_id, date\)", id="wrong-signature"),
    ],
)
def test_factor_files_that_fail_to_load(tmp_path, name, text, error, message):
    with pytest.raises(error, match=message):
        engine.load_factor(_write(tmp_path, name, text))


def test_source_text_errors_name_the_line():
    with pytest.raises(VantrelUserException, match=r"the factor source text: NameError: .*\(my_factor, line 3\)"):
        engine.load_factor("x = 1\n\nundefined_name + 1\ndef compute(f, i, d):\n    return 1\n")


@pytest.mark.parametrize(
    "name, error, message",
    [
        pytest.param("missing.py", FileNotFoundError, "factor file .*missing.py does not exist", id="missing"),
        pytest.param("", VantrelUserException, "is a directory, not a factor file", id="directory"),
    ],
)
def test_factor_paths_that_are_no_file(tmp_path, name, error, message):
    with pytest.raises(error, match=message):
        engine.load_factor(str(tmp_path / name) if name else str(tmp_path))


# ---------------------------------------------------------------------------
# Evaluation


def test_values_follow_listing_bars_and_suspensions(bundle):
    values = _evaluate(CLOSE_FACTOR, bundle, universe=list(EXPECTED_CLOSE))
    expected = pd.DataFrame(EXPECTED_CLOSE, index=pd.DatetimeIndex(T))
    assert values.dtypes.unique().tolist() == [np.dtype("float64")]
    np.testing.assert_array_equal(values.index.values, expected.index.values)
    assert list(values.columns) == list(EXPECTED_CLOSE)
    np.testing.assert_allclose(values.to_numpy(), expected.to_numpy(), equal_nan=True)


def test_compute_is_not_called_without_a_bar(bundle):
    # A factor that never reads data would give values everywhere if the
    # engine called it on days without a bar.
    values = _evaluate("def compute(feed, i, d):\n    return 1.0\n", bundle, universe=list(EXPECTED_CLOSE))
    np.testing.assert_array_equal(values.notna().to_numpy(),
                                  ~np.isnan(pd.DataFrame(EXPECTED_CLOSE).to_numpy()))


def test_default_universe_is_stocks_listed_by_the_end(bundle):
    values = engine.evaluate(CLOSE_FACTOR, bundle, T[0], "2020-01-09", workers=1, progress=False)
    assert list(values.columns) == ["GONE", "LATE", "LONG", "SUSP"]
    assert list(values.index) == T[:6]
    assert engine.default_universe(bundle, T[-1]) == ["FUTURE", "GONE", "LATE", "LONG", "SUSP"]


@pytest.mark.parametrize(
    "body, expected_long",
    [
        pytest.param("return None", [NAN] * 8, id="none-is-no-value"),
        pytest.param("return float('nan')", [NAN] * 8, id="nan-is-no-value"),
        pytest.param("return np.float32(1.5)", [1.5] * 8, id="numpy-scalar"),
        pytest.param("return 2", [2.0] * 8, id="int"),
        pytest.param("return np.array(4.0)", [4.0] * 8, id="zero-dim-array"),
        pytest.param("return feed.get_factor(i, 'close', d, 3)[0] if d.day != 6 else None",
                     [10.0, 10.0, NAN, 11.0, 12.0, 13.0, 14.0, 15.0], id="window-and-gaps"),
        pytest.param("return feed.get_factor(i, 'close', feed.get_prev_trading_date(d, 2) - "
                     "pd.Timedelta(days=400), 1)[-1]", [NAN] * 8, id="data-unavailable-is-no-value"),
    ],
)
def test_return_values(bundle, body, expected_long):
    source = "import numpy as np\nimport pandas as pd\ndef compute(feed, i, d):\n    {}\n".format(body)
    values = _evaluate(source, bundle, universe=["LONG"])
    np.testing.assert_allclose(values["LONG"].to_numpy(), expected_long, equal_nan=True)


@pytest.mark.parametrize(
    "body, message",
    [
        pytest.param("if d.day == 7 and i == 'SUSP':\n        return 1\n    "
                     "if d.day == 8 and i == 'SUSP':\n        raise ZeroDivisionError('pe is zero')\n    return 1",
                     r"compute failed for SUSP on 2020-01-08: ZeroDivisionError: pe is zero \(my_factor, line 5\)",
                     id="raises"),
        pytest.param("return 'high' if i == 'LATE' else 1.0",
                     r"compute returned 'high' \(str\) for LATE on 2020-01-08; it must return a number",
                     id="returns-text"),
        pytest.param("return [1.0]", r"compute returned \[1.0\] \(list\) for LONG on 2020-01-02", id="returns-list"),
        pytest.param("return True", r"compute returned True \(bool\)", id="returns-bool"),
    ],
)
def test_user_errors_name_stock_and_date(bundle, body, message):
    source = "def compute(feed, i, d):\n    {}\n".format(body)
    with pytest.raises(VantrelUserException, match=message):
        _evaluate(source, bundle, universe=["LONG", "LATE", "SUSP"])


def test_failure_keeps_the_users_error_as_cause(bundle):
    source = "def compute(feed, i, d):\n    raise KeyError('missing field')\n"
    with pytest.raises(VantrelUserException) as caught:
        _evaluate(source, bundle, universe=["LONG"])
    assert isinstance(caught.value.__cause__, KeyError)


def test_depends_are_read_from_the_store(bundle, store):
    source = textwrap.dedent("""
        from vantrel.engine import factor

        @factor(depends=("pe_ratio",), window=2)
        def compute(feed, order_book_id, date):
            return feed.get_factor(order_book_id, "pe_ratio", date, 1)[-1]
    """)
    values = _evaluate(source, bundle, universe=["LONG", "SUSP", "LATE", "GONE"], factor_store=store)
    np.testing.assert_allclose(values["LONG"], np.arange(8) + 1.0)
    np.testing.assert_allclose(values["SUSP"], [2, 2, 2, NAN, 2, 2, 2, 2], equal_nan=True)
    assert values["LATE"].isna().all()
    np.testing.assert_allclose(values["GONE"], [4, 4, 4] + [NAN] * 5, equal_nan=True)


def test_depends_without_a_store(bundle, tmp_path, monkeypatch):
    monkeypatch.setattr(morlith, "current_store", lambda: None)
    source = "from vantrel.engine import factor\n@factor(depends=('pe_ratio',))\ndef compute(f, i, d):\n    return 1\n"
    with pytest.raises(VantrelUserException, match=r"reads pre-computed factors \(pe_ratio\) but no factor store"):
        _evaluate(source, bundle, universe=["LONG"])
    with pytest.raises(FileNotFoundError, match="no factor store at .*nowhere"):
        _evaluate(source, bundle, universe=["LONG"], factor_store=tmp_path / "nowhere")


def test_relative_paths_work_from_any_worker(bundle, monkeypatch, tmp_path):
    (tmp_path / "f.py").write_text(CLOSE_FACTOR)
    monkeypatch.chdir(tmp_path)
    values = _evaluate("f.py", os.path.relpath(bundle, tmp_path), universe=["LONG"], workers=2)
    np.testing.assert_allclose(values["LONG"], EXPECTED_CLOSE["LONG"])


READS = "from vantrel.engine import factor\nimport numpy as np\n@factor(depends={depends!r}, window=2)\n" \
        "def compute(feed, i, d):\n    return np.asarray(feed.get_factor(i, {name!r}, d, 1))[-1]\n"


@pytest.mark.parametrize(
    "depends, name, message",
    [
        pytest.param((), "pe_ratio", r"reads the pre-computed factor 'pe_ratio' without declaring it: declare it "
                     r"in depends, @factor\(depends=\('pe_ratio',\)\) \(for LONG on 2020-01-02\)", id="undeclared"),
        pytest.param((), "clsoe", r"reads 'clsoe', which is neither a day-bar field \(date, open, close, .*\) nor a factor "
                     r"of the store \(pe_ratio\); did you mean 'close'\?", id="misspelled-field"),
        pytest.param(("pe_ratoi",), "pe_ratoi", r"depends names 'pe_ratoi', which the factor store .* does not "
                     r"hold; it holds pe_ratio \(did you mean 'pe_ratio'\?\)", id="misspelled-depends"),
        pytest.param(("earnings",), "earnings", r"depends names 'earnings', .* it holds pe_ratio$", id="not-stored"),
    ],
)
def test_reading_what_the_store_does_not_serve(bundle, store, depends, name, message):
    with pytest.raises(VantrelUserException, match=message):
        _evaluate(READS.format(depends=depends, name=name), bundle, universe=["LONG"], factor_store=store)


def test_an_undeclared_read_is_refused_even_when_compute_catches_it(bundle, store):
    source = READS.format(depends=(), name="pe_ratio").replace(
        "    return np", "    try:\n        return np").replace("[-1]\n", "[-1]\n    except Exception:\n        return None\n")
    with pytest.raises(VantrelUserException, match="declare it in depends"):
        _evaluate(source, bundle, universe=["LONG"], factor_store=store)


def test_feed_lines_stay_off_standard_output(bundle, store, capsys):
    # The user's own output passes; the feed's line per prefetched factor does not.
    source = READS.format(depends=("pe_ratio",), name="pe_ratio").replace(
        "    return", "    print('seen', i, d.day) if d.day == 2 else None\n    return")
    values = _evaluate(source, bundle, universe=["LONG", "SUSP"], factor_store=store)
    assert values["LONG"].tolist() == (np.arange(8) + 1.0).tolist()
    assert capsys.readouterr().out == "seen LONG 2\nseen SUSP 2\n"


@pytest.mark.parametrize(
    "start, end, options, error, message",
    [
        pytest.param("2020-01-10", "2020-01-02", {}, VantrelUserException, "lies after the end", id="reversed-range"),
        pytest.param("2020-01-04", "2020-01-05", {}, VantrelUserException, "no trading date between", id="weekend"),
        pytest.param("2020-01-02", "2020-01-10", {"universe": ["LONG", "NOPE"]}, VantrelUserException,
                     "1 stock code.* not in the bundle .*: NOPE", id="unknown-code"),
        pytest.param("2020-01-02", "2020-01-10", {"universe": "LONG"}, VantrelUserException,
                     "universe must be a list", id="universe-string"),
        pytest.param("2020-01-02", "2020-01-10", {"workers": 0}, VantrelUserException,
                     "workers must be a positive", id="zero-workers"),
        pytest.param("2020-01-02", "2020-01-10", {"chunk_size": -3}, VantrelUserException,
                     "chunk_size must be a positive", id="negative-chunk"),
        pytest.param("yesterday-ish", "2020-01-10", {}, VantrelUserException, "not a date", id="bad-date"),
    ],
)
def test_invalid_arguments(bundle, start, end, options, error, message):
    options.setdefault("workers", 1)
    with pytest.raises(error, match=message):
        engine.evaluate(CLOSE_FACTOR, bundle, start, end, progress=False, **options)


def test_missing_bundle(tmp_path):
    with pytest.raises(FileNotFoundError, match="no data bundle at"):
        engine.evaluate(CLOSE_FACTOR, tmp_path / "none", T[0], T[-1], workers=1)


def test_duplicate_codes_are_evaluated_once(bundle):
    values = _evaluate(CLOSE_FACTOR, bundle, universe=["LONG", "SUSP", "LONG"])
    assert list(values.columns) == ["LONG", "SUSP"]


# ---------------------------------------------------------------------------
# The same table whatever runs the chunks


@pytest.fixture(scope="module")
def sample_data(tmp_path_factory):
    from vantrel.data.sample import build_sample

    root = tmp_path_factory.mktemp("sample")
    build_sample(root, seed=11)
    return root


@pytest.fixture(scope="module")
def reference(sample_data):
    """Both examples, in-process, over half a year of 24 stocks."""
    bundle = str(sample_data / "bundle")
    end = "2023-12-29"
    universe = engine.default_universe(bundle, end)[::12]
    tables = {}
    for name in ("reversal_20d", "value_ep"):
        tables[name] = engine.evaluate(example_path(name), bundle, "2023-07-01", end, universe=universe,
                                       workers=1, progress=False, factor_store=str(sample_data / "factors"))
    return bundle, universe, tables


def test_examples_give_values(reference):
    _, universe, tables = reference
    for name, table in tables.items():
        assert table.shape[1] == len(universe)
        assert table.notna().to_numpy().mean() > 0.5, name


def _same_tables(reference, sample_data, **options):
    bundle, universe, tables = reference
    for name, expected in tables.items():
        values = engine.evaluate(example_path(name), bundle, "2023-07-01", "2023-12-29", universe=universe,
                                 progress=False, factor_store=str(sample_data / "factors"), **options)
        pd.testing.assert_frame_equal(values, expected)


def test_chunking_does_not_change_the_table(reference, sample_data):
    _same_tables(reference, sample_data, workers=1, chunk_size=1)


def test_process_pool_gives_the_same_table(reference, sample_data):
    _same_tables(reference, sample_data, workers=2)
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        _same_tables(reference, sample_data, executor=pool, chunk_size=5)


def test_dask_cluster_gives_the_same_table(reference, sample_data):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        _same_tables(reference, sample_data, executor=client)


def test_a_look_back_past_the_window_warns_once_with_the_window_needed(sample_data, capsys):
    # window=2 prefetches 2 + 150 trading days before the range; 300 bars
    # reach past that on every cell, and each such read goes to the store.
    bundle = str(sample_data / "bundle")
    source = READS.format(depends=("pe_ratio",), name="pe_ratio").replace("d, 1)", "d, 300)")
    options = dict(universe=engine.default_universe(bundle, "2023-12-29")[:2], workers=1, progress=False,
                   factor_store=str(sample_data / "factors"))
    with pytest.warns(engine.EvaluationWarning) as caught:
        values = engine.evaluate(source, bundle, "2023-12-01", "2023-12-29", **options)
    assert len(caught) == 1
    assert re.fullmatch(r"compute read pe_ratio further back than its window of 2 bars: \d+ reads of up to "
                        r"3\d\d trading days went to the store one at a time; declare @factor\(window=3\d\d\) "
                        r"to have them prefetched", str(caught[0].message))
    assert "not hitted" not in capsys.readouterr().out
    declared = READS.format(depends=("pe_ratio",), name="pe_ratio").replace("window=2", "window=320")
    pd.testing.assert_frame_equal(values, engine.evaluate(declared, bundle, "2023-12-01", "2023-12-29", **options))


def test_a_failing_chunk_fails_the_whole_run_in_a_pool(bundle):
    source = "def compute(feed, i, d):\n    raise RuntimeError('broken')\n"
    with pytest.raises(VantrelUserException, match="compute failed for .* RuntimeError: broken"):
        _evaluate(source, bundle, workers=2, universe=["LONG", "SUSP"])


# ---------------------------------------------------------------------------
# Worker processes: what reaches them, how they fail, how they stop


def test_a_dying_worker_names_its_cause(bundle, monkeypatch):
    from vantrel.engine import workers

    # Threads other tests leave behind (Dask's) would have the workers start
    # from a fork server, where an exit status can get lost; see the next test.
    workers.discard_pool(kill=True)
    monkeypatch.setattr(workers, "_why_not_fork", lambda methods: None)
    source = "import os\ndef compute(feed, i, d):\n    os._exit(3)\n"
    with pytest.raises(VantrelUserException, match=r"the evaluation stopped: (.*, )?worker \d+ exit status 3\b.*workers=1"):
        _evaluate(source, bundle, workers=2, universe=["LONG", "SUSP"])


class _DeadPool:
    def __init__(self, shares_feed, *codes):
        self.shares_feed, self.codes = shares_feed, codes

    def dead_workers(self):
        return [(100 + k, code) for k, code in enumerate(self.codes)]


@pytest.mark.parametrize("pool, words", [
    (_DeadPool(True, 3, -15), "worker 100 exit status 3"),
    (_DeadPool(True, -9), "worker 100 killed by SIGKILL"),
    (_DeadPool(True, -15, -15), "worker 100 killed by SIGTERM, worker 101 killed by SIGTERM"),
    (_DeadPool(True, 255), "worker 100 exit status 255"),
    (_DeadPool(False, 255), "worker 100 ended abruptly (exit status 255, or one that did not reach this process)"),
    (_DeadPool(True), "a worker process ended abruptly"),
])
def test_a_dead_worker_is_described_by_what_is_known(pool, words):
    from vantrel.engine.workers import describe_death

    assert describe_death(pool) == words


def test_a_discarded_pool_leaves_no_thread_behind(bundle):
    """Else the next pool could not fork: its workers would start from a fork server, slower, and a
    dead worker's exit status can get lost there."""
    import threading

    from vantrel.engine import workers

    workers.discard_pool(kill=True)
    before = set(threading.enumerate())
    _evaluate(CLOSE_FACTOR, bundle, workers=2, universe=["LONG"])
    _evaluate(CLOSE_FACTOR, bundle, workers=3, universe=["LONG"])  # replaces the pool at once
    assert workers._POOL.workers == 3
    if len(before) == 1:  # no other test left a thread: the new pool could fork
        assert workers._POOL.shares_feed
    workers.discard_pool(kill=True)
    assert set(threading.enumerate()) <= before


PANEL_CLOSE_FACTOR = """
from vantrel.engine import panel_factor

@panel_factor
def compute_panel(panel):
    return panel.close
"""


def test_pools_fork_with_no_thread_of_ours_alive(bundle, tmp_path):
    """Each worker of a forked pool starts with the feed already built; a thread alive at the fork
    (a progress bar's monitor, say) would make the pool start its workers from a fork server."""
    child = _python(tmp_path, """
        import os, sys, threading, warnings
        from vantrel import engine
        from vantrel.engine import workers

        alive = []
        os.register_at_fork(before=lambda: alive.append(
            sorted(t.name for t in threading.enumerate() if t is not threading.main_thread())))
        warnings.simplefilter("error", engine.EvaluationWarning)
        sys.stderr.isatty = lambda: True  # the bars are shown, as in a terminal
        for factor in ({cells!r}, {panel!r}):
            for progress in (True, False):
                workers.discard_pool()
                engine.evaluate(factor, {bundle!r}, "2020-01-02", "2020-01-13", universe=["LONG", "SUSP"],
                                workers=2, chunk_size=1, progress=progress)
                assert workers._POOL.shares_feed
        workers.discard_pool()
        print(alive)
    """.format(cells=CLOSE_FACTOR, panel=PANEL_CLOSE_FACTOR, bundle=bundle))
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert out.strip() == str([[]] * 8)


@pytest.mark.parametrize("factor", [CLOSE_FACTOR, PANEL_CLOSE_FACTOR], ids=["per-cell", "panel"])
def test_the_callers_work_runs_here_while_the_workers_evaluate(bundle, factor):
    """``meanwhile`` runs once in this process after the chunks went out, and not when nothing else evaluates;
    what it raises stops the evaluation and its workers."""
    from vantrel.engine import workers

    calls = []

    def meanwhile(still_running):
        calls.append((os.getpid(), still_running()))

    options = dict(universe=["LONG", "SUSP"], chunk_size=1, meanwhile=meanwhile)
    expected = _evaluate(factor, bundle, workers=1, **options)
    assert calls == []  # evaluated in this process: nothing to wait for
    pd.testing.assert_frame_equal(_evaluate(factor, bundle, workers=2, **options), expected)
    assert [pid for pid, _ in calls] == [os.getpid()] and isinstance(calls[0][1], bool)

    def failing(still_running):
        raise RuntimeError("the caller's own failure")

    with pytest.raises(RuntimeError, match="the caller's own failure"):
        _evaluate(factor, bundle, workers=2, universe=["LONG"], meanwhile=failing)
    assert workers._POOL is None  # stopped with the evaluation


def test_the_feed_opens_without_dask_which_still_imports_afterwards(bundle, tmp_path):
    """bcolz imports dask for an evaluation engine the feed never uses (half a second of every command);
    the feed keeps it out, and leaves nothing behind that would stop the caller's own import of dask."""
    pytest.importorskip("dask")
    child = _python(tmp_path, """
        import sys
        from vantrel import engine

        engine.get_feed({bundle!r})
        assert "bcolz" in sys.modules and "dask" not in sys.modules, sorted(sys.modules)
        import dask.array
        print(dask.array.ones(3).sum().compute())
    """.format(bundle=bundle))
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert out.strip() == "3.0"


def test_a_pool_that_cannot_fork_says_why(bundle):
    import threading

    from vantrel.engine import workers

    workers.discard_pool(kill=True)
    stop = threading.Event()
    user_thread = threading.Thread(target=stop.wait, name="users-own-thread")
    user_thread.start()
    try:
        with pytest.warns(engine.EvaluationWarning) as caught:
            values = engine.evaluate(CLOSE_FACTOR, bundle, T[0], T[-1], workers=2, universe=["LONG"], progress=False)
            _evaluate(CLOSE_FACTOR, bundle, workers=2, universe=["LONG"])  # the same pool: said once
    finally:
        stop.set()
        user_thread.join()
        workers.discard_pool(kill=True)
    assert len(caught) == 1
    assert re.fullmatch(r"the 2 worker processes start by a fork server and each builds its own feed \(slower, "
                        r"more memory\) instead of being forked from this process: this process runs other "
                        r"threads \((.*, )?users-own-thread(, .*)?\), and forking a threaded process is unsafe",
                        str(caught[0].message))
    assert caught[0].filename == __file__  # it names the caller's line, not one of the engine's (nor "sys")
    np.testing.assert_allclose(values["LONG"], EXPECTED_CLOSE["LONG"])


def test_small_runs_stay_in_this_process_by_default(bundle, monkeypatch):
    from vantrel.engine import workers

    def no_pool(*args):
        raise AssertionError("a pool was started for {} stock-days".format(8 * 4))

    monkeypatch.setattr(workers, "warm_pool", no_pool)
    values = engine.evaluate(CLOSE_FACTOR, bundle, T[0], T[-1], universe=list(EXPECTED_CLOSE), progress=False)
    assert values.shape == (8, 4)
    assert engine.default_workers(engine.run.IN_PROCESS_CELLS - 1) == 1
    assert engine.default_workers(10 ** 9) == min(engine.run.MAX_DEFAULT_WORKERS, os.cpu_count())


def test_the_pool_stays_warm_and_counts_every_cell(bundle):
    from vantrel.engine import workers

    _evaluate(CLOSE_FACTOR, bundle, workers=2, universe=["LONG"])
    pool = workers._POOL
    pids = {process.pid for process in pool._processes}
    before = pool.cells_done()
    values = _evaluate(CLOSE_FACTOR, bundle, workers=2, universe=list(EXPECTED_CLOSE), chunk_size=1)
    assert workers._POOL is pool and pids <= {process.pid for process in pool._processes}
    assert pool.cells_done() - before == values.size
    np.testing.assert_allclose(values.to_numpy(), pd.DataFrame(EXPECTED_CLOSE).to_numpy(), equal_nan=True)


def _unsendable_compute():
    import threading

    lock = threading.Lock()  # no pickler can send a lock

    def compute(feed, order_book_id, date):
        with lock:
            return feed.get_factor(order_book_id, "close", date, 1)[-1]

    return compute


def test_a_compute_no_worker_can_receive_runs_here_with_a_warning(bundle):
    with pytest.warns(engine.EvaluationWarning, match="compute cannot be sent to worker processes: .*lock.*; "
                                                      "evaluating in this process"):
        values = _evaluate(_unsendable_compute(), bundle, workers=2, universe=["LONG"])
    np.testing.assert_allclose(values["LONG"], EXPECTED_CLOSE["LONG"])


def _python(tmp_path, script, **popen):
    import subprocess
    import sys

    import vantrel

    path = tmp_path / "script.py"
    path.write_text(textwrap.dedent(script))
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
    env = popen.pop("env", os.environ)
    env = dict(env, PYTHONPATH=os.pathsep.join(p for p in [package_parent, env.get("PYTHONPATH")] if p))
    return subprocess.Popen([sys.executable, str(path)], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


def test_a_script_sends_its_own_compute_to_workers(bundle, tmp_path):
    # compute lives in the script's __main__, which workers cannot import.
    child = _python(tmp_path, """
        from vantrel import engine

        def compute(feed, order_book_id, date):
            return feed.get_factor(order_book_id, "close", date, 1)[-1] * 2

        if __name__ == "__main__":
            values = engine.evaluate(compute, {!r}, "2020-01-02", "2020-01-13", universe=["LONG", "SUSP"],
                                     workers=2, chunk_size=1, progress=False)
            print(values["LONG"].tolist())
    """.format(bundle))
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert out.strip() == str([2 * v for v in EXPECTED_CLOSE["LONG"]])


@pytest.mark.parametrize("how, workers, status, message", [
    pytest.param("SIGINT", 2, 130, "vantrel: interrupted", id="ctrl-c"),
    pytest.param("SIGINT", 1, 130, "vantrel: interrupted", id="ctrl-c-in-process"),
    pytest.param("SIGTERM", 2, 143, "vantrel: stopped by SIGTERM", id="sigterm"),
    pytest.param("SIGKILL", 2, -9, "", id="main-process-killed"),
])
def test_stopping_the_command_stops_every_worker(bundle, tmp_path, how, workers, status, message):
    psutil = pytest.importorskip("psutil")
    import signal
    import time

    caps = pd.DataFrame(1e9, index=pd.DatetimeIndex(T), columns=list(EXPECTED_CLOSE))
    morlith.write_factor("market_cap", caps, tmp_path / "store")
    # compute never returns; each process that runs it leaves a file saying so.
    child = _python(tmp_path, """
        import sys
        from vantrel import cli

        sys.exit(cli.main(["report", "--bundle", {!r}, "--factor-store", "store", "--workers", "{}", "--no-progress",
                           "--output", "r.html", "--start", "2020-01-02", "--period", "1", "--factor",
                           "import os\\ndef compute(feed, i, d):\\n    open(str(os.getpid()), 'w').close()\\n"
                           "    while True:\\n        pass\\n"]))
    """.format(bundle, workers), start_new_session=True)
    try:
        main = psutil.Process(child.pid)
        deadline = time.monotonic() + 60
        while (len([p for p in tmp_path.iterdir() if p.name.isdigit()]) < workers and child.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.05)
        processes = main.children(recursive=True)
        assert len(processes) == (workers if workers > 1 else 0), child.communicate()[1]
        if how == "SIGINT":
            os.killpg(child.pid, signal.SIGINT)  # as a terminal delivers Ctrl-C
        else:
            os.kill(child.pid, getattr(signal, how))
        _, err = child.communicate(timeout=30)
        _, alive = psutil.wait_procs(processes, timeout=5)
        assert alive == []
        assert child.returncode == status
        assert err == (message + "\n" if message else "")
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()


README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def _readme_snippet(marker):
    with open(README, encoding="utf-8") as stream:
        blocks = re.findall(r"```python\n(.*?)```", stream.read(), re.S)
    return next(block for block in blocks if marker in block)


@pytest.mark.parametrize("marker", [
    pytest.param("# my_study.py", id="study-script-with-a-pool"),
    pytest.param("LocalCluster", id="dask-cluster"),
])
def test_readme_snippets_run_as_scripts(tmp_path, marker):
    if marker == "LocalCluster":
        pytest.importorskip("distributed")
    (tmp_path / "my_factor.py").write_text(_readme_snippet("# my_factor.py"))
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    child = _python(tmp_path, _readme_snippet(marker), env=env)
    out, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    assert "Traceback" not in err
    if marker == "LocalCluster":
        assert re.fullmatch(r"\(\d+, 300\)\n", out)
        return
    mean, ir, spread = (float(word) for word in out.split())
    assert math.isfinite(mean) and math.isfinite(ir) and math.isfinite(spread)
    assert (tmp_path / "report.html").stat().st_size > 100_000
    assert (tmp_path / "out" / "summary.json").is_file()
    # The low-level example holds the same end long as the study, so it prints the same figures.
    child = _python(tmp_path, _readme_snippet("# my_analysis.py"), env=env)
    low_level, err = child.communicate(timeout=600)
    assert child.returncode == 0, err
    np.testing.assert_allclose([float(word) for word in low_level.split()], [mean, ir, spread], rtol=1e-12)
    assert '"direction": "long high"' in (tmp_path / "out" / "summary.json").read_text()
