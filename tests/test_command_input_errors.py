"""Every input error of a command is one line and exit status 1, never a traceback.

Protects a person at a terminal: ``vantrel info`` on any damaged bundle says
what the feed refuses (the damaged bundles of the feed's own tests), and the
other commands' input errors below name the file or path and what is wrong.
"""

import pytest

from feed_cases import write_labelled_bundle
from test_market_feed_damage import DAMAGE
from vantrel import cli


def _one_line(capsys, status=1):
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1 and captured.err.startswith("vantrel: error: "), captured.err
    assert "Traceback" not in captured.err
    return captured.err


@pytest.mark.parametrize("case", list(DAMAGE))
def test_info_on_a_damaged_bundle_is_one_line(tmp_path, capsys, case):
    damage, _, words = DAMAGE[case]
    bundle = write_labelled_bundle(tmp_path / "bundle")
    damage(bundle)
    assert cli.main(["info", str(bundle)]) == 1
    err = _one_line(capsys)
    assert "cannot read the data bundle {}".format(bundle) in err
    for word in words:
        assert word in err, (word, err)


def test_info_on_an_intact_bundle_describes_it(tmp_path, capsys):
    bundle = write_labelled_bundle(tmp_path / "bundle")
    assert cli.main(["info", str(bundle)]) == 0
    assert "trading days" in capsys.readouterr().out


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    from vantrel.data.sample import build_sample

    root = tmp_path_factory.mktemp("errors-sample")
    build_sample(root, seed=4)
    return root


def _python(code, *args):
    """Run ``code`` in a fresh interpreter (a read that blocks would hang this one)."""
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=60)


FIFO_READS = {
    "store": ("import sys, morlith\nmorlith.init(sys.argv[1])\nmorlith.get_factor(['000001.XSHE'], 'pe_ratio')",
              "pe_ratio.parquet is a FIFO, not a regular file"),
    "factor": ("import sys\nfrom vantrel.engine import evaluate\n"
               "evaluate(sys.argv[1] + '/f.py', sys.argv[2], '2023-06-01', '2023-07-01', workers=1)",
               "f.py is not a regular file (a FIFO or a device)"),
}


@pytest.mark.parametrize("where", list(FIFO_READS))
def test_a_fifo_is_refused_by_the_python_api_without_waiting(tmp_path, sample, where):
    import os
    import shutil

    store = tmp_path / "store"
    shutil.copytree(sample / "factors", store)
    os.unlink(store / "pe_ratio.parquet")
    os.mkfifo(store / "pe_ratio.parquet")
    os.mkfifo(store / "f.py")
    code, message = FIFO_READS[where]
    run = _python(code, store, sample / "bundle")
    assert run.returncode == 1 and message in run.stderr.splitlines()[-1], run.stderr


def _report(sample, tmp_path, *extra):
    return cli.main(["report", "--bundle", str(sample), "--start", "2023-06-01", "--end", "2023-12-29",
                     "--universe-size", "20", "--workers", "1", "--no-progress", *extra])


@pytest.mark.parametrize("where, arrange, message", [
    pytest.param("export", lambda t: (t / "out").write_text("x"), "cannot write the exports into {t}/out: it is a "
                 "file, not a directory", id="export-into-a-file"),
    pytest.param("export", lambda t: (t / "out").symlink_to(t / "nowhere"), "cannot write the exports into {t}/out: "
                 "it is a symbolic link to {t}/nowhere, which does not exist", id="export-into-a-dangling-link"),
    pytest.param("output", lambda t: (t / "out").write_text("x"), "cannot write the report: no directory {t}/out",
                 id="output-under-a-file"),
    pytest.param("output", "ENOSPC", "cannot write {t}/r.html: No space left on device", id="output-full"),
    pytest.param("output", "EROFS", "cannot write {t}/r.html: Read-only file system", id="output-read-only"),
    pytest.param("export", "ENOSPC", "cannot write {t}/out/ic.csv: No space left on device", id="export-full"),
])
def test_a_result_that_cannot_be_written_is_one_line_naming_path_and_cause(tmp_path, capsys, monkeypatch, sample,
                                                                          where, arrange, message):
    import errno
    import os

    if isinstance(arrange, str):
        # The file system fails the files of `where` as a full (ENOSPC) or read-only (EROFS) one does.
        code, replace = getattr(errno, arrange), os.replace

        def fail(source, target):
            if (os.sep + "out" + os.sep in str(target)) == (where == "export"):
                raise OSError(code, os.strerror(code))
            replace(source, target)
        monkeypatch.setattr(os, "replace", fail)
    else:
        arrange(tmp_path)
    output = tmp_path / ("out/r.html" if where == "output" and not isinstance(arrange, str) else "r.html")
    extra = ["--output", str(output)] + (["--export", str(tmp_path / "out")] if where == "export" else [])
    assert _report(sample, tmp_path, *extra) == 1
    err = _one_line(capsys)
    assert message.format(t=tmp_path) in err, err
    assert not [p.name for p in tmp_path.rglob("*.partial")]


