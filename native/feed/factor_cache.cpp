// The per-thread factor cache of FactorMarketFeed: prepare_for fetches a
// factor once for many stocks and a long range, _get_factor answers a window
// from it (or asks the data client on a miss), get_factor aligns the answer
// with the stock's bars and leaves out suspended days.
//
// Factor tables need not hold a row for every trading day (monthly
// fundamentals, a factor computed every other day), so every answer is
// aligned by date, never by position: the value of each trading day of the
// window is the table's row of that day, NaN when the table has none.
#include "data_source.hpp"

#include "frame/state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace feed {
namespace {

constexpr const char* prepared_capsule = "vantrel.market_feed.PreparedFactor";
constexpr int64_t prefetch_margin = 150;

// A new reference to None.
Ref none() { return Ref::borrow(Py_None); }

// getattr(obj, name, None) without the None: an empty Ref when the attribute is missing.
Ref optional_attr(PyObject* obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw frame::PyError{};
        PyErr_Clear();
    }
    return Ref::steal(value);
}

// This thread's dict of prepared tables (created on first use).
Ref prepared_tables(const FeedState& state) {
    static PyObject* by_factor_name = frame::interned("by_factor");
    Ref holder = optional_attr(state.prepared_local.get(), by_factor_name);
    if (!holder) {
        holder = frame::check(PyDict_New());
        frame::check_status(PyObject_SetAttr(state.prepared_local.get(), by_factor_name, holder.get()));
    }
    return holder;
}

// True when `factor` names one of the bar fields `first` through `last`, in
// layout order: get_factor hands "date" through "total_turnover" to
// get_market_data, prepare_for leaves "open" through "total_turnover" alone.
bool is_market_field(PyObject* factor, BarField first, BarField last) {
    for (int f = int(first); f <= int(last); ++f) {
        const char* name = bar_field_name(BarField(f));
        if (PyUnicode_CheckExact(factor)) {
            if (PyUnicode_CompareWithASCIIString(factor, name) == 0) return true;
            continue;
        }
        // Anything else is compared with the interpreter's equality, like `factor in (...)`.
        Ref text = frame::str(name);
        if (frame::check_status(PyObject_RichCompareBool(factor, text.get(), Py_EQ))) return true;
    }
    return false;
}

// What a factor table (a cached one, or a client's answer) offers for
// answering by date, prepared once per table.
struct PreparedFactor {
    Ref source;                     // the table itself (compared by identity)
    bool series = false;            // a Series answers for every identifier
    bool searchable = false;        // its index is strictly ascending dates
    std::vector<int64_t> keys;      // date keys of its index
    int64_t first_key = 0, last_key = 0;  // the days the table answers for
    Ref values;                     // float64 values, rows = dates (empty: values read through pandas)
    const char* data = nullptr;
    npy_intp row_stride = 0, column_stride = 0;
    Ref columns;                    // DataFrame: column label -> position
};

// Date keys of a pandas DatetimeIndex, or false for any other index.
bool index_keys(PyObject* index, std::vector<int64_t>& keys) {
    Ref pandas = global("pd");
    Ref datetime_index = frame::attr(pandas.get(), "DatetimeIndex");
    if (!frame::check_status(PyObject_IsInstance(index, datetime_index.get()))) return false;
    Ref parts[3] = {frame::attr(index, "year"), frame::attr(index, "month"), frame::attr(index, "day")};
    Ref arrays[3];
    try {
        for (int i = 0; i < 3; ++i) arrays[i] = frame::as_array(parts[i].get(), NPY_INT64, 1, 1);
    } catch (const frame::PyError&) {
        PyErr_Clear();  // NaT in the index: its parts are floats; such a table is never searched
        return false;
    }
    const npy_intp n = frame::length(arrays[0].get());
    keys.resize(size_t(n));
    const int64_t *y = frame::data<int64_t>(arrays[0].get()), *m = frame::data<int64_t>(arrays[1].get()),
                  *d = frame::data<int64_t>(arrays[2].get());
    for (npy_intp k = 0; k < n; ++k) keys[size_t(k)] = y[k] * 10000 + m[k] * 100 + d[k];
    return strictly_ascending(keys);
}

