"""The ``vantrel report`` command: arguments, exit codes, messages, the default run.

Protects what a person at a terminal sees: invalid arguments give one line
on standard error and exit status 2; a run that fails on its input (missing
bundle or factor file, a factor that fails to load or to compute) gives one
line and exit status 1, never a traceback; a good run writes the report and
prints the IC summary, the report's path and the timings of each stage.
"""

import math
import os
import re
import shutil
import subprocess
import sys

import pytest

from vantrel import cli
from vantrel.examples import EXAMPLES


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
        pytest.param(["report", "--neutralization", "style:"], "--neutralization 'style:': no exposure named after "
                     "the colon; name them (style:size,value) or give style alone for the default exposures "
                     "(size, value)", id="style-colon-without-exposures"),
        pytest.param(["report", "--neutralization", "industry_style: , "], "no exposure named after the colon",
                     id="industry-style-blank-exposures"),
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
    from vantrel.data.sample import build_sample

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


def _damaged(tmp_path, sample_root, part, name, damage):
    """A copy of one part of the sample ("bundle", "factors", "meta") with one file damaged."""
    copy = tmp_path / part
    shutil.copytree(sample_root / part, copy)
    target = copy / name
    if target.is_dir():  # a bcolz column: cut its first data chunk
        target = sorted((target / "data").iterdir())[0]
    damage(target)
    return ["--" + {"bundle": "bundle", "factors": "factor-store", "meta": "meta"}[part], str(copy)]


def _truncate(path):
    path.write_bytes(path.read_bytes()[:40])


def _rewrite_dates(edit):
    """A damage that rewrites the date column of a factor file through ``edit(pyarrow column)``."""
    def damage(path):
        import pyarrow.parquet as pq

        table = pq.read_table(path)
        pq.write_table(edit(table), path)
    return damage


def _codes(sample_root, count, start=0):
    from vantrel import engine

    return ",".join(engine.default_universe(str(sample_root / "bundle"), "2023-12-29")[start:start + count])


NEVER_IN_JUNE = "def compute(f, i, d):\n    return None if d.month == 6 else float(f.get_factor(i, 'close', d, 1)[-1])\n"
UNDECLARED = "import numpy as np\ndef compute(f, i, d):\n    return np.asarray(f.get_factor(i, {!r}, d, 1))[-1]\n"
DEPENDS_TYPO = "from vantrel.engine import factor\n@factor(depends=('pe_ratoi',))\ndef compute(f, i, d):\n    return 1.0\n"


