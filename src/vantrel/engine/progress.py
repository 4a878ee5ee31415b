"""The evaluation's progress bar, which never starts a thread.

tqdm starts a monitor thread for every bar it creates, even a disabled one.
A process that runs a thread can no longer fork its worker pool safely (the
pool would start its workers from a fork server instead, each importing the
package and building the feed again), so every bar of the engine is made
here, with the monitor off.  A bar that is not shown is a counter only, and
tqdm is not even imported for it.
"""


def progress_bar(*, disable=False, **options):
    """A ``tqdm`` bar over ``options`` that starts no monitor thread (a bare counter when ``disable``)."""
    if disable:
        return _Counter()
    return _bar_class()(**options)


class _Counter:
    """What the engine uses of a bar that is not shown: ``n``, ``update`` and the ``with`` block."""

    def __init__(self):
        self.n = 0

    def update(self, count=1):
        self.n += count

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None


_BAR = None


def _bar_class():
    global _BAR
    if _BAR is None:
        from tqdm import tqdm

        class ProgressBar(tqdm):
            monitor_interval = 0

        _BAR = ProgressBar
    return _BAR
