// A module that exercises the frame: argument parsing, the guard, traceback
// entries, methods of plain classes and array creation.  Tests only.
#include "frame/array.hpp"
#include "frame/module.hpp"

#include <stdexcept>

#ifndef VANTREL_PROBE_NAME
// A build may define another name. The module name, its dotted name and the init symbol follow it,
// while the qualified names in the signatures stay fixed.
#define VANTREL_PROBE_NAME _frame_probe
#endif
// The extra level lets the argument expand before # applies; PROBE_STR2(VANTREL_PROBE_NAME) alone
// would give "VANTREL_PROBE_NAME", not "_frame_probe". PROBE_CAT needs two levels for the same
// reason.
#define PROBE_STR2(x) #x
#define PROBE_STR(x) PROBE_STR2(x)
#define PROBE_CAT2(a, b) a##b
#define PROBE_CAT(a, b) PROBE_CAT2(a, b)

namespace {

using frame::Args;
using frame::Ref;

constexpr frame::SourceName source{"vantrel/_frame_probe.cpp"};

// f(a, b, c=None): echoes its arguments as a tuple, missing ones as None.
Ref three(const Args& a) {
    // An omitted c arrives as a null pointer, so three(1, 2) gives (1, 2, None).
    return frame::tuple_of({a[0], a[1], a[2] ? a[2] : Py_None});
}
constexpr frame::Signature three_sig{"vantrel._frame_probe.three", "three", {"a", "b", "c"}, 3, 2, "Echo.", {nullptr, nullptr, "None"}};

Ref one(PyObject* x) { return Ref::borrow(x); }
constexpr frame::Signature one_sig{"vantrel._frame_probe.one", "one", {"x"}, 1, 1};

// Raise from C++ in several ways so the guard's translation can be checked.
Ref fail(PyObject* kind) {
    // A kind that matches none of the names below throws nothing and returns None.
    auto k = frame::utf8(kind);
    if (k == "python") frame::raise(PyExc_ValueError, "raised as Python");
    if (k == "range") throw std::out_of_range("out of range in C++");
    if (k == "runtime") throw std::runtime_error("plain C++ failure");
    if (k == "alloc") throw std::bad_alloc();
    return Ref::borrow(Py_None);
}
constexpr frame::Signature fail_sig{"vantrel._frame_probe.fail", "fail", {"kind"}, 1, 1};

// A float64 array of n elements, all equal to `value`.
Ref filled(const Args& a) {
    npy_intp n = PyLong_AsSsize_t(a[0]);
    // -1 is both the error result and a legal conversion, so the pending exception decides. An n
    // of -1 passes here and gets the ValueError below; a string stops here with Python's own
    // error.
    if (n == -1 && PyErr_Occurred()) throw frame::PyError{};
    if (n < 0) frame::raise(PyExc_ValueError, "n must not be negative");
    double value = PyFloat_AsDouble(a[1]);
    if (value == -1.0 && PyErr_Occurred()) throw frame::PyError{};
    Ref out = frame::new_array(NPY_FLOAT64, n);
    for (double& x : frame::span_of<double>(out.get())) x = value;
    return out;
}
constexpr frame::Signature filled_sig{"vantrel._frame_probe.filled", "filled", {"n", "value"}, 2, 2};

// Methods of the plain class `Counter`.
Ref counter_init(const Args& a) {
    // The start value is stored unconverted, so an unsuitable type shows up only when add() runs.
    frame::set_attr(a[0], "_count", a[1]);
    return Ref::borrow(Py_None);
}
constexpr frame::Signature counter_init_sig{"vantrel._frame_probe.Counter.__init__", "Counter.__init__", {"self", "start"}, 2, 2};

Ref counter_add(const Args& a) {
    Ref count = frame::attr(a[0], "_count");
    // Python's own addition is used, so integers don't overflow. With _count at 5, add(2) stores 7
    // and returns that same object.
    Ref total = frame::check(PyNumber_Add(count.get(), a[1]));
    frame::set_attr(a[0], "_count", total.get());
    return total;
}
constexpr frame::Signature counter_add_sig{"vantrel._frame_probe.Counter.add", "Counter.add", {"self", "amount"}, 2, 2};

Ref counter_value(PyObject* self) { return frame::attr(self, "_count"); }
constexpr frame::Signature counter_value_sig{"vantrel._frame_probe.Counter.value", "Counter.value", {"self"}, 1, 1};

void probe_body(const frame::ModuleContext& m) {
#ifdef VANTREL_PROBE_BROKEN
    Ref sys = frame::import("sys");
    PyObject* flag = PyObject_GetAttrString(sys.get(), "_vantrel_probe_fail");
    // A missing attribute means "don't fail", so its AttributeError must not stay pending while
    // the import continues.
    if (!flag) PyErr_Clear();
    bool should_fail = flag && PyObject_IsTrue(flag) == 1;
    // The reference is released before the raise, which leaves the function; flag may be null
    // here.
    Py_XDECREF(flag);
    if (should_fail) frame::raise(PyExc_LookupError, "probe body failed on purpose");
#endif
    frame::ensure_numpy();
    m.def<three_sig, &three, source>();
    m.def<one_sig, &one, source>();
    m.def<fail_sig, &fail, source>();
    m.def<filled_sig, &filled, source>();

    Ref ns = frame::check(PyDict_New());
    Ref init = frame::builtin<counter_init_sig, &counter_init, source>(m.module, m.name);
    Ref add = frame::builtin<counter_add_sig, &counter_add, source>(m.module, m.name);
    Ref value = frame::builtin<counter_value_sig, &counter_value, source>(m.module, m.name);
    // A builtin function doesn't bind self when looked up on an instance, hence the wrapper. The
    // dict takes its own reference, so the temporary may die after this statement.
    frame::check_status(PyDict_SetItemString(ns.get(), "__init__", frame::as_method(init.get()).get()));
    frame::check_status(PyDict_SetItemString(ns.get(), "add", frame::as_method(add.get()).get()));
    frame::check_status(PyDict_SetItemString(ns.get(), "value", frame::as_method(value.get()).get()));
    Ref bases = frame::tuple_of({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    Ref cls = frame::make_class("Counter", bases.get(), ns.get(), m.name);
    m.bind("Counter", cls.get());
}

constexpr frame::ModuleSpec spec{PROBE_STR(VANTREL_PROBE_NAME), "vantrel." PROBE_STR(VANTREL_PROBE_NAME),
                                 "vantrel/_frame_probe.cpp", &probe_body};

}  // namespace

// Expands to PyInit__frame_probe by default; the import system looks this symbol up by the
// module's name.
PyMODINIT_FUNC PROBE_CAT(PyInit_, VANTREL_PROBE_NAME)() { return frame::init_module(spec); }