@pytest.mark.parametrize(
    "extra, message",
    [
        pytest.param(lambda t, r: ["--bundle", str(t / "nowhere")], "no data bundle at .*nowhere", id="missing-bundle"),
        pytest.param(lambda t, r: ["--factor", str(t / "missing.py")], "factor file .*missing.py does not exist",
                     id="missing-factor-file"),
        pytest.param(lambda t, r: ["--factor", _factor_file(t, "def compute(:\n")],
                     r"cannot load .*my_factor.py: SyntaxError: invalid syntax \(.*my_factor.py, line 1\)", id="syntax-error"),
        pytest.param(lambda t, r: ["--factor", _factor_file(t, "def compute(f, i, d):\n    return 1 / 0\n")],
                     r"compute failed for \S+ on \d{4}-\d\d-\d\d: ZeroDivisionError: division by zero "
                     r"\(.*my_factor.py, line 2\)", id="compute-raises"),
        pytest.param(lambda t, r: ["--factor", "reversal20"], r"--factor 'reversal20' is neither a factor file, a "
                     r"built-in example \({}\) nor source text .*did you mean reversal_20d\?".format(
                         re.escape(", ".join(EXAMPLES))), id="factor-name-typo"),
        pytest.param(lambda t, r: ["--factor", _factor_file(t, "def compute(f, i, d):\n    return 1.0\n")[:-3]],
                     r"--factor '.*my_factor' is neither .* did you mean .*my_factor.py\?", id="file-without-ending"),
        pytest.param(lambda t, r: ["--factor", str(t)], "--factor .* is a directory; give a factor file",
                     id="factor-directory"),
        pytest.param(lambda t, r: ["--factor", "def compute(feed, date):\n    return 1.0\n"],
                     r"is compute\(feed, date\); the engine calls compute\(feed, order_book_id, date\)",
                     id="wrong-signature"),
        pytest.param(lambda t, r: ["--factor", UNDECLARED.format("pe_ratio")],
                     r"reads the pre-computed factor 'pe_ratio' without declaring it: declare it in depends",
                     id="undeclared-factor"),
        pytest.param(lambda t, r: ["--factor", UNDECLARED.format("clsoe")],
                     r"reads 'clsoe', which is neither a day-bar field .* did you mean 'close'\?", id="field-typo"),
        pytest.param(lambda t, r: ["--factor", DEPENDS_TYPO], r"depends names 'pe_ratoi', which the factor store .* "
                     r"does not hold; it holds market_cap, pe_ratio, turnover_rate \(did you mean 'pe_ratio'\?\)",
                     id="depends-typo"),
        pytest.param(lambda t, r: ["--factor", "def compute(f, i, d):\n    return float('inf')\n"],
                     "the factor has no finite value on any of the", id="infinite-factor"),
        pytest.param(lambda t, r: ["--factor", _factor_file(t, "import sys\nsys.exit(3)\n")],
                     r"cannot load .*my_factor.py: it called sys.exit\(3\); factor code must not end the process "
                     r"\(.*my_factor.py, line 2\)", id="exit-while-loading"),
        pytest.param(lambda t, r: ["--factor", _factor_file(t, "import sys\ndef compute(f, i, d):\n    sys.exit()\n")],
                     r"compute failed for \S+ on \d{4}-\d\d-\d\d: it called sys.exit\(None\); .*my_factor.py, line 3",
                     id="exit-in-compute"),
        pytest.param(lambda t, r: ["--factor", _factor_file(t, "import sys\ndef compute_panel(panel):\n"
                                                               "    sys.exit('done')\n")],
                     r"compute_panel failed for the dates .*: it called sys.exit\('done'\)", id="exit-in-compute-panel"),
        pytest.param(lambda t, r: ["--factor", NEVER_IN_JUNE], r"the analysis cannot proceed on 2023-06-\d\d: no "
                     "stock has a factor value on that date", id="no-value-inside-the-range"),
        pytest.param(lambda t, r: ["--universe", "{},NOT.A.CODE".format(_codes(r, 1))],
                     "1 stock code.* not in the bundle .*: NOT.A.CODE$", id="unknown-stock"),
        pytest.param(lambda t, r: ["--universe", ",".join("X{:02}".format(i) for i in range(12))],
                     r"12 stock code.* not in the bundle .*: X00, X01, .*, X09, \.\.\.$", id="many-unknown-stocks"),
        pytest.param(lambda t, r: ["--universe", "@" + str(t / "codes.txt")], "--universe: no file .*codes.txt",
                     id="missing-universe-file"),
        pytest.param(lambda t, r: ["--factor-store", str(t / "no-store")],
                     r"no factor store at .*no-store \(--factor-store\)", id="missing-factor-store"),
        pytest.param(lambda t, r: ["--meta", str(t / "no-meta")], r"no meta directory at .*no-meta \(--meta\)",
                     id="missing-meta"),
        pytest.param(lambda t, r: ["--meta", str(next((r / "meta").iterdir()))], r"is not a directory \(--meta\)",
                     id="meta-is-a-file"),
        pytest.param(lambda t, r: _damaged(t, r, "bundle", "instruments.pk", _truncate),
                     "cannot read the data bundle", id="damaged-instruments"),
        pytest.param(lambda t, r: _damaged(t, r, "bundle", "stocks.bcolz/close", _truncate),
                     "cannot read the data bundle", id="damaged-bars"),
        pytest.param(lambda t, r: _damaged(t, r, "factors", "pe_ratio.parquet", _truncate) + ["--factor", "value_ep"],
                     "cannot read the factor store .*pe_ratio", id="damaged-factor-store"),
        pytest.param(lambda t, r: _damaged(t, r, "factors", "pe_ratio.parquet", _rewrite_dates(lambda t: t.slice(0, 0)))
                     + ["--factor", "value_ep"], r"depends names 'pe_ratio', whose file in the factor store .* holds no dates \(an empty table\)",
                     id="factor-file-without-rows"),
        pytest.param(lambda t, r: _damaged(t, r, "factors", "pe_ratio.parquet", _rewrite_dates(
            lambda t: t.set_column(0, "date", t.column(0).cast("timestamp[s]").cast("int64").cast("int32"))))
            + ["--factor", "value_ep"], r"pe_ratio.parquet: column 'date' holds \d+ at row 1, which is no date "
                                        r"yyyymmdd", id="factor-dates-as-seconds"),
        pytest.param(lambda t, r: _damaged(t, r, "meta", "industry.parquet", _truncate)
                     + ["--neutralization", "industry"], "industry.parquet", id="damaged-meta"),
        pytest.param(lambda t, r: ["--universe", _codes(r, 3)], "quantile must be an integer from 2 to 3",
                     id="more-groups-than-stocks"),
        pytest.param(lambda t, r: ["--start", "2023-12-27"], "not enough trading days",
                     id="range-too-short-for-the-period"),
        pytest.param(lambda t, r: ["--output", str(t / "no-dir" / "r.html")], "no directory .*no-dir",
                     id="output-directory-missing"),
    ],
)
def test_runtime_failures_exit_1_with_one_line(capsys, sample_root, tmp_path, extra, message):
    extra_args = extra(tmp_path, sample_root)
    argv = _report_args(sample_root, tmp_path, *extra_args, universe_size="--universe" not in extra_args)
    status, out, err = _run(capsys, *argv)
    assert status == 1, err
    assert err.count("\n") == 1 and err.startswith("vantrel: error: "), err
    assert "Traceback" not in err
    assert re.search(message, err.rstrip("\n")), err


