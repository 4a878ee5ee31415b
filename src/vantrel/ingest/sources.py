"""Finding the input files, reading them with pyarrow and naming their rows in messages."""

from __future__ import annotations

import os
import pathlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np

from .columns import ROLES, resolve_columns, role_of_file
from .errors import IngestError

__all__ = ["Source", "collect_sources", "read_role"]

#: Texts read as a missing value in CSV files.
NULL_TEXTS = ["", "NA", "N/A", "NaN", "nan", "null", "NULL", "None", "-", "--"]
#: Our columns that hold text: read as strings, so "000001" keeps its zeros.
TEXT_COLUMNS = ("code", "type", "name", "industry", "index", "date", "listed_date", "delisted_date",
                "start_date", "end_date")
#: Text columns with few distinct values among many rows: read dictionary-encoded, so each distinct
#: text is stored, trimmed and parsed once.
CODED_COLUMNS = ("code", "index", "date")
#: At most this many files of one role are read at once (each read also runs on several threads).
PARALLEL_FILES = 8


@dataclass
class Source:
    """The rows of one role, read from one or more files and renamed to our columns.

    The files are read when :attr:`table` is first used, and :meth:`release`
    drops the table once its columns are converted, so a large input is held
    in memory only while it is needed.
    """

    role: str
    files: list
    overrides: dict
    factor_name: str | None = None
    counts: list = field(default_factory=list)   # rows per file, known once read
    value_columns: list = field(default_factory=list)
    _table: object = None
    _columns: dict | None = None
    _handles: list = field(default_factory=list)

    @property
    def table(self):
        """A pyarrow Table with our column names (value columns keep theirs)."""
        if self._table is None:
            self._table = self._read()
        return self._table

    @property
    def column_names(self) -> list:
        """Our names of the columns present (value columns keep theirs)."""
        if self._table is None and self._columnar():
            return list(self._parquet_columns())
        return self.table.column_names

    def pop(self, name):
        """Take a column out of the table, so its memory goes once it is converted.

        Parquet files are read one column at a time, so a large input never
        has to be in memory whole.
        """
        import pyarrow as pa

        if self._table is None and self._columnar():
            import pyarrow.parquet as pq

            theirs = self._parquet_columns()[name]

            def read(item):
                path, handle, column = item
                try:
                    return handle.read(columns=[column], use_threads=True).column(0).chunks
                except (pa.ArrowException, OSError) as exc:
                    raise IngestError("{}: cannot read the column {}: {}".format(
                        path, column, " ".join(str(exc).split()))) from None

            items = list(zip(self.files, self._handles, theirs))
            if len(items) > 1:
                # One column of many files: the files are decoded side by side (the lock is released).
                with ThreadPoolExecutor(max_workers=min(PARALLEL_FILES, len(items))) as pool:
                    chunks = [chunk for part in pool.map(read, items) for chunk in part]
            else:
                chunks = [chunk for item in items for chunk in read(item)]
            if len({chunk.type for chunk in chunks}) > 1 and not all(
                    pa.types.is_dictionary(chunk.type) for chunk in chunks):
                # Files that store one column as integers and as floats (or text) are read alike.
                numeric = all(pa.types.is_integer(c.type) or pa.types.is_floating(c.type) for c in chunks)
                chunks = [chunk.cast(pa.float64() if numeric else pa.string()) for chunk in chunks]
            try:
                return pa.chunked_array(chunks) if chunks else pa.chunked_array([], type=pa.null())
            except pa.ArrowException as exc:
                raise IngestError("{}: the files {} do not share the type of column {}: {}".format(
                    self.role, ", ".join(p.name for p in self.files), name, exc)) from None
        table = self.table
        column = table.column(name)
        self._table = table.drop_columns([name])
        del table
        pa.default_memory_pool().release_unused()
        return column

    def release(self) -> None:
        """Drop the table and close the files; messages about its rows still work."""
        self._table = None
        for handle in self._handles:
            handle.close()
        self._handles = []

    def _columnar(self) -> bool:
        return all(path.name.lower().endswith((".parquet", ".pq")) for path in self.files)

    def _parquet_columns(self) -> dict:
        """ours -> the column of each file holding it, from the files' schemas (read once)."""
        if self._columns is None:
            import pyarrow as pa
            import pyarrow.parquet as pq

            role = ROLES[self.role]
            per_file, counts, self._handles = [], [], []
            for path in self.files:
                try:
                    handle = pq.ParquetFile(path)
                except (pa.ArrowException, OSError) as exc:
                    raise IngestError("{}: cannot read the file: {}".format(
                        path, " ".join(str(exc).split()))) from None
                names = handle.schema_arrow.names
                mapping = _checked_mapping(path, names, role, self.overrides)
                # Codes come back dictionary-encoded, as Parquet stores them: far faster than as strings.
                coded = [mapping[ours] for ours in ("code", "index") if ours in mapping
                         and pa.types.is_string(handle.schema_arrow.field(mapping[ours]).type)]
                if coded:
                    handle = pq.ParquetFile(path, read_dictionary=coded)
                self._handles.append(handle)
                per_file.append(mapping)
                counts.append(handle.metadata.num_rows)
            self.counts = counts
            columns = {}
            for ours in per_file[0]:
                if all(ours in mapping for mapping in per_file):
                    columns[ours] = [mapping[ours] for mapping in per_file]
            known = role.required + role.optional
            self.value_columns = [name for name in columns if name not in known]
            self._columns = columns
        return self._columns

    def _read(self):
        import pyarrow as pa

        role = ROLES[self.role]
        if len(self.files) > 1:
            # A compressed file decompresses on one thread: several files are read side by side.
            with ThreadPoolExecutor(max_workers=min(PARALLEL_FILES, len(self.files))) as pool:
                tables = list(pool.map(lambda path: _read_file(path, role, self.overrides), self.files))
        else:
            tables = [_read_file(path, role, self.overrides) for path in self.files]
        self.counts = [table.num_rows for table in tables]
        known = role.required + role.optional
        self.value_columns = []
        if role.open_columns:
            for table in tables:
                self.value_columns += [name for name in table.column_names if name not in known
                                       and name not in self.value_columns]
        if len(tables) > 1:
            tables = _decoded_where_mixed(tables)
        try:
            return pa.concat_tables(tables, promote_options="permissive") if len(tables) > 1 else tables[0]
        except pa.ArrowException as exc:
            raise IngestError("{}: the files {} do not share their column types: {}".format(
                self.role, ", ".join(p.name for p in self.files), exc)) from None

    def where(self, row: int) -> str:
        """'file, line N' (CSV: the header is line 1) or 'file, row N' of a row of the table."""
        ends = np.cumsum(self.counts)
        index = int(np.searchsorted(ends, row, side="right"))
        local = row - (int(ends[index - 1]) if index else 0)
        path = self.files[index]
        if str(path).lower().endswith((".csv", ".csv.gz")):
            return "{}, line {}".format(path.name, local + 2)
        return "{}, row {}".format(path.name, local + 1)


