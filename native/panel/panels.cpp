// vantrel.execute.panels: day-bar fields of many stocks over a date range as
// date x stock float64 matrices, filled natively from the records of a bar
// store (`StockDayBarStore._table` or `IndexDayBarStore._table`).
//
// The Python side (vantrel.panel) reads the store's row ranges and the
// calendar once, calls `fill_panels` and wraps the matrices in DataFrames.
// This file converts and checks the arguments, releases the GIL around the
// fill (panel_fill.cpp) and returns the new arrays.
#include <cstdint>
#include <vector>

#include "frame/array.hpp"
#include "frame/checked.hpp"
#include "frame/module.hpp"
#include "panel_fill.hpp"
#include "price_changes.hpp"

namespace panel {
namespace {

using frame::Args;
using frame::Ref;

// Handed as a template argument to each registration in panels_body, so it is a compile-time
// constant at namespace scope rather than a string made at run time.
constexpr frame::SourceName source{"vantrel/execute/panels.cpp"};

// Takes a Python int or anything with `__index__`, such as a NumPy integer, and refuses floats:
// 2.0 raises TypeError rather than being cut to 2. `what` names the argument in that message. A
// value beyond 64 bits raises OverflowError.
int64_t as_int(PyObject* value, const char* what) {
    if (!PyLong_Check(value) && !PyIndex_Check(value))
        frame::raise_format(PyExc_TypeError, "%s must be an integer, not %.200s", what, Py_TYPE(value)->tp_name);
    Ref index = frame::check(PyNumber_Index(value));
    const long long v = PyLong_AsLongLong(index.get());
    // -1 is both a legal value and the error mark of PyLong_AsLongLong; only a pending exception
    // tells them apart. Without the second test a start or lag of -1 would be taken for a failure.
    if (v == -1 && PyErr_Occurred()) throw frame::PyError{};
    return v;
}

// The n-th item of a sequence (new reference).
Ref item_of(PyObject* sequence, Py_ssize_t n) { return frame::check(PySequence_GetItem(sequence, n)); }

// Returns the length after checking it. A negative `expected` accepts any length, as fields_of
// needs for its list of fields; the fixed-size tuples pass their size, so that the item_of calls
// after it ask only for items that exist.
Py_ssize_t size_of(PyObject* sequence, Py_ssize_t expected, const char* what) {
    const Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) {
        // The exception set by PySequence_Size does not say which argument was wrong, so it is
        // dropped for one that does.
        PyErr_Clear();
        frame::raise_format(PyExc_TypeError, "%s must be a sequence, not %.200s", what, Py_TYPE(sequence)->tp_name);
    }
    if (expected >= 0 && n != expected)
        frame::raise_format(PyExc_ValueError, "%s must hold %zd items, not %zd", what, expected, n);
    return n;
}

// The result points into the array's own memory and holds no reference, so `table` must outlive
// it. Contiguity matters because Records finds a row at base + row * itemsize: in `table[::2]`
// with 40-byte records, row 1 lies 80 bytes on, and the formula would read the skipped record at
// 40.
Records records_of(PyObject* table, PyObject* layout) {
    if (!PyArray_Check(table) || PyArray_NDIM(frame::arr(table)) != 1 ||
        !PyArray_IS_C_CONTIGUOUS(frame::arr(table)))
        frame::raise(PyExc_TypeError, "table must be a one-dimensional contiguous record array of a bar store");
    Records r;
    r.base = static_cast<const char*>(PyArray_DATA(frame::arr(table)));
    r.count = PyArray_DIM(frame::arr(table), 0);
    r.itemsize = PyArray_ITEMSIZE(frame::arr(table));
    size_of(layout, 2, "layout");
    r.date_offset = as_int(item_of(layout, 0).get(), "the date offset");
    r.ex_offset = as_int(item_of(layout, 1).get(), "the ex_factor offset");
    // Records::date and Records::value copy 4 and 8 bytes without a bounds test, so the offsets
    // are settled here, once for all rows. In a 40-byte record the date can start at 36 at the
    // latest and the factor at 32.
    if (!frame::fits_within(r.date_offset, sizeof(int32_t), r.itemsize) ||
        !frame::fits_within(r.ex_offset, sizeof(double), r.itemsize))
        frame::raise(PyExc_ValueError, "layout offsets lie outside the table's records");
    return r;
}

// Reads one (offset, scale, zero_when_suspended, lag) item per field and keeps their order, which
// becomes the first axis of the result. `out` stays null here: fill_panels_body sets it once the
// matrices are allocated.
std::vector<FieldOut> fields_of(PyObject* fields, const Records& records) {
    const Py_ssize_t n = size_of(fields, -1, "fields");
    std::vector<FieldOut> out(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        Ref field = item_of(fields, k);
        size_of(field.get(), 4, "each field");
        FieldOut& f = out[size_t(k)];
        f.offset = as_int(item_of(field.get(), 0).get(), "a field offset");
        const int64_t scale = as_int(item_of(field.get(), 1).get(), "a field scale");
        f.zero_when_suspended = frame::truthy(item_of(field.get(), 2).get());
        f.lag = as_int(item_of(field.get(), 3).get(), "a field lag");
        if (f.lag < 0) frame::raise(PyExc_ValueError, "a field lag must be 0 or more bars");
        if (!frame::fits_within(f.offset, sizeof(double), records.itemsize))
            frame::raise(PyExc_ValueError, "a field offset lies outside the table's records");
        // The numbers are the values of the Scale enumerators, so the range is checked before the
        // cast: 2 becomes Scale::volume, while 3 would give a Scale that matches no enumerator.
        if (scale < 0 || scale > 2) frame::raise(PyExc_ValueError, "a field scale is 0 (plain), 1 (price) or 2 (volume)");
        f.scale = Scale(scale);
    }
    return out;
}

// Row ranges as an (n, 2) int64 array, each inside the table.
Ref ranges_of(PyObject* ranges, const Records& records) {
    // Two columns make each line a start and an end side by side, the layout that fill_panels_body
    // and close_source count on when they view the lines as RowRange. Their spans point into the
    // returned array, so it must be kept as long as they are.
    Ref array = frame::as_array(ranges, NPY_INT64, 2, 2);
    if (PyArray_DIM(frame::arr(array.get()), 1) != 2) frame::raise(PyExc_ValueError, "ranges must have shape (n, 2)");
    const auto* r = frame::data<const int64_t>(array.get());
    const npy_intp n = PyArray_DIM(frame::arr(array.get()), 0);
    // Row reads have no bounds test later, so each range is checked here. An empty range passes,
    // for a stock without rows: in a table of 100 rows [100, 100) is accepted and [90, 101) is
    // not.
    for (npy_intp k = 0; k < n; ++k)
        if (r[2 * k] < 0 || r[2 * k] > r[2 * k + 1] || r[2 * k + 1] > records.count)
            frame::raise_format(PyExc_ValueError, "row range %zd [%lld, %lld) lies outside the table of %lld rows",
                                Py_ssize_t(k), (long long)r[2 * k], (long long)r[2 * k + 1], (long long)records.count);
    return array;
}

// Serves the panel's dates and the calendar alike. Strict order is what the binary search of
// position_of and the forward merges in price_changes.cpp rest on; with a repeated key the merge
// would stop at the first copy and never match the second. An empty or one-key array passes, as
// the loop starts at 1.
Ref keys_of(PyObject* keys) {
    Ref array = frame::as_array(keys, NPY_INT64, 1, 1);
    const auto k = frame::span_of<const int64_t>(array.get());
    for (size_t i = 1; i < k.size(); ++i)
        if (k[i] <= k[i - 1]) frame::raise(PyExc_ValueError, "date keys must be strictly ascending");
    return array;
}

// What carrying over suspended days needs; keeps the arrays alive.
struct Carry {
    // `suspensions` holds bare pointers into both arrays. `columns` may be a converted copy that
    // nothing else owns, so dropping this reference before the fill would leave the pointer
    // dangling.
    Ref matrix, columns;
    Suspensions suspensions;
};

// Fills the caller's Carry in place instead of returning one, because the request keeps a pointer
// to its `suspensions` for the length of the fill.
void carry_of(PyObject* suspension, npy_intp stocks, npy_intp dates, Carry& carry) {
    size_of(suspension, 3, "suspension");
    carry.matrix = item_of(suspension, 0);
    PyObject* matrix = carry.matrix.get();
    // The element type is fixed because Suspensions::at reads one byte per flag. Contiguity is not
    // asked for, since the strides are taken along with the data.
    if (!PyArray_Check(matrix) || PyArray_NDIM(frame::arr(matrix)) != 2 || PyArray_TYPE(frame::arr(matrix)) != NPY_BOOL)
        frame::raise(PyExc_TypeError, "the suspension matrix must be a two-dimensional bool array");
    Ref columns_object = item_of(suspension, 1);
    carry.columns = frame::as_array(columns_object.get(), NPY_INT64, 1, 1);
    const auto columns = frame::span_of<const int64_t>(carry.columns.get());
    const npy_intp rows = PyArray_DIM(frame::arr(matrix), 0), width = PyArray_DIM(frame::arr(matrix), 1);
    if (npy_intp(columns.size()) != stocks)
        frame::raise(PyExc_ValueError, "the suspension columns must give one column per stock");
    // -1 is let through because Suspensions::at tests for it before it reads. With a matrix 10
    // columns wide, -1 to 9 are accepted.
    for (int64_t c : columns)
        if (c < -1 || c >= width) frame::raise(PyExc_ValueError, "a suspension column lies outside the matrix");
    Suspensions& s = carry.suspensions;
    s.first_position = as_int(item_of(suspension, 2).get(), "the first calendar position");
    // Suspensions::at adds the date's index to `first_position` unchecked, so the whole run of
    // dates must fit: with 250 rows and 20 dates the first position can be 230 at most.
    if (!frame::fits_within(s.first_position, dates, rows))
        frame::raise(PyExc_ValueError, "the panel's dates lie outside the suspension matrix");
    s.base = static_cast<const unsigned char*>(PyArray_DATA(frame::arr(matrix)));
    // Strides are in bytes, so row-major, column-major and sliced matrices all work without a
    // copy. A 250 x 10 bool matrix has strides 10 and 1 in row-major order, 1 and 250 in
    // column-major order.
    s.row_stride = PyArray_STRIDE(frame::arr(matrix), 0);
    s.column_stride = PyArray_STRIDE(frame::arr(matrix), 1);
    s.columns = columns.data();
}

// A writable, contiguous one-dimensional array of `typenum` with one entry per stock (the caller's own).
Ref writable_per_stock(PyObject* value, int typenum, npy_intp stocks, const char* what) {
    // A mismatch is refused, not converted: the fill writes its results into this memory, and in a
    // converted copy they would never reach the caller.
    if (!PyArray_Check(value) || PyArray_TYPE(frame::arr(value)) != typenum || PyArray_NDIM(frame::arr(value)) != 1 ||
        !PyArray_IS_C_CONTIGUOUS(frame::arr(value)) || !PyArray_ISWRITEABLE(frame::arr(value)))
        frame::raise_format(PyExc_TypeError, "%s must be a writable contiguous %s array", what,
                            typenum == NPY_INT64 ? "int64" : "float64");
    if (PyArray_DIM(frame::arr(value), 0) != stocks)
        frame::raise_format(PyExc_ValueError, "%s must hold one entry per stock (%zd), not %zd", what,
                            Py_ssize_t(stocks), Py_ssize_t(PyArray_DIM(frame::arr(value), 0)));
    return Ref::borrow(value);
}

// Works in three steps: convert and check every argument, allocate the results, then fill without
// the GIL. The request holds only spans and bare pointers, so the local references and `carry`
// that own the memory behind them must live until the fill returns.
Ref fill_panels_body(const Args& a) {
    PyObject *table = a[0], *layout = a[1], *fields = a[2], *ranges = a[3], *keys = a[4];
    const Records records = records_of(table, layout);
    std::vector<FieldOut> outs = fields_of(fields, records);
    Ref range_array = ranges_of(ranges, records);
    Ref key_array = keys_of(keys);
    Request request;
    request.keys = frame::span_of<const int64_t>(key_array.get());
    const npy_intp stocks = PyArray_DIM(frame::arr(range_array.get()), 0);
    const npy_intp dates = npy_intp(request.keys.size());
    // Views the int64 pairs as RowRange without copying: [[0, 250], [250, 400]] reads as {0, 250}
    // and {250, 400}. This holds only while RowRange is exactly two int64 members, start first.
    request.ranges = {reinterpret_cast<const RowRange*>(frame::data<const int64_t>(range_array.get())), size_t(stocks)};
    request.basis_key = as_int(a[5], "basis_key");
    const int64_t adjust = as_int(a[6], "adjust");
    if (adjust < 0 || adjust > 2) frame::raise(PyExc_ValueError, "adjust is 0 (none), 1 (forward) or 2 (backward)");
    request.adjust = Adjust(adjust);
    // Declared outside the `if` because request.carry points into it during the fill.
    Carry carry;
    if (a[7] != Py_None) {
        carry_of(a[7], stocks, dates, carry);
        request.carry = &carry.suspensions;
    }
    Ref start_rows, references;
    // An argument left out is null and an explicit None is Py_None; both leave the request's
    // pointer null.
    if (a[8] && a[8] != Py_None) {
        start_rows = writable_per_stock(a[8], NPY_INT64, stocks, "start_rows");
        request.start_rows = frame::data<int64_t>(start_rows.get());
    }
    if (a[9] && a[9] != Py_None) {
        references = writable_per_stock(a[9], NPY_FLOAT64, stocks, "references");
        request.references = frame::data<double>(references.get());
    }

    npy_intp dims[3] = {npy_intp(outs.size()), stocks, dates};
    Ref values = frame::check(PyArray_EMPTY(3, dims, NPY_FLOAT64, 0));
    // Each field gets its own block of stocks * dates cells: with 3 stocks and 5 dates, field 2
    // starts at cell 30. PyArray_EMPTY does not clear the memory, so the fill has to write every
    // cell.
    for (size_t k = 0; k < outs.size(); ++k) outs[k].out = frame::data<double>(values.get()) + k * size_t(stocks * dates);
    // `dims + 1` skips the field axis and leaves stocks x dates.
    Ref has_bar = frame::check(PyArray_EMPTY(2, dims + 1, NPY_BOOL, 0));
    auto* has_bar_data = frame::data<unsigned char>(has_bar.get());
    {
        // The braces end the unlocked stretch before tuple_of builds a Python object. Nothing
        // inside may touch the Python API, which is why the data pointers are fetched beforehand.
        frame::WithoutGil unlocked;
        fill_panels(records, request, outs, has_bar_data);
    }
    return frame::tuple_of({values.get(), has_bar.get()});
}

// The names stand in the order in which fill_panels_body indexes them, a[0] to a[9], so moving one
// means changing the body too. Only the last two have a default, and only those are tested for
// null there.
constexpr frame::Signature fill_panels_sig{
    "vantrel.execute.panels.fill_panels",
    "fill_panels",
    {"table", "layout", "fields", "ranges", "keys", "basis_key", "adjust", "suspension", "start_rows", "references"},
    10,
    8,
    "Fill date x stock matrices from the records of a bar store, in one pass over each stock's rows.\n\n"
    "`table`: the store's record array; `layout`: (offset of the int32 date, offset of the float64\n"
    "ex_factor) in a record; `fields`: (offset, scale, zero_when_suspended, lag) per matrix: scale 0\n"
    "plain, 1 price (times the adjustment multiplier), 2 volume (divided by it); lag: the value that\n"
    "many bars before each date's bar; `ranges`: (n, 2) row ranges, one per stock; `keys`: the\n"
    "strictly ascending date keys of the rows; `basis_key`: the date whose price level forward\n"
    "adjustment keeps; `adjust`: 0 none, 1 forward, 2 backward; `suspension`: None (suspended days\n"
    "are NaN) or (bool matrix, column per stock or -1, calendar position of the first key) to carry\n"
    "the last bar over suspended days; `start_rows` (int64, one per stock, or None): where each\n"
    "stock's search for the first key starts (-1: anywhere), set on return to the row after its\n"
    "last key; `references` (float64, one per stock, or None): the reciprocal reference factor of\n"
    "forward adjustment at `basis_key`, computed and written where NaN.  Both only spare work: a\n"
    "chunk of dates that follows the last one starts where it ended.  Returns (float64 array\n"
    "fields x stocks x dates, bool array stocks x dates of the dates with a bar).",
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "None", "None"}};

