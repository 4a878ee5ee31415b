// vantrel.execute.formula_intake: turns a user's factor definition into the
// `compute` object the factor engine evaluates.
//
// Four forms are accepted: a source file, a bytecode file, a compiled
// extension module, or source text.  Any Exception of the user's code reaches
// the caller as VantrelUserException with the same args and the user's own
// traceback; the original stays reachable as its __context__.
#include "frame/module.hpp"

namespace {

using frame::Args;
using frame::Ref;

// Passed to def as a reference template argument, so it has to be an object with static storage,
// not a local.
constexpr frame::SourceName source{"vantrel/execute/formula_intake.cpp"};
constexpr const char* module_file = "vantrel/execute/formula_intake.cpp";

using frame::global;

PyObject* factor_module_name() {
    static PyObject* name = frame::interned("my_factor");
    return name;
}

// Callers clear the failed lookup's error first, because the calls made here should not run with
// an exception pending. The message is given as a plain str, from which the interpreter builds the
// exception instance.
[[noreturn]] void raise_missing_compute() {
    Ref cls = global("VantrelUserException");
    Ref message = frame::str("no function named \"compute\" found");
    PyErr_SetObject(cls.get(), message.get());
    throw frame::PyError{};
}

// Re-raise the pending exception as VantrelUserException: same args, the
// caught exception's traceback, the caught exception as context.  Exceptions
// outside `Exception` (KeyboardInterrupt, SystemExit) pass through unchanged.
[[noreturn]] void raise_as_user_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    // This test comes before any Ref takes ownership: PyErr_Restore consumes all three references,
    // so the pass-through path must still own them raw.
    if (!value || !PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
        PyErr_Restore(type, value, tb);
        throw frame::PyError{};
    }
    Ref caught_type = Ref::steal(type), caught = Ref::steal(value), caught_tb = Ref::steal(tb);
    Ref args = frame::attr(caught.get(), "args");
    // A user's exception class may override `args` with something other than a tuple, while
    // PyObject_Call accepts only a tuple. A list [1, 2] becomes (1, 2).
    if (!PyTuple_Check(args.get())) args = frame::check(PySequence_Tuple(args.get()));
    Ref cls = global("VantrelUserException");
    // If the class lookup or this call fails, that new error is thrown in place of the user's, and
    // the Refs release the caught exception.
    Ref wrapped = frame::check(PyObject_Call(cls.get(), args.get(), nullptr));
    if (caught_tb) frame::check_status(PyException_SetTraceback(wrapped.get(), caught_tb.get()));
    // Set by hand because PyErr_Restore does no chaining. The setter steals the reference, hence
    // the release.
    PyException_SetContext(wrapped.get(), caught.release());
    PyObject* wrapped_type = reinterpret_cast<PyObject*>(Py_TYPE(wrapped.get()));
    // Py_TYPE gives a borrowed pointer and PyErr_Restore steals, so the type needs a reference of
    // its own.
    Py_INCREF(wrapped_type);
    PyErr_Restore(wrapped_type, wrapped.release(), caught_tb.release());
    throw frame::PyError{};
}

// load_py / load_pyc / load_so: hand the matching loader of `imp` to _load_file.
Ref load_with(PyObject* pathname, const char* loader_name) {
    Ref imp = global("imp");
    Ref loader = frame::attr(imp.get(), loader_name);
    Ref load_file = global("_load_file");
    return frame::call(load_file.get(), pathname, loader.get());
}

Ref load_py(PyObject* pathname) { return load_with(pathname, "load_source"); }
Ref load_pyc(PyObject* pathname) { return load_with(pathname, "load_compiled"); }
Ref load_so(PyObject* pathname) { return load_with(pathname, "load_dynamic"); }

Ref load_file(const Args& a) {
    PyObject* pathname = a[0];
    PyObject* loader = a[1];
    // Called through the raw API because a null result must go to raise_as_user_error. Only this
    // call counts as user code; errors from the attribute lookup below are not wrapped.
    PyObject* module = PyObject_CallFunctionObjArgs(loader, factor_module_name(), pathname, nullptr);
    if (!module) raise_as_user_error();
    Ref owned = Ref::steal(module);
    PyObject* compute = PyObject_GetAttrString(module, "compute");
    if (!compute) {
        // A module-level `__getattr__` can raise something else; such an error passes through
        // unchanged instead of being reported as a missing `compute`.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw frame::PyError{};
        PyErr_Clear();
        raise_missing_compute();
    }
    return Ref::steal(compute);
}

