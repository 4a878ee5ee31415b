"""The package's layers: what each part may import, read from the source.

The engine is five layers, each importing only those below it (declaring a
factor, one chunk of cells, the shared result table, one chunk of panels,
the worker pool, the whole run); the data package sits below the engine and
the ingest, and imports neither.  Imports inside functions count: a cycle
that only shows at call time is still a cycle.
"""

import ast
import pathlib
import subprocess
import sys

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "src" / "vantrel"

ENGINE_LAYERS = ("progress", "declare", "cells", "shared", "panels", "workers", "run")
"""vantrel.engine's modules, lowest first."""


def _module_name(path):
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(path):
    """The vantrel modules a file imports anywhere in it, as dotted names."""
    name = _module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[:len(base) - node.level + 1]
                module = ".".join(base + ([node.module] if node.module else []))
            else:
                module = node.module
            found.add(module)
            found.update("{}.{}".format(module, alias.name) for alias in node.names)
    return {module for module in found if module and module.split(".")[0] == "vantrel"}


def _graph(package):
    modules = {}
    for path in sorted((PACKAGE / package).rglob("*.py")):
        modules[_module_name(path)] = _imports(path)
    return modules


def test_the_engine_layers_import_only_downwards():
    graph = _graph("engine")
    rank = {"vantrel.engine." + name: k for k, name in enumerate(ENGINE_LAYERS)}
    assert set(graph) - {"vantrel.engine"} == set(rank), "a module of the engine has no layer"
    upward = [(module, imported) for module, imports in graph.items() if module in rank
              for imported in imports if imported in rank and rank[imported] >= rank[module]]
    assert upward == [], "imports that go up or sideways: {}".format(upward)


@pytest.mark.parametrize("package, forbidden", [
    pytest.param("engine", ("vantrel.data.datasource", "vantrel.data.metadata", "vantrel.ingest", "vantrel.report",
                            "vantrel.study", "vantrel.cli"), id="engine"),
    pytest.param("data", ("vantrel.engine", "vantrel.ingest", "vantrel.report", "vantrel.study", "vantrel.cli"),
                 id="data"),
])
def test_lower_layers_import_nothing_above_them(package, forbidden):
    offending = {module: sorted(imported for imported in imports if imported.startswith(forbidden))
                 for module, imports in _graph(package).items()}
    assert {module: found for module, found in offending.items() if found} == {}


def test_importing_the_engine_loads_no_data_source():
    code = ("import sys, vantrel.engine; print(sorted(m for m in sys.modules if m.startswith("
            "('vantrel.data.datasource', 'vantrel.data.metadata', 'vantrel.report', 'vantrel.ingest'))))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": str(PACKAGE.parent), "PATH": ""}).stdout
    assert out.strip() == "[]"