def collect_sources(inputs) -> dict[str, list[tuple[pathlib.Path, str | None]]]:
    """Assign every input to a role.

    Parameters
    ----------
    inputs : iterable of str or os.PathLike
        Directories (their files are classified by name), files (classified
        by name), or ``ROLE=PATH`` / ``factor_NAME=PATH`` to name the role.

    Returns
    -------
    dict
        role -> list of (path, factor name or None), in the order given.
    """
    found: dict[str, list] = {}

    def add(path, role, factor):
        if role not in ROLES:
            raise IngestError("{}: unknown role {!r}; use one of {}".format(
                path, role, ", ".join(sorted(set(ROLES) - {"factor"}) + ["factor_NAME"])))
        found.setdefault(role, []).append((path, factor))

    for item in inputs:
        text = os.fspath(item)
        role_text, sep, rest = text.partition("=")
        if sep and not os.path.exists(text) and role_text and "/" not in role_text:
            path = pathlib.Path(rest)
            if not path.is_file():
                raise IngestError("{}: no such file".format(path))
            if role_text.lower().startswith("factor_"):
                add(path, "factor", role_text[len("factor_"):])
            else:
                add(path, role_text.lower(), None)
            continue
        path = pathlib.Path(text)
        if path.is_dir():
            entries = sorted(entry for entry in path.iterdir() if entry.is_file() and not entry.name.startswith("."))
            classified = [(entry, role_of_file(entry.name)) for entry in entries]
            for entry, role in classified:
                if role is not None:
                    add(entry, *role)
            if not any(role for _, role in classified):
                raise IngestError("{}: no input file found (names like bars.csv, instruments.csv, "
                                  "factors.parquet; see docs/data.md)".format(path))
        elif path.is_file():
            role = role_of_file(path.name)
            if role is None:
                raise IngestError("{}: the file name names no input (bars, index_bars, instruments, ex_rights, "
                                  "calendar, factors, factor_NAME, industry, st, index_members); "
                                  "rename it or give ROLE={}".format(path, path))
            add(path, *role)
        else:
            raise IngestError("{}: no such file or directory".format(path))
    return found


