"""Contract of ``vantrel.analysis.winsorize.winsorize``.

The factor analysis winsorizes every sampled date's raw values before it
standardises them, so a fault here silently shifts every measure.  These
tests protect:

* the clipping bounds of each method, checked against a direct numpy
  computation of the same formula on data with outliers, NaN and infinities;
* the shape of the result: same index, order and name, NaN kept, float
  values, the input left untouched;
* the degenerate cross-sections (empty, all NaN, one value, a band of zero
  width), which come back unchanged instead of being flattened;
* the errors for an unknown method and for input that is not a numeric
  Series.
"""

import numpy as np
import pandas as pd
import pytest

from vantrel.analysis.winsorize import WINSORIZE_METHODS, winsorize

pytestmark = pytest.mark.filterwarnings("error")

CLIPPING_METHODS = ("mad", "std", "percentile")


def _expected_bounds(finite, method):
    """The documented bounds, written out directly with numpy."""
    if method == "mad":
        median = np.median(finite)
        mad = np.median(np.abs(finite - median))
        return median - 3 * 1.4826 * mad, median + 3 * 1.4826 * mad
    if method == "std":
        mean, std = finite.mean(), finite.std(ddof=1)
        return mean - 3 * std, mean + 3 * std
    return np.percentile(finite, 1), np.percentile(finite, 99)


@pytest.fixture
def cross_section():
    """One date of 500 heavy-tailed raw values in shuffled code order.

    Holds NaN (stocks without a value), +inf and -inf (a division by zero in
    the factor code) and a few huge outliers, so that every method has
    something to clip on both sides.
    """
    rng = np.random.default_rng(20240607)
    values = rng.standard_t(df=2, size=500)
    values[[3, 77, 190]] = np.nan
    values[10] = np.inf
    values[11] = -np.inf
    values[[20, 21]] = [1e6, -5e5]
    codes = ["{:06d}.XSHE".format(code) for code in rng.permutation(500)]
    return pd.Series(values, index=codes, name="momentum")


@pytest.mark.parametrize("method", CLIPPING_METHODS)
def test_clipping_matches_direct_computation(cross_section, method):
    raw = cross_section.to_numpy()
    finite = raw[np.isfinite(raw)]
    lower, upper = _expected_bounds(finite, method)
    expected = np.clip(raw, lower, upper)

    result = winsorize(cross_section, method)

    np.testing.assert_allclose(result.to_numpy(), expected, rtol=1e-12, equal_nan=True)
    # Both tails were really clipped, and values inside the band are untouched.
    assert result.max() == pytest.approx(upper) and result.min() == pytest.approx(lower)
    inside = (raw > lower) & (raw < upper)
    np.testing.assert_array_equal(result.to_numpy()[inside], raw[inside])


@pytest.mark.parametrize("method", WINSORIZE_METHODS)
def test_result_keeps_index_order_name_and_nan(cross_section, method):
    original = cross_section.copy()

    result = winsorize(cross_section, method)

    assert result is not cross_section
    assert result.index.equals(cross_section.index)
    assert result.name == "momentum"
    assert result.dtype == np.float64
    pd.testing.assert_index_equal(
        result.index[result.isna()], cross_section.index[cross_section.isna()]
    )
    pd.testing.assert_series_equal(cross_section, original)


def test_none_returns_an_independent_copy(cross_section):
    result = winsorize(cross_section, "none")
    pd.testing.assert_series_equal(result, cross_section)

    result.iloc[0] = 12345.0
    assert cross_section.iloc[0] != 12345.0


def test_mad_band_on_a_small_example():
    # median 3, MAD 1: the band is 3 -/+ 4.4478, so only 100 is clipped.
    raw = pd.Series([1.0, 2.0, 3.0, 4.0, 100.0, np.nan], index=list("abcdef"))
    result = winsorize(raw, "mad")
    expected = pd.Series([1.0, 2.0, 3.0, 4.0, 3 + 3 * 1.4826, np.nan], index=list("abcdef"))
    pd.testing.assert_series_equal(result, expected)


def test_integer_values_come_back_as_float():
    raw = pd.Series(list(range(1, 20)) + [1000], index=["s{}".format(i) for i in range(20)])
    result = winsorize(raw, "std")
    assert result.dtype == np.float64
    finite = raw.to_numpy(dtype=float)
    upper = finite.mean() + 3 * finite.std(ddof=1)
    assert result.iloc[-1] == pytest.approx(upper)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param([], id="empty"),
        pytest.param([np.nan, np.nan], id="all-nan"),
        pytest.param([2.5, np.nan], id="single-value"),
        pytest.param([4.0, 4.0, 4.0], id="all-equal"),
    ],
)
@pytest.mark.parametrize("method", CLIPPING_METHODS)
def test_degenerate_cross_sections_come_back_unchanged(values, method):
    raw = pd.Series(values, index=["c{}".format(i) for i in range(len(values))], dtype=float)
    pd.testing.assert_series_equal(winsorize(raw, method), raw)


def test_zero_mad_leaves_values_unclipped():
    # More than half of the values are equal, so MAD is 0 and the band has
    # zero width: clipping to it would turn 9 into 0 and erase the factor.
    raw = pd.Series([0.0, 0.0, 0.0, 0.0, 0.0, 9.0, np.nan], index=list("abcdefg"))
    pd.testing.assert_series_equal(winsorize(raw, "mad"), raw)


@pytest.mark.parametrize(
    "method",
    [
        pytest.param("MAD", id="wrong-case"),
        pytest.param("winsor", id="unknown-name"),
        pytest.param(None, id="none-object"),
        pytest.param(["mad"], id="list"),
        pytest.param(3, id="number"),
    ],
)
def test_unknown_method_names_it_and_the_accepted_ones(method):
    raw = pd.Series([1.0, 2.0], index=["a", "b"])
    with pytest.raises(ValueError) as caught:
        winsorize(raw, method)
    message = str(caught.value)
    assert repr(method) in message
    for name in WINSORIZE_METHODS:
        assert repr(name) in message


@pytest.mark.parametrize(
    "bad_input, error, fragment",
    [
        pytest.param([1.0, 2.0], TypeError, "pandas Series", id="list"),
        pytest.param(pd.DataFrame({"a": [1.0]}), TypeError, "DataFrame", id="dataframe"),
        pytest.param(pd.Series(["x", "y"]), ValueError, "numeric", id="strings"),
    ],
)
def test_bad_input_raises_a_clear_error(bad_input, error, fragment):
    with pytest.raises(error, match=fragment):
        winsorize(bad_input, "mad")
