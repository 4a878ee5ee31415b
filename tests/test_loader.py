"""The factor loader: four ways in, one `compute` out, user errors as VantrelUserException.

Protects the contract the factor engine relies on: whatever form the user's
factor takes (source file, bytecode file, compiled extension, source text),
the loader returns the object bound to ``compute`` unchanged; any Exception of
the user's code reaches the caller as ``VantrelUserException`` with the same
``args``, the user's own traceback and the original as ``__context__``; each
source text runs in its own copy of the empty namespace.
"""

import ast
import importlib
import pathlib
import py_compile
import subprocess
import sys
import sysconfig
import textwrap
import traceback

import pytest

from vantrel.exception import VantrelUserException
from vantrel.execute import empty, formula_intake

MISSING = 'no function named "compute" found'


def _function_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


# --- the empty namespace -------------------------------------------------------------------------


def test_empty_namespace_holds_exactly_the_module_attributes():
    ns = vars(empty)
    assert sorted(ns) == sorted(
        ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__", "__test__"]
    )
    assert ns["__name__"] == "vantrel.execute.empty"
    assert ns["__package__"] == "vantrel.execute"
    assert ns["__doc__"] is None
    assert ns["__builtins__"] is importlib.import_module("builtins")
    assert ns["__test__"] == {}
    assert ns["__file__"] == empty.__spec__.origin


def test_formula_intake_keeps_the_live_empty_namespace():
    assert formula_intake.empty_env is vars(empty)


# --- source text -----------------------------------------------------------------------------------


def test_load_code_returns_compute_that_sees_its_own_scope():
    compute = formula_intake.load_code(
        textwrap.dedent(
            """
            SCALE = 3
            def helper(x):
                return len(x) * SCALE
            def compute(x):
                return helper(x), __name__
            """
        )
    )
    assert compute([1, 2]) == (6, "vantrel.execute.empty")


@pytest.mark.parametrize(
    "source, expected",
    [("compute = 42", 42), ("compute = 'text'", "text"), ("compute = None", None)],
    ids=["number", "string", "none"],
)
def test_load_code_returns_non_callables_unchanged(source, expected):
    assert formula_intake.load_code(source) == expected


@pytest.mark.parametrize(
    "source", ["def other():\n    return 1\n", "", "compute_x = 1"], ids=["other-function", "empty", "similar-name"]
)
def test_load_code_without_compute(source):
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_code(source)
    assert info.value.args == (MISSING,)


@pytest.mark.parametrize(
    "source, expected_args, original_type",
    [
        ("raise ValueError('bad')", ("bad",), ValueError),
        ("raise KeyError('k', 2)", ("k", 2), KeyError),
        ("raise RuntimeError", (), RuntimeError),
        ("1 / 0", ("division by zero",), ZeroDivisionError),
    ],
    ids=["value-error", "two-args", "no-args", "zero-division"],
)
def test_load_code_wraps_user_errors(source, expected_args, original_type):
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_code(source)
    exc = info.value
    assert type(exc) is VantrelUserException
    assert exc.args == expected_args
    assert type(exc.__context__) is original_type
    assert exc.__context__.args == expected_args
    frames = traceback.extract_tb(exc.__traceback__)
    assert frames[-1].filename == "my_factor"  # the user's own frame is kept
    assert "vantrel.execute.formula_intake.load_code" in _function_names(exc)


def test_load_code_syntax_error_keeps_message_and_location():
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_code("def compute(:\n    pass\n")
    message, location = info.value.args
    assert isinstance(message, str)
    assert location[0] == "my_factor" and location[1] == 1
    assert isinstance(info.value.__context__, SyntaxError)


@pytest.mark.parametrize("source", [b"compute = 7", ast.parse("compute = 7")], ids=["bytes", "ast"])
def test_load_code_accepts_what_compile_accepts(source):
    assert formula_intake.load_code(source) == 7


