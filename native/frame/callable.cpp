#include "callable.hpp"

#include <frameobject.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace frame {
namespace {

std::string quoted_list(const std::array<const char*, max_params>& names, const int* idx, int count) {
    // The interpreter's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string out;
    for (int k = 0; k < count; ++k) {
        if (k > 0) out += (count == 2) ? " and " : (k == count - 1 ? ", and " : ", ");
        out += "'";
        out += names[size_t(idx[k])];
        out += "'";
    }
    return out;
}

[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given) {
    std::string msg = std::string(sig.qualname) + "() takes ";
    if (sig.required == sig.nparams) {
        msg += std::to_string(sig.nparams) + (sig.nparams == 1 ? " positional argument" : " positional arguments");
    } else {
        msg += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.nparams) + " positional arguments";
    }
    msg += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    raise(PyExc_TypeError, msg);
}

}  // namespace

void parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
    if (nargs > sig.nparams) too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out.v[size_t(i)] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int slot = -1;
            for (int p = 0; p < sig.nparams; ++p) {
                if (PyUnicode_CompareWithASCIIString(key, sig.params[size_t(p)]) == 0) {
                    slot = p;
                    break;
                }
            }
            if (slot < 0) {
                raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.qualname, key);
            }
            if (out.v[size_t(slot)]) {
                raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.qualname,
                             sig.params[size_t(slot)]);
            }
            out.v[size_t(slot)] = args[nargs + k];
        }
    }
    int missing[max_params];
    int nmissing = 0;
    for (int p = 0; p < sig.required; ++p)
        if (!out.v[size_t(p)]) missing[nmissing++] = p;
    if (nmissing) {
        std::string msg = std::string(sig.qualname) + "() missing " + std::to_string(nmissing) + " required positional " +
                          (nmissing == 1 ? "argument: " : "arguments: ") + quoted_list(sig.params, missing, nmissing);
        raise(PyExc_TypeError, msg);
    }
}

namespace {

// The frames of traceback entries, by the address of their function name
// (the names are static strings).  An entry's frame never runs code, so one
// frame serves every traceback that shows the entry: made once, kept for the
// process, guarded by the GIL.  (A traceback entry then costs one small
// object, as the entry of a Python function does.)
struct EntryFrame {
    const char* funcname;
    const char* filename;
    PyFrameObject* frame;
};
std::vector<EntryFrame>& entry_frames() {
    static auto* frames = new std::vector<EntryFrame>();
    return *frames;
}

PyFrameObject* entry_frame(const char* funcname, const char* filename) {
    for (const EntryFrame& known : entry_frames())
        if (known.funcname == funcname && known.filename == filename) return known.frame;
    static PyObject* globals = PyDict_New();  // frames need a globals dict; an empty one is enough
    if (!globals) return nullptr;
    PyCodeObject* code = PyCode_NewEmpty(filename, funcname, 0);
    if (!code) return nullptr;
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);  // the frame holds it
    if (frame) entry_frames().push_back({funcname, filename, frame});
    return frame;
}

}  // namespace

void add_traceback(const char* funcname, const char* filename) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyFrameObject* frame = entry_frame(funcname, filename);
    if (!frame) PyErr_Clear();  // no entry rather than a different exception
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
}

void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const PyError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native call failed without an exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown native failure");
    }
}

const char* short_name(const char* qualname) {
    const char* dot = std::strrchr(qualname, '.');
    return dot ? dot + 1 : qualname;
}

const char* signature_doc(const Signature& sig, bool unary) {
    // Built once per function at registration and kept for the life of the
    // process, in a list the process holds (so a leak checker sees it in use).
    static auto* docs = new std::vector<std::unique_ptr<std::string>>();
    auto* text = docs->emplace_back(std::make_unique<std::string>(short_name(sig.qualname))).get();
    *text += "(";
    for (int p = 0; p < sig.nparams; ++p) {
        if (p) *text += ", ";
        *text += sig.params[size_t(p)];
        if (p >= sig.required && sig.defaults[size_t(p)]) *text += std::string("=") + sig.defaults[size_t(p)];
    }
    if (unary) *text += ", /";
    *text += ")\n--\n\n";
    if (sig.doc) *text += sig.doc;
    return text->c_str();
}

Ref make_builtin(PyMethodDef* def, PyObject* self, PyObject* module_name) {
    return check(PyCFunction_NewEx(def, self, module_name));
}

Ref as_method(PyObject* builtin_function) { return check(PyInstanceMethod_New(builtin_function)); }

Ref make_class(const char* name, PyObject* bases, PyObject* ns, PyObject* module_name) {
    check_status(PyDict_SetItemString(ns, "__module__", module_name));
    Ref qualname = str(name);
    if (!PyDict_GetItemString(ns, "__qualname__")) check_status(PyDict_SetItemString(ns, "__qualname__", qualname.get()));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), qualname.get(), bases, ns);
}

}  // namespace frame
