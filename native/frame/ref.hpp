// Owned references and the one way a pending Python error crosses C++ code.
//
// This header and the rest of native/frame are the only C++ of vantrel that
// speaks to the interpreter directly; the module cores work on plain C++ data.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace frame {

// Thrown when a Python exception is already set; the guard turns it back into
// a NULL return, so the pending exception reaches the caller unchanged.
struct PyError final : std::exception {
    const char* what() const noexcept override { return "Python exception pending"; }
};

// An owned (strong) reference; releases it when it goes out of scope.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Take ownership of a new reference (may be NULL).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Add a reference to a borrowed pointer (may be NULL).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

// The pending exception, taken out of the error indicator so that other calls
// (formatting a message, closing a file) can run; put back by `restore`, or
// replaced by `raise_from`.  Dropped when neither happens.
class SavedError {
public:
    SavedError() noexcept;
    ~SavedError();
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

    // True when the saved exception is an instance of `type` (a class or a tuple of classes).
    bool matches(PyObject* type) const noexcept;
    PyObject* value() const noexcept { return value_; }
    // "TypeName: text" of the saved exception.
    Ref text() const;
    // Put the exception back as the pending one.
    void restore() noexcept;
    // Raise `type(message)` with the saved exception as its __cause__, and unwind.
    [[noreturn]] void raise_from(PyObject* type, PyObject* message);

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Lets other threads run during long native work that touches no Python
// object; the GIL is taken back when the guard goes out of scope.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// Keeps the cyclic garbage collector from running during a long step that
// makes many short-lived objects and no cycles (each collection would walk
// every object of the process); the collector's state is restored on exit.
class WithoutCollector {
public:
    WithoutCollector() : was_enabled_(PyGC_Disable() != 0) {}
    ~WithoutCollector() {
        if (was_enabled_) PyGC_Enable();
    }
    WithoutCollector(const WithoutCollector&) = delete;
    WithoutCollector& operator=(const WithoutCollector&) = delete;

private:
    bool was_enabled_;
};

// A new reference from the C API, or throw when the call failed.
inline Ref check(PyObject* p) {
    if (!p) throw PyError{};
    return Ref::steal(p);
}
// A C API status code: throw when negative (error set).
inline int check_status(int rc) {
    if (rc < 0) throw PyError{};
    return rc;
}

// Set a Python exception and unwind.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Small conveniences for the common calls, all throwing on failure.
Ref str(std::string_view text);
Ref integer(long long value);
Ref floating(double value);
Ref attr(PyObject* obj, const char* name);
Ref attr(PyObject* obj, PyObject* name);
// The attribute, or an empty Ref when the object has none (any other failure throws).
Ref optional_attr(PyObject* obj, const char* name);
void set_attr(PyObject* obj, const char* name, PyObject* value);
Ref import(const char* name);
// `from <name> import <what>` at the given relative level, seen from `globals`.
Ref import_from(const char* name, const char* what, PyObject* globals, int level);
Ref tuple_of(std::initializer_list<PyObject*> items);
// obj[key] / obj[index] / obj[key] = value.
Ref item(PyObject* obj, PyObject* key);
Ref item(PyObject* obj, Py_ssize_t index);
void set_item(PyObject* obj, PyObject* key, PyObject* value);
// len(obj).
Py_ssize_t length_of(PyObject* obj);
// The two values of a 2-item iterable, with the interpreter's unpacking messages.
std::pair<Ref, Ref> unpack_pair(PyObject* obj);

template <class... A>
Ref call(PyObject* callable, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Call with positional arguments and keyword arguments given as (name, value) pairs.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs);

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {});

// `text.format(args...)` with the interpreter's str.format.
Ref format(const char* text, std::initializer_list<PyObject*> args);

// Truth value of an object, as `bool(x)`.
bool truthy(PyObject* obj);
// UTF-8 view of a str object (valid while the object lives).
std::string_view utf8(PyObject* str_obj);

// An interned str constant, created once per process and kept alive.
PyObject* interned(const char* text);

}  // namespace frame