// A one- or two-dimensional float64 numpy array.
bool is_float64_array(PyObject* obj) {
    return PyArray_Check(obj) && PyArray_TYPE(frame::arr(obj)) == NPY_FLOAT64 &&
           (PyArray_NDIM(frame::arr(obj)) == 1 || PyArray_NDIM(frame::arr(obj)) == 2);
}

// Prepare a table: the date keys of its index, its values as float64 (when
// they are numbers) and its column positions.
std::unique_ptr<PreparedFactor> prepare(PyObject* table) {
    auto prepared = std::make_unique<PreparedFactor>();
    prepared->source = Ref::borrow(table);
    Ref pandas = global("pd");
    Ref series_type = frame::attr(pandas.get(), "Series");
    Ref frame_type = frame::attr(pandas.get(), "DataFrame");
    prepared->series = frame::check_status(PyObject_IsInstance(table, series_type.get()));
    const bool is_frame = !prepared->series && frame::check_status(PyObject_IsInstance(table, frame_type.get()));
    if (!prepared->series && !is_frame) return prepared;  // anything else: answered by position
    Ref index = frame::attr(table, "index");
    prepared->searchable = index_keys(index.get(), prepared->keys);
    if (!prepared->searchable) return prepared;
    if (!prepared->keys.empty()) {
        prepared->first_key = prepared->keys.front();
        prepared->last_key = prepared->keys.back();
    }

    Ref values;
    if (prepared->series) {
        values = frame::attr(table, "values");
    } else {
        Ref columns = frame::attr(table, "columns");
        Ref unique = frame::attr(columns.get(), "is_unique");
        if (!frame::truthy(unique.get())) return prepared;
        values = frame::call_method(table, "to_numpy");
        Ref positions = frame::check(PyDict_New());
        Ref labels = frame::check(PySequence_List(columns.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
            Ref position = frame::integer(i);
            frame::check_status(PyDict_SetItem(positions.get(), PyList_GET_ITEM(labels.get(), i), position.get()));
        }
        prepared->columns = positions;
    }
    if (!is_float64_array(values.get())) {
        // Integers and booleans answer as floats (NaN marks a day without a row); other values go through pandas.
        const bool numbers = PyArray_Check(values.get()) &&
                             (PyArray_ISINTEGER(frame::arr(values.get())) || PyArray_ISBOOL(frame::arr(values.get())) ||
                              PyArray_ISFLOAT(frame::arr(values.get())));
        if (!numbers) return prepared;
        values = frame::check(PyArray_Cast(frame::arr(values.get()), NPY_FLOAT64));
    }
    PyArrayObject* array = frame::arr(values.get());
    if (npy_intp(prepared->keys.size()) != PyArray_DIM(array, 0)) {
        prepared->searchable = false;
        return prepared;
    }
    prepared->data = static_cast<const char*>(PyArray_DATA(array));
    prepared->row_stride = PyArray_STRIDE(array, 0);
    prepared->column_stride = PyArray_NDIM(array) == 2 ? PyArray_STRIDE(array, 1) : 0;
    prepared->values = values;
    return prepared;
}

// The prepared form of the cached table `cached` for this thread, made on first use.
const PreparedFactor& prepared_for(const FeedState& state, PyObject* factor, PyObject* cached, Ref& keep) {
    Ref holder = prepared_tables(state);
    PyObject* capsule = PyDict_GetItemWithError(holder.get(), factor);
    if (!capsule && PyErr_Occurred()) throw frame::PyError{};
    if (capsule) {
        keep = Ref::borrow(capsule);
        const PreparedFactor& found = frame::state_of<PreparedFactor>(capsule, prepared_capsule);
        if (found.source.get() == cached) return found;
    }
    keep = frame::make_state(prepare(cached), prepared_capsule);
    frame::check_status(PyDict_SetItem(holder.get(), factor, keep.get()));
    return frame::state_of<PreparedFactor>(keep.get(), prepared_capsule);
}

// The suspension flags of a stock over calendar positions, read in place
// (`first` is null for an identifier without a column: never suspended).
struct FlagSpan {
    const char* first = nullptr;
    npy_intp stride = 0;
    bool at(npy_intp k) const { return first && first[k * stride] != 0; }
};

// The flags of one stock from calendar position `left` on.
FlagSpan flag_span(const FeedState& state, PyObject* order_book_id, int64_t left, npy_intp count) {
    if (count == 0) return {};
    PyObject* column = PyDict_GetItemWithError(state.stock_columns.get(), order_book_id);
    if (!column) {
        if (PyErr_Occurred()) throw frame::PyError{};
        return {};
    }
    return {reinterpret_cast<const char*>(state.suspended_data) + left * state.date_stride +
                PyLong_AsSsize_t(column) * state.stock_stride,
            state.date_stride};
}

// The values of one column of a prepared float table on the trading days at
// calendar positions [left, right), NaN where the table has no row for a day,
// leaving out the days `skip` flags.  `contiguous` tells whether the rows
// found are consecutive rows of the table, one per day (a view would do).
Ref aligned_floats(const FeedState& state, const PreparedFactor& table, npy_intp column, int64_t left, int64_t right,
                   FlagSpan skip, bool* contiguous = nullptr, int64_t* first_row = nullptr) {
    const auto& keys = table.keys;
    const npy_intp span = npy_intp(std::max<int64_t>(0, right - left));
    npy_intp kept = 0;
    for (npy_intp k = 0; k < span; ++k) kept += !skip.at(k);
    Ref out = frame::new_array(NPY_FLOAT64, kept);
    double* dst = frame::data<double>(out.get());
    const char* base = table.data + column * table.column_stride;
    size_t row = span ? size_t(std::lower_bound(keys.begin(), keys.end(), state.keys[size_t(left)]) - keys.begin()) : 0;
    bool consecutive = true;
    const size_t start_row = row;
    for (npy_intp k = 0; k < span; ++k) {
        const int64_t key = state.keys[size_t(left + k)];
        while (row < keys.size() && keys[row] < key) ++row;
        const bool found = row < keys.size() && keys[row] == key;
        consecutive = consecutive && found && row == start_row + size_t(k);
        if (skip.at(k)) continue;
        if (found) {
            std::memcpy(dst++, base + npy_intp(row) * table.row_stride, sizeof(double));
        } else {
            *dst++ = std::numeric_limits<double>::quiet_NaN();
        }
    }
    if (contiguous) *contiguous = consecutive;
    if (first_row) *first_row = int64_t(start_row);
    return out;
}

// `series.reindex(<trading dates [left, right)>).values[~flags]`: the same
// alignment through pandas, for tables whose values are not numbers.
Ref aligned_objects(const FeedState& state, PyObject* series, int64_t left, int64_t right, PyObject* flags) {
    Ref dates = trading_dates_slice(state, left, right);
    Ref reindexed = frame::call_method(series, "reindex", {dates.get()});
    Ref values = frame::attr(reindexed.get(), "values");
    if (!flags) return values;
    Ref kept = frame::check(PyNumber_Invert(flags));
    return frame::check(PyObject_GetItem(values.get(), kept.get()));
}

// The calling thread's cache, or an empty Ref when the thread has none yet
// (a thread that never prepared anything simply misses).
Ref thread_cache(PyObject* self) {
    static PyObject* local_name = frame::interned("_local");
    static PyObject* cache_name = frame::interned("cache");
    Ref local = frame::attr(self, local_name);
    Ref cache = optional_attr(local.get(), cache_name);
    if (cache && cache.get() == Py_None) return Ref();
    return cache;
}

// The cached table of `factor` in this thread, or an empty Ref.
Ref cached_table(PyObject* self, PyObject* factor) {
    Ref cache = thread_cache(self);
    if (!cache) return Ref();
    if (PyDict_CheckExact(cache.get())) {
        PyObject* cached = PyDict_GetItemWithError(cache.get(), factor);
        if (!cached && PyErr_Occurred()) throw frame::PyError{};
        return Ref::borrow(cached);
    }
    if (!frame::check_status(PySequence_Contains(cache.get(), factor))) return Ref();
    return frame::check(PyObject_GetItem(cache.get(), factor));
}

// The column of one identifier in a prepared table: its position (float
// tables), or the Series itself (others).  KeyError when a DataFrame lacks it.
struct Column {
    npy_intp position = 0;
    Ref series;
};
Column column_of(const PreparedFactor& prepared, PyObject* table, PyObject* order_book_id) {
    Column out;
    if (prepared.series) {
        out.series = Ref::borrow(table);
    } else if (prepared.columns && prepared.values) {
        PyObject* found = PyDict_GetItemWithError(prepared.columns.get(), order_book_id);
        if (!found) {
            if (PyErr_Occurred()) throw frame::PyError{};
            PyErr_SetObject(PyExc_KeyError, order_book_id);
            throw frame::PyError{};
        }
        out.position = PyLong_AsSsize_t(found);
    } else {
        out.series = frame::check(PyObject_GetItem(table, order_book_id));
    }
    return out;
}

// True when the table answers for every day from `first_key` through `last_key`.
bool covers(const PreparedFactor& prepared, int64_t first_key, int64_t last_key) {
    return prepared.searchable && !prepared.keys.empty() && prepared.first_key <= first_key &&
           last_key <= prepared.last_key;
}

// morlith.get_factor(ids, factor, start_date=..., end_date=...), looked up at each call.
Ref ask_client(PyObject* order_book_ids, PyObject* factor, PyObject* start_date, PyObject* end_date) {
    Ref client = global("morlith");
    Ref get_factor = frame::attr(client.get(), "get_factor");
    return frame::call_kw(get_factor.get(), {order_book_ids, factor}, {{"start_date", start_date}, {"end_date", end_date}});
}

// A miss: the line on standard output, then the client's answer.
Ref missed(PyObject* order_book_id, PyObject* factor, PyObject* start_date, PyObject* end_date, PyObject* length) {
    static PyObject* prefix = frame::interned("prepared cache not hitted: ");
    print_line({prefix, order_book_id, length, start_date, end_date});
    return ask_client(order_book_id, factor, start_date, end_date);
}

// The client knows no factor of this name: say which names exist.
[[noreturn]] void raise_unknown_factor(PyObject* factor, PyObject* order_book_id, PyObject* date) {
    Ref hint = unknown_name_hint(factor);
    Ref message = format_message("factor {!r} of {} @ {} is not available: {}", {factor, order_book_id, date, hint.get()});
    raise_unavailable(message.get());
}

// A date outside the calendar's covered range, in a factor query.
[[noreturn]] void raise_outside_calendar(const FeedState& state, PyObject* factor, PyObject* date) {
    const int64_t first = key_from_days(state.positions.first_day());
    const int64_t last = key_from_days(state.positions.first_day() + state.positions.covered_days() - 1);
    Ref first_key = frame::integer(first), last_key = frame::integer(last);
    Ref message = format_message("factor {}@{} is not available: the trading calendar covers {} through {}",
                                 {factor, date, first_key.get(), last_key.get()});
    raise_unavailable(message.get());
}

// ---------------------------------------------------------------- the methods

Ref feed_prepare_for(const Args& a) {
    PyObject *self = a[0], *factor = a[1], *order_book_ids = a[2], *end_date = a[3], *count = a[4];
    if (is_market_field(factor, BarField::open, BarField::total_turnover)) return none();
    Ref label = frame::str("prepare for");
    print_line({label.get(), factor});
    const int64_t days = window_length(count, "count");
    Ref start_date;
    const bool plain = is_plain_feed(self);
    // Only the calendar day of the end date counts (a time of day, a time zone's instant do not).
    const int64_t end_key = memo_key(end_date);
    if (plain) {
        Ref keep;
        const FeedState& state = feed_state(self, keep);
        const auto positions = state.positions.find(end_key);
        if (!positions) raise_outside_calendar(state, factor, end_date);
        start_date = prev_trading_date(state, positions->right, frame::saturating_add(days, prefetch_margin));
    } else {
        Ref margin = frame::integer(prefetch_margin);
        Ref back = frame::check(PyNumber_Add(count, margin.get()));
        start_date = frame::call_method(self, "get_prev_trading_date", {end_date, back.get()});
    }
    Ref result = ask_client(order_book_ids, factor, start_date.get(), end_date);
    auto unavailable = [&] {
        Ref message = format_message("factor {}@{} is not available", {factor, end_date});
        raise_unavailable(message.get());
    };
    if (result.get() == Py_None) unavailable();
    Ref pandas = global("pd");
    Ref frame_type = frame::attr(pandas.get(), "DataFrame");
    if (frame::check_status(PyObject_IsInstance(result.get(), frame_type.get()))) {
        Ref index = frame::attr(result.get(), "index");
        // A table without rows (an empty factor file) holds nothing up to the end date either.
        const Py_ssize_t rows = PyObject_Length(index.get());
        if (rows < 0) throw frame::PyError{};
        if (rows == 0) unavailable();
        Ref last = frame::check(PySequence_GetItem(index.get(), -1));
        const bool same_day = PyObject_HasAttrString(last.get(), "day") && timestamp_key(last.get()) == end_key;
        if (!same_day) unavailable();
    }
    static PyObject* cache_name = frame::interned("cache");
    Ref local = frame::attr(self, "_local");
    Ref cache = optional_attr(local.get(), cache_name);
    if (!cache || cache.get() == Py_None) {
        cache = frame::check(PyDict_New());
        frame::check_status(PyObject_SetAttr(local.get(), cache_name, cache.get()));
    }
    frame::check_status(PyObject_SetItem(cache.get(), factor, result.get()));
    if (plain) {
        // Prepare the new entry now (the old one is stale): it answers for
        // every day it was asked for, also the days on which it has no row.
        Ref keep;
        const FeedState& state = feed_state(self, keep);
        Ref tables = prepared_tables(state);
        auto prepared = prepare(result.get());
        if (prepared->searchable) {
            prepared->first_key = timestamp_key(start_date.get());
            prepared->last_key = end_key;
        }
        Ref capsule = frame::make_state(std::move(prepared), prepared_capsule);
        frame::check_status(PyDict_SetItem(tables.get(), factor, capsule.get()));
    }
    return none();
}

constexpr frame::Signature private_get_factor_sig{
    "vantrel.execute.market_feed.FactorMarketFeed._get_factor", "FactorMarketFeed._get_factor",
    {"self", "order_book_id", "factor", "start_date", "end_date", "length"}, 6, 6,
    "The factor's values on the `length` trading days ending at `end_date` (NaN for a day the cached table has "
    "no row for), or the data client's answer on a miss."};

// FactorMarketFeed._get_factor: a hit on a float table whose rows are those
// very days is a read-only view of the cached values; other hits are new
// read-only arrays.
Ref feed_private_get_factor(const Args& a) {
    PyObject *self = a[0], *order_book_id = a[1], *factor = a[2], *start_date = a[3], *end_date = a[4];
    const int64_t length = window_length(a[5], "length");
    if (Ref cached = cached_table(self, factor)) {
        Ref keep_state, keep_table;
        const FeedState& state = feed_state(self, keep_state);
        const PreparedFactor& prepared = prepared_for(state, factor, cached.get(), keep_table);
        const Column column = column_of(prepared, cached.get(), order_book_id);
        const int64_t end_key = memo_key(end_date);
        const auto positions = state.positions.find(end_key);
        if (positions && prepared.searchable) {
            const int64_t right = positions->right, left = right - length;
            const int64_t first_key = left < right && left >= 0 ? state.keys[size_t(left)] : end_key;
            if (left >= 0 && covers(prepared, first_key, end_key)) {
                if (!prepared.values) return aligned_objects(state, column.series.get(), left, right, nullptr);
                bool contiguous = false;
                int64_t first_row = 0;
                Ref values = aligned_floats(state, prepared, column.position, left, right, {}, &contiguous, &first_row);
                if (contiguous && length > 0) {
                    return readonly_view(prepared.values.get(),
                                         prepared.data + first_row * prepared.row_stride +
                                             column.position * prepared.column_stride,
                                         NPY_FLOAT64, npy_intp(length), prepared.row_stride);
                }
                frame::make_readonly(values.get());
                return values;
            }
        }
    }
    return missed(order_book_id, factor, start_date, end_date, a[5]);
}

// A client's (or a subclass's) answer for the days at calendar positions
// [left, right): aligned by date when it is a date-indexed pandas object,
// by its end otherwise (a plain sequence of one value per day); suspended
// days left out.
Ref align_answer(const FeedState& state, PyObject* answer, PyObject* order_book_id, int64_t left, int64_t right) {
    const npy_intp span = npy_intp(std::max<int64_t>(0, right - left));
    if (PyArray_Check(answer) || PyList_Check(answer) || PyTuple_Check(answer)) {
        // One value per day already (a hit of _get_factor, or a plain sequence): cut the flags to its end.
        Ref suspended = suspension_flags(state, order_book_id, left, right);
        const Py_ssize_t answered = PyObject_Length(answer);
        if (answered < 0) throw frame::PyError{};
        if (answered < span) suspended = frame::check(PySequence_GetSlice(suspended.get(), span - answered, span));
        Ref kept = frame::check(PyNumber_Invert(suspended.get()));
        Ref array = PyArray_Check(answer) ? Ref::borrow(answer) : frame::as_array(answer, NPY_FLOAT64, 1, 1);
        return frame::check(PyObject_GetItem(array.get(), kept.get()));
    }
    auto prepared = prepare(answer);
    if (prepared->searchable && prepared->values && prepared->series) {
        return aligned_floats(state, *prepared, 0, left, right, flag_span(state, order_book_id, left, span));
    }
    if (prepared->searchable && prepared->series) {
        Ref suspended = suspension_flags(state, order_book_id, left, right);
        return aligned_objects(state, answer, left, right, suspended.get());
    }
    // Anything else is masked by position as it stands, cut at its end.
    Ref suspended = suspension_flags(state, order_book_id, left, right);
    const Py_ssize_t answered = PyObject_Length(answer);
    if (answered < 0) throw frame::PyError{};
    if (answered < span) suspended = frame::check(PySequence_GetSlice(suspended.get(), span - answered, span));
    Ref kept = frame::check(PyNumber_Invert(suspended.get()));
    return frame::check(PyObject_GetItem(answer, kept.get()));
}

// FactorMarketFeed.get_factor.
Ref feed_get_factor(const Args& a) {
    PyObject *self = a[0], *order_book_id = a[1], *factor = a[2], *date = a[3], *length_object = a[4];
    const bool plain = is_plain_feed(self);
    if (is_market_field(factor, BarField::date, BarField::total_turnover)) {
        if (!plain) return frame::call_method(self, "get_market_data", {order_book_id, factor, date, length_object});
        Ref keep;
        const FeedState& state = feed_state(self, keep);
        require_identifier(order_book_id);
        return traced_market_data(state, order_book_id, factor, date, window_length(length_object, "length"));
    }
    require_identifier(order_book_id);
    const int64_t length = window_length(length_object, "length");
    Ref keep;
    const FeedState& state = feed_state(self, keep);
    const BarStoreState& stocks = *state.stocks;
    const int64_t slot = stocks.slot_of(order_book_id);
    // An identifier the stock store lacks has no bars, so no window: the empty answer, as get_market_data gives.
    if (slot < 0) return Ref::borrow(empty_array());
    const int64_t date_key = memo_key(date);
    const auto checked = checked_window(stocks, slot, factor, order_book_id, date, date_key, length);
    if (!checked) return Ref();
    const Window window = *checked;
    if (window.pos == window.left) return Ref::borrow(empty_array());
    const int64_t start_key = stocks.dates_of(slot)[size_t(window.left)];
    const auto start_positions = state.positions.find(start_key);
    const auto end_positions = state.positions.find(date_key);
    if (!start_positions || !end_positions) raise_outside_calendar(state, factor, date);
    const int64_t left = start_positions->left, right = end_positions->right;
    const npy_intp span = npy_intp(std::max<int64_t>(0, right - left));

    if (plain) {
        // What _get_factor would do with the cache, run natively (a failure names _get_factor too).
        Ref hit = frame::traced(private_get_factor_sig.dotted, source.file, [&]() -> Ref {
            Ref cached = cached_table(self, factor);
            if (!cached) return Ref::borrow(Py_None);
            Ref keep_table;
            const PreparedFactor& prepared = prepared_for(state, factor, cached.get(), keep_table);
            const Column column = column_of(prepared, cached.get(), order_book_id);
            if (!covers(prepared, start_key, date_key)) return Ref::borrow(Py_None);
            if (prepared.values) {
                return aligned_floats(state, prepared, column.position, left, right,
                                      flag_span(state, order_book_id, left, span));
            }
            Ref suspended = suspension_flags(state, order_book_id, left, right);
            return aligned_objects(state, column.series.get(), left, right, suspended.get());
        });
        if (hit.get() != Py_None) return hit;
    }
    // The first bar's Timestamp: the calendar's own object when it is a trading date.
    Ref start_date;
    if (start_positions->left < int64_t(state.keys.size()) && state.keys[size_t(start_positions->left)] == start_key) {
        start_date = state.timestamps[size_t(start_positions->left)];
    } else {
        Ref pandas = global("pd");
        Ref timestamp = frame::attr(pandas.get(), "Timestamp");
        Ref text = frame::str(std::to_string(start_key));
        start_date = frame::call(timestamp.get(), text.get());
    }
    Ref span_object = frame::integer(span);
    Ref answer = plain ? frame::traced(private_get_factor_sig.dotted, source.file,
                                       [&] { return missed(order_book_id, factor, start_date.get(), date,
                                                           span_object.get()); })
                       : frame::call_method(self, "_get_factor",
                                            {order_book_id, factor, start_date.get(), date, span_object.get()});
    if (answer.get() == Py_None) raise_unknown_factor(factor, order_book_id, date);
    return align_answer(state, answer.get(), order_book_id, left, right);
}

#define VANTREL_FEED_NAME(member) "vantrel.execute.market_feed.FactorMarketFeed." member
constexpr frame::Signature prepare_for_sig{
    VANTREL_FEED_NAME("prepare_for"), "FactorMarketFeed.prepare_for", {"self", "factor", "order_book_ids", "end_date", "count"},
    5, 5,
    "Fetch a factor for `order_book_ids` over `count` + 150 trading days up to `end_date` and keep it in the "
    "calling thread's cache."};
constexpr frame::Signature get_factor_sig{
    VANTREL_FEED_NAME("get_factor"), "FactorMarketFeed.get_factor", {"self", "order_book_id", "factor", "date", "length"}, 5,
    5,
    "A market field's window, or a factor's values on the trading days of the stock's last `length` bars up to "
    "`date` (suspended days left out, NaN for a day the factor has no value)."};
#undef VANTREL_FEED_NAME

}  // namespace

void add_factor_methods(PyObject* class_ns, const frame::ModuleContext& m) {
    add_method<prepare_for_sig, &feed_prepare_for>(class_ns, m);
    add_method<private_get_factor_sig, &feed_private_get_factor>(class_ns, m);
    add_method<get_factor_sig, &feed_get_factor>(class_ns, m);
}

void forget_prepared(PyObject* self) {
    static PyObject* native_name = frame::interned("_native");
    Ref capsule = optional_attr(self, native_name);
    if (!capsule || !PyCapsule_IsValid(capsule.get(), "vantrel.market_feed.FeedState")) return;
    Ref keep;
    const FeedState& state = feed_state(self, keep);
    Ref fresh = frame::check(PyDict_New());
    frame::check_status(PyObject_SetAttrString(state.prepared_local.get(), "by_factor", fresh.get()));
}

}  // namespace feed
