/*
 * Turns bad arguments and failed C API calls into Python exceptions for the rest of the module.
 * Most helpers here return a checked value or unwind with frame::PyError while the Python error is
 * pending; set_unavailable only sets the error and returns. The shared empty array sits in one
 * global pointer, so set_empty_array has to run before empty_array gives anything but null.
 */
#include "feed_common.hpp"

#include <limits>

namespace feed {

namespace {
PyObject* g_empty_array = nullptr;  // owned for the life of the process
}

int64_t window_length(PyObject* length, const char* name) {
    Ref index = frame::check(PyNumber_Index(length));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // A real -1 and an overflow also give -1, but neither sets an error; both go on to the tests
    // below.
    if (value == -1 && PyErr_Occurred()) throw frame::PyError{};
    if (overflow < 0 || (!overflow && value < 0)) {
        frame::raise_format(PyExc_ValueError, "%s must not be negative, got %R", name, index.get());
    }
    // No table holds 2**62 rows: clipping keeps every later sum free of overflow.
    constexpr long long cap = std::numeric_limits<long long>::max() / 4;
    // The cap is 2**61 - 1, so a length of 2**61 and one too large for 64 bits both come back as
    // that.
    if (overflow > 0 || value > cap) return cap;
    return value;
}

void require_identifier(PyObject* order_book_id) {
    if (!PyUnicode_Check(order_book_id)) {
        frame::raise_format(PyExc_TypeError, "order_book_id must be a str, not %.200s", Py_TYPE(order_book_id)->tp_name);
    }
}

PyObject* empty_array() { return g_empty_array; }
// The global takes over the reference, so empty_array hands out a borrowed pointer.
void set_empty_array(Ref array) { g_empty_array = array.release(); }

void set_unavailable(PyObject* message) {
    static PyObject* name = frame::interned("VantrelDataUnavailable");
    PyObject* cls = PyDict_GetItemWithError(frame::globals(), name);
    if (!cls) {
        // A null without a pending error means the name is absent; a lookup that failed keeps its
        // own error.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'VantrelDataUnavailable' is not defined");
        return;
    }
    PyErr_SetObject(cls, message);
}

void raise_unavailable(PyObject* message) {
    set_unavailable(message);
    throw frame::PyError{};
}

void refuse_damaged_read(PyObject* path) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_KeyError)) throw frame::PyError{};
    frame::SavedError failure;
    if (failure.matches(PyExc_OSError)) {
        Ref filename = Ref::steal(PyObject_GetAttrString(failure.value(), "filename"));
        // A failed attribute lookup counts as having no file name, and its error must not stay
        // pending during the calls below.
        if (!filename) PyErr_Clear();
        if (filename && filename.get() != Py_None) {
            failure.restore();
            throw frame::PyError{};
        }
    }
    Ref cause = failure.text();
    Ref message = format_message("{} cannot be read ({}): the bundle file is damaged or incomplete", {path, cause.get()});
    failure.raise_from(PyExc_ValueError, message.get());
}

void print_line(std::initializer_list<PyObject*> values) {
    Ref print = builtin_name("print");
    Ref argv = frame::tuple_of(values);
    Ref done = frame::check(PyObject_Call(print.get(), argv.get(), nullptr));
}

}  // namespace feed
