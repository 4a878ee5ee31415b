// The binding helpers that the modules built on the factor analysis share
// (vantrel.analysis.analysis and vantrel.analysis.membership): pandas checks,
// float arrays of pandas objects, argument reading.  Item access and
// unpacking are the frame's (frame/ref.hpp).
#include <string>

#include "binding.hpp"

namespace analysis::binding {

bool is_pandas(PyObject* obj, const char* name) {
    Ref pd = global("pd");
    Ref cls = frame::attr(pd.get(), name);
    return frame::check_status(PyObject_IsInstance(obj, cls.get())) != 0;
}

void raise_user(PyObject* message) {
    Ref cls = global("VantrelUserException");
    PyErr_SetObject(cls.get(), message);
    throw frame::PyError{};
}

void raise_user(const std::string& message) {
    Ref text = frame::str(message);
    raise_user(text.get());
}

Ref float_values(PyObject* obj) {
    // A numpy float64 Series already holds what is asked (its NaN stay NaN):
    // its values are taken as they are, without pandas' scan for missing values.
    if (is_pandas(obj, "Series")) {
        Ref series_dtype = frame::attr(obj, "dtype");
        if (PyArray_DescrCheck(series_dtype.get()) &&
            reinterpret_cast<PyArray_Descr*>(series_dtype.get())->type_num == NPY_DOUBLE) {
            Ref values = frame::call_method(obj, "to_numpy");
            return frame::as_array(values.get(), NPY_FLOAT64);
        }
    }
    Ref dtype = frame::str("float64");
    Ref missing = frame::floating(nan);
    Ref to_numpy = frame::attr(obj, "to_numpy");
    Ref values = frame::call_kw(to_numpy.get(), {}, {{"dtype", dtype.get()}, {"na_value", missing.get()}});
    return frame::as_array(values.get(), NPY_FLOAT64);
}

Ref float_array(const std::vector<double>& values) {
    Ref array = frame::new_array(NPY_FLOAT64, npy_intp(values.size()));
    std::copy(values.begin(), values.end(), frame::data<double>(array.get()));
    return array;
}

Ref float_table(PyObject* table) {
    // A table of float64 columns hands out its block as it is (often in column
    // order): no copy, and no scan for missing values, which are NaN already.
    Ref values = frame::call_method(table, "to_numpy");
    if (PyArray_Check(values.get())) {
        auto* a = frame::arr(values.get());
        if (PyArray_TYPE(a) == NPY_DOUBLE && PyArray_NDIM(a) == 2 && PyArray_ISALIGNED(a) && PyArray_ISNOTSWAPPED(a))
            return values;
    }
    Ref dtype = frame::str("float64");
    Ref missing = frame::floating(nan);
    Ref to_numpy = frame::attr(table, "to_numpy");
    values = frame::call_kw(to_numpy.get(), {}, {{"dtype", dtype.get()}, {"na_value", missing.get()}});
    return frame::as_array(values.get(), NPY_FLOAT64, 2, 2);
}

StridedTable strided_table(PyObject* array) {
    auto* a = frame::arr(array);
    StridedTable t;
    t.base = frame::data<double>(array);
    t.rows = size_t(PyArray_DIM(a, 0));
    t.cols = size_t(PyArray_DIM(a, 1));
    t.row_step = PyArray_STRIDE(a, 0) / npy_intp(sizeof(double));
    t.col_step = PyArray_STRIDE(a, 1) / npy_intp(sizeof(double));
    return t;
}


Py_ssize_t integer_argument(PyObject* value, const char* name) {
    if (PyBool_Check(value) || !PyIndex_Check(value)) {
        frame::raise_format(PyExc_TypeError, "%s must be an integer, got %.200s", name, Py_TYPE(value)->tp_name);
    }
    Ref number = frame::check(PyNumber_Index(value));
    Py_ssize_t n = PyLong_AsSsize_t(number.get());
    if (n == -1 && PyErr_Occurred()) throw frame::PyError{};
    return n;
}

bool uses_styles(PyObject* method) {
    Ref reads = frame::import_from("methods", "uses_styles", frame::globals(), 1);
    return frame::truthy(frame::call(reads.get(), method).get());
}

}  // namespace analysis::binding
