"""Contract of ``vantrel.analysis.neutralize.neutralize``.

Neutralized values feed every IC, quantile and weighted-return measure of a
date, so these tests protect what the residuals are:

* each method gives the residuals of the documented OLS regression, checked
  two ways: against a direct ``np.linalg.lstsq`` fit on an explicit design
  matrix, and by orthogonality (industry means 0, no correlation left with
  any style exposure);
* stocks without an industry label are left alone by the industry part,
  a missing exposure is filled with the date's median of it (so every stock
  with a value gets a residual, and ``missing_exposures`` counts the
  fills), NaN values stay NaN and take no part in the fit;
* the result is aligned with the input's index and order even when the
  industry tags and exposures come in another order or hold extra stocks;
* the inputs are never modified, and bad requests raise a clear error.
"""

import numpy as np
import pandas as pd
import pytest

from vantrel.analysis.neutralize import NEUTRALIZE_METHODS, missing_exposures, neutralize

pytestmark = pytest.mark.filterwarnings("error")

STYLE_COLUMNS = ["size", "beta", "value"]


@pytest.fixture
def day():
    """One date's inputs, with each special stock labelled by its case.

    60 stocks s00..s59 in shuffled order, three industries with Chinese
    labels; the tags and exposures come in a different order and carry
    stocks that are not in the cross-section.
    """
    rng = np.random.default_rng(7)
    codes = ["s{:02d}".format(i) for i in rng.permutation(60)]
    industries = np.array(["银行", "电子", "医药"])[rng.integers(0, 3, 60)]
    values = pd.Series(rng.normal(size=60), index=codes, name="factor")
    exposures = pd.DataFrame(rng.normal(size=(60, 3)), index=codes, columns=STYLE_COLUMNS)
    # Give the factor a real industry and style component to remove.
    values += pd.Series(industries, index=codes).map({"银行": 2.0, "电子": -1.0, "医药": 0.5})
    values += 0.8 * exposures["size"] - 0.3 * exposures["beta"]
    tags = pd.Series(industries, index=codes)

    values["s05"] = np.nan  # no factor value: stays NaN, not in the fit
    tags = tags.drop(["s07", "s08"])  # no industry label
    tags["s09"] = np.nan  # labelled NaN: also unlabelled
    exposures = exposures.drop("s11")  # no exposure row: filled with the medians
    exposures.loc["s12", "beta"] = np.nan  # one exposure missing: filled with its median
    exposures.loc["s13", "value"] = np.inf  # an infinite exposure is missing too

    # Extra stocks that are not in the cross-section must be ignored.
    tags["x99"] = "银行"
    exposures.loc["x99"] = [100.0, 100.0, 100.0]
    return values, tags.iloc[::-1], exposures.iloc[::-1]


UNLABELLED = ["s07", "s08", "s09"]
NO_EXPOSURES = ["s11", "s12", "s13"]


def _filled(exposures, codes):
    """The exposures of ``codes``, each missing one replaced by its column's median over ``codes``."""
    aligned = exposures.reindex(codes).replace([np.inf, -np.inf], np.nan)
    return aligned.fillna(aligned.median())


def _industry_dummies(tags, codes):
    labels = tags.reindex(codes)
    return pd.get_dummies(labels, dtype=float).to_numpy()


def _direct_residuals(values, design):
    """OLS residuals of ``values`` on ``design``, straight from lstsq."""
    coefficients, *_ = np.linalg.lstsq(design, values, rcond=None)
    return values - design @ coefficients


def _expected(method, values, tags, exposures):
    """Residuals of the documented regression, built from an explicit design."""
    fitted = values.dropna()
    codes = fitted.index
    columns = []
    if method in ("style", "industry_style"):
        columns += [np.ones((len(codes), 1)), _filled(exposures, codes).to_numpy()]
    if method in ("industry", "industry_style"):
        columns.append(_industry_dummies(tags, codes))
    residuals = _direct_residuals(fitted.to_numpy(), np.hstack(columns))
    expected = pd.Series(np.nan, index=values.index, name=values.name)
    expected[codes] = residuals
    return expected


