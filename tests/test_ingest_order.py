"""The (code, date) order of bar rows: the same permutation as numpy's stable sort, for every input order.

The ingest brings rows sorted by date (one file per year) into order by a
counting sort by code over blocks of rows on several threads; it must give
exactly ``np.argsort(code * KEY_SPAN + key, kind="stable")``, repeats
(which the ingest names by their row) included.  Blocks are made small here
so that a few hundred rows cross several of them.
"""

from __future__ import annotations

import numpy as np
import pytest

from vantrel.ingest import order


def _rows(layout: str, rng) -> tuple[np.ndarray, np.ndarray, int]:
    codes, days = 37, 23
    code = np.tile(rng.permutation(codes), days).astype(np.int32)     # each day: the codes in one shuffled order
    key = np.repeat(20200101 + np.arange(days, dtype=np.int64), codes)
    keep = rng.random(len(code)) > 0.2                                  # days without a row (suspensions)
    code, key = code[keep], key[keep]
    if layout == "by code":
        first = np.lexsort((key, code))
        code, key = code[first], key[first]
    elif layout == "shuffled":
        mixed = rng.permutation(len(code))
        code, key = code[mixed], key[mixed]
    elif layout == "by date, a repeat":
        code, key = np.append(code, code[5]), np.append(key, key[5])  # the last row repeats an early one
    elif layout == "by date, the years out of order":
        half = len(code) // 2
        code, key = np.concatenate([code[half:], code[:half]]), np.concatenate([key[half:], key[:half]])
    return code, key, codes


@pytest.fixture(params=[False, True], ids=["one thread", "blocks on threads"])
def blocks(request, monkeypatch):
    if request.param:
        monkeypatch.setattr(order, "PARALLEL_ROWS", 50)
        monkeypatch.setattr(order, "THREADS", 4)


@pytest.mark.parametrize("layout", ["by date", "by code", "shuffled", "by date, a repeat",
                                    "by date, the years out of order"])
def test_the_order_is_numpys_stable_sort(blocks, layout):
    code, key, codes = _rows(layout, np.random.default_rng(3))
    composite = code.astype(np.int64) * order.KEY_SPAN + key
    expected = np.argsort(composite, kind="stable")
    found = order.code_date_order(code, key, codes)
    if layout == "by code":
        assert found is None
        found = np.arange(len(code))
    np.testing.assert_array_equal(found, expected)
    repeated = order.repeats(code[found], key[found])
    np.testing.assert_array_equal(repeated, np.flatnonzero(np.diff(composite[expected]) == 0))
    assert repeated.size == (layout == "by date, a repeat")


@pytest.mark.parametrize("layout", ["by date", "shuffled"])
def test_a_gather_in_parts_is_numpys_take(blocks, layout):
    code, key, codes = _rows(layout, np.random.default_rng(5))
    selection = np.argsort(code, kind="stable")
    values = np.random.default_rng(6).normal(size=len(code))
    values[::7] = np.nan
    np.testing.assert_array_equal(order.take(values, selection), values[selection])


@pytest.mark.parametrize("break_at", [None, 0, 49, 50, 51, 99, 182])
def test_a_strict_ascent_is_checked_across_blocks(blocks, break_at):
    values = np.arange(0, 3 * 184, 3, dtype=np.int64)
    if break_at is not None:
        values[break_at + 1] = values[break_at]    # an equal neighbour is no ascent
    assert order.ascending(lambda low, high: values[low:high], len(values)) == bool((np.diff(values) > 0).all())


@pytest.mark.parametrize("kind", ["int64", "uint64", "int32", "float32", "float64"])
def test_numbers_of_many_chunks_are_numpys_float64(kind):
    """Columns read in chunks (as CSV blocks come) convert bit for bit as numpy casts them: integers beyond
    2**53 to the nearest float64, a float32 NaN to a float64 NaN."""
    import pyarrow as pa

    from vantrel.ingest import convert

    rng = np.random.default_rng(11)
    if kind.startswith("float"):
        values = (rng.normal(size=300) * 1e30).astype(kind)
        values[::7] = np.nan
    else:
        info = np.iinfo(kind)
        values = rng.integers(info.min, info.max, size=300, dtype=kind, endpoint=True)
    column = pa.chunked_array([pa.array(part) for part in np.array_split(values, [0, 40, 41, 200])])
    found = convert._numbers(column, None, "close", None)
    assert found.dtype == np.float64
    np.testing.assert_array_equal(found.view(np.int64), values.astype(np.float64).view(np.int64))
