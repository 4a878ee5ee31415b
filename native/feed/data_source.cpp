// AbstractDataSrouce (the interface the factor engine programs against) and
// FactorMarketFeed: construction over a bundle directory and the calendar and
// market-data queries.
#include "data_source.hpp"

#include "frame/state.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace feed {
namespace {

// The name under which feed_init stores the state and feed_state reads it back; both sides must
// use this one constant.
constexpr const char* feed_capsule = "vantrel.market_feed.FeedState";
// The covered range of the position maps: from this day (or the first trading
// date, when that is earlier) through this many days after the last trading date.
constexpr int64_t first_covered_key = 20050101;
// With a last trading date of 20231229 the last covered day is 20240626; a query for 20240627 ends
// in the KeyError of positions_of.
constexpr int64_t covered_margin_days = 180;
// Suspension flags below which one thread marks the matrix as fast.
constexpr size_t marks_per_thread = size_t(4) << 20;

// Set at the end of define_data_sources. feed_init passes it to super(), and is_plain_feed
// compares exact types with it.
PyObject* g_feed_class = nullptr;        // FactorMarketFeed (owned for the process)
PyObject* g_plain_unpickler = nullptr;   // the restricted Unpickler subclass (owned for the process)

// A new reference to None.
Ref none() { return Ref::borrow(Py_None); }

// ------------------------------------------------------- restricted unpickling

// Refuse what an instruments pickle asks for, naming it.
[[noreturn]] void refuse_in_pickle(PyObject* what) {
    // load_instrument_list recognises this error class and keeps it, while any other failure of
    // the load is handed to refuse_damaged_read. Raising a different class here would make a
    // refused global look like a damaged file.
    Ref pickle = global("pickle");
    Ref error = frame::attr(pickle.get(), "UnpicklingError");
    Ref message = format_message("instruments.pk may hold plain data only; refused {}", {what});
    PyErr_SetObject(error.get(), message.get());
    throw frame::PyError{};
}

// bytes(...) and bytearray(...) as a pickle calls them: from bytes, from a
// str with its encoding, or from nothing; never from a size, which would
// allocate and zero that many bytes before anything else is read.
template <const char* Name>
Ref plain_buffer(const Args& a) {
    // PyIndex_Check accepts ints and every object with `__index__`, so bytes(1000000000) is
    // refused here before the real type is called.
    if (a[0] && PyIndex_Check(a[0])) {
        Ref what = format_message("{}() of a size ({!r})", {frame::str(Name).get(), a[0]});
        refuse_in_pickle(what.get());
    }
    Ref builtins = frame::import("builtins");
    Ref type = frame::attr(builtins.get(), Name);
    // Absent arguments are null. The real type is called with just the leading ones that were
    // given, because bytes(b"ab") is valid while bytes(b"ab", "utf-8", "strict") is a TypeError.
    if (!a[0]) return frame::call(type.get());
    if (!a[1]) return frame::call(type.get(), a[0]);
    if (!a[2]) return frame::call(type.get(), a[0], a[1]);
    return frame::call(type.get(), a[0], a[1], a[2]);
}
// The names are arrays at namespace scope because a string literal cannot be a template argument
// for `Name`.
constexpr char bytes_name[] = "bytes";
constexpr char bytearray_name[] = "bytearray";

// _codecs.encode as protocols 0 to 2 use it to rebuild bytes: a str in latin-1 only.
Ref plain_encode(const Args& a) {
    // The encoding is tested for null and for being a str before its text is compared; only these
    // two exact spellings pass, so "LATIN-1" is refused.
    const bool latin1 = a[1] && PyUnicode_Check(a[1]) &&
                        (PyUnicode_CompareWithASCIIString(a[1], "latin1") == 0 ||
                         PyUnicode_CompareWithASCIIString(a[1], "latin-1") == 0);
    // An `errors` argument is refused whatever it says, even 'strict'.
    if (!PyUnicode_Check(a[0]) || !latin1 || a[2]) {
        Ref what = frame::str("_codecs.encode() of anything but a str in latin-1");
        refuse_in_pickle(what.get());
    }
    // Each character gives one byte, so the result is no longer than the str already read. A
    // character above U+00FF raises UnicodeEncodeError.
    return frame::check(PyUnicode_AsLatin1String(a[0]));
}

#define VANTREL_PLAIN_NAME(member) "vantrel.execute.market_feed._PlainDataUnpickler." member
constexpr frame::Signature plain_bytes_sig{VANTREL_PLAIN_NAME("bytes"), "bytes", {"source", "encoding", "errors"},
                                           3, 0, "bytes as an instruments pickle may build them.",
                                           {"b''", "'utf-8'", "'strict'"}};
constexpr frame::Signature plain_bytearray_sig{VANTREL_PLAIN_NAME("bytearray"), "bytearray",
                                               {"source", "encoding", "errors"}, 3, 0,
                                               "bytearray as an instruments pickle may build it.",
                                               {"b''", "'utf-8'", "'strict'"}};
constexpr frame::Signature plain_encode_sig{VANTREL_PLAIN_NAME("encode"), "encode", {"obj", "encoding", "errors"}, 3, 2,
                                            "_codecs.encode as older pickles rebuild bytes with it.",
                                            {nullptr, nullptr, "'strict'"}};
#undef VANTREL_PLAIN_NAME

// Stand-ins for the globals whose real form could allocate from a size (owned for the process).
PyObject* g_plain_bytes = nullptr;
// Like its two neighbours, this is filled by define_data_sources, which must happen before an
// unpickler looks up a name.
PyObject* g_plain_bytearray = nullptr;
PyObject* g_plain_encode = nullptr;

struct AllowedGlobal {
    const char* module;
    const char* name;
    // The table is a compile-time constant while the callables are made at module set-up, so it
    // holds the address of the variable and the lookup reads the value at that moment.
    PyObject** stand_in = nullptr;  // the callable returned instead of the real global
};
// Plain data only: the built-in containers and scalars, the datetime value
// types, and the helper older protocols use to rebuild bytes.  No global here
// may build an object whose size an argument chooses.
constexpr AllowedGlobal allowed_globals[] = {
    {"builtins", "dict"},       {"builtins", "list"},     {"builtins", "tuple"},    {"builtins", "set"},
    {"builtins", "frozenset"},  {"builtins", "str"},      {"builtins", "int"},      {"builtins", "float"},
    {"builtins", "complex"},    {"builtins", "bool"},     {"datetime", "date"},     {"datetime", "time"},
    {"datetime", "datetime"},   {"datetime", "timedelta"}, {"collections", "OrderedDict"},
    {"builtins", "bytes", &g_plain_bytes},                {"builtins", "bytearray", &g_plain_bytearray},
    {"_codecs", "encode", &g_plain_encode},
};

// _PlainDataUnpickler.find_class: the allowed globals, an UnpicklingError for any other.
Ref unpickler_find_class(const Args& a) {
    PyObject* module = a[1];
    PyObject* name = a[2];
    // A module or name that is not a str skips the table and falls through to the refusal at the
    // end.
    if (PyUnicode_Check(module) && PyUnicode_Check(name)) {
        // Protocol 0-2 pickles written by Python 2 name the built-ins module "__builtin__".
        const bool py2_builtins = PyUnicode_CompareWithASCIIString(module, "__builtin__") == 0;
        // Module and name must both equal an entry in full. A dotted name such as
        // "date.fromisoformat" therefore matches nothing, and attributes of an admitted type
        // cannot be reached through it.
        for (const AllowedGlobal& allowed : allowed_globals) {
            const bool module_matches =
                PyUnicode_CompareWithASCIIString(module, allowed.module) == 0 ||
                (py2_builtins && std::string_view(allowed.module) == "builtins");
            if (module_matches && PyUnicode_CompareWithASCIIString(name, allowed.name) == 0) {
                if (allowed.stand_in) return Ref::borrow(*allowed.stand_in);
                // The module is imported by the table's spelling, not the pickle's: "__builtin__"
                // does not exist in Python 3, so a request for it has to end at "builtins".
                Ref imported = frame::import(allowed.module);
                return frame::attr(imported.get(), name);
            }
        }
    }
    Ref what = format_message("global '{}.{}'", {module, name});
    // This call does not return, which is why the function ends without a return statement.
    refuse_in_pickle(what.get());
}
constexpr frame::Signature unpickler_find_class_sig{
    "vantrel.execute.market_feed._PlainDataUnpickler.find_class", "_PlainDataUnpickler.find_class",
    {"self", "module", "name"}, 3, 3, "Admit the globals of plain data only."};

// `open(path, "rb")`, one restricted load, and the file closed also on error.
Ref load_instrument_list(PyObject* path) {
    Ref open = builtin_name("open");
    Ref mode = frame::str("rb");
    // The file is opened before the try block, so a missing or unreadable file raises the error of
    // open() itself and leaves nothing to close.
    Ref file = frame::call(open.get(), path, mode.get());
    Ref pickle = global("pickle");
    // Looked up before the load, so that the handler below needs no further attribute lookup to
    // classify a failure.
    Ref unpickling_error = frame::attr(pickle.get(), "UnpicklingError");
    Ref loaded;
    try {
        Ref unpickler = frame::call(g_plain_unpickler, file.get());
        loaded = frame::call_method(unpickler.get(), "load");
    } catch (const frame::PyError&) {
        // The load error is the one the caller needs; close the file, then re-raise it.
        frame::SavedError failure;
        // The raw call reports failure as null instead of throwing, so an error from close() can
        // be dropped without displacing the load error held in `failure`.
        Ref closed = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
        if (!closed) PyErr_Clear();
        // A refused global stays an UnpicklingError, now naming the file; a
        // file that is no pickle at all (truncated, garbled) is damaged.
        if (!failure.matches(unpickling_error.get())) {
            failure.restore();
            refuse_damaged_read(path);
        }
        // A pickle that names os.system gives "<path>: instruments.pk may hold plain data only;
        // refused global 'os.system'", the inner text being the message of refuse_in_pickle.
        Ref message = format_message("{}: {}", {path, failure.value()});
        failure.raise_from(unpickling_error.get(), message.get());
    }
    // After a good load there is no earlier error to protect, so a failing close() is reported.
    frame::call_method(file.get(), "close");
    return loaded;
}

// ---------------------------------------------------------------- the base class

Ref source_init(PyObject* self) {
    Ref datetime_module = global("datetime");
    Ref datetime_class = frame::attr(datetime_module.get(), "datetime");
    // now() gets no time zone, so the birth time is a naive local time.
    Ref now = frame::call_method(datetime_class.get(), "now");
    frame::set_attr(self, "_birth_time", now.get());
    Ref threading = global("threading");
    Ref local_class = frame::attr(threading.get(), "local");
    // Attributes of a threading.local are separate in each thread. No `cache` is created here, so
    // code that reads it must allow for a thread that has not set one yet.
    Ref local = frame::call(local_class.get());
    frame::set_attr(self, "_local", local.get());
    return none();
}

// AbstractDataSrouce.clear_cache: a new empty cache for the calling thread.
Ref source_clear_cache(PyObject* self) {
    Ref local = frame::attr(self, "_local");
    // A new dict replaces the old one instead of emptying it, so code that still holds the old
    // dict keeps its contents. Other threads keep their own caches.
    Ref cache = frame::check(PyDict_New());
    frame::set_attr(local.get(), "cache", cache.get());
    forget_prepared(self);
    return none();
}

// The getter of the `birth` property.
Ref source_birth(PyObject* self) { return frame::attr(self, "_birth_time"); }

// The body of every abstract method.
Ref not_implemented(const Args&) {
    // PyError carries no message itself: the Python error has to be set before the C++ exception
    // is thrown.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw frame::PyError{};
}

#define VANTREL_SOURCE_NAME(member) "vantrel.execute.market_feed.AbstractDataSrouce." member
constexpr frame::Signature source_init_sig{VANTREL_SOURCE_NAME("__init__"), "AbstractDataSrouce.__init__", {"self"}, 1, 1,
                                           "Record the time of birth and create the per-thread holder ``_local``."};
constexpr frame::Signature source_trading_dates_sig{
    VANTREL_SOURCE_NAME("get_trading_dates"), "AbstractDataSrouce.get_trading_dates", {"self", "start", "end"}, 3, 3,
    "The trading dates from `start` through `end`, both included."};
constexpr frame::Signature source_is_suspended_sig{
    VANTREL_SOURCE_NAME("is_suspended"), "AbstractDataSrouce.is_suspended", {"self", "order_book_id", "start", "end"},
    4, 4, "One flag per trading date from `start` through `end`, True where the instrument was suspended."};
constexpr frame::Signature source_listed_date_sig{
    VANTREL_SOURCE_NAME("listed_date"), "AbstractDataSrouce.listed_date", {"self", "order_book_id"}, 2, 2,
    "The instrument's listing date, or None."};
constexpr frame::Signature source_until_sig{
    VANTREL_SOURCE_NAME("get_n_trading_dates_until"), "AbstractDataSrouce.get_n_trading_dates_until",
    {"self", "end", "n"}, 3, 3, "The last `n` trading dates on or before `end`."};
constexpr frame::Signature source_prev_sig{
    VANTREL_SOURCE_NAME("get_prev_trading_date"), "AbstractDataSrouce.get_prev_trading_date", {"self", "date", "n"}, 3,
    3, "The `n`-th trading date counting back from `date` (`date` itself first when it is a trading date)."};
constexpr frame::Signature source_clear_cache_sig{VANTREL_SOURCE_NAME("clear_cache"), "AbstractDataSrouce.clear_cache",
                                                  {"self"}, 1, 1,
                                                  "Drop the calling thread's prefetched factors."};
constexpr frame::Signature source_get_factor_sig{
    VANTREL_SOURCE_NAME("get_factor"), "AbstractDataSrouce.get_factor", {"self", "order_book_id", "factor", "date", "length"},
    5, 5, "The values of a factor or market field over a window of `length` bars ending at `date`."};
constexpr frame::Signature source_birth_sig{VANTREL_SOURCE_NAME("birth"), "AbstractDataSrouce.birth", {"self"}, 1, 1,
                                            "\n            get the birth of its' children\n        "};
#undef VANTREL_SOURCE_NAME

// ---------------------------------------------------------------- construction

Ref bundle_file(PyObject* bundle_path, const char* template_text) { return format_message(template_text, {bundle_path}); }

// Step 3 of construction: "mod_listed_date" of every record, in the table's order.
void add_listing_dates(PyObject* instruments, PyObject* path) {
    Ref ts_min = global("TS_MIN");
    Ref pandas = global("pd");
    Ref timestamp = frame::attr(pandas.get(), "Timestamp");
    Ref no_date = frame::str("0000-00-00"), far_date = frame::str("2999-12-31");
    Ref listed_key = frame::str("listed_date"), mod_key = frame::str("mod_listed_date");
    // Many stocks list on the same day: each text is parsed once (a Timestamp is immutable, so records may share it).
    Ref parsed_texts = frame::check(PyDict_New());
    PyObject *id, *record;
    Py_ssize_t pos = 0;
    // Adding a key to a record during this walk is allowed because PyDict_Next runs over the outer
    // dict, whose own keys stay as they are.
    while (PyDict_Next(instruments, &pos, &id, &record)) {
        PyObject* found = PyDict_GetItemWithError(record, listed_key.get());
        if (!found) {
            if (PyErr_Occurred()) throw frame::PyError{};
            Ref message = format_message("{}: the record of {!r} has no 'listed_date'", {path, id});
            PyErr_SetObject(PyExc_KeyError, message.get());
            throw frame::PyError{};
        }
        // The lookup gives a borrowed reference. An own one keeps the value alive through the
        // comparisons and the Timestamp call, which can run Python code.
        Ref listed = Ref::borrow(found);
        // Only exact strings use the memo; other values may be unhashable or compare in their own
        // way, so they are parsed each time.
        const bool text = PyUnicode_CheckExact(listed.get());
        if (PyObject* known = text ? PyDict_GetItemWithError(parsed_texts.get(), listed.get()) : nullptr) {
            frame::check_status(PyObject_SetItem(record, mod_key.get(), known));
            continue;
        }
        // A null from the memo lookup means either an absent text or an error, and only the error
        // may stop the loop.
        if (PyErr_Occurred()) throw frame::PyError{};
        // Both texts stand for "no listing date" and give None, which feed_listed_date later
        // returns as it is.
        const bool placeholder = frame::check_status(PyObject_RichCompareBool(listed.get(), no_date.get(), Py_EQ)) ||
                                 frame::check_status(PyObject_RichCompareBool(listed.get(), far_date.get(), Py_EQ));
        Ref value = none();
        if (!placeholder) {
            // A number would be read as nanoseconds since 1970: only texts and date objects are dates here.
            const bool number = PyLong_Check(listed.get()) || PyFloat_Check(listed.get());
            // For a number the stamp stays null without a Python error, so it takes the same
            // failure branch as a text that does not parse.
            Ref stamp = Ref::steal(number ? nullptr : PyObject_CallOneArg(timestamp.get(), listed.get()));
            // The type test is what catches NaT: pandas returns it without an error, but it is no
            // instance of Timestamp.
            if (!stamp || !PyObject_TypeCheck(stamp.get(), reinterpret_cast<PyTypeObject*>(timestamp.get()))) {
                // A text pandas cannot parse, NaT ("nat", ""), or a number.
                if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw frame::PyError{};
                // NaT and numbers arrive without a pending error; one is set so that SavedError
                // has a cause to hold.
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "no date");
                frame::SavedError failure;
                Ref message = format_message(
                    "{}: the listed_date {!r} of {!r} is no date (expected yyyy-mm-dd, or 0000-00-00 or 2999-12-31 "
                    "for none)",
                    {path, listed.get(), id});
                failure.raise_from(PyExc_ValueError, message.get());
            }
            Ref parsed = stamp;
            // The later of the two; equal dates keep TS_MIN, as max() does.
            value = frame::check_status(PyObject_RichCompareBool(parsed.get(), ts_min.get(), Py_GT)) ? parsed : ts_min;
        }
        // None is stored too. As an object it is not null, so a repeated "0000-00-00" is answered
        // by the memo like any other text.
        if (text) frame::check_status(PyDict_SetItem(parsed_texts.get(), listed.get(), value.get()));
        frame::check_status(PyObject_SetItem(record, mod_key.get(), value.get()));
    }
}

