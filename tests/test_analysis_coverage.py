"""Which dates leave enough stocks to the analysis after its filters, and why the others do not.

Protects the report on a freshly ingested dataset: the leading dates on
which the ST and new-stock filters leave fewer stocks than the groups need
are left out with their reason, and a date inside the range names the stage
that stops it.  A hand-worked market of six stocks over ten days, answered
by a data source with the arrays question and by one with only the
per-date questions: both give the same counts.
"""

import numpy as np
import pandas as pd
import pytest

from vantrel.analysis.coverage import explain_thin_date, leave_out_thin_start, stocks_left

DAYS = pd.bdate_range("2024-03-01", periods=10)
CODES = ["A", "B", "C", "D", "E", "F"]
# A-D list on day 0, E and F on day 4; a stock is new for 3 trading days.  A is ST from day 3 on.
# Nobody has a market cap on day 8.
LISTED = {"A": 0, "B": 0, "C": 0, "D": 0, "E": 4, "F": 4}
NEW_DAYS = 3


class PerDateSource:
    """The per-date questions of the analysis, over the market above."""

    def is_st_stock(self, stocks, date):
        return pd.Series([code == "A" and DAYS.get_loc(date) >= 3 for code in stocks], index=stocks)

    def is_new_stock(self, code, date):
        return DAYS.get_loc(date) - LISTED[code] < NEW_DAYS

    def get_market_cap(self, stocks, date):
        if DAYS.get_loc(date) == 8:
            return pd.Series([], dtype=float)
        return pd.Series([1e9 * (k + 1) for k in range(len(stocks))], index=stocks)


class ArraysSource(PerDateSource):
    """The same answers, all dates at once."""

    def analysis_arrays(self, stocks, dates):
        return {
            "st": np.array([self.is_st_stock(stocks, d).to_numpy() for d in dates]),
            "new": np.array([[self.is_new_stock(c, d) for c in stocks] for d in dates]),
            "market_cap": np.array([self.get_market_cap(stocks, d).reindex(stocks).to_numpy() for d in dates]),
        }


@pytest.fixture(params=[ArraysSource, PerDateSource], ids=["arrays", "per-date"])
def source(request):
    return request.param()


@pytest.fixture
def values():
    return pd.DataFrame(np.arange(60.0).reshape(10, 6), index=DAYS, columns=CODES)


def test_counts_at_each_stage_on_the_day_the_values_are_used(source, values):
    left = stocks_left(source, values, np.arange(9), shift_days=1, include_st=False, include_new=False)
    assert list(left.used_on) == list(DAYS[1:])
    assert left.with_value.tolist() == [6] * 9
    assert left.after_st.tolist() == [6, 6, 5, 5, 5, 5, 5, 5, 5]
    assert left.after_new.tolist() == [0, 0, 3, 3, 3, 3, 5, 5, 5]
    assert left.with_market_cap.tolist() == [0, 0, 3, 3, 3, 3, 5, 0, 5]


@pytest.mark.parametrize("include_st, include_new, first", [
    (False, False, 6),   # B-F established on day 7, the usage day of row 6
    (True, False, 6),    # A too, but 4 until E and F are past their first 3 days
    (False, True, 0),    # no new-stock filter: 5 remain from the start
], ids=["both-filters", "st-kept", "new-kept"])
def test_leading_dates_with_too_few_stocks_are_left_out_with_their_reason(source, values, include_st, include_new,
                                                                          first):
    kept, thin = leave_out_thin_start(source, values, quantile=5, shift_days=1, include_st=include_st,
                                      include_new=include_new, new_stock_days=NEW_DAYS)
    assert kept.index[0] == DAYS[first] and list(thin.dates) == list(DAYS[:first])
    if first:
        assert thin.describe() == ("the first 6 trading days (2024-03-01 to 2024-03-08): fewer than 5 stocks are "
                                   "more than 3 trading days past their listing (new-stock filter)")
    else:
        assert thin.describe() == ""


def test_every_stock_new_is_said_so(source, values, monkeypatch):
    for code in ("E", "F"):
        monkeypatch.setitem(LISTED, code, 0)  # all six list on day 0
    kept, thin = leave_out_thin_start(source, values, quantile=5, shift_days=1, new_stock_days=NEW_DAYS)
    assert kept.index[0] == DAYS[2]
    assert thin.describe() == ("the first 2 trading days (2024-03-01 to 2024-03-04): every stock is within 3 "
                               "trading days of its listing (new-stock filter)")


@pytest.mark.parametrize("day, text", [
    (3, "the analysis cannot proceed on 2024-03-06: of 6 stocks, 6 have a factor value; 5 remain after the ST "
        "filter; 3 remain after the new-stock filter; 3 have a market cap; the 5 quantile groups and the "
        "market-cap buckets need at least 5 (stocks count as new for 3 trading days after listing: choose a later "
        "--start, a smaller --new-stock-days, or --include-new)"),
    (8, "the analysis cannot proceed on 2024-03-13: of 6 stocks, 6 have a factor value; 5 remain after the ST "
        "filter; 5 remain after the new-stock filter; 0 have a market cap; the 5 quantile groups and the "
        "market-cap buckets need at least 5 (the factor store's market_cap has too few values on that date)"),
    (9, None),
], ids=["new-stock-filter", "no-market-caps", "enough"])
def test_a_date_that_cannot_proceed_names_the_stage_that_stops_it(source, values, day, text):
    assert explain_thin_date(source, values, DAYS[day], quantile=5, shift_days=1,
                             new_stock_days=NEW_DAYS) == text
