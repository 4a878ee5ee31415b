// ExFactorStore, StockDayBarStore and IndexDayBarStore: each reads one bcolz
// table of the bundle completely in its constructor, keeps the documented
// Python attributes, and prepares the native state its queries run on.
#include "stores.hpp"

#include "first_touch.hpp"

#include "frame/state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>

namespace feed {
namespace {

constexpr const char* bar_store_capsule = "vantrel.market_feed.BarStoreState";
constexpr const char* ex_store_capsule = "vantrel.market_feed.ExFactorState";

constexpr std::array<const char*, bar_field_count> field_names{"date",   "open",           "close",    "high",
                                                               "low",    "volume",         "total_turnover",
                                                               "ex_factor"};
// The six converted columns, in the order they are loaded.
constexpr std::array<BarField, 6> loaded_fields{BarField::open, BarField::close,  BarField::high,
                                                BarField::low,  BarField::volume, BarField::total_turnover};

PyObject* g_layout = nullptr;                   // the day-bar record dtype (owned for the process)
std::array<npy_intp, bar_field_count> g_offsets{};  // byte offset of each field in a record

const char* name_of(BarField f) { return field_names[size_t(f)]; }
// The fields that hold prices, which a traded bar must have positive and finite.
constexpr bool is_price(BarField f) { return f >= BarField::open && f <= BarField::low; }
int typenum_of(BarField f) { return f == BarField::date ? NPY_INT32 : NPY_FLOAT64; }

// Native state of the ex-factor store: the row range of every stock, and the
// start dates and factors of every row as its `get` gives them (float64).
struct ExFactorState {
    Ref table;
    Ref slots;  // dict: order_book_id -> index into ranges
    std::vector<RowRange> ranges;
    std::vector<double> starts;
    std::vector<double> factors;
};
PyObject* g_ex_store_class = nullptr;  // ExFactorStore (owned for the process)
PyObject* g_ex_store_get = nullptr;    // its own `get` function (owned for the process)

// bcolz.open(path, "r").
Ref open_table(PyObject* path) {
    Ref bcolz = global("bcolz");
    Ref open = frame::attr(bcolz.get(), "open");
    Ref mode = frame::str("r");
    return read_bundle_file(path, [&] { return frame::call(open.get(), path, mode.get()); });
}

Ref line_map_of(PyObject* table, PyObject* path) {
    Ref attrs = read_bundle_file(path, [&] { return frame::attr(table, "attrs"); });
    Ref key = frame::str("line_map");
    PyObject* line_map = PyObject_GetItem(attrs.get(), key.get());
    if (!line_map) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) refuse_damaged_read(path);
        PyErr_Clear();
        Ref message = format_message("table {} has no 'line_map' attribute (the row range of every instrument)", {path});
        PyErr_SetObject(PyExc_KeyError, message.get());
        throw frame::PyError{};
    }
    return Ref::steal(line_map);
}

// The bcolz column object of a table; a clear KeyError names a column the table
// lacks (bcolz itself would try to evaluate the name as an expression).
Ref stored_column(PyObject* table, const char* name, PyObject* path) {
    Ref names = read_bundle_file(path, [&] { return frame::attr(table, "names"); });
    Ref column_name = frame::str(name);
    if (!frame::check_status(PySequence_Contains(names.get(), column_name.get()))) {
        Ref message = format_message("table {} has no column {!r}", {path, column_name.get()});
        PyErr_SetObject(PyExc_KeyError, message.get());
        throw frame::PyError{};
    }
    return read_bundle_file(path, [&] { return frame::check(PyObject_GetItem(table, column_name.get())); });
}

// One column read completely.
Ref column_of(PyObject* table, const char* name, PyObject* path) {
    Ref column = stored_column(table, name, path);
    Ref whole = frame::check(PySlice_New(nullptr, nullptr, nullptr));
    return read_bundle_file(path, [&] { return frame::check(PyObject_GetItem(column.get(), whole.get())); });
}

// The number of rows of a bcolz table (bcolz takes it from the first column).
npy_intp table_length(PyObject* table, PyObject* path) {
    const Py_ssize_t n = PyObject_Length(table);
    if (n < 0) refuse_damaged_read(path);
    return npy_intp(n);
}

// The numpy kinds a stored column may have: dates are integer keys, every
// other column of a bar or ex-factor table numbers.  A bool, text or object
// column would be cast to numbers without a word (a bool volume reads as 0/1).
// Columns the feed does not read may hold anything.
bool stored_kind_allowed(const char* name, char kind) {
    const bool integer = kind == 'i' || kind == 'u';
    if (std::strcmp(name, "date") == 0 || std::strcmp(name, "start_date") == 0) return integer;
    const bool read = std::strcmp(name, "ex_cum_factor") == 0 ||
                      std::any_of(field_names.begin(), field_names.end(),
                                  [&](const char* field) { return std::strcmp(name, field) == 0; });
    return !read || integer || kind == 'f';
}

// Refuse a column whose stored dtype is not one `stored_kind_allowed` admits, naming it.
void check_column_dtype(PyObject* column, const char* name, PyObject* path) {
    Ref dtype = read_bundle_file(path, [&] { return frame::attr(column, "dtype"); });
    if (!PyArray_DescrCheck(dtype.get())) return;  // not a numpy column: the read refuses it
    const char kind = reinterpret_cast<PyArray_Descr*>(dtype.get())->kind;
    if (stored_kind_allowed(name, kind)) return;
    const bool dates = std::strcmp(name, "date") == 0 || std::strcmp(name, "start_date") == 0;
    frame::raise_format(PyExc_ValueError, "%S: column '%s' is stored as %S, but it must hold %s", path, name,
                        dtype.get(), dates ? "integer date keys (yyyymmdd)" : "numbers (integers or floats)");
}

// Every named column as long as the table: a shorter column would be read
// past its end, a longer one means a table written incompletely.  Each column
// of the bars and ex-factors must also be stored as numbers.
void check_column_lengths(PyObject* table, PyObject* path, std::initializer_list<const char*> names, npy_intp n_rows) {
    for (const char* name : names) {
        Ref column = stored_column(table, name, path);
        check_column_dtype(column.get(), name, path);
        const Py_ssize_t n = PyObject_Length(column.get());
        if (n < 0) refuse_damaged_read(path);
        if (npy_intp(n) != n_rows) {
            frame::raise_format(PyExc_ValueError,
                                "%S: column '%s' holds %zd rows but the table %zd: every column of a table must "
                                "be as long as the table (the table is damaged or incompletely written)",
                                path, name, n, Py_ssize_t(n_rows));
        }
    }
}

// The instruments of a "line_map" with their validated row ranges, in the mapping's order.
struct LineMap {
    std::vector<Ref> ids;
    std::vector<RowRange> ranges;
};

// A row number of a line_map pair (saturated on overflow, so the range check rejects it).
int64_t row_number(PyObject* value, PyObject* path, PyObject* id) {
    PyObject* raw_index = PyNumber_Index(value);
    if (!raw_index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw frame::PyError{};
        frame::SavedError failure;
        Ref message = format_message("line_map of {}: the row range of {!r} holds {!r}, which cannot be interpreted as "
                                     "an integer row number",
                                     {path, id, value});
        failure.raise_from(PyExc_TypeError, message.get());
    }
    Ref index = Ref::steal(raw_index);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw frame::PyError{};
    return overflow ? (overflow > 0 ? INT64_MAX : INT64_MIN) : n;
}

