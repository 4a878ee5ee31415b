"""The per-thread factor cache of FactorMarketFeed: prepare_for, _get_factor, get_factor.

Protects the calls made to the data client (arguments, the 150-day margin),
the two printed lines, which names bypass the cache, the availability checks
of a prefetch, and the answer of get_factor: one value per bar of the stock's
window, suspended days left out.  A cache hit takes the values that end at
the requested date (found by date in the cached table), so a request ending
before the prefetch's end date gets the values of its own dates; a date the
table does not hold, or too few values up to it, is a miss that is printed
and sent to the client.  Each thread sees only the factors it prefetched,
and many threads at once get exactly the answers of one.
"""

import threading

import numpy as np
import pandas as pd
import pytest

from feed_cases import CALENDAR, FakeClient, ts, write_labelled_bundle
from vantrel.data.bundle import random_bundle
from vantrel.exception import VantrelDataUnavailable
from vantrel.execute import market_feed as mf

MARKET_FIELDS = ["open", "close", "high", "low", "volume", "total_turnover"]


@pytest.fixture(scope="module")
def labelled(tmp_path_factory):
    return str(write_labelled_bundle(tmp_path_factory.mktemp("labelled")))


@pytest.fixture
def feed(labelled):
    return mf.FactorMarketFeed(labelled)


@pytest.fixture
def client(monkeypatch):
    fake = FakeClient([ts(k) for k in CALENDAR])
    monkeypatch.setattr(mf.morlith, "get_factor", fake.get_factor, raising=False)
    return fake


def printed(capsys):
    return capsys.readouterr().out.splitlines()


def value_of(order_book_id, key):
    return float(key % 10000) + int(order_book_id[:6]) / 1000


# ---------------------------------------------------------------- prepare_for

@pytest.mark.parametrize("field", MARKET_FIELDS)
def test_prepare_for_a_market_field_does_nothing(feed, client, capsys, field):
    assert feed.prepare_for(field, ["000001.XSHE"], ts(20180105), 3) is None
    assert client.calls == [] and printed(capsys) == []
    assert not hasattr(feed._local, "cache")


def test_prepare_for_fetches_prints_and_caches(feed, client, capsys):
    end = ts(20180108)
    ids = ["000001.XSHE", "000002.XSHE"]
    assert feed.prepare_for("pe", ids, end, 2) is None
    assert printed(capsys) == ["prepare for pe"]
    [(asked_ids, factor, start, end_date)] = client.calls
    assert asked_ids is ids and factor == "pe" and end_date is end
    assert start == ts(CALENDAR[0])           # fewer than 152 dates: the first of the calendar
    cached = feed._local.cache["pe"]
    assert isinstance(cached, pd.DataFrame) and list(cached.columns) == ids and cached.index[-1] == end


def test_prepare_for_date_is_fetched_like_any_factor(feed, client, capsys):
    feed.prepare_for("date", ["000001.XSHE"], ts(20180105), 1)
    assert printed(capsys) == ["prepare for date"] and len(client.calls) == 1


def test_prepare_for_reaches_back_count_plus_150_trading_dates(tmp_path, monkeypatch):
    random_bundle(tmp_path, n_stocks=5, start="2015-01-05", end="2016-06-30", seed=3)
    feed = mf.FactorMarketFeed(str(tmp_path))
    fake = FakeClient(feed._trading_dates)
    monkeypatch.setattr(mf.morlith, "get_factor", fake.get_factor, raising=False)
    end = feed._trading_dates[300]
    feed.prepare_for("pe", ["000001.XSHE"], end, 10)
    assert fake.calls[0][2] == feed._trading_dates[300 - 159]   # the end date counts as the first


def test_prepare_for_twice_keeps_the_second(feed, client):
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180105), 1)
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180109), 1)
    assert feed._local.cache["pe"].index[-1] == ts(20180109)
    assert feed.get_factor("000001.XSHE", "pe", ts(20180109), 2).tolist() == [value_of("000001", 20180108),
                                                                              value_of("000001", 20180109)]


@pytest.mark.parametrize("answer", [None, "last-label-differs", "no-rows"])
def test_prepare_for_unavailable_factor_leaves_the_cache_alone(feed, monkeypatch, answer):
    # A table without rows (an empty factor file) holds nothing up to the end date either.
    table = pd.DataFrame({"000001.XSHE": [1.0]}, index=[ts(20180104)]) if answer != "no-rows" else pd.DataFrame()
    monkeypatch.setattr(mf.morlith, "get_factor", lambda *a, **k: None if answer is None else table, raising=False)
    with pytest.raises(VantrelDataUnavailable) as info:
        feed.prepare_for("pe", ["000001.XSHE"], ts(20180105), 1)
    assert info.value.args == ("factor pe@2018-01-05 00:00:00 is not available",)
    assert not hasattr(feed._local, "cache")


