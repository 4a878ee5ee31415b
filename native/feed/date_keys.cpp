// Date keys of timestamps: `_timestamps_to_int`, the memo `_int_from_ts`, and
// the module constants TS_MIN and _ts_dic.
#include "feed_common.hpp"

#include <datetime.h>

#include <array>

namespace feed {
namespace {

PyTypeObject* g_timestamp_type = nullptr;  // pandas.Timestamp, kept alive by pandas

// The standard date types whose year, month and day are their C fields.
bool has_native_date_fields(PyObject* date) {
    PyTypeObject* type = Py_TYPE(date);
    return type == PyDateTimeAPI->DateType || type == PyDateTimeAPI->DateTimeType || type == g_timestamp_type;
}

// The key from the C fields of a standard date object.
int64_t native_key(PyObject* date) {
    return int64_t(PyDateTime_GET_YEAR(date)) * 10000 + PyDateTime_GET_MONTH(date) * 100 + PyDateTime_GET_DAY(date);
}

// One of year/month/day, with a clear TypeError when the value is not date-like.
Ref date_part(PyObject* date, const char* part) {
    PyObject* value = PyObject_GetAttrString(date, part);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw frame::PyError{};
        PyErr_Clear();
        frame::raise_format(PyExc_TypeError,
                            "expected a date-like value with year, month and day (such as a pandas Timestamp), "
                            "got %.200s",
                            Py_TYPE(date)->tp_name);
    }
    return Ref::steal(value);
}

Ref timestamps_to_int(PyObject* ts) { return timestamp_key_object(ts); }

Ref int_from_ts(PyObject* ts) { return memo_key_object(ts); }

constexpr frame::Signature timestamps_to_int_sig{
    "vantrel.execute.market_feed._timestamps_to_int", "_timestamps_to_int", {"ts"}, 1, 1,
    "The date key ``ts.year * 10000 + ts.month * 100 + ts.day`` of a date-like value."};
constexpr frame::Signature int_from_ts_sig{
    "vantrel.execute.market_feed._int_from_ts", "_int_from_ts", {"ts"}, 1, 1,
    "The date key of `ts` through the shared memo ``_ts_dic`` (new timestamps are added to it)."};

}  // namespace

void init_date_keys() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw frame::PyError{};
    Ref pandas = global("pd");
    Ref timestamp = frame::attr(pandas.get(), "Timestamp");
    if (!PyType_Check(timestamp.get())) frame::raise(PyExc_TypeError, "pandas.Timestamp is not a type");
    g_timestamp_type = reinterpret_cast<PyTypeObject*>(timestamp.get());
}

Ref timestamp_key_object(PyObject* date) {
    if (has_native_date_fields(date)) return frame::integer(native_key(date));
    Ref year = date_part(date, "year");
    Ref month = date_part(date, "month");
    Ref day = date_part(date, "day");
    Ref scale_year = frame::integer(10000), scale_month = frame::integer(100);
    Ref y = frame::check(PyNumber_Multiply(year.get(), scale_year.get()));
    Ref m = frame::check(PyNumber_Multiply(month.get(), scale_month.get()));
    Ref ym = frame::check(PyNumber_Add(y.get(), m.get()));
    return frame::check(PyNumber_Add(ym.get(), day.get()));
}

int64_t key_as_int(PyObject* key) {
    if (PyLong_CheckExact(key)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (!overflow) return value;
    }
    PyObject* index = PyNumber_Index(key);
    if (!index) {
        PyErr_Clear();
        frame::raise_format(PyExc_TypeError, "a date's year, month and day must be integers, got a key of type %.200s",
                            Py_TYPE(key)->tp_name);
    }
    Ref owned = Ref::steal(index);
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (overflow) frame::raise_format(PyExc_OverflowError, "date key %R is out of range", index);
    return value;
}

int64_t timestamp_key(PyObject* date) {
    if (has_native_date_fields(date)) return native_key(date);
    Ref key = timestamp_key_object(date);
    return key_as_int(key.get());
}

