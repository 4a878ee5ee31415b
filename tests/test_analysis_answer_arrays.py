"""``factor_analysis`` with a data source that answers with arrays (``analysis_arrays``).

The pipeline then prepares every date natively: it must give exactly the
result of the per-date questions and collaborator calls on the same data,
take that path only when every step it reproduces is the package's own, and
refuse arrays of the wrong shape with a message naming what is wrong.
"""

import numpy as np
import pandas as pd
import pytest

import analysis_oracle as oracle

from vantrel.analysis import analysis
from vantrel.exception import VantrelUserException

PER_DATE = {"is_st_stock", "is_new_stock", "get_industry_tag", "get_market_cap"}


class WithArrays(oracle.ArrayDataSource):
    """The same tables, also answered as arrays, built from the per-date answers themselves."""

    def __init__(self, base, broken=None, code_type=np.int64):
        self.__dict__.update(base.__dict__)
        self.broken = broken
        self.code_type = code_type

    def analysis_arrays(self, stocks, dates):
        calls = self.calls
        self.calls = []  # the per-date questions asked here are not the pipeline's
        labels = sorted(set(self.industry.dropna()))
        code_of = {label: k for k, label in enumerate(labels)}
        shape = (len(dates), len(stocks))
        st, new = np.zeros(shape, bool), np.zeros(shape, bool)
        industry, caps = np.full(shape, -1), np.full(shape, np.nan)
        for d, date in enumerate(dates):
            st[d] = self.is_st_stock(stocks, date).to_numpy()
            new[d] = [self.is_new_stock(code, date) for code in stocks]
            tags = self.get_industry_tag(stocks, date)
            industry[d] = [code_of.get(tags.get(code), -1) for code in stocks]
            caps[d] = self.get_market_cap(stocks, date).reindex(stocks).to_numpy()
        self.calls = calls + ["analysis_arrays"]
        answer = {"st": st, "new": new, "industry": industry.astype(self.code_type), "industry_labels": labels,
                  "market_cap": caps}
        if self.broken == "missing-key":
            del answer["market_cap"]
        elif self.broken == "shape":
            answer["st"] = st[:, :-1]
        elif self.broken == "code":
            answer["industry"] = np.where(industry >= 0, len(labels), -1)
        elif self.broken == "not-a-mapping":
            answer = list(answer.values())
        elif self.broken in ("repeated-label", "none-label", "nan-label"):
            # A second code for the first label (or a code whose label is missing), used by half its stocks.
            answer["industry_labels"] = labels + [{"repeated-label": labels[0], "none-label": None,
                                                   "nan-label": np.nan}[self.broken]]
            answer["industry"] = np.where((industry == 0) & (np.arange(len(stocks)) % 2 == 0), len(labels), industry)
        return answer


def assert_same_result(got, want):
    for field in analysis.FactorAnalysisResult._fields:
        a, b = getattr(got, field), getattr(want, field)
        if isinstance(b, pd.Series):
            pd.testing.assert_series_equal(a, b, check_exact=True, obj=field)
        elif isinstance(b, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, check_exact=True, obj=field)
        elif isinstance(b, dict):
            assert list(a) == list(b), field
            np.testing.assert_array_equal(list(a.values()), list(b.values()), err_msg=field)
        else:
            np.testing.assert_array_equal(np.asarray(a, float), np.asarray(b, float), err_msg=field)


NATIVE_SETTINGS = [
    dict(),
    dict(neutralization="industry"),
    dict(winzorization="none", normalization=False),
    dict(winzorization="none", neutralization="industry", rank_ic=False),
    dict(neutralization="industry", include_st=True, include_new=True, ascending=False),
    dict(neutralization=("industry", None), include_st=True, quantile=3),
]


@pytest.mark.parametrize("seed", [3, 8])
@pytest.mark.parametrize("settings", NATIVE_SETTINGS, ids=lambda s: ",".join(f"{k}={v}" for k, v in s.items()) or "defaults")
def test_answer_arrays_give_exactly_the_per_date_result(settings, seed):
    factor, source = oracle.random_case(seed=seed, dates=45, stocks=36)
    want = analysis.factor_analysis(source, factor, 2, **settings)
    arrays = WithArrays(source)
    arrays.calls = []
    got = analysis.factor_analysis(arrays, factor, 2, **settings)
    assert_same_result(got, want)
    assert arrays.calls.count("analysis_arrays") == 1 and not PER_DATE & set(arrays.calls)


