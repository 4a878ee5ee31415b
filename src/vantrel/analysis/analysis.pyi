"""Factor analysis: IC, IC decay, distributions, quantile returns and turnover of a factor table."""

import datetime as datetime
from collections import defaultdict as defaultdict, namedtuple as namedtuple
from typing import Any, NamedTuple

import numpy as np
import pandas as pd
from scipy import stats as stats

from ..exception import VantrelUserException as VantrelUserException
from .neutralize import neutralize as neutralize
from .winsorize import winsorize as winsorize

class FactorAnalysisResult(NamedTuple):
    factor_value: pd.DataFrame
    factor_industrial_distribution: pd.DataFrame
    factor_market_value_distribution: pd.DataFrame
    factor_correlation: list[float]
    ic_series: pd.Series
    ic_summary: dict[str, float | int]
    ic_decay: pd.Series
    ic_industrial_distribution: pd.DataFrame
    ic_market_value_distribution: pd.DataFrame
    weighted_factor_returns: pd.Series
    quantile_factor_returns: pd.DataFrame
    quantile_turnover: pd.DataFrame
    def show(result, /) -> None: ...

MARKET_CAP_TAGS: np.ndarray

def draw_analysis_result(result, /) -> None: ...
def load_returns(data_source: Any, universe: list, start_date: Any, end_date: Any, interval: int) -> pd.DataFrame: ...
def normalize(data: pd.Series, /) -> pd.Series: ...
def ic_summary(ic: pd.Series, ic_p_value: pd.Series) -> dict[str, float | int]: ...
def _filter_inf_inplace(df: pd.DataFrame, /) -> None: ...
def _parse_neutralization(how: Any, /) -> tuple[Any, Any]: ...
def factor_analysis(
    data_source: Any,
    factor_value: pd.DataFrame,
    period: int,
    shift_days: int = 1,
    rank_ic: bool = True,
    quantile: int = 5,
    ascending: bool = True,
    winzorization: str = "mad",
    normalization: bool = True,
    neutralization: Any = "none",
    include_st: bool = False,
    include_new: bool = False,
) -> FactorAnalysisResult: ...