// The kind of every instrument, looked up once per market-data query.
Ref instrument_kinds(PyObject* instruments) {
    Ref kinds = frame::check(PyDict_New());
    Ref type_key = frame::str("type");
    Ref stock = frame::str("CS"), index = frame::str("INDX");
    PyObject *id, *record;
    Py_ssize_t pos = 0;
    while (PyDict_Next(instruments, &pos, &id, &record)) {
        // A type that is neither "CS" nor "INDX" keeps this value, and market_data answers it with
        // the empty array.
        long kind = other_type;
        PyObject* type = PyObject_GetItem(record, type_key.get());
        if (!type) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw frame::PyError{};
            PyErr_Clear();
            // A record without a type does not stop construction. The kind is noted, and
            // market_data raises the KeyError only when that instrument is queried.
            kind = missing_type;
        } else {
            // Ownership is taken before the comparisons, since check_status can throw and the
            // reference would otherwise leak.
            Ref owned = Ref::steal(type);
            if (frame::check_status(PyObject_RichCompareBool(type, stock.get(), Py_EQ))) {
                kind = stock_type;
            } else if (frame::check_status(PyObject_RichCompareBool(type, index.get(), Py_EQ))) {
                kind = index_type;
            }
        }
        Ref kind_value = frame::integer(kind);
        frame::check_status(PyDict_SetItem(kinds.get(), id, kind_value.get()));
    }
    return kinds;
}