LineMap parse_line_map(PyObject* line_map, npy_intp n_rows, PyObject* path) {
    LineMap out;
    if (!PyObject_HasAttrString(line_map, "items")) {
        frame::raise_format(PyExc_ValueError,
                            "line_map of %S is a %.200s, not a mapping from order_book_id to [start, end]", path,
                            Py_TYPE(line_map)->tp_name);
    }
    Ref items = frame::call_method(line_map, "items");
    Ref iterator = frame::check(PyObject_GetIter(items.get()));
    while (PyObject* raw_item = PyIter_Next(iterator.get())) {
        Ref item = Ref::steal(raw_item);
        Ref pair = frame::check(PySequence_Tuple(item.get()));
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            frame::raise_format(PyExc_ValueError, "line_map of %S: its items must be (key, value) pairs", path);
        }
        PyObject* id = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* raw_bounds = PySequence_Tuple(PyTuple_GET_ITEM(pair.get(), 1));
        if (!raw_bounds) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw frame::PyError{};
            PyErr_Clear();
            frame::raise_format(PyExc_ValueError, "line_map of %S: the row range of %R must be a pair [start, end], got %R",
                                path, id, PyTuple_GET_ITEM(pair.get(), 1));
        }
        Ref bounds = Ref::steal(raw_bounds);
        if (PyTuple_GET_SIZE(bounds.get()) != 2) {
            frame::raise_format(PyExc_ValueError, "line_map of %S: the row range of %R must be a pair [start, end], got %R",
                                path, id, PyTuple_GET_ITEM(pair.get(), 1));
        }
        const int64_t start = row_number(PyTuple_GET_ITEM(bounds.get(), 0), path, id);
        const int64_t end = row_number(PyTuple_GET_ITEM(bounds.get(), 1), path, id);
        if (start < 0 || end < start || end > int64_t(n_rows)) {
            frame::raise_format(PyExc_ValueError,
                                "line_map of %S: rows [%lld, %lld) of %R lie outside the table of %lld rows", path,
                                (long long)start, (long long)end, id, (long long)n_rows);
        }
        out.ids.push_back(Ref::borrow(id));
        out.ranges.push_back({start, end});
    }
    if (PyErr_Occurred()) throw frame::PyError{};
    // No two instruments may share a row: sorted by start, each non-empty range begins at or after the previous end.
    std::vector<size_t> order;
    for (size_t i = 0; i < out.ranges.size(); ++i)
        if (out.ranges[i].size() > 0) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out.ranges[a].start < out.ranges[b].start; });
    for (size_t k = 1; k < order.size(); ++k) {
        const RowRange before = out.ranges[order[k - 1]], after = out.ranges[order[k]];
        if (after.start < before.end) {
            frame::raise_format(PyExc_ValueError,
                                "line_map of %S: rows [%lld, %lld) of %R overlap rows [%lld, %lld) of %R: the row "
                                "ranges of different instruments must be disjoint",
                                path, (long long)after.start, (long long)after.end, out.ids[order[k]].get(),
                                (long long)before.start, (long long)before.end, out.ids[order[k - 1]].get());
        }
    }
    return out;
}

// The slot of the range holding row `row` (the ranges are disjoint), or -1.
int64_t range_holding(const std::vector<RowRange>& ranges, int64_t row) {
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].start <= row && row < ranges[i].end) return int64_t(i);
    return -1;
}

// Refuse a table for one row that breaks a rule, naming the file, the
// column, the instrument, the row and its value.
[[noreturn]] void refuse_row(PyObject* path, const char* column, PyObject* order_book_id, int64_t row, PyObject* value,
                             RowRule rule) {
    Ref row_number = frame::integer(row), column_name = frame::str(column), rule_words = frame::str(rule_text(rule));
    Ref message = format_message("{}: column {!r} of {!r} at row {} holds {!r}: {}",
                                 {path, column_name.get(), order_book_id, row_number.get(), value, rule_words.get()});
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw frame::PyError{};
}

// A dict from each identifier to its position in `ids` (a later duplicate wins).
Ref slot_dict(const std::vector<Ref>& ids) {
    Ref slots = frame::check(PyDict_New());
    for (size_t i = 0; i < ids.size(); ++i) {
        Ref slot = frame::integer((long long)i);
        frame::check_status(PyDict_SetItem(slots.get(), ids[i].get(), slot.get()));
    }
    return slots;
}

// np.empty((rows,), dtype=<day-bar record layout>), its pages placed ahead
// unless the caller fills it on a thread that overlaps the placing with reading.
Ref new_bar_table(npy_intp rows, bool place_pages = true) {
    Ref numpy = global("np");
    Ref empty = frame::attr(numpy.get(), "empty");
    Ref shape = frame::check(Py_BuildValue("(n)", Py_ssize_t(rows)));
    Ref table = frame::call_kw(empty.get(), {shape.get()}, {{"dtype", g_layout}});
    if (!place_pages) return table;
    void* data = PyArray_DATA(frame::arr(table.get()));
    const std::size_t bytes = std::size_t(PyArray_NBYTES(frame::arr(table.get())));
    {
        frame::WithoutGil unlocked;
        touch_in_parallel(data, bytes);
    }
    return table;
}

// table[field] = values, with numpy's casting.
void set_field(PyObject* table, BarField f, PyObject* values) {
    Ref name = frame::str(name_of(f));
    frame::check_status(PyObject_SetItem(table, name.get(), values));
}

// `table[field][k] = convert(column[rows[k]])` for every kept row, without the
// intermediate arrays of take, multiply and round.  For a price field, the
// first kept row whose price is not usable; -1 otherwise.
template <typename Raw>
int64_t gather_converted(char* records, npy_intp record_size, npy_intp offset, const Raw* column,
                         const TradingRows& rows, const NativeRule& rule, bool price) {
    int64_t unusable = -1;
    rows.for_each_kept([&](int64_t k, int64_t row) {
        const double value = converted_value(column[row], rule);
        if (price && !usable_price(value) && unusable < 0) [[unlikely]] unusable = k;
        std::memcpy(records + k * record_size + offset, &value, sizeof(double));
    });
    return unusable;
}

// The first record of a bar table whose price field `f` is not usable, or -1.
int64_t first_unusable_price(PyObject* bar_table, BarField f) {
    const char* records = static_cast<const char*>(PyArray_DATA(frame::arr(bar_table)));
    const npy_intp record_size = PyArray_ITEMSIZE(frame::arr(bar_table));
    const npy_intp n = PyArray_DIM(frame::arr(bar_table), 0);
    for (npy_intp k = 0; k < n; ++k) {
        double value;
        std::memcpy(&value, records + k * record_size + g_offsets[size_t(f)], sizeof value);
        if (!usable_price(value)) return k;
    }
    return -1;
}

// A one-dimensional, aligned, contiguous, native-order numpy array of exactly this element type.
bool plain_column(PyObject* column, int typenum) {
    return PyArray_CheckExact(column) && PyArray_NDIM(frame::arr(column)) == 1 &&
           PyArray_ISCARRAY_RO(frame::arr(column)) && !PyArray_ISBYTESWAPPED(frame::arr(column)) &&
           PyArray_TYPE(frame::arr(column)) == typenum;
}

// The "date" field from the kept rows of an int64 date column, cast to int32 as
// numpy's assignment casts; false for any other column (numpy gathers it then).
bool store_dates(PyObject* bar_table, PyObject* column, const TradingRows& rows) {
    if (!plain_column(column, NPY_INT64)) return false;
    char* records = static_cast<char*>(PyArray_DATA(frame::arr(bar_table)));
    const npy_intp record_size = PyArray_ITEMSIZE(frame::arr(bar_table));
    const npy_intp offset = g_offsets[size_t(BarField::date)];
    const int64_t* source = static_cast<const int64_t*>(PyArray_DATA(frame::arr(column)));
    frame::WithoutGil unlocked;
    rows.for_each_kept([&](int64_t k, int64_t row) {
        const int32_t date = static_cast<int32_t>(source[row]);
        std::memcpy(records + k * record_size + offset, &date, sizeof(int32_t));
    });
    return true;
}