// What price_changes and adjusted_closes read alike: the records, the offset
// of the close, one row range per stock and the calendar's date keys.
struct CloseSource {
    // Points into the table without a reference of its own: the ranges and the calendar are held
    // below, but the table is kept alive by the call's arguments alone.
    Records records;
    int64_t close_offset = 0;
    Ref range_array, key_array;  // keep the spans' arrays alive
    std::span<const RowRange> ranges;
    std::span<const int64_t> calendar;
};

// Reads a[0] to a[4] for both callers, so price_changes_sig and adjusted_closes_sig must begin
// with the same five arguments in the same order. Returning the struct by value leaves the spans
// valid, as they point to array data and not into the struct.
CloseSource close_source(const Args& a) {
    PyObject *table = a[0], *layout = a[1], *ranges = a[3], *calendar = a[4];
    CloseSource s;
    s.records = records_of(table, layout);
    s.close_offset = as_int(a[2], "close_offset");
    if (!frame::fits_within(s.close_offset, sizeof(double), s.records.itemsize))
        frame::raise(PyExc_ValueError, "the close offset lies outside the table's records");
    s.range_array = ranges_of(ranges, s.records);
    s.key_array = keys_of(calendar);
    s.calendar = frame::span_of<const int64_t>(s.key_array.get());
    const npy_intp stocks = PyArray_DIM(frame::arr(s.range_array.get()), 0);
    s.ranges = {reinterpret_cast<const RowRange*>(frame::data<const int64_t>(s.range_array.get())), size_t(stocks)};
    return s;
}

