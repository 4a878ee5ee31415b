/*
 * Wraps interpreter calls so that a failure becomes a C++ throw with the Python exception left
 * pending, while new references come back owned by a Ref. The raise functions set the exception
 * before throwing PyError; the other helpers pass results through check or check_status, or test
 * them by hand where a failure must be sorted first. SavedError moves the pending exception out of
 * the error indicator and holds it until restore or raise_from sets one again. The calling thread
 * must hold the GIL.
 */
#include "ref.hpp"

#include <cstdarg>

namespace frame {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PyError{};
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    // Has to come before the throw, since unwinding would skip it.
    va_end(vargs);
    throw PyError{};
}

// With nothing pending the three pointers stay null, which the other methods allow for.
// Normalizing makes value_ a real exception instance, which text and raise_from depend on.
SavedError::SavedError() noexcept {
    PyErr_Fetch(&type_, &value_, &traceback_);
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    if (value_ && traceback_) PyException_SetTraceback(value_, traceback_);
}

SavedError::~SavedError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

bool SavedError::matches(PyObject* type) const noexcept {
    return type_ && PyErr_GivenExceptionMatches(type_, type);
}

Ref SavedError::text() const {
    if (!value_) return str("unknown error");
    return check(PyUnicode_FromFormat("%s: %S", Py_TYPE(value_)->tp_name, value_));
}

// Gives all three references away, so the members end up null and the destructor has nothing left
// to release.
void SavedError::restore() noexcept {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
}

void SavedError::raise_from(PyObject* type, PyObject* message) {
    Ref error = check(PyObject_CallOneArg(type, message));
    if (value_) {
        // Both setters steal a reference, so each gets a new one and value_ keeps its own for the
        // destructor.
        PyException_SetContext(error.get(), Py_NewRef(value_));
        PyException_SetCause(error.get(), Py_NewRef(value_));
    }
    PyErr_SetObject(type, error.get());
    throw PyError{};
}

Ref str(std::string_view text) { return check(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()))); }
Ref integer(long long value) { return check(PyLong_FromLongLong(value)); }
Ref floating(double value) { return check(PyFloat_FromDouble(value)); }
Ref attr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }
Ref attr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }
Ref optional_attr(PyObject* obj, const char* name) {
    PyObject* found = PyObject_GetAttrString(obj, name);
    if (found) return Ref::steal(found);
    // Only AttributeError means absent; a ValueError raised inside a property, say, stays pending
    // and is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return {};
}
void set_attr(PyObject* obj, const char* name, PyObject* value) {
    check_status(PyObject_SetAttrString(obj, name, value));
}
Ref import(const char* name) { return check(PyImport_ImportModule(name)); }

Ref import_from(const char* name, const char* what, PyObject* globals, int level) {
    Ref what_str = str(what);
    // A non-empty fromlist makes the import return the module named by the full path rather than
    // its top-level package, and lets a package load `what` as a submodule.
    Ref fromlist = tuple_of({what_str.get()});
    Ref module = check(PyImport_ImportModuleLevel(name, globals, nullptr, fromlist.get(), level));
    PyObject* value = PyObject_GetAttr(module.get(), what_str.get());
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref module_name = attr(module.get(), "__name__");
        raise_format(PyExc_ImportError, "cannot import name '%s' from '%U'", what, module_name.get());
    }
    return check(value);
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(Py_ssize_t(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        // PyTuple_SET_ITEM steals a reference, and the caller keeps its own. Items must not be
        // null.
        Py_INCREF(item);
        PyTuple_SET_ITEM(t.get(), i++, item);
    }
    return t;
}

Ref item(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }

Ref item(PyObject* obj, Py_ssize_t index) {
    Ref key = integer(index);
    return item(obj, key.get());
}

void set_item(PyObject* obj, PyObject* key, PyObject* value) { check_status(PyObject_SetItem(obj, key, value)); }

Py_ssize_t length_of(PyObject* obj) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw PyError{};
    return n;
}

std::pair<Ref, Ref> unpack_pair(PyObject* obj) {
    Ref iterator = check(PyObject_GetIter(obj));
    Ref values[2];
    for (int k = 0; k < 2; ++k) {
        values[k] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[k]) {
            // PyIter_Next returns null both at the end and on failure; only the error indicator
            // tells them apart. At a clean end, k is the number of values already read.
            if (PyErr_Occurred()) throw PyError{};
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw PyError{};
    return {values[0], values[1]};
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
            std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    Ref pos = tuple_of(args);
    Ref kw = check(PyDict_New());
    for (const auto& [name, value] : kwargs) check_status(PyDict_SetItemString(kw.get(), name, value));
    return check(PyObject_Call(callable, pos.get(), kw.get()));
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    Ref method = attr(obj, name);
    Ref pos = tuple_of(args);
    return check(PyObject_Call(method.get(), pos.get(), nullptr));
}

Ref format(const char* text, std::initializer_list<PyObject*> args) {
    Ref template_text = str(text);
    Ref method = attr(template_text.get(), "format");
    Ref argv = tuple_of(args);
    return check(PyObject_Call(method.get(), argv.get(), nullptr));
}

// PyObject_IsTrue gives -1 when `__bool__` or `__len__` raises, so the status check must precede
// the comparison with 0.
bool truthy(PyObject* obj) { return check_status(PyObject_IsTrue(obj)) != 0; }

std::string_view utf8(PyObject* str_obj) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str_obj, &size);
    // Fails for a str that has no UTF-8 form, such as one holding a lone surrogate.
    if (!data) throw PyError{};
    return {data, size_t(size)};
}

PyObject* interned(const char* text) {
    // Callers keep the pointer in a function-local static, so each constant is made once.
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw PyError{};
    return s;
}

}  // namespace frame