// The scope is declared outside the try block because `compute` is read from it after the run.
// Everything inside the block, compilation included, is converted on failure, so a SyntaxError in
// the text also arrives as VantrelUserException.
Ref load_code(PyObject* source_code) {
    Ref scope;
    try {
        Ref builtins = frame::import("builtins");
        Ref compile = frame::attr(builtins.get(), "compile");
        // This name stands in for a file path in the tracebacks of the user's code.
        Ref filename = frame::str("my_factor");
        Ref mode = frame::str("exec");
        Ref code = frame::call(compile.get(), source_code, filename.get(), mode.get());
        Ref copy_module = global("copy");
        Ref copy = frame::attr(copy_module.get(), "copy");
        Ref template_ns = global("empty_env");
        // A shallow copy gives each run its own dictionary, so names bound by one factor do not
        // reach the template or the next factor. The values themselves are shared.
        scope = frame::call(copy.get(), template_ns.get());
        // One dictionary serves as globals and locals, as in a module; with two, functions in the
        // text could not see its top-level names. The result is held only so that it is checked
        // and released.
        Ref ran = frame::check(PyEval_EvalCode(code.get(), scope.get(), scope.get()));
    } catch (const frame::PyError&) {
        raise_as_user_error();
    }
    PyObject* key = frame::interned("compute");
    PyObject* compute = PyObject_GetItem(scope.get(), key);
    if (!compute) {
        // Text such as `x = 1` runs without error but leaves no `compute`, which shows up here as
        // KeyError.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw frame::PyError{};
        PyErr_Clear();
        raise_missing_compute();
    }
    return Ref::steal(compute);
}

constexpr frame::Signature load_py_sig{"vantrel.execute.formula_intake.load_py", "load_py", {"pathname"}, 1, 1,
                                       "Load a factor from a Python source file and return its `compute`."};
constexpr frame::Signature load_pyc_sig{"vantrel.execute.formula_intake.load_pyc", "load_pyc", {"pathname"}, 1, 1,
                                        "Load a factor from a compiled bytecode file and return its `compute`."};
constexpr frame::Signature load_so_sig{"vantrel.execute.formula_intake.load_so", "load_so", {"pathname"}, 1, 1,
                                       "Load a factor from a compiled extension module and return its `compute`."};
constexpr frame::Signature load_file_sig{
    "vantrel.execute.formula_intake._load_file", "_load_file", {"pathname", "loader"}, 2, 2,
    "Load `pathname` with `loader(\"my_factor\", pathname)` and return the module's `compute`."};
constexpr frame::Signature load_code_sig{
    "vantrel.execute.formula_intake.load_code", "load_code", {"source_code"}, 1, 1,
    "Run factor source text in a fresh copy of the empty namespace and return the `compute` it binds."};

// The relative imports are resolved from m.ns: level 1 is the package vantrel.execute, level 2 is
// vantrel, so "exception" means vantrel.exception. A failed import throws and ends the module's
// initialisation.
void formula_intake_body(const frame::ModuleContext& m) {
    m.bind("sys", frame::import("sys").get());
    // The loaders of the retired stdlib `imp`, rebuilt on importlib.
    m.bind("imp", frame::import_from("", "legacy_imp", m.ns, 1).get());
    m.bind("copy", frame::import("copy").get());
    m.bind("six", frame::import("six").get());
    m.bind("VantrelUserException", frame::import_from("exception", "VantrelUserException", m.ns, 2).get());
    // This is the live namespace of the `empty` module, not a copy, which is why load_code copies
    // it before running anything.
    m.bind("empty_env", frame::import_from("empty", "__dict__", m.ns, 1).get());
    m.def<load_py_sig, &load_py, source>();
    m.def<load_pyc_sig, &load_pyc, source>();
    m.def<load_so_sig, &load_so, source>();
    // Can follow the three loaders that use it, since they look the name up only when called.
    m.def<load_file_sig, &load_file, source>();
    m.def<load_code_sig, &load_code, source>();
}

constexpr frame::ModuleSpec spec{"formula_intake", "vantrel.execute.formula_intake", module_file,
                                 &formula_intake_body};

}  // namespace

PyMODINIT_FUNC PyInit_formula_intake() { return frame::init_module(spec); }
