"""The evaluation's progress bar, which never starts a thread.

tqdm starts a monitor thread for every bar it creates, even a disabled one.
A process that runs a thread can no longer fork its worker pool safely (the
pool would start its workers from a fork server instead, each importing the
package and building the feed again), so every bar of the engine is made
here, with the monitor off.
"""


def progress_bar(**options):
    """A ``tqdm`` bar over ``options`` that starts no monitor thread."""
    return _bar_class()(**options)


_BAR = None


def _bar_class():
    global _BAR
    if _BAR is None:
        from tqdm import tqdm

        class ProgressBar(tqdm):
            monitor_interval = 0

        _BAR = ProgressBar
    return _BAR