def test_a_missing_factor_store_names_the_option(capsys, sample_root, tmp_path):
    argv = _report_args(sample_root, tmp_path, "--factor", "value_ep")
    argv[argv.index("--factor-store"):argv.index("--factor-store") + 2] = []
    status, _, err = _run(capsys, *argv)
    assert status == 1
    assert re.fullmatch(r"vantrel: error: the analysis reads market caps \(market_cap\) from a factor store, and "
                        r"none was given: pass --factor-store DIR\n", err)


@pytest.mark.parametrize(
    "extra, finite",
    [
        pytest.param([], True, id="defaults"),
        *[pytest.param(["--neutralization", method, ic], finite, id="{}{}".format(method, ic))
          for method, finite in [("none", True), ("industry", True), ("style", None), ("industry_style", None),
                                 ("style:size,value", None)]
          for ic in ("--rank-ic", "--no-rank-ic")],
        pytest.param(["--factor", "value_ep", "--neutralization", "industry_style"], None, id="value-industry-style"),
        pytest.param(["--start", "2019-01-01", "--end", "2019-06-30"], True, id="from-the-first-day"),
        pytest.param(["--universe-size", "3", "--quantile", "3"], True, id="three-stocks"),
        pytest.param(lambda r: ["--universe", _codes(r, 2, start=5), "--quantile", "2"], True, id="two-codes"),
        pytest.param(["--factor", "def compute(f, i, d):\n    return 1.0\n"], False, id="constant-factor"),
        pytest.param(["--factor", "def compute(f, i, d):\n    return float(d.day) if d.day != 15 else 1.0\n"],
                     False, id="constant-on-each-date"),
        pytest.param(["--quantile", "10", "--period", "1", "--shift-days", "0"], True, id="ten-groups-daily"),
        pytest.param(["--include-st", "--include-new", "--new-stock-days", "0"], True, id="all-stocks"),
        pytest.param(["--workers", "2"], True, id="two-workers"),
        pytest.param(["--winzorization", "none", "--no-rank-ic"], True, id="no-winsorization-pearson"),
    ],
)
def test_command_lines_over_the_sample(capsys, sample_root, tmp_path, extra, finite):
    """Each option alone and the risky pairs; ``finite`` None: an IC where the data allow, else explained."""
    extra = extra(sample_root) if callable(extra) else extra
    argv = _report_args(sample_root, tmp_path, universe_size=not any(a.startswith("--universe") for a in extra))
    if "--start" in extra:
        del argv[argv.index("--start"):argv.index("--start") + 4]
    status, out, err = _run(capsys, *argv, *extra)
    assert status == 0, err
    assert "Traceback" not in err
    mean = float(re.search(r"^IC mean (\S+)", out, re.M).group(1))
    sampled = int(re.search(r"IC over (\d+) sampled dates", out).group(1))
    missing = re.search(r"^no IC on (\d+) of (\d+) sampled dates: (.+)$", out, re.M)
    if finite is True:
        assert math.isfinite(mean), out
    elif finite is False:
        assert math.isnan(mean) and missing.group(3) == "{} constant values".format(sampled), out
        assert re.fullmatch(r"vantrel: warning: the factor gives every stock the same value on "
                            r"each date \((1 everywhere|one value per date)\): it ranks no stock above another, so the report has no IC, "
                            r"quantile spread or turnover; check what compute returns\n", err), err
    else:
        assert math.isfinite(mean) or int(missing.group(1)) == sampled, out
    if missing:
        assert missing.group(1) in (tmp_path / "r.html").read_text(encoding="utf-8")


