// Native functions and methods with the interpreter's own calling rules.
//
// A function is described once by a `Signature` (its dotted name for traceback
// entries, the name shown in TypeError messages, its parameters) and a body.
// `define_function` / `define_method` wrap the body in the guard: C++ failures
// become Python exceptions and every exception leaving the function gains a
// traceback entry named by the function's full dotted name.
#pragma once

#include <array>

#include "ref.hpp"

namespace frame {

inline constexpr int max_params = 12;

struct Signature {
    const char* dotted;     // full dotted name: "vantrel.execute.formula_intake._load_file"
    const char* qualname;   // shown in messages: "_load_file", "FactorMarketFeed.get"
    std::array<const char*, max_params> params{};  // parameter names (self included for methods)
    int nparams = 0;        // number of parameters; 1 makes the parameter positional-only
    int required = 0;       // leading parameters without default
    const char* doc = nullptr;
    std::array<const char*, max_params> defaults{};  // text of each optional parameter's default
};

// The docstring with a leading text signature, so `inspect.signature` sees the parameters.
const char* signature_doc(const Signature& sig, bool unary);
// The short name of a qualified name ("A.b" gives "b").
const char* short_name(const char* qualname);

// Parsed arguments: borrowed pointers, nullptr for an optional parameter not given.
struct Args {
    std::array<PyObject*, max_params> v{};
    PyObject* operator[](int i) const { return v[size_t(i)]; }
};

using Body = Ref (*)(const Args&);
using UnaryBody = Ref (*)(PyObject*);

// Fill `out` from a vectorcall argument vector, raising the interpreter's TypeErrors.
void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);

// Add a traceback entry for `funcname` to the pending exception.  The frame
// of each (funcname, filename) is made once and kept, so an entry costs one
// traceback object; both names must be strings that live as long as the process.
void add_traceback(const char* funcname, const char* filename);

// Turn a C++ failure into a pending Python exception (no-op for PyError).
void translate_current_exception() noexcept;

// Run a function body: its result, or NULL with the exception pending and
// the function's traceback entry added.  A body may fail by throwing or, on
// paths where unwinding would cost more than the rest of the call (a query
// that raises as often as it answers), by returning an empty Ref with the
// exception set.
template <class F>
PyObject* guarded(const char* dotted, const char* filename, F&& body) noexcept {
    try {
        if (PyObject* result = body().release()) return result;
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native call failed without an exception");
    } catch (...) {
        translate_current_exception();
    }
    add_traceback(dotted, filename);
    return nullptr;
}

// The source file name shown in traceback entries of a module.
struct SourceName {
    const char* file;
};

// Run `body` on behalf of the native function named `dotted` when one
// native function calls another directly rather than through its entry: a
// failure leaving `body` (thrown, or an empty result with the exception set)
// gains the traceback entry the call through the entry would have given.
// Nothing is added on success.
template <class F>
Ref traced(const char* dotted, const char* filename, F&& body) {
    Ref result;
    try {
        result = body();
    } catch (...) {
        translate_current_exception();
        add_traceback(dotted, filename);
        throw PyError{};
    }
    if (!result) add_traceback(dotted, filename);
    return result;
}

template <const Signature& S, Body B, const SourceName& F>
PyObject* fast_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guarded(S.dotted, F.file, [&] {
        Args parsed;
        parse_args(S, args, PyVectorcall_NARGS(nargsf), kwnames, parsed);
        return B(parsed);
    });
}

template <const Signature& S, UnaryBody B, const SourceName& F>
PyObject* unary_entry(PyObject*, PyObject* arg) noexcept {
    return guarded(S.dotted, F.file, [&] { return B(arg); });
}

// Make the builtin function object; `self` becomes its __self__ (the module).
Ref make_builtin(PyMethodDef* def, PyObject* self, PyObject* module_name);

template <const Signature& S, Body B, const SourceName& F>
Ref builtin(PyObject* self, PyObject* module_name) {
    static PyMethodDef def{short_name(S.qualname),
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<S, B, F>)),
                           METH_FASTCALL | METH_KEYWORDS, signature_doc(S, false)};
    return make_builtin(&def, self, module_name);
}

template <const Signature& S, UnaryBody B, const SourceName& F>
Ref builtin(PyObject* self, PyObject* module_name) {
    static PyMethodDef def{short_name(S.qualname),
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unary_entry<S, B, F>)), METH_O,
                           signature_doc(S, true)};
    return make_builtin(&def, self, module_name);
}

// Wrap a builtin so that it binds like a Python function when read from a class.
Ref as_method(PyObject* builtin_function);

// Create an ordinary Python class (metaclass `type`) from a namespace dict.
Ref make_class(const char* name, PyObject* bases, PyObject* ns, PyObject* module_name);

}  // namespace frame
