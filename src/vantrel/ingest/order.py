"""Putting bar rows into (code, date) order and gathering their columns, on several threads for large tables.

numpy releases the interpreter lock in its sorts, gathers and arithmetic,
so the pieces of one large step run side by side on threads; the results
are exactly those of the one-threaded numpy calls they replace.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

__all__ = ["KEY_SPAN", "PARALLEL_ROWS", "THREADS", "ascending", "code_date_order", "gather", "repeats", "side_by_side", "take"]

KEY_SPAN = 100000000  # date keys are below this, so code * span + key orders rows by (code, date)
#: Above this many rows, a step is split over threads.
PARALLEL_ROWS = 1 << 20
#: Threads of one step: the cores this process may use, at most 8.
THREADS = max(1, min(8, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1))


def side_by_side(function, items: list, threads: int | None = None) -> list:
    """``[function(item) for item in items]``, the calls on several threads (at most ``threads``; the first failure
    raises)."""
    threads = min(THREADS, len(items), threads or THREADS)
    if threads < 2:
        return [function(item) for item in items]
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(function, items))


def gather(columns: list, selection: np.ndarray, consume: bool = False) -> list:
    """``column[selection]`` of each column (``selection`` holds row positions); large gathers run side by side.

    A gather of scattered rows waits on memory, not on arithmetic, so the
    columns overlap well.  With ``consume``, the list gives up each column as
    it is gathered (the caller holds no other reference), so its memory goes
    while the others are gathered.
    """
    def take(index):
        column = columns[index]
        if consume:
            columns[index] = None
        return np.take(column, selection, axis=0)

    if len(selection) < PARALLEL_ROWS:
        return [take(index) for index in range(len(columns))]
    return side_by_side(take, list(range(len(columns))))


def take(values: np.ndarray, selection: np.ndarray) -> np.ndarray:
    """``values[selection]`` of a column, the rows of a large selection gathered in parts on several threads."""
    if len(selection) < PARALLEL_ROWS or THREADS < 2 or values.ndim != 1:
        return np.take(values, selection)
    result = np.empty(len(selection), dtype=values.dtype)
    bounds = np.linspace(0, len(selection), THREADS + 1).astype(np.int64)

    def part(index):
        low, high = bounds[index], bounds[index + 1]
        # The positions are valid: "clip" only spares numpy a buffered copy of the output.
        np.take(values, selection[low:high], out=result[low:high], mode="clip")

    side_by_side(part, list(range(THREADS)))
    return result


def code_date_order(code: np.ndarray, key: np.ndarray, codes: int) -> np.ndarray | None:
    """The stable order of rows by (code, date key): ``np.argsort(code * KEY_SPAN + key, kind="stable")``.

    Parameters
    ----------
    code : numpy.ndarray
        int32 position of each row's code, below ``codes``.
    key : numpy.ndarray
        int64 date key of each row.
    codes : int
        The number of distinct codes.

    Returns
    -------
    numpy.ndarray or None
        The row positions in order; None when the rows are in that order already.

    Notes
    -----
    Rows whose dates never go down (an export sorted by date, one file per
    year) are brought into order by a stable counting sort by code: it keeps
    each code's rows in the order given, which is date order, so the result
    is the stable sort by (code, date).  Rows in another order take the full sort.
    """
    if not len(code):
        return None
    if not _descends(code):
        composite = code.astype(np.int64) * KEY_SPAN + key
        if not _descends(composite):
            return None
        return np.argsort(composite, kind="stable")
    if not _descends(key):
        return _stable_order_by_code(code, codes)
    return np.argsort(code.astype(np.int64) * KEY_SPAN + key, kind="stable")


def ascending(composite, count: int) -> bool:
    """Whether the int64 values ``composite(low, high)`` of rows ``low`` to ``high`` ascend strictly over ``count`` rows.

    The values are made and compared a block of rows at a time, so no
    array of the whole is allocated and the first block out of order ends
    the check.
    """
    for low in range(0, count - 1, PARALLEL_ROWS):
        part = composite(low, min(low + PARALLEL_ROWS + 1, count))
        if not (part[1:] > part[:-1]).all():
            return False
    return True


def _descends(values: np.ndarray) -> bool:
    """Whether a value is below the one before it, looked for a block at a time (the first such block ends it)."""
    for low in range(0, len(values) - 1, PARALLEL_ROWS):
        part = values[low:low + PARALLEL_ROWS + 1]
        if (part[1:] < part[:-1]).any():
            return True
    return False


def repeats(code: np.ndarray, key: np.ndarray) -> np.ndarray:
    """Positions of the rows (sorted by code and date) whose code and date are those of the row before, less one."""
    return np.flatnonzero((code[1:] == code[:-1]) & (key[1:] == key[:-1]))


def _stable_order_by_code(code: np.ndarray, codes: int) -> np.ndarray:
    """``np.argsort(code, kind="stable")``: a radix sort of each block of rows, the blocks then placed side by side.

    Each block's rows of a code go to where that code's rows of the blocks
    before it end, so the order among the rows of one code is the order given.
    """
    if codes > 1 << 16:
        return np.argsort(code, kind="stable")
    narrow = code.astype(np.uint16)  # numpy sorts integers of 16 bits by radix, in linear time
    count = len(code)
    if count < PARALLEL_ROWS or THREADS < 2:
        return np.argsort(narrow, kind="stable")
    bounds = np.linspace(0, count, THREADS + 1).astype(np.int64)
    blocks = list(zip(bounds[:-1], bounds[1:]))

    def sort_block(block):
        low, high = block
        return np.argsort(narrow[low:high], kind="stable"), np.bincount(narrow[low:high], minlength=codes)

    sorted_blocks = side_by_side(sort_block, blocks)
    counts = np.stack([block_counts for _, block_counts in sorted_blocks])
    totals = counts.sum(axis=0)
    code_start = np.cumsum(totals) - totals              # first row of each code in the result
    before = np.cumsum(counts, axis=0) - counts          # rows of each code in the blocks before
    block_start = np.cumsum(counts, axis=1) - counts     # first row of each code in its block's sorted rows
    shift = code_start + before - block_start            # sorted block row -> result row, per code
    order = np.empty(count, dtype=np.int64)

    def place(index):
        (low, high), local = blocks[index], sorted_blocks[index][0]
        target = np.arange(high - low, dtype=np.int64)
        target += shift[index][narrow[low:high][local]]
        order[target] = local + low

    side_by_side(place, list(range(len(blocks))))
    return order
