// vantrel.analysis.analysis: the factor analysis, its helpers, its result
// record and the drawing of that record.
//
// This file holds the module body and the small functions (forward returns
// per holding period, normalizing a cross-section, summarising an IC series,
// replacing infinities, reading a neutralization request, drawing a result);
// factor_analysis.cpp holds the pipeline itself.
#include <cmath>
#include <string>
#include <tuple>

#include "binding.hpp"

namespace analysis::binding {

Ref item(PyObject* obj, PyObject* key) { return frame::check(PyObject_GetItem(obj, key)); }

Ref item(PyObject* obj, Py_ssize_t index) {
    Ref key = frame::integer(index);
    return item(obj, key.get());
}

void set_item(PyObject* obj, PyObject* key, PyObject* value) { frame::check_status(PyObject_SetItem(obj, key, value)); }

Py_ssize_t length_of(PyObject* obj) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw frame::PyError{};
    return n;
}

bool is_pandas(PyObject* obj, const char* name) {
    Ref pd = global("pd");
    Ref cls = frame::attr(pd.get(), name);
    return frame::check_status(PyObject_IsInstance(obj, cls.get())) != 0;
}

std::pair<Ref, Ref> unpack_pair(PyObject* obj) {
    Ref iterator = frame::check(PyObject_GetIter(obj));
    Ref values[2];
    for (int k = 0; k < 2; ++k) {
        values[k] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[k]) {
            if (PyErr_Occurred()) throw frame::PyError{};
            frame::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) frame::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw frame::PyError{};
    return {values[0], values[1]};
}

void raise_user(PyObject* message) {
    Ref cls = global("VantrelUserException");
    PyErr_SetObject(cls.get(), message);
    throw frame::PyError{};
}

void raise_user(const std::string& message) {
    Ref text = frame::str(message);
    raise_user(text.get());
}

Ref float_values(PyObject* obj) {
    // A numpy float64 Series already holds what is asked (its NaN stay NaN):
    // its values are taken as they are, without pandas' scan for missing values.
    if (is_pandas(obj, "Series")) {
        Ref series_dtype = frame::attr(obj, "dtype");
        if (PyArray_DescrCheck(series_dtype.get()) &&
            reinterpret_cast<PyArray_Descr*>(series_dtype.get())->type_num == NPY_DOUBLE) {
            Ref values = frame::call_method(obj, "to_numpy");
            return frame::as_array(values.get(), NPY_FLOAT64);
        }
    }
    Ref dtype = frame::str("float64");
    Ref missing = frame::floating(nan);
    Ref to_numpy = frame::attr(obj, "to_numpy");
    Ref values = frame::call_kw(to_numpy.get(), {}, {{"dtype", dtype.get()}, {"na_value", missing.get()}});
    return frame::as_array(values.get(), NPY_FLOAT64);
}

Ref float_array(const std::vector<double>& values) {
    Ref array = frame::new_array(NPY_FLOAT64, npy_intp(values.size()));
    std::copy(values.begin(), values.end(), frame::data<double>(array.get()));
    return array;
}

void copy_matrix(PyObject* array, Matrix& out) {
    auto* a = frame::arr(array);
    out.rows = size_t(PyArray_DIM(a, 0));
    out.cols = size_t(PyArray_DIM(a, 1));
    const double* cells = frame::data<double>(array);
    out.cells.assign(cells, cells + out.rows * out.cols);
}

