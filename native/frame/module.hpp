// The module frame: multi-phase creation and execution shared by every
// extension module of vantrel.
//
// A module is initialised once per process and only in the interpreter that
// first created it.  Its body (the module's own statements) runs inside the
// execute step; when the body fails, the traceback gains an "init <dotted
// name>" entry and the module counts as not initialised again.
#pragma once

#include "callable.hpp"

namespace frame {

// What a module body works with: its object, namespace and names.
struct ModuleContext {
    PyObject* module;     // the module object (borrowed)
    PyObject* ns;         // its namespace dictionary (borrowed)
    PyObject* name;       // its full dotted name, a str (borrowed)
    const char* source;   // source file name for traceback entries

    // Bind `name` in the namespace.
    void bind(const char* key, PyObject* value) const;
    // Read a name of the namespace (KeyError-free: NameError when missing).
    Ref lookup(const char* key) const;
    // Define a module-level function.
    template <const Signature& S, auto B, const SourceName& F>
    void def() const {
        Ref fn = builtin<S, B, F>(module, name);
        bind(short_name(S.qualname), fn.get());
    }
};

using ModuleBody = void (*)(const ModuleContext&);

// A name of the module's namespace, read at call time so callers and tests can
// substitute it (NameError when missing).  Each extension module links its own
// copy of the frame, so "the module" is the one module of this shared library.
Ref global(const char* name);
// The namespace itself (borrowed; nullptr before the module body runs).
PyObject* globals();
// A name of the built-ins the module sees through its `__builtins__`.
Ref builtin_name(const char* name);

// Add the native method built from `S` and `B` to a class namespace.
template <const Signature& S, auto B, const SourceName& F>
void add_method(PyObject* class_ns, const ModuleContext& m) {
    Ref fn = builtin<S, B, F>(m.module, m.name);
    Ref method = as_method(fn.get());
    check_status(PyDict_SetItemString(class_ns, short_name(S.qualname), method.get()));
}

struct ModuleSpec {
    const char* short_name;   // "empty"
    const char* dotted_name;  // "vantrel.execute.empty"
    const char* source;       // file name shown in traceback entries
    ModuleBody body;
};

// The PyInit_<name> entry: hands the interpreter the multi-phase definition.
PyObject* init_module(const ModuleSpec& spec);

// Version checks, exposed for the frame's tests: major.minor parsed from an
// interpreter version string ("3.12.1 (main, ...)" gives {3, 12}).
struct Version {
    int major = 0;
    int minor = 0;
};
Version parse_version(const char* text);
// The version the module was compiled for.
Version compile_time_version();

}  // namespace frame