// Step 7: the calendar's Timestamps, each parsed from the text of its stored value.
Ref read_calendar(PyObject* path) {
    Ref bcolz = global("bcolz");
    Ref open = frame::attr(bcolz.get(), "open");
    Ref mode = frame::str("r");
    // Only the reading of the table runs inside read_bundle_file. Parsing comes afterwards, where
    // a bad date can be reported with its position and value.
    Ref items = read_bundle_file(path, [&] {
        Ref table = frame::call(open.get(), path, mode.get());
        Ref whole = frame::check(PySlice_New(nullptr, nullptr, nullptr));
        Ref values = frame::check(PyObject_GetItem(table.get(), whole.get()));
        Ref plain = frame::call_method(values.get(), "tolist");
        return frame::check(PySequence_List(plain.get()));
    });
    Ref pandas = global("pd");
    Ref timestamp = frame::attr(pandas.get(), "Timestamp");
    Ref stamps = frame::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // Timestamp would read the number 20240102 as nanoseconds since 1970; as the text
        // "20240102" it is parsed as the day.
        Ref text = frame::check(PyObject_Str(item));
        PyObject* stamp = PyObject_CallOneArg(timestamp.get(), text.get());
        if (!stamp) {
            // KeyboardInterrupt and SystemExit are not subclasses of Exception, so they pass
            // through unchanged instead of becoming a complaint about the calendar.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw frame::PyError{};
            frame::SavedError failure;
            Ref position = frame::integer(i);
            Ref message = format_message("{}: trading date {} ({!r}) is no date: the calendar holds date keys yyyymmdd",
                                         {path, position.get(), item});
            failure.raise_from(PyExc_ValueError, message.get());
        }
        // The list append takes its own reference, so this one is released at the end of each
        // round.
        Ref owned = Ref::steal(stamp);
        frame::check_status(PyList_Append(stamps.get(), stamp));
    }
    // Later steps depend on at least one date: feed_init reads keys.front() to choose the covered
    // range, and prev_trading_date falls back to timestamps.front().
    if (PyList_GET_SIZE(stamps.get()) == 0) {
        frame::raise_format(PyExc_IndexError, "the trading calendar %S holds no trading dates", path);
    }
    // pandas infers a datetime index from a list of Timestamps. prepare_fast_slicing reaches into
    // that form and gives up its shortcut when the parts it expects are not there.
    Ref index_class = frame::attr(pandas.get(), "Index");
    return frame::call(index_class.get(), stamps.get());
}