@pytest.mark.parametrize("code_type", [np.int8, np.int16, np.int32])
def test_industry_codes_of_any_integer_type(code_type):
    """Narrow codes are read as they are, without a conversion to int64."""
    factor, source = oracle.random_case(seed=5, dates=30, stocks=24)
    want = analysis.factor_analysis(source, factor, 2, neutralization="industry")
    got = analysis.factor_analysis(WithArrays(source, code_type=code_type), factor, 2, neutralization="industry")
    assert_same_result(got, want)


@pytest.mark.parametrize("settings", [
    dict(winzorization="std"),
    dict(winzorization="percentile", neutralization="industry"),
    dict(neutralization=("style", None)),
    dict(neutralization="industry_style"),
])
def test_steps_only_python_does_go_through_the_per_date_questions(settings):
    factor, source = oracle.random_case(seed=4, dates=30, stocks=24)
    want = analysis.factor_analysis(source, factor, 3, **settings)
    arrays = WithArrays(source)
    arrays.calls = []
    got = analysis.factor_analysis(arrays, factor, 3, **settings)
    assert_same_result(got, want)
    assert "analysis_arrays" not in arrays.calls and PER_DATE <= set(arrays.calls)


@pytest.mark.parametrize("name", ["winsorize", "neutralize", "normalize"])
def test_a_substituted_collaborator_is_called(monkeypatch, name):
    factor, source = oracle.random_case(seed=6, dates=20, stocks=16)
    original = getattr(analysis, name)
    seen = []

    def substitute(*args):
        seen.append(args[0].name)
        return original(*args)

    monkeypatch.setattr(analysis, name, substitute)
    arrays = WithArrays(source)
    result = analysis.factor_analysis(arrays, factor, 2, neutralization="industry")
    assert seen == list(result.factor_value.index) and "analysis_arrays" not in arrays.calls


def _failure(data_source, factor):
    with pytest.raises(Exception) as raised:
        analysis.factor_analysis(data_source, factor, 1)
    return type(raised.value), str(raised.value)


@pytest.mark.parametrize("edit", ["date-without-values", "date-with-one-value", "equal-market-caps"])
def test_failures_are_those_of_the_per_date_route(edit):
    factor, source = oracle.random_case(seed=2, dates=20, stocks=16)
    if edit == "date-without-values":
        factor.iloc[5, :] = np.nan
    elif edit == "date-with-one-value":
        factor.iloc[5, 1:] = np.nan
    else:
        source.market_cap.iloc[:, :] = 1.0
    want = _failure(source, factor)
    assert _failure(WithArrays(source), factor) == want
    assert want[0] in (VantrelUserException, ValueError)


@pytest.mark.parametrize("broken, error, message", [
    ("missing-key", ValueError, "analysis_arrays must return a mapping with the key 'market_cap'"),
    ("not-a-mapping", TypeError, r"analysis_arrays must return a mapping of arrays \(a dict\), got list"),
    ("shape", ValueError, r"analysis_arrays answered 'st' with shape \(10, 15\) for 10 dates and 16 stocks"),
    ("code", ValueError, r"analysis_arrays answered the industry code 5, outside -1 \.\. 4 \(one per label\)"),
    ("repeated-label", ValueError, r"analysis_arrays answered the industry label '\w+' twice \(codes 0 and 5\)"),
    ("none-label", ValueError, r"analysis_arrays answered None as the industry label of code 5: a stock without a "
                               r"label has the code -1"),
    ("nan-label", ValueError, r"analysis_arrays answered nan as the industry label of code 5"),
])
def test_arrays_of_the_wrong_form_are_refused_clearly(broken, error, message):
    factor, source = oracle.random_case(seed=1, dates=20, stocks=16)
    with pytest.raises(error, match=message):
        analysis.factor_analysis(WithArrays(source, broken), factor, 2)