Ref price_changes_body(const Args& a) {
    const CloseSource source_of = close_source(a);
    ChangeRequest request;
    request.close_offset = source_of.close_offset;
    request.calendar = source_of.calendar;
    request.ranges = source_of.ranges;
    request.first = as_int(a[5], "first");
    request.last = as_int(a[6], "last");
    const int64_t n = int64_t(request.calendar.size());
    // `last` is exclusive and may equal the number of dates. An empty window passes even at the
    // end: for 250 dates [250, 250) gives a stocks x 0 array, and fill_price_changes returns
    // before it would index calendar[250]. For other windows this check keeps the calendar reads
    // in range.
    if (request.first < 0 || request.first > request.last || request.last > n)
        frame::raise_format(PyExc_ValueError, "the window [%lld, %lld) lies outside the calendar of %lld dates",
                            (long long)request.first, (long long)request.last, (long long)n);
    npy_intp dims[2] = {npy_intp(request.ranges.size()), npy_intp(request.last - request.first)};
    Ref out = frame::check(PyArray_EMPTY(2, dims, NPY_FLOAT64, 0));
    {
        // The fill may split the stocks over threads of its own; they work on plain memory only,
        // so none of them needs the GIL.
        frame::WithoutGil unlocked;
        fill_price_changes(source_of.records, request, frame::data<double>(out.get()));
    }
    return out;
}

