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
