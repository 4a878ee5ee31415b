"""``python -m vantrel``: the same as the ``vantrel`` command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
