"""The tear sheet of a report: the measures a researcher who knows alphalens looks for.

Protects each measure of :func:`vantrel.report.measures.tear_sheet` and the
per-stock arrays it is computed from (``factor_analysis_with_groups``):

* on the sample, against alphalens' own functions fed the same cells (the
  stocks the analysis kept, their raw values, period returns and
  industries), where alphalens defines the measure alike; the same figures
  against a pandas transcription of those definitions, which runs where
  alphalens is not installed;
* by hand, on four stocks and three dates, for what alphalens defines
  otherwise (the standard error over sampled dates, the quartiles of the
  per-date returns, the normal quantiles of the Q-Q plot) and for alpha and
  beta against a market of our choosing.

The sample run keeps ST and new stocks, winsorizes nothing and neutralizes
nothing, so the analysis' groups are alphalens' quantiles of the raw values
and its factor weights alphalens' demeaned ones.
"""

import contextlib
import io
import math

import numpy as np
import pandas as pd
import pytest

import analysis_oracle as oracle

from vantrel.analysis import analysis
from vantrel.analysis.membership import factor_analysis_with_groups
from vantrel.report import measures

PERIOD = 5
QUANTILES = 5


# ---------------------------------------------------------------------------
# The arrays beside the result


@pytest.fixture(scope="module")
def sample():
    """A random factor (no ties) over 375 trading days of the sample, long low, with its groups.

    Long low: the analysis ranks the values ascending, as alphalens cuts them, so a stock whose rank
    falls exactly on a group edge lands in the same group (ranked descending, it lands in the other).
    """
    from vantrel import engine
    from vantrel.data.datasource import BundleDataSource
    from vantrel.data.sample import ensure_sample

    root = ensure_sample()
    source = BundleDataSource(root / "bundle", root / "factors", meta_dir=root / "meta")
    dates = source.trading_calendar[-380:-5]
    codes = engine.default_universe(str(root / "bundle"), dates[-1])
    changes = source.get_price_change_rate(codes, dates[0], dates[-1])
    values = pd.DataFrame(np.random.default_rng(7).standard_normal(changes.shape), index=dates,
                          columns=changes.columns)
    values[changes.isna()] = np.nan  # no value without a bar, as the engine leaves it
    options = dict(quantile=QUANTILES, ascending=True, winzorization="none", include_st=True, include_new=True)
    result, groups = factor_analysis_with_groups(source, values, PERIOD, **options)
    return source, values, options, result, groups


@pytest.fixture(scope="module")
def cells(sample):
    """Each stock's period return and industry on each sampled date, asked of the data source."""
    from vantrel.report import relative

    source, *_, result, _ = sample
    returns = relative.sampled_stock_returns(source, result, PERIOD)
    codes = list(result.factor_value.columns)
    industry = pd.DataFrame({date: source.get_industry_tag(codes, date) for date in result.factor_value.index}).T
    return returns.reindex(columns=codes), industry.reindex(columns=codes)


def test_the_result_is_factor_analysis_own_and_the_groups_rebuild_its_returns(sample, cells):
    source, values, options, result, groups = sample
    plain = analysis.factor_analysis(source, values, PERIOD, **options)
    for field in result._fields:
        if field != "ic_summary":
            np.testing.assert_array_equal(np.asarray(getattr(plain, field), dtype=float),
                                          np.asarray(getattr(result, field), dtype=float), err_msg=field)
    quantile = groups["quantile"]
    assert quantile.shape == result.factor_value.shape and quantile.dtype == np.int32
    returns = cells[0].to_numpy()
    for number in range(QUANTILES):
        member = quantile == number
        means = np.where(member, returns, 0).sum(axis=1) / member.sum(axis=1)
        np.testing.assert_allclose(means, result.quantile_factor_returns.loc["q{}".format(number)], rtol=1e-12)


def test_the_stocks_left_out_are_in_no_group(sample):
    source, values, options, _, _ = sample
    result, groups = factor_analysis_with_groups(source, values, PERIOD,
                                                 **dict(options, include_st=False, include_new=False))
    codes = list(result.factor_value.columns)
    flagged = 0
    for row, date in enumerate(result.factor_value.index):
        st = source.is_st_stock(codes, date).to_numpy(dtype=bool)
        flagged += int(st.sum())
        assert (groups["quantile"][row][st] == -1).all()
    assert flagged > 0  # the sample has ST periods in this range
    has_value = result.factor_value.notna().to_numpy()
    assert ((groups["quantile"] >= 0) <= has_value).all()