// A dict from every covered day's key to one of its positions, as numpy integers.
Ref position_map(const CalendarPositions& positions, bool right_side) {
    const int64_t n = positions.covered_days();
    Ref values = frame::new_array(NPY_INTP, npy_intp(n));
    auto out = frame::span_of<npy_intp>(values.get());
    // On a trading day the right position is one more than the left; on any other day they are
    // equal. Both maps are filled from the same days and so share their keys.
    for (int64_t i = 0; i < n; ++i) {
        const DayPositions p = positions.at(i);
        out[size_t(i)] = npy_intp(right_side ? p.right : p.left);
    }
    Ref scalars = frame::check(PySequence_List(values.get()));  // numpy integer scalars
    Ref map = frame::check(PyDict_New());
    for (int64_t i = 0; i < n; ++i) {
        // Keys are made from consecutive day numbers, so month ends and leap days come out right
        // and no key such as 20230230 enters the map.
        Ref key = frame::integer(key_from_days(positions.first_day() + i));
        frame::check_status(PyDict_SetItem(map.get(), key.get(), PyList_GET_ITEM(scalars.get(), Py_ssize_t(i))));
    }
    return map;
}

// Try the fast path of Index slicing and keep it only when it gives what
// public slicing gives.
void prepare_fast_slicing(FeedState& state) {
    try {
        PyObject* index = state.trading_dates.get();
        // `_data`, `_ndarray` and `_simple_new` are private to pandas. Where one is absent, the
        // AttributeError lands in the handler below and slicing stays on the public path.
        Ref data = frame::attr(index, "_data");
        state.datetime_values = frame::attr(data.get(), "_ndarray");
        state.dtype = frame::attr(index, "dtype");
        Ref array_type = frame::check(PyObject_Type(data.get()));
        Ref index_type = frame::check(PyObject_Type(index));
        state.array_new = frame::attr(array_type.get(), "_simple_new");
        state.index_new = frame::attr(index_type.get(), "_simple_new");
        state.array_kwnames = frame::tuple_of({frame::str("dtype").get()});
        // Three dates are enough for the comparison, and a shorter calendar is probed with what it
        // has.
        const int64_t probe = std::min<int64_t>(3, int64_t(state.keys.size()));
        // The state must be filled before this call: trading_dates_slice takes the fast path only
        // because `index_new` is now set, and otherwise the probe would compare the public path
        // with itself.
        Ref fast = trading_dates_slice(state, 0, probe);
        Ref expected = frame::check(PySequence_GetSlice(index, 0, Py_ssize_t(probe)));
        // The type is compared separately because `equals` looks at the contents, not at whether
        // both results have the same class.
        Ref same_type = frame::check(PyObject_RichCompare(reinterpret_cast<PyObject*>(Py_TYPE(fast.get())),
                                                          reinterpret_cast<PyObject*>(Py_TYPE(expected.get())), Py_EQ));
        Ref equal = frame::call_method(fast.get(), "equals", {expected.get()});
        if (frame::truthy(same_type.get()) && frame::truthy(equal.get())) return;
    } catch (const frame::PyError&) {
        PyErr_Clear();
    }
    // A null `index_new` is the switch that trading_dates_slice tests. The other prepared fields
    // may keep their values, since they are read only after that test.
    state.array_new = Ref();
    state.index_new = Ref();
}

// FactorMarketFeed.__init__: read the bundle and prepare every query's structures.
// The instrument records, keyed by identifier (a later record wins), with their listing dates.
Ref instruments_by_id(PyObject* bundle_path) {
    Ref instruments = frame::check(PyDict_New());
    Ref path = bundle_file(bundle_path, "{}/instruments.pk");
    Ref loaded = load_instrument_list(path.get());
    // The raw call lets a pickle of, say, None be reported as a wrong kind of content with the
    // path in front, not as a bare "not iterable".
    PyObject* raw_iterator = PyObject_GetIter(loaded.get());
    if (!raw_iterator) {
        frame::SavedError failure;
        Ref message = format_message("{}: the pickle must hold a list of instrument records", {path.get()});
        failure.raise_from(PyExc_ValueError, message.get());
    }
    Ref iterator = Ref::steal(raw_iterator);
    Ref id_key = frame::str("order_book_id");
    Py_ssize_t position = 0;
    // PyIter_Next returns null both at the end and on an error, so the loop simply ends and the
    // check after it tells the two apart.
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref record = Ref::steal(raw);
        // Positions count from 0 and include every record read, so a message points at the place
        // in the pickle's list, not in the resulting dict.
        Ref number = frame::integer(position++);
        if (!PyDict_Check(record.get())) {
            Ref type_name = frame::attr(reinterpret_cast<PyObject*>(Py_TYPE(record.get())), "__name__");
            Ref message = format_message("{}: instrument record {} is a {}, not a dict",
                                         {path.get(), number.get(), type_name.get()});
            PyErr_SetObject(PyExc_ValueError, message.get());
            throw frame::PyError{};
        }
        // The lookup returns a borrowed reference that stays valid because `record` is owned until
        // the end of the round.
        PyObject* id = PyDict_GetItemWithError(record.get(), id_key.get());
        if (!id) {
            if (PyErr_Occurred()) throw frame::PyError{};
            Ref message = format_message("{}: instrument record {} has no 'order_book_id'", {path.get(), number.get()});
            PyErr_SetObject(PyExc_KeyError, message.get());
            throw frame::PyError{};
        }
        if (!PyUnicode_Check(id)) {
            Ref message = format_message("{}: instrument record {} has the order_book_id {!r}, not a str",
                                         {path.get(), number.get(), id});
            PyErr_SetObject(PyExc_ValueError, message.get());
            throw frame::PyError{};
        }
        // A repeated identifier replaces the record but keeps the place of the first one in the
        // dict's order.
        frame::check_status(PyDict_SetItem(instruments.get(), id, record.get()));
    }
    if (PyErr_Occurred()) throw frame::PyError{};
    // Listing dates are added once all records are in, so a record replaced by a later one is not
    // parsed and a bad date in it raises nothing.
    add_listing_dates(instruments.get(), path.get());
    return instruments;
}

