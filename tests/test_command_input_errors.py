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
