"""Finding the input files, reading them with pyarrow and naming their rows in messages."""

from __future__ import annotations

import os
import pathlib
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import numpy as np

from .columns import ROLES, STEMS, resolve_columns, role_of_file
from .errors import IngestError
from .options import ReadOptions

__all__ = ["Source", "collect_sources", "header_of", "read_role"]

#: Texts read as a missing value in CSV files.
NULL_TEXTS = ["", "NA", "N/A", "NaN", "nan", "null", "NULL", "None", "-", "--"]
#: Our columns that hold text: read as strings, so "000001" keeps its zeros.
TEXT_COLUMNS = ("code", "type", "name", "industry", "index", "date", "listed_date", "delisted_date",
                "start_date", "end_date")
#: Text columns with few distinct values among many rows: read dictionary-encoded, so each distinct
#: text is stored, trimmed and parsed once.
CODED_COLUMNS = ("code", "index", "date")
#: At most this many files of one role are read at once (each read also runs on several threads): enough
#: that the files of a usual export are read in one wave, each decompressing on its own thread.
PARALLEL_FILES = 16


@dataclass
class Source:
    """The rows of one role, read from one or more files and renamed to our columns.

    The files are read when :attr:`table` is first used (or from
    :meth:`prefetch` on, in the background), and :meth:`release` drops the
    table once its columns are converted, so a large input is held in memory
    only while it is needed.
    """

    role: str
    files: list
    options: ReadOptions
    factor_name: str | None = None
    #: The role comes from the file names (not from ROLE=PATH): messages say so.
    by_name: bool = False
    counts: list = field(default_factory=list)   # rows per file, known once read
    value_columns: list = field(default_factory=list)
    _table: object = None
    _columns: dict | None = None
    _handles: list = field(default_factory=list)
    _pending: object = None          # the table being read in the background (a Future)
    _stop: object = None             # set to stop that read

    @property
    def table(self):
        """A pyarrow Table with our column names (value columns keep theirs)."""
        if self._table is None:
            if self._pending is not None:
                pending, self._pending = self._pending, None
                self._table = pending.result()   # a failure of the read is raised here, where it was asked for
            else:
                self._table = self._read()
        return self._table

    def prefetch(self, pool) -> None:
        """Start reading CSV files on ``pool`` (an executor), so that they are read while other work runs.

        Parquet files are read column by column when used, so nothing starts
        for them.  :meth:`release` stops a read that is no longer wanted.
        """
        if self._table is not None or self._pending is not None or self._columnar():
            return
        self._stop = threading.Event()
        self._pending = pool.submit(self._read)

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
        """Drop the table (stopping a background read) and close the files; messages about its rows still work."""
        if self._pending is not None:
            pending, self._pending = self._pending, None
            self._stop.set()
            pending.cancel()
            try:
                pending.result()
            except Exception:   # noqa: BLE001 - the table is not wanted, nor why its read failed
                pass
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
                mapping = _checked_mapping(path, names, role, self.options.columns, self.by_name)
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
            # A compressed file decompresses on one thread: several files are read side by side, the largest
            # first, so that no large file is left to be read alone at the end.  The first file (in the order
            # given) that fails raises.
            with ThreadPoolExecutor(max_workers=min(PARALLEL_FILES, len(self.files))) as pool:
                jobs = {k: pool.submit(_read_file, self.files[k], role, self.options, self.by_name, self._stop)
                        for k in sorted(range(len(self.files)), key=lambda k: -_size(self.files[k]))}
                tables = [jobs[k].result() for k in range(len(self.files))]
        else:
            tables = [_read_file(path, role, self.options, self.by_name, self._stop) for path in self.files]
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

    def scale_of(self, name: str) -> float:
        """The ``--scale`` factor of our column ``name`` (of a wide factor file: of its factor)."""
        return self.options.scale_of(self.factor_name if self.role == "factor" else name)

    def where(self, row: int) -> str:
        """'file, line N' (CSV: the header is line 1) or 'file, row N' of a row of the table."""
        ends = np.cumsum(self.counts)
        index = int(np.searchsorted(ends, row, side="right"))
        local = row - (int(ends[index - 1]) if index else 0)
        path = self.files[index]
        if str(path).lower().endswith((".csv", ".csv.gz")):
            return "{}, line {}".format(path.name, local + 2)
        return "{}, row {}".format(path.name, local + 1)


def _size(path: pathlib.Path) -> int:
    """The size of a file in bytes, 0 when it cannot be told (its read then says why)."""
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _role_list() -> str:
    return ", ".join(sorted(set(ROLES) - {"factor"}) + ["factor_NAME"])