def test_prepare_for_caches_other_objects_unchecked(feed, monkeypatch):
    series = pd.Series([1.0], index=[ts(20180102)])
    monkeypatch.setattr(mf.morlith, "get_factor", lambda *a, **k: series, raising=False)
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180105), 1)
    assert feed._local.cache["pe"] is series


def test_prepare_for_counts_only_the_calendar_day_of_its_end_date(feed, client, capsys):
    feed.prepare_for("pe", ["000001.XSHE"], pd.Timestamp("2018-01-05 15:00"), 2)
    capsys.readouterr()
    assert feed.get_factor("000001.XSHE", "pe", ts(20180105), 2).tolist() == [
        value_of("000001", 20180104), value_of("000001", 20180105)]
    assert printed(capsys) == []


def test_prepare_for_past_the_calendar_is_unavailable(feed, client):
    with pytest.raises(VantrelDataUnavailable, match=r"factor pe@2019-01-05 00:00:00 is not available: the trading "
                                                      r"calendar covers 20050101 through 20180711"):
        feed.prepare_for("pe", ["000001.XSHE"], ts(20190105), 2)


def test_prepare_for_a_non_trading_end_date_is_unavailable(feed, client):
    with pytest.raises(VantrelDataUnavailable, match="factor pe@2018-01-06 00:00:00 is not available"):
        feed.prepare_for("pe", ["000001.XSHE"], ts(20180106), 1)


def test_prepare_for_bad_count(feed, client):
    with pytest.raises(ValueError, match="count must not be negative"):
        feed.prepare_for("pe", ["000001.XSHE"], ts(20180105), -200)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        feed.prepare_for("pe", ["000001.XSHE"], ts(20180105), "10")


# ---------------------------------------------------------------- get_factor

@pytest.mark.parametrize("field", ["date", "volume", "close", "total_turnover"])
def test_market_fields_come_from_get_market_data_without_a_cache(feed, field):
    result = feed.get_factor("000002.XSHE", field, ts(20180108), 3)
    np.testing.assert_array_equal(result, feed.get_market_data("000002.XSHE", field, ts(20180108), 3))
    assert not hasattr(feed._local, "cache")
    assert feed.get_factor("000300.XSHG", field, ts(20180104), 2).tolist() == \
        feed.get_market_data("000300.XSHG", field, ts(20180104), 2).tolist()


def test_a_suspended_day_widens_the_request_and_is_left_out(labelled, feed, client, capsys):
    asked = []

    class Spy(mf.FactorMarketFeed):
        def _get_factor(self, order_book_id, factor, start_date, end_date, length):
            asked.append((start_date, end_date, length))
            return super()._get_factor(order_book_id, factor, start_date, end_date, length)

    spy = Spy(labelled)
    for source in (feed, spy):
        source.prepare_for("pe", ["000002.XSHE"], ts(20180108), 4)
    capsys.readouterr()
    # bars 0102, 0103, 0105, 0108; suspended on 0104
    expected = [value_of("000002", d) for d in (20180102, 20180103, 20180105, 20180108)]
    assert feed.get_factor("000002.XSHE", "pe", ts(20180108), 4).tolist() == expected
    assert spy.get_factor("000002.XSHE", "pe", ts(20180108), 4).tolist() == expected
    assert asked == [(ts(20180102), ts(20180108), 5)]
    assert printed(capsys) == []


def test_a_factor_of_fewer_days_than_the_calendar_is_found_by_date(feed, monkeypatch, capsys):
    # stored on every other trading day: 0102, 0104, 0108, 0110, 0112
    client = FakeClient([ts(k) for k in CALENDAR[::2]])
    monkeypatch.setattr(mf.morlith, "get_factor", client.get_factor, raising=False)
    # 000002.XSHE's 4 bars up to 0108 are 0102, 0103, 0105, 0108 (suspended 0104): values on 0102 and 0108 only
    expected = [value_of("000002", 20180102), None, None, value_of("000002", 20180108)]
    feed.clear_cache()
    without = feed.get_factor("000002.XSHE", "pe", ts(20180108), 4)
    assert printed(capsys)[0].startswith("prepared cache not hitted: ")
    feed.prepare_for("pe", ["000002.XSHE"], ts(20180112), 5)
    capsys.readouterr()
    with_prefetch = feed.get_factor("000002.XSHE", "pe", ts(20180108), 4)
    assert printed(capsys) == []
    for result in (without, with_prefetch):
        assert [None if np.isnan(v) else v for v in result.tolist()] == expected


