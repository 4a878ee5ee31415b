"""Declaring and loading factors: the ``@factor`` decorator, the requirements
a ``compute`` declares, and turning a file, source text or function into a
``compute`` callable (through ``vantrel.execute.formula_intake``)."""

import os
import traceback

import numpy as np

from ..exception import VantrelUserException

FACTOR_FILE_LOADERS = {".py": "load_py", ".pyc": "load_pyc", ".so": "load_so", ".pyd": "load_so"}
"""File name endings of factor files and the loader function each needs."""


def factor(depends=(), window=1):
    """Declare what a ``compute`` function needs.

    Parameters
    ----------
    depends : str or iterable of str
        Names of the pre-computed factors that ``compute`` reads with
        ``feed.get_factor``.
    window : int
        The longest look-back of ``compute`` in bars, at least 1.

    Returns
    -------
    callable
        A decorator that sets ``compute.depends`` (a tuple of names) and
        ``compute.window`` and returns ``compute`` itself.  ``@factor``
        without parentheses is the same as ``@factor()``.

    Raises
    ------
    VantrelUserException
        When a name is not a string or ``window`` is not a positive integer.
    """
    if callable(depends) and not isinstance(depends, str):
        return factor()(depends)
    names = _check_depends(depends)
    bars = _check_window(window)

    def declare(compute):
        compute.depends = names
        compute.window = bars
        return compute

    return declare


def _check_depends(depends):
    if isinstance(depends, str):
        depends = (depends,)
    try:
        names = tuple(depends)
    except TypeError:
        raise VantrelUserException(
            "depends must be a list of factor names, not {!r}".format(depends)
        ) from None
    for name in names:
        if not isinstance(name, str) or not name:
            raise VantrelUserException("factor names in depends are non-empty strings, not {!r}".format(name))
    return names


def _check_window(window):
    if isinstance(window, (bool, np.bool_)) or not isinstance(window, (int, np.integer)) or window < 1:
        raise VantrelUserException("window must be a positive number of bars, not {!r}".format(window))
    return int(window)


def factor_requirements(compute):
    """The pre-computed factors and the look-back a ``compute`` declares.

    Returns
    -------
    tuple
        ``(depends, window)``: a tuple of factor names and an int; ``((), 1)``
        for a function without declarations.
    """
    return (
        _check_depends(getattr(compute, "depends", ())),
        _check_window(getattr(compute, "window", 1)),
    )


def _factor_kind(factor_spec):
    """Tell whether a factor is a callable, a file path or source text."""
    if callable(factor_spec):
        return "callable", factor_spec
    if isinstance(factor_spec, os.PathLike):
        return "file", os.fspath(factor_spec)
    if isinstance(factor_spec, bytes):
        return "text", factor_spec
    if not isinstance(factor_spec, str):
        raise VantrelUserException(
            "a factor is a file path, source text or a function, not {!r}".format(factor_spec)
        )
    one_line = "\n" not in factor_spec
    looks_like_file = os.path.splitext(factor_spec)[1].lower() in FACTOR_FILE_LOADERS
    if one_line and (looks_like_file or os.path.isfile(factor_spec)):
        return "file", factor_spec
    return "text", factor_spec


def load_factor(factor_spec):
    """Load a factor and return its ``compute`` function.

    Parameters
    ----------
    factor_spec : str, os.PathLike or callable
        A path of a ``.py``, ``.pyc`` or ``.so`` file, source text that binds
        ``compute``, or a ``compute`` function itself.

    Returns
    -------
    callable

    Raises
    ------
    FileNotFoundError
        When the factor file does not exist.
    VantrelUserException
        When the code fails to load, binds no ``compute``, binds something
        that cannot be called, or declares invalid requirements.
    """
    from . import panels  # finds compute_panel beside compute

    kind, value = _factor_kind(factor_spec)
    if kind == "callable":
        compute = value
        where = getattr(value, "__qualname__", repr(value))
    elif kind == "file":
        if not os.path.isfile(value):
            raise FileNotFoundError("factor file {} does not exist".format(value))
        ending = os.path.splitext(value)[1].lower()
        loader_name = FACTOR_FILE_LOADERS.get(ending)
        if loader_name is None:
            raise VantrelUserException(
                "cannot load factor file {}: expected a name ending in {}".format(
                    value, ", ".join(FACTOR_FILE_LOADERS)
                )
            )
        compute = _with_location(panels.file_loader(loader_name), value, value)
        where = value
    else:
        compute = _with_location(panels.load_code, value, "the factor source text")
        where = "the factor source text"
    if not callable(compute):
        raise VantrelUserException("compute in {} is {!r}, not a function".format(where, compute))
    factor_requirements(compute)
    return compute


def _with_location(loader, argument, where):
    user_file = "my_factor" if where == "the factor source text" else argument
    try:
        return loader(argument)
    except VantrelUserException as exc:
        detail = str(exc.args[0]) if exc.args else "error without a message"
        original = exc.__context__
        # The loader keeps only the args of the user's error; name its type too.
        kind = ""
        if isinstance(original, Exception) and original.args == exc.args:
            kind = type(original).__name__ + ": "
        raise VantrelUserException(
            "cannot load {}: {}{}{}".format(
                where, kind, detail, _location_of(original, user_file) or _location_of(exc, user_file)
            )
        ) from exc


def _location_of(exc, user_file):
    """Where in ``user_file`` an error arose, as " (file, line n)"; empty when unknown."""
    if exc is None:
        return ""
    if isinstance(exc, SyntaxError) and exc.lineno:
        return " ({}, line {})".format(exc.filename, exc.lineno)
    if not user_file:
        return ""
    wanted = os.path.abspath(user_file)
    for frame in reversed(traceback.extract_tb(exc.__traceback__)):
        if frame.filename == user_file or os.path.abspath(frame.filename) == wanted:
            return " ({}, line {})".format(frame.filename, frame.lineno)
    return ""



# Per-process cache of loaded factors, kept for later chunks.
_LOADED_FACTORS = {}


def _load_factor_cached(factor_spec):
    kind, value = _factor_kind(factor_spec)
    if kind == "callable":
        return value
    if kind == "file":
        try:
            status = os.stat(value)
            key = ("file", os.path.abspath(value), status.st_mtime_ns, status.st_size)
        except OSError:
            key = None
    else:
        key = ("text", value)
    compute = _LOADED_FACTORS.get(key) if key is not None else None
    if compute is None:
        compute = load_factor(factor_spec)
        if key is not None:
            _LOADED_FACTORS[key] = compute
    return compute

