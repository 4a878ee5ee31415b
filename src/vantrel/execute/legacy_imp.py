"""The three file loaders of the retired ``imp`` module, rebuilt on importlib.

Each loader builds a fresh module from the file, registers it in
``sys.modules`` under the given name and runs it.  Unlike the old
``imp.load_source``, a second file loaded under the same name never runs
inside the module left by the first one, so names of an earlier file cannot
leak into a later one.  When running the file fails, the name is unregistered
again and the error propagates.
"""

import importlib.machinery
import importlib.util
import sys

__all__ = ["load_source", "load_compiled", "load_dynamic"]


def _load(name, pathname, loader):
    spec = importlib.util.spec_from_file_location(name, pathname, loader=loader)
    if spec is None:
        raise ImportError("cannot load {!r} from {!r}".format(name, pathname), name=name, path=pathname)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        if sys.modules.get(name) is module:
            del sys.modules[name]
        raise
    return sys.modules.get(name, module)


def load_source(name, pathname):
    """Load and run the Python source file `pathname` as module `name`."""
    return _load(name, pathname, importlib.machinery.SourceFileLoader(name, pathname))


def load_compiled(name, pathname):
    """Load and run the bytecode file `pathname` as module `name`."""
    return _load(name, pathname, importlib.machinery.SourcelessFileLoader(name, pathname))


def load_dynamic(name, pathname):
    """Load the compiled extension module `pathname`; it must define `PyInit_<name>`."""
    return _load(name, pathname, importlib.machinery.ExtensionFileLoader(name, pathname))