def test_hit_ends_at_the_requested_date_not_at_the_prefetch_end(feed, client, capsys):
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180112), 5)
    capsys.readouterr()
    result = feed.get_factor("000001.XSHE", "pe", ts(20180105), 3)
    assert result.tolist() == [value_of("000001", d) for d in (20180103, 20180104, 20180105)]
    assert printed(capsys) == []


def test_a_date_the_cached_table_does_not_hold_is_a_miss(feed, client, capsys):
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180105), 1)
    capsys.readouterr()
    result = feed.get_factor("000001.XSHE", "pe", ts(20180109), 2)
    assert printed(capsys) == ["prepared cache not hitted:  000001.XSHE 2 2018-01-08 00:00:00 2018-01-09 00:00:00"]
    assert client.calls[-1] == ("000001.XSHE", "pe", ts(20180108), ts(20180109))
    assert result.tolist() == [value_of("000001", 20180108), value_of("000001", 20180109)]


def test_a_cached_series_shorter_than_the_window_is_a_miss(feed, client, capsys):
    feed.clear_cache()
    feed._local.cache["pe"] = pd.DataFrame({"000002.XSHE": [1.0, 2.0]}, index=[ts(20180105), ts(20180108)])
    result = feed.get_factor("000002.XSHE", "pe", ts(20180108), 4)
    assert printed(capsys) == ["prepared cache not hitted:  000002.XSHE 5 2018-01-02 00:00:00 2018-01-08 00:00:00"]
    assert isinstance(result, np.ndarray)   # the same kind of answer as a hit
    assert result.tolist() == [value_of("000002", d) for d in (20180102, 20180103, 20180105, 20180108)]


# 000002.XSHE's window of 4 bars ending 0108: bars 0102, 0103, 0105, 0108, suspended on 0104.
@pytest.mark.parametrize("answer, expected", [
    ([20180105, 20180108], [None, None, 20180105, 20180108]),
    ([20180104, 20180105, 20180108], [None, None, 20180105, 20180108]),   # the suspended day's row is left out
    ([20180102, 20180108], [20180102, None, None, 20180108]),             # a factor of fewer days than the calendar
    ([], [None, None, None, None]),
], ids=["two", "with-suspended-day", "gappy", "empty"])
def test_a_short_answer_on_a_miss_is_aligned_by_date(feed, monkeypatch, capsys, answer, expected):
    def short(order_book_id, factor, start_date=None, end_date=None):
        return pd.Series([float(d) for d in answer], index=pd.DatetimeIndex([ts(d) for d in answer]), dtype=float)

    monkeypatch.setattr(mf.morlith, "get_factor", short, raising=False)
    feed.clear_cache()
    result = feed.get_factor("000002.XSHE", "pe", ts(20180108), 4)
    assert [None if np.isnan(v) else v for v in result.tolist()] == [d and float(d) for d in expected]


@pytest.mark.parametrize("answer", [[20180105.0, 20180108.0], np.array([20180105.0, 20180108.0])],
                         ids=["list", "array"])
def test_a_short_answer_without_dates_is_aligned_at_its_end(feed, monkeypatch, capsys, answer):
    monkeypatch.setattr(mf.morlith, "get_factor", lambda *args, **kwargs: answer, raising=False)
    feed.clear_cache()
    assert feed.get_factor("000002.XSHE", "pe", ts(20180108), 4).tolist() == [20180105.0, 20180108.0]


def test_a_cached_series_answers_for_every_identifier(feed):
    feed.clear_cache()
    feed._local.cache["pe"] = pd.Series(np.arange(9.0), index=[ts(k) for k in CALENDAR])
    assert feed.get_factor("000001.XSHE", "pe", ts(20180105), 2).tolist() == [2.0, 3.0]
    assert feed.get_factor("000004.XSHE", "pe", ts(20180105), 2).tolist() == [2.0, 3.0]