// Fill one float64 field of `bar_table` from the kept rows of a raw column, natively when
// the rule allows; false when `converter.convert` must be called instead.
bool store_converted_field(PyObject* bar_table, BarField f, PyObject* converter, PyObject* column,
                           const TradingRows& rows, PriceFault& fault) {
    Ref name = frame::str(name_of(f));
    const std::optional<NativeRule> rule = native_rule(converter, name.get(), column);
    if (!rule) return false;
    char* records = static_cast<char*>(PyArray_DATA(frame::arr(bar_table)));
    const npy_intp record_size = PyArray_ITEMSIZE(frame::arr(bar_table));
    const npy_intp offset = g_offsets[size_t(f)];
    const void* data = PyArray_DATA(frame::arr(column));
    const bool integers = PyArray_TYPE(frame::arr(column)) == NPY_INT64;
    int64_t unusable;
    {
        frame::WithoutGil unlocked;
        unusable = integers ? gather_converted(records, record_size, offset, static_cast<const int64_t*>(data), rows,
                                               *rule, is_price(f))
                            : gather_converted(records, record_size, offset, static_cast<const double*>(data), rows,
                                               *rule, is_price(f));
    }
    if (unusable >= 0) fault.note(int(f), unusable);
    return true;
}

// The "date" field of every record of a bar table, contiguous.
DateColumn record_dates(PyObject* table) {
    const char* records = static_cast<const char*>(PyArray_DATA(frame::arr(table)));
    const npy_intp record_size = PyArray_ITEMSIZE(frame::arr(table));
    DateColumn dates(size_t(PyArray_DIM(frame::arr(table), 0)));
    for (size_t k = 0; k < dates.size(); ++k) {
        std::memcpy(&dates[k], records + npy_intp(k) * record_size + g_offsets[0], sizeof(int32_t));
    }
    return dates;
}

// Fill `state` from the finished `_table` and mark the table read-only.
void attach_table(BarStoreState& state, Ref table) {
    frame::make_readonly(table.get());
    state.records = static_cast<const char*>(PyArray_DATA(frame::arr(table.get())));
    state.record_size = PyArray_ITEMSIZE(frame::arr(table.get()));
    if (state.dates.empty()) state.dates = record_dates(table.get());
    state.table = std::move(table);
}

// A new intp array of the kept source rows, stock after stock (for numpy's take).
Ref kept_row_array(const TradingRows& rows) {
    Ref out = frame::new_array(NPY_INTP, npy_intp(rows.count));
    npy_intp* data = frame::data<npy_intp>(out.get());
    rows.for_each_kept([&](int64_t k, int64_t row) { data[k] = npy_intp(row); });
    return out;
}

// The rows of one stock from an ex-factor object's `get`: None gives no rows.
ExFactorRows ex_factor_rows(PyObject* ex_factor, PyObject* order_book_id) {
    ExFactorRows rows;
    Ref found = frame::call_method(ex_factor, "get", {order_book_id});
    if (found.get() == Py_None) return rows;
    Ref start_name = frame::str("start_date"), factor_name = frame::str("ex_cum_factor");
    Ref starts = frame::check(PyObject_GetItem(found.get(), start_name.get()));
    Ref factors = frame::check(PyObject_GetItem(found.get(), factor_name.get()));
    Ref start_array = frame::as_array(starts.get(), NPY_FLOAT64, 1, 1);
    Ref factor_array = frame::as_array(factors.get(), NPY_FLOAT64, 1, 1);
    if (frame::length(start_array.get()) != frame::length(factor_array.get())) {
        frame::raise_format(PyExc_ValueError, "ex-factor rows of %R: start_date and ex_cum_factor differ in length",
                            order_book_id);
    }
    auto s = frame::span_of<double>(start_array.get());
    auto f = frame::span_of<double>(factor_array.get());
    if (const RowFault fault = ex_factor_fault(std::span<const double>(s), std::span<const double>(f))) {
        Ref row = frame::integer(fault.row), rule = frame::str(rule_text(fault.rule));
        Ref message = format_message("ex-factor row {} of {!r}: {}", {row.get(), order_book_id, rule.get()});
        PyErr_SetObject(PyExc_ValueError, message.get());
        throw frame::PyError{};
    }
    rows.start_dates.assign(s.begin(), s.end());
    rows.factors.assign(f.begin(), f.end());
    return rows;
}

// A new reference to None.
Ref none() { return Ref::borrow(Py_None); }

// ---------------------------------------------------------------- ExFactorStore

Ref ex_store_init(const Args& a) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    Ref table = open_table(path);
    Ref line_map = line_map_of(table.get(), path);
    {
        // Every column is read (the table decompresses whole), so every column must be complete.
        const npy_intp n_rows = table_length(table.get(), path);
        Ref names = read_bundle_file(path, [&] { return frame::attr(table.get(), "names"); });
        Ref listed = frame::check(PySequence_List(names.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
            std::string name(frame::utf8(PyList_GET_ITEM(listed.get(), i)));
            check_column_lengths(table.get(), path, {name.c_str()}, n_rows);
        }
        check_column_lengths(table.get(), path, {"start_date", "ex_cum_factor"}, n_rows);
    }
    Ref whole = frame::check(PySlice_New(nullptr, nullptr, nullptr));
    Ref rows = read_bundle_file(path, [&] { return frame::check(PyObject_GetItem(table.get(), whole.get())); });
    Ref start_name = frame::str("start_date");
    Ref starts = frame::check(PyObject_GetItem(rows.get(), start_name.get()));
    Ref scale = frame::integer(1000000);
    Ref reduced = frame::check(PyNumber_InPlaceFloorDivide(starts.get(), scale.get()));
    if (reduced.get() != starts.get()) frame::check_status(PyObject_SetItem(rows.get(), start_name.get(), reduced.get()));
    if (!PyArray_Check(rows.get())) frame::raise_format(PyExc_TypeError, "%S did not read as a numpy array", path);

    auto state = std::make_unique<ExFactorState>();
    LineMap parsed = parse_line_map(line_map.get(), PyArray_DIM(frame::arr(rows.get()), 0), path);
    {
        Ref start_values = frame::check(PyObject_GetItem(rows.get(), start_name.get()));
        Ref factor_name = frame::str("ex_cum_factor");
        Ref factor_values = frame::check(PyObject_GetItem(rows.get(), factor_name.get()));
        Ref start_array = frame::as_array(start_values.get(), NPY_FLOAT64, 1, 1);
        Ref factor_array = frame::as_array(factor_values.get(), NPY_FLOAT64, 1, 1);
        auto all_starts = frame::span_of<const double>(start_array.get());
        auto all_factors = frame::span_of<const double>(factor_array.get());
        for (size_t i = 0; i < parsed.ranges.size(); ++i) {
            const RowRange r = parsed.ranges[i];
            const RowFault fault = ex_factor_fault(all_starts.subspan(size_t(r.start), size_t(r.size())),
                                                   all_factors.subspan(size_t(r.start), size_t(r.size())));
            if (!fault) continue;
            const int64_t row = r.start + fault.row;
            const bool on_factor = fault.rule == RowRule::factor_sign;
            Ref value = frame::floating(on_factor ? all_factors[size_t(row)] : all_starts[size_t(row)]);
            refuse_row(path, on_factor ? "ex_cum_factor" : "start_date", parsed.ids[i].get(), row, value.get(),
                       fault.rule);
        }
        state->starts.assign(all_starts.begin(), all_starts.end());
        state->factors.assign(all_factors.begin(), all_factors.end());
    }
    state->ranges = parsed.ranges;
    state->slots = slot_dict(parsed.ids);
    frame::make_readonly(rows.get());
    state->table = rows;
    frame::set_attr(self, "_index", line_map.get());
    frame::set_attr(self, "_table", rows.get());
    frame::set_attr(self, "_native", frame::make_state(std::move(state), ex_store_capsule).get());
    return none();
}

