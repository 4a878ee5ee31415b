"""The two exception classes of vantrel.

``VantrelUserException``
    Something the user gave us is wrong: their factor code failed to load or
    raised, or their analysis input does not fit.  When it wraps an error of
    the user's code it carries that error's ``args`` and traceback, and the
    original error stays reachable as ``__context__``.
``VantrelDataUnavailable``
    Market data or factor values that were asked for do not exist.
``VantrelOutputError``
    A result cannot be written where it was asked to go (a file where a
    directory belongs, a dangling link, a read-only or full file system);
    an ``OSError`` too, with the cause's ``errno``.
"""


class VantrelException(Exception):
    """Base of every exception vantrel raises on purpose."""


class VantrelUserException(VantrelException):
    """An error in the user's factor code or analysis input."""


class VantrelDataUnavailable(VantrelException):
    """Requested market data or factor values are not available."""


class VantrelOutputError(VantrelException, OSError):
    """A result cannot be written; the message names the path and the cause."""
