"""The module frame shared by every compiled module.

Protects the interpreter-level behaviour that the C++ frame gives all four
modules: initialised once per process and only in the first interpreter,
reloads that leave the namespace alone, the version warning, the "init
<module>" traceback entry of a failing body and its retry, the interpreter's
own TypeErrors for wrong calls, C++ failures turned into Python exceptions
with a traceback entry per native function, plain classes users can
subclass, and no memory growth over a million calls.
"""

import importlib
import os
import resource
import subprocess
import sys
import textwrap
import traceback
import warnings

import pytest

probe = importlib.import_module("vantrel._frame_probe")

COMPILED = [
    "vantrel.execute.empty",
    "vantrel.execute.formula_intake",
    "vantrel.execute.market_feed",
    "vantrel.analysis.analysis",
]


def _available(names):
    out = []
    for name in names:
        try:
            importlib.import_module(name)
        except ModuleNotFoundError:
            continue
        out.append(name)
    return out


# --- load behaviour --------------------------------------------------------------------------------


@pytest.mark.parametrize("name", _available(COMPILED))
def test_reload_leaves_the_namespace_as_it_was(name):
    module = importlib.import_module(name)
    before = dict(vars(module))
    assert importlib.reload(module) is module
    after = vars(module)
    assert after.keys() == before.keys()
    # importlib itself rebinds __spec__, __loader__, __package__ and __file__ on reload (equal values, new objects)
    rebound_by_importlib = {"__spec__", "__loader__", "__package__", "__file__"}
    assert [key for key in before if key not in rebound_by_importlib and after[key] is not before[key]] == []
    assert after["__file__"] == before["__file__"] and after["__package__"] == before["__package__"]


@pytest.mark.parametrize("name", _available(COMPILED))
def test_reimport_after_removal_returns_the_same_module(name):
    module = importlib.import_module(name)
    saved = sys.modules.pop(name)
    try:
        assert importlib.import_module(name) is module
    finally:
        sys.modules[name] = saved


def test_second_interpreter_is_refused(tmp_path):
    """Run in a fresh process: its main interpreter loads every module, then a subinterpreter tries."""
    names = _available(COMPILED)
    script = textwrap.dedent(
        f"""
        import importlib, json, sys
        # A subinterpreter sharing the main GIL, so the import system leaves
        # the decision to the module's own create step.
        try:
            import _interpreters as interpreters
            create = lambda: interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            create = (lambda: interpreters.create(isolated=False)) if sys.version_info >= (3, 12) else interpreters.create
        names = {names!r}
        for name in names:
            importlib.import_module(name)
        results = {{}}
        for name in names:
            out = {str(tmp_path)!r} + "/" + name
            code = (
                "try:\\n"
                f"    import {{name}}\\n"
                "    message = 'imported'\\n"
                "except ImportError as exc:\\n"
                "    message = str(exc)\\n"
                f"open({{out!r}}, 'w').write(message)\\n"
            )
            interp = create()
            try:
                interpreters.run_string(interp, code)
            finally:
                interpreters.destroy(interp)
            results[name] = open(out).read()
        print(json.dumps(results))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    import json

    results = json.loads(done.stdout.strip().splitlines()[-1])
    assert set(results) == set(names)
    for name, message in results.items():
        assert message == (
            "Interpreter change detected - this module can only be loaded into one interpreter per process."
        ), name


def _fresh_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)


def test_version_mismatch_warns_and_still_imports():
    done = _fresh_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vantrel._frame_probe_oldver as m
        print(m.one(5))
        print([(w.category.__name__, str(w.message)) for w in caught])
        """
    )
    assert done.returncode == 0, done.stderr
    value, warned = done.stdout.strip().splitlines()
    assert value == "5"
    running = f"{sys.version_info.major}.{sys.version_info.minor}"
    expected = (
        f"compiletime version 3.6 of module 'vantrel._frame_probe_oldver' does not match runtime version {running}"
    )
    assert warned == str([("RuntimeWarning", expected)])