// The stock and index stores; the ex-factor store serves only while the stock store is built.
std::pair<Ref, Ref> open_stores(PyObject* bundle_path) {
    // Declared outside the block so that it outlives it: the local reference to the ex-factor
    // store is dropped at the closing brace, before the index store is opened.
    Ref stocks;
    {
        Ref ex_class = global("ExFactorStore");
        Ref ex_path = bundle_file(bundle_path, "{}/ex_cum_factor.bcolz");
        Ref ex_factor = frame::call(ex_class.get(), ex_path.get());
        Ref stock_class = global("StockDayBarStore");
        Ref stock_path = bundle_file(bundle_path, "{}/stocks.bcolz");
        Ref stock_converter = global("StockBarConverter");
        stocks = frame::call(stock_class.get(), stock_path.get(), stock_converter.get(), ex_factor.get());
    }
    Ref index_class = global("IndexDayBarStore");
    Ref index_path = bundle_file(bundle_path, "{}/indexes.bcolz");
    Ref index_converter = global("IndexBarConverter");
    // Unlike the stock store, the index store is built from a path and a converter alone, without
    // ex-rights factors.
    Ref indexes = frame::call(index_class.get(), index_path.get(), index_converter.get());
    return {stocks, indexes};
}

// The calendar's timestamps and date keys: plausible days, strictly ascending.
void read_checked_calendar(FeedState& state, PyObject* bundle_path) {
    Ref calendar_path = bundle_file(bundle_path, "{}/trading_dates.bcolz");
    state.trading_dates = read_calendar(calendar_path.get());
    {
        Ref iterator = frame::check(PyObject_GetIter(state.trading_dates.get()));
        while (PyObject* raw = PyIter_Next(iterator.get())) {
            // The vector takes ownership of the timestamp, so `raw` is still valid on the next
            // line. Both vectors grow together: element i of each is the same trading date, and
            // positions index either one.
            state.timestamps.push_back(Ref::steal(raw));
            state.keys.push_back(timestamp_key(raw));
        }
        if (PyErr_Occurred()) throw frame::PyError{};
    }
    // This check runs before the order check, so a damaged key is reported by position, and before
    // CalendarPositions sizes its tables by the span of the dates.
    for (size_t i = 0; i < state.keys.size(); ++i) {
        if (!plausible_date_key(state.keys[i])) {
            frame::raise_format(PyExc_ValueError,
                                "%S: trading date %zd is %lld, no calendar day of the years %lld to %lld",
                                calendar_path.get(), Py_ssize_t(i), (long long)state.keys[i],
                                (long long)first_plausible_year, (long long)last_plausible_year);
        }
    }
    // Duplicates are refused as well. The binary searches in CalendarPositions and
    // mark_suspensions need this order, and a repeated day would be counted twice.
    if (!strictly_ascending(state.keys)) {
        frame::raise_format(PyExc_ValueError, "the trading calendar %S is not in strictly ascending order",
                            calendar_path.get());
    }
}

// The suspension matrix: one row per trading date, one column per stock of
// the stock store (column-major, so each stock's flags are contiguous), and
// the column of each stock.
void build_suspensions(FeedState& state) {
    const BarStoreState& stock_state = *state.stocks;
    const npy_intp n_stocks = PyDict_GET_SIZE(stock_state.slots.get());
    const npy_intp n_dates = npy_intp(state.keys.size());
    npy_intp dims[2] = {n_dates, n_stocks};
    // The last argument asks for column-major order: the flag of date p and column c lies at byte
    // p + c * n_dates, the address the marking below uses.
    Ref matrix = frame::check(PyArray_ZEROS(2, dims, NPY_BOOL, 1));
    Ref columns = frame::check(PyDict_New());
    std::vector<const std::vector<int64_t>*> days_of_column;  // each column's suspended days
    days_of_column.reserve(size_t(n_stocks));
    {
        PyObject *id, *slot;
        Py_ssize_t pos = 0;
        while (PyDict_Next(stock_state.slots.get(), &pos, &id, &slot)) {
            // Columns are numbered in the order of this walk, while the slot finds the stock's
            // days in the store. The two numbers may differ, so a slot must not be used as a
            // column.
            days_of_column.push_back(&stock_state.suspended[size_t(PyLong_AsSsize_t(slot))]);
            Ref column_number = frame::integer(npy_intp(days_of_column.size() - 1));
            frame::check_status(PyDict_SetItem(columns.get(), id, column_number.get()));
        }
    }
    {
        // The columns are marked on a few threads, each over its share of them (and of the new matrix's pages).
        auto* flags = frame::data<unsigned char>(matrix.get());
        const size_t n = days_of_column.size();
        // 5000 dates by 4000 stocks are 20,000,000 flags; divided by 4,194,304 that gives 4 parts.
        // 2500 by 2000 gives 1, and an empty matrix is raised from 0 to 1.
        const size_t parts = std::clamp<size_t>(size_t(n_dates) * n / marks_per_thread, 1, 4);
        auto mark = [&](size_t part) {
            // The bounds leave no gap and no overlap: 10 columns in 4 parts give [0, 2), [2, 5),
            // [5, 7) and [7, 10). Each column is written by one thread, so no lock is needed.
            for (size_t column = n * part / parts; column < n * (part + 1) / parts; ++column)
                mark_suspensions(state.keys, *days_of_column[column], flags + npy_intp(column) * n_dates);
        };
        // Marking touches only C++ vectors and raw memory, so it may run without the GIL. The
        // helpers are declared after this guard and so are destroyed first: they are joined before
        // the GIL is taken back.
        frame::WithoutGil unlocked;
        std::vector<std::jthread> helpers;
        // The calling thread does part 0 itself, so a small matrix starts no thread at all.
        for (size_t part = 1; part < parts; ++part) helpers.emplace_back(mark, part);
        mark(0);
    }
    // Locked only after the marking is done; suspension_flags hands out views of this memory, and
    // a write through one would change later answers.
    frame::make_readonly(matrix.get());
    state.suspended = matrix;
    state.suspended_data = frame::data<unsigned char>(matrix.get());
    // The strides are taken from the array once, so a query can compute an address without asking
    // numpy.
    state.date_stride = PyArray_STRIDE(frame::arr(matrix.get()), 0);
    state.stock_stride = PyArray_STRIDE(frame::arr(matrix.get()), 1);
    state.stock_columns = columns;
}

