"""Declaring and loading factors: the ``@factor`` decorator, the requirements
a ``compute`` declares, and turning a file, source text or function into a
``compute`` callable (through ``vantrel.execute.formula_intake``)."""

import hashlib
import inspect
import os
import pickle
import threading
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


SIGNATURE = "compute(feed, order_book_id, date)"
"""How the engine calls a factor's ``compute``."""


class ShippedCompute:
    """A ``compute`` function sent to worker processes by value.

    Functions defined in ``__main__`` (a script, a notebook) or inside
    another function cannot be imported by name in a worker; they travel as
    cloudpickle bytes, loaded once per worker process.
    """

    def __init__(self, payload):
        self.payload = payload
        self.key = hashlib.sha256(payload).hexdigest()


def importable_by_name(function):
    """Whether a worker process can find ``function`` by importing its module."""
    module = getattr(function, "__module__", None)
    qualname = getattr(function, "__qualname__", "")
    if module in (None, "__main__", "__mp_main__") or "<" in qualname:
        return False
    try:
        pickle.dumps(function)
    except Exception:
        return False
    return True


def ship(function):
    """A callable as something worker processes can receive.

    Returns
    -------
    callable or ShippedCompute
        ``function`` itself when workers can import it by name, else its
        cloudpickle bytes.

    Raises
    ------
    VantrelUserException
        When it can be sent neither way (the message says why).
    """
    if importable_by_name(function):
        return function
    import cloudpickle

    try:
        return ShippedCompute(cloudpickle.dumps(function))
    except Exception as exc:
        raise VantrelUserException("compute cannot be sent to worker processes: {}: {}".format(
            type(exc).__name__, exc)) from exc


# ---- the panel contract (see vantrel.engine.panels)

_PANEL_MARK = "<vantrel panel factor>"


def panel_factor(window=1, depends=()):
    """Declare a ``compute_panel`` function and what it needs.

    Parameters
    ----------
    window : int
        Its longest look-back over the trading calendar, in trading days
        (at least 1): each chunk's panel starts that many days earlier.
    depends : str or iterable of str
        Names of the pre-computed factors it reads with ``panel.factor``.

    Returns
    -------
    callable
        A decorator that sets ``window``, ``depends`` and ``panel_factor``
        (``True``) on the function and returns the function itself.
        ``@panel_factor`` without parentheses is ``@panel_factor()``.

    Raises
    ------
    VantrelUserException
        When ``window`` is not a positive integer or a name is not a string.
    """
    if callable(window) and not isinstance(window, int):
        return panel_factor()(window)
    declare_requirements = factor(depends=depends, window=window)

    def declare(compute_panel):
        declare_requirements(compute_panel)
        compute_panel.panel_factor = True
        return compute_panel

    return declare


def is_panel_factor(compute):
    """Whether a loaded factor follows the panel contract."""
    return getattr(compute, "panel_factor", False) is True


def _mark(compute_panel):
    """A ``compute_panel`` found by name, marked as a panel factor."""
    if not callable(compute_panel):
        raise VantrelUserException("compute_panel is {!r}, not a function".format(compute_panel))
    if not is_panel_factor(compute_panel):
        try:
            compute_panel.panel_factor = True
        except (AttributeError, TypeError):
            target = compute_panel

            def compute_panel(panel):
                return target(panel)

            compute_panel.window = getattr(target, "window", 1)
            compute_panel.depends = getattr(target, "depends", ())
            compute_panel.panel_factor = True
    return compute_panel