@pytest.fixture
def full_shared_memory(monkeypatch):
    """Shared memory without room: creating a lock fails as sem_open does on a full /dev/shm."""
    import errno
    import multiprocessing.synchronize
    import os

    from vantrel.engine import workers

    workers.discard_pool(kill=True)

    def no_room(*args, **kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    monkeypatch.setattr(multiprocessing.synchronize.SemLock, "__init__", no_room)
    yield
    workers.discard_pool(kill=True)


@pytest.mark.parametrize("example", ["reversal_20d", "reversal_20d_panel"])
def test_workers_without_shared_memory_fall_back_to_this_process(sample, full_shared_memory, example):
    import warnings

    from vantrel.engine import EvaluationWarning, evaluate
    from vantrel.examples import example_path

    args = (example_path(example), sample / "bundle", "2023-06-01", "2023-12-29")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", EvaluationWarning)
        values = evaluate(*args, workers=2)
    said = [str(w.message) for w in caught if issubclass(w.category, EvaluationWarning)]
    assert said == ["cannot start worker processes: No space left on device (the pool's locks need room in shared "
                    "memory, /dev/shm); evaluating in this process"]
    expected = evaluate(*args, workers=1)
    assert values.equals(expected) and values.notna().to_numpy().any()


def test_the_command_says_so_in_one_line(tmp_path, capsys, sample, full_shared_memory):
    assert _report(sample, tmp_path, "--workers", "2", "--output", str(tmp_path / "r.html")) == 0
    err = capsys.readouterr().err
    assert err.count("vantrel: warning: cannot start worker processes: No space left on device") == 1, err
    assert "Traceback" not in err


@pytest.mark.parametrize("value, share, message", [
    pytest.param(0.0, 0.4, r"the analysis cannot proceed on 2023-06-02: \d+ of the \d+ stocks' market caps \(\d+%\) "
                 r"are the same value 0: too many ties to cut them into 5 market-cap buckets", id="tied-at-zero"),
    pytest.param(float("inf"), 0.4, r"the analysis cannot proceed on 2023-06-02: \d+ of the \d+ stocks' market caps "
                 r"are infinite; the factor store's market_cap must hold finite values", id="some-infinite"),
    pytest.param(float("inf"), 1.0, r"0 have a market cap; .* \((\d+) of the \1 stocks' market caps are infinite",
                 id="all-infinite"),
])
def test_market_caps_that_stop_the_analysis_are_named(tmp_path, capsys, sample, value, share, message):
    import re
    import shutil

    import numpy as np
    import pandas as pd

    store = tmp_path / "store"
    shutil.copytree(sample / "factors", store)
    caps = pd.read_parquet(store / "market_cap.parquet")
    codes = caps.columns[1:]
    spoiled = caps[codes].to_numpy().copy()
    spoiled[np.random.default_rng(0).random(spoiled.shape) < share] = value
    caps[codes] = spoiled
    caps.to_parquet(store / "market_cap.parquet", index=False)
    assert _report(sample / "bundle", tmp_path, "--factor-store", str(store), "--meta", str(sample / "meta"),
                   "--universe-size", "30", "--output", str(tmp_path / "r.html")) == 1
    err = _one_line(capsys)
    assert re.search(message, err), err