// Seed the shared memo of date keys with every trading date.
void seed_memo(const FeedState& state) {
    Ref memo = global("_ts_dic");
    // Walks the two parallel vectors, so read_checked_calendar must have filled them first.
    for (size_t i = 0; i < state.timestamps.size(); ++i) {
        Ref key = frame::integer(state.keys[i]);
        frame::check_status(PyObject_SetItem(memo.get(), state.timestamps[i].get(), key.get()));
    }
}

// Builds everything in a local state and sets the feed's attributes only when all reading and
// checking has succeeded. A bad bundle therefore raises while the object has no more than the base
// class gave it.
Ref feed_init(const Args& a) {
    PyObject* self = a[0];
    PyObject* bundle_path = a[1];
    {
        Ref super_type = builtin_name("super");
        // The class is named explicitly. Taking the type of `self` would make a subclass's call
        // find this same method again and recurse without end.
        Ref parent = frame::call(super_type.get(), g_feed_class, self);
        Ref done = frame::call_method(parent.get(), "__init__");
    }
    // Construction makes many objects and no cycles: no collection walks the process meanwhile.
    frame::WithoutCollector no_collection;
    // Until it is handed over at the end, the unique_ptr frees the state when any step below
    // throws.
    auto state = std::make_unique<FeedState>();
    Ref instruments = instruments_by_id(bundle_path);
    auto [stocks, indexes] = open_stores(bundle_path);
    // The state keeps both capsules because the pointers set below refer to data inside them;
    // without these references the stores could disappear under the queries.
    state->stock_capsule = frame::attr(stocks.get(), "_native");
    state->index_capsule = frame::attr(indexes.get(), "_native");
    state->stocks = &bar_store_state(state->stock_capsule.get());
    state->indexes = &bar_store_state(state->index_capsule.get());
    state->instrument_kinds = instrument_kinds(instruments.get());

    read_checked_calendar(*state, bundle_path);
    // A separate copy for Python, made read-only; the queries use state->keys.
    Ref int_dates = frame::new_array(NPY_INT64, npy_intp(state->keys.size()));
    std::copy(state->keys.begin(), state->keys.end(), frame::data<int64_t>(int_dates.get()));
    frame::make_readonly(int_dates.get());
    // A calendar that starts at 19950103 moves the first covered day back to it; one that starts
    // at 20100104 still covers from 20050101. The keys are known not to be empty by now.
    state->positions =
        CalendarPositions(state->keys, std::min(first_covered_key, state->keys.front()), covered_margin_days);
    // These dicts repeat for Python what state->positions holds. The queries here read the tables,
    // not the dicts.
    Ref left = position_map(state->positions, false);
    Ref right = position_map(state->positions, true);

    // Needs both the stock store and the trading keys in the state, so it comes after them.
    build_suspensions(*state);
    Ref matrix = state->suspended;
    // A copy, so that a change to `_inst_orders` from Python cannot redirect the columns that
    // suspension_flags reads.
    Ref inst_orders = frame::check(PyDict_Copy(state->stock_columns.get()));
    seed_memo(*state);
    // Runs after the keys and the index are in place, since its probe makes a real slice of them.
    prepare_fast_slicing(*state);
    {
        Ref threading = global("threading");
        Ref local_class = frame::attr(threading.get(), "local");
        state->prepared_local = frame::call(local_class.get());
    }

    Ref trading_dates = state->trading_dates;
    frame::set_attr(self, "_instruments", instruments.get());
    frame::set_attr(self, "_stocks", stocks.get());
    frame::set_attr(self, "_indexes", indexes.get());
    frame::set_attr(self, "_trading_dates", trading_dates.get());
    frame::set_attr(self, "_int_trading_dates", int_dates.get());
    frame::set_attr(self, "_left", left.get());
    frame::set_attr(self, "_right", right.get());
    frame::set_attr(self, "_suspended_days", matrix.get());
    frame::set_attr(self, "_inst_orders", inst_orders.get());
    // Ownership moves into the stored object, so `state` must not be used after this line. It
    // comes last because the queries reach their data through `_native`.
    frame::set_attr(self, "_native", frame::make_state(std::move(state), feed_capsule).get());
    return none();
}

// ---------------------------------------------------------------- the queries

Ref feed_trading_dates(const Args& a) {
    // Holds a reference to the native object for the length of the call; `state` refers into it
    // and must not outlive it.
    Ref keep;
    const FeedState& state = feed_state(a[0], keep);
    const int64_t start = memo_key(a[1]);
    const int64_t end = memo_key(a[2]);
    // The left position of the start and the right position of the end make both days inclusive.
    // With trading dates 20240102 to 20240104, a query from 20240103 to 20240106 gives 1 and 3,
    // the last two dates.
    const int64_t left = positions_of(state, start).left;
    const int64_t right = positions_of(state, end).right;
    return trading_dates_slice(state, left, right);
}

// FactorMarketFeed.is_suspended.
Ref feed_is_suspended(const Args& a) {
    Ref keep;
    const FeedState& state = feed_state(a[0], keep);
    require_identifier(a[1]);
    const int64_t start = memo_key(a[2]);
    const int64_t end = memo_key(a[3]);
    const int64_t left = positions_of(state, start).left;
    const int64_t right = positions_of(state, end).right;
    // An end before the start can give a right position below the left one; suspension_flags turns
    // that into an empty array.
    return suspension_flags(state, a[1], left, right);
}

// FactorMarketFeed.listed_date.
Ref feed_listed_date(const Args& a) {
    require_identifier(a[1]);
    // Read from the Python attribute, not from the native state, so a change made to the records
    // is seen here. An unknown identifier raises the dict's KeyError.
    Ref instruments = frame::attr(a[0], "_instruments");
    Ref record = frame::check(PyObject_GetItem(instruments.get(), a[1]));
    Ref key = frame::str("mod_listed_date");
    return frame::check(PyObject_GetItem(record.get(), key.get()));
}

