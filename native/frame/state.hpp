// Native state attached to Python objects: a capsule that owns a C++ object.
#pragma once

#include <memory>

#include "ref.hpp"

namespace frame {

template <class T>
Ref make_state(std::unique_ptr<T> state, const char* name) {
    PyObject* capsule = PyCapsule_New(state.get(), name, [](PyObject* cap) {
        delete static_cast<T*>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
    });
    if (!capsule) throw PyError{};
    state.release();
    return Ref::steal(capsule);
}

// The state inside a capsule made by make_state, or a TypeError naming what was expected.
template <class T>
T& state_of(PyObject* capsule, const char* name) {
    void* p = PyCapsule_CheckExact(capsule) ? PyCapsule_GetPointer(capsule, name) : nullptr;
    if (!p) {
        PyErr_Clear();
        raise_format(PyExc_TypeError, "expected native state '%s', got %.200s", name, Py_TYPE(capsule)->tp_name);
    }
    return *static_cast<T*>(p);
}

}  // namespace frame
