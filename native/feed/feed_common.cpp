#include "feed_common.hpp"

#include <limits>

namespace feed {

PyObject* g_ns = nullptr;

namespace {
PyObject* g_empty_array = nullptr;  // owned for the life of the process
}

Ref global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_ns, name);
    if (!value) frame::raise_format(PyExc_NameError, "name '%s' is not defined", name);
    return Ref::borrow(value);
}

Ref builtin_name(const char* name) {
    Ref builtins = global("__builtins__");
    if (PyDict_Check(builtins.get())) {
        PyObject* value = PyDict_GetItemString(builtins.get(), name);
        if (!value) frame::raise_format(PyExc_NameError, "name '%s' is not defined", name);
        return Ref::borrow(value);
    }
    return frame::attr(builtins.get(), name);
}

int64_t window_length(PyObject* length, const char* name) {
    Ref index = frame::check(PyNumber_Index(length));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw frame::PyError{};
    if (overflow < 0 || (!overflow && value < 0)) {
        frame::raise_format(PyExc_ValueError, "%s must not be negative, got %R", name, index.get());
    }
    // No table holds 2**62 rows: clipping keeps every later sum free of overflow.
    constexpr long long cap = std::numeric_limits<long long>::max() / 4;
    if (overflow > 0 || value > cap) return cap;
    return value;
}

void require_identifier(PyObject* order_book_id) {
    if (!PyUnicode_Check(order_book_id)) {
        frame::raise_format(PyExc_TypeError, "order_book_id must be a str, not %.200s", Py_TYPE(order_book_id)->tp_name);
    }
}

Ref readonly_view(PyObject* owner, const char* data, int typenum, npy_intp n, npy_intp stride) {
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    if (!descr) throw frame::PyError{};
    npy_intp dims[1] = {n};
    npy_intp strides[1] = {stride};
    // flags 0: not writeable; numpy works out alignment and contiguity itself.
    Ref view = frame::check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, const_cast<char*>(data), 0,
                                                 nullptr));
    Py_INCREF(owner);
    frame::check_status(PyArray_SetBaseObject(frame::arr(view.get()), owner));
    return view;
}

PyObject* empty_array() { return g_empty_array; }
void set_empty_array(Ref array) { g_empty_array = array.release(); }

Ref format_message(const char* template_text, std::initializer_list<PyObject*> args) {
    Ref text = frame::str(template_text);
    Ref format = frame::attr(text.get(), "format");
    Ref argv = frame::tuple_of(args);
    return frame::check(PyObject_Call(format.get(), argv.get(), nullptr));
}

void raise_unavailable(PyObject* message) {
    Ref cls = global("VantrelDataUnavailable");
    PyErr_SetObject(cls.get(), message);
    throw frame::PyError{};
}

void print_line(std::initializer_list<PyObject*> values) {
    Ref print = builtin_name("print");
    Ref argv = frame::tuple_of(values);
    Ref done = frame::check(PyObject_Call(print.get(), argv.get(), nullptr));
}

}  // namespace feed