@pytest.mark.parametrize("change, message", [
    (lambda groups: groups.pop("rank_autocorrelation"), "lack the array 'rank_autocorrelation'"),
    (lambda groups: groups.update(quantile=groups["quantile"][1:]), r"groups\['quantile'\] has shape"),
], ids=["missing", "other shape"])
def test_groups_of_another_result_are_refused(sample, change, message):
    *_, result, groups = sample
    groups = dict(groups)
    change(groups)
    with pytest.raises(ValueError, match=message):
        measures.tear_sheet(result, PERIOD, groups)


# ---------------------------------------------------------------------------
# Against alphalens and pandas on the sample


@pytest.fixture(scope="module")
def factor_data(sample, cells):
    """The analysis' cells as alphalens' factor data: (date, asset) -> factor, forward return, group, quantile."""
    *_, result, groups = sample
    returns, industry = cells
    quantile = groups["quantile"]
    rows, columns = np.nonzero(quantile >= 0)  # the stocks the analysis kept on each date
    index = pd.MultiIndex.from_arrays([result.factor_value.index[rows], result.factor_value.columns[columns]],
                                      names=["date", "asset"])
    return pd.DataFrame({
        "{}D".format(PERIOD): returns.to_numpy()[rows, columns],
        "factor": result.factor_value.to_numpy()[rows, columns],
        "group": industry.to_numpy()[rows, columns],
        # alphalens numbers quantiles from 1, the lowest values: q0 of an analysis long low
        "factor_quantile": quantile[rows, columns] + 1,
    }, index=index)


@pytest.fixture(scope="module")
def sheet(sample):
    *_, result, groups = sample
    return measures.tear_sheet(result, PERIOD, groups)


def _by_value(table):
    """A table indexed by the analysis' labels re-indexed by alphalens' quantile numbers."""
    return table.set_axis([_number(label) for label in table.index])


def _number(label):
    """alphalens' number of the group the analysis (long low) labels ``label``."""
    return int(label[1:]) + 1


def _pandas_oracle(data):
    """The measures as alphalens defines them, written with pandas."""
    column = "{}D".format(PERIOD)
    by_date = data.groupby(["factor_quantile", "date"])[column]
    per_date = by_date.mean()
    per_date_error = by_date.std() / np.sqrt(by_date.count())
    spread = per_date.loc[QUANTILES] - per_date.loc[1]
    universe = data.groupby("date")[column].mean()
    weights = data.groupby("date")["factor"].transform(lambda x: (x - x.mean()) / (x - x.mean()).abs().sum())
    portfolio = (weights * data[column]).groupby("date").sum()
    slope, intercept = np.polyfit(universe.to_numpy(), portfolio.to_numpy(), 1)  # long the high values
    ranks = data.groupby("date")["factor"].rank().unstack()
    return {
        "statistics": data.groupby("factor_quantile")["factor"].agg(["min", "max", "mean", "std", "count"]),
        "mean": per_date.groupby("factor_quantile").mean(),
        "spread": spread, "spread_error": np.sqrt(per_date_error.loc[QUANTILES] ** 2 + per_date_error.loc[1] ** 2),
        "median": per_date.groupby("factor_quantile").median(),
        "beta": slope, "alpha": intercept,
        "industry": data.groupby(["factor_quantile", "date", "group"])[column].mean()
        .groupby(["factor_quantile", "group"]).mean(),
        "autocorrelation": ranks.corrwith(ranks.shift(1), axis=1).iloc[1:],
    }


