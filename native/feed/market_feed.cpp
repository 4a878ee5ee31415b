// vantrel.execute.market_feed: the market data a factor engine reads while it
// evaluates factors.
//
// FactorMarketFeed loads a local bundle (instruments, stock and index day
// bars, ex-rights factors, trading calendar) completely into memory and
// prepares, once, everything its queries need: row ranges and dates of every
// instrument, the ex-rights factor of every bar, the calendar position of every
// day and the suspension matrix.  Each query is then a lookup, a binary search
// and a slice.  Pre-computed factors come from the data client `morlith`,
// prefetched per thread.
//
// The module body binds, in order: the imported names, the conversion rules,
// the stores, the date-key memo and the two data-source classes.
#include "feed_common.hpp"

namespace {

void market_feed_body(const frame::ModuleContext& m) {
    frame::ensure_numpy();
    m.bind("datetime", frame::import("datetime").get());
    m.bind("pickle", frame::import("pickle").get());
    m.bind("threading", frame::import("threading").get());
    m.bind("namedtuple", frame::import_from("collections", "namedtuple", m.ns, 0).get());
    m.bind("bcolz", frame::import("bcolz").get());
    m.bind("np", frame::import("numpy").get());
    m.bind("pd", frame::import("pandas").get());
    m.bind("morlith", frame::import("morlith").get());
    m.bind("VantrelDataUnavailable", frame::import_from("exception", "VantrelDataUnavailable", m.ns, 2).get());
    feed::init_date_keys();

    feed::define_conversion_rules(m);
    feed::define_stores(m);
    feed::define_date_keys(m);
    feed::define_data_sources(m);
}

constexpr frame::ModuleSpec spec{"market_feed", "vantrel.execute.market_feed", "vantrel/execute/market_feed.cpp",
                                 &market_feed_body};

}  // namespace

PyMODINIT_FUNC PyInit_market_feed() { return frame::init_module(spec); }