def test_version_warning_as_error_fails_the_import_and_leaves_it_retryable():
    done = _fresh_python(
        """
        import warnings, sys
        warnings.simplefilter("error")
        try:
            import vantrel._frame_probe_oldver
        except RuntimeWarning as exc:
            print("refused:", "compiletime version 3.6" in str(exc))
        warnings.simplefilter("ignore")
        sys.modules.pop("vantrel._frame_probe_oldver", None)
        import vantrel._frame_probe_oldver as m
        print("then:", m.one(1))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["refused:", "True", "then:", "1"]


def test_failing_body_reports_init_entry_and_can_be_retried():
    done = _fresh_python(
        """
        import sys, traceback
        sys._vantrel_probe_fail = True
        try:
            import vantrel._frame_probe_broken
        except LookupError as exc:
            names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
            print("failed:", "init vantrel._frame_probe_broken" in names, str(exc) == "probe body failed on purpose")
        print("registered:", "vantrel._frame_probe_broken" in sys.modules)
        sys._vantrel_probe_fail = False
        import vantrel._frame_probe_broken as m
        print("retry:", m.one(3), sorted(k for k in vars(m) if not k.startswith("__")))
        """
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    assert lines[0] == "failed: True True"
    assert lines[1] == "registered: False"
    assert lines[2] == "retry: 3 ['Counter', 'fail', 'filled', 'one', 'three']"


def test_module_traits():
    assert probe.__test__ == {}
    assert probe.__builtins__ is importlib.import_module("builtins")
    assert sys.modules["vantrel._frame_probe"] is probe


# --- argument handling ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 2), {}, (1, 2, None)),
        ((1, 2, 3), {}, (1, 2, 3)),
        ((), {"b": 2, "a": 1}, (1, 2, None)),
        ((1,), {"c": 3, "b": 2}, (1, 2, 3)),
    ],
    ids=["required-only", "all-positional", "all-keyword", "mixed"],
)
def test_parameters_by_position_or_keyword(args, kwargs, expected):
    assert probe.three(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "three() missing 2 required positional arguments: 'a' and 'b'"),
        ((1,), {}, "three() missing 1 required positional argument: 'b'"),
        ((1, 2, 3, 4), {}, "three() takes from 2 to 3 positional arguments but 4 were given"),
        ((1, 2), {"d": 1}, "three() got an unexpected keyword argument 'd'"),
        ((1, 2), {"a": 1}, "three() got multiple values for argument 'a'"),
    ],
    ids=["none", "one-missing", "too-many", "unknown", "duplicate"],
)
def test_wrong_calls(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.three(*args, **kwargs)
    assert str(info.value) == message


def test_method_messages_name_the_class():
    counter = probe.Counter(0)
    with pytest.raises(TypeError) as info:
        counter.add()
    assert str(info.value) == "Counter.add() missing 1 required positional argument: 'amount'"


# --- failures crossing the boundary --------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("python", ValueError, "raised as Python"),
        ("range", IndexError, "out of range in C++"),
        ("runtime", RuntimeError, "plain C++ failure"),
        ("alloc", MemoryError, ""),
    ],
)
def test_cpp_failures_become_python_exceptions_with_a_traceback_entry(kind, error, message):
    with pytest.raises(error) as info:
        probe.fail(kind)
    assert str(info.value) == message
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "vantrel._frame_probe.fail"


def test_exceptions_of_called_python_code_pass_through_with_an_entry():
    class Bad:
        def __add__(self, other):
            raise ArithmeticError("from Python")

    counter = probe.Counter(Bad())
    with pytest.raises(ArithmeticError, match="from Python") as info:
        counter.add(1)
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "vantrel._frame_probe.Counter.add" in names
    assert names[-1] == "__add__"


# --- plain classes ---------------------------------------------------------------------------------


def test_plain_classes_are_ordinary_and_subclassable():
    assert type(probe.Counter) is type

    class Doubling(probe.Counter):
        def add(self, amount):
            return super().add(2 * amount)

    counter = Doubling(1)
    assert counter.add(2) == 5
    assert counter.value() == 5
    assert vars(counter) == {"_count": 5}


# --- memory --------------------------------------------------------------------------------------------


def _rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


def test_a_million_calls_do_not_grow_memory():
    counter = probe.Counter(0)

    def work(n):
        for _ in range(n):
            probe.three(1, 2, c=3)
            probe.filled(4, 1.5)
            counter.add(1)
            try:
                probe.three(1)
            except TypeError:
                pass
            try:
                probe.fail("runtime")
            except RuntimeError:
                pass

    work(20_000)  # warm up allocator pools and caches
    before = _rss_kib()
    work(1_000_000)
    grown = _rss_kib() - before
    assert grown < 8 * 1024, f"resident memory grew by {grown} KiB over a million calls"
