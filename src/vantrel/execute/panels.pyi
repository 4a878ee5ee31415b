"""Day-bar fields of many stocks as date x stock matrices, filled from a bar store's records."""

from typing import Any, Sequence

import numpy as np

def fill_panels(
    table: np.ndarray,
    layout: tuple[int, int],
    fields: Sequence[tuple[int, int, bool, int]],
    ranges: Any,
    keys: Any,
    basis_key: int,
    adjust: int,
    suspension: tuple[np.ndarray, Any, int] | None,
    start_rows: np.ndarray | None = None,
    references: np.ndarray | None = None,
) -> tuple[np.ndarray, np.ndarray]: ...

def price_changes(
    table: np.ndarray,
    layout: tuple[int, int],
    close_offset: int,
    ranges: Any,
    calendar: Any,
    first: int,
    last: int,
) -> np.ndarray: ...

def adjusted_closes(
    table: np.ndarray,
    layout: tuple[int, int],
    close_offset: int,
    ranges: Any,
    calendar: Any,
    positions: Any,
) -> np.ndarray: ...
