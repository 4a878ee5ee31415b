"""The tables of winsorization and neutralization methods are the one place method names live.

Protects that every reader takes the names and what each method needs from
``vantrel.analysis.methods``: the command line's choices and its
``parse_neutralization``, ``winsorize`` and ``neutralize``, and the native
analysis (its request parser, and whether it asks the data source for style
exposures).  A row added to a table reaches all of them, so no list of names
can drift from another.
"""

import pytest

import analysis_oracle as oracle

from vantrel import cli
from vantrel.analysis import analysis, methods
from vantrel.analysis.neutralize import NEUTRALIZE_METHODS
from vantrel.analysis.winsorize import WINSORIZE_METHODS


@pytest.fixture
def extra_style_method(monkeypatch):
    """A fourth style method, "sector_style", present in the table for the test's duration."""
    monkeypatch.setitem(methods.NEUTRALIZATION_METHODS, "sector_style",
                        methods.NeutralizationMethod("sector_style", True, True, "a test row"))
    return "sector_style"


def test_the_names_are_the_tables():
    assert NEUTRALIZE_METHODS == ("none", "industry", "style", "industry_style")
    assert WINSORIZE_METHODS == ("mad", "std", "percentile", "none")
    assert tuple(methods.NEUTRALIZATION_METHODS) == NEUTRALIZE_METHODS
    assert tuple(methods.WINSORIZATION_METHODS) == WINSORIZE_METHODS
    needs = {name: (m.uses_industries, m.uses_styles) for name, m in methods.NEUTRALIZATION_METHODS.items()}
    assert needs == {"none": (False, False), "industry": (True, False), "style": (False, True),
                     "industry_style": (True, True)}


def test_a_new_style_row_reaches_the_native_parser(extra_style_method):
    assert analysis._parse_neutralization((extra_style_method, ["size"])) == (extra_style_method, ["size"])
    with pytest.raises(ValueError, match="invalid neutralization method"):
        analysis._parse_neutralization(("industry", ["size"]))


def test_the_native_analysis_asks_for_exposures_only_for_methods_that_use_them(monkeypatch, extra_style_method):
    factor, source = oracle.random_case(seed=2, dates=20, stocks=12)
    seen = []
    monkeypatch.setattr(analysis, "neutralize", lambda series, method, tags, exposures: seen.append(
        exposures is not None) or series)
    for method, asks in [("industry", False), ("style", True), (extra_style_method, True)]:
        source.calls, seen[:] = [], []
        analysis.factor_analysis(source, factor, 2, neutralization=method)
        assert ("get_style_factor" in source.calls) is asks, method
        assert set(seen) == {asks}, method


@pytest.mark.parametrize("spelling", ["--winsorization", "--winzorization"])
@pytest.mark.parametrize("method", list(methods.WINSORIZATION_METHODS))
def test_the_command_takes_both_spellings_and_every_winsorization(spelling, method):
    args = cli.build_parser().parse_args(["report", spelling, method])
    assert args.winzorization == method


@pytest.mark.parametrize(
    "text, expected",
    [("industry", "industry"), ("style:size, value", ("style", ("size", "value"))),
     ("sector_style:size", ("sector_style", ("size",)))],
)
def test_the_command_reads_neutralization_requests_from_the_table(text, expected, extra_style_method):
    assert cli.parse_neutralization(text) == expected


def test_the_command_names_the_methods_that_take_exposures(extra_style_method):
    with pytest.raises(cli.UsageError, match="only style and industry_style and sector_style take exposures"):
        cli.parse_neutralization("industry:size")