@pytest.mark.parametrize("method", ["industry", "style", "industry_style"])
def test_residuals_match_direct_least_squares(day, method):
    values, tags, exposures = day
    result = neutralize(values, method, tags, exposures)
    pd.testing.assert_series_equal(
        result, _expected(method, values, tags, exposures), rtol=1e-9, atol=1e-12
    )


@pytest.mark.parametrize("method", ["industry", "industry_style"])
def test_industry_means_are_zero(day, method):
    values, tags, exposures = day
    result = neutralize(values, method, tags, exposures)
    labels = tags.reindex(result.index)
    means = result.groupby(labels).mean()
    assert len(means) == 3
    np.testing.assert_allclose(means.to_numpy(), 0.0, atol=1e-12)


@pytest.mark.parametrize("method", ["style", "industry_style"])
def test_no_style_exposure_is_left(day, method):
    values, tags, exposures = day
    result = neutralize(values, method, tags, exposures).dropna()
    aligned = _filled(exposures, result.index)
    assert abs(result.sum()) < 1e-10  # orthogonal to the intercept
    for column in STYLE_COLUMNS:
        assert abs(result @ aligned[column]) < 1e-10, column


def test_industry_leaves_unlabelled_stocks_as_they_are(day):
    values, tags, exposures = day
    result = neutralize(values, "industry", tags, exposures)
    pd.testing.assert_series_equal(result[UNLABELLED], values[UNLABELLED])


def test_industry_is_demeaning_within_each_industry():
    values = pd.Series([1.0, 3.0, 10.0, np.nan, 5.0, 7.0], index=list("abcdef"))
    tags = pd.Series(["bank", "bank", "energy", "energy", "energy"], index=list("abcde"))
    result = neutralize(values, "industry", tags, None)
    # energy's mean is over c and e only: d has no value.
    expected = pd.Series([-1.0, 1.0, 2.5, np.nan, -2.5, 7.0], index=list("abcdef"))
    pd.testing.assert_series_equal(result, expected)


@pytest.mark.parametrize("method", ["style", "industry_style"])
def test_every_stock_with_a_value_is_neutralized(day, method):
    values, tags, exposures = day
    result = neutralize(values, method, tags, exposures)
    assert np.isfinite(result[NO_EXPOSURES]).all()
    assert result.isna().tolist() == values.isna().tolist()  # only s05, which has no value


def test_missing_exposures_counts_what_is_filled(day):
    values, _, exposures = day
    counts = missing_exposures(exposures, values.index)
    # s11 has no row (all three), s12 no beta, s13 an infinite value; x99 is not asked about.
    assert counts.to_dict() == {"size": 1, "beta": 2, "value": 2}
    assert missing_exposures(exposures["size"]).to_dict() == {"size": 0}


def test_median_of_a_style_factor_uses_the_stocks_with_a_value():
    """The median fill reads the stocks being neutralized: a stock without a value does not move it."""
    values = pd.Series([1.0, 2.0, 4.0, np.nan, 3.0], index=list("abcde"))
    exposures = pd.DataFrame({"size": [1.0, 2.0, 3.0, 100.0, np.nan]}, index=list("abcde"))
    # e takes the median of a, b, c (2), not of a..d (2.5).
    with_median = exposures.assign(size=[1.0, 2.0, 3.0, 100.0, 2.0])
    pd.testing.assert_series_equal(neutralize(values, "style", None, exposures),
                                   neutralize(values, "style", None, with_median))


def test_a_style_factor_no_stock_has_is_left_out(day):
    values, tags, exposures = day
    no_value = exposures.assign(value=np.nan)
    pd.testing.assert_series_equal(
        neutralize(values, "industry_style", tags, no_value),
        neutralize(values, "industry_style", tags, exposures[["size", "beta"]]),
        rtol=1e-9,
        atol=1e-12,
    )


@pytest.mark.parametrize("method", NEUTRALIZE_METHODS)
def test_result_is_aligned_and_inputs_untouched(day, method):
    values, tags, exposures = day
    copies = values.copy(), tags.copy(), exposures.copy()

    result = neutralize(values, method, tags, exposures)

    assert result is not values
    assert result.index.equals(values.index)
    assert result.name == values.name
    assert np.isnan(result["s05"])
    pd.testing.assert_series_equal(values, copies[0])
    pd.testing.assert_series_equal(tags, copies[1])
    pd.testing.assert_frame_equal(exposures, copies[2])


