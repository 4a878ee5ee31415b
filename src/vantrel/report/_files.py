"""Writing a file whole, or not at all, without following links."""

import os
import pathlib
import tempfile

FILE_MODE = 0o644


def write_atomically(path, data):
    """Write ``data`` (bytes) to ``path`` through a fresh file in the same directory.

    The data goes to a new file created exclusively (``O_EXCL``: an existing
    name, a symbolic link included, is never opened) under a random name
    beside ``path``, which is then renamed over ``path``.  Renaming replaces
    the directory entry itself, so a symbolic link at ``path`` is replaced,
    never followed, and a reader sees the old file or the whole new one.

    Returns
    -------
    pathlib.Path
        The absolute path written.
    """
    target = pathlib.Path(os.fspath(path)).absolute()
    if not target.parent.is_dir():
        raise FileNotFoundError("cannot write {}: no directory {}".format(target.name, target.parent))
    if target.is_dir() and not target.is_symlink():
        raise IsADirectoryError("cannot write {}: it is a directory".format(target))
    descriptor, temporary = tempfile.mkstemp(dir=target.parent, prefix="." + target.name + ".",
                                             suffix=".partial")
    try:
        with os.fdopen(descriptor, "wb") as stream:
            os.fchmod(stream.fileno(), FILE_MODE)
            stream.write(data)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    return target
