"""Native panels: day-bar fields of many stocks as date x stock tables.

Protects what a panel factor reads: the value on every (date, stock) cell,
NaN exactly where the stock has no bar (or, when carried, the last bar over
a suspension), the three adjustment bases, bar lags that count bars as the
feed's windows do, and the masks beside them.  Hand-worked cases come from
the labelled bundle of the feed tests (``feed_cases``); the oracle is the
feed itself: a panel column equals the feed's window over the same bars,
bit for bit.
"""

import numpy as np
import pandas as pd
import pytest

from feed_cases import CALENDAR, write_labelled_bundle
from vantrel.exception import VantrelUserException
from vantrel.execute.market_feed import FactorMarketFeed
from vantrel.data.panel import Panel, bar_panel

NAN = np.nan
FIRST, LAST = pd.Timestamp("2018-01-02"), pd.Timestamp("2018-01-12")


@pytest.fixture(scope="module")
def labelled_feed(tmp_path_factory):
    return FactorMarketFeed(str(write_labelled_bundle(tmp_path_factory.mktemp("panel-bundle"))))


@pytest.fixture(scope="module")
def sample_feed():
    from vantrel.engine import get_feed
    from vantrel.data.sample import ensure_sample

    return get_feed(ensure_sample() / "bundle")


def _column(feed, code, field, **options):
    basis = options.pop("basis", None)
    return Panel(feed, [code], FIRST, LAST, basis=basis).field(field, **options)[code].tolist()


# 000002.XSHE: bars 0102 (close 21, volume 100), 0103 (20, 200), suspended on
# 0104, ex-rights on 0105 (factor 1.0 -> 2.0) with 0105 (10, 300) and 0108
# (10.5, 400); no bars after 0108.  Forward adjustment keeps the level of its
# last bar (factor 2.0): earlier prices halve, earlier volumes double.
# 000006.XSHE: close 30 on 0102..0109, factors 1.0, 1.0, 1.5, 1.5, 3.0, 3.0.
@pytest.mark.parametrize(
    "code, field, options, expected",
    [
        pytest.param("000002.XSHE", "close", {}, [10.5, 10, NAN, 10, 10.5, NAN, NAN, NAN, NAN], id="forward"),
        pytest.param("000002.XSHE", "close", {"adjust": "backward"}, [21, 20, NAN, 20, 21] + [NAN] * 4,
                     id="backward"),
        pytest.param("000002.XSHE", "close", {"adjust": "none"}, [21, 20, NAN, 10, 10.5] + [NAN] * 4, id="raw"),
        pytest.param("000002.XSHE", "ex_factor", {}, [1, 1, NAN, 2, 2] + [NAN] * 4, id="factor-matrix"),
        pytest.param("000002.XSHE", "volume", {}, [200, 400, NAN, 300, 400] + [NAN] * 4, id="volume-divided"),
        pytest.param("000002.XSHE", "total_turnover", {}, [2100, 4000, NAN, 3000, 4200] + [NAN] * 4,
                     id="turnover-as-stored"),
        pytest.param("000002.XSHE", "close", {"suspended": "carry"}, [10.5, 10, 10, 10, 10.5] + [NAN] * 4,
                     id="carry-price"),
        pytest.param("000002.XSHE", "volume", {"suspended": "carry"}, [200, 400, 0, 300, 400] + [NAN] * 4,
                     id="carry-volume-zero"),
        pytest.param("000002.XSHE", "close", {"lag": 1}, [NAN, 10.5, NAN, 10, 10] + [NAN] * 4,
                     id="lag-skips-the-suspension"),
        pytest.param("000002.XSHE", "close", {"lag": 1, "suspended": "carry"}, [NAN, 10.5, 10.5, 10, 10] + [NAN] * 4,
                     id="lag-on-a-carried-day"),
        pytest.param("000006.XSHE", "close", {}, [10, 10, 15, 15, 30, 30, NAN, NAN, NAN], id="late-factor-rows"),
        pytest.param("000006.XSHE", "close", {"basis": "2018-01-05"}, [20, 20, 30, 30, 60, 60, NAN, NAN, NAN],
                     id="earlier-basis"),
        pytest.param("000003.XSHE", "close", {"suspended": "carry"}, [NAN] * 9, id="never-traded"),
        pytest.param("000099.XSHE", "close", {}, [NAN] * 9, id="record-without-bars"),
        pytest.param("NOT.A.CODE", "close", {}, [NAN] * 9, id="unknown-code"),
    ],
)
def test_hand_worked_cells(labelled_feed, code, field, options, expected):
    np.testing.assert_array_equal(_column(labelled_feed, code, field, **options), expected)