namespace {

// A time-zone-aware datetime (or Timestamp).  Such values compare and hash by
// their instant, so two of them naming different local days can be equal
// keys of a dict: they never go through the memo, and their key is their own
// local calendar day.
bool zone_aware(PyObject* date) {
    return PyDateTime_Check(date) && PyDateTime_DATE_GET_TZINFO(date) != Py_None;
}

// The date objects most recently converted through the memo, recognised by
// identity.  The engine passes one Timestamp object for every stock of a
// date, and hashing a Timestamp costs far more than the rest of a query, so a
// hit answers without hashing.  Each slot holds a strong reference to its
// object, so no other object can take its address while it is remembered;
// only exact Timestamp/datetime/date objects are remembered (their value
// cannot change).  The slots belong to one memo object and are forgotten when
// `_ts_dic` is rebound or shrinks (cleared); a miss goes through the memo as
// before, so the memo still gains every new timestamp.  Guarded by the GIL.
struct RecentDate {
    Ref date;
    Ref key;
    int64_t value = 0;
    bool has_value = false;  // `key` is an int that fits in 64 bits
};
constexpr size_t recent_date_slots = 8;
struct RecentDates {
    std::array<RecentDate, recent_date_slots> slots;
    size_t next = 0;            // round-robin replacement
    Ref memo;                   // the memo the slots were filled from
    Py_ssize_t memo_size = 0;   // its size after the last fill
};
// Owned for the process: never destroyed, so no reference is dropped after the interpreter is gone.
RecentDates& g_recent = *new RecentDates();

// The slot remembering `date` itself, or null.
const RecentDate* recent_date(PyObject* memo, PyObject* date) {
    if (memo != g_recent.memo.get() || PyDict_GET_SIZE(memo) < g_recent.memo_size) return nullptr;
    for (const RecentDate& slot : g_recent.slots)
        if (slot.date.get() == date) return &slot;
    return nullptr;
}

// Remember `date` with its memo key (forgetting every slot when the memo changed).
void remember_date(PyObject* memo, PyObject* date, const Ref& key) {
    if (!has_native_date_fields(date)) return;
    if (memo != g_recent.memo.get() || PyDict_GET_SIZE(memo) < g_recent.memo_size) {
        std::array<RecentDate, recent_date_slots> forgotten = std::move(g_recent.slots);
        g_recent.slots = {};
        g_recent.memo = Ref::borrow(memo);
        g_recent.next = 0;
    }
    g_recent.memo_size = PyDict_GET_SIZE(memo);
    RecentDate entry{Ref::borrow(date), key, 0, false};
    if (PyLong_CheckExact(key.get())) {
        int overflow = 0;
        entry.value = PyLong_AsLongLongAndOverflow(key.get(), &overflow);
        entry.has_value = !overflow;
    }
    RecentDate replaced = std::move(g_recent.slots[g_recent.next]);
    g_recent.slots[g_recent.next] = std::move(entry);
    g_recent.next = (g_recent.next + 1) % recent_date_slots;
}

// The memo `_ts_dic` of the module namespace (borrowed).
PyObject* current_memo() {
    static PyObject* memo_name = frame::interned("_ts_dic");
    PyObject* memo = PyDict_GetItemWithError(frame::globals(), memo_name);
    if (!memo) {
        if (!PyErr_Occurred()) frame::raise(PyExc_NameError, "name '_ts_dic' is not defined");
        throw frame::PyError{};
    }
    return memo;
}

// The memo stays bounded: it keeps calendar days only (a date, or a datetime
// or Timestamp at midnight), so timestamps with times of day, which are as
// many as the caller makes, are converted without being stored; and it never
// grows past `memo_capacity` entries (more than all the days of six centuries),
// whatever date-like values it is given.
constexpr Py_ssize_t memo_capacity = Py_ssize_t(1) << 18;

bool kept_in_memo(PyObject* memo, PyObject* date) {
    if (PyObject_Length(memo) >= memo_capacity) {
        PyErr_Clear();
        return false;
    }
    if (PyDateTime_Check(date)) {
        return PyDateTime_DATE_GET_HOUR(date) == 0 && PyDateTime_DATE_GET_MINUTE(date) == 0 &&
               PyDateTime_DATE_GET_SECOND(date) == 0 && PyDateTime_DATE_GET_MICROSECOND(date) == 0;
    }
    return PyDate_Check(date);
}

// The memo key of `date` looked up or stored in an exact dict memo.
Ref dict_memo_key(PyObject* memo, PyObject* date) {
    PyObject* hit = PyDict_GetItemWithError(memo, date);
    if (hit) return Ref::borrow(hit);
    if (PyErr_Occurred()) throw frame::PyError{};
    Ref key = timestamp_key_object(date);
    if (kept_in_memo(memo, date)) frame::check_status(PyDict_SetItem(memo, date, key.get()));
    return key;
}

}  // namespace

