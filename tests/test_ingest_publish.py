"""Two ingests into one target never overwrite each other; a refused one leaves nothing.

Protects a dataset against concurrent writers: of two ingests racing into
one new target exactly one publishes and the other says the target exists;
with ``--force`` the later one replaces the whole dataset (never a mix of
the two); an ingest refused at any point removes its build folder; the
dataset root gets the mode a new directory gets under the umask.  The race
runs in real processes, each held inside its build long enough for the
other to start.
"""

import os
import stat
import subprocess
import sys
import textwrap

import pytest

from test_ingest import _dataset_content, small_market, write_frames
from vantrel.exception import VantrelOutputError
from vantrel.ingest import IngestError, ingest

# The ingest command, slowed inside the build so two runs overlap.
SLOW_INGEST = textwrap.dedent("""
    import sys, time
    import vantrel.ingest.build as build
    real = build.build
    def slow(*args):
        time.sleep(1.5)
        return real(*args)
    build.build = slow
    from vantrel.cli import main
    sys.exit(main(["ingest", *sys.argv[1:]]))
""")


def _start(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", SLOW_INGEST, *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _finish(process):
    out, err = process.communicate(timeout=120)
    return process.returncode, err


@pytest.fixture
def two_inputs(tmp_path):
    market = small_market()
    first = write_frames(market, tmp_path / "first", ".csv")
    market["bars"]["close"] *= 1.01
    second = write_frames(market, tmp_path / "second", ".csv")
    return first, second


def test_of_two_ingests_into_a_new_target_exactly_one_publishes(tmp_path, two_inputs):
    target = tmp_path / "out"
    runs = [_finish(p) for p in [_start(source, "-o", target) for source in two_inputs]]
    statuses = sorted(status for status, _ in runs)
    assert statuses == [0, 1], runs
    loser = next(err for status, err in runs if status == 1)
    assert loser == "vantrel: error: {} exists; give --force to replace it\n".format(target)
    winner = two_inputs[[status for status, _ in runs].index(0)]
    ingest(winner, tmp_path / "alone")
    assert _dataset_content(target) == _dataset_content(tmp_path / "alone")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["alone", "first", "out", "second"]


def test_with_force_the_later_ingest_replaces_the_whole_dataset(tmp_path, two_inputs):
    target = tmp_path / "out"
    ingest(two_inputs[0], target)
    expected = []
    for k, source in enumerate(two_inputs):
        ingest(source, tmp_path / "alone{}".format(k))
        expected.append(_dataset_content(tmp_path / "alone{}".format(k)))
    assert expected[0] != expected[1]
    first = _start(two_inputs[1], "-o", target, "--force")
    second = _start(two_inputs[0], "-o", target, "--force")
    assert [_finish(first)[0], _finish(second)[0]] == [0, 0]
    assert _dataset_content(target) in expected
    leftovers = [p.name for p in tmp_path.iterdir() if p.name.startswith(".")]
    assert leftovers == []


@pytest.mark.parametrize("spoil, message", [
    pytest.param(lambda d: (d / "bars.csv").write_text("code,date,open,high,low,close,volume\nA.X,2020-01-02,1,1,1,-1,5\n"),
                 "close price -1.0 is not a positive number", id="refused-while-checking"),
    pytest.param(lambda d: (d / "factors.csv").write_text("date,code,9bad\n2020-01-02,A.X,1\n"),
                 "'9bad' cannot name a factor", id="refused-factor-name"),
])
def test_a_refused_ingest_leaves_no_build_folder(tmp_path, spoil, message):
    source = write_frames(small_market(), tmp_path / "in", ".csv")
    spoil(source)
    # A folder a killed ingest left behind goes too.
    (tmp_path / ".out.ingest-999999999-abc").mkdir()
    with pytest.raises(IngestError, match=message):
        ingest(source, tmp_path / "out")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_the_dataset_root_gets_the_umask_mode(tmp_path, umask):
    source = write_frames(small_market(), tmp_path / "in", ".csv")
    previous = os.umask(umask)
    try:
        result = ingest(source, tmp_path / "out")
    finally:
        os.umask(previous)
    assert stat.S_IMODE(result.path.stat().st_mode) == 0o777 & ~umask


@pytest.mark.parametrize("where, code", [("factor", "ENOSPC"), ("build", "EROFS"), ("lock", "EACCES")])
def test_a_file_system_that_refuses_the_dataset_is_one_error_naming_path_and_cause(tmp_path, monkeypatch,
                                                                                   where, code):
    import errno

    import morlith

    from vantrel.data import publish

    number = getattr(errno, code)

    def refuse(*args, **kwargs):
        raise OSError(number, os.strerror(number), str(tmp_path / "place"))
    target = {"factor": (morlith, "write_factor"), "build": (publish.tempfile, "mkdtemp"),
              "lock": (publish.os, "open")}[where]
    source = write_frames(small_market(), tmp_path / "in", ".csv")
    monkeypatch.setattr(*target, refuse)
    with pytest.raises(VantrelOutputError) as info:
        ingest(source, tmp_path / "out")
    monkeypatch.undo()
    assert info.value.errno == number and info.value.path == tmp_path / "out"
    assert str(info.value) == "cannot write the dataset {}: {} ({})".format(tmp_path / "out", os.strerror(number),
                                                                            tmp_path / "place")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


def test_the_inputs_error_comes_before_the_file_systems(tmp_path, monkeypatch):
    """The bundle is written while the factors are built; a factor file refused after that still is the error
    reported, not the file system's, and nothing is left behind."""
    import errno

    from vantrel.data import publish

    def refuse(*args, **kwargs):
        raise OSError(errno.EROFS, os.strerror(errno.EROFS), str(tmp_path / "place"))
    source = write_frames(small_market(), tmp_path / "in", ".csv")
    (source / "factors.csv").write_text("date,code,9bad\n2020-01-02,A.X,1\n")
    monkeypatch.setattr(publish.tempfile, "mkdtemp", refuse)
    with pytest.raises(IngestError, match="'9bad' cannot name a factor"):
        ingest(source, tmp_path / "out")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]