// FactorMarketFeed.get_n_trading_dates_until.
Ref feed_until(const Args& a) {
    Ref keep;
    const FeedState& state = feed_state(a[0], keep);
    const int64_t key = memo_key(a[1]);
    const int64_t n = window_length(a[2], "n");
    const int64_t right = positions_of(state, key).right;
    // With ten dates up to `end` and n = 3 the slice is [7, 10); with two dates and n = 5 it is
    // [0, 2).
    return right >= n ? trading_dates_slice(state, right - n, right) : trading_dates_slice(state, 0, right);
}

// FactorMarketFeed.get_prev_trading_date.
Ref feed_prev(const Args& a) {
    Ref keep;
    const FeedState& state = feed_state(a[0], keep);
    const int64_t key = memo_key(a[1]);
    const int64_t n = window_length(a[2], "n");
    // The right position counts the day itself when it is a trading date, so n = 1 returns that
    // day, or the last trading date before it when it is none.
    return prev_trading_date(state, positions_of(state, key).right, n);
}

// FactorMarketFeed.get_market_data.
Ref feed_market_data(const Args& a) {
    Ref keep;
    const FeedState& state = feed_state(a[0], keep);
    require_identifier(a[1]);
    return market_data(state, a[1], a[2], a[3], window_length(a[4], "length"));
}

#define VANTREL_FEED_NAME(member) "vantrel.execute.market_feed.FactorMarketFeed." member
constexpr frame::Signature feed_init_sig{
    VANTREL_FEED_NAME("__init__"), "FactorMarketFeed.__init__", {"self", "bundle_path"}, 2, 2,
    "Load the bundle at `bundle_path` completely: instruments, bars, calendar, position maps, suspensions."};
constexpr frame::Signature feed_trading_dates_sig{
    VANTREL_FEED_NAME("get_trading_dates"), "FactorMarketFeed.get_trading_dates", {"self", "start", "end"}, 3, 3,
    "The trading dates from `start` through `end`, both included, as a pandas Index of Timestamps."};
constexpr frame::Signature feed_is_suspended_sig{
    VANTREL_FEED_NAME("is_suspended"), "FactorMarketFeed.is_suspended", {"self", "order_book_id", "start", "end"}, 4, 4,
    "One flag per trading date from `start` through `end`, True where the stock was suspended (read-only)."};
constexpr frame::Signature feed_listed_date_sig{VANTREL_FEED_NAME("listed_date"), "FactorMarketFeed.listed_date",
                                                {"self", "order_book_id"}, 2, 2,
                                                "The instrument's listing date (not before TS_MIN), or None."};
constexpr frame::Signature feed_until_sig{VANTREL_FEED_NAME("get_n_trading_dates_until"),
                                          "FactorMarketFeed.get_n_trading_dates_until",
                                          {"self", "end", "n"},
                                          3,
                                          3,
                                          "The last `n` trading dates on or before `end` (fewer when there are fewer)."};
constexpr frame::Signature feed_prev_sig{
    VANTREL_FEED_NAME("get_prev_trading_date"), "FactorMarketFeed.get_prev_trading_date", {"self", "date", "n"}, 3, 3,
    "The `n`-th trading date counting back from `date` (`date` itself first when it is a trading date)."};
constexpr frame::Signature feed_market_data_sig{
    VANTREL_FEED_NAME("get_market_data"), "FactorMarketFeed.get_market_data",
    {"self", "order_book_id", "field", "date", "length"}, 5, 5,
    "A window of day-bar values of a stock or an index; EMPTY_ARRAY for an unknown instrument or type."};
#undef VANTREL_FEED_NAME

// A plain class of this module with a docstring.
Ref class_with_doc(const char* name, PyObject* bases, PyObject* ns, const char* doc, const frame::ModuleContext& m) {
    Ref doc_text = frame::str(doc);
    // The docstring has to be in the namespace before the class is made from it.
    frame::check_status(PyDict_SetItemString(ns, "__doc__", doc_text.get()));
    return frame::make_class(name, bases, ns, m.name);
}

}  // namespace

// The returned reference is valid only while `keep` lives, so a caller declares `keep` first and
// holds it until its last use of the state.
const FeedState& feed_state(PyObject* self, Ref& keep) {
    static PyObject* native_name = frame::interned("_native");
    keep = frame::attr(self, native_name);
    return frame::state_of<FeedState>(keep.get(), feed_capsule);
}

// An exact type test: a subclass gives false, since it may override the methods.
bool is_plain_feed(PyObject* self) { return reinterpret_cast<PyObject*>(Py_TYPE(self)) == g_feed_class; }

DayPositions positions_of(const FeedState& state, int64_t key) {
    const auto found = state.positions.find(key);
    if (!found) {
        Ref key_object = frame::integer(key);
        // The error carries the integer key, just as a failed lookup in the `_left` or `_right`
        // dict would. It covers days outside the range as well as keys that are no date.
        PyErr_SetObject(PyExc_KeyError, key_object.get());
        throw frame::PyError{};
    }
    return *found;
}

Ref trading_dates_slice(const FeedState& state, int64_t left, int64_t right) {
    const int64_t n = int64_t(state.keys.size());
    left = std::clamp<int64_t>(left, 0, n);
    // The right end is clamped against the already clamped left one, so a reversed range such as
    // (7, 3) becomes the empty slice [7, 7).
    right = std::clamp<int64_t>(right, left, n);
    if (!state.index_new) {
        return frame::check(PySequence_GetSlice(state.trading_dates.get(), Py_ssize_t(left), Py_ssize_t(right)));
    }
    Ref values = frame::check(PySequence_GetSlice(state.datetime_values.get(), Py_ssize_t(left), Py_ssize_t(right)));
    // Vectorcall layout: the positional values come first, then the keyword values in the order of
    // `array_kwnames`. The count of 1 in the call covers only the first, so the dtype goes in by
    // keyword.
    PyObject* args[] = {values.get(), state.dtype.get()};
    Ref array = frame::check(PyObject_Vectorcall(state.array_new.get(), args, 1, state.array_kwnames.get()));
    return frame::call(state.index_new.get(), array.get());
}

// A stock with a column gets a read-only view of the shared matrix without copying; an identifier
// without one gets a fresh array of zeros, meaning never suspended.
Ref suspension_flags(const FeedState& state, PyObject* order_book_id, int64_t left, int64_t right) {
    const npy_intp n = npy_intp(std::max<int64_t>(0, right - left));
    PyObject* column = PyDict_GetItemWithError(state.stock_columns.get(), order_book_id);
    if (!column) {
        if (PyErr_Occurred()) throw frame::PyError{};
        Ref flags = frame::new_array(NPY_BOOL, n);
        std::fill_n(frame::data<unsigned char>(flags.get()), n, 0);
        return flags;
    }
    // For an empty range the date offset is left out, because `left` may equal the number of dates
    // and the address would then lie past the column.
    const char* first = reinterpret_cast<const char*>(state.suspended_data) +
                        (n ? left * state.date_stride : 0) + PyLong_AsSsize_t(column) * state.stock_stride;
    return readonly_view(state.suspended.get(), first, NPY_BOOL, n, state.date_stride);
}