def collect_sources(inputs, skip=(), exclude=()) -> dict[str, list[tuple[pathlib.Path, str | None, bool]]]:
    """Assign every input to a role; nothing in a folder is left without one in silence.

    Parameters
    ----------
    inputs : iterable of str or os.PathLike
        Directories (their files are classified by name), files (classified
        by name), or ``ROLE=PATH`` / ``factor_NAME=PATH`` to name the role.
    skip : iterable of str
        Names of files (or folders) inside the directories that are left out.
    exclude : iterable of paths
        Entries never read (the dataset being written, when it lies inside an input folder).

    Returns
    -------
    dict
        role -> list of (path, factor name or None, whether the role comes
        from the name): the ROLE=PATH items first, then the others, each in the order given.

    Raises
    ------
    IngestError
        For a file of a directory that no name announces a role for (all of
        them in one message, with the roles and how to give or skip one),
        files of one role in two formats, a ``--skip`` that names no file.
    """
    found: dict[str, list] = {}
    given = set()

    def add(path, role, factor, by_name):
        if role not in ROLES:
            raise IngestError("{}: unknown role {!r}; use one of {}".format(path, role, _role_list()))
        found.setdefault(role, []).append((path, factor, by_name))

    named, plain = [], []
    for item in inputs:
        text = os.fspath(item)
        role_text, sep, rest = text.partition("=")
        if sep and not os.path.exists(text) and role_text and "/" not in role_text:
            named.append((role_text, pathlib.Path(rest)))
        else:
            plain.append(pathlib.Path(text))
    for role_text, path in named:
        if not path.is_file():
            raise IngestError("{}: no such file".format(path))
        given.add(path.resolve())
        if role_text.lower().startswith("factor_"):
            add(path, "factor", role_text[len("factor_"):], False)
        else:
            add(path, role_text.lower(), None, False)
    skipped = set(skip)
    unused_skips = set(skipped)
    excluded = {pathlib.Path(entry).resolve() for entry in exclude}
    for path in plain:
        if path.is_dir():
            visible = sorted(entry for entry in path.iterdir() if not entry.name.startswith("."))
            unused_skips -= {entry.name for entry in visible}
            visible = [entry for entry in visible if entry.name not in skipped and entry.resolve() not in given
                       and entry.resolve() not in excluded]
            entries = [entry for entry in visible if entry.is_file()]
            classified = [(entry, role_of_file(entry.name)) for entry in entries]
            # A folder inside is not read: it is named with the files without a role.
            unknown = [entry.name for entry, role in classified if role is None] + [
                entry.name + "/" for entry in visible if entry.is_dir()]
            if unknown:
                raise IngestError(
                    "{}: no role for {} (roles: {}); give one as ROLE=PATH ({}={}) or leave the file out "
                    "with --skip {}; docs/data.md lists the file names of each role".format(
                        path, ", ".join(unknown), _role_list(), _likely_role(unknown[0]), path / unknown[0],
                        unknown[0].rstrip("/")))
            if not classified:
                raise IngestError("{}: no input file found (names like bars.csv, instruments.csv, "
                                  "factors.parquet; see docs/data.md)".format(path))
            for entry, role in classified:
                add(entry, *role, True)
        elif path.is_file():
            role = role_of_file(path.name)
            if role is None:
                raise IngestError("{}: the file name names no input ({}); rename it or give ROLE={}".format(
                    path, _role_list(), path))
            add(path, *role, True)
        else:
            raise IngestError("{}: no such file or directory".format(path))
    if unused_skips:
        raise IngestError("--skip {}: no such file in {}".format(
            ", ".join(sorted(unused_skips)), ", ".join(str(p) for p in plain if p.is_dir()) or "the inputs "
            "(--skip names files of the folders given)"))
    for role, entries in found.items():
        by_name = [path for path, _, from_name in entries if from_name]
        formats = {_format_of(path) for path in by_name}
        if len(formats) > 1:
            raise IngestError("two files for the role {} in different formats ({}): the same table twice? "
                              "leave one out with --skip {}".format(
                                  role, ", ".join(path.name for path in by_name),
                                  next(path.name for path in by_name if _format_of(path) != _format_of(by_name[0]))))
    return found


def _format_of(path: pathlib.Path) -> str:
    return "parquet" if path.name.lower().endswith((".parquet", ".pq")) else "csv"


def _likely_role(name: str) -> str:
    """The role to show in a message's example: one whose stem the name contains, else ROLE."""
    lowered = name.lower()
    for role, stems in STEMS.items():
        if any(stem in lowered for stem in stems if len(stem) > 3):
            return role
    return "ROLE"