def file_loader(loader_name):
    """A loader of factor files that also finds ``compute_panel``.

    Parameters
    ----------
    loader_name : str
        "load_py", "load_pyc" or "load_so": which standard loader the file needs.

    Returns
    -------
    callable
        ``load(path)``: the file's ``compute_panel`` (marked as a panel
        factor) when it binds one, else its ``compute``; the loader's own
        errors otherwise.
    """
    from ..execute import formula_intake

    standard = {"load_py": "load_source", "load_pyc": "load_compiled", "load_so": "load_dynamic"}[loader_name]

    def load(path):
        modules = []

        def loader(name, pathname):
            module = getattr(formula_intake.imp, standard)(name, pathname)
            modules.append(module)
            return module

        try:
            compute = formula_intake._load_file(path, loader)
        except VantrelUserException:
            if not modules or not hasattr(modules[-1], "compute_panel"):
                if modules:
                    raise VantrelUserException('no function named "compute" found (nor "compute_panel")') from None
                raise
            compute = None
        if modules and hasattr(modules[-1], "compute_panel"):
            return _mark(modules[-1].compute_panel)
        return compute

    return load


# Appended to factor source text: when the text binds compute_panel, hand it
# back through `compute` in a tuple no user value looks like.
_BIND_PANEL = '\n\nif "compute_panel" in globals():\n    compute = ({!r}, compute_panel)\n'.format(_PANEL_MARK)


def load_code(source_code):
    """:func:`vantrel.execute.formula_intake.load_code` that also finds ``compute_panel``."""
    from ..execute import formula_intake

    suffix = _BIND_PANEL.encode() if isinstance(source_code, bytes) else _BIND_PANEL
    try:
        compute = formula_intake.load_code(source_code + suffix)
    except VantrelUserException as exc:
        if exc.args == ('no function named "compute" found',):
            raise VantrelUserException('no function named "compute" found (nor "compute_panel")') from None
        raise
    if isinstance(compute, tuple) and len(compute) == 2 and compute[0] == _PANEL_MARK:
        return _mark(compute[1])
    return compute


def _factor_kind(factor_spec):
    """Tell whether a factor is a callable, a file path or source text."""
    if isinstance(factor_spec, ShippedCompute):
        return "shipped", factor_spec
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
    if one_line and (looks_like_file or os.path.isfile(factor_spec) or os.path.isdir(factor_spec)):
        return "file", factor_spec
    return "text", factor_spec


