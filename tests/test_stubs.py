"""Every compiled module ships a ``.pyi`` stub that matches what the module defines.

Editors and type checkers see nothing inside a compiled module, so the stub is
the only description they get; this file holds each stub to the module: every
function, class and method the module defines appears in the stub with the
module's own parameter names, in order, and with the same positional-only
marker.
"""

import ast
import importlib
import inspect
import pathlib
import types

import pytest

MODULES = [
    "vantrel.execute.empty",
    "vantrel.execute.formula_intake",
    "vantrel.execute.market_feed",
    "vantrel.analysis.analysis",
    "vantrel.execute.panels",
    "vantrel.analysis.membership",
]


def _stub_params(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs] + [a.arg for a in args.args] + [a.arg for a in args.kwonlyargs]
    return names, len(args.posonlyargs)


def _read_stub(module):
    path = pathlib.Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[1] + ".pyi")
    tree = ast.parse(path.read_text(encoding="utf-8"))
    functions, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = _stub_params(node)
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name: _stub_params(n) for n in node.body if isinstance(n, ast.FunctionDef)}
    return functions, classes


def _native_params(func):
    params = list(inspect.signature(func).parameters.values())
    names = [p.name for p in params]
    return names, sum(p.kind is inspect.Parameter.POSITIONAL_ONLY for p in params)


def _defined_here(module):
    """The functions and classes the module itself defines (not the ones it imports)."""
    functions, classes = {}, {}
    for name, value in vars(module).items():
        if isinstance(value, types.BuiltinFunctionType) and value.__self__ is module:
            functions[name] = value
        elif isinstance(value, type) and value.__module__ == module.__name__:
            classes[name] = value
    return functions, classes


def _native_methods(cls):
    methods = {}
    for name, value in vars(cls).items():
        if isinstance(value, property):
            value = value.fget
        func = getattr(value, "__func__", value)
        if isinstance(func, types.BuiltinFunctionType):
            methods[name] = func
    return methods


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_lists_every_definition_with_its_parameters(module_name):
    module = importlib.import_module(module_name)
    stub_functions, stub_classes = _read_stub(module)
    functions, classes = _defined_here(module)

    for name, func in functions.items():
        assert name in stub_functions, f"{module_name}.{name} missing from the stub"
        assert stub_functions[name] == _native_params(func), f"parameters of {module_name}.{name}"
    for name, cls in classes.items():
        assert name in stub_classes, f"class {module_name}.{name} missing from the stub"
        for method_name, func in _native_methods(cls).items():
            assert method_name in stub_classes[name], f"{module_name}.{name}.{method_name} missing from the stub"
            assert stub_classes[name][method_name] == _native_params(func), (
                f"parameters of {module_name}.{name}.{method_name}"
            )
