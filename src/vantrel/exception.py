"""The exceptions of vantrel: one hierarchy under :class:`VantrelException`.

::

    VantrelException                 base of every exception vantrel raises on purpose
    ├── VantrelUserException         what the user gave is wrong: factor code, options, analysis input
    │   ├── UsageError               an option that parses but makes no sense
    │   ├── AnalysisDateError        the analysis cannot proceed on one date
    │   ├── IngestError              (vantrel.ingest) an input file cannot become a dataset
    │   └── BundleWriteError         (vantrel.data.bundle) data that cannot form a bundle
    ├── VantrelDataUnavailable       market data or factor values asked for do not exist
    ├── VantrelDataError             a dataset, bundle or factor store is damaged or cannot be read
    │   └── SampleCacheError         (vantrel.data.sample) the sample cannot be built or read
    ├── VantrelOutputError           a result cannot be written where it was asked to go (an OSError too)
    └── VantrelInternalError         a fault of vantrel itself

Every one may carry, as attributes, what it is about: ``option`` (the name of
the option or keyword that was wrong, ``None`` when none is), ``path`` (the
file or directory) and ``date`` (a ``pandas.Timestamp``).  The command maps
the classes to its exit statuses (``vantrel.cli.exit_statuses``); nothing
classifies an error by its message.

When a :class:`VantrelUserException` wraps an error of the user's code it
carries that error's ``args`` and traceback, and the original error stays
reachable as ``__context__``.
"""

__all__ = [
    "AnalysisDateError",
    "UsageError",
    "VantrelDataError",
    "VantrelDataUnavailable",
    "VantrelException",
    "VantrelInternalError",
    "VantrelOutputError",
    "VantrelUserException",
]


class VantrelException(Exception):
    """Base of every exception vantrel raises on purpose.

    Parameters
    ----------
    *args
        As for :class:`Exception` (the first is the message).
    option : str, optional
        The option (command line) or keyword (:class:`vantrel.Study`) at fault.
    path : str or os.PathLike, optional
        The file or directory at fault.
    date : pandas.Timestamp, optional
        The date at fault.
    """

    option = None
    path = None
    date = None

    def __init__(self, *args, option=None, path=None, date=None):
        # The arguments are already the exception's ``args`` (BaseException.__new__ keeps them):
        # no further initialiser runs, which keeps a raise cheap (the feed raises
        # VantrelDataUnavailable for every read past a stock's bars).  Attributes are set
        # only when given, so that pickling (which restores __dict__) round-trips exactly.
        if option is not None:
            self.option = option
        if path is not None:
            self.path = path
        if date is not None:
            self.date = date


class VantrelUserException(VantrelException):
    """An error in the user's factor code, options or analysis input."""


class UsageError(VantrelUserException):
    """An option that parses but makes no sense (the command exits with status 2)."""


class AnalysisDateError(VantrelUserException):
    """The analysis cannot proceed on one date (``date``); the message says why and what to change."""


class VantrelDataUnavailable(VantrelException):
    """Requested market data or factor values are not available."""


class VantrelDataError(VantrelException):
    """Input data that exists cannot be read: a damaged bundle, factor store or metadata file (``path``)."""


class VantrelInternalError(VantrelException):
    """A fault of vantrel itself; the command shows its traceback."""


class VantrelOutputError(VantrelException, OSError):
    """A result cannot be written (a file where a directory belongs, a dangling link, a read-only or full
    file system); the message names the path and the cause, ``errno`` is the cause's."""

    def __init__(self, *args, option=None, path=None, date=None):
        OSError.__init__(self, *args)  # errno, strerror and filename from the arguments, as OSError takes them
        VantrelException.__init__(self, *args, option=option, path=path, date=date)