def test_load_code_rejects_a_non_source_as_user_error():
    with pytest.raises(VantrelUserException):
        formula_intake.load_code(12345)


@pytest.mark.parametrize("error", ["KeyboardInterrupt", "SystemExit(3)"])
def test_base_exceptions_pass_through_unchanged(error):
    with pytest.raises(BaseException) as info:
        formula_intake.load_code(f"raise {error}")
    assert type(info.value).__name__ == error.split("(")[0]


def test_each_source_text_runs_in_a_fresh_scope():
    keys_before = set(formula_intake.empty_env)
    formula_intake.load_code("def f():\n    return 1\ncompute = f\n")
    second = formula_intake.load_code("def compute():\n    return f()\n")
    with pytest.raises(NameError):
        second()
    assert set(formula_intake.empty_env) == keys_before


def test_scope_is_a_shallow_copy_sharing_the_template_values():
    test_dict = formula_intake.empty_env["__test__"]
    try:
        formula_intake.load_code("__test__['seen'] = True\ncompute = __builtins__")
        assert test_dict == {"seen": True}
        assert formula_intake.load_code("compute = __test__") is test_dict
    finally:
        test_dict.clear()


# --- files -----------------------------------------------------------------------------------------


@pytest.fixture
def factor_file(tmp_path):
    def write(source, name="factor.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source))
        return str(path)

    return write


def test_load_py_returns_compute_and_registers_the_module(factor_file):
    compute = formula_intake.load_py(factor_file("def compute(x):\n    return x + 1\n"))
    assert compute(1) == 2
    assert sys.modules["my_factor"].compute is compute


def test_load_py_ignores_the_file_extension(factor_file):
    assert formula_intake.load_py(factor_file("compute = 'any name'", name="factor.txt")) == "any name"


def test_load_pyc(factor_file, tmp_path):
    source = factor_file("compute = 'from bytecode'")
    compiled = py_compile.compile(source, cfile=str(tmp_path / "factor.pyc"))
    assert formula_intake.load_pyc(compiled) == "from bytecode"


def test_a_file_without_compute_never_sees_an_earlier_file(factor_file):
    formula_intake.load_py(factor_file("def compute():\n    return 1\n", name="first.py"))
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_py(factor_file("x = 2\n", name="second.py"))
    assert info.value.args == (MISSING,)


def test_file_errors_are_wrapped_with_the_users_traceback(factor_file):
    path = factor_file("x = 1\nraise ValueError('bad file')\n")
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_py(path)
    exc = info.value
    assert exc.args == ("bad file",)
    assert isinstance(exc.__context__, ValueError)
    frames = traceback.extract_tb(exc.__traceback__)
    assert frames[-1].filename == path and frames[-1].lineno == 2
    names = _function_names(exc)
    assert names.index("vantrel.execute.formula_intake.load_py") < names.index(
        "vantrel.execute.formula_intake._load_file"
    )
    assert "my_factor" not in sys.modules or sys.modules["my_factor"].__spec__.origin != path


def test_missing_file_is_a_user_error(tmp_path):
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_py(str(tmp_path / "absent.py"))
    assert isinstance(info.value.__context__, FileNotFoundError)


def test_load_file_calls_the_loader_with_name_then_path():
    calls = []

    class Module:
        compute = "ok"

    def loader(name, path):
        calls.append((name, path))
        return Module

    assert formula_intake._load_file(pathname="p", loader=loader) == "ok"
    assert calls == [("my_factor", "p")]


def test_load_file_lets_other_attribute_errors_pass():
    class Module:
        def __getattr__(self, name):
            raise RuntimeError("attribute read failed")

    with pytest.raises(RuntimeError, match="attribute read failed"):
        formula_intake._load_file("p", lambda name, path: Module())


def test_load_functions_read_imp_at_each_call(monkeypatch):
    class FakeImp:
        @staticmethod
        def load_source(name, path):
            return type("M", (), {"compute": ("source", name, path)})

    monkeypatch.setattr(formula_intake, "imp", FakeImp)
    assert formula_intake.load_py("x.py") == ("source", "my_factor", "x.py")


@pytest.fixture(scope="module")
def extension_factors(tmp_path_factory):
    """Two compiled extension modules named my_factor: one binds compute, one does not."""
    out = tmp_path_factory.mktemp("so")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    include = sysconfig.get_paths()["include"]
    built = {}
    for label, body in [("with", 'PyModule_AddIntConstant(m, "compute", 42);'), ("without", "")]:
        src = out / f"{label}.c"
        src.write_text(
            "#include <Python.h>\n"
            'static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "my_factor", NULL, -1, NULL};\n'
            "PyMODINIT_FUNC PyInit_my_factor(void) {\n"
            "  PyObject* m = PyModule_Create(&def);\n"
            f"  if (m) {{ {body} }}\n"
            "  return m;\n}\n"
        )
        target = out / label / f"my_factor{suffix}"
        target.parent.mkdir()
        subprocess.run(["cc", "-shared", "-fPIC", f"-I{include}", str(src), "-o", str(target)], check=True)
        built[label] = str(target)
    return built


def test_load_so(extension_factors):
    assert formula_intake.load_so(extension_factors["with"]) == 42
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_so(extension_factors["without"])
    assert info.value.args == (MISSING,)


# --- calling rules -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: formula_intake._load_file(), "_load_file() missing 2 required positional arguments: 'pathname' and 'loader'"),
        (lambda: formula_intake._load_file("p"), "_load_file() missing 1 required positional argument: 'loader'"),
        (lambda: formula_intake._load_file("p", 1, 2), "_load_file() takes 2 positional arguments but 3 were given"),
        (lambda: formula_intake._load_file("p", path=1), "_load_file() got an unexpected keyword argument 'path'"),
        (lambda: formula_intake._load_file("p", pathname=1), "_load_file() got multiple values for argument 'pathname'"),
        (lambda: formula_intake.load_code(), "takes exactly one argument (0 given)"),
        (lambda: formula_intake.load_py("a", "b"), "takes exactly one argument (2 given)"),
        (lambda: formula_intake.load_code(source_code="x"), "takes no keyword arguments"),
    ],
    ids=["none", "one-missing", "too-many", "unknown-keyword", "duplicate", "unary-none", "unary-two", "unary-kw"],
)
def test_wrong_calls_raise_the_interpreters_type_error(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)