// ExFactorStore.get.
Ref ex_store_get(const Args& a) {
    require_identifier(a[1]);
    Ref capsule = frame::attr(a[0], "_native");
    const ExFactorState& state = frame::state_of<ExFactorState>(capsule.get(), ex_store_capsule);
    PyObject* slot = PyDict_GetItemWithError(state.slots.get(), a[1]);
    if (!slot) {
        if (PyErr_Occurred()) throw frame::PyError{};
        return none();
    }
    const RowRange r = state.ranges[size_t(PyLong_AsSsize_t(slot))];
    Ref rows = frame::check(PySequence_GetSlice(state.table.get(), Py_ssize_t(r.start), Py_ssize_t(r.end)));
    return rows;
}

constexpr frame::Signature ex_store_init_sig{
    "vantrel.execute.market_feed.ExFactorStore.__init__", "ExFactorStore.__init__", {"self", "f"}, 2, 2,
    "Read the ex-factor table at `f` completely; its start dates become date keys."};
constexpr frame::Signature ex_store_get_sig{
    "vantrel.execute.market_feed.ExFactorStore.get", "ExFactorStore.get", {"self", "order_book_id"}, 2, 2,
    "The ex-factor rows of one stock (a read-only structured array), or None when the table has none."};

// ------------------------------------------------------------- StockDayBarStore

// Refuse the table for the row a split of its rows found breaking a rule, naming it.
[[noreturn]] void refuse_split(PyObject* path, const LineMap& parsed, RowFault fault, PyObject* value) {
    const bool on_date = fault.rule != RowRule::volume_sign;
    refuse_row(path, on_date ? "date" : "volume", parsed.ids[size_t(range_holding(parsed.ranges, fault.row))].get(),
               fault.row, value, fault.rule);
}

// Which rows of each stock are bars and which are suspensions; a row that
// breaks a rule (a date out of order, a negative volume) is refused, named.
TradingRows trading_rows_of(PyObject* path, const LineMap& parsed, PyObject* volume, PyObject* dates,
                            bool integer_volume) {
    TradingRows trading;
    {
        auto date_span = frame::span_of<const int64_t>(dates);
        if (integer_volume) {
            auto volume_span = frame::span_of<const int64_t>(volume);
            frame::WithoutGil unlocked;
            trading = split_trading_rows(parsed.ranges, volume_span, date_span);
        } else {
            auto volume_span = frame::span_of<const double>(volume);
            frame::WithoutGil unlocked;
            trading = split_trading_rows(parsed.ranges, volume_span, date_span);
        }
    }
    if (trading.fault) {
        const int64_t row = trading.fault.row;
        const bool on_date = trading.fault.rule != RowRule::volume_sign;
        Ref value = on_date ? frame::integer(frame::data<int64_t>(dates)[row])
                            : frame::call_method(frame::check(PySequence_GetItem(volume, Py_ssize_t(row))).get(),
                                                 "item");
        refuse_split(path, parsed, trading.fault, value.get());
    }
    return trading;
}

// The ex-factor rows of every stock of `parsed`, taken from the module's own
// ex-factor store without calling its `get` (they are what it returns).  False
// when `ex_factor` is anything else, or an identifier or a stock's rows would
// make `get` or the checks raise: the general path then reports it.
bool native_ex_rows(PyObject* ex_factor, const LineMap& parsed, std::vector<ExFactorRows>& out) {
    if (!g_ex_store_class || reinterpret_cast<PyObject*>(Py_TYPE(ex_factor)) != g_ex_store_class) return false;
    static PyObject* get_name = frame::interned("get");
    static PyObject* native_name = frame::interned("_native");
    Ref bound = frame::attr(ex_factor, get_name);
    if (!PyMethod_Check(bound.get()) || PyMethod_GET_FUNCTION(bound.get()) != g_ex_store_get ||
        PyMethod_GET_SELF(bound.get()) != ex_factor) {
        return false;
    }
    Ref capsule = frame::attr(ex_factor, native_name);
    if (!PyCapsule_IsValid(capsule.get(), ex_store_capsule)) return false;
    const ExFactorState& state = frame::state_of<ExFactorState>(capsule.get(), ex_store_capsule);
    out.clear();
    out.reserve(parsed.ids.size());
    for (const Ref& id : parsed.ids) {
        if (!PyUnicode_Check(id.get())) return false;
        ExFactorRows& rows = out.emplace_back();
        PyObject* slot = PyDict_GetItemWithError(state.slots.get(), id.get());
        if (!slot) {
            if (PyErr_Occurred()) throw frame::PyError{};
            continue;
        }
        const RowRange r = state.ranges[size_t(PyLong_AsSsize_t(slot))];
        const auto starts = std::span<const double>(state.starts).subspan(size_t(r.start), size_t(r.size()));
        const auto factors = std::span<const double>(state.factors).subspan(size_t(r.start), size_t(r.size()));
        if (ex_factor_fault(starts, factors)) return false;
        rows.start_dates.assign(starts.begin(), starts.end());
        rows.factors.assign(factors.begin(), factors.end());
    }
    return true;
}

void refuse_price(PyObject* path, PyObject* bar_table, const TradingRows& trading, const LineMap& parsed,
                  const PriceFault& fault);

// The columns read block by block in the one pass: date, volume, then the
// price and turnover fields.
constexpr std::size_t pass_column_count = 2 + block_field_count;
constexpr std::array<BarField, block_field_count> block_fields{BarField::open, BarField::close, BarField::high,
                                                               BarField::low, BarField::total_turnover};
using PassColumns = std::array<Ref, pass_column_count>;

// Rows per block: whole chunks of the columns (of the largest chunk length,
// should they differ), so that each chunk decompresses once, and at least a
// few thousand rows, so that the reads' own cost stays small.
npy_intp block_rows(const PassColumns& columns) {
    static PyObject* chunklen_name = frame::interned("chunklen");
    constexpr npy_intp fewest = 1 << 12, most = 1 << 22, otherwise = 1 << 17;
    npy_intp chunk = 0;
    for (const Ref& column : columns) {
        PyObject* raw = PyObject_GetAttr(column.get(), chunklen_name);
        if (!raw) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw frame::PyError{};
            PyErr_Clear();
            continue;
        }
        Ref chunklen = Ref::steal(raw);
        const Py_ssize_t n = PyLong_Check(chunklen.get()) ? PyLong_AsSsize_t(chunklen.get()) : 0;
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        chunk = std::max<npy_intp>(chunk, n);
    }
    if (chunk <= 0) chunk = otherwise;
    if (chunk >= most) return most;
    return chunk * ((fewest + chunk - 1) / chunk);
}

// Rows [first, last) of one column, read by bcolz.
Ref read_rows(PyObject* column, PyObject* path, npy_intp first, npy_intp last) {
    return read_bundle_file(
        path, [&] { return frame::check(PySequence_GetSlice(column, Py_ssize_t(first), Py_ssize_t(last))); });
}

// Every block column as read: a plain array of the first block's type and of the block's length.
void check_block(const PassColumns& block, const std::array<bool, pass_column_count>& integers, PyObject* path,
                 npy_intp rows) {
    for (size_t j = 0; j < pass_column_count; ++j) {
        const bool as_first = plain_column(block[j].get(), integers[j] ? NPY_INT64 : NPY_FLOAT64);
        if (!as_first || frame::length(block[j].get()) != rows) {
            // bcolz gives every slice of a column the first slice's type; anything else is a broken table.
            frame::raise_format(PyExc_ValueError, "table %S: column %s changes type between blocks", path,
                                j == 0 ? "date" : j == 1 ? "volume" : name_of(block_fields[j - 2]));
        }
    }
}