def test_masks_and_grid(labelled_feed):
    panel = Panel(labelled_feed, ["000002.XSHE", "000005.XSHE", "NOT.A.CODE"], FIRST, LAST)
    assert list(panel.dates) == [pd.Timestamp(str(key)) for key in CALENDAR]
    assert list(panel.codes) == ["000002.XSHE", "000005.XSHE", "NOT.A.CODE"]
    assert panel.has_bar["000002.XSHE"].tolist() == [True, True, False, True, True] + [False] * 4
    assert panel.suspended["000002.XSHE"].tolist() == [False, False, True] + [False] * 6
    assert not panel.suspended["NOT.A.CODE"].any()
    # listed 2012 and "0000-00-00" (unknown): every date counts as listed
    assert panel.listed["000002.XSHE"].all() and panel.listed["000005.XSHE"].all()
    index = panel.index("000300.XSHG")
    assert index.index.equals(panel.dates)
    np.testing.assert_array_equal(index.to_numpy()[:3], [4000.12, NAN, 4010.0])


def test_listed_mask_follows_each_listing_date(sample_feed):
    dates = sample_feed._trading_dates
    codes = list(sample_feed._stocks._index)
    panel = Panel(sample_feed, codes, dates[0], dates[-1])
    inside = 0
    for code in codes:
        listed = sample_feed.listed_date(code)
        expected = np.ones(len(dates), bool) if listed is None else np.asarray(panel.dates >= listed)
        np.testing.assert_array_equal(panel.listed[code].to_numpy(), expected, err_msg=code)
        inside += 0 < expected.sum() < len(dates)
    assert inside > 10  # stocks listed during the sample's span


def test_window_is_the_lags_oldest_first(labelled_feed):
    panel = Panel(labelled_feed, ["000002.XSHE", "000001.XSHE"], FIRST, LAST)
    window = panel.window("close", 3)
    assert window.shape == (3, len(CALENDAR), 2)
    for k in range(3):
        np.testing.assert_array_equal(window[k], panel.field("close", lag=2 - k).to_numpy())


def test_large_windows_split_over_threads_equal_single_lags(sample_feed):
    """30 bars of the whole sample (11 M values) are filled on several threads; each lag alone on one."""
    dates = sample_feed._trading_dates
    panel = Panel(sample_feed, list(sample_feed._stocks._index), dates[0], dates[-1])
    window = panel.window("close", 30, suspended="carry")
    for k in (0, 13, 29):
        np.testing.assert_array_equal(window[k], panel.field("close", lag=29 - k, suspended="carry").to_numpy())


def test_columns_equal_the_feeds_windows(sample_feed):
    """Every stock's panel values equal the feed's window over the same bars, bit for bit."""
    dates = sample_feed._trading_dates
    start, end = dates[200], dates[700]
    codes = list(sample_feed._stocks._index)
    panel = Panel(sample_feed, codes, start, end)
    stamps = panel.dates
    checked = 0
    for field in ("open", "close", "high", "low", "volume", "total_turnover"):
        values = panel.field(field)
        for code in codes:
            bars = panel.has_bar[code].to_numpy()
            if not bars.any():
                assert values[code].isna().all()
                continue
            last_bar = stamps[np.flatnonzero(bars)[-1]]
            window = sample_feed.get_market_data(code, field, last_bar, int(bars.sum()))
            column = values[code].to_numpy()
            np.testing.assert_array_equal(column[bars], window, err_msg="{} {}".format(code, field))
            assert np.isnan(column[~bars]).all()
            checked += 1
    assert checked > 1000