def test_direct_hits_are_read_only_views_of_the_cached_values(feed, client):
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180112), 5)
    values = feed._get_factor("000001.XSHE", "pe", ts(20180103), ts(20180105), 3)
    assert values.tolist() == [value_of("000001", d) for d in (20180103, 20180104, 20180105)]
    assert not values.flags.writeable
    assert feed._get_factor("000001.XSHE", "pe", ts(20180103), ts(20180105), 0).tolist() == []
    result = feed.get_factor("000001.XSHE", "pe", ts(20180105), 3)
    result[0] = -1.0  # get_factor hands out a new array
    assert feed.get_factor("000001.XSHE", "pe", ts(20180105), 3)[0] == value_of("000001", 20180103)


def test_tables_of_other_dtypes_answer_too(feed):
    feed.clear_cache()
    index = [ts(k) for k in CALENDAR]
    feed._local.cache["ints"] = pd.DataFrame({"000001.XSHE": np.arange(9)}, index=index)
    feed._local.cache["objects"] = pd.DataFrame({"000001.XSHE": [str(k) for k in CALENDAR]}, index=index)
    assert feed.get_factor("000001.XSHE", "ints", ts(20180105), 2).tolist() == [2, 3]
    assert feed.get_factor("000001.XSHE", "objects", ts(20180105), 2).tolist() == ["20180104", "20180105"]


@pytest.mark.parametrize("index", [
    list(range(9)),                                          # not dates
    [ts(k) for k in CALENDAR[::-1]],                         # dates, but descending
    [pd.NaT] + [ts(k) for k in CALENDAR[1:]],                # a missing date
], ids=["integers", "descending", "nat"])
def test_tables_whose_dates_cannot_be_searched_are_misses(feed, client, capsys, index):
    feed.clear_cache()
    feed._local.cache["pe"] = pd.DataFrame({"000001.XSHE": np.arange(9.0)}, index=index)
    result = feed.get_factor("000001.XSHE", "pe", ts(20180105), 2)
    assert printed(capsys)[0].startswith("prepared cache not hitted:  000001.XSHE 2 ")
    assert result.tolist() == [value_of("000001", 20180104), value_of("000001", 20180105)]


def test_a_replaced_cache_entry_is_not_answered_from_the_old_table(feed):
    feed.clear_cache()
    index = [ts(k) for k in CALENDAR]
    feed._local.cache["pe"] = pd.DataFrame({"000001.XSHE": np.arange(9.0)}, index=index)
    assert feed.get_factor("000001.XSHE", "pe", ts(20180105), 1).tolist() == [3.0]
    feed._local.cache["pe"] = pd.DataFrame({"000001.XSHE": np.arange(9.0) * 10}, index=index)
    assert feed.get_factor("000001.XSHE", "pe", ts(20180105), 1).tolist() == [30.0]


def test_clear_cache_drops_the_prefetched_factors(feed, client, capsys):
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180112), 5)
    feed.clear_cache()
    capsys.readouterr()
    feed.get_factor("000001.XSHE", "pe", ts(20180105), 1)
    assert printed(capsys)[0].startswith("prepared cache not hitted: ")