// The stock table loaded in one pass over blocks of whole chunks: every
// column block by block, each block split into bars and suspended days,
// checked, converted and written into the records with the bar's ex-rights
// factor.  The blocks are read here (reading needs the
// interpreter) while a worker thread splits and fills the block before, so
// that work adds little to the time of reading, and no whole column is
// held.  Empty, with nothing read past the first block, when a column, the
// converter or the ex-factor store needs the general path (or the stocks'
// ranges do not ascend); the table, with `trading` (no row flags) and the
// bars' dates (contiguous) filled, otherwise.
Ref load_in_one_pass(PyObject* table, PyObject* path, PyObject* converter, PyObject* ex_factor, const LineMap& parsed,
                     npy_intp n_rows, TradingRows& trading, DateColumn& dates) {
    for (size_t i = 1; i < parsed.ranges.size(); ++i)
        if (parsed.ranges[i].start < parsed.ranges[i - 1].end) return Ref();
    std::vector<ExFactorRows> ex_rows;
    if (!native_ex_rows(ex_factor, parsed, ex_rows)) return Ref();

    PassColumns columns;
    columns[0] = stored_column(table, "date", path);
    columns[1] = stored_column(table, "volume", path);
    for (size_t j = 0; j < block_field_count; ++j)
        columns[2 + j] = stored_column(table, name_of(block_fields[j]), path);
    const npy_intp per_block = block_rows(columns);
    // Two blocks in hand: the worker fills the records from one while the next is read.
    std::array<PassColumns, 2> held;
    npy_intp last = std::min(per_block, n_rows);
    for (size_t j = 0; j < pass_column_count; ++j) held[0][j] = read_rows(columns[j].get(), path, 0, last);
    std::array<bool, pass_column_count> integers{};
    integers[0] = true;
    if (!plain_column(held[0][0].get(), NPY_INT64) || frame::length(held[0][0].get()) != last) return Ref();
    Ref volume_name = frame::str("volume");
    const std::optional<NativeRule> volume_rule = native_rule(converter, volume_name.get(), held[0][1].get());
    if (!volume_rule || frame::length(held[0][1].get()) != last) return Ref();
    integers[1] = PyArray_TYPE(frame::arr(held[0][1].get())) == NPY_INT64;
    std::array<BlockField, block_field_count> fields;
    for (size_t j = 0; j < block_field_count; ++j) {
        PyObject* block = held[0][2 + j].get();
        Ref name = frame::str(name_of(block_fields[j]));
        const std::optional<NativeRule> rule = native_rule(converter, name.get(), block);
        if (!rule || frame::length(block) != last) return Ref();
        integers[2 + j] = PyArray_TYPE(frame::arr(block)) == NPY_INT64;
        fields[j] = {g_offsets[size_t(block_fields[j])], *rule, integers[2 + j], is_price(block_fields[j]),
                     int(block_fields[j])};
    }

    // Room for every row; the rows without volume are cut off at the end.
    Ref bar_table = new_bar_table(n_rows, false);
    dates.resize(size_t(n_rows));  // left unwritten: the writers place its pages
    char* records = static_cast<char*>(PyArray_DATA(frame::arr(bar_table.get())));
    const npy_intp record_size = PyArray_ITEMSIZE(frame::arr(bar_table.get()));
    const RecordLayout layout{records, record_size, g_offsets[size_t(BarField::date)],
                              g_offsets[size_t(BarField::volume)], g_offsets[size_t(BarField::ex_factor)]};
    // The worker writes each block's records on a few threads (the pages of the new table are placed as they go).
    const unsigned writers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    StockRecordPass pass(layout, n_rows, parsed.ranges, integers[1], *volume_rule, fields, ex_rows, dates, writers);
    {
        // Declared after the table, the blocks and the pass: on any exit the worker is waited for first.
        std::future<void> filling;
        auto hand_over = [&](npy_intp first, npy_intp end, const PassColumns& block) {
            Block b{first, end, frame::data<const int64_t>(block[0].get()), PyArray_DATA(frame::arr(block[1].get()))};
            for (size_t j = 0; j < block_field_count; ++j) b.fields[j] = PyArray_DATA(frame::arr(block[2 + j].get()));
            filling = std::async(std::launch::async, [&pass, b] { pass.fill(b); });
        };
        auto wait_for_worker = [&] {
            frame::WithoutGil unlocked;
            filling.get();
        };
        hand_over(0, last, held[0]);
        size_t turn = 1;
        for (npy_intp first = per_block; first < n_rows; first += per_block, turn ^= 1) {
            last = std::min(first + per_block, n_rows);
            // The worker is done with this slot's block (two blocks ago) and busy with the other.
            for (size_t j = 0; j < pass_column_count; ++j)
                held[turn][j] = read_rows(columns[j].get(), path, first, last);
            check_block(held[turn], integers, path, last - first);
            wait_for_worker();
            hand_over(first, last, held[turn]);
        }
        wait_for_worker();
    }

    TradingRows& rows = pass.rows();
    if (rows.fault) {
        Ref value = rows.fault.rule != RowRule::volume_sign || integers[1] ? frame::integer(pass.faulty_integer())
                                                                           : frame::floating(pass.faulty_float());
        refuse_split(path, parsed, rows.fault, value.get());
    }
    if (const PriceFault& fault = pass.fault()) refuse_price(path, bar_table.get(), rows, parsed, fault);
    // The table shrinks in place (realloc gives the tail back); the dates only when much is left over.
    npy_intp kept_rows[1] = {npy_intp(rows.count)};
    PyArray_Dims shape{kept_rows, 1};
    Ref resized = Ref::steal(PyArray_Resize(frame::arr(bar_table.get()), &shape, 0, NPY_CORDER));
    if (!resized) throw frame::PyError{};
    dates.resize(size_t(rows.count));
    if (rows.count < n_rows - n_rows / 8) dates.shrink_to_fit();
    trading = std::move(rows);
    return bar_table;
}

// Refuse the table for the kept record with an unusable price, naming its source row.
void refuse_price(PyObject* path, PyObject* bar_table, const TradingRows& trading, const LineMap& parsed,
                  const PriceFault& fault) {
    int64_t source_row = fault.source_row;
    if (source_row < 0) {
        trading.for_each_kept([&](int64_t k, int64_t row) {
            if (k == fault.row) source_row = row;
        });
    }
    const char* field = name_of(BarField(fault.field));
    Ref record = frame::check(PySequence_GetItem(bar_table, Py_ssize_t(fault.row)));
    Ref name = frame::str(field);
    Ref value = frame::check(PyObject_GetItem(record.get(), name.get()));
    Ref plain_value = frame::call_method(value.get(), "item");
    refuse_row(path, field, parsed.ids[size_t(range_holding(parsed.ranges, source_row))].get(), source_row,
               plain_value.get(), RowRule::price_sign);
}

