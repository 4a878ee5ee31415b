"""The worked example of docs/data.md runs as written.

Writes the examples' files, runs their commands and compares what they print
with what the page shows, then checks the page's claims about the results
(the dated industry, the suspensions, the index membership; for the export
in a vendor's units: volumes in shares, amounts and market caps in yuan,
the open days of the calendar, the exclusive industry ends).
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


def _run_the_page(tmp_path, monkeypatch, capsys):
    """Write every file the page shows and run every command, comparing what each prints with the page."""
    monkeypatch.chdir(tmp_path)
    files = _blocks("csv")
    assert len(files) == 14
    for info, body in files:
        path = tmp_path / re.search(r'title="([^"]+)"', info).group(1)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(body)
    commands = _blocks("console")
    assert [body.split("\n")[0].split(" -o ")[0] for _, body in commands] == [
        "$ vantrel ingest my_export", "$ vantrel info my_dataset", "$ vantrel ingest vendor_export"]
    for _, body in commands:
        command, *shown = body.rstrip("\n").split("\n")
        assert main(shlex.split(command[2:])[1:]) == 0
        assert capsys.readouterr().out.rstrip("\n").split("\n") == shown


def test_the_worked_examples_run_as_shown(tmp_path, monkeypatch, capsys):
    _run_the_page(tmp_path, monkeypatch, capsys)

    source = BundleDataSource("my_dataset/bundle", "my_dataset/factors", meta_dir="my_dataset/meta")
    assert source.get_industry_tag(["600000.SH"], "2024-01-04").tolist() == ["Banks"]
    assert source.get_industry_tag(["600000.SH"], "2024-01-05").tolist() == ["Financial Holding"]
    feed = FactorMarketFeed("my_dataset/bundle")
    days = pd.bdate_range("2024-01-02", "2024-01-08")
    assert feed.is_suspended("600000.SH", days[0], days[-1]).tolist() == [False, False, True, False, True]
    # 000001.SZ's closes before its ex-rights day, rescaled to the factor of 2024-01-08.
    np.testing.assert_allclose(feed.get_market_data("000001.SZ", "close", days[-1], 2),
                               [9.27 * 108.3 / 110.2, 9.04])
    from vantrel.data.metadata import universe_index_members

    assert universe_index_members("my_dataset/meta", "000300.SH", days[3], days[-1]) == ["000001.SZ"]

    # The vendor's units, as the page says they are stored.
    import bcolz

    stocks = bcolz.open("vendor_dataset/bundle/stocks.bcolz", "r")
    begin, end = stocks.attrs["line_map"]["000001.SZ"]
    assert stocks["volume"][begin] == 864500
    assert stocks["total_turnover"][begin] == pytest.approx(7875812.0, rel=1e-12)
    source = BundleDataSource("vendor_dataset/bundle", "vendor_dataset/factors", meta_dir="vendor_dataset/meta")
    assert source.get_market_cap(["000001.SZ"], "2024-01-04").tolist() == pytest.approx([176785911000.0])
    assert source.get_industry_tag(["600000.SH"], "2024-01-08").tolist() == ["Banks"]
    assert source.get_industry_tag(["600000.SH"], "2024-01-09").tolist() == ["Financial Holding"]
    feed = FactorMarketFeed("vendor_dataset/bundle")
    days = feed.get_trading_dates(pd.Timestamp("2024-01-04"), pd.Timestamp("2024-01-10"))
    assert [day.day for day in days] == [4, 5, 8, 9, 10]
    assert feed.is_suspended("600000.SH", days[0], days[-1]).tolist() == [False, False, True, False, False]
    np.testing.assert_allclose(feed.get_market_data("000001.SZ", "close", days[2], 2), [9.27 * 108.3 / 110.2, 9.04])
    assert feed.listed_date("000300.SH") == pd.Timestamp("2024-01-04")
    assert universe_index_members("vendor_dataset/meta", "000300.SH", days[2], days[2]) == ["000001.SZ",
                                                                                            "600000.SH"]
    assert universe_index_members("vendor_dataset/meta", "000300.SH", days[3], days[4]) == ["000001.SZ"]


def test_the_page_names_every_bar_field_the_ingest_reads():
    """The bars' row of the roles table and the units list follow the table of bar fields."""
    from vantrel.data.fields import BAR_FIELDS

    text = PAGE.read_text()
    row = next(line for line in text.splitlines() if line.startswith("| `bars`:"))
    required, optional = (cell.strip().split(", ") for cell in row.split("|")[3:5])
    read = [f for f in BAR_FIELDS if f.column]
    assert sorted(required) == sorted(["code", *(f.column for f in read if f.required)])
    assert sorted(optional) == sorted([*(f.column for f in read if not f.required), "adj_factor"])
    units = " ".join(re.findall(r"^- \*\*([^*]+)\*\*", text, re.M))
    assert {f.column for f in read} <= set(re.findall(r"\w+", units))