def _alphalens_oracle(data):
    """The same figures from alphalens' own functions (it prints while cleaning)."""
    alphalens = pytest.importorskip("alphalens")
    performance = alphalens.performance
    column = "{}D".format(PERIOD)
    per_date, per_date_error = performance.mean_return_by_quantile(data, by_date=True, demeaned=False)
    spread, spread_error = performance.compute_mean_returns_spread(per_date, QUANTILES, 1, per_date_error)
    # alphalens halves the difference and its error (each leg holding half the capital); the report's
    # spread is the plain difference of the two groups' returns
    spread, spread_error = 2 * spread, 2 * spread_error
    by_group, _ = performance.mean_return_by_quantile(data, by_date=True, by_group=True, demeaned=False)
    alpha_beta = performance.factor_alpha_beta(data, demeaned=True)
    with contextlib.redirect_stdout(io.StringIO()):
        cleaned = alphalens.utils.get_clean_factor(data["factor"], data[[column]], groupby=data["group"],
                                                   quantiles=QUANTILES, max_loss=0)
    turnover = pd.concat({q: performance.quantile_turnover(data["factor_quantile"], q, 1)
                          for q in range(1, QUANTILES + 1)}, axis=1)
    return {
        "quantiles": cleaned["factor_quantile"],
        "mean": per_date[column].groupby("factor_quantile").mean(),
        "spread": spread[column].droplevel(0) if spread.index.nlevels > 1 else spread[column],
        "spread_error": (spread_error[column].droplevel(0) if spread_error.index.nlevels > 1
                         else spread_error[column]),
        "median": per_date[column].groupby("factor_quantile").median(),
        "beta": alpha_beta.loc["beta", column],
        "alpha": (1 + alpha_beta.loc["Ann. alpha", column]) ** (PERIOD / 252) - 1,  # per period
        "industry": by_group[column].groupby(["factor_quantile", "group"]).mean(),
        "turnover": turnover.iloc[1:],
        "autocorrelation": performance.factor_rank_autocorrelation(data, 1).iloc[1:],
    }


def _compare(sheet, result, expected):
    """Largest absolute difference of each figure of the tear sheet from ``expected``."""
    differences = {}

    def record(name, ours, theirs):
        ours, theirs = np.asarray(ours, dtype=float), np.asarray(theirs, dtype=float)
        assert ours.shape == theirs.shape, name
        assert np.array_equal(np.isnan(ours), np.isnan(theirs)), name
        differences[name] = float(np.nanmax(np.abs(ours - theirs))) if ours.size else 0.0

    if "statistics" in expected:
        ours = _by_value(sheet.quantile_statistics)
        for column in ("min", "max", "mean", "std", "count"):
            record("quantile statistics " + column, ours[column], expected["statistics"][column])
    record("mean return by quantile", _by_value(sheet.quantile_returns)["mean"], expected["mean"])
    record("median of the per-date quantile returns", _by_value(sheet.quantile_return_distribution)["median"],
           expected["median"])
    # the spread is long minus short: the lowest quantile minus the highest, alphalens' top minus bottom negated
    record("spread per date", sheet.spread["spread"], -expected["spread"].reindex(sheet.spread.index))
    record("spread standard error per date", sheet.spread["std_error"],
           expected["spread_error"].reindex(sheet.spread.index))
    # alphalens holds the high values long, the analysis (long low) the low ones: the same portfolio negated
    record("beta", sheet.alpha_beta["beta"], -expected["beta"])
    record("alpha per period", sheet.alpha_beta["alpha"], -expected["alpha"])
    industry = sheet.industry_quantile_returns.stack().rename_axis(["group", "label"])
    industry.index = pd.MultiIndex.from_arrays(
        [[_number(label) for label in industry.index.get_level_values("label")],
         industry.index.get_level_values("group")], names=["factor_quantile", "group"])
    theirs = expected["industry"].reindex(industry.index)
    record("mean return by quantile and industry", industry, theirs)
    if "turnover" in expected:
        ours = result.quantile_turnover.copy()
        ours.index = [_number(label) for label in ours.index]
        record("turnover of every quantile per date", ours.T[expected["turnover"].columns],
               expected["turnover"].reindex(ours.columns))
        record("mean turnover of every quantile", _by_value(sheet.quantile_mean_turnover)["mean"],
               expected["turnover"].mean())
    record("factor rank autocorrelation per date", sheet.rank_autocorrelation,
           expected["autocorrelation"].reindex(sheet.rank_autocorrelation.index))
    return differences


def test_every_measure_matches_pandas_on_the_sample(sample, factor_data, sheet):
    *_, result, _ = sample
    differences = _compare(sheet, result, _pandas_oracle(factor_data))
    assert max(differences.values()) < 1e-12, differences


