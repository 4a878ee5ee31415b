"""Bring your own data: CSV (plain or gzipped) or Parquet files into a complete dataset.

:func:`ingest` reads the files (roles and columns in :mod:`vantrel.ingest.columns`,
the accepted content in ``docs/data.md``), checks every rule before anything
is written, and writes the dataset (format in :mod:`vantrel.data.dataset`) into a
folder beside the target that is renamed into place at the end.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from ..data.dataset import DatasetLayout, write_manifest
from .columns import ALIASES, ROLES
from .errors import IngestError
from .options import read_options

__all__ = ["ALIASES", "ROLES", "IngestError", "IngestResult", "ingest"]


@dataclass
class IngestResult:
    """What an ingest wrote and how it read its input.

    Attributes
    ----------
    path : pathlib.Path
        The dataset directory.
    notes : list of str
        The calendar's source, the adjustment's form and everything derived.
    warnings : list of str
        Input that was kept but looks unintended.
    counts : dict
        Stocks, indexes, bars, suspended days, ex-rights rows, trading days, factors.
    """

    path: pathlib.Path
    notes: list = field(default_factory=list)
    warnings: list = field(default_factory=list)
    counts: dict = field(default_factory=dict)


def ingest(inputs, output, *, columns=None, scale=None, encoding=None, period_end=None, skip=None,
           force: bool = False, max_factor_cells=None, max_expansion=None) -> IngestResult:
    """Read market data files and write a dataset.

    Parameters
    ----------
    inputs : str, os.PathLike or list of them
        Directories and files; each file's role comes from its name
        (``bars.csv``, ``instruments.parquet``, ``adj_factor.csv``,
        ``factor_pe_ratio.csv.gz``, ...) or from a ``ROLE=PATH`` item.  Every
        file of a directory must have a role, or be named in ``skip``.
    output : str or os.PathLike
        The dataset directory to write.
    columns : dict, "ours=theirs" or an iterable of them, optional
        Column names to use beyond the default table; ``ours`` may also name
        a factor (``{"market_cap": "total_mv"}``).
    scale : dict, "column=factor" or an iterable of them, optional
        Units: the values of our column (after renaming) are multiplied by
        the factor in every file that has it (``{"volume": 100}`` for volume
        in lots of 100 shares).
    encoding : str, optional
        The text encoding of the CSV files (default UTF-8), for example ``"gbk"``.
    period_end : dict, "role=inclusive|exclusive" or an iterable of them, optional
        Whether the end dates of the ``industry``, ``st`` and
        ``index_members`` periods are their last day (inclusive, the
        default) or the first day after them (exclusive).
    skip : str or iterable of str, optional
        Names of files inside the directories to leave out.
    force : bool, default False
        Replace an existing dataset at ``output``.
    max_factor_cells : int, optional
        The most cells (dates x codes) one factor may have, checked before its
        table is allocated (default ``morlith.MAX_CELLS``, 250 million: 2 GB
        of float64; the factor store reads no larger table by default).
    max_expansion : float, optional
        The most a compressed CSV file may expand, as a multiple of its size,
        counted as it is decompressed, the read stopping at the limit (default ``morlith.MAX_EXPANSION``, 200).

    Returns
    -------
    IngestResult

    Raises
    ------
    IngestError
        For input that cannot become a dataset, before anything is written;
        also when ``output`` exists and ``force`` is false, or is a folder
        that holds something other than a dataset.
    VantrelOutputError
        When the file system refuses the dataset (full, read-only, no
        permission); nothing is left behind.
    """
    from . import build as _build
    from ..data.publish import building_directory, claimed, remove_stale, replace_directory
    from .sources import check_options_used, collect_sources, read_role

    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    options = read_options(columns, scale, encoding, period_end, skip, max_factor_cells, max_expansion)
    target = pathlib.Path(os.path.abspath(os.fspath(output)))
    _check_target(target, force)
    with contextlib.ExitStack() as stack:
        # Held from here to the exchange: another ingest of the target waits, then finds what this one wrote.
        with _writing(target):
            stack.enter_context(claimed(target))
        remove_stale(target, "ingest")
        _check_target(target, force)
        entries = collect_sources(inputs, options.skip, exclude=[target])
        sources = {role: read_role(role, items, options) for role, items in entries.items()}
        check_options_used(sources, options)
        made = []   # the folder the dataset is written into, once made; removed unless moved into place
        stack.callback(lambda: [shutil.rmtree(path, ignore_errors=True) for path in made if path.exists()])
        pool = stack.enter_context(ThreadPoolExecutor(max_workers=4, thread_name_prefix="vantrel-write"))
        folder, bundle, factors = [], [], []

        def write_bundle(parts):
            # The bundle is written while the factors are built: it is final once the bars are encoded.  Its
            # folder's and files' failures come out after the build, whose own errors come first.
            def make():
                with _writing(target):
                    made.append(building_directory(target, "ingest"))
                    _make_folders(made[-1])
                return made[-1]

            def write():
                root = folder[0].result()
                with _writing(target):
                    _write_bundle(root, parts)
            folder.append(pool.submit(make))
            bundle.append(pool.submit(write))

        def write_factor(name, frame):
            # Each factor is written while the next is built, once the dataset's folder is made.
            def write():
                import morlith

                root = folder[0].result()
                with _writing(target):
                    morlith.write_factor(name, frame, path=DatasetLayout(root).factors)
            factors.append(pool.submit(write))

        built = _build.build(sources, options, write_bundle, write_factor)
        building = folder[0].result()
        bundle[0].result()
        with _writing(target):
            _write(building, built, sources, factors)
        _check_target(target, force)
        with _writing(target):
            replace_directory(building, target)
    return IngestResult(target, built.notes, built.warnings, built.counts)


@contextlib.contextmanager
def _writing(target: pathlib.Path):
    """A file system that refuses the dataset's files (full, read-only, no permission) as a VantrelOutputError."""
    from ..exception import VantrelOutputError

    try:
        yield
    except VantrelOutputError:
        raise
    except OSError as exc:
        error = VantrelOutputError("cannot write the dataset {}: {}{}".format(
            target, exc.strerror or exc, " ({})".format(exc.filename) if exc.filename else ""), path=target)
        error.errno = exc.errno
        raise error from exc


