// vantrel.analysis.membership: the factor analysis with what it knew of every
// stock and sampled date beside its result (the quantile group, the industry
// row and the period return), for the measures of the report that need more
// than the result's per-date aggregates.
//
// It runs the very pipeline of vantrel.analysis.analysis.factor_analysis
// (factor_analysis.cpp, built into this module too) with the collaborators
// of that module: they are read from its namespace at every call, so a
// substitution there (winsorize, neutralize, load_returns, ...) holds here.
#include "binding.hpp"

namespace analysis::binding {
namespace {

constexpr frame::SourceName membership_source{"vantrel/analysis/membership.cpp"};

// The names of vantrel.analysis.analysis the pipeline looks up at call time.
constexpr const char* collaborators[] = {
    "np", "pd", "datetime", "winsorize", "neutralize", "normalize", "load_returns", "ic_summary",
    "_parse_neutralization", "_filter_inf_inplace", "MARKET_CAP_TAGS", "FactorAnalysisResult",
    "VantrelUserException",
};

// This module's copies of the collaborators, as they are now in vantrel.analysis.analysis.
void refresh_collaborators() {
    Ref analysis_module = global("_analysis");
    for (const char* name : collaborators) {
        Ref value = frame::attr(analysis_module.get(), name);
        frame::check_status(PyDict_SetItemString(frame::globals(), name, value.get()));
    }
}

Ref factor_analysis_with_groups_body(const Args& a) {
    refresh_collaborators();
    StockDetails details;
    Ref result = factor_analysis_with_groups(a, details);
    Ref arrays = frame::check(PyDict_New());
    frame::check_status(PyDict_SetItemString(arrays.get(), "quantile", details.quantile.get()));
    frame::check_status(PyDict_SetItemString(arrays.get(), "industry", details.industry.get()));
    frame::check_status(PyDict_SetItemString(arrays.get(), "returns", details.returns.get()));
    return frame::tuple_of({result.get(), arrays.get()});
}

constexpr frame::Signature factor_analysis_with_groups_sig{
    "vantrel.analysis.membership.factor_analysis_with_groups",
    "factor_analysis_with_groups",
    {"data_source", "factor_value", "period", "shift_days", "rank_ic", "quantile", "ascending", "winzorization",
     "normalization", "neutralization", "include_st", "include_new"},
    12,
    3,
    "factor_analysis of vantrel.analysis.analysis (same arguments, same result), with what it knew\n"
    "of every stock and sampled date: returns (result, arrays), where arrays maps\n"
    "  'quantile' -> int32 (dates x stocks): g of the stock's quantile group q<g>, -1 for none;\n"
    "  'industry' -> int32: the row of its industry in result.ic_industrial_distribution, -1 for none;\n"
    "  'returns'  -> float64: the return of the period that starts on the date;\n"
    "rows and columns are those of result.factor_value.",
    {nullptr, nullptr, nullptr, "1", "True", "5", "True", "'mad'", "True", "'none'", "False", "False"}};

void membership_body(const frame::ModuleContext& m) {
    frame::ensure_numpy();
    Ref analysis_module = frame::import_from("", "analysis", m.ns, 1);
    m.bind("_analysis", analysis_module.get());
    refresh_collaborators();
    m.def<factor_analysis_with_groups_sig, &factor_analysis_with_groups_body, membership_source>();
    // The pipeline prepares dates natively only with the package's own collaborators.
    Ref winsorize = frame::import_from("winsorize", "winsorize", m.ns, 1);
    Ref neutralize = frame::import_from("neutralize", "neutralize", m.ns, 1);
    remember_own_collaborators(winsorize.get(), neutralize.get(), m.lookup("normalize").get());
}

constexpr frame::ModuleSpec membership_module{"membership", "vantrel.analysis.membership",
                                              "vantrel/analysis/membership.cpp", &membership_body};

}  // namespace
}  // namespace analysis::binding

PyMODINIT_FUNC PyInit_membership() { return frame::init_module(analysis::binding::membership_module); }