@pytest.mark.parametrize("case, error, message", [
    ("missing-column", KeyError, "000004.XSHE"),
    ("no-bar-on-date", VantrelDataUnavailable, r"pe 000002.XSHE @ 2018-01-09 00:00:00 is not available"),
    ("date-before-any-bar", VantrelDataUnavailable, r"pe 000001.XSHE @ 2004-01-05 00:00:00 is not available"),
    ("past-the-calendar", VantrelDataUnavailable, r"pe 000001.XSHE @ 2019-01-05 00:00:00 is not available"),
    ("negative-length", ValueError, "length must not be negative"),
    ("identifier-not-str", TypeError, "order_book_id must be a str"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_get_factor_failures(feed, client, case, error, message):
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180112), 5)
    order_book_id, date, length = {
        "missing-column": ("000004.XSHE", 20180105, 2),
        "no-bar-on-date": ("000002.XSHE", 20180109, 1),
        "date-before-any-bar": ("000001.XSHE", 20040105, 1),
        "past-the-calendar": ("000001.XSHE", 20190105, 1),
        "negative-length": ("000001.XSHE", 20180105, -1),
        "identifier-not-str": (1, 20180105, 1),
    }[case]
    with pytest.raises(error, match=message):
        feed.get_factor(order_book_id, "pe", ts(date), length)


@pytest.mark.parametrize("order_book_id, date, length", [
    ("000300.XSHG", 20180104, 1),     # an index: the stock store holds no bars of it
    ("nobody", 20180104, 1),
    ("000001.XSHE", 20180105, 0),
    ("000003.XSHE", 20180102, 3),     # a suspended day with no bar before it
], ids=["index-identifier", "unknown-identifier", "length-zero", "suspended-before-any-bar"])
def test_get_factor_of_an_empty_window_is_the_empty_array(feed, client, capsys, order_book_id, date, length):
    feed.prepare_for("pe", ["000001.XSHE"], ts(20180112), 5)
    capsys.readouterr()
    assert feed.get_factor(order_book_id, "pe", ts(date), length) is mf.EMPTY_ARRAY
    assert printed(capsys) == [] and len(client.calls) == 1


def test_get_factor_in_a_thread_that_prepared_nothing_asks_the_client(feed, client, capsys):
    answers = []
    worker = threading.Thread(target=lambda: answers.append(feed.get_factor("000001.XSHE", "pe", ts(20180105), 2)))
    worker.start()
    worker.join()
    assert answers[0].tolist() == [value_of("000001", 20180104), value_of("000001", 20180105)]
    assert printed(capsys)[0].startswith("prepared cache not hitted:  000001.XSHE 2 ")


@pytest.mark.parametrize("name, nearest", [("clsoe", "close"), ("pe_ratoi", "pe_ratio"), ("zzz", None)])
def test_an_unknown_name_lists_the_fields_and_the_stored_factors(feed, monkeypatch, capsys, name, nearest):
    monkeypatch.setattr(mf.morlith, "get_factor", lambda *args, **kwargs: None, raising=False)
    monkeypatch.setattr(mf.morlith, "list_factors", lambda: ["pe_ratio", "turnover_rate"], raising=False)
    with pytest.raises(VantrelDataUnavailable) as info:
        feed.get_factor("000001.XSHE", name, ts(20180105), 2)
    message = str(info.value)
    assert message.startswith(f"factor '{name}' of 000001.XSHE @ 2018-01-05 00:00:00 is not available")
    assert "date, open, close, high, low, volume, total_turnover" in message
    assert "pe_ratio, turnover_rate" in message
    assert (f"did you mean '{nearest}'?" in message) if nearest else "did you mean" not in message
    with pytest.raises(ValueError, match="no field of name clsoe: the day-bar fields are date, open, .*'close'"):
        feed.get_market_data("000001.XSHE", "clsoe", ts(20180105), 2)


# ---------------------------------------------------------------- threads

@pytest.fixture(scope="module")
def random_feed(tmp_path_factory):
    path = tmp_path_factory.mktemp("random")
    description = random_bundle(path, n_stocks=40, start="2016-01-04", end="2017-12-29", seed=11)
    return mf.FactorMarketFeed(str(path)), description


def _thread_answers(feed, factor, end_index, stocks):
    """prepare_for one factor, then ask get_factor for every stock at several dates."""
    dates = feed._trading_dates
    feed.prepare_for(factor, stocks, dates[end_index], 60)
    answers = {}
    for offset in (0, 3, 17):
        date = dates[end_index - offset]
        for order_book_id in stocks:
            for length in (1, 5, 20):
                try:
                    answers[order_book_id, offset, length] = feed.get_factor(order_book_id, factor, date, length).tolist()
                except VantrelDataUnavailable as error:
                    answers[order_book_id, offset, length] = str(error)
    return answers


def test_eight_threads_at_once_get_the_answers_of_one(random_feed, monkeypatch, capsys):
    feed, description = random_feed
    client = FakeClient(feed._trading_dates,
                        value=lambda order_book_id, key: (key % 997) * 1.5 + int(order_book_id[:6]) % 89)
    monkeypatch.setattr(mf.morlith, "get_factor", client.get_factor, raising=False)
    stocks = [r["order_book_id"] for r in description.instruments if r["type"] == "CS"]
    jobs = [(f"factor{i}", 200 + 25 * i) for i in range(8)]

    expected = {}
    for factor, end_index in jobs:
        feed.clear_cache()
        expected[factor] = _thread_answers(feed, factor, end_index, stocks)

    results, errors = {}, []
    barrier = threading.Barrier(len(jobs))

    def work(factor, end_index):
        try:
            barrier.wait()
            results[factor] = _thread_answers(feed, factor, end_index, stocks)
            # a thread sees only what it prefetched itself
            results[factor, "cache"] = sorted(feed._local.cache)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=job) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    capsys.readouterr()
    assert errors == []
    for factor, _ in jobs:
        assert results[factor] == expected[factor]
        assert results[factor, "cache"] == [factor]
