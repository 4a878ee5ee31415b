"""The one error class of the ingest."""

__all__ = ["IngestError"]


class IngestError(ValueError):
    """An input file cannot become a dataset; the message names the file, the row or code and date, and the value."""