def test_every_measure_matches_alphalens_on_the_sample(sample, factor_data, sheet):
    *_, result, groups = sample
    expected = _alphalens_oracle(factor_data)
    # alphalens cuts the raw values itself: the groups must be the analysis' own.
    theirs = expected.pop("quantiles").reindex(factor_data.index)
    np.testing.assert_array_equal(theirs.to_numpy(), factor_data["factor_quantile"].to_numpy())
    differences = _compare(sheet, result, expected)
    print("largest differences from alphalens:", differences)
    assert max(differences.values()) < 1e-12, differences


def test_the_ic_quantiles_are_those_of_a_normal_probability_plot(sheet, sample):
    statsmodels = pytest.importorskip("statsmodels.api")
    from scipy import stats

    *_, result, _ = sample
    ic = result.ic_series.dropna().to_numpy()
    plot = statsmodels.ProbPlot(ic, dist=stats.norm, fit=True)
    table = sheet.ic_normal_quantiles
    np.testing.assert_allclose(table["normal"], plot.theoretical_quantiles, rtol=0, atol=1e-12)
    # fit=True standardises the sample with the normal's maximum-likelihood loc and scale
    np.testing.assert_allclose(table["ic"], plot.sample_quantiles * ic.std() + ic.mean(), rtol=0, atol=1e-12)


# ---------------------------------------------------------------------------
# By hand, where alphalens defines a measure otherwise


@pytest.fixture
def worked():
    return worked_example()


def worked_example():
    """Four stocks A B C D (industries bank bank tech tech), three dates, period 1, two groups.

        date   factor A B C D      return A    B    C    D
        t1            1 2 3 4             .01  .02  .03  .04
        t2            1 2 3 4             .04  .03  .02  .01
        t3            4 3 2 1             .04  .03  .02  .01

    Long low: q0 = {A, B} on t1 and t2, {C, D} on t3; q1 the others.
    """
    calendar = pd.bdate_range("2021-03-01", periods=6)
    returns = [[0.01, 0.02, 0.03, 0.04], [0.04, 0.03, 0.02, 0.01], [0.04, 0.03, 0.02, 0.01]]
    codes = ["A", "B", "C", "D"]
    changes = pd.DataFrame(returns + [[0.0] * 4] * 3, index=calendar, columns=codes)
    industry = pd.Series(["bank", "bank", "tech", "tech"], index=codes)
    caps = pd.DataFrame([[1.0, 2.0, 3.0, 4.0]] * 6, index=calendar, columns=codes)
    factor = pd.DataFrame([[1.0, 2, 3, 4], [1, 2, 3, 4], [4, 3, 2, 1]], index=calendar[:3], columns=codes)
    source = oracle.ArrayDataSource(calendar, changes, industry, caps)
    return factor_analysis_with_groups(source, factor, 1, shift_days=0, quantile=2)