def _check_target(target: pathlib.Path, force: bool) -> None:
    """Refuse a target that exists (unless ``force``) or that holds something other than a dataset."""
    if not (target.exists() or target.is_symlink()):
        return
    if target.is_symlink():
        raise IngestError("{} is a symbolic link; give the directory it names (or another output)".format(target))
    if not force:
        raise IngestError("{} exists; give --force to replace it".format(target))
    if not target.is_dir() or not (DatasetLayout.is_dataset(target) or not any(target.iterdir())):
        raise IngestError("{} is not a dataset; refusing to replace it (choose another output)".format(target))


def _make_folders(root: pathlib.Path) -> None:
    """The folders of the factors and the metadata inside the dataset's folder ``root``."""
    layout = DatasetLayout(root)
    layout.factors.mkdir()
    layout.meta.mkdir()


def _write_bundle(root: pathlib.Path, parts: dict) -> None:
    """The dataset's bundle (``parts``: the keyword arguments of ``write_bundle_tables``)."""
    from ..data.bundle import write_bundle_tables

    write_bundle_tables(DatasetLayout(root).bundle, **parts)


def _write(root: pathlib.Path, built, sources, factors: list) -> None:
    """The metadata and manifest beside the bundle already written into ``root``, once the factors' jobs
    (``factors``, futures) have written theirs."""
    from ..data.metadata import write_periods

    layout = DatasetLayout(root)
    for name, frame in built.meta.items():
        write_periods(layout.meta, name, frame)
    for job in factors:
        job.result()
    write_manifest(root, {
        "made_by": "vantrel ingest",
        "sources": {role: [str(path) for source in items for path in source.files]
                    for role, items in sources.items()},
        "notes": built.notes,
        "warnings": built.warnings,
        "counts": built.counts,
    })
