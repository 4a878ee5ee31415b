"""Whether two datasets hold the same content: every bcolz column, every table, every record.

Used to prove that a change to the ingest leaves what it writes unchanged:
ingest the same export with the old build and the new one, then compare.
Compared are the bundle's bcolz tables column by column (values and dtypes)
and their attributes (the line maps), the trading dates, the instrument
records, every factor and metadata Parquet table (schema and values, NaN
equal to NaN) and the manifest (its notes, warnings and counts; the input
paths may differ).  Compression and chunking of the files are not compared.

Run: ``python bench/same_dataset.py DATASET_A DATASET_B``; prints each
difference and exits with 1 when there is one.
"""

from __future__ import annotations

import json
import pathlib
import pickle
import sys

import numpy as np


def _bcolz_differences(a: pathlib.Path, b: pathlib.Path, name: str) -> list:
    import bcolz

    left, right = bcolz.open(str(a), "r"), bcolz.open(str(b), "r")
    found = []
    if isinstance(left, bcolz.ctable) != isinstance(right, bcolz.ctable):
        return ["{}: a table in one, an array in the other".format(name)]
    if isinstance(left, bcolz.ctable):
        if list(left.names) != list(right.names):
            found.append("{}: columns {} against {}".format(name, left.names, right.names))
        for column in left.names:
            if column in right.names:
                found += _array_differences(left[column][:], right[column][:], "{}[{}]".format(name, column))
    else:
        found += _array_differences(left[:], right[:], name)
    if dict(left.attrs) != dict(right.attrs):
        found.append("{}: attributes differ".format(name))
    return found


def _array_differences(left: np.ndarray, right: np.ndarray, name: str) -> list:
    if left.dtype != right.dtype or left.shape != right.shape:
        return ["{}: {} {} against {} {}".format(name, left.dtype, left.shape, right.dtype, right.shape)]
    same = (left == right) | (np.isnan(left) & np.isnan(right)) if left.dtype.kind == "f" else left == right
    if same.all():
        return []
    at = int(np.argmax(~same))
    return ["{}: {:,} values differ, first at row {}: {!r} against {!r}".format(
        name, int((~same).sum()), at, left[at], right[at])]


def _parquet_differences(a: pathlib.Path, b: pathlib.Path, name: str) -> list:
    import pyarrow.parquet as pq

    left, right = pq.read_table(a), pq.read_table(b)
    if left.schema != right.schema:
        return ["{}: schemas differ".format(name)]
    found = []
    for column in left.column_names:
        x, y = left.column(column), right.column(column)
        if x.type.id in (11, 12):  # floats: NaN equals NaN
            found += _array_differences(x.to_numpy(), y.to_numpy(), "{}[{}]".format(name, column))
        elif not x.equals(y):
            found.append("{}[{}]: values differ".format(name, column))
    return found


def differences(a: pathlib.Path, b: pathlib.Path) -> list:
    """What differs between the datasets at ``a`` and ``b`` (empty when the same)."""
    found = []
    files_a = sorted(p.relative_to(a) for p in a.rglob("*") if p.is_file())
    files_b = sorted(p.relative_to(b) for p in b.rglob("*") if p.is_file())
    tables_a = {p.parts[0] + "/" + p.parts[1] for p in files_a if p.parts[0] == "bundle" and len(p.parts) > 2}
    tables_b = {p.parts[0] + "/" + p.parts[1] for p in files_b if p.parts[0] == "bundle" and len(p.parts) > 2}
    if tables_a != tables_b:
        found.append("bundle tables {} against {}".format(sorted(tables_a), sorted(tables_b)))
    for table in sorted(tables_a & tables_b):
        found += _bcolz_differences(a / table, b / table, table)
    plain_a = {p for p in files_a if not (p.parts[0] == "bundle" and len(p.parts) > 2)}
    plain_b = {p for p in files_b if not (p.parts[0] == "bundle" and len(p.parts) > 2)}
    if plain_a != plain_b:
        found.append("files {} against {}".format(sorted(map(str, plain_a - plain_b)),
                                                  sorted(map(str, plain_b - plain_a))))
    for path in sorted(plain_a & plain_b):
        if path.suffix == ".parquet":
            found += _parquet_differences(a / path, b / path, str(path))
        elif path.suffix == ".pk":
            if pickle.loads((a / path).read_bytes()) != pickle.loads((b / path).read_bytes()):
                found.append("{}: records differ".format(path))
        elif path.name == "dataset.json":
            left, right = (json.loads((root / path).read_text()) for root in (a, b))
            for key in sorted(set(left) | set(right)):
                if key != "sources" and left.get(key) != right.get(key):
                    found.append("dataset.json: {} differs".format(key))
        elif (a / path).read_bytes() != (b / path).read_bytes():
            found.append("{}: bytes differ".format(path))
    return found


def main():
    a, b = (pathlib.Path(arg) for arg in sys.argv[1:3])
    found = differences(a, b)
    for line in found:
        print(line)
    print("{} and {}: {}".format(a, b, "the same content" if not found else "{} differences".format(len(found))))
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
