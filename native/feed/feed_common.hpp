// What the binding files of vantrel.execute.market_feed share: the module
// namespace, argument checks, date keys, read-only views and the few
// messages raised by more than one class.
#pragma once

#include "record_pass.hpp"

#include "frame/array.hpp"
#include "frame/checked.hpp"
#include "frame/module.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace feed {

using frame::Args;
using frame::Ref;

// File name of every traceback entry of the module.
inline constexpr frame::SourceName source{"vantrel/execute/market_feed.cpp"};

// Module globals and built-ins, looked up at call time.
using frame::builtin_name;
using frame::global;

// Add the native method built from `S` and `B` to a class namespace.
template <const frame::Signature& S, auto B>
void add_method(PyObject* class_ns, const frame::ModuleContext& m) {
    frame::add_method<S, B, source>(class_ns, m);
}

// --- date keys (date_keys.cpp) ---

// Load the datetime C API and remember pandas' Timestamp type; once, in the module body.
void init_date_keys();
// year * 10000 + month * 100 + day of a date-like value, as a Python object
// (computed with the operands' own arithmetic for other than the standard types).
Ref timestamp_key_object(PyObject* date);
// The same key as a C integer; TypeError when the value is not date-like.
int64_t timestamp_key(PyObject* date);
// `_int_from_ts`: the key through the module memo `_ts_dic`, storing new timestamps.
Ref memo_key_object(PyObject* date);
int64_t memo_key(PyObject* date);
// str(date) of a Timestamp, datetime or date, remembered for the few date
// objects seen last (for messages); an empty Ref for other values.
Ref date_text(PyObject* date);
// A key object as a C integer (TypeError for a non-integer key).
int64_t key_as_int(PyObject* key);

// --- conversion (conversion.cpp) ---

// How `converter.convert(name, column)` would treat `column`, when that is
// certain without calling it: the module's own Converter.convert (not
// overridden on the class or the instance), a plain dict of rules, an exact
// Rule with a float multiplier (or the integer 1) of at most 1e280 and an
// integer round of 0 to 8, and an int64 column (or a float64 column under a
// multiplier of one without rounding), for which numpy's result is float64 (or
// the int64 values themselves for the integer 1) and no product overflows.
// Nothing otherwise: the caller then calls `convert`.
std::optional<NativeRule> native_rule(PyObject* converter, PyObject* name, PyObject* column);

// --- arguments ---

// A window length: TypeError for a non-integer, ValueError when negative;
// lengths too large for memory are clipped (every window is shorter anyway).
int64_t window_length(PyObject* length, const char* name);
// Identifiers must be str: TypeError naming the parameter otherwise.
void require_identifier(PyObject* order_book_id);

// --- arrays ---

using frame::readonly_view;
// The module constant EMPTY_ARRAY (an empty read-only float64 array).
PyObject* empty_array();
void set_empty_array(Ref array);

// --- messages ---

// `template.format(args...)` with the interpreter's str.format.
inline Ref format_message(const char* template_text, std::initializer_list<PyObject*> args) {
    return frame::format(template_text, args);
}
// Raise VantrelDataUnavailable (looked up in the module) with one message.
[[noreturn]] void raise_unavailable(PyObject* message);
// Set it as the pending exception without unwinding.
void set_unavailable(PyObject* message);
// Call the built-in print with the given values.
void print_line(std::initializer_list<PyObject*> values);

// --- reading the bundle ---

// Called with a pending exception from a read of the bundle file `path`:
// lets a missing file (or another OSError naming its file), a missing name
// (KeyError) and anything that is no Exception (KeyboardInterrupt) pass, and
// turns any other failure (a damaged chunk, a size no memory can hold) into
// a ValueError naming the file, raised from the original.
[[noreturn]] void refuse_damaged_read(PyObject* path);

// Run one read of the bundle file `path` under refuse_damaged_read.
template <class F>
auto read_bundle_file(PyObject* path, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const frame::PyError&) {
        refuse_damaged_read(path);
    }
}

// --- the pieces of the module body, in namespace order ---

void define_conversion_rules(const frame::ModuleContext& m);  // Rule, Converter, float64, the two converters
void define_stores(const frame::ModuleContext& m);            // ExFactorStore, EMPTY_ARRAY, the two bar stores
void define_date_keys(const frame::ModuleContext& m);         // TS_MIN, _ts_dic, _timestamps_to_int, _int_from_ts
void define_data_sources(const frame::ModuleContext& m);      // AbstractDataSrouce, FactorMarketFeed

}  // namespace feed