Ref prev_trading_date(const FeedState& state, int64_t pos, int64_t n) {
    const int64_t size = int64_t(state.timestamps.size());
    // Going back further than the calendar reaches gives its first date, not an error: position 3
    // with n = 5 returns element 0.
    if (pos < n) return state.timestamps.front();
    const int64_t at = pos - n;
    // Reached when n is too small to step back into the list: five dates, position 5 and n = 0
    // give index 5.
    if (at >= size) {
        frame::raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld", (long long)at,
                            (long long)size);
    }
    return state.timestamps[size_t(at)];
}

// Chooses the store by the kind noted at construction and passes the query on. An unknown
// identifier, a kind without bars and a stock or index without a slot all give the shared empty
// array.
Ref market_data(const FeedState& state, PyObject* order_book_id, PyObject* field, PyObject* date, int64_t length) {
    PyObject* kind = PyDict_GetItemWithError(state.instrument_kinds.get(), order_book_id);
    if (!kind) {
        if (PyErr_Occurred()) throw frame::PyError{};
        return Ref::borrow(empty_array());
    }
    const BarStoreState* store = nullptr;
    switch (PyLong_AsLong(kind)) {
        case stock_type: store = state.stocks; break;
        case index_type: store = state.indexes; break;
        // Raises the KeyError that instrument_kinds held back for a record without a type.
        case missing_type: {
            Ref key = frame::str("type");
            PyErr_SetObject(PyExc_KeyError, key.get());
            throw frame::PyError{};
        }
        default: return Ref::borrow(empty_array());
    }
    const int64_t slot = store->slot_of(order_book_id);
    // The instrument list and the bar table are separate, so a listed instrument may have no bars.
    if (slot < 0) return Ref::borrow(empty_array());
    // Only the store's query runs inside frame::traced, under the name of the store's own method;
    // the early answers above do not pass through it.
    return frame::traced(store_get_signature(*store).dotted, source.file,
                         [&] { return store_query(*store, slot, order_book_id, field, date, length); });
}

// Runs market_data under the name of get_market_data, for callers that do not go through the
// Python method. feed_market_data calls market_data directly.
Ref traced_market_data(const FeedState& state, PyObject* order_book_id, PyObject* field, PyObject* date,
                       int64_t length) {
    return frame::traced(feed_market_data_sig.dotted, source.file,
                         [&] { return market_data(state, order_book_id, field, date, length); });
}

// Defines the unpickler, then the abstract source, then the feed. The order matters: the feed
// class takes the source class as its base, and loading a bundle needs the unpickler.
void define_data_sources(const frame::ModuleContext& m) {
    {
        Ref pickle = global("pickle");
        Ref unpickler = frame::attr(pickle.get(), "Unpickler");
        Ref ns = frame::check(PyDict_New());
        add_method<unpickler_find_class_sig, &unpickler_find_class>(ns.get(), m);
        Ref bases = frame::tuple_of({unpickler.get()});
        // release() gives up the local owner without dropping the reference, so the callable stays
        // alive in the global for as long as the process runs.
        g_plain_bytes = frame::builtin<plain_bytes_sig, &plain_buffer<bytes_name>, source>(m.module, m.name).release();
        g_plain_bytearray =
            frame::builtin<plain_bytearray_sig, &plain_buffer<bytearray_name>, source>(m.module, m.name).release();
        g_plain_encode = frame::builtin<plain_encode_sig, &plain_encode, source>(m.module, m.name).release();
        g_plain_unpickler =
            class_with_doc("_PlainDataUnpickler", bases.get(), ns.get(),
                           "An Unpickler that admits plain data only (containers, str, bytes, numbers, dates).", m)
                .release();
    }

    Ref source_ns = frame::check(PyDict_New());
    add_method<source_init_sig, &source_init>(source_ns.get(), m);
    add_method<source_trading_dates_sig, &not_implemented>(source_ns.get(), m);
    add_method<source_is_suspended_sig, &not_implemented>(source_ns.get(), m);
    add_method<source_listed_date_sig, &not_implemented>(source_ns.get(), m);
    add_method<source_until_sig, &not_implemented>(source_ns.get(), m);
    add_method<source_prev_sig, &not_implemented>(source_ns.get(), m);
    add_method<source_clear_cache_sig, &source_clear_cache>(source_ns.get(), m);
    add_method<source_get_factor_sig, &not_implemented>(source_ns.get(), m);
    {
        Ref getter = frame::builtin<source_birth_sig, &source_birth, source>(m.module, m.name);
        Ref property_type = builtin_name("property");
        Ref doc = frame::str(source_birth_sig.doc);
        // The two None arguments are the setter and the deleter, so `birth` can be read but not
        // assigned or deleted.
        Ref birth = frame::call(property_type.get(), getter.get(), Py_None, Py_None, doc.get());
        frame::check_status(PyDict_SetItemString(source_ns.get(), "birth", birth.get()));
    }
    Ref object_bases = frame::tuple_of({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    Ref source_class = class_with_doc("AbstractDataSrouce", object_bases.get(), source_ns.get(),
                                      "The data source the factor engine programs against: calendar, suspensions, "
                                      "listing dates and factor values.",
                                      m);
    m.bind("AbstractDataSrouce", source_class.get());

    Ref feed_ns = frame::check(PyDict_New());
    add_method<feed_init_sig, &feed_init>(feed_ns.get(), m);
    add_method<feed_trading_dates_sig, &feed_trading_dates>(feed_ns.get(), m);
    add_method<feed_is_suspended_sig, &feed_is_suspended>(feed_ns.get(), m);
    add_method<feed_listed_date_sig, &feed_listed_date>(feed_ns.get(), m);
    add_method<feed_until_sig, &feed_until>(feed_ns.get(), m);
    add_method<feed_prev_sig, &feed_prev>(feed_ns.get(), m);
    add_method<feed_market_data_sig, &feed_market_data>(feed_ns.get(), m);
    // The factor methods join the same namespace, which must be complete before the class is made
    // from it.
    add_factor_methods(feed_ns.get(), m);
    Ref feed_bases = frame::tuple_of({source_class.get()});
    Ref feed_class = class_with_doc("FactorMarketFeed", feed_bases.get(), feed_ns.get(),
                                    "The market data of a local bundle, held in memory, with a per-thread cache of "
                                    "prefetched factors.",
                                    m);
    // The copy adds a reference that release() leaves with the global, while `feed_class` keeps
    // its own for the binding below.
    g_feed_class = Ref(feed_class).release();
    m.bind("FactorMarketFeed", feed_class.get());
}

}  // namespace feed
