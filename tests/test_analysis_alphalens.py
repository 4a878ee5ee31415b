"""The rank measures equal alphalens's on the sample, where the two define them alike.

Protects the exactness of the returns the analysis measures against: with
the bundle's adjusted closes, a period's return is the ratio of two closes,
as alphalens's forward returns are, so a stock whose price comes back (or
that is suspended) has a return of exactly 0 and ties stay ties.  Returns
compounded from daily changes broke those ties by 1e-16 and moved the rank
IC per date by up to 1e-4, the market-cap IC by 2e-3 and an industry's IC
by 0.04 on this same run.  Without winsorization the processed values rank
as the raw ones, so alphalens, fed the raw values and the closes, computes
the same correlations: they agree to the last bits of the arithmetic.
Skipped where alphalens is not installed (it is not a dependency).
"""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

from vantrel import engine
from vantrel.analysis import analysis
from vantrel.data.datasource import BundleDataSource
from vantrel.examples import example_path

alphalens = pytest.importorskip("alphalens")
pytestmark = [  # what alphalens says of its own pandas calls and of a calendar with holidays
    pytest.mark.filterwarnings("ignore::pandas.errors.Pandas4Warning"),
    pytest.mark.filterwarnings("ignore:Factor dates do not conform:UserWarning"),
]

PERIOD = 5
SAME = 1e-12  # the correlation arithmetic's own rounding


@pytest.fixture(scope="module")
def run():
    from vantrel.data.sample import ensure_sample

    root = ensure_sample()
    source = BundleDataSource(root / "bundle", root / "factors", meta_dir=root / "meta")
    values = engine.evaluate(example_path("reversal_20d"), root / "bundle", "2022-01-04", "2023-12-29",
                             factor_store=root / "factors", workers=1, progress=False).iloc[25:]
    result = analysis.factor_analysis(source, values, PERIOD, winzorization="none", include_st=True,
                                      include_new=True)
    calendar = source.trading_calendar
    codes = list(result.factor_value.columns)
    closes = pd.DataFrame(source.adjusted_closes(codes, calendar), index=calendar, columns=codes)
    # alphalens measures from the close of a date: the trading date before each sampled one
    opening = calendar[calendar.get_indexer(result.factor_value.index) - 1]
    factor = result.factor_value.set_axis(opening).stack().dropna()
    factor.index.names = ["date", "asset"]
    return source, result, closes, opening, factor


def _factor_data(factor, closes, horizon, groups=None):
    with contextlib.redirect_stdout(io.StringIO()):
        data = alphalens.utils.get_clean_factor_and_forward_returns(
            factor, closes, quantiles=None, bins=5, periods=(horizon,), max_loss=1.0, filter_zscore=None)
    if groups is not None:
        data = data.join(groups.rename("by"), how="inner")
        data["group"] = data.pop("by").astype(str)
    return data


def _ic(data, horizon, by_group=False):
    return alphalens.performance.factor_information_coefficient(data, by_group=by_group)["{}D".format(horizon)]


def test_rank_ic_per_date_and_over_longer_horizons(run):
    _, result, closes, opening, factor = run
    expected = _ic(_factor_data(factor, closes, PERIOD), PERIOD)
    np.testing.assert_allclose(result.ic_series.to_numpy(), expected.reindex(opening).to_numpy(), rtol=0, atol=SAME)
    for lag in (1, 4, 19):
        horizon = (lag + 1) * PERIOD
        later = _ic(_factor_data(factor, closes, horizon), horizon)
        reached = later.reindex(opening[:len(opening) - lag]).dropna()
        assert result.ic_decay[lag] == pytest.approx(reached.mean(), rel=0, abs=SAME), lag


def test_market_cap_ic_per_bucket_and_date(run):
    source, result, closes, opening, factor = run
    tags = {}
    for date, start in zip(result.factor_value.index, opening):
        caps = source.get_market_cap(result.factor_value.loc[date].dropna().index.tolist(), date)
        for code, tag in pd.qcut(caps, 5, analysis.MARKET_CAP_TAGS).dropna().items():
            tags[(start, code)] = tag
    groups = pd.Series(tags)
    groups.index.names = ["date", "asset"]
    expected = _ic(_factor_data(factor, closes, PERIOD, groups), PERIOD, by_group=True)
    ours = result.ic_market_value_distribution.T.set_axis(opening).stack()
    ours.index.names = ["date", "group"]
    both = pd.concat([ours.rename("ours"), expected.rename("alphalens")], axis=1).dropna()
    assert len(both) > 400
    np.testing.assert_allclose(both["ours"], both["alphalens"], rtol=0, atol=SAME)
