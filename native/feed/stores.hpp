// The in-memory stores of a bundle's tables: the native state behind
// ExFactorStore, StockDayBarStore and IndexDayBarStore, and the window query
// the data source calls directly.
#pragma once

#include "bars.hpp"
#include "feed_common.hpp"

#include <optional>
#include <vector>

namespace feed {

// Fields of the day-bar record layout, in layout order.
enum class BarField : int { date, open, close, high, low, volume, total_turnover, ex_factor };
inline constexpr int bar_field_count = 8;

// Native state of a day-bar store, prepared once by its constructor.
struct BarStoreState {
    Ref table;                     // `_table`: the structured array (read-only)
    const char* records = nullptr; // its first record
    npy_intp record_size = 0;
    DateColumn dates;              // the "date" field, contiguous
    std::vector<RowRange> ranges;  // per slot: the instrument's rows in `table`
    std::vector<std::vector<int64_t>> suspended;  // per slot: suspended date keys (stock store only)
    Ref slots;                     // dict: order_book_id -> slot
    bool stock = false;

    // The slot of an identifier, or -1 when the store does not hold it.
    int64_t slot_of(PyObject* order_book_id) const;
    // The dates of one slot.
    std::span<const int32_t> dates_of(int64_t slot) const;
    bool suspended_on(int64_t slot, int64_t key) const;
};

// The state inside a bar store's `_native` capsule.
const BarStoreState& bar_store_state(PyObject* capsule);

// The name of a bar field ("date", "open", ...).
const char* bar_field_name(BarField f);
// A bar field named by a str: TypeError for other types, ValueError for
// unknown names (numpy's "no field of name ..." with the hint below).
BarField bar_field(PyObject* field);
// What to say about a name that is neither a bar field nor a stored factor:
// the day-bar fields, the factors the data client's store holds, and the
// nearest of them.  Only for messages (it asks the client for its list).
Ref unknown_name_hint(PyObject* name);

// The window of `length` bars of one slot ending with the bar on or before
// `key`.  When the date has no bar and, for stocks, is no suspended day:
// nothing, with VantrelDataUnavailable ("{field} {id} @ {shown date} is not
// available") pending, so the caller returns it without unwinding.
std::optional<Window> checked_window(const BarStoreState& store, int64_t slot, PyObject* field,
                                     PyObject* order_book_id, PyObject* shown_date, int64_t key, int64_t length);

// The values of one field over a window: a read-only view for the stock
// store's "date" and "total_turnover" and for every index field, otherwise a
// new forward-adjusted float64 array.
Ref window_values(const BarStoreState& store, int64_t slot, BarField field, Window w);

// The full query of a store's `get`, after the identifier was found in slot
// `slot`; an empty Ref with VantrelDataUnavailable pending when the date has no bar.
Ref store_query(const BarStoreState& store, int64_t slot, PyObject* order_book_id, PyObject* field, PyObject* date,
                int64_t length);
// The signature of the store's `get`, for the traceback entry of a query the feed runs natively.
const frame::Signature& store_get_signature(const BarStoreState& store);

}  // namespace feed
