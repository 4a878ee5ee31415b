"""A bar field added to the table alone reaches the ingest's checks and encoder and the synthetic market."""

import numpy as np
import pytest

from vantrel.data import fields
from vantrel.data.bundle import synthetic
from vantrel.data.fields import BAR_FIELDS, BarField
from vantrel.ingest import IngestError, build



def _trades(rng, bars):
    return bars["volume"] // 100 + rng.integers(0, 3, size=np.shape(bars["volume"]))


TRADES = BarField("trades", "int64", 1, "none", "zero", column="trades", check="count", synthetic=_trades)
VWAP = BarField("vwap", "int64", fields.PRICE_SCALE, "price", column="vwap", check="price")


@pytest.fixture
def extended(monkeypatch):
    """The table with a count and a price field more, as the ingest and the encoder read it."""
    monkeypatch.setattr(build, "_READ", build._READ + (TRADES, VWAP))
    monkeypatch.setitem(fields.FIELDS, "trades", TRADES)
    monkeypatch.setitem(fields.FIELDS, "vwap", VWAP)
    monkeypatch.setattr(synthetic, "BAR_FIELDS", BAR_FIELDS + (TRADES,))


def _bars(**changes):
    values = {"open": [10.0, 10.2, 10.4], "close": [10.1, 10.3, 10.3], "high": [10.2, 10.4, 10.4],
              "low": [9.9, 10.1, 10.3], "volume": [500.0, 700.0, 0.0], "turnover": [5050.0, 7210.0, 0.0],
              "trades": [5.0, 7.0, 0.0], "vwap": [10.1, 10.3, np.nan]}
    values.update(changes)
    values = {name: np.array(column, dtype=np.float64) for name, column in values.items()}
    return build._Bars(["A"], np.zeros(3, dtype=np.int32), np.array([20240102, 20240103, 20240104]), values, None,
                       np.full(3, -1), np.zeros(3, dtype=np.int16), [])


def test_a_new_field_is_checked_by_its_rule_and_encoded_as_the_table_says(extended):
    build._check_values(_bars(), stocks=True)
    columns, line_map = build._encode(_bars())
    assert list(columns) == ["date", *(f.name for f in build._READ)]
    assert columns["trades"].dtype == np.int64 and columns["trades"].tolist() == [5, 7, 0]
    # A price of a suspended day is never read: a missing one is stored as 0.
    assert columns["vwap"].tolist() == [101000, 103000, 0]
    assert line_map == {"A": [0, 3]}


@pytest.mark.parametrize("changes, message", [
    ({"trades": [5.0, -1.0, 0.0]}, r"A on 2024-01-03: trades -1\.0 is not a whole number of 0 or more$"),
    ({"trades": [5.5, 7.0, 0.0]}, r"trades 5\.5 is not a whole number"),
    ({"trades": [2.0 ** 60, 7.0, 0.0]}, r"A on 2024-01-02: trades 1\.152921504606847e\+18 is above 9007199254740992 \(2\*\*53\), the "
                                        r"largest trades a dataset stores exactly"),
    ({"vwap": [10.1, 0.0, np.nan]}, r"A on 2024-01-03: vwap price 0\.0 is not a positive number"),
])
def test_a_new_field_that_breaks_its_rule_is_refused(extended, changes, message):
    with pytest.raises(IngestError, match=message):
        build._check_values(_bars(**changes), stocks=True)


def test_suspended_days_added_by_the_ingest_follow_the_table(extended):
    bars = _bars()
    bars = bars.take(np.array([0, 1]))
    filled, _, holes = build._fill_holes(bars, np.array([0, 2]), np.array([20240102, 20240103, 20240104]))
    assert holes == {"A": 1}
    assert filled.values["trades"].tolist() == [5.0, 0.0, 7.0]  # a count of a suspended day: 0
    assert filled.values["vwap"].tolist() == [10.1, 10.1, 10.3]  # a price: the last close
    assert filled.values["open"].tolist() == [10.0, 10.1, 10.2]


def test_the_synthetic_market_makes_a_new_field_from_its_hook(extended):
    volume = np.array([[300, 0], [1200, 800]], dtype=np.int64)
    made = synthetic._derived_fields(np.random.default_rng(0), {"volume": volume})
    assert list(made) == ["trades"]
    trades = made["trades"]
    assert trades[0, 1] == 0  # a field whose suspended days hold 0
    assert ((trades - volume // 100 >= 0) & (trades - volume // 100 < 3))[volume > 0].all()