# --- bad input -------------------------------------------------------------------------------------


def test_load_py_of_a_directory_is_a_user_error(tmp_path):
    with pytest.raises(VantrelUserException) as info:
        formula_intake.load_py(str(tmp_path))
    assert isinstance(info.value.__context__, OSError)


@pytest.mark.parametrize(
    "loader, expected_args",
    [
        (lambda name, path: 5, (MISSING,)),
        (lambda name, path: None, (MISSING,)),
        (lambda name, path: {"compute": 1}, (MISSING,)),
    ],
    ids=["number", "none", "dict-is-not-a-module"],
)
def test_load_file_with_a_loader_returning_a_non_module(loader, expected_args):
    with pytest.raises(VantrelUserException) as info:
        formula_intake._load_file("p", loader)
    assert info.value.args == expected_args


@pytest.mark.parametrize(
    "loader, original",
    [
        (lambda name, path: 1 / 0, ZeroDivisionError),
        (lambda: None, TypeError),  # a loader that takes the wrong arguments
        ("not callable", TypeError),
    ],
    ids=["raises", "wrong-signature", "not-callable"],
)
def test_load_file_with_a_failing_loader_is_a_user_error(loader, original):
    with pytest.raises(VantrelUserException) as info:
        formula_intake._load_file("p", loader)
    assert type(info.value.__context__) is original
    assert info.value.args == info.value.__context__.args
