/*
 * Thin wrappers over numpy's C API that turn its failures into thrown errors. The macro must
 * precede the include, or array.hpp would define NO_IMPORT_ARRAY and leave the API table without a
 * definition.
 */
#define VANTREL_ARRAY_IMPL
#include "array.hpp"

namespace frame {

void ensure_numpy() {
    // A filled table means an earlier call succeeded, so repeated calls cost one test.
    if (PyArray_API) return;
    if (PyArray_ImportNumPyAPI() < 0) throw PyError{};
}

Ref new_array(int typenum, npy_intp n) {
    npy_intp dims[1] = {n};
    return check(PyArray_SimpleNew(1, dims, typenum));
}

Ref new_array_2d(int typenum, npy_intp rows, npy_intp cols) {
    npy_intp dims[2] = {rows, cols};
    return check(PyArray_SimpleNew(2, dims, typenum));
}

Ref as_array(PyObject* obj, int typenum, int min_dims, int max_dims) {
    return check(PyArray_FROMANY(obj, typenum, min_dims, max_dims, NPY_ARRAY_CARRAY_RO));
}

Ref readonly_view(PyObject* owner, const char* data, int typenum, npy_intp n, npy_intp stride) {
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);
    if (!descr) throw PyError{};
    npy_intp dims[1] = {n};
    npy_intp strides[1] = {stride};
    // flags 0: not writeable; numpy works out alignment and contiguity itself.
    Ref view = check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, const_cast<char*>(data), 0, nullptr));
    // The view copies no data, so it must hold a reference to the owner of the memory; the
    // reference taken here is the one handed over below.
    Ref base = Ref::borrow(owner);
    check_status(PyArray_SetBaseObject(arr(view.get()), base.release()));  // steals the reference
    return view;
}

void make_readonly(PyObject* array) { PyArray_CLEARFLAGS(arr(array), NPY_ARRAY_WRITEABLE); }

}  // namespace frame