constexpr frame::Signature price_changes_sig{
    "vantrel.execute.panels.price_changes",
    "price_changes",
    {"table", "layout", "close_offset", "ranges", "calendar", "first", "last"},
    7,
    7,
    "Daily price changes of many stocks on the calendar positions [first, last): each bar's close\n"
    "times its ex_factor over that of the stock's previous bar on the calendar, minus 1 (NaN on the\n"
    "first bar); 0 on a date without a bar after the first one, NaN before it; bars dated off the\n"
    "calendar count for nothing.  `table`, `layout` and `ranges` as for fill_panels; `close_offset`:\n"
    "the offset of the float64 close; `calendar`: every trading date key, strictly ascending.\n"
    "Returns a float64 array stocks x dates."};

Ref adjusted_closes_body(const Args& a) {
    const CloseSource source_of = close_source(a);
    CloseRequest request;
    request.close_offset = source_of.close_offset;
    request.calendar = source_of.calendar;
    request.ranges = source_of.ranges;
    Ref position_array = frame::as_array(a[5], NPY_INT64, 1, 1);
    request.positions = frame::span_of<const int64_t>(position_array.get());
    const int64_t n = int64_t(request.calendar.size());
    for (size_t k = 0; k < request.positions.size(); ++k) {
        const int64_t p = request.positions[k];
        // Equal neighbours are allowed: 3, 3, 7 gives the same close twice. A step back is not,
        // because fill_closes goes forward once: in 3, 7, 5 the last entry would get the level in
        // force at 7. An empty list passes even with an empty calendar, and fill_closes then
        // returns before reading positions[0].
        if (p < 0 || p >= n || (k > 0 && p < request.positions[k - 1]))
            frame::raise_format(PyExc_ValueError,
                                "positions must ascend within the calendar of %lld dates; got %lld at %zd",
                                (long long)n, (long long)p, Py_ssize_t(k));
    }
    npy_intp dims[2] = {npy_intp(request.ranges.size()), npy_intp(request.positions.size())};
    Ref out = frame::check(PyArray_EMPTY(2, dims, NPY_FLOAT64, 0));
    {
        frame::WithoutGil unlocked;
        fill_adjusted_closes(source_of.records, request, frame::data<double>(out.get()));
    }
    return out;
}