// Every field of the kept rows, converted into the records of ``bar_table``;
// each source column is released as soon as it is stored.  A traded bar
// whose price does not read as positive is refused, named.
void store_bar_fields(PyObject* table, PyObject* path, PyObject* bar_table, PyObject* converter, Ref volume_column,
                      Ref date_column, const TradingRows& trading, const LineMap& parsed) {
    Ref take = frame::str("take");
    Ref rows;  // the kept rows as an array, made only for a column that numpy must gather
    auto kept_rows = [&]() -> PyObject* {
        if (!rows) rows = kept_row_array(trading);
        return rows.get();
    };
    // Under the module's plain volume rule the volume field is stored at once, so its
    // column is released before the next one is read.
    PriceFault price_fault;
    const bool volume_stored =
        store_converted_field(bar_table, BarField::volume, converter, volume_column.get(), trading, price_fault);
    if (volume_stored) volume_column = Ref();
    if (!store_dates(bar_table, date_column.get(), trading)) {
        Ref kept = frame::check(PyObject_CallMethodOneArg(date_column.get(), take.get(), kept_rows()));
        set_field(bar_table, BarField::date, kept.get());
    }
    date_column = Ref();
    for (BarField f : loaded_fields) {
        if (f == BarField::volume && volume_stored) continue;
        // The volume column read above serves again; every other column is read once, here.
        Ref column = f == BarField::volume ? std::move(volume_column) : column_of(table, name_of(f), path);
        if (store_converted_field(bar_table, f, converter, column.get(), trading, price_fault)) continue;
        Ref kept = frame::check(PyObject_CallMethodOneArg(column.get(), take.get(), kept_rows()));
        Ref name = frame::str(name_of(f));
        Ref converted = frame::call_method(converter, "convert", {name.get(), kept.get()});
        set_field(bar_table, f, converted.get());
        if (is_price(f)) {
            const int64_t unusable = first_unusable_price(bar_table, f);
            if (unusable >= 0) price_fault.note(int(f), unusable);
        }
    }
    if (price_fault) refuse_price(path, bar_table, trading, parsed, price_fault);
}

// The cumulative ex-rights factor of every bar, written into its record.
void store_ex_factors(PyObject* bar_table, const TradingRows& trading, const LineMap& parsed, PyObject* ex_factor,
                      const DateColumn& bar_dates) {
    const npy_intp record_size = PyArray_ITEMSIZE(frame::arr(bar_table));
    std::vector<ExFactorRows> ex_rows;
    ex_rows.reserve(parsed.ids.size());
    for (const Ref& id : parsed.ids) ex_rows.push_back(ex_factor_rows(ex_factor, id.get()));
    {
        // Each stock's factors go through a buffer of its own size straight into the records.
        char* writable = static_cast<char*>(PyArray_DATA(frame::arr(bar_table)));
        const npy_intp ex_offset = g_offsets[size_t(BarField::ex_factor)];
        std::vector<double> stock_factors;
        frame::WithoutGil unlocked;
        for (size_t i = 0; i < parsed.ids.size(); ++i) {
            const RowRange kept = trading.kept[i];
            std::span<const int32_t> stock_dates(bar_dates.data() + kept.start, size_t(kept.size()));
            stock_factors.resize(size_t(kept.size()));
            assign_ex_factors(stock_dates, ex_rows[i], stock_factors);
            for (int64_t k = 0; k < kept.size(); ++k) {
                std::memcpy(writable + (kept.start + k) * record_size + ex_offset, &stock_factors[size_t(k)],
                            sizeof(double));
            }
        }
    }
}

// ``_index`` (stock -> its rows) and ``_suspended_days`` (stock -> its suspended date keys).
std::pair<Ref, Ref> index_and_suspended_days(const LineMap& parsed, const TradingRows& trading) {
    Ref index = frame::check(PyDict_New());
    Ref suspended_days = frame::check(PyDict_New());
    for (size_t i = 0; i < parsed.ids.size(); ++i) {
        Ref range = frame::check(Py_BuildValue("(LL)", (long long)trading.kept[i].start, (long long)trading.kept[i].end));
        frame::check_status(PyDict_SetItem(index.get(), parsed.ids[i].get(), range.get()));
        Ref days = frame::check(PySet_New(nullptr));
        for (int64_t key : trading.suspended[i]) {
            Ref day = frame::integer(key);
            frame::check_status(PySet_Add(days.get(), day.get()));
        }
        frame::check_status(PyDict_SetItem(suspended_days.get(), parsed.ids[i].get(), days.get()));
    }
    return {index, suspended_days};
}

// A day-bar table opened and checked: its line_map, its length (every bar
// column as long) and its instruments' validated row ranges.
struct BarFile {
    Ref table;
    Ref line_map;
    npy_intp n_rows;
    LineMap parsed;
};

BarFile open_bar_file(PyObject* path) {
    Ref table = open_table(path);
    Ref line_map = line_map_of(table.get(), path);
    const npy_intp n_rows = table_length(table.get(), path);
    check_column_lengths(table.get(), path, {"date", "open", "close", "high", "low", "volume", "total_turnover"},
                         n_rows);
    LineMap parsed = parse_line_map(line_map.get(), n_rows, path);
    return {std::move(table), std::move(line_map), n_rows, std::move(parsed)};
}

Ref stock_store_init(const Args& a) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    PyObject* converter = a[2];
    PyObject* ex_factor = a[3];
    // Reading a table makes a few objects per block, none of them kept: no collection walks the process meanwhile.
    frame::WithoutCollector no_collection;
    auto [table, line_map, n_rows, parsed] = open_bar_file(path);
    auto state = std::make_unique<BarStoreState>();
    state->stock = true;
    TradingRows trading;
    // The bars' dates as stored (int32), for every query.
    Ref bar_table = load_in_one_pass(table.get(), path, converter, ex_factor, parsed, n_rows, trading, state->dates);
    if (!bar_table) {
        // The general path: whole columns, the rows split, then each field and the ex-rights factors stored.
        Ref volume_column = column_of(table.get(), "volume", path);
        Ref date_column = column_of(table.get(), "date", path);
        // An int64 volume column is read as stored: `v != 0` is the same test on the integers.
        const bool integer_volume = plain_column(volume_column.get(), NPY_INT64);
        Ref volume = integer_volume ? volume_column : frame::as_array(volume_column.get(), NPY_FLOAT64, 1, 1);
        Ref dates = frame::as_array(date_column.get(), NPY_INT64, 1, 1);
        if (frame::length(volume.get()) != n_rows || frame::length(dates.get()) != n_rows) {
            frame::raise_format(PyExc_ValueError, "%S: the date and volume columns do not read as %zd rows each", path,
                                Py_ssize_t(n_rows));
        }
        trading = trading_rows_of(path, parsed, volume.get(), dates.get(), integer_volume);
        dates = Ref();
        volume = Ref();
        bar_table = new_bar_table(npy_intp(trading.count));
        store_bar_fields(table.get(), path, bar_table.get(), converter, std::move(volume_column),
                         std::move(date_column), trading, parsed);
        std::vector<uint8_t>().swap(trading.traded);  // every field is in place: release the row flags
        state->dates = record_dates(bar_table.get());
        store_ex_factors(bar_table.get(), trading, parsed, ex_factor, state->dates);
    }
    auto [index, suspended_days] = index_and_suspended_days(parsed, trading);
    state->ranges = trading.kept;
    state->suspended = std::move(trading.suspended);
    state->slots = slot_dict(parsed.ids);
    attach_table(*state, bar_table);
    frame::set_attr(self, "_table", bar_table.get());
    frame::set_attr(self, "_index", index.get());
    frame::set_attr(self, "_suspended_days", suspended_days.get());
    frame::set_attr(self, "_native", frame::make_state(std::move(state), bar_store_capsule).get());
    return none();
}

// StockDayBarStore.get and IndexDayBarStore.get.
Ref bar_store_get(const Args& a) {
    PyObject* order_book_id = a[1];
    require_identifier(order_book_id);
    Ref capsule = frame::attr(a[0], "_native");
    const BarStoreState& state = frame::state_of<BarStoreState>(capsule.get(), bar_store_capsule);
    const int64_t slot = state.slot_of(order_book_id);
    if (slot < 0) return Ref::borrow(empty_array());
    return store_query(state, slot, order_book_id, a[2], a[3], window_length(a[4], "length"));
}

constexpr frame::Signature stock_store_init_sig{
    "vantrel.execute.market_feed.StockDayBarStore.__init__",
    "StockDayBarStore.__init__",
    {"self", "path", "converter", "ex_factor"},
    4,
    4,
    "Read the stock day-bar table at `path`: trading days become bars (converted with `converter`, each with "
    "the ex-rights factor in force from `ex_factor`), zero-volume days become suspended days."};
