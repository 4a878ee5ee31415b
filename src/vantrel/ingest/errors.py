"""The one error class of the ingest."""

from ..exception import VantrelUserException

__all__ = ["IngestError"]


class IngestError(VantrelUserException, ValueError):
    """An input file cannot become a dataset; the message names the file, the row or code and date, and the value."""
