"""The ``vantrel report`` command: arguments, exit codes, messages, the default run.

Protects what a person at a terminal sees: invalid arguments give one line
on standard error and exit status 2; a run that fails on its input (missing
bundle or factor file, a factor that fails to load or to compute) gives one
line and exit status 1, never a traceback; a good run writes the report and
prints the IC summary, the report's path and the timings of each stage.
"""

import os
import re
import subprocess
import sys

import pytest

from vantrel import cli


def _run(capsys, *argv):
    status = cli.main(list(argv))
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize(
    "argv, message",
    [
        pytest.param(["report", "--period", "0"], "--period: expected a positive integer", id="period-zero"),
        pytest.param(["report", "--period", "five"], "--period: expected an integer", id="period-text"),
        pytest.param(["report", "--shift-days", "-1"], "--shift-days: expected an integer of 0 or more",
                     id="negative-shift"),
        pytest.param(["report", "--universe-size", "3", "--universe", "A,B"], "not allowed with argument",
                     id="two-universes"),
        pytest.param(["report", "--winzorization", "max"], "invalid choice: 'max'", id="unknown-winsorization"),
        pytest.param(["report", "--neutralization", "sideways"], "unknown method 'sideways'",
                     id="unknown-neutralization"),
        pytest.param(["report", "--neutralization", "industry:size"], "only style and industry_style take",
                     id="exposures-without-style"),
        pytest.param(["report", "--colour", "red"], "unrecognized arguments: --colour", id="unknown-option"),
        pytest.param(["report", "--start", "someday"], "'someday' is not a date", id="bad-start"),
        pytest.param(["report", "--start", "2023-06-01", "--end", "2023-01-01"],
                     "--start 2023-06-01 lies after --end 2023-01-01", id="reversed-range"),
        pytest.param(["report", "--universe", " , "], "--universe: no stock code given", id="empty-universe"),
        pytest.param(["frobnicate"], "invalid choice: 'frobnicate'", id="unknown-command"),
    ],
)
def test_invalid_arguments_exit_2_with_one_line(capsys, sample_root, argv, message):
    argv = argv + (["--bundle", str(sample_root / "bundle")] if argv[0] == "report" else [])
    status, out, err = _run(capsys, *argv)
    assert status == 2
    assert err.count("\n") == 1 and err.startswith("vantrel: error: ")
    assert message in err
    assert "Traceback" not in err and out == ""


@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param("none", "none", id="none"),
        pytest.param("industry", "industry", id="industry"),
        pytest.param("style", "style", id="style-default-exposures"),
        pytest.param("style:size,value", ("style", ("size", "value")), id="style-with-exposures"),
        pytest.param("industry_style: size ", ("industry_style", ("size",)), id="spaces"),
    ],
)
def test_neutralization_values(text, expected):
    assert cli.parse_neutralization(text) == expected


def test_bare_command_prints_help_and_exits_2(capsys):
    status, out, err = _run(capsys)
    assert status == 2
    assert "report" in err and out == ""


def test_help_and_version_exit_0(capsys):
    status, out, _ = _run(capsys, "report", "--help")
    assert status == 0 and "--universe-size" in out and "--no-rank-ic" in out
    status, out, _ = _run(capsys, "--version")
    assert status == 0 and out.startswith("vantrel ")


@pytest.fixture(scope="module")
def sample_root(tmp_path_factory):
    from vantrel.sample import build_sample

    root = tmp_path_factory.mktemp("cli-sample")
    build_sample(root, seed=5)
    return root


def _report_args(sample_root, tmp_path, *extra, universe_size=True):
    args = ["report", "--bundle", str(sample_root / "bundle"), "--factor-store", str(sample_root / "factors"),
            "--meta", str(sample_root / "meta"), "--start", "2023-01-01", "--end", "2023-12-29",
            "--workers", "1", "--output", str(tmp_path / "r.html")]
    if universe_size:
        args += ["--universe-size", "40"]
    return args + list(extra)


