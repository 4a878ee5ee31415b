// vantrel.analysis.membership: the factor analysis with the measures that need
// each stock's quantile group on every sampled date (group_measures.cpp), for
// the report's tables beyond the result's per-date aggregates.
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
    Ref groups;
    Ref result = factor_analysis_with_groups(a, groups);
    return frame::tuple_of({result.get(), groups.get()});
}

constexpr frame::Signature factor_analysis_with_groups_sig{
    "vantrel.analysis.membership.factor_analysis_with_groups",
    "factor_analysis_with_groups",
    {"data_source", "factor_value", "period", "shift_days", "rank_ic", "quantile", "ascending", "winzorization",
     "normalization", "neutralization", "include_st", "include_new"},
    12,
    3,
    "factor_analysis of vantrel.analysis.analysis (same arguments, same result), with the measures\n"
    "that need each stock's quantile group on every sampled date: returns (result, groups), where\n"
    "groups maps\n"
    "  'quantile' -> int32 (dates x stocks of result.factor_value): g of the stock's group q<g>, -1 for none;\n"
    "  'quantile_statistics' -> float64 (groups x 5): min, max, mean, std (ddof 1), count of the raw\n"
    "      values of all the group's cells;\n"
    "  'quantile_std_error' -> float64 (groups x dates): std (ddof 1) of the members' period returns\n"
    "      over the square root of their count;\n"
    "  'kept_mean_return' -> float64 (dates): mean period return of the stocks in a group;\n"
    "  'industry_quantile_returns' -> float64 (dates x industries * groups, industry-major; the\n"
    "      industries are the rows of result.ic_industrial_distribution): the mean period return of\n"
    "      the group's stocks in the industry, NaN where it has none;\n"
    "  'rank_autocorrelation' -> float64 (dates - 1): the correlation of each date's average ranks of\n"
    "      the raw values with the previous date's, over the stocks with a value on both.",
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
    // Block returns from closes only while load_returns is still the analysis module's own.
    remember_own_load_returns(m.lookup("load_returns").get());
}

constexpr frame::ModuleSpec membership_module{"membership", "vantrel.analysis.membership",
                                              "vantrel/analysis/membership.cpp", &membership_body};

}  // namespace
}  // namespace analysis::binding

PyMODINIT_FUNC PyInit_membership() { return frame::init_module(analysis::binding::membership_module); }