def resolve_factor(factor_spec, what="factor"):
    """The factor that a name, a file, source text or a function gives, and the name to show for it.

    Parameters
    ----------
    factor_spec : str, os.PathLike, callable or None
        The name of a built-in example (:data:`vantrel.examples.EXAMPLES`,
        unless a file of that name exists), a factor file, source text, a
        ``compute`` or ``compute_panel`` function; None is the default
        example.
    what : str
        How messages name where the factor was given ("--factor" for the command).

    Returns
    -------
    tuple
        ``(factor, name)``: what :func:`load_factor` takes (an example's file
        path, the others as given) and the example's name, the file's name,
        the function's name or "factor source text".

    Raises
    ------
    VantrelUserException
        For a directory, or a one-line text that is neither an existing
        file, an example nor source that defines ``compute`` (with the
        nearest example or file as a hint).
    """
    import difflib
    import re

    from ..examples import DEFAULT_EXAMPLE, EXAMPLES, example_path

    if factor_spec is None:
        return example_path(DEFAULT_EXAMPLE), DEFAULT_EXAMPLE
    if isinstance(factor_spec, os.PathLike):
        factor_spec = os.fspath(factor_spec)
    if not isinstance(factor_spec, str):
        return factor_spec, getattr(factor_spec, "__name__", None) or type(factor_spec).__name__
    if factor_spec in EXAMPLES and not os.path.exists(factor_spec):
        return example_path(factor_spec), factor_spec
    if "\n" not in factor_spec:
        if os.path.isdir(factor_spec):
            raise VantrelUserException("{} {} is a directory; give a factor file (.py, .pyc, .so)".format(
                what, factor_spec), option="factor", path=factor_spec)
        if os.path.exists(factor_spec) or os.path.splitext(factor_spec)[1].lower() in FACTOR_FILE_LOADERS:
            return factor_spec, os.path.basename(factor_spec)
        # A bare name (or a path without its ending) cannot be source that defines compute.
        if "compute" not in factor_spec or re.fullmatch(r"[\w.\-/]+", factor_spec):
            nearest = [factor_spec + ".py"] if os.path.isfile(factor_spec + ".py") else difflib.get_close_matches(
                factor_spec, list(EXAMPLES), n=1)
            raise VantrelUserException(
                "{} {!r} is neither a factor file, a built-in example ({}) nor source text that defines "
                "compute{}".format(what, factor_spec, ", ".join(EXAMPLES),
                                   "; did you mean {}?".format(nearest[0]) if nearest else ""),
                option="factor")
    return factor_spec, "factor source text"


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
    kind, value = _factor_kind(factor_spec)
    if kind == "shipped":
        import cloudpickle

        compute = cloudpickle.loads(value.payload)
        where = getattr(compute, "__qualname__", repr(compute))
    elif kind == "callable":
        compute = value
        where = getattr(value, "__qualname__", repr(value))
    elif kind == "file":
        if os.path.isdir(value):
            raise VantrelUserException("{} is a directory, not a factor file".format(value))
        if not os.path.isfile(value):
            if os.path.exists(value):
                raise VantrelUserException("factor file {} is not a regular file (a FIFO or a device); give the "
                                           "file itself".format(value), path=value)
            raise FileNotFoundError("factor file {} does not exist".format(value))
        ending = os.path.splitext(value)[1].lower()
        loader_name = FACTOR_FILE_LOADERS.get(ending)
        if loader_name is None:
            raise VantrelUserException(
                "cannot load factor file {}: expected a name ending in {}".format(
                    value, ", ".join(FACTOR_FILE_LOADERS)
                )
            )
        compute = _with_location(file_loader(loader_name), value, value)
        where = value
    else:
        compute = _with_location(load_code, value, "the factor source text")
        where = "the factor source text"
    if not callable(compute):
        raise VantrelUserException("compute in {} is {!r}, not a function".format(where, compute))
    if not is_panel_factor(compute):  # a panel factor has its own contract
        _check_signature(compute, where)
    factor_requirements(compute)
    return compute


def _check_signature(compute, where):
    """Refuse a ``compute`` that cannot be called as the engine calls it."""
    try:
        signature = inspect.signature(compute)
    except (TypeError, ValueError):  # some builtins and extension functions
        return
    try:
        signature.bind(None, None, None)
    except TypeError:
        name = getattr(compute, "__name__", "compute")
        raise VantrelUserException("{} in {} is {}{}; the engine calls {}".format(
            name, where, name, signature, SIGNATURE)) from None


def _with_location(loader, argument, where):
    user_file = "my_factor" if where == "the factor source text" else argument
    try:
        return loader(argument)
    except SystemExit as exc:
        raise VantrelUserException("cannot load {}: {}{}".format(
            where, failure_words(exc), _location_of(exc, user_file))) from None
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


def failure_words(exc):
    """What a failure of the user's code was, in words: its type and message, or the ``sys.exit`` it called."""
    if isinstance(exc, SystemExit):
        return "it called sys.exit({!r}); factor code must not end the process".format(exc.code)
    return "{}: {}".format(type(exc).__name__, str(exc) or "error without a message")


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
_LOADING = threading.RLock()


def _load_factor_cached(factor_spec):
    kind, value = _factor_kind(factor_spec)
    if kind == "callable":
        return value
    if kind == "shipped":
        key = ("shipped", value.key)
    elif kind == "file":
        try:
            status = os.stat(value)
            key = ("file", os.path.abspath(value), status.st_mtime_ns, status.st_size)
        except OSError:
            key = None
    else:
        key = ("text", value)
    # One load at a time: the loader registers each file's module under one
    # name, so two threads loading at once can see each other's module.
    with _LOADING:
        compute = _LOADED_FACTORS.get(key) if key is not None else None
        if compute is None:
            compute = load_factor(factor_spec)
            if key is not None:
                _LOADED_FACTORS[key] = compute
    return compute

