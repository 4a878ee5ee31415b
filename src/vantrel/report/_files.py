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
    try:
        descriptor, temporary = tempfile.mkstemp(dir=target.parent, prefix="." + target.name + ".",
                                                 suffix=".partial")
    except OSError as exc:
        raise output_error(target, exc) from exc
    try:
        with os.fdopen(descriptor, "wb") as stream:
            os.fchmod(stream.fileno(), FILE_MODE)
            stream.write(data)
        os.replace(temporary, target)
    except BaseException as exc:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(exc, OSError):
            raise output_error(target, exc) from exc
        raise
    return target


def output_error(path, exc):
    """A :class:`~vantrel.exception.VantrelOutputError` saying that ``path`` cannot be written, and why."""
    from ..exception import VantrelOutputError

    error = VantrelOutputError("cannot write {}: {}".format(path, exc.strerror or exc), path=path)
    error.errno = exc.errno
    return error


def make_directory(path, what):
    """Create the directory ``path`` (its parent must exist) unless it is one; ``what`` names it in errors."""
    from ..exception import VantrelOutputError

    target = pathlib.Path(os.fspath(path)).absolute()
    if not target.parent.is_dir():
        raise FileNotFoundError("cannot write {}: no directory {}".format(what, target.parent))
    if target.is_symlink() and not target.exists():
        raise VantrelOutputError("cannot write {} into {}: it is a symbolic link to {}, which does not exist".format(
            what, target, os.readlink(target)), path=target)
    if target.exists() and not target.is_dir():
        raise VantrelOutputError("cannot write {} into {}: it is a file, not a directory".format(what, target),
                                 path=target)
    try:
        target.mkdir(exist_ok=True)
    except OSError as exc:
        raise output_error(target, exc) from exc
    return target