constexpr frame::Signature adjusted_closes_sig{
    "vantrel.execute.panels.adjusted_closes",
    "adjusted_closes",
    {"table", "layout", "close_offset", "ranges", "calendar", "positions"},
    6,
    6,
    "Adjusted closes of many stocks as of the calendar positions `positions` (ascending): the close\n"
    "times the ex_factor of the stock's last bar on the calendar on or before each position; before\n"
    "its first bar, that of its first bar; NaN for a stock without a bar on the calendar.  `table`,\n"
    "`layout`, `ranges`, `close_offset` and `calendar` as for price_changes.  Returns a float64 array\n"
    "stocks x positions."};

// NumPy comes first because all three bodies use its C API, which has to be loaded before any of
// them can be called.
void panels_body(const frame::ModuleContext& m) {
    frame::ensure_numpy();
    m.def<fill_panels_sig, &fill_panels_body, source>();
    m.def<price_changes_sig, &price_changes_body, source>();
    m.def<adjusted_closes_sig, &adjusted_closes_body, source>();
}

constexpr frame::ModuleSpec panels_module{"panels", "vantrel.execute.panels", "vantrel/execute/panels.cpp",
                                          &panels_body};

}  // namespace
}  // namespace panel

// Python's importer looks this symbol up by name, so the part after PyInit_ must be the module's
// last name, "panels", and the function must stay outside the unnamed namespace to be exported.
PyMODINIT_FUNC PyInit_panels() { return frame::init_module(panel::panels_module); }
