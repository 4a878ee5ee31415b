// numpy helpers: creating arrays, reading their memory, marking views read-only.
//
// Every translation unit that uses the numpy C API includes this header; the
// API table itself lives in array.cpp (one table per extension module, since
// each module links its own copy of the frame).
#pragma once

#include "ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL vantrel_ARRAY_API
#ifndef VANTREL_ARRAY_IMPL
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <span>

namespace frame {

// Load numpy's C API; every module that uses arrays calls this in its body.
void ensure_numpy();

// A new one-dimensional array of `n` elements of the given numpy type (uninitialised).
Ref new_array(int typenum, npy_intp n);
// A new two-dimensional C-ordered array.
Ref new_array_2d(int typenum, npy_intp rows, npy_intp cols);

// A C-contiguous, aligned array of the given type made from any array-like
// (the object itself when it already fits; otherwise a converted copy).
Ref as_array(PyObject* obj, int typenum, int min_dims = 0, int max_dims = 0);

// Clear the writeable flag: results that share memory with an owner must not
// be written through.
void make_readonly(PyObject* array);

// A read-only one-dimensional view of `n` elements `stride` bytes apart,
// starting at `data`, which `owner` keeps alive.
Ref readonly_view(PyObject* owner, const char* data, int typenum, npy_intp n, npy_intp stride);

inline PyArrayObject* arr(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

template <class T>
T* data(PyObject* array) {
    return static_cast<T*>(PyArray_DATA(arr(array)));
}
inline npy_intp length(PyObject* array) { return PyArray_SIZE(arr(array)); }

template <class T>
std::span<T> span_of(PyObject* array) {
    return {data<T>(array), size_t(length(array))};
}

}  // namespace frame