def _read_file(path: pathlib.Path, role, overrides):
    """One file as a pyarrow Table with our column names (value columns keep theirs)."""
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    lower = path.name.lower()
    try:
        if lower.endswith((".parquet", ".pq")):
            table = pq.read_table(path)
        else:
            names = pacsv.open_csv(path, read_options=pacsv.ReadOptions(block_size=1 << 16)).schema.names
            mapping = resolve_columns(names, role, overrides)
            coded = pa.dictionary(pa.int32(), pa.string())
            text = {theirs: coded if ours in CODED_COLUMNS else pa.string()
                    for ours, theirs in mapping.items() if ours in TEXT_COLUMNS}
            if role.name == "factor":
                text[mapping.get("date", "date")] = coded
            table = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(
                column_types=text, null_values=NULL_TEXTS, strings_can_be_null=True))
    except (pa.ArrowException, OSError) as exc:
        raise IngestError("{}: cannot read the file: {}".format(path, " ".join(str(exc).split()))) from None
    mapping = _checked_mapping(path, table.column_names, role, overrides)
    renamed = {theirs: ours for ours, theirs in mapping.items()}
    columns, names = [], []
    for name, column in zip(table.column_names, table.columns):
        if name in renamed:
            columns.append(column)
            names.append(renamed[name])
        elif role.open_columns:
            columns.append(column)
            names.append(name)
    return pa.Table.from_arrays(columns, names=names)


def _decoded_where_mixed(tables: list) -> list:
    """The tables with a column that is dictionary-encoded in some files only (CSV beside Parquet) decoded."""
    import pyarrow as pa

    kinds = {}
    for table in tables:
        for name, kind in zip(table.column_names, table.schema.types):
            kinds.setdefault(name, set()).add(kind)
    mixed = {name for name, found in kinds.items() if len(found) > 1 and any(map(pa.types.is_dictionary, found))}
    if not mixed:
        return tables
    return [pa.Table.from_arrays([column.cast(column.type.value_type) if name in mixed
                                  and pa.types.is_dictionary(column.type) else column
                                  for name, column in zip(table.column_names, table.columns)],
                                 names=table.column_names) for table in tables]


def _checked_mapping(path, names, role, overrides) -> dict:
    """ours -> theirs for a file's columns (value columns map to themselves), checked."""
    seen = set()
    for name in names:
        if name in seen:
            raise IngestError("{}: the column {!r} appears twice in the header".format(path, name))
        seen.add(name)
    mapping = resolve_columns(names, role, overrides)
    missing = [ours for ours in role.required if ours not in mapping]
    if missing:
        raise IngestError("{}: no column for {} (columns: {}); name it with --column {}=THEIRS".format(
            path, ", ".join(missing), ", ".join(names), missing[0]))
    if role.open_columns:
        used = set(mapping.values())
        mapping.update({name: name for name in names if name not in used})
    return mapping


def read_role(role_name: str, entries, overrides) -> list[Source]:
    """The sources of one role: one :class:`Source` (wide factors: one per factor), read when first used."""
    groups: dict = {}
    for path, factor in entries:
        groups.setdefault(factor, []).append(path)
    return [Source(role_name, paths, overrides, factor) for factor, paths in groups.items()]
