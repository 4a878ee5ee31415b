// vantrel.analysis.analysis: the factor analysis, its helpers, its result
// record and the drawing of that record.
//
// This file holds the module body and the small functions (forward returns
// per holding period, normalizing a cross-section, summarising an IC series,
// replacing infinities, reading a neutralization request, drawing a result);
// factor_analysis.cpp holds the pipeline itself, helpers.cpp what the
// bindings share.
#include <cmath>
#include <string>
#include <tuple>

#include "binding.hpp"
#include "returns.hpp"

namespace analysis::binding {

namespace {

constexpr double significance_level = 0.01;  // p-values below it count as significant

// load_returns: returns per block of `interval` trading days, labelled by
// each block's first day.  From the ratio of the closes at the block's ends
// when the data source answers adjusted_closes; else the daily table is read
// once, in place when it is float64, and the blocks are compounded natively
// (the growth rounded to 12 significant digits).  Only the result becomes a
// new table.
Ref load_returns(const Args& a) {
    PyObject *data_source = a[0], *universe = a[1], *start_date = a[2], *end_date = a[3], *interval = a[4];
    Py_ssize_t step = interval_steps(interval);
    Ref pd = global("pd");
    Ref frame_type = frame::attr(pd.get(), "DataFrame");
    if (std::optional<BlockCloses> closes = block_closes(data_source, universe, start_date, end_date, interval)) {
        StridedTable table = closes->table();
        Ref by_column = frame::new_array_2d(NPY_FLOAT64, npy_intp(table.cols), npy_intp(table.rows - 1));
        {
            double* out = frame::data<double>(by_column.get());
            frame::WithoutGil released;
            close_blocks(table, out);
        }
        Ref array = frame::attr(by_column.get(), "T");
        Ref columns = frame::call_method(pd.get(), "Index", {universe});
        return frame::call_kw(frame_type.get(), {array.get()},
                              {{"index", closes->labels.get()}, {"columns", columns.get()}, {"copy", Py_False}});
    }
    Ref daily = frame::call_method(data_source, "get_price_change_rate", {universe, start_date, end_date});
    if (!is_pandas(daily.get(), "DataFrame")) {
        frame::raise_format(PyExc_TypeError, "get_price_change_rate must return a pandas DataFrame, got %.200s",
                            Py_TYPE(daily.get())->tp_name);
    }
    Ref values = float_table(daily.get());
    StridedTable changes = strided_table(values.get());
    size_t blocks = size_t(block_count(Py_ssize_t(changes.rows), step, "daily price changes"));
    // Written column after column: the transposed view is the column-ordered
    // block a DataFrame keeps, so the table is built without another copy.
    Ref by_column = frame::new_array_2d(NPY_FLOAT64, npy_intp(changes.cols), npy_intp(blocks));
    {
        double* out = frame::data<double>(by_column.get());
        frame::WithoutGil released;
        compound_blocks(changes, size_t(step), out);
    }
    Ref array = frame::attr(by_column.get(), "T");
    Ref index = frame::attr(daily.get(), "index");
    Ref block_starts = frame::check(PySlice_New(Py_None, Py_None, interval));
    Ref labels = item(index.get(), block_starts.get());
    Ref columns = frame::attr(daily.get(), "columns");
    return frame::call_kw(frame_type.get(), {array.get()},
                          {{"index", labels.get()}, {"columns", columns.get()}, {"copy", Py_False}});
}

}  // namespace

namespace {

// Whether a Series holds float64 values (the native fast path of normalize).
bool holds_float64(PyObject* series) {
    Ref dtype = frame::attr(series, "dtype");
    return PyArray_DescrCheck(dtype.get()) && reinterpret_cast<PyArray_Descr*>(dtype.get())->type_num == NPY_DOUBLE;
}

// A Series of `values` with the index and name of `like`.
Ref series_like(PyObject* like, const std::vector<double>& values) {
    Ref pd = global("pd");
    Ref series_cls = frame::attr(pd.get(), "Series");
    Ref array = float_array(values);
    Ref index = frame::attr(like, "index");
    Ref name = frame::attr(like, "name");
    return frame::call_kw(series_cls.get(), {array.get()}, {{"index", index.get()}, {"name", name.get()}});
}

// normalize: standardise one cross-section; a constant one becomes all zeros.
Ref normalize(PyObject* data) {
    if (!is_pandas(data, "Series")) {
        frame::raise_format(PyExc_TypeError, "normalize expects a pandas Series, got %.200s", Py_TYPE(data)->tp_name);
    }
    if (holds_float64(data)) {
        Ref array = float_values(data);
        std::span<const double> values = frame::span_of<double>(array.get());
        double std = nan_std(values);
        std::vector<double> out(values.size(), 0.0);
        // A NaN standard deviation (fewer than two values) is not 0: all NaN.
        if (std != 0) {
            double mean = nan_mean(values);
            for (size_t k = 0; k < values.size(); ++k) out[k] = (values[k] - mean) / std;
        }
        return series_like(data, out);
    }
    // Other dtypes: the same steps through pandas.
    Ref std = frame::call_method(data, "std");
    Ref zero = frame::integer(0);
    Ref differs = frame::check(PyObject_RichCompare(std.get(), zero.get(), Py_NE));
    if (frame::truthy(differs.get())) {
        Ref mean = frame::call_method(data, "mean");
        Ref centred = frame::check(PyNumber_Subtract(data, mean.get()));
        return frame::check(PyNumber_TrueDivide(centred.get(), std.get()));
    }
    Ref copy = frame::call_method(data, "copy");
    Ref iloc = frame::attr(copy.get(), "iloc");
    Ref everything = frame::check(PySlice_New(nullptr, nullptr, nullptr));
    set_item(iloc.get(), everything.get(), zero.get());
    return copy;
}

// float(x) of a Python object.
Ref as_float(PyObject* obj) { return frame::check(PyNumber_Float(obj)); }

// int(x) of a Python object.
Ref as_int(PyObject* obj) { return frame::check(PyNumber_Long(obj)); }

// np.sum(mask) of a boolean Series.
Ref count_true(PyObject* mask) {
    Ref np = global("np");
    Ref sum = frame::attr(np.get(), "sum");
    return frame::call(sum.get(), mask);
}

// ic_summary: summary statistics of an IC series and its p-values.
Ref ic_summary(const Args& a) {
    PyObject *ic = a[0], *ic_p_value = a[1];
    Ref stats = frame::import_from("scipy", "stats", frame::globals(), 0);
    Ref zero = frame::integer(0);
    // The t-test and the moments describe the dates that have an IC, as the
    // mean and the standard deviation (which skip NaN) do; with fewer than two
    // such dates there is nothing to test and the four are NaN.
    Ref with_ic = frame::call_method(ic, "dropna");
    Ref t_stat = frame::floating(nan), p_value = frame::floating(nan);
    Ref skew = frame::floating(nan), kurtosis = frame::floating(nan);
    if (length_of(with_ic.get()) >= 2) {
        Ref test = frame::call(frame::attr(stats.get(), "ttest_1samp").get(), with_ic.get(), zero.get());
        std::tie(t_stat, p_value) = unpack_pair(test.get());
        skew = frame::call(frame::attr(stats.get(), "skew").get(), with_ic.get());
        kurtosis = frame::call(frame::attr(stats.get(), "kurtosis").get(), with_ic.get());
    }

    Ref level = frame::floating(significance_level);
    Ref mean = frame::call_method(ic, "mean");
    Ref std = frame::call_method(ic, "std");
    Ref non_negative = frame::check(PyObject_RichCompare(ic, zero.get(), Py_GE));
    Ref negative = frame::check(PyObject_RichCompare(ic, zero.get(), Py_LT));
    Ref positive = frame::check(PyObject_RichCompare(ic, zero.get(), Py_GT));
    Ref significant = frame::check(PyObject_RichCompare(ic_p_value, level.get(), Py_LT));
    Ref sig_positive = frame::check(PyNumber_And(positive.get(), significant.get()));
    Ref sig_negative = frame::check(PyNumber_And(negative.get(), significant.get()));
    Ref n_ic = frame::integer(length_of(ic));
    Ref n_p = frame::integer(length_of(ic_p_value));
    // Shares of dates: significant ones over all p-values, signed ones over all ICs.
    Ref share_significant = frame::check(PyNumber_TrueDivide(count_true(significant.get()).get(), n_p.get()));
    Ref share_sig_positive = frame::check(PyNumber_TrueDivide(count_true(sig_positive.get()).get(), n_ic.get()));
    Ref share_sig_negative = frame::check(PyNumber_TrueDivide(count_true(sig_negative.get()).get(), n_ic.get()));
    Ref ir = frame::check(PyNumber_TrueDivide(mean.get(), std.get()));

    Ref summary = frame::check(PyDict_New());
    auto put = [&](const char* key, const Ref& value) {
        frame::check_status(PyDict_SetItemString(summary.get(), key, value.get()));
    };
    put("mean", as_float(mean.get()));
    put("std", as_float(std.get()));
    put("positive", as_int(count_true(non_negative.get()).get()));
    put("negative", as_int(count_true(negative.get()).get()));
    put("significance", as_float(share_significant.get()));
    put("sig_positive", as_float(share_sig_positive.get()));
    put("sig_negative", as_float(share_sig_negative.get()));
    put("t_stat", as_float(t_stat.get()));
    put("p_value", as_float(p_value.get()));
    put("skew", as_float(skew.get()));
    put("kurtosis", as_float(kurtosis.get()));
    put("ir", as_float(ir.get()));
    return summary;
}

// _filter_inf_inplace: replace +inf / -inf by the largest / smallest finite
// value of the whole table (NaN when the table has no finite value).
Ref filter_inf_inplace(PyObject* df) {
    if (!is_pandas(df, "DataFrame")) {
        frame::raise_format(PyExc_TypeError, "_filter_inf_inplace expects a pandas DataFrame, got %.200s",
                            Py_TYPE(df)->tp_name);
    }
    // The table's own values when they are float64 (read in place), else a converted copy.
    Ref array = float_table(df);
    FiniteRange range = finite_range(strided_table(array.get()));
    double lowest = range.lowest, highest = range.highest;
    bool positive_inf = range.positive_infinity, negative_inf = range.negative_infinity;
    Ref replace = frame::attr(df, "replace");
    if (positive_inf) {
        Ref inf = frame::floating(INFINITY), value = frame::floating(highest);
        frame::call_kw(replace.get(), {inf.get(), value.get()}, {{"inplace", Py_True}});
    }
    if (negative_inf) {
        Ref inf = frame::floating(-INFINITY), value = frame::floating(lowest);
        frame::call_kw(replace.get(), {inf.get(), value.get()}, {{"inplace", Py_True}});
    }
    return Ref::borrow(Py_None);
}


// _parse_neutralization: (method, style factors) of a neutralization request.
Ref parse_neutralization(PyObject* how) {
    Ref method, args;
    if (PyTuple_Check(how)) {
        std::tie(method, args) = unpack_pair(how);
    } else {
        method = Ref::borrow(how);
        args = Ref::borrow(Py_None);
    }
    if (!uses_styles(method.get()) && args.get() != Py_None) {
        frame::raise(PyExc_ValueError, "invalid neutralization method");
    }
    return frame::tuple_of({method.get(), args.get()});
}

// draw_analysis_result: the charts of plot.CHARTS drawn from the result, one after the other.
// The chart module's registry says which field goes to which function, with
// which title, and where a table's mean over its dates is drawn instead.
Ref draw_analysis_result(PyObject* result) {
    Ref plot = frame::import_from("", "plot", frame::globals(), 1);
    Ref show = frame::import_from("bokeh.plotting", "show", frame::globals(), 0);
    Ref charts = frame::check(PySequence_Tuple(frame::attr(plot.get(), "CHARTS").get()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(charts.get()); ++i) {
        PyObject* chart = PyTuple_GET_ITEM(charts.get(), i);
        // The report's tear-sheet charts draw what the report computes, not a field of the result.
        Ref sheet = frame::optional_attr(chart, "sheet");
        if (sheet && frame::truthy(sheet.get())) continue;
        Ref function = frame::attr(plot.get(), frame::attr(chart, "function").get());
        Ref value = frame::attr(result, frame::attr(chart, "field").get());
        if (frame::truthy(frame::attr(chart, "mean_over_dates").get())) {
            Ref mean = frame::attr(value.get(), "mean");
            Ref axis = frame::integer(1);
            value = frame::call_kw(mean.get(), {}, {{"axis", axis.get()}});
        }
        Ref title = frame::attr(chart, "title");
        Ref figure = title.get() == Py_None ? frame::call(function.get(), value.get())
                                            : frame::call(function.get(), value.get(), title.get());
        frame::call(show.get(), figure.get());
    }
    return Ref::borrow(Py_None);
}

constexpr const char* result_fields[] = {
    "factor_value",          "factor_industrial_distribution", "factor_market_value_distribution",
    "factor_correlation",    "ic_series",                      "ic_summary",
    "ic_decay",              "ic_industrial_distribution",     "ic_market_value_distribution",
    "weighted_factor_returns", "quantile_factor_returns",      "quantile_turnover",
};

constexpr frame::Signature draw_sig{
    "vantrel.analysis.analysis.draw_analysis_result", "draw_analysis_result", {"result"}, 1, 1,
    "Draw a FactorAnalysisResult as the charts of vantrel.analysis.plot.CHARTS, shown with bokeh."};
constexpr frame::Signature load_returns_sig{
    "vantrel.analysis.analysis.load_returns",
    "load_returns",
    {"data_source", "universe", "start_date", "end_date", "interval"},
    5,
    5,
    "Returns of `universe` per block of `interval` trading days from `start_date` to `end_date`, one\n"
    "row per block labelled by its first trading day: the ratio of the closes at the block's ends,\n"
    "minus 1, when the data source offers adjusted_closes(stocks, dates); else the daily changes\n"
    "compounded (missing ones count as 0), the growth rounded to 12 significant digits before 1 is\n"
    "subtracted."};
constexpr frame::Signature normalize_sig{
    "vantrel.analysis.analysis.normalize", "normalize", {"data"}, 1, 1,
    "Standardise one cross-section: (data - mean) / std (sample std, NaN skipped); all zeros when the\n"
    "standard deviation is 0."};
constexpr frame::Signature ic_summary_sig{
    "vantrel.analysis.analysis.ic_summary", "ic_summary", {"ic", "ic_p_value"}, 2, 2,
    "Summary of an IC series: mean, std, counts of positive and negative ICs, shares of significant\n"
    "ones (p < 0.01, over all dates), t-test against 0, skew, kurtosis and the information ratio\n"
    "(over the dates that have an IC)."};
constexpr frame::Signature filter_inf_sig{
    "vantrel.analysis.analysis._filter_inf_inplace", "_filter_inf_inplace", {"df"}, 1, 1,
    "Replace +inf and -inf in `df`, in place, by the largest and smallest finite value of the whole\n"
    "table (NaN when it has none). Returns None."};
constexpr frame::Signature parse_neutralization_sig{
    "vantrel.analysis.analysis._parse_neutralization", "_parse_neutralization", {"how"}, 1, 1,
    "Split a neutralization request into (method, style factors); style factors only go with the\n"
    "methods that regress on style exposures (\"style\" and \"industry_style\")."};
constexpr frame::Signature factor_analysis_sig{
    "vantrel.analysis.analysis.factor_analysis",
    "factor_analysis",
    {"data_source", "factor_value", "period", "shift_days", "rank_ic", "quantile", "ascending", "winzorization",
     "normalization", "neutralization", "include_st", "include_new"},
    12,
    3,
    "Analyse a table of factor values (trading dates x stock codes) against forward returns over\n"
    "`period` trading days: IC and its decay, IC and factor medians by industry and market cap,\n"
    "factor-weighted and quantile returns, quantile turnover and factor autocorrelation.\n"
    "Returns a FactorAnalysisResult.\n\n"
    "A data source may offer new_stock_flags(stocks, date), a sequence of booleans aligned with\n"
    "the list `stocks`; it is then asked once per date instead of is_new_stock(code, date) once\n"
    "per stock.  A data source may also offer analysis_arrays(stocks, dates), every answer for\n"
    "the universe and the sampled dates at once (see vantrel.datasource); with the package's own\n"
    "winsorize, normalize and neutralize and the methods 'mad'/'none' and 'none'/'industry', the\n"
    "dates are then prepared natively, with the same values.  A data source offering\n"
    "adjusted_closes(stocks, dates) has its returns measured as ratios of closes (exact zeros for\n"
    "prices that come back); see load_returns.",
    {nullptr, nullptr, nullptr, "1", "True", "5", "True", "'mad'", "True", "'none'", "False", "False"}};

void analysis_body(const frame::ModuleContext& m) {
    frame::ensure_numpy();
    m.bind("datetime", frame::import("datetime").get());
    m.bind("namedtuple", frame::import_from("collections", "namedtuple", m.ns, 0).get());
    m.bind("defaultdict", frame::import_from("collections", "defaultdict", m.ns, 0).get());
    m.bind("stats", frame::import_from("scipy", "stats", m.ns, 0).get());
    m.bind("np", frame::import("numpy").get());
    m.bind("pd", frame::import("pandas").get());
    m.bind("winsorize", frame::import_from("winsorize", "winsorize", m.ns, 1).get());
    m.bind("neutralize", frame::import_from("neutralize", "neutralize", m.ns, 1).get());
    m.bind("VantrelUserException", frame::import_from("exception", "VantrelUserException", m.ns, 2).get());

    Ref fields = frame::check(PyList_New(0));
    for (const char* field : result_fields) {
        Ref name = frame::str(field);
        frame::check_status(PyList_Append(fields.get(), name.get()));
    }
    Ref record_name = frame::str("FactorAnalysisResult");
    Ref record = frame::call_kw(m.lookup("namedtuple").get(), {record_name.get(), fields.get()},
                                {{"module", m.name}});
    m.bind("FactorAnalysisResult", record.get());
    m.def<draw_sig, &draw_analysis_result, source>();
    Ref show = frame::as_method(m.lookup("draw_analysis_result").get());
    frame::set_attr(record.get(), "show", show.get());

    Ref tags = frame::check(Py_BuildValue("[sssss]", "smallest", "small", "medium", "large", "largest"));
    Ref np = m.lookup("np");
    m.bind("MARKET_CAP_TAGS", frame::call(frame::attr(np.get(), "array").get(), tags.get()).get());

    m.def<load_returns_sig, &load_returns, source>();
    m.def<normalize_sig, &normalize, source>();
    m.def<ic_summary_sig, &ic_summary, source>();
    m.def<filter_inf_sig, &filter_inf_inplace, source>();
    m.def<parse_neutralization_sig, &parse_neutralization, source>();
    m.def<factor_analysis_sig, &factor_analysis, source>();
    remember_own_collaborators(m.lookup("winsorize").get(), m.lookup("neutralize").get(),
                               m.lookup("normalize").get());
    remember_own_load_returns(m.lookup("load_returns").get());
}

constexpr frame::ModuleSpec analysis_module{"analysis", "vantrel.analysis.analysis", "vantrel/analysis/analysis.cpp",
                                 &analysis_body};

}  // namespace
}  // namespace analysis::binding

PyMODINIT_FUNC PyInit_analysis() { return frame::init_module(analysis::binding::analysis_module); }
