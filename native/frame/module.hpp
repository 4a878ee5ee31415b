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
