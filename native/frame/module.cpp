/*
 * Carries a native module through Python's two-step import. init_module keeps one record per
 * ModuleSpec and hands its definition to the interpreter, which then calls create_step for the
 * module object and execute_step to fill it by running the spec's body. The record remembers the
 * module once execution starts, so a repeated import gets the same object back instead of a second
 * initialisation. Execution also sets the shared namespace pointer that global and builtin_name
 * read, so those lookups raise NameError before the body starts or after it fails.
 */
#include "module.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#ifndef VANTREL_COMPILE_VERSION_MAJOR
// A build may set the version itself; otherwise it is that of the Python headers compiled against.
#define VANTREL_COMPILE_VERSION_MAJOR PY_MAJOR_VERSION
#define VANTREL_COMPILE_VERSION_MINOR PY_MINOR_VERSION
#endif

namespace frame {
namespace {

// One record per module; the module definition is its first member so the
// create step, which receives only the definition, can find the record.
struct ModuleRecord {
    PyModuleDef def;
    // The definition points into this array, so it has to live as long as the record.
    PyModuleDef_Slot slots[3];
    const ModuleSpec* spec;
    PyObject* remembered;        // the initialising/initialised module object (owned)
    // Stays -1 until the first create call.
    int64_t first_interpreter;   // id of the interpreter that made the first create call
    std::string reinit_message;
    std::string init_name;       // "init vantrel.execute.empty"
};

// The namespace of this library's module, once its body has started; the
// module object is remembered (kept alive) from then on.
PyObject* g_module_ns = nullptr;

ModuleRecord* record_of(PyModuleDef* def) { return reinterpret_cast<ModuleRecord*>(def); }

// Copy one attribute of the import spec into the module namespace.
int copy_spec_attr(PyObject* spec, PyObject* ns, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        // A spec without the attribute just leaves the key unset; any other error aborts the
        // import.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int rc = 0;
    // With allow_none false, a None value sets nothing. That matters for __path__, whose mere
    // presence would mark a plain module as a package.
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(ns, to, value);
    Py_DECREF(value);
    return rc;
}

PyObject* create_step(PyObject* import_spec, PyModuleDef* def) {
    ModuleRecord* rec = record_of(def);
    int64_t current = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (rec->first_interpreter == -1) {
        rec->first_interpreter = current;
    } else if (rec->first_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // The import system expects a reference of its own, hence the increment. execute_step then
    // recognises the object and returns without running the body again.
    if (rec->remembered) {
        Py_INCREF(rec->remembered);
        return rec->remembered;
    }
    PyObject* name = PyObject_GetAttrString(import_spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module);
    if (copy_spec_attr(import_spec, ns, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(import_spec, ns, "origin", "__file__", true) < 0 ||
        copy_spec_attr(import_spec, ns, "parent", "__package__", true) < 0 ||
        copy_spec_attr(import_spec, ns, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Compares major and minor only, so a different patch release passes silently. A mismatch is a
// warning, and the result is -1 only when warnings are turned into errors, which makes
// execute_step fail the import.
int version_check(const ModuleSpec& spec) {
    Version compiled = compile_time_version();
    Version running = parse_version(Py_GetVersion());
    if (compiled.major == running.major && compiled.minor == running.minor) return 0;
    char compiled_text[32], running_text[32], message[256];
    std::snprintf(compiled_text, sizeof compiled_text, "%d.%d", compiled.major, compiled.minor);
    std::snprintf(running_text, sizeof running_text, "%d.%d", running.major, running.minor);
    std::snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled_text, spec.dotted_name, running_text);
    return PyErr_WarnEx(nullptr, message, 1);
}

int execute_step(PyObject* module) {
    ModuleRecord* rec = record_of(PyModule_GetDef(module));
    // A different object can arrive here when two modules were created before either was executed;
    // only the first to start may initialise.
    if (rec->remembered) {
        if (rec->remembered == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, rec->reinit_message.c_str());
        return -1;
    }
    if (version_check(*rec->spec) < 0) return -1;

    // Remembered before the body runs, so an import of this module from within its own body gets
    // the partly filled object rather than starting over.
    Py_INCREF(module);
    rec->remembered = module;
    try {
        PyObject* ns = PyModule_GetDict(module);
        PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
        if (!builtins) throw PyError{};
        check_status(PyDict_SetItemString(ns, "__builtins__", builtins));

        PyObject* modules = PyImport_GetModuleDict();  // borrowed
        Ref dotted = str(rec->spec->dotted_name);
        // A null result means either a missing key or an error, so the pending exception tells
        // them apart. An entry already present is left as it is.
        if (!PyDict_GetItemWithError(modules, dotted.get())) {
            if (PyErr_Occurred()) throw PyError{};
            check_status(PyDict_SetItem(modules, dotted.get(), module));
        }

        // Set ahead of the body, because functions the body calls may already look names up
        // through global.
        g_module_ns = ns;
        ModuleContext context{module, ns, dotted.get(), rec->spec->source};
        rec->spec->body(context);

        Ref test_dict = check(PyDict_New());
        check_status(PyDict_SetItemString(ns, "__test__", test_dict.get()));
        return 0;
    } catch (...) {
        translate_current_exception();
    }
    if (PyErr_Occurred()) {
        // add_traceback keeps the name pointer in its frame cache for the life of the process;
        // init_name qualifies because records are never freed.
        add_traceback(rec->init_name.c_str(), rec->spec->source);
    } else {
        PyErr_SetString(PyExc_ImportError, rec->init_name.c_str());
    }
    // Undo the remembered state so that a later attempt creates a fresh module and runs the body
    // again, instead of being handed the half-filled one.
    g_module_ns = nullptr;
    Py_CLEAR(rec->remembered);
    return -1;
}

}  // namespace

void ModuleContext::bind(const char* key, PyObject* value) const { check_status(PyDict_SetItemString(ns, key, value)); }

Ref ModuleContext::lookup(const char* key) const {
    PyObject* value = PyDict_GetItemString(ns, key);
    if (!value) raise_format(PyExc_NameError, "name '%s' is not defined", key);
    return Ref::borrow(value);
}

// The result is borrowed, and null while no body has started.
PyObject* globals() { return g_module_ns; }

Ref global(const char* name) {
    PyObject* value = g_module_ns ? PyDict_GetItemString(g_module_ns, name) : nullptr;
    if (!value) raise_format(PyExc_NameError, "name '%s' is not defined", name);
    return Ref::borrow(value);
}

Ref builtin_name(const char* name) {
    Ref builtins = global("__builtins__");
    // execute_step stores the builtins module, but the name may also be bound to a plain dict,
    // which needs a key lookup instead of an attribute lookup.
    if (PyDict_Check(builtins.get())) {
        PyObject* value = PyDict_GetItemString(builtins.get(), name);
        if (!value) raise_format(PyExc_NameError, "name '%s' is not defined", name);
        return Ref::borrow(value);
    }
    return attr(builtins.get(), name);
}

// Reads the two leading numbers and ignores the rest: "3.10.4 (main)" gives major 3 and minor 10,
// since the second strtol stops at the next dot.
Version parse_version(const char* text) {
    Version v;
    char* end = nullptr;
    v.major = int(std::strtol(text, &end, 10));
    if (end && *end == '.') v.minor = int(std::strtol(end + 1, nullptr, 10));
    return v;
}

Version compile_time_version() { return {VANTREL_COMPILE_VERSION_MAJOR, VANTREL_COMPILE_VERSION_MINOR}; }

// Records are keyed by the spec's address and keep a pointer to it, so a spec must outlive every
// import and stay at one address.
PyObject* init_module(const ModuleSpec& spec) {
    // The entry may be called again (a re-import of the file); the record, and
    // with it the initialisation state, lives for the whole process.
    static std::unordered_map<const ModuleSpec*, ModuleRecord*> records;
    if (auto found = records.find(&spec); found != records.end()) return PyModuleDef_Init(&found->second->def);
    // Never deleted, because the interpreter goes on using the definition and slots inside it.
    auto* rec = new ModuleRecord{};
    records.emplace(&spec, rec);
    rec->spec = &spec;
    rec->remembered = nullptr;
    rec->first_interpreter = -1;
    rec->reinit_message =
        std::string("Module '") + spec.short_name + "' has already been imported. Re-initialisation is not supported.";
    rec->init_name = std::string("init ") + spec.dotted_name;
    rec->slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create_step)};
    rec->slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&execute_step)};
    rec->slots[2] = {0, nullptr};
    // The size of 0 is needed: an import through slots rejects a negative module state size.
    rec->def = PyModuleDef{PyModuleDef_HEAD_INIT, spec.short_name, nullptr, 0, nullptr, rec->slots,
                           nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&rec->def);
}

}  // namespace frame