def test_lags_equal_the_first_value_of_each_window(sample_feed):
    """On a date with a bar, lag k is the first value of the feed's (k + 1)-bar window."""
    dates = sample_feed._trading_dates
    codes = list(sample_feed._stocks._index)[::10]
    for date in (dates[30], dates[500], dates[-1]):
        panel = Panel(sample_feed, codes, date, date, basis=date)
        for k in (0, 1, 5, 25):
            row = panel.field("close", lag=k).iloc[0]
            for code in codes:
                if not panel.has_bar[code].iloc[0]:
                    assert np.isnan(row[code])
                    continue
                window = sample_feed.get_market_data(code, "close", date, k + 1)
                expected = window[0] if len(window) == k + 1 else NAN
                np.testing.assert_array_equal(row[code], expected)


def test_carry_repeats_the_last_bar_on_suspended_days_only(sample_feed):
    codes = list(sample_feed._stocks._index)
    dates = sample_feed._trading_dates
    panel = Panel(sample_feed, codes, dates[0], dates[-1])
    plain, carried = panel.close, panel.field("close", suspended="carry")
    suspended, bars = panel.suspended.to_numpy(), panel.has_bar.to_numpy()
    assert suspended.any()
    np.testing.assert_array_equal(carried.to_numpy()[bars], plain.to_numpy()[bars])
    expected = plain.ffill().to_numpy()
    np.testing.assert_array_equal(carried.to_numpy()[suspended], expected[suspended])
    assert np.isnan(carried.to_numpy()[~bars & ~suspended]).all()


def test_bar_panel_defaults_to_every_stock_and_date(labelled_feed):
    close = bar_panel(labelled_feed, "close")
    assert list(close.columns) == list(labelled_feed._stocks._index)
    assert len(close.index) == len(CALENDAR)


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(lambda p: p.field("vwap"), "field must be one of", id="unknown-field"),
        pytest.param(lambda p: p.field("close", adjust="sideways"), "adjust must be one of", id="unknown-adjust"),
        pytest.param(lambda p: p.field("close", suspended="fill"), "suspended must be one of", id="unknown-mode"),
        pytest.param(lambda p: p.field("close", lag=-1), "lag must be a number of bars", id="negative-lag"),
        pytest.param(lambda p: p.window("close", 0), "length must be a positive", id="empty-window"),
        pytest.param(lambda p: p.index("000300.XSHG", "ex_factor"), "field must be one of", id="index-factor"),
    ],
)
def test_bad_requests_are_user_errors(labelled_feed, call, message):
    panel = Panel(labelled_feed, ["000001.XSHE"], FIRST, LAST)
    with pytest.raises(VantrelUserException, match=message):
        call(panel)


@pytest.mark.parametrize(
    "change, error, message",
    [
        pytest.param({"ranges": np.array([[0, 10 ** 9]])}, ValueError, "lies outside the table", id="range-past-end"),
        pytest.param({"ranges": np.array([[5, 2]])}, ValueError, "lies outside the table", id="reversed-range"),
        pytest.param({"keys": np.array([20180103, 20180102])}, ValueError, "strictly ascending", id="keys-unsorted"),
        pytest.param({"layout": (0, 10 ** 6)}, ValueError, "outside the table's records", id="offset-outside"),
        pytest.param({"table": np.zeros((2, 2))}, TypeError, "one-dimensional", id="not-a-record-array"),
        pytest.param({"suspension": (np.zeros((1, 1), bool), [0], 0)}, ValueError, "outside the suspension matrix",
                     id="dates-past-the-matrix"),
    ],
)
def test_native_entry_checks_its_input(labelled_feed, change, error, message):
    """Wrong buffers raise instead of reading outside memory."""
    from vantrel.execute.panels import fill_panels

    table = labelled_feed._stocks._table
    fields = table.dtype.fields
    arguments = {"table": table, "layout": (fields["date"][1], fields["ex_factor"][1]),
                 "fields": [(fields["close"][1], 1, False, 0)], "ranges": np.array([[0, 2]]),
                 "keys": np.array(CALENDAR), "basis_key": CALENDAR[-1], "adjust": 1, "suspension": None}
    arguments.update(change)
    with pytest.raises(error, match=message):
        fill_panels(**arguments)
