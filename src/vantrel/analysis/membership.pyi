"""The factor analysis with each stock's quantile group, industry and period return per sampled date."""

from typing import Any

import numpy as np

from .analysis import FactorAnalysisResult

def factor_analysis_with_groups(
    data_source: Any,
    factor_value: Any,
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
) -> tuple[FactorAnalysisResult, dict[str, np.ndarray]]: ...
