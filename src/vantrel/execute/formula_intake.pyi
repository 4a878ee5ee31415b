"""Loads a user's factor definition and returns the `compute` object it binds."""

import copy as copy
import sys as sys
from types import ModuleType
from typing import Any, Callable

import six as six

from ..exception import VantrelUserException as VantrelUserException
from . import legacy_imp as imp

empty_env: dict[str, Any]

def load_py(pathname: str, /) -> Any: ...
def load_pyc(pathname: str, /) -> Any: ...
def load_so(pathname: str, /) -> Any: ...
def _load_file(pathname: str, loader: Callable[[str, str], ModuleType]) -> Any: ...
def load_code(source_code: Any, /) -> Any: ...
