"""``python -m vantrel``: the same as the ``vantrel`` command."""

import sys

from .cli import command

if __name__ == "__main__":
    sys.exit(command())