def test_tear_sheet_by_hand(worked):
    result, groups = worked
    t1, t2, t3 = result.factor_value.index
    np.testing.assert_array_equal(groups["quantile"], [[0, 0, 1, 1], [0, 0, 1, 1], [1, 1, 0, 0]])
    sheet = measures.tear_sheet(result, 1, groups)

    # Raw values by group: q0 holds 1, 2 on t1 and t2 and 2, 1 on t3: mean 1.5, every deviation .5,
    # so the sample variance is 6 x .25 / 5 = .3; q1 holds 3 and 4 likewise.
    stats = sheet.quantile_statistics
    np.testing.assert_allclose(stats.loc["q0", ["min", "max", "mean", "std"]], [1, 2, 1.5, math.sqrt(0.3)])
    np.testing.assert_allclose(stats.loc["q1", ["min", "max", "mean", "std"]], [3, 4, 3.5, math.sqrt(0.3)])
    assert stats["count"].tolist() == [6, 6]

    # q0's mean return per date: .015, .035, .015; mean .065 / 3; deviations -1/150, 2/150, -1/150,
    # sample variance (6 / 150^2) / 2, standard error sqrt(3 / 150^2 / 3) = 1/150.
    returns = sheet.quantile_returns
    assert returns.loc["q0", "mean"] == pytest.approx(0.065 / 3)
    assert returns.loc["q0", "std_error"] == pytest.approx(1 / 150)
    assert returns.loc["q0", "annualised"] == pytest.approx((1 + 0.065 / 3) ** 252 - 1)
    # Sorted .015 .015 .035: the first quartile lies at position .5 (.015), the third at 1.5 (.025).
    np.testing.assert_allclose(sheet.quantile_return_distribution.loc["q0", ["min", "q1", "median", "q3", "max"]],
                               [0.015, 0.015, 0.015, 0.025, 0.035])

    # Spread q0 - q1: -.02, .02, -.02.  Each group holds two stocks .01 apart on every date: standard
    # deviation .01 / sqrt 2, standard error .005; the spread's is sqrt(2) x .005.
    np.testing.assert_allclose(sheet.spread["spread"], [-0.02, 0.02, -0.02], atol=1e-15)
    np.testing.assert_allclose(sheet.spread["std_error"], [math.sqrt(2) * 0.005] * 3)

    # Industry and group: bank q0 on t1 (.015) and t2 (.035), bank q1 on t3 (.035); tech q0 on t3 (.015),
    # tech q1 on t1 (.035) and t2 (.015).
    np.testing.assert_allclose(sheet.industry_quantile_returns.loc[["bank", "tech"], ["q0", "q1"]],
                               [[0.025, 0.035], [0.015, 0.025]])
    # In excess of a basis of .01, .02, .03: each cell over its own dates, bank q0 (.005 + .015) / 2,
    # bank q1 .035 - .03, tech q0 .015 - .03, tech q1 (.025 - .005) / 2.
    basis = pd.Series([0.01, 0.02, 0.03], index=result.factor_value.index)
    relative = measures.tear_sheet(result, 1, groups, basis_returns=basis).industry_quantile_returns
    np.testing.assert_allclose(relative.loc[["bank", "tech"], ["q0", "q1"]], [[0.01, 0.005], [-0.015, 0.01]],
                               atol=1e-15)

    # Turnover: nobody moves on t2, everybody on t3.  Rank autocorrelation: t2 repeats t1 (1), t3
    # reverses it (-1).
    np.testing.assert_allclose(sheet.quantile_mean_turnover["mean"], [0.5, 0.5])
    np.testing.assert_allclose(sheet.rank_autocorrelation, [1.0, -1.0])
    assert list(sheet.rank_autocorrelation.index) == [t2, t3]

    # The ICs 1, -1, 1 sorted, at plotting positions 1/4, 2/4, 3/4 of the standard normal; the fitted
    # line has their mean 1/3 and sample standard deviation sqrt(4/3).
    qq = sheet.ic_normal_quantiles
    np.testing.assert_allclose(qq["ic"], [-1, 1, 1])
    np.testing.assert_allclose(qq["normal"], [-0.6744897501960817, 0, 0.6744897501960817], atol=1e-15)
    np.testing.assert_allclose(qq["fit"], 1 / 3 + math.sqrt(4 / 3) * qq["normal"])


@pytest.mark.parametrize("market, beta, alpha", [
    # weighted returns -.0125, .0125, -.0125 (mean -.0125 / 3) against .01, .03, .02 (mean .02):
    # centred products (-.01)(-.025/3) + (.01)(.05/3) = .00025, squares .0002: beta 1.25,
    # alpha -.0125 / 3 - 1.25 x .02
    ([0.01, 0.03, 0.02], 1.25, -0.0125 / 3 - 0.025),
    # every stock the analysis kept rose .025 on each date: a market without spread has no beta
    (None, math.nan, math.nan),
], ids=["given market", "universe mean without spread"])
def test_alpha_and_beta_by_hand(worked, market, beta, alpha):
    result, groups = worked
    series = None if market is None else pd.Series(market, index=result.factor_value.index)
    figures = measures.tear_sheet(result, 1, groups, market_returns=series, market="X").alpha_beta
    assert figures["beta"] == pytest.approx(beta, nan_ok=True)
    assert figures["alpha"] == pytest.approx(alpha, nan_ok=True)
    assert figures["alpha_annualised"] == pytest.approx((1 + alpha) ** 252 - 1, nan_ok=True)
    assert figures["dates"] == 3
    assert figures["against"] == ("X" if market else "the universe mean")


def test_without_groups_only_what_the_result_holds(worked):
    result, _ = worked
    sheet = measures.tear_sheet(result, 1)
    assert sheet.quantile_statistics is None and sheet.industry_quantile_returns is None
    assert sheet.alpha_beta is None
    assert sheet.spread["std_error"].isna().all()
    np.testing.assert_allclose(sheet.quantile_returns["mean"], [0.065 / 3, 0.085 / 3])
