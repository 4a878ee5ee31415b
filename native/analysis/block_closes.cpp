// The question behind exact block returns: the data source's adjusted closes
// at the ends of each block of `interval` trading days (block_closes), and
// whether factor_analysis may ask it (load_returns_is_own).  Shared by the two
// modules built on the pipeline.
#include "binding.hpp"

namespace analysis::binding {

namespace {

PyObject* own_load_returns = nullptr;  // held for the life of the process, as the module is

}  // namespace

// The blocks of `step` trading days that `dates` (a DatetimeIndex) cuts into,
// or a ValueError in pandas' words when the count is not a multiple of it.
Py_ssize_t block_count(Py_ssize_t rows, Py_ssize_t step, const char* what) {
    if (rows == 0 || rows % step) {
        frame::raise_format(PyExc_ValueError,
                            "Length mismatch: the %s hold %zd rows, not a positive multiple of the interval of %zd "
                            "trading days",
                            what, rows, step);
    }
    return rows / step;
}

Py_ssize_t interval_steps(PyObject* interval) {
    Py_ssize_t step = integer_argument(interval, "interval");
    if (step < 1) {
        Ref message = format("interval must be a positive number of trading days, got {!r}", {interval});
        PyErr_SetObject(PyExc_ValueError, message.get());
        throw frame::PyError{};
    }
    return step;
}

void remember_own_load_returns(PyObject* load_returns) {
    Py_INCREF(load_returns);
    own_load_returns = load_returns;
}

bool load_returns_is_own() { return own_load_returns && global("load_returns").get() == own_load_returns; }

StridedTable BlockCloses::table() const { return strided_table(closes.get()); }

std::optional<BlockCloses> block_closes(PyObject* data_source, PyObject* universe, PyObject* start, PyObject* end,
                                        PyObject* interval) {
    Ref method = frame::optional_attr(data_source, "adjusted_closes");
    if (!method) return std::nullopt;
    Py_ssize_t step = interval_steps(interval);
    Ref dates = frame::call_method(data_source, "get_trading_dates", {start, end});
    Py_ssize_t blocks = block_count(length_of(dates.get()), step, "trading dates");
    // The close before the first block: that of the previous trading date.
    // On the calendar's first date no stock has a change, so the close of
    // that date itself (a first bar at the latest) is the same starting point.
    Ref unavailable = frame::attr(frame::import("vantrel.exception").get(), "VantrelDataUnavailable");
    Ref opening;
    try {
        opening = frame::call_method(data_source, "get_previous_trading_date", {start});
    } catch (const frame::PyError&) {
        if (!PyErr_ExceptionMatches(unavailable.get())) throw;
        PyErr_Clear();
        opening = item(dates.get(), Py_ssize_t(0));
    }
    Ref asked = frame::check(PyList_New(0));
    frame::check_status(PyList_Append(asked.get(), opening.get()));
    for (Py_ssize_t b = 1; b <= blocks; ++b) {
        Ref last = item(dates.get(), b * step - 1);
        frame::check_status(PyList_Append(asked.get(), last.get()));
    }
    Ref answer = frame::call(method.get(), universe, asked.get());
    BlockCloses out;
    out.closes = frame::as_array(answer.get(), NPY_FLOAT64, 2, 2);
    npy_intp* shape = PyArray_DIMS(frame::arr(out.closes.get()));
    Py_ssize_t stocks = length_of(universe);
    if (shape[0] != blocks + 1 || shape[1] != stocks) {
        frame::raise_format(PyExc_ValueError, "adjusted_closes answered shape (%zd, %zd) for %zd dates and %zd stocks",
                            Py_ssize_t(shape[0]), Py_ssize_t(shape[1]), blocks + 1, stocks);
    }
    Ref block_starts = frame::check(PySlice_New(Py_None, Py_None, interval));
    out.labels = item(dates.get(), block_starts.get());
    return out;
}

}  // namespace analysis::binding