def _factor_file(tmp_path, text):
    path = tmp_path / "my_factor.py"
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize(
    "extra, message",
    [
        pytest.param(lambda t: ["--bundle", str(t / "nowhere")], "no data bundle at .*nowhere", id="missing-bundle"),
        pytest.param(lambda t: ["--factor", str(t / "missing.py")], "factor file .*missing.py does not exist",
                     id="missing-factor-file"),
        pytest.param(lambda t: ["--factor", _factor_file(t, "def compute(:\n")],
                     r"cannot load .*my_factor.py: SyntaxError: invalid syntax \(.*my_factor.py, line 1\)", id="syntax-error"),
        pytest.param(lambda t: ["--factor", _factor_file(t, "def compute(f, i, d):\n    return 1 / 0\n")],
                     r"compute failed for \S+ on \d{4}-\d\d-\d\d: ZeroDivisionError: division by zero "
                     r"\(.*my_factor.py, line 2\)", id="compute-raises"),
        pytest.param(lambda t: ["--universe", "000001.XSHE,NOT.A.CODE"], "not in the bundle .*NOT.A.CODE",
                     id="unknown-stock"),
        pytest.param(lambda t: ["--factor-store", str(t / "no-store")], "no factor store at .*no-store",
                     id="missing-factor-store"),
        pytest.param(lambda t: ["--start", "2023-12-27"], "not enough trading days",
                     id="range-too-short-for-the-period"),
        pytest.param(lambda t: ["--output", str(t / "no-dir" / "r.html")], "no directory .*no-dir",
                     id="output-directory-missing"),
    ],
)
def test_runtime_failures_exit_1_with_one_line(capsys, sample_root, tmp_path, extra, message):
    extra_args = extra(tmp_path)
    argv = _report_args(sample_root, tmp_path, *extra_args, universe_size="--universe" not in extra_args)
    status, out, err = _run(capsys, *argv)
    assert status == 1, err
    assert err.count("\n") == 1 and err.startswith("vantrel: error: "), err
    assert "Traceback" not in err
    assert re.search(message, err), err


def test_report_run_writes_the_report_and_summary(capsys, sample_root, tmp_path):
    status, out, err = _run(capsys, *_report_args(sample_root, tmp_path, "--factor", "value_ep",
                                                  "--neutralization", "industry", "--no-progress"))
    assert status == 0, err
    # the feed announces each prefetched factor on a line of its own
    lines = [line for line in out.splitlines() if not line.startswith("prepare for ")]
    assert re.fullmatch(r"value_ep on 40 stocks, 2023-01-0\d to 2023-12-2\d \(\d+ trading days\), period 5", lines[0])
    assert re.match(r"IC mean -?\d\.\d{4}  IR -?\d\.\d{4}  \(rank IC over \d+ sampled dates\)", lines[1])
    assert lines[2] == "report: {}".format(tmp_path / "r.html")
    for stage in ("feed", "evaluation", "analysis", "report", "total"):
        assert re.search(r"\b{} \d+\.\d\d s".format(stage), lines[3]), lines[3]
    text = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert "value_ep" in text and "industry" in text


def test_default_run_uses_the_sample(tmp_path):
    """``vantrel report`` with no options, as a person would first run it."""
    import vantrel

    # The child imports the same vantrel as this process, installed or not.
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(vantrel.__file__)))
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [package_parent, env.get("PYTHONPATH", "")] if p)
    done = subprocess.run([sys.executable, "-m", "vantrel", "report"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    report = tmp_path / "vantrel-report.html"
    assert report.is_file() and report.stat().st_size > 100_000
    assert "reversal_20d on " in done.stdout
    assert "report: {}".format(report) in done.stdout
    timings = done.stdout.splitlines()[-1]
    for stage in ("sample", "feed", "evaluation", "analysis", "report", "total"):
        assert stage in timings
    assert (tmp_path / "cache" / "vantrel").is_dir()