#: Bytes read to learn a CSV file's header and check its encoding.
_HEAD_BYTES = 1 << 16


def header_of(path: pathlib.Path, encoding: str | None) -> list:
    """The column names of a CSV file (decoded with ``encoding``, UTF-8 without one) or a Parquet file.

    Raises
    ------
    IngestError
        When the file cannot be read, or its text is not in the encoding.
    """
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    try:
        if _format_of(path) == "parquet":
            return pq.read_schema(path).names
        head = _head(path)
        _check_text(path, head, encoding)
        return pacsv.open_csv(pa.BufferReader(head), read_options=_csv_read_options(
            encoding, _block_size(head))).schema.names
    except (pa.ArrowException, OSError) as exc:
        raise IngestError("{}: cannot read the file: {}".format(path, " ".join(str(exc).split()))) from None


def _head(path) -> bytes:
    """The first whole lines of a CSV file: at least its header, however long (a wide file's is)."""
    import pyarrow as pa

    with pa.input_stream(str(path), compression="detect") as stream:
        head = stream.read(_HEAD_BYTES)
        while len(head) % _HEAD_BYTES == 0 and head and b"\n" not in head:
            more = stream.read(_HEAD_BYTES)
            if not more:
                break
            head += more
    if b"\n" in head and len(head) >= _HEAD_BYTES:
        head = head[:head.rindex(b"\n") + 1]  # whole lines only
    return head


def _block_size(head: bytes) -> int | None:
    """A CSV block size that holds the header line whole (the reader's default holds 1 MiB), None for that default."""
    line = head.find(b"\n")
    length = len(head) if line < 0 else line + 1
    return None if length < (1 << 19) else 4 * length


class _ReadStopped(Exception):
    """A background read was stopped: its table is not wanted."""


class _ExpansionLimit:
    """The decompressed bytes of a compressed file as the CSV reader reads them, refused past ``ratio`` times its size.

    The bytes are counted as they are decompressed, so the file is
    decompressed once, by the read itself; the read stops at the limit,
    before the rows beyond it are parsed, and when ``stop`` is set.
    """

    def __init__(self, stream, path: pathlib.Path, ratio: float, stop=None):
        self._stream, self._path, self._ratio, self._stop = stream, path, ratio, stop
        self._size = os.path.getsize(path)
        self._limit = ratio * max(self._size, 1)
        self._total = 0
        self.closed = False

    def _counted(self, count: int) -> None:
        if self._stop is not None and self._stop.is_set():
            raise _ReadStopped(self._path)
        self._total += count
        if self._total > self._limit:
            raise IngestError(
                "{}: the compressed file of {:,} bytes expands to more than {:,} bytes ({:g} times its size); "
                "a file this compressible is refused before it is read: raise the limit with "
                "--max-expansion".format(self._path, self._size, int(self._limit), self._ratio),
                option="max_expansion", path=self._path)

    def read_buffer(self, nbytes=None):
        block = self._stream.read_buffer(nbytes)
        self._counted(block.size)
        return block

    def read(self, nbytes=None):
        block = self._stream.read(nbytes)
        self._counted(len(block))
        return block

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def close(self) -> None:
        self.closed = True


def _read_csv(path: pathlib.Path, ratio: float, stop=None, **options):
    """``pyarrow.csv.read_csv`` of a plain or a compressed file, a compressed one held to ``ratio`` as it is read."""
    import pyarrow as pa
    import pyarrow.csv as pacsv

    with pa.input_stream(str(path), compression="detect") as stream:
        if not isinstance(stream, pa.CompressedInputStream):
            return pacsv.read_csv(path, **options)
        return pacsv.read_csv(_ExpansionLimit(stream, path, ratio, stop), **options)


def _check_text(path, head: bytes, encoding) -> None:
    import codecs

    decoder = codecs.getincrementaldecoder(encoding or "utf-8")()
    try:
        decoder.decode(head.removeprefix(codecs.BOM_UTF8) if encoding is None else head, final=False)
    except UnicodeDecodeError as exc:
        _encoding_error(path, encoding, exc)


def _encoding_error(path, encoding, exc):
    if encoding is None:
        raise IngestError("{}: the text is not UTF-8 (byte {:#04x} at {}); give its encoding with --encoding, "
                          "for example --encoding gbk".format(path, exc.object[exc.start], exc.start)) from None
    raise IngestError("{}: the text is not {} ({}); give the encoding of the CSV files with --encoding".format(
        path, encoding, exc.reason)) from None