Ref memo_key_object(PyObject* date) {
    if (zone_aware(date)) return timestamp_key_object(date);
    PyObject* memo = current_memo();
    Ref memo_ref = Ref::borrow(memo);
    if (PyDict_CheckExact(memo)) {
        if (const RecentDate* recent = recent_date(memo, date)) return recent->key;
        Ref key = dict_memo_key(memo, date);
        remember_date(memo, date, key);
        return key;
    }
    // A memo replaced by another mapping: the same steps through the mapping protocol.
    if (!frame::check_status(PySequence_Contains(memo, date))) {
        Ref key = timestamp_key_object(date);
        if (!kept_in_memo(memo, date)) return key;
        frame::check_status(PyObject_SetItem(memo, date, key.get()));
    }
    return frame::check(PyObject_GetItem(memo, date));
}

int64_t memo_key(PyObject* date) {
    PyObject* memo = current_memo();
    if (PyDict_CheckExact(memo)) {
        // (Zone-aware dates are never remembered, so a remembered date needs no zone test.)
        if (const RecentDate* recent = recent_date(memo, date)) {
            if (recent->has_value) return recent->value;
            return key_as_int(recent->key.get());
        }
    }
    if (zone_aware(date)) return timestamp_key(date);
    Ref key = memo_key_object(date);
    return key_as_int(key.get());
}

namespace {

// The text of the dates most recently shown in a message, by identity: a
// query that raises for one date usually raises for the next stock of the
// same date, and str(Timestamp) costs more than the rest of the raise.  Only
// exact Timestamp/datetime/date objects (whose text cannot change) are kept.
struct RecentText {
    Ref date;
    Ref text;
};
constexpr size_t recent_text_slots = 4;
struct RecentTexts {
    std::array<RecentText, recent_text_slots> slots;
    size_t next = 0;
};
RecentTexts& g_texts = *new RecentTexts();  // owned for the process, as g_recent

}  // namespace

Ref date_text(PyObject* date) {
    if (!has_native_date_fields(date)) return Ref();
    for (const RecentText& slot : g_texts.slots)
        if (slot.date.get() == date) return slot.text;
    Ref text = frame::check(PyObject_Str(date));
    RecentText replaced = std::move(g_texts.slots[g_texts.next]);
    g_texts.slots[g_texts.next] = {Ref::borrow(date), text};
    g_texts.next = (g_texts.next + 1) % recent_text_slots;
    return text;
}

void define_date_keys(const frame::ModuleContext& m) {
    Ref pandas = global("pd");
    Ref timestamp = frame::attr(pandas.get(), "Timestamp");
    Ref first_day = frame::str("20050101");
    m.bind("TS_MIN", frame::call(timestamp.get(), first_day.get()).get());
    m.bind("_ts_dic", frame::check(PyDict_New()).get());
    m.def<timestamps_to_int_sig, &timestamps_to_int, source>();
    m.def<int_from_ts_sig, &int_from_ts, source>();
}

}  // namespace feed
