// The native state of a FactorMarketFeed, shared by the calendar and market
// queries (data_source.cpp) and the factor prefetch cache (factor_cache.cpp).
#pragma once

#include "calendar.hpp"
#include "stores.hpp"

#include <vector>

namespace feed {

struct FeedState {
    Ref trading_dates;                 // `_trading_dates`, the pandas Index
    std::vector<Ref> timestamps;       // its entries, made once
    std::vector<int64_t> keys;         // their date keys
    CalendarPositions positions;       // `_left` / `_right` as arrays over the covered days
    // Fast slicing of the Index through pandas' constructors for already
    // validated values; empty when the public slicing is used.
    Ref datetime_values, array_new, index_new, array_kwnames, dtype;
    Ref suspended;                     // `_suspended_days` (read-only, column-major)
    const unsigned char* suspended_data = nullptr;
    npy_intp date_stride = 0, stock_stride = 0;
    Ref stock_columns;                 // order_book_id -> column of `suspended`
    Ref instrument_kinds;              // order_book_id -> InstrumentKind
    Ref stock_capsule, index_capsule;  // keep the stores' states alive
    const BarStoreState* stocks = nullptr;
    const BarStoreState* indexes = nullptr;
    Ref prepared_local;                // threading.local: each thread's prepared factor tables
};

enum InstrumentKind : long { other_type = 0, stock_type = 1, index_type = 2, missing_type = 3 };

// The state of a feed object; `keep` holds it alive for the call.
const FeedState& feed_state(PyObject* self, Ref& keep);
// True when `self` is exactly a FactorMarketFeed, so its own methods can be called natively.
bool is_plain_feed(PyObject* self);

// Positions of a date key; KeyError with the key when it is outside the covered range.
DayPositions positions_of(const FeedState& state, int64_t key);
// `_trading_dates[left:right]`.
Ref trading_dates_slice(const FeedState& state, int64_t left, int64_t right);
// The suspension flags of one identifier over calendar positions [left, right).
Ref suspension_flags(const FeedState& state, PyObject* order_book_id, int64_t left, int64_t right);
// The n-th trading date back from calendar position `pos` (get_prev_trading_date).
Ref prev_trading_date(const FeedState& state, int64_t pos, int64_t n);
// get_market_data with checked arguments (an empty Ref with the exception
// pending when the date has no bar).
Ref market_data(const FeedState& state, PyObject* order_book_id, PyObject* field, PyObject* date, int64_t length);
// The same, called natively by another method: a failure gains get_market_data's traceback entry.
Ref traced_market_data(const FeedState& state, PyObject* order_book_id, PyObject* field, PyObject* date,
                       int64_t length);

// The factor methods of FactorMarketFeed (factor_cache.cpp), added to its class namespace.
void add_factor_methods(PyObject* class_ns, const frame::ModuleContext& m);
// Forget this thread's prepared tables (clear_cache).
void forget_prepared(PyObject* self);

}  // namespace feed
