"""The worked example of docs/data.md runs as written.

Writes the example's files, runs its commands and compares what they print
with what the page shows, then checks the page's claims about the result
(the dated industry, the suspensions, the index membership).
"""

import pathlib
import re
import shlex

import numpy as np
import pandas as pd
import pytest

import morlith
from vantrel.cli import main
from vantrel.data.datasource import BundleDataSource
from vantrel.execute.market_feed import FactorMarketFeed

PAGE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "data.md"
BLOCK = re.compile(r"```(\w+)([^\n]*)\n(.*?)```", re.S)


@pytest.fixture(autouse=True)
def fresh_client():
    morlith.close()
    yield
    morlith.close()


def _blocks(kind):
    return [(info, body) for language, info, body in BLOCK.findall(PAGE.read_text()) if language == kind]


def test_the_worked_example_runs_as_shown(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    files = _blocks("csv")
    assert len(files) == 6
    for info, body in files:
        path = tmp_path / re.search(r'title="([^"]+)"', info).group(1)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(body)
    commands = _blocks("console")
    assert [body.split("\n")[0] for _, body in commands] == ["$ vantrel ingest my_export -o my_dataset",
                                                             "$ vantrel info my_dataset"]
    for _, body in commands:
        command, *shown = body.rstrip("\n").split("\n")
        assert main(shlex.split(command[2:])[1:]) == 0
        assert capsys.readouterr().out.rstrip("\n").split("\n") == shown

    source = BundleDataSource("my_dataset/bundle", "my_dataset/factors", meta_dir="my_dataset/meta")
    assert source.get_industry_tag(["600000.SH"], "2024-01-04").tolist() == ["Banks"]
    assert source.get_industry_tag(["600000.SH"], "2024-01-05").tolist() == ["Financial Holding"]
    feed = FactorMarketFeed("my_dataset/bundle")
    days = pd.bdate_range("2024-01-02", "2024-01-08")
    assert feed.is_suspended("600000.SH", days[0], days[-1]).tolist() == [False, False, True, False, True]
    # 000001.SZ's closes before its ex-rights day, rescaled to the factor of 2024-01-08.
    np.testing.assert_allclose(feed.get_market_data("000001.SZ", "close", days[-1], 2),
                               [9.27 * 108.3 / 110.2, 9.04])
    from vantrel.ingest.cli import universe_index_members

    assert universe_index_members("my_dataset/meta", "000300.SH", days[3], days[-1]) == ["000001.SZ"]