constexpr frame::Signature stock_store_get_sig{
    "vantrel.execute.market_feed.StockDayBarStore.get",
    "StockDayBarStore.get",
    {"self", "order_book_id", "field", "date", "length"},
    5,
    5,
    "The last `length` values of `field` of a stock up to `date`, forward-adjusted to the window's last bar "
    "(\"date\" and \"total_turnover\" unadjusted, as read-only views); EMPTY_ARRAY for a stock not held."};

// ------------------------------------------------------------- IndexDayBarStore

// Every index's dates plausible keys, strictly ascending.
void check_index_dates(PyObject* path, const LineMap& parsed, std::span<const int64_t> keys) {
    for (size_t i = 0; i < parsed.ranges.size(); ++i) {
        for (int64_t row = parsed.ranges[i].start; row < parsed.ranges[i].end; ++row) {
            const int64_t key = keys[size_t(row)];
            RowRule broken = RowRule::none;
            if (!plausible_date_key(key)) broken = RowRule::date_key;
            else if (row > parsed.ranges[i].start && key <= keys[size_t(row - 1)]) broken = RowRule::date_order;
            if (broken != RowRule::none) {
                Ref value = frame::integer(key);
                refuse_row(path, "date", parsed.ids[i].get(), row, value.get(), broken);
            }
        }
    }
}

// Every index row's volume usable, and its prices too when it has volume.
void check_index_values(PyObject* path, const LineMap& parsed, PyObject* bar_table) {
    const char* records = static_cast<const char*>(PyArray_DATA(frame::arr(bar_table)));
    const npy_intp record_size = PyArray_ITEMSIZE(frame::arr(bar_table));
    auto field_at = [&](int64_t row, BarField f) {
        double value;
        std::memcpy(&value, records + row * record_size + g_offsets[size_t(f)], sizeof value);
        return value;
    };
    for (size_t i = 0; i < parsed.ranges.size(); ++i) {
        for (int64_t row = parsed.ranges[i].start; row < parsed.ranges[i].end; ++row) {
            const double volume = field_at(row, BarField::volume);
            if (!usable_volume(volume)) {
                Ref value = frame::floating(volume);
                refuse_row(path, "volume", parsed.ids[i].get(), row, value.get(), RowRule::volume_sign);
            }
            if (volume == 0) continue;
            for (BarField f : {BarField::open, BarField::close, BarField::high, BarField::low}) {
                if (!usable_price(field_at(row, f))) {
                    Ref value = frame::floating(field_at(row, f));
                    refuse_row(path, name_of(f), parsed.ids[i].get(), row, value.get(), RowRule::price_sign);
                }
            }
        }
    }
}

Ref index_store_init(const Args& a) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    PyObject* converter = a[2];
    auto [table, line_map, n_rows, parsed] = open_bar_file(path);
    Ref bar_table = new_bar_table(n_rows);
    {
        Ref dates = column_of(table.get(), "date", path);
        Ref keys = frame::as_array(dates.get(), NPY_INT64, 1, 1);
        check_index_dates(path, parsed, frame::span_of<const int64_t>(keys.get()));
        set_field(bar_table.get(), BarField::date, dates.get());
    }
    for (BarField f : loaded_fields) {
        Ref column = column_of(table.get(), name_of(f), path);
        Ref name = frame::str(name_of(f));
        Ref converted = frame::call_method(converter, "convert", {name.get(), column.get()});
        set_field(bar_table.get(), f, converted.get());
    }
    // Indexes are never adjusted; their factor field holds 1.0 rather than garbage.
    Ref one = frame::floating(1.0);
    set_field(bar_table.get(), BarField::ex_factor, one.get());
    check_index_values(path, parsed, bar_table.get());

    auto state = std::make_unique<BarStoreState>();
    state->ranges = parsed.ranges;
    state->slots = slot_dict(parsed.ids);
    attach_table(*state, bar_table);
    frame::set_attr(self, "_table", bar_table.get());
    frame::set_attr(self, "_index", line_map.get());
    frame::set_attr(self, "_native", frame::make_state(std::move(state), bar_store_capsule).get());
    return none();
}

constexpr frame::Signature index_store_init_sig{
    "vantrel.execute.market_feed.IndexDayBarStore.__init__", "IndexDayBarStore.__init__", {"self", "path", "converter"},
    3, 3, "Read the index day-bar table at `path`, every row converted with `converter`."};
constexpr frame::Signature index_store_get_sig{
    "vantrel.execute.market_feed.IndexDayBarStore.get",
    "IndexDayBarStore.get",
    {"self", "order_book_id", "field", "date", "length"},
    5,
    5,
    "The last `length` values of `field` of an index up to `date`, as a read-only view; EMPTY_ARRAY for an "
    "index not held."};

// A plain store class of this module with its methods and docstring.
Ref make_store_class(const frame::ModuleContext& m, const char* name, const char* doc,
                     void (*add_methods)(PyObject*, const frame::ModuleContext&)) {
    Ref ns = frame::check(PyDict_New());
    add_methods(ns.get(), m);
    Ref doc_text = frame::str(doc);
    frame::check_status(PyDict_SetItemString(ns.get(), "__doc__", doc_text.get()));
    Ref bases = frame::tuple_of({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    return frame::make_class(name, bases.get(), ns.get(), m.name);
}

// The day-bar record dtype and the byte offset of each field.
void build_layout() {
    Ref numpy = global("np");
    Ref dtype = frame::attr(numpy.get(), "dtype");
    Ref pairs = frame::check(PyList_New(0));
    for (int f = 0; f < bar_field_count; ++f) {
        Ref pair = frame::check(Py_BuildValue("(ss)", field_names[size_t(f)], f == 0 ? "int32" : "float"));
        frame::check_status(PyList_Append(pairs.get(), pair.get()));
    }
    Ref layout = frame::call(dtype.get(), pairs.get());
    Ref fields = frame::attr(layout.get(), "fields");
    for (int f = 0; f < bar_field_count; ++f) {
        Ref entry = frame::check(PyMapping_GetItemString(fields.get(), field_names[size_t(f)]));
        Ref offset = frame::check(PySequence_GetItem(entry.get(), 1));
        g_offsets[size_t(f)] = PyLong_AsSsize_t(offset.get());
    }
    g_layout = layout.release();
}

}  // namespace

int64_t BarStoreState::slot_of(PyObject* order_book_id) const {
    PyObject* slot = PyDict_GetItemWithError(slots.get(), order_book_id);
    if (!slot) {
        if (PyErr_Occurred()) throw frame::PyError{};
        return -1;
    }
    return PyLong_AsSsize_t(slot);
}

std::span<const int32_t> BarStoreState::dates_of(int64_t slot) const {
    const RowRange r = ranges[size_t(slot)];
    return {dates.data() + r.start, size_t(r.size())};
}

bool BarStoreState::suspended_on(int64_t slot, int64_t key) const {
    if (!stock) return false;
    const auto& days = suspended[size_t(slot)];
    return std::binary_search(days.begin(), days.end(), key);
}

const BarStoreState& bar_store_state(PyObject* capsule) {
    return frame::state_of<BarStoreState>(capsule, bar_store_capsule);
}

BarField bar_field(PyObject* field) {
    if (!PyUnicode_Check(field)) {
        frame::raise_format(PyExc_TypeError, "field must be a str naming a bar field, not %.200s", Py_TYPE(field)->tp_name);
    }
    for (int f = 0; f < bar_field_count; ++f) {
        if (PyUnicode_CompareWithASCIIString(field, field_names[size_t(f)]) == 0) return BarField(f);
    }
    if (PyErr_Occurred()) throw frame::PyError{};
    Ref hint = unknown_name_hint(field);
    frame::raise_format(PyExc_ValueError, "no field of name %U: %U", field, hint.get());
}

const char* bar_field_name(BarField f) { return name_of(f); }

Ref unknown_name_hint(PyObject* name) {
    // The fields a query can ask for (the record's ex_factor is internal).
    Ref fields = frame::check(PyList_New(0));
    for (int f = 0; f < int(BarField::ex_factor); ++f) {
        Ref field = frame::str(field_names[size_t(f)]);
        frame::check_status(PyList_Append(fields.get(), field.get()));
    }
    Ref factors;
    Ref store_note;
    {
        // The client may have no open store, or be a stand-in without a list: say so instead.
        Ref client = global("morlith");
        Ref lister = Ref::steal(PyObject_GetAttrString(client.get(), "list_factors"));
        Ref listed = Ref::steal(lister ? PyObject_CallNoArgs(lister.get()) : nullptr);
        if (listed) factors = Ref::steal(PySequence_List(listed.get()));
        if (!factors) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw frame::PyError{};
            frame::SavedError failure;
            store_note = failure.text();
        }
    }
    Ref candidates = frame::check(PySequence_List(fields.get()));
    if (factors) frame::check_status(PyList_SetSlice(candidates.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, factors.get()));
    Ref separator = frame::str(", ");
    Ref field_text = frame::check(PyUnicode_Join(separator.get(), fields.get()));
    Ref factor_text;
    if (factors) {
        const Py_ssize_t shown = std::min<Py_ssize_t>(PyList_GET_SIZE(factors.get()), 30);
        Ref first = frame::check(PyList_GetSlice(factors.get(), 0, shown));
        Ref joined = frame::check(PyUnicode_Join(separator.get(), first.get()));
        const Py_ssize_t more = PyList_GET_SIZE(factors.get()) - shown;
        factor_text = more > 0 ? frame::check(PyUnicode_FromFormat("%U and %zd more", joined.get(), more))
                      : shown ? joined
                              : frame::str("none");
    } else {
        factor_text = frame::check(PyUnicode_FromFormat("unknown (%U)", store_note.get()));
    }
    Ref nearest = frame::str("");
    if (PyUnicode_Check(name)) {
        Ref difflib = frame::import("difflib");
        Ref close = frame::attr(difflib.get(), "get_close_matches");
        Ref count = frame::integer(1);
        Ref cutoff = frame::floating(0.75);  // "clsoe" finds "close"; "pe" finds no "open"
        Ref matches = frame::call(close.get(), name, candidates.get(), count.get(), cutoff.get());
        if (PyList_Check(matches.get()) && PyList_GET_SIZE(matches.get()) > 0) {
            nearest = frame::check(PyUnicode_FromFormat(" (did you mean %R?)", PyList_GET_ITEM(matches.get(), 0)));
        }
    }
    return frame::check(PyUnicode_FromFormat("the day-bar fields are %U; the factor store holds %U%U", field_text.get(),
                                             factor_text.get(), nearest.get()));
}