def _csv_read_options(encoding, block_size=None):
    import pyarrow.csv as pacsv

    options = pacsv.ReadOptions(encoding=encoding or "utf8")
    if block_size is not None:
        options.block_size = block_size
    return options


def _read_file(path: pathlib.Path, role, options: ReadOptions, by_name: bool, stop=None):
    """One file as a pyarrow Table with our column names (value columns keep theirs)."""
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    try:
        if _format_of(path) == "parquet":
            table = pq.read_table(path)
        else:
            names = header_of(path, options.encoding)
            mapping = _checked_mapping(path, names, role, options.columns, by_name)
            coded = pa.dictionary(pa.int32(), pa.string())
            text = {theirs: coded if ours in CODED_COLUMNS else pa.string()
                    for ours, theirs in mapping.items() if ours in TEXT_COLUMNS}
            if role.name == "factor":
                text[mapping.get("date", "date")] = coded
            table = _read_csv(path, options.max_expansion, stop,
                              read_options=_csv_read_options(options.encoding, _block_size(_head(path))),
                              convert_options=pacsv.ConvertOptions(
                                  column_types=text, null_values=NULL_TEXTS, strings_can_be_null=True))
    except (pa.ArrowException, OSError) as exc:
        text = " ".join(str(exc).split())
        if "invalid UTF8" in text and options.encoding is None:
            # Past the first block: pyarrow finds the bytes that are not UTF-8 while converting a column.
            raise IngestError("{}: the text is not UTF-8 ({}); give its encoding with --encoding, for example "
                              "--encoding gbk".format(path, text)) from None
        raise IngestError("{}: cannot read the file: {}".format(path, text)) from None
    except UnicodeDecodeError as exc:
        _encoding_error(path, options.encoding, exc)
    mapping = _checked_mapping(path, table.column_names, role, options.columns, by_name)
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


def _checked_mapping(path, names, role, overrides, by_name=False) -> dict:
    """ours -> theirs for a file's columns (value columns map to themselves), checked."""
    seen = set()
    for name in names:
        if name in seen:
            raise IngestError("{}: the column {!r} appears twice in the header".format(path, name))
        seen.add(name)
    mapping = resolve_columns(names, role, overrides)
    missing = [ours for ours in role.required if ours not in mapping]
    if missing:
        if by_name:
            raise IngestError(
                "{}: taken for {} by its name, but it has no column for {} (columns: {}); name it with "
                "--column {}=THEIRS, or give the file's role as ROLE=PATH".format(
                    path, role.name, ", ".join(missing), ", ".join(names), missing[0]))
        raise IngestError("{}: no column for {} (columns: {}); name it with --column {}=THEIRS".format(
            path, ", ".join(missing), ", ".join(names), missing[0]))
    if role.open_columns:
        used = set(mapping.values())
        for name in names:
            if name in used:
                continue
            if name in mapping:
                raise IngestError("{}: the columns {} and {} would both be {} (--column {}={}); rename one".format(
                    path, mapping[name], name, name, name, mapping[name]))
            mapping[name] = name
    return mapping


def read_role(role_name: str, entries, options: ReadOptions) -> list[Source]:
    """The sources of one role: one :class:`Source` (wide factors: one per factor), read when first used."""
    groups: dict = {}
    for path, factor, by_name in entries:
        groups.setdefault(factor, []).append((path, by_name))
    return [Source(role_name, [path for path, _ in items], options, factor,
                   by_name=all(flag for _, flag in items)) for factor, items in groups.items()]


def check_options_used(sources: dict, options: ReadOptions) -> None:
    """Refuse a ``--column`` whose column no file has, and a ``--scale`` of a column no file holds.

    Read from the files' headers only, before any row is read.
    """
    headers, ours = set(), set()
    for items in sources.values():
        for source in items:
            role = ROLES[source.role]
            for path in source.files:
                names = header_of(path, options.encoding)
                headers.update(names)
                mapping = resolve_columns(names, role, options.columns)
                ours.update(mapping)
                if role.open_columns and role.name == "factors":
                    used = set(mapping.values())
                    ours.update(name for name in names if name not in used)
                elif role.name == "factor":
                    ours.add(source.factor_name)
    for name, theirs in options.columns.items():
        if theirs not in headers:
            raise IngestError("--column {}={}: no input file has a column {}".format(name, theirs, theirs))
    for name in options.scale:
        if name not in ours:
            raise IngestError("--scale {}={:g}: no input file has a column {} (name it with --column {}=THEIRS "
                              "first)".format(name, options.scale[name], name, name))