def test_dates_without_values_at_the_start_are_left_out_and_said(capsys, sample_root, tmp_path):
    # reversal_20d needs 21 bars: the sample's first 20 trading days have no value.
    argv = _report_args(sample_root, tmp_path)
    argv[argv.index("--start") + 1] = "2019-01-01"
    argv[argv.index("--end") + 1] = "2019-06-30"
    status, out, err = _run(capsys, *argv)
    assert status == 0, err
    lines = out.splitlines()
    assert re.fullmatch(r"reversal_20d on 40 stocks, 2019-02-\d\d to 2019-06-28 \(\d+ trading days\), period 5",
                        lines[0])
    assert re.fullmatch(r"left out the first 20 trading days \(2019-01-02 to 2019-0\d-\d\d\): no stock has a "
                        r"factor value there", lines[1])
    assert "left out the first 20 trading days" in (tmp_path / "r.html").read_text(encoding="utf-8")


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


def test_engine_warnings_are_one_line_each_on_stderr(capsys, sample_root, tmp_path):
    # window=2 lets the prefetch reach 152 trading days before the range; 300 do not fit.
    far = ("from vantrel.engine import factor\nimport numpy as np\n@factor(depends=('pe_ratio',), window=2)\n"
           "def compute(f, i, d):\n    return np.asarray(f.get_factor(i, 'pe_ratio', d, 300))[-1]\n")
    argv = _report_args(sample_root, tmp_path, "--factor", far, "--start", "2023-10-01")
    status, out, err = _run(capsys, *argv)
    assert status == 0, err
    assert re.fullmatch(r"vantrel: warning: compute read pe_ratio further back than its window of 2 bars: \d+ reads "
                        r"of up to 3\d\d trading days went to the store one at a time; declare "
                        r"@factor\(window=3\d\d\) to have them prefetched\n", err)
    assert "not hitted" not in out and "prepare for" not in out


_INFINITE_FACTOR = ("import math\n"
                    "def compute(feed, code, date):\n"
                    "    closes = feed.get_factor(code, 'close', date, 2)\n"
                    "    if len(closes) < 2:\n"
                    "        return None\n"
                    "    change = closes[-1] / closes[-2] - 1\n"
                    "    return math.inf if change > 0 else (-math.inf if change < -0.01 else change)\n")


def test_infinite_values_are_counted_on_stderr_and_in_the_report(capsys, sample_root, tmp_path):
    argv = _report_args(sample_root, tmp_path, "--factor", _INFINITE_FACTOR, "--start", "2023-09-01")
    status, out, err = _run(capsys, *argv)
    assert status == 0, err
    (line,) = err.splitlines()
    found = re.fullmatch(r"vantrel: warning: the factor returned an infinite value in ([\d,]+) of ([\d,]+) values "
                         r"\(([\d,]+) inf, ([\d,]+) -inf\); the analysis clips them to the largest and smallest "
                         r"finite value of the table \((\S+) and (\S+)\)", line)
    assert found, line
    infinite, total, positive, negative = (int(found.group(k).replace(",", "")) for k in range(1, 5))
    assert infinite == positive + negative and 0 < positive and 0 < negative and infinite < total
    # the count is that of the table the analysis receives
    assert float(found.group(5)) <= 0 and -0.01 <= float(found.group(6)) <= 0
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert '<th scope="row">warnings</th><td>the factor returned an infinite value in {:,} of'.format(infinite) in page
