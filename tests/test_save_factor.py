"""``report --save-factor`` keeps the factor store's contents unless told otherwise.

Protects the vendor's data in a factor store: a name the store already holds
is replaced only with ``--force``, a factor the analysis itself reads (market
caps, the style exposures' sources) only with ``--force`` and a warning, and
the run's own analysis reads the values stored before it.
"""

import shutil

import morlith
import numpy as np
import pytest

from vantrel import cli


@pytest.fixture(scope="module")
def sample_root(tmp_path_factory):
    from vantrel.data.sample import build_sample

    root = tmp_path_factory.mktemp("save-factor-sample")
    build_sample(root, seed=3)
    return root


@pytest.fixture
def store(sample_root, tmp_path):
    copy = tmp_path / "factors"
    shutil.copytree(sample_root / "factors", copy)
    return copy


def _report(sample_root, store, tmp_path, *extra):
    return cli.main(["report", "--bundle", str(sample_root / "bundle"), "--factor-store", str(store),
                     "--meta", str(sample_root / "meta"), "--start", "2023-06-01", "--end", "2023-12-29",
                     "--universe-size", "30", "--workers", "1", "--no-progress",
                     "--output", str(tmp_path / "r.html"), *extra])


def _stored(store, name):
    dates, codes, values = morlith.factor_arrays(name, path=store)
    return values


@pytest.mark.parametrize("extra, message", [
    pytest.param(["--save-factor", "market_cap"], "--save-factor market_cap: the analysis reads market_cap",
                 id="market-cap"),
    pytest.param(["--save-factor", "pe_ratio", "--neutralization", "style"],
                 "--save-factor pe_ratio: the analysis reads pe_ratio", id="style-source"),
    pytest.param(["--save-factor", "turnover_rate", "--neutralization", "style:turnover_rate"],
                 "the analysis reads turnover_rate", id="named-style"),
    pytest.param(["--save-factor", "turnover_rate"], "--save-factor turnover_rate: the factor store .* already "
                 "holds turnover_rate", id="held"),
])
def test_a_stored_factor_is_not_replaced_without_force(capsys, sample_root, store, tmp_path, extra, message):
    import re

    name = extra[1]
    before = _stored(store, name)
    assert _report(sample_root, store, tmp_path, *extra) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(message, err) and "--force" in err, err
    np.testing.assert_array_equal(_stored(store, name), before)
    assert not (tmp_path / "r.html").exists()


def test_force_replaces_and_says_so_for_a_factor_the_analysis_reads(capsys, sample_root, store, tmp_path):
    before = _stored(store, "market_cap")
    assert _report(sample_root, store, tmp_path, "--save-factor", "market_cap", "--force") == 0
    err = capsys.readouterr().err
    assert "warning: --save-factor market_cap replaces the stored market_cap that the analysis reads" in err
    assert not np.array_equal(_stored(store, "market_cap"), before, equal_nan=True)
    # A held factor the analysis does not read is replaced without a word; a new name needs no --force.
    assert _report(sample_root, store, tmp_path, "--save-factor", "turnover_rate", "--force") == 0
    assert _report(sample_root, store, tmp_path, "--save-factor", "rev") == 0
    assert "warning" not in capsys.readouterr().err
    assert {"rev", "turnover_rate"} <= set(morlith.list_factors(store))


def test_the_run_that_replaces_market_caps_analyses_the_stored_ones(capsys, sample_root, store, tmp_path):
    # The size breakdown of this run is the one a run without saving gives.
    assert _report(sample_root, store, tmp_path, "--export", str(tmp_path / "plain")) == 0
    assert _report(sample_root, store, tmp_path, "--save-factor", "market_cap", "--force",
                   "--export", str(tmp_path / "saved")) == 0
    plain, saved = sorted((tmp_path / "plain").iterdir()), sorted((tmp_path / "saved").iterdir())
    assert [p.name for p in plain] == [p.name for p in saved]
    for first, second in zip(plain, saved):
        if first.is_file():
            assert first.read_bytes() == second.read_bytes(), first.name


def test_force_without_save_factor_is_a_usage_error(capsys, sample_root, store, tmp_path):
    assert _report(sample_root, store, tmp_path, "--force") == 2
    assert "--force replaces a factor saved by --save-factor" in capsys.readouterr().err