def test_none_returns_the_values_unchanged(day):
    values, tags, exposures = day
    pd.testing.assert_series_equal(neutralize(values, "none", None, None), values)


def test_industry_style_without_labels_equals_style(day):
    values, _, exposures = day
    no_labels = pd.Series([], dtype=object)
    pd.testing.assert_series_equal(
        neutralize(values, "industry_style", no_labels, exposures),
        neutralize(values, "style", None, exposures),
        rtol=1e-9,
        atol=1e-12,
    )


def test_single_style_factor_may_come_as_a_series(day):
    values, tags, exposures = day
    pd.testing.assert_series_equal(
        neutralize(values, "style", tags, exposures["size"]),
        neutralize(values, "style", tags, exposures[["size"]]),
    )


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([], id="empty"),
        pytest.param([np.nan, np.nan], id="all-nan"),
        pytest.param([4.0], id="single-stock"),
    ],
)
@pytest.mark.parametrize("method", ["industry", "style", "industry_style"])
def test_tiny_cross_sections_do_not_fail(values, method):
    codes = ["c{}".format(i) for i in range(len(values))]
    series = pd.Series(values, index=codes, dtype=float)
    tags = pd.Series("bank", index=codes, dtype=object)
    exposures = pd.DataFrame({"size": np.arange(len(values), dtype=float)}, index=codes)
    result = neutralize(series, method, tags, exposures)
    assert result.index.equals(series.index)
    # A single stock is fitted exactly by its own mean: residual 0.
    expected = [0.0 if np.isfinite(v) else np.nan for v in values]
    np.testing.assert_allclose(result.to_numpy(), expected, atol=1e-12)


@pytest.mark.parametrize(
    "method",
    [
        pytest.param("Industry", id="wrong-case"),
        pytest.param("sector", id="unknown-name"),
        pytest.param(None, id="none-object"),
        pytest.param(["style", "industry"], id="list"),
    ],
)
def test_unknown_method_names_it_and_the_accepted_ones(day, method):
    values, tags, exposures = day
    with pytest.raises(ValueError) as caught:
        neutralize(values, method, tags, exposures)
    message = str(caught.value)
    assert repr(method) in message
    for name in NEUTRALIZE_METHODS:
        assert repr(name) in message


def _repeat_first_row(table):
    return pd.concat([table, table.iloc[:1]])


# Each case turns the fixture's good (tags, exposures) into a bad request.
BAD_REQUESTS = [
    pytest.param("style", lambda t, e: (t, None), ValueError,
                 "'style' needs style exposures", id="style-without-exposures"),
    pytest.param("industry_style", lambda t, e: (t, None), ValueError,
                 "'industry_style' needs style exposures", id="industry-style-without-exposures"),
    pytest.param("industry", lambda t, e: (None, e), ValueError,
                 "'industry' needs an industry_tag", id="industry-without-tags"),
    pytest.param("industry", lambda t, e: (t.to_dict(), e), TypeError,
                 "pandas Series", id="tags-not-a-series"),
    pytest.param("style", lambda t, e: (t, e.to_numpy()), TypeError,
                 "DataFrame", id="exposures-not-a-frame"),
    pytest.param("industry", lambda t, e: (_repeat_first_row(t), e), ValueError,
                 "industry_tag repeats stock codes", id="tags-repeat-codes"),
    pytest.param("style", lambda t, e: (t, _repeat_first_row(e)), ValueError,
                 "style_exposures repeats stock codes", id="exposures-repeat-codes"),
    pytest.param("style", lambda t, e: (t, e.assign(size="big")), ValueError,
                 "numeric", id="text-exposures"),
]


@pytest.mark.parametrize("method, spoil, error, fragment", BAD_REQUESTS)
def test_bad_requests_raise_a_clear_error(day, method, spoil, error, fragment):
    values, tags, exposures = day
    bad_tags, bad_exposures = spoil(tags, exposures)
    with pytest.raises(error, match=fragment):
        neutralize(values, method, bad_tags, bad_exposures)


def test_non_series_values_raise_type_error(day):
    _, tags, _ = day
    with pytest.raises(TypeError, match="pandas Series"):
        neutralize([1.0, 2.0], "industry", tags, None)
