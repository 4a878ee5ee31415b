// The per-thread factor cache of FactorMarketFeed: prepare_for fetches a
// factor once for many stocks and a long range, _get_factor answers a window
// from it (or asks the data client on a miss), get_factor aligns the answer
// with the stock's bars and leaves out suspended days.
#include "data_source.hpp"

#include "frame/state.hpp"

#include <algorithm>
#include <array>

namespace feed {
namespace {

constexpr const char* prepared_capsule = "vantrel.market_feed.PreparedFactor";

// Names that prepare_for leaves to the bar stores (no fetch, no cache).
constexpr std::array<const char*, 6> prefetch_market_fields{"open", "close", "high", "low", "volume", "total_turnover"};
// Names that get_factor hands to get_market_data.
constexpr std::array<const char*, 7> lookup_market_fields{"date", "open", "close", "high", "low", "volume",
                                                          "total_turnover"};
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

// True when `factor` equals one of `names`.
template <size_t N>
bool is_market_field(PyObject* factor, const std::array<const char*, N>& names) {
    if (PyUnicode_CheckExact(factor)) {
        for (const char* name : names)
            if (PyUnicode_CompareWithASCIIString(factor, name) == 0) return true;
        return false;
    }
    // Anything else is compared with the interpreter's equality, like `factor in (...)`.
    for (const char* name : names) {
        Ref text = frame::str(name);
        if (frame::check_status(PyObject_RichCompareBool(factor, text.get(), Py_EQ))) return true;
    }
    return false;
}

// What a cached table offers to the hit path, prepared once per cached object.
struct PreparedFactor {
    Ref source;                     // the cached object itself (compared by identity)
    bool series = false;            // a Series answers for every identifier
    bool searchable = false;        // its index is strictly ascending dates
    std::vector<int64_t> keys;      // date keys of its index
    Ref values;                     // float64 values, rows = dates (empty: read values per call)
    const char* data = nullptr;
    npy_intp row_stride = 0, column_stride = 0;
    Ref columns;                    // DataFrame: column label -> position
};

// Date keys of a pandas DatetimeIndex, or nothing for any other index.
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

// Prepare a cached table: date keys of its index, its float values and column positions.
std::unique_ptr<PreparedFactor> prepare(PyObject* cached) {
    auto prepared = std::make_unique<PreparedFactor>();
    prepared->source = Ref::borrow(cached);
    Ref pandas = global("pd");
    Ref series_type = frame::attr(pandas.get(), "Series");
    Ref frame_type = frame::attr(pandas.get(), "DataFrame");
    prepared->series = frame::check_status(PyObject_IsInstance(cached, series_type.get()));
    const bool table = !prepared->series && frame::check_status(PyObject_IsInstance(cached, frame_type.get()));
    if (!prepared->series && !table) return prepared;  // anything else: the generic path
    Ref index = frame::attr(cached, "index");
    prepared->searchable = index_keys(index.get(), prepared->keys);
    if (!prepared->searchable) return prepared;

    Ref values;
    if (prepared->series) {
        values = frame::attr(cached, "values");
    } else {
        Ref columns = frame::attr(cached, "columns");
        Ref unique = frame::attr(columns.get(), "is_unique");
        if (!frame::truthy(unique.get())) return prepared;
        values = frame::call_method(cached, "to_numpy");
        Ref positions = frame::check(PyDict_New());
        Ref labels = frame::check(PySequence_List(columns.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.get()); ++i) {
            Ref position = frame::integer(i);
            frame::check_status(PyDict_SetItem(positions.get(), PyList_GET_ITEM(labels.get(), i), position.get()));
        }
        prepared->columns = positions;
    }
    if (!is_float64_array(values.get())) {
        prepared->columns = Ref();
        return prepared;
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

// The prepared form of `cached` for this thread, made on first use.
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

// The answer of _get_factor: either values of a prepared float table, read in
// place (`floats`), or any object (`values`).
struct FactorAnswer {
    Ref values;
    bool floats = false;
    Ref owner;                  // the array the float values live in
    const char* first = nullptr;
    npy_intp stride = 0;
    npy_intp count = 0;
};

// An answer that is any object (a client's result, a slice of non-float values).
FactorAnswer object_answer(Ref values) {
    FactorAnswer answer;
    answer.values = std::move(values);
    return answer;
}

// The calling thread's cache (AttributeError for `cache` when it has none).
Ref thread_cache(PyObject* self) {
    static PyObject* local_name = frame::interned("_local");
    static PyObject* cache_name = frame::interned("cache");
    Ref local = frame::attr(self, local_name);
    return frame::attr(local.get(), cache_name);
}

// A cache hit: the `length` values ending at the label equal to `end_key`, or
// an empty Ref when the cached table cannot answer (a miss).
FactorAnswer cached_values(const FeedState& state, PyObject* factor, PyObject* cached, PyObject* order_book_id,
                           PyObject* end_date, const int64_t* known_end_key, int64_t length) {
    Ref keep;
    const PreparedFactor& prepared = prepared_for(state, factor, cached, keep);
    npy_intp column = 0;
    Ref series = Ref::borrow(cached);
    if (!prepared.series) {
        if (prepared.columns) {
            PyObject* found = PyDict_GetItemWithError(prepared.columns.get(), order_book_id);
            if (!found) {
                if (PyErr_Occurred()) throw frame::PyError{};
                PyErr_SetObject(PyExc_KeyError, order_book_id);
                throw frame::PyError{};
            }
            column = PyLong_AsSsize_t(found);
        } else {
            series = frame::check(PyObject_GetItem(cached, order_book_id));
        }
    }
    if (!prepared.searchable) return {};
    const int64_t end_key = known_end_key ? *known_end_key : memo_key(end_date);
    const auto& keys = prepared.keys;
    const int64_t pos = std::upper_bound(keys.begin(), keys.end(), end_key) - keys.begin();
    if (pos == 0 || keys[size_t(pos - 1)] != end_key || pos < length) return {};
    if (prepared.values) {
        FactorAnswer hit;
        hit.floats = true;
        hit.owner = prepared.values;
        hit.first = prepared.data + (pos - length) * prepared.row_stride + column * prepared.column_stride;
        hit.stride = prepared.row_stride;
        hit.count = npy_intp(length);
        return hit;
    }
    Ref values = frame::attr(series.get(), "values");
    return object_answer(frame::check(PySequence_GetSlice(values.get(), Py_ssize_t(pos - length), Py_ssize_t(pos))));
}

// morlith.get_factor(ids, factor, start_date=..., end_date=...), looked up at each call.
Ref ask_client(PyObject* order_book_ids, PyObject* factor, PyObject* start_date, PyObject* end_date) {
    Ref client = global("morlith");
    Ref get_factor = frame::attr(client.get(), "get_factor");
    return frame::call_kw(get_factor.get(), {order_book_ids, factor}, {{"start_date", start_date}, {"end_date", end_date}});
}

// _get_factor; `known_end_key` saves the memo lookup when the caller has the key,
// `length_object` (or, when null, `length`) is what a miss prints.
FactorAnswer factor_values(PyObject* self, PyObject* order_book_id, PyObject* factor, PyObject* start_date,
                           PyObject* end_date, const int64_t* known_end_key, PyObject* length_object,
                           int64_t length) {
    Ref cache = thread_cache(self);
    PyObject* cached = nullptr;
    Ref cached_ref;
    if (PyDict_CheckExact(cache.get())) {
        cached = PyDict_GetItemWithError(cache.get(), factor);
        if (!cached && PyErr_Occurred()) throw frame::PyError{};
        cached_ref = Ref::borrow(cached);
    } else if (frame::check_status(PySequence_Contains(cache.get(), factor))) {
        cached_ref = frame::check(PyObject_GetItem(cache.get(), factor));
        cached = cached_ref.get();
    }
    if (cached) {
        Ref keep;
        FactorAnswer hit =
            cached_values(feed_state(self, keep), factor, cached, order_book_id, end_date, known_end_key, length);
        if (hit.values || hit.floats) return hit;
    }
    Ref prefix = frame::str("prepared cache not hitted: ");
    Ref shown_length = length_object ? Ref::borrow(length_object) : frame::integer(length);
    print_line({prefix.get(), order_book_id, shown_length.get(), start_date, end_date});
    return object_answer(ask_client(order_book_id, factor, start_date, end_date));
}

// ---------------------------------------------------------------- the methods

Ref feed_prepare_for(const Args& a) {
    PyObject *self = a[0], *factor = a[1], *order_book_ids = a[2], *end_date = a[3], *count = a[4];
    if (is_market_field(factor, prefetch_market_fields)) return none();
    Ref label = frame::str("prepare for");
    print_line({label.get(), factor});
    const int64_t days = window_length(count, "count");
    Ref margin = frame::integer(prefetch_margin);
    Ref back = frame::check(PyNumber_Add(count, margin.get()));
    Ref start_date;
    const bool plain = is_plain_feed(self);
    if (plain) {
        Ref keep;
        const FeedState& state = feed_state(self, keep);
        const int64_t key = memo_key(end_date);
        start_date = prev_trading_date(state, positions_of(state, key).right, days + prefetch_margin);
    } else {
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
        Ref last = frame::check(PySequence_GetItem(index.get(), -1));
        Ref timestamp = frame::attr(pandas.get(), "Timestamp");
        Ref wanted = frame::call(timestamp.get(), end_date);
        Ref differs = frame::check(PyObject_RichCompare(last.get(), wanted.get(), Py_NE));
        if (frame::truthy(differs.get())) unavailable();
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
        // The table prepared from the replaced entry is stale now.
        Ref keep;
        Ref tables = prepared_tables(feed_state(self, keep));
        if (PyDict_DelItem(tables.get(), factor) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw frame::PyError{};
            PyErr_Clear();
        }
    }
    return none();
}

// FactorMarketFeed._get_factor: a hit of a float table is a read-only view.
Ref feed_private_get_factor(const Args& a) {
    const int64_t length = window_length(a[5], "length");
    FactorAnswer answer = factor_values(a[0], a[1], a[2], a[3], a[4], nullptr, a[5], length);
    if (!answer.floats) return answer.values;
    return readonly_view(answer.owner.get(), answer.first, NPY_FLOAT64, answer.count, answer.stride);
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

// values[~suspended] for a float answer of the prepared table (both of the same length).
Ref unsuspended_values(const FactorAnswer& answer, FlagSpan flags) {
    npy_intp kept = 0;
    for (npy_intp k = 0; k < answer.count; ++k) kept += !flags.at(k);
    Ref out = frame::new_array(NPY_FLOAT64, kept);
    double* dst = frame::data<double>(out.get());
    for (npy_intp k = 0; k < answer.count; ++k) {
        if (!flags.at(k)) std::memcpy(dst++, answer.first + k * answer.stride, sizeof(double));
    }
    return out;
}

// FactorMarketFeed.get_factor.
Ref feed_get_factor(const Args& a) {
    PyObject *self = a[0], *order_book_id = a[1], *factor = a[2], *date = a[3], *length_object = a[4];
    const bool plain = is_plain_feed(self);
    if (is_market_field(factor, lookup_market_fields)) {
        if (!plain) return frame::call_method(self, "get_market_data", {order_book_id, factor, date, length_object});
        Ref keep;
        const FeedState& state = feed_state(self, keep);
        require_identifier(order_book_id);
        return market_data(state, order_book_id, factor, date, window_length(length_object, "length"));
    }
    require_identifier(order_book_id);
    const int64_t length = window_length(length_object, "length");
    Ref keep;
    const FeedState& state = feed_state(self, keep);
    const BarStoreState& stocks = *state.stocks;
    const int64_t slot = stocks.slot_of(order_book_id);
    const int64_t date_key = memo_key(date);
    Window window{0, 0, false};
    if (slot >= 0) {
        static PyObject* date_field = frame::interned("date");
        window = checked_window(stocks, slot, date_field, order_book_id, date, date_key, length);
    }
    if (window.pos == window.left) {
        // The window's first date does not exist (no such stock, or an empty window).
        frame::raise(PyExc_IndexError, "index 0 is out of bounds for axis 0 with size 0");
    }
    const int64_t start_key = stocks.dates_of(slot)[size_t(window.left)];
    // The first bar's Timestamp: the calendar's own object when it is a trading date.
    Ref start_date;
    const auto start_positions = state.positions.find(start_key);
    if (start_positions && start_positions->left < int64_t(state.keys.size()) &&
        state.keys[size_t(start_positions->left)] == start_key) {
        start_date = state.timestamps[size_t(start_positions->left)];
    } else {
        Ref pandas = global("pd");
        Ref timestamp = frame::attr(pandas.get(), "Timestamp");
        Ref text = frame::str(std::to_string(start_key));
        start_date = frame::call(timestamp.get(), text.get());
        memo_key(start_date.get());
    }
    const int64_t left = positions_of(state, start_key).left;
    const int64_t right = positions_of(state, date_key).right;
    const npy_intp span = npy_intp(std::max<int64_t>(0, right - left));

    FactorAnswer answer;
    if (plain) {
        answer = factor_values(self, order_book_id, factor, start_date.get(), date, &date_key, nullptr, span);
        if (answer.floats) return unsuspended_values(answer, flag_span(state, order_book_id, left, answer.count));
    } else {
        Ref span_object = frame::integer(span);
        answer.values = frame::call_method(self, "_get_factor",
                                           {order_book_id, factor, start_date.get(), date, span_object.get()});
    }

    Ref suspended = suspension_flags(state, order_book_id, left, right);
    const Py_ssize_t answered = PyObject_Length(answer.values.get());
    if (answered < 0) throw frame::PyError{};
    if (answered < span) {
        suspended = frame::check(PySequence_GetSlice(suspended.get(), span - answered, span));
    }
    Ref kept = frame::check(PyNumber_Invert(suspended.get()));
    return frame::check(PyObject_GetItem(answer.values.get(), kept.get()));
}

#define VANTREL_FEED_NAME(member) "vantrel.execute.market_feed.FactorMarketFeed." member
constexpr frame::Signature prepare_for_sig{
    VANTREL_FEED_NAME("prepare_for"), "FactorMarketFeed.prepare_for", {"self", "factor", "order_book_ids", "end_date", "count"},
    5, 5,
    "Fetch a factor for `order_book_ids` over `count` + 150 trading days up to `end_date` and keep it in the "
    "calling thread's cache."};
constexpr frame::Signature private_get_factor_sig{
    VANTREL_FEED_NAME("_get_factor"), "FactorMarketFeed._get_factor",
    {"self", "order_book_id", "factor", "start_date", "end_date", "length"}, 6, 6,
    "The `length` cached values of a factor ending at `end_date`, or the data client's answer on a miss."};
constexpr frame::Signature get_factor_sig{
    VANTREL_FEED_NAME("get_factor"), "FactorMarketFeed.get_factor", {"self", "order_book_id", "factor", "date", "length"}, 5,
    5,
    "A market field's window, or a factor's values on the days of the stock's last `length` bars up to `date` "
    "(suspended days left out)."};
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