namespace {

constexpr double significance_level = 0.01;  // p-values below it count as significant

// load_returns: compounded returns per block of `interval` trading days,
// labelled by each block's first day.
Ref load_returns(const Args& a) {
    PyObject *data_source = a[0], *universe = a[1], *start_date = a[2], *end_date = a[3], *interval = a[4];
    Ref daily = frame::call_method(data_source, "get_price_change_rate", {universe, start_date, end_date});
    Ref zero = frame::integer(0), one = frame::integer(1);
    Ref returns = frame::call_method(daily.get(), "fillna", {zero.get()});
    Ref growth_factors = frame::check(PyNumber_Add(returns.get(), one.get()));
    Ref cumulative = frame::call_method(growth_factors.get(), "cumprod");
    Ref iloc = frame::attr(cumulative.get(), "iloc");
    Ref first_end = frame::check(PyNumber_Subtract(interval, one.get()));
    Ref block_ends = frame::check(PySlice_New(first_end.get(), Py_None, interval));
    Ref ends = item(iloc.get(), block_ends.get());
    Ref result = frame::call_method(ends.get(), "pct_change");
    // The first block has no predecessor: its return is the growth since the start.
    Ref first_growth = item(iloc.get(), first_end.get());
    Ref first_return = frame::check(PyNumber_Subtract(first_growth.get(), one.get()));
    Ref result_iloc = frame::attr(result.get(), "iloc");
    set_item(result_iloc.get(), zero.get(), first_return.get());
    Ref index = frame::attr(cumulative.get(), "index");
    Ref block_starts = frame::check(PySlice_New(Py_None, Py_None, interval));
    Ref labels = item(index.get(), block_starts.get());
    // Relabel in place (set_index(..., inplace=True) is deprecated in pandas 3.1).
    frame::set_attr(result.get(), "index", labels.get());
    return result;
}

// Whether a Series holds float64 values (the native fast path of normalize).
bool holds_float64(PyObject* series) {
    Ref dtype = frame::attr(series, "dtype");
    Ref text = frame::check(PyObject_Str(dtype.get()));
    return frame::utf8(text.get()) == "float64";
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
    Ref ttest = frame::attr(stats.get(), "ttest_1samp");
    Ref zero = frame::integer(0);
    Ref test = frame::call(ttest.get(), ic, zero.get());
    auto [t_stat, p_value] = unpack_pair(test.get());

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
    Ref skew = frame::call(frame::attr(stats.get(), "skew").get(), ic);
    Ref kurtosis = frame::call(frame::attr(stats.get(), "kurtosis").get(), ic);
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
    Ref array = float_values(df);
    double lowest = INFINITY, highest = -INFINITY;
    bool finite_seen = false, positive_inf = false, negative_inf = false;
    for (double v : frame::span_of<double>(array.get())) {
        if (std::isfinite(v)) {
            finite_seen = true;
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        } else if (v == INFINITY) {
            positive_inf = true;
        } else if (v == -INFINITY) {
            negative_inf = true;
        }
    }
    if (!finite_seen) lowest = highest = nan;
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

// `a != b` as Python evaluates it.
bool differs(PyObject* a, const char* text) {
    Ref b = frame::str(text);
    Ref result = frame::check(PyObject_RichCompare(a, b.get(), Py_NE));
    return frame::truthy(result.get());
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
    if (differs(method.get(), "style") && differs(method.get(), "industry_style") && args.get() != Py_None) {
        frame::raise(PyExc_ValueError, "invalid neutralization method");
    }
    return frame::tuple_of({method.get(), args.get()});
}

// draw_analysis_result: the charts of plot.CHARTS, one after the other.
// The chart module's registry says which field goes to which function, with
// which title, and where a table's mean over its dates is drawn instead.
Ref draw_analysis_result(PyObject* result) {
    Ref plot = frame::import_from("", "plot", frame::globals(), 1);
    Ref show = frame::import_from("bokeh.plotting", "show", frame::globals(), 0);
    Ref charts = frame::check(PySequence_Tuple(frame::attr(plot.get(), "CHARTS").get()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(charts.get()); ++i) {
        PyObject* chart = PyTuple_GET_ITEM(charts.get(), i);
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
    "Compounded returns of `universe` per block of `interval` trading days from `start_date` to\n"
    "`end_date`, one row per block labelled by its first trading day (missing daily changes count as 0)."};
constexpr frame::Signature normalize_sig{
    "vantrel.analysis.analysis.normalize", "normalize", {"data"}, 1, 1,
    "Standardise one cross-section: (data - mean) / std (sample std, NaN skipped); all zeros when the\n"
    "standard deviation is 0."};
constexpr frame::Signature ic_summary_sig{
    "vantrel.analysis.analysis.ic_summary", "ic_summary", {"ic", "ic_p_value"}, 2, 2,
    "Summary of an IC series: mean, std, counts of positive and negative ICs, shares of significant\n"
    "ones (p < 0.01), t-test against 0, skew, kurtosis and the information ratio."};
constexpr frame::Signature filter_inf_sig{
    "vantrel.analysis.analysis._filter_inf_inplace", "_filter_inf_inplace", {"df"}, 1, 1,
    "Replace +inf and -inf in `df`, in place, by the largest and smallest finite value of the whole\n"
    "table (NaN when it has none). Returns None."};
constexpr frame::Signature parse_neutralization_sig{
    "vantrel.analysis.analysis._parse_neutralization", "_parse_neutralization", {"how"}, 1, 1,
    "Split a neutralization request into (method, style factors); style factors only go with the\n"
    "methods \"style\" and \"industry_style\"."};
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
    "Returns a FactorAnalysisResult.",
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
}

constexpr frame::ModuleSpec analysis_module{"analysis", "vantrel.analysis.analysis", "vantrel/analysis/analysis.cpp",
                                 &analysis_body};

}  // namespace
}  // namespace analysis::binding

PyMODINIT_FUNC PyInit_analysis() { return frame::init_module(analysis::binding::analysis_module); }
