// vantrel.execute.empty: a module with no statements of its own.
//
// Its namespace (the interpreter's built-ins and the standard module
// attributes, nothing else) is the template of the global scope that factor
// source text runs in.
#include "frame/module.hpp"

namespace {

void empty_body(const frame::ModuleContext&) {}

constexpr frame::ModuleSpec spec{"empty", "vantrel.execute.empty", "vantrel/execute/empty.cpp", &empty_body};

}  // namespace

PyMODINIT_FUNC PyInit_empty() { return frame::init_module(spec); }