std::optional<Window> checked_window(const BarStoreState& store, int64_t slot, PyObject* field,
                                     PyObject* order_book_id, PyObject* shown_date, int64_t key, int64_t length) {
    const Window w = bar_window(store.dates_of(slot), key, length);
    if (w.has_bar || store.suspended_on(slot, key)) [[likely]] return w;
    // The message is "{} {} @ {} is not available".format(field, order_book_id, date), built in one step.
    Ref message;
    // format(date, "") is str(date) for the date types; other values take the general path.
    Ref shown_text = shown_date ? date_text(shown_date) : Ref();
    if (PyUnicode_CheckExact(field) && PyUnicode_CheckExact(order_book_id) && (!shown_date || shown_text)) {
        message = Ref::steal(shown_text ? PyUnicode_FromFormat("%U %U @ %U is not available", field, order_book_id,
                                                               shown_text.get())
                                        : PyUnicode_FromFormat("%U %U @ %lld is not available", field, order_book_id,
                                                               (long long)key));
        if (!message) return std::nullopt;
    } else {
        Ref shown = shown_date ? Ref::borrow(shown_date) : frame::integer(key);
        message = format_message("{} {} @ {} is not available", {field, order_book_id, shown.get()});
    }
    set_unavailable(message.get());
    return std::nullopt;
}

Ref window_values(const BarStoreState& store, int64_t slot, BarField field, Window w) {
    const RowRange r = store.ranges[size_t(slot)];
    const npy_intp n = npy_intp(w.pos - w.left);
    const char* first = store.records + (r.start + w.left) * store.record_size + g_offsets[size_t(field)];
    const bool shared = !store.stock || field == BarField::date || field == BarField::total_turnover || n == 0;
    if (shared) return readonly_view(store.table.get(), first, typenum_of(field), n, store.record_size);
    Ref out = frame::new_array(NPY_FLOAT64, n);
    // The window's factors, gathered from the records (on the stack for windows of usual lengths).
    constexpr npy_intp stack_factors = 256;
    double on_stack[stack_factors];
    std::vector<double> on_heap;
    double* ex = on_stack;
    if (n > stack_factors) {
        on_heap.resize(size_t(n));
        ex = on_heap.data();
    }
    const char* ex_first =
        store.records + (r.start + w.left) * store.record_size + g_offsets[size_t(BarField::ex_factor)];
    for (npy_intp k = 0; k < n; ++k) std::memcpy(&ex[k], ex_first + k * store.record_size, sizeof(double));
    adjust_window({first, store.record_size}, std::span<const double>(ex, size_t(n)), field == BarField::volume,
                  frame::data<double>(out.get()));
    return out;
}

Ref store_query(const BarStoreState& store, int64_t slot, PyObject* order_book_id, PyObject* field, PyObject* date,
                int64_t length) {
    const int64_t key = timestamp_key(date);
    const BarField f = bar_field(field);
    const auto w = checked_window(store, slot, field, order_book_id, store.stock ? date : nullptr, key, length);
    if (!w) return Ref();
    return window_values(store, slot, f, *w);
}

const frame::Signature& store_get_signature(const BarStoreState& store) {
    return store.stock ? stock_store_get_sig : index_store_get_sig;
}

void define_stores(const frame::ModuleContext& m) {
    build_layout();
    {
        Ref ex_class =
            make_store_class(m, "ExFactorStore", "The cumulative ex-rights factors of stocks, read from a bundle table.",
                             [](PyObject* ns, const frame::ModuleContext& mc) {
                                 add_method<ex_store_init_sig, &ex_store_init>(ns, mc);
                                 add_method<ex_store_get_sig, &ex_store_get>(ns, mc);
                             });
        Ref get = frame::attr(ex_class.get(), "get");
        m.bind("ExFactorStore", ex_class.get());
        g_ex_store_get = get.release();
        g_ex_store_class = ex_class.release();
    }

    Ref empty = frame::new_array(NPY_FLOAT64, 0);
    frame::make_readonly(empty.get());
    m.bind("EMPTY_ARRAY", empty.get());
    set_empty_array(empty);

    m.bind("StockDayBarStore",
           make_store_class(m, "StockDayBarStore",
                            "Day bars of stocks in memory: trading days only, each with its ex-rights factor.",
                            [](PyObject* ns, const frame::ModuleContext& mc) {
                                add_method<stock_store_init_sig, &stock_store_init>(ns, mc);
                                add_method<stock_store_get_sig, &bar_store_get>(ns, mc);
                            })
               .get());
    m.bind("IndexDayBarStore",
           make_store_class(m, "IndexDayBarStore", "Day bars of indexes in memory, unadjusted.",
                            [](PyObject* ns, const frame::ModuleContext& mc) {
                                add_method<index_store_init_sig, &index_store_init>(ns, mc);
                                add_method<index_store_get_sig, &bar_store_get>(ns, mc);
                            })
               .get());
}

}  // namespace feed
