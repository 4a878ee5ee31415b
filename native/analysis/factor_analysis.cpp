// factor_analysis, in named steps:
//   1. read_arguments   the arguments, checked before the data source is asked anything;
//   2. sample_dates     the table checked against the calendar, cleaned, lagged and sampled,
//                       and the end of the return window;
//   3. period_returns   the forward return of every sampled date, by universe position;
//   4. DatePreparation  per date: the data source narrows the stocks and tags industries and
//                       market caps, winsorize / normalize / neutralize process the values;
//                       or, when the data source answers with arrays and the collaborators are
//                       the package's own, every date natively (prepare_from_answer_arrays);
//   5. compute_measures and diagonal_correlation_means (measures.cpp, correlation.cpp),
//                       every measure from the prepared arrays, without the GIL;
//   6. result_record    the FactorAnalysisResult.
#include <algorithm>
#include <cmath>
#include <string>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "binding.hpp"
#include "correlation.hpp"
#include "cross_section.hpp"
#include "group_measures.hpp"
#include "parallel.hpp"

namespace analysis::binding {

namespace {

constexpr const char* not_enough =
    "there are not enough trading days between {} and {} for an period of {} trading days";

// The stock codes of the universe and their column positions.
struct Universe {
    Ref codes;   // list of the column labels
    Ref index;   // the columns Index of the sampled table
    Ref positions;  // dict code -> position
    size_t size = 0;

    // Position of `code`, or -1 when it is not a stock of the table.
    Py_ssize_t position_of(PyObject* code) const {
        PyObject* found = PyDict_GetItemWithError(positions.get(), code);
        if (!found) {
            if (PyErr_Occurred()) throw frame::PyError{};
            return -1;
        }
        return PyLong_AsSsize_t(found);
    }
};

Universe universe_of(PyObject* table) {
    Universe u;
    u.index = frame::attr(table, "columns");
    u.codes = frame::call_method(u.index.get(), "tolist");
    u.size = size_t(PyList_GET_SIZE(u.codes.get()));
    u.positions = frame::check(PyDict_New());
    for (size_t s = 0; s < u.size; ++s) {
        PyObject* code = PyList_GET_ITEM(u.codes.get(), Py_ssize_t(s));
        if (PyDict_GetItemWithError(u.positions.get(), code)) {
            Ref message = format("factor_value: stock code {!r} appears in more than one column", {code});
            raise_user(message.get());
        }
        if (PyErr_Occurred()) throw frame::PyError{};
        Ref position = frame::integer(Py_ssize_t(s));
        frame::check_status(PyDict_SetItem(u.positions.get(), code, position.get()));
    }
    return u;
}

// Marks positions of the universe (which stocks an answer may name, which it named).
struct PositionSet {
    std::vector<char> flag;
    explicit PositionSet(size_t n) : flag(n, 0) {}
    void set(const std::vector<int32_t>& positions, char value) {
        for (int32_t p : positions) flag[size_t(p)] = value;
    }
};

[[noreturn]] void raise_answer_error(const char* what, const char* problem, PyObject* code) {
    Ref message = format("{} {} {!r}", {frame::str(what).get(), frame::str(problem).get(), code});
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw frame::PyError{};
}

// The values of a pandas object as a numpy object array (far faster than
// tolist() for pandas' string arrays).
Ref object_values(PyObject* obj) {
    Ref np = global("np");
    Ref object_type = frame::attr(np.get(), "object_");
    Ref to_numpy = frame::attr(obj, "to_numpy");
    Ref values = frame::call_kw(to_numpy.get(), {}, {{"dtype", object_type.get()}});
    return frame::as_array(values.get(), NPY_OBJECT);
}

// The stocks a question was asked about: their universe positions and the
// same stocks as a pandas Index (the labels an answer is expected to carry).
struct Asked {
    const std::vector<int32_t>& positions;
    PyObject* index;
};

// The positions of the labels of `index`, each a stock of the date (`allowed`)
// and named once; `what` names the answer in messages.  An answer labelled
// exactly as the question (the common case) is placed by one vectorised
// comparison; any other is read label by label, which for pandas' string
// arrays means making a Python string of each.
std::vector<int32_t> positions_of(const Universe& u, PyObject* index, const PositionSet& allowed, PositionSet& seen,
                                  const char* what, const Asked* asked = nullptr) {
    Py_ssize_t n = length_of(index);
    if (asked && size_t(n) == asked->positions.size()) {
        if (index == asked->index) return asked->positions;
        Ref equal = frame::call_method(index, "equals", {asked->index});
        if (frame::truthy(equal.get())) return asked->positions;
    }
    Ref codes = object_values(index);
    PyObject** items = frame::data<PyObject*>(codes.get());
    std::vector<int32_t> out;
    out.reserve(size_t(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* code = items[k];
        Py_ssize_t p = u.position_of(code);
        if (p < 0 || !allowed.flag[size_t(p)]) raise_answer_error(what, "names a stock that was not asked about:", code);
        if (seen.flag[size_t(p)]) raise_answer_error(what, "names a stock twice:", code);
        seen.flag[size_t(p)] = 1;
        out.push_back(int32_t(p));
    }
    seen.set(out, 0);
    return out;
}

// A pandas Series answer of the data source or of a collaborator, or a TypeError.
void require_series(PyObject* value, const char* what) {
    if (!is_pandas(value, "Series")) {
        frame::raise_format(PyExc_TypeError, "%s must return a pandas Series indexed by stock code, got %.200s", what,
                            Py_TYPE(value)->tp_name);
    }
}

// Labels seen in the industry tags, each with a group number in first-seen order.
struct LabelGroups {
    Ref ids = frame::check(PyDict_New());
    Ref labels = frame::check(PyList_New(0));

    int32_t id_of(PyObject* label) {
        PyObject* found = PyDict_GetItemWithError(ids.get(), label);
        if (found) return int32_t(PyLong_AsLong(found));
        if (PyErr_Occurred()) throw frame::PyError{};
        Py_ssize_t id = PyList_GET_SIZE(labels.get());
        Ref number = frame::integer(id);
        frame::check_status(PyDict_SetItem(ids.get(), label, number.get()));
        frame::check_status(PyList_Append(labels.get(), label));
        return int32_t(id);
    }
};

// The truth value of every element of a Series: read as booleans when it
// holds them, else bool() of each element.
std::vector<char> truth_values(PyObject* series) {
    Ref dtype = frame::attr(series, "dtype");
    std::vector<char> out;
    if (PyArray_DescrCheck(dtype.get()) && reinterpret_cast<PyArray_Descr*>(dtype.get())->type_num == NPY_BOOL) {
        Ref values = frame::as_array(frame::call_method(series, "to_numpy").get(), NPY_BOOL, 1, 1);
        auto flags = frame::span_of<npy_bool>(values.get());
        out.assign(flags.begin(), flags.end());
        return out;
    }
    Ref values = object_values(series);
    PyObject** items = frame::data<PyObject*>(values.get());
    out.resize(size_t(frame::length(values.get())));
    for (size_t k = 0; k < out.size(); ++k) out[k] = frame::truthy(items[k]);
    return out;
}

// A list of the universe codes at `positions`.
Ref codes_at(const Universe& u, const std::vector<int32_t>& positions) {
    Ref list = frame::check(PyList_New(Py_ssize_t(positions.size())));
    for (size_t k = 0; k < positions.size(); ++k) {
        PyObject* code = PyList_GET_ITEM(u.codes.get(), positions[k]);
        Py_INCREF(code);
        PyList_SET_ITEM(list.get(), Py_ssize_t(k), code);
    }
    return list;
}

// An intp array of positions.
Ref position_array(const std::vector<int32_t>& positions) {
    Ref array = frame::new_array(NPY_INTP, npy_intp(positions.size()));
    auto* out = frame::data<npy_intp>(array.get());
    for (size_t k = 0; k < positions.size(); ++k) out[k] = positions[k];
    return array;
}

// pd.<cls>(data, **keywords).
Ref pandas_object(const char* cls, std::initializer_list<PyObject*> args,
                  std::initializer_list<std::pair<const char*, PyObject*>> keywords) {
    Ref pd = global("pd");
    Ref type = frame::attr(pd.get(), cls);
    return frame::call_kw(type.get(), args, keywords);
}

// A Series built from a dict, as pandas builds it.
Ref series_from_dict(PyObject* dict) { return pandas_object("Series", {dict}, {}); }

// A DataFrame of `m` (rows x columns) with the given row and column labels.
Ref frame_of(const Matrix& m, PyObject* rows, PyObject* columns) {
    Ref array = frame::new_array_2d(NPY_FLOAT64, npy_intp(m.rows), npy_intp(m.cols));
    std::copy(m.cells.begin(), m.cells.end(), frame::data<double>(array.get()));
    return pandas_object("DataFrame", {array.get()}, {{"index", rows}, {"columns", columns}});
}

// An ordered CategoricalIndex of `labels` (a list), as a groupby on qcut tags gives.
Ref categorical_rows(PyObject* labels) {
    return pandas_object("CategoricalIndex", {labels}, {{"categories", labels}, {"ordered", Py_True}});
}

// Row labels of the industry tables, sorted as groupby sorts them when they
// can be ordered; `order` receives the row of each label.
Ref industry_rows(PyObject* labels, std::vector<size_t>& order) {
    Ref index = pandas_object("Index", {labels}, {});
    size_t n = size_t(PyList_GET_SIZE(labels));
    order.resize(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    PyObject* sorted_positions = PyObject_CallMethod(index.get(), "argsort", nullptr);
    if (!sorted_positions) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw frame::PyError{};
        PyErr_Clear();  // labels without an order keep their first-seen order
        return index;
    }
    Ref owned = Ref::steal(sorted_positions);
    Ref positions = frame::as_array(owned.get(), NPY_INTP);
    auto* p = frame::data<npy_intp>(positions.get());
    for (size_t k = 0; k < n; ++k) order[k] = size_t(p[k]);
    return frame::call_method(index.get(), "take", {positions.get()});
}

// Rows of `m` in the given order.
Matrix reorder_rows(const Matrix& m, const std::vector<size_t>& order) {
    Matrix out;
    out.resize(m.rows, m.cols, nan);
    for (size_t r = 0; r < order.size(); ++r)
        std::copy_n(m.cells.begin() + std::ptrdiff_t(order[r] * m.cols), m.cols,
                    out.cells.begin() + std::ptrdiff_t(r * m.cols));
    return out;
}

// The processed values of one date as (positions, values), aligned by stock code.
void align_processed(const Universe& u, PyObject* processed, PyObject* series_index,
                     const std::vector<int32_t>& kept, PositionSet& seen, DateSample& sample) {
    require_series(processed, "neutralize");
    Ref index = frame::attr(processed, "index");
    PositionSet everyone(u.size);
    std::fill(everyone.flag.begin(), everyone.flag.end(), 1);
    Asked asked{kept, series_index};
    sample.stock = positions_of(u, index.get(), everyone, seen, "neutralize", &asked);
    Ref values = float_values(processed);
    auto span = frame::span_of<double>(values.get());
    sample.processed.assign(span.begin(), span.end());
}

// The p-values of the per-date ICs, computed once for all dates with scipy's
// distribution functions: Student's t for Spearman, the beta form for Pearson.
std::vector<double> p_values(const std::vector<Correlation>& ics, bool rank_ic) {
    size_t n = ics.size();
    Ref special = frame::import("scipy.special");
    std::vector<double> first(n), second(n);
    Ref distribution;
    Ref tail;
    if (rank_ic) {
        // p = 2 * stdtr(dof, -|t|)
        for (size_t k = 0; k < n; ++k) {
            first[k] = ics[k].dof;
            second[k] = -std::fabs(ics[k].t);
        }
        Ref stdtr = frame::attr(special.get(), "stdtr");
        tail = frame::call(stdtr.get(), float_array(first).get(), float_array(second).get());
    } else {
        // p = 2 * betaincc(n/2 - 1, n/2 - 1, (|r| + 1) / 2)
        for (size_t k = 0; k < n; ++k) {
            first[k] = ics[k].dof / 2 - 1;
            second[k] = (std::fabs(ics[k].coefficient) + 1) / 2;
        }
        Ref betaincc = frame::attr(special.get(), "betaincc");
        Ref shape = float_array(first);
        tail = frame::call(betaincc.get(), shape.get(), shape.get(), float_array(second).get());
    }
    Ref tail_values = frame::as_array(tail.get(), NPY_FLOAT64);
    const double* t = frame::data<double>(tail_values.get());
    std::vector<double> p(n);
    for (size_t k = 0; k < n; ++k) {
        p[k] = std::isnan(ics[k].coefficient) ? nan : 2 * t[k];
        // Pearson with two pairs: r is +-1 and the p-value 1.
        if (!rank_ic && ics[k].dof == 2 && !std::isnan(ics[k].coefficient)) p[k] = 1.0;
    }
    return p;
}

// {key: value} dict of dates and doubles.
Ref dated_dict(PyObject* dates, const std::vector<double>& values) {
    Ref dict = frame::check(PyDict_New());
    for (size_t k = 0; k < values.size(); ++k) {
        Ref value = frame::floating(values[k]);
        frame::check_status(PyDict_SetItem(dict.get(), PyList_GET_ITEM(dates, Py_ssize_t(k)), value.get()));
    }
    return dict;
}

// The quantile labels q0, q1, ...
Ref quantile_labels(int quantiles) {
    Ref labels = frame::check(PyList_New(0));
    for (int g = 0; g < quantiles; ++g) {
        Ref label = frame::check(PyUnicode_FromFormat("q%d", g));
        frame::check_status(PyList_Append(labels.get(), label.get()));
    }
    return labels;
}

// iloc[key] of a pandas object.
Ref iloc_item(PyObject* obj, PyObject* key) {
    Ref iloc = frame::attr(obj, "iloc");
    return item(iloc.get(), key);
}

// The rows of a table from position `start` with step `step` (either may be None).
Ref row_slice(PyObject* table, PyObject* start, PyObject* stop, PyObject* step) {
    Ref key = frame::check(PySlice_New(start, stop, step));
    return iloc_item(table, key.get());
}

// Market caps whose quantile edges pandas refuses: pandas says why in its own
// words (qcut raises), else a message of ours.
[[noreturn]] void raise_uncut_market_caps(PyObject* market_cap) {
    Ref qcut = frame::attr(global("pd").get(), "qcut");
    Ref five = frame::integer(market_cap_buckets);
    frame::call(qcut.get(), market_cap, five.get(), global("MARKET_CAP_TAGS").get());
    frame::raise(PyExc_ValueError, "market capitalisations cannot be cut into 5 groups");
}

// Whether a date's count of processed values can be cut into the quantile
// groups; it depends on the count alone, so each count is worked out once.
class QuantileCuts {
public:
    explicit QuantileCuts(int groups) : groups_(groups) {}

    // Raise the user's error when `valid` values cannot be cut.
    void require(size_t valid, PyObject* quantile) {
        auto known = possible_.find(valid);
        if (known == possible_.end()) known = possible_.emplace(valid, quantile_cut_possible(valid, groups_)).first;
        if (!known->second) raise_user(format("can not cut factor values to {} quantiles", {quantile}).get());
    }

private:
    int groups_;
    std::unordered_map<size_t, bool> possible_;
};

// ---------------------------------------------------------------------------
// Step 1: the arguments, checked before the data source is asked anything.

struct Options {
    PyObject* data_source = nullptr;
    PyObject* factor_value = nullptr;
    PyObject* period = nullptr;       // as the caller gave it (messages, slices, load_returns)
    PyObject* shift_days = nullptr;
    PyObject* quantile = nullptr;
    PyObject* winzorization = nullptr;
    PyObject* neutralization = nullptr;
    Py_ssize_t period_days = 0;
    Py_ssize_t shift = 0;
    int groups = 0;
    bool rank_ic = true;
    bool ascending = true;
    bool normalization = true;
    bool include_st = false;
    bool include_new = false;
    Ref defaults[4];  // keeps the default values alive
};

// `quantile` as a number of groups: an integer from 2 to the number of stocks
// of the table (more groups than stocks could never be cut, and the groups
// are allocated per date), checked before anything is allocated.
int quantile_groups(PyObject* quantile, Py_ssize_t stocks) {
    Py_ssize_t groups = -1;
    if (PyBool_Check(quantile) || !PyIndex_Check(quantile)) {
        frame::raise_format(PyExc_TypeError, "quantile must be an integer, got %.200s", Py_TYPE(quantile)->tp_name);
    }
    Ref number = frame::check(PyNumber_Index(quantile));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw frame::PyError{};
    if (!overflow) groups = Py_ssize_t(value);
    if (overflow || groups < 2 || groups > stocks) {
        Ref bound = frame::integer(stocks);
        raise_user(format("quantile must be an integer from 2 to {}, the number of stock codes in factor_value; "
                          "got {!r}",
                          {bound.get(), quantile})
                       .get());
    }
    return int(groups);
}

Options read_arguments(const Args& a) {
    Options o;
    o.defaults[0] = frame::integer(1);
    o.defaults[1] = frame::integer(5);
    o.defaults[2] = frame::str("mad");
    o.defaults[3] = frame::str("none");
    o.data_source = a[0];
    o.factor_value = a[1];
    o.period = a[2];
    o.shift_days = a[3] ? a[3] : o.defaults[0].get();
    o.rank_ic = a[4] ? frame::truthy(a[4]) : true;
    o.quantile = a[5] ? a[5] : o.defaults[1].get();
    o.ascending = a[6] ? frame::truthy(a[6]) : true;
    o.winzorization = a[7] ? a[7] : o.defaults[2].get();
    o.normalization = a[8] ? frame::truthy(a[8]) : true;
    o.neutralization = a[9] ? a[9] : o.defaults[3].get();
    o.include_st = a[10] ? frame::truthy(a[10]) : false;
    o.include_new = a[11] ? frame::truthy(a[11]) : false;

    if (!is_pandas(o.factor_value, "DataFrame")) {
        frame::raise_format(PyExc_TypeError,
                            "factor_value must be a pandas DataFrame of factor values (trading dates x stock codes), "
                            "got %.200s",
                            Py_TYPE(o.factor_value)->tp_name);
    }
    o.period_days = integer_argument(o.period, "period");
    o.shift = integer_argument(o.shift_days, "shift_days");
    if (o.period_days < 1)
        raise_user(format("period must be a positive number of trading days, got {!r}", {o.period}).get());
    if (o.shift < 0)
        raise_user(format("shift_days must be 0 or more trading days, got {!r}", {o.shift_days}).get());
    Ref index = frame::attr(o.factor_value, "index");
    Ref columns = frame::attr(o.factor_value, "columns");
    if (length_of(index.get()) == 0 || length_of(columns.get()) == 0) {
        raise_user("factor_value is empty: it needs at least one trading date and one stock code");
    }
    o.groups = quantile_groups(o.quantile, length_of(columns.get()));
    return o;
}

// ---------------------------------------------------------------------------
// Step 2: sampling.  The table is checked against the calendar, cleaned of
// infinities, lagged by shift_days and sampled every period-th row; the last
// sampled date is kept only when its whole period has passed.

struct Sampling {
    Ref method;          // the neutralization method
    Ref style_factors;   // what get_style_factor is asked for (or None)
    Ref target;          // the sampled table
    Ref target_index;
    Ref first_sampled;
    Ref end_date;        // the last trading day whose change enters the returns
    Py_ssize_t dates = 0;
};

// Whether every column of a DataFrame holds float64.
bool float64_columns(PyObject* table) {
    Ref dtypes = frame::attr(table, "dtypes");
    Ref float64 = frame::attr(global("np").get(), "float64");
    Ref same = frame::check(PyObject_RichCompare(dtypes.get(), float64.get(), Py_EQ));
    Ref all = frame::call_method(same.get(), "all");
    return frame::truthy(all.get());
}

// Whether a DataFrame holds +inf or -inf.
bool has_infinities(PyObject* table) {
    Ref values = float_table(table);
    FiniteRange range = finite_range(strided_table(values.get()));
    return range.positive_infinity || range.negative_infinity;
}

Sampling sample_dates(const Options& o) {
    Sampling s;
    Ref input_index = frame::attr(o.factor_value, "index");
    Py_ssize_t input_rows = length_of(input_index.get());

    // The index must list every trading date from its first to its last row.
    Ref first_input_date = item(input_index.get(), Py_ssize_t(0));
    Ref last_input_date = item(input_index.get(), Py_ssize_t(-1));
    Ref calendar =
        frame::call_method(o.data_source, "get_trading_dates", {first_input_date.get(), last_input_date.get()});
    if (length_of(calendar.get()) != input_rows) {
        raise_user("factor_value: index invalid, should be align up with trading dates");
    }

    Ref parsed = frame::call(global("_parse_neutralization").get(), o.neutralization);
    std::tie(s.method, s.style_factors) = unpack_pair(parsed.get());

    // The table cleaned of infinities; the caller's is never changed.  A table
    // of float64 columns without infinities (the common case) is read as it is.
    bool plain_floats = float64_columns(o.factor_value);
    Ref working = Ref::borrow(o.factor_value);
    if (!plain_floats || has_infinities(o.factor_value)) {
        working = frame::call_method(o.factor_value, "copy");
        frame::call(global("_filter_inf_inplace").get(), working.get());
    }

    // Lag: the row of trading date k carries the values of date k - shift_days.
    // For float64 columns that is the table's first rows under the later dates'
    // labels (what shift and dropping the first rows give, without moving the
    // values); other columns go through shift, which makes them float.
    Ref shifted = working;
    if (o.shift != 0 && plain_floats) {
        Ref stop = frame::integer(std::max<Py_ssize_t>(input_rows - o.shift, 0));
        Ref first_rows = row_slice(working.get(), Py_None, stop.get(), Py_None);
        Ref later_labels = item(input_index.get(), frame::check(PySlice_New(o.shift_days, Py_None, Py_None)).get());
        shifted = frame::call_method(first_rows.get(), "set_axis", {later_labels.get()});
    } else if (o.shift != 0) {
        Ref moved = frame::call_method(working.get(), "shift", {o.shift_days});
        shifted = row_slice(moved.get(), o.shift_days, Py_None, Py_None);
    }
    Ref shifted_index = frame::attr(shifted.get(), "index");
    Ref message_end = length_of(shifted_index.get()) ? item(shifted_index.get(), Py_ssize_t(-1)) : last_input_date;

    s.target = row_slice(shifted.get(), Py_None, Py_None, o.period);
    s.target_index = frame::attr(s.target.get(), "index");
    if (length_of(s.target_index.get()) == 0) {
        // Lagged past the end of the table: name the table's own first and last dates.
        raise_user(format(not_enough, {first_input_date.get(), last_input_date.get(), o.period}).get());
    }
    s.first_sampled = item(s.target_index.get(), Py_ssize_t(0));

    // The last sampled date needs a whole period of returns up to the trading date before today.
    Ref date_type = frame::attr(global("datetime").get(), "date");
    Ref today = frame::call_method(date_type.get(), "today");
    Ref limit = frame::call_method(o.data_source, "get_previous_trading_date", {today.get()});
    Ref last_sampled = item(s.target_index.get(), Py_ssize_t(-1));
    Ref more = frame::call_method(o.data_source, "get_trading_dates", {last_sampled.get(), limit.get()});
    if (length_of(more.get()) >= o.period_days) {
        s.end_date = item(more.get(), o.period_days - 1);
    } else {
        s.end_date = frame::call_method(o.data_source, "get_previous_trading_date", {last_sampled.get()});
        Ref minus_one = frame::integer(-1);
        s.target = row_slice(s.target.get(), Py_None, minus_one.get(), Py_None);
        s.target_index = frame::attr(s.target.get(), "index");
    }

    s.dates = length_of(s.target_index.get());
    if (s.dates < 2) raise_user(format(not_enough, {s.first_sampled.get(), message_end.get(), o.period}).get());
    return s;
}

// ---------------------------------------------------------------------------
// Step 3: the returns window.  One row per sampled date (the return over the
// period that starts on it), one column per universe position: ratios of the
// closes at the period's ends when the data source answers adjusted_closes,
// else load_returns' compounded daily changes.

Matrix compounded_returns(const Options& o, const Universe& u, const Sampling& s);

// The returns, and the closes at the block boundaries when the data source
// answers prices (and load_returns is the module's own).
struct PeriodReturns {
    Matrix returns;
    std::optional<Matrix> closes;
    Ref keep;  // the array the closes are read from
};

PeriodReturns period_returns(const Options& o, const Universe& u, const Sampling& s) {
    PeriodReturns out;
    std::optional<BlockCloses> closes;
    if (load_returns_is_own())
        closes = block_closes(o.data_source, u.codes.get(), s.first_sampled.get(), s.end_date.get(), o.period);
    if (closes) {
        StridedTable table = closes->table();
        if (table.rows - 1 < size_t(s.dates)) {
            frame::raise_format(PyExc_ValueError, "the closes hold %zd blocks for %zd sampled dates",
                                Py_ssize_t(table.rows - 1), s.dates);
        }
        out.keep = closes->closes;
        out.closes = table.row_major_view();
        const Matrix& levels = *out.closes;
        out.returns.resize_for_overwrite(levels.rows - 1, levels.cols);
        frame::WithoutGil released;
        parallel_for(levels.rows - 1, worker_count(levels.rows - 1, 64), [&](size_t b, size_t) {
            for (size_t c = 0; c < levels.cols; ++c)
                out.returns.at(b, c) = close_return(levels.at(b, c), levels.at(b + 1, c));
        });
        return out;
    }
    out.returns = compounded_returns(o, u, s);
    return out;
}

Matrix compounded_returns(const Options& o, const Universe& u, const Sampling& s) {
    Ref returns = frame::call(global("load_returns").get(), o.data_source, u.codes.get(), s.first_sampled.get(),
                              s.end_date.get(), o.period);
    if (!is_pandas(returns.get(), "DataFrame")) {
        frame::raise_format(PyExc_TypeError, "load_returns must return a pandas DataFrame, got %.200s",
                            Py_TYPE(returns.get())->tp_name);
    }
    Ref values = float_table(returns.get());
    StridedTable table = strided_table(values.get());
    if (table.rows < size_t(s.dates)) {
        frame::raise_format(PyExc_ValueError, "the returns hold %zd rows for %zd sampled dates",
                            Py_ssize_t(table.rows), s.dates);
    }
    // The column of each universe position: the returns usually keep the
    // universe's order (the very code objects), so a lookup is rarely needed.
    Ref columns = frame::call_method(frame::attr(returns.get(), "columns").get(), "tolist");
    Py_ssize_t column_count = PyList_GET_SIZE(columns.get());
    constexpr size_t none = size_t(-1);
    std::vector<size_t> source_column(u.size, none);
    for (Py_ssize_t c = 0; c < column_count; ++c) {
        PyObject* code = PyList_GET_ITEM(columns.get(), c);
        Py_ssize_t p = (size_t(c) < u.size && PyList_GET_ITEM(u.codes.get(), c) == code) ? c : u.position_of(code);
        if (p >= 0 && source_column[size_t(p)] == none) source_column[size_t(p)] = size_t(c);
    }
    for (size_t stock = 0; stock < u.size; ++stock) {
        if (source_column[stock] == none) {
            Ref message = format("the returns have no column for stock {!r}",
                                 {PyList_GET_ITEM(u.codes.get(), Py_ssize_t(stock))});
            PyErr_SetObject(PyExc_ValueError, message.get());
            throw frame::PyError{};
        }
    }
    return table.row_major(source_column);
}

// ---------------------------------------------------------------------------
// Step 4: the preparation of one date.  The data source narrows the stocks
// and tags their industries and market caps; the collaborators (winsorize,
// normalize, neutralize) turn the raw values into processed ones; every
// answer is aligned to universe positions once.

class DatePreparation {
public:
    DatePreparation(const Options& o, const Universe& u, const Sampling& s, const Matrix& raw)
        : o_(o), u_(u), s_(s), raw_(raw), on_date_(u.size), seen_(u.size), cuts_(o.groups) {
        needs_styles_ = uses_styles(s.method.get());
        if (!o.include_new) new_stock_flags_ = frame::optional_attr(o.data_source, "new_stock_flags");
    }

    // Fill `sample` with date i's answers and processed values.
    void prepare(Py_ssize_t i, PyObject* date, DateSample& sample) {
        // The stocks with a value on the date, in column order.
        Stocks stocks;
        for (size_t k = 0; k < u_.size; ++k)
            if (!std::isnan(raw_.at(size_t(i), k))) stocks.positions.push_back(int32_t(k));
        stocks.codes = codes_at(u_, stocks.positions);
        Ref date_index = index_at(stocks.positions);

        std::vector<int32_t> with_value = stocks.positions;
        if (!o_.include_st) keep_not_st(date, date_index.get(), stocks);
        if (!o_.include_new) keep_established(date, stocks);
        // When the filters left out no stock and kept their order, the index is the same.
        Ref series_index = stocks.positions == with_value ? date_index : index_at(stocks.positions);
        Ref series = raw_series(i, date, stocks, series_index.get());

        on_date_.set(stocks.positions, 1);
        Asked asked{stocks.positions, series_index.get()};
        Ref industry_tag = tag_industries(date, stocks, asked, sample);
        bucket_market_caps(date, stocks, asked, sample);
        on_date_.set(stocks.positions, 0);

        process_values(date, stocks, series.get(), series_index.get(), industry_tag.get(), sample);
    }

    // Industry labels seen so far, each with its group number.
    const LabelGroups& industries() const { return industries_; }

private:
    // The stocks kept so far on one date: positions and the codes as a list.
    struct Stocks {
        std::vector<int32_t> positions;
        Ref codes;
    };

    // The universe's labels at `positions` as a pandas Index: a boolean
    // selection when the positions ascend (cheaper than a take for pandas'
    // string arrays), else a take.
    Ref index_at(const std::vector<int32_t>& positions) {
        if (std::is_sorted(positions.begin(), positions.end())) {
            Ref mask = frame::new_array(NPY_BOOL, npy_intp(u_.size));
            auto* flags = frame::data<npy_bool>(mask.get());
            std::fill(flags, flags + u_.size, npy_bool(0));
            for (int32_t p : positions) flags[p] = 1;
            return item(u_.index.get(), mask.get());
        }
        return frame::call_method(u_.index.get(), "take", {position_array(positions).get()});
    }

    // ST filter: keep the stocks whose status is falsy, in the order of the
    // answer; `asked_index` holds the stocks asked about.
    void keep_not_st(PyObject* date, PyObject* asked_index, Stocks& stocks) {
        on_date_.set(stocks.positions, 1);
        Ref answer = frame::call_method(o_.data_source, "is_st_stock", {stocks.codes.get(), date});
        Stocks kept;
        kept.codes = frame::check(PyList_New(0));
        // Keep one (code, status) pair: the code must be a stock of the date
        // (at universe position p, -1 for none), named once.  The kept codes are
        // the universe's own objects for those stocks.
        auto take = [&](Py_ssize_t p, bool st, PyObject* code) {
            if (p < 0 || !on_date_.flag[size_t(p)])
                raise_answer_error("is_st_stock", "names a stock that was not asked about:", code);
            if (seen_.flag[size_t(p)]) raise_answer_error("is_st_stock", "names a stock twice:", code);
            seen_.flag[size_t(p)] = 1;
            if (!st) {
                kept.positions.push_back(int32_t(p));
                frame::check_status(PyList_Append(kept.codes.get(), PyList_GET_ITEM(u_.codes.get(), p)));
            }
        };
        if (is_pandas(answer.get(), "Series")) {
            // The pairs .items() would give, read from the arrays at once.
            Ref index = frame::attr(answer.get(), "index");
            Asked asked{stocks.positions, asked_index};
            std::vector<int32_t> positions = positions_of(u_, index.get(), on_date_, seen_, "is_st_stock", &asked);
            std::vector<char> flags = truth_values(answer.get());
            for (size_t k = 0; k < positions.size(); ++k) {
                if (flags[k]) continue;
                kept.positions.push_back(positions[k]);
                frame::check_status(PyList_Append(kept.codes.get(), PyList_GET_ITEM(u_.codes.get(), positions[k])));
            }
        } else {
            Ref pairs = frame::call_method(answer.get(), "items");
            Ref iterator = frame::check(PyObject_GetIter(pairs.get()));
            while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
                auto [code, status] = unpack_pair(entry.get());
                take(u_.position_of(code.get()), frame::truthy(status.get()), code.get());
            }
            if (PyErr_Occurred()) throw frame::PyError{};
        }
        on_date_.set(stocks.positions, 0);
        seen_.flag.assign(u_.size, 0);
        stocks = std::move(kept);
    }

    // New-stock filter: one vectorised question when the data source offers
    // new_stock_flags(stocks, date), else is_new_stock(code, date) per stock.
    void keep_established(PyObject* date, Stocks& stocks) {
        size_t n = stocks.positions.size();
        std::vector<char> is_new(n, 0);
        if (new_stock_flags_) {
            Ref answer = frame::call(new_stock_flags_.get(), stocks.codes.get(), date);
            Ref flags = frame::as_array(answer.get(), NPY_BOOL, 1, 1);
            if (size_t(frame::length(flags.get())) != n) {
                frame::raise_format(PyExc_ValueError, "new_stock_flags returned %zd flags for %zd stocks",
                                    Py_ssize_t(frame::length(flags.get())), Py_ssize_t(n));
            }
            const npy_bool* f = frame::data<npy_bool>(flags.get());
            for (size_t k = 0; k < n; ++k) is_new[k] = f[k] != 0;
        } else {
            static PyObject* is_new_stock_name = frame::interned("is_new_stock");
            for (size_t k = 0; k < n; ++k) {
                PyObject* call_args[] = {o_.data_source, PyList_GET_ITEM(stocks.codes.get(), Py_ssize_t(k)), date};
                Ref answer = frame::check(PyObject_VectorcallMethod(is_new_stock_name, call_args, 3, nullptr));
                is_new[k] = frame::truthy(answer.get());
            }
        }
        Stocks kept;
        kept.codes = frame::check(PyList_New(0));
        for (size_t k = 0; k < n; ++k) {
            if (is_new[k]) continue;
            kept.positions.push_back(stocks.positions[k]);
            frame::check_status(PyList_Append(kept.codes.get(), PyList_GET_ITEM(stocks.codes.get(), Py_ssize_t(k))));
        }
        stocks = std::move(kept);
    }

    // The raw values of the kept stocks as the collaborators receive them.
    Ref raw_series(Py_ssize_t i, PyObject* date, const Stocks& stocks, PyObject* series_index) {
        std::vector<double> values(stocks.positions.size());
        for (size_t k = 0; k < values.size(); ++k) values[k] = raw_.at(size_t(i), size_t(stocks.positions[k]));
        return pandas_object("Series", {float_array(values).get()}, {{"index", series_index}, {"name", date}});
    }

    // Industry labels of the kept stocks (stocks without a label take no part).
    Ref tag_industries(PyObject* date, const Stocks& stocks, const Asked& asked, DateSample& sample) {
        Ref industry_tag = frame::call_method(o_.data_source, "get_industry_tag", {stocks.codes.get(), date});
        require_series(industry_tag.get(), "get_industry_tag");
        Ref index = frame::attr(industry_tag.get(), "index");
        std::vector<int32_t> tagged = positions_of(u_, index.get(), on_date_, seen_, "get_industry_tag", &asked);
        // The labels as group numbers of the date (-1 for a missing label),
        // then each distinct label as its group number of the whole call.
        Ref labels = frame::attr(industry_tag.get(), "array");
        Ref factorize = frame::attr(labels.get(), "factorize");
        Ref factorized = frame::call_kw(factorize.get(), {}, {{"use_na_sentinel", Py_True}});
        auto [label_codes, uniques] = unpack_pair(factorized.get());
        Ref code_array = frame::as_array(label_codes.get(), NPY_INTP, 1, 1);
        auto date_groups = frame::span_of<npy_intp>(code_array.get());
        Ref distinct = object_values(uniques.get());
        PyObject** distinct_items = frame::data<PyObject*>(distinct.get());
        std::vector<int32_t> group_of(size_t(frame::length(distinct.get())));
        for (size_t g = 0; g < group_of.size(); ++g) group_of[g] = industries_.id_of(distinct_items[g]);
        for (size_t k = 0; k < tagged.size(); ++k) {
            if (date_groups[k] < 0) continue;
            sample.industry.stock.push_back(tagged[k]);
            sample.industry.group.push_back(group_of[size_t(date_groups[k])]);
        }
        return industry_tag;
    }

    // Market-cap buckets: five equal-count groups of the kept stocks.
    void bucket_market_caps(PyObject* date, const Stocks& stocks, const Asked& asked, DateSample& sample) {
        Ref market_cap = frame::call_method(o_.data_source, "get_market_cap", {stocks.codes.get(), date});
        require_series(market_cap.get(), "get_market_cap");
        Ref index = frame::attr(market_cap.get(), "index");
        std::vector<int32_t> capped = positions_of(u_, index.get(), on_date_, seen_, "get_market_cap", &asked);
        Ref caps = float_values(market_cap.get());
        auto cap_values = frame::span_of<double>(caps.get());
        std::vector<double> edges = quantile_edges(cap_values, market_cap_buckets);
        if (!edges_usable(edges)) raise_uncut_market_caps(market_cap.get());
        std::vector<int32_t> buckets;
        assign_bins(cap_values, edges, buckets);
        for (size_t k = 0; k < capped.size(); ++k) {
            if (buckets[k] < 0) continue;
            sample.market_cap.stock.push_back(capped[k]);
            sample.market_cap.group.push_back(buckets[k]);
        }
    }

    // Winsorize, normalize, neutralize; a date whose processed values cannot
    // be cut into the quantile groups ends the call.
    void process_values(PyObject* date, const Stocks& stocks, PyObject* series, PyObject* series_index,
                        PyObject* industry_tag, DateSample& sample) {
        Ref winsorized = frame::call(global("winsorize").get(), series, o_.winzorization);
        Ref normalized = o_.normalization ? frame::call(global("normalize").get(), winsorized.get()) : winsorized;
        Ref exposures = Ref::borrow(Py_None);
        if (needs_styles_) {
            exposures = frame::call_method(o_.data_source, "get_style_factor",
                                           {stocks.codes.get(), date, s_.style_factors.get()});
        }
        Ref processed = frame::call(global("neutralize").get(), normalized.get(), s_.method.get(), industry_tag,
                                    exposures.get());
        align_processed(u_, processed.get(), series_index, stocks.positions, seen_, sample);

        size_t valid = 0;
        for (double v : sample.processed) valid += !std::isnan(v);
        cuts_.require(valid, o_.quantile);
    }

    const Options& o_;
    const Universe& u_;
    const Sampling& s_;
    const Matrix& raw_;
    PositionSet on_date_, seen_;
    LabelGroups industries_;
    Ref new_stock_flags_;  // the data source's vectorised question, when it offers one
    bool needs_styles_ = false;
    QuantileCuts cuts_;
};

// ---------------------------------------------------------------------------
// Step 5 (measures.cpp, correlation.cpp) runs without the GIL; step 6 turns
// its arrays into the result record.

Ref result_record(const Options& o, const Sampling& s, PyObject* date_list, const AnalysisOutput& out,
                  const std::vector<double>& correlation_means, const LabelGroups& industries,
                  std::vector<size_t>& order) {
    std::vector<double> ic_values(size_t(s.dates));
    for (size_t k = 0; k < ic_values.size(); ++k) ic_values[k] = out.ic[k].coefficient;
    std::vector<double> ic_p = p_values(out.ic, o.rank_ic);
    Ref ic_series = series_from_dict(dated_dict(date_list, ic_values).get());
    Ref ic_p_series = series_from_dict(dated_dict(date_list, ic_p).get());
    Ref columns = frame::attr(ic_series.get(), "index");
    Ref summary = frame::call(global("ic_summary").get(), ic_series.get(), ic_p_series.get());

    // IC decay: lags 1, 2, ... then lag 0, the mean IC over the dates that have one.
    Ref decay = frame::check(PyDict_New());
    for (size_t r = 0; r < out.decay.size(); ++r) {
        Ref lag = frame::integer(Py_ssize_t(r + 1));
        Ref value = frame::floating(out.decay[r]);
        frame::check_status(PyDict_SetItem(decay.get(), lag.get(), value.get()));
    }
    Ref zero = frame::integer(0);
    Ref mean_ic = frame::floating(nan_mean(ic_values));
    frame::check_status(PyDict_SetItem(decay.get(), zero.get(), mean_ic.get()));

    Ref industry_index = industry_rows(industries.labels.get(), order);
    Ref cap_labels = frame::call_method(global("MARKET_CAP_TAGS").get(), "tolist");
    Ref cap_rows = categorical_rows(cap_labels.get());
    Ref q_labels = quantile_labels(o.groups);
    Ref q_rows = categorical_rows(q_labels.get());
    Ref turnover_rows = pandas_object("Index", {q_labels.get()}, {});
    Ref one = frame::integer(1);
    Ref later_columns = item(columns.get(), frame::check(PySlice_New(one.get(), Py_None, Py_None)).get());

    Ref correlation_list = frame::check(PyList_New(0));
    for (double v : correlation_means) {
        Ref value = frame::floating(v);
        frame::check_status(PyList_Append(correlation_list.get(), value.get()));
    }

    Ref record = global("FactorAnalysisResult");
    return frame::call_kw(
        record.get(), {},
        {{"factor_value", s.target.get()},
         {"factor_industrial_distribution",
          frame_of(reorder_rows(out.industry_median, order), industry_index.get(), columns.get()).get()},
         {"factor_market_value_distribution", frame_of(out.market_cap_median, cap_rows.get(), columns.get()).get()},
         {"factor_correlation", correlation_list.get()},
         {"ic_series", ic_series.get()},
         {"ic_summary", summary.get()},
         {"ic_decay", series_from_dict(decay.get()).get()},
         {"ic_industrial_distribution",
          frame_of(reorder_rows(out.industry_ic, order), industry_index.get(), columns.get()).get()},
         {"ic_market_value_distribution", frame_of(out.market_cap_ic, cap_rows.get(), columns.get()).get()},
         {"weighted_factor_returns", series_from_dict(dated_dict(date_list, out.weighted_return).get()).get()},
         {"quantile_factor_returns", frame_of(out.quantile_return, q_rows.get(), columns.get()).get()},
         {"quantile_turnover", frame_of(out.quantile_turnover, turnover_rows.get(), later_columns.get()).get()}});
}

// ---------------------------------------------------------------------------
// Step 4, natively: a data source offering analysis_arrays(stocks, dates)
// answers every question of every sampled date at once, and when the
// winsorize, normalize and neutralize the pipeline would call are the
// package's own with a method reproduced in cross_section.cpp, the dates are
// prepared without the interpreter, giving the values the per-date calls give.

// The package's own collaborators, remembered when the module is initialised
// (held for the life of the process, as the module is).
struct OwnCollaborators {
    PyObject* winsorize = nullptr;
    PyObject* neutralize = nullptr;
    PyObject* normalize = nullptr;
};
OwnCollaborators own_collaborators;

// `value` is a str equal to one of `names`; the index of the match, or -1.
int text_choice(PyObject* value, std::initializer_list<const char*> names) {
    if (!PyUnicode_Check(value)) return -1;
    int k = 0;
    for (const char* name : names) {
        if (PyUnicode_CompareWithASCIIString(value, name) == 0) return k;
        ++k;
    }
    return -1;
}

// The native steps for these options, or nothing when a step must go through Python.
std::optional<PreparationSteps> native_steps(const Options& o, const Sampling& s) {
    if (!own_collaborators.winsorize) return std::nullopt;
    if (global("winsorize").get() != own_collaborators.winsorize ||
        global("neutralize").get() != own_collaborators.neutralize ||
        (o.normalization && global("normalize").get() != own_collaborators.normalize))
        return std::nullopt;
    int winsorization = text_choice(o.winzorization, {"none", "mad"});
    int neutralization = text_choice(s.method.get(), {"none", "industry"});
    if (winsorization < 0 || neutralization < 0) return std::nullopt;
    PreparationSteps steps;
    steps.include_st = o.include_st;
    steps.include_new = o.include_new;
    steps.winsorization = Winsorization(winsorization);
    steps.normalization = o.normalization;
    steps.neutralization = Neutralization(neutralization);
    return steps;
}

// The arrays a data source answered, kept alive for the call.
struct OfferedArrays {
    Ref st, is_new, industry, market_cap;
    Ref labels;  // list: the label of each industry code
    AnswerArrays view;
};

// One array of the answer, as a C-contiguous (dates x stocks) array of `typenum`.
Ref answer_array(PyObject* answer, const char* key, int typenum, Py_ssize_t dates, size_t stocks) {
    PyObject* found = PyMapping_GetItemString(answer, key);
    if (!found) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_KeyError)) throw frame::PyError{};
        PyErr_Clear();
        frame::raise_format(PyExc_ValueError, "analysis_arrays must return a mapping with the key '%s'", key);
    }
    Ref value = Ref::steal(found);
    Ref array = frame::as_array(value.get(), typenum, 2, 2);
    npy_intp* shape = PyArray_DIMS(frame::arr(array.get()));
    if (shape[0] != dates || size_t(shape[1]) != stocks) {
        frame::raise_format(PyExc_ValueError,
                            "analysis_arrays answered '%s' with shape (%zd, %zd) for %zd dates and %zu stocks", key,
                            Py_ssize_t(shape[0]), Py_ssize_t(shape[1]), dates, stocks);
    }
    return array;
}

// The signed integer type of answer[key] when it is a numpy array of one
// (read as it is), else int64 (converted).
int integer_type(PyObject* answer, const char* key) {
    PyObject* found = PyMapping_GetItemString(answer, key);
    if (!found) {
        PyErr_Clear();
        return NPY_INT64;  // answer_array says what is missing
    }
    Ref value = Ref::steal(found);
    if (!PyArray_Check(value.get())) return NPY_INT64;
    int type = PyArray_TYPE(frame::arr(value.get()));
    switch (type) {
        case NPY_INT8:
        case NPY_INT16:
        case NPY_INT32:
        case NPY_INT64:
            return type;
        default:
            return type == NPY_LONGLONG || type == NPY_LONG ? type : NPY_INT64;
    }
}

// Each industry label once, and a label for every code: the per-date route
// groups stocks by label, so a repeated label would split one industry in two
// and a missing one (None, NaN) would become a group of its own.
void check_industry_labels(PyObject* labels) {
    Ref seen = frame::check(PyDict_New());
    Ref isna = frame::attr(global("pd").get(), "isna");
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(labels); ++k) {
        PyObject* label = PyList_GET_ITEM(labels, k);
        if (PyObject_Hash(label) == -1) throw frame::PyError{};
        Ref missing = frame::call(isna.get(), label);
        if (label == Py_None || (PyBool_Check(missing.get()) && missing.get() == Py_True)) {
            frame::raise_format(PyExc_ValueError,
                                "analysis_arrays answered %R as the industry label of code %zd: a stock without a "
                                "label has the code -1",
                                label, k);
        }
        PyObject* before = PyDict_GetItemWithError(seen.get(), label);
        if (before) {
            frame::raise_format(PyExc_ValueError,
                                "analysis_arrays answered the industry label %R twice (codes %S and %zd): give each "
                                "label once and the same code to all its stocks",
                                label, before, k);
        }
        if (PyErr_Occurred()) throw frame::PyError{};
        Ref code = frame::integer((long long)k);
        frame::check_status(PyDict_SetItem(seen.get(), label, code.get()));
    }
}

// analysis_arrays(universe codes, sampled dates), when the data source offers it.
std::optional<OfferedArrays> offered_arrays(const Options& o, const Universe& u, const Sampling& s) {
    Ref method = frame::optional_attr(o.data_source, "analysis_arrays");
    if (!method) return std::nullopt;
    Ref answer = frame::call(method.get(), u.codes.get(), s.target_index.get());
    if (!PyMapping_Check(answer.get()) || PySequence_Check(answer.get())) {
        frame::raise_format(PyExc_TypeError, "analysis_arrays must return a mapping of arrays (a dict), got %.200s",
                            Py_TYPE(answer.get())->tp_name);
    }
    OfferedArrays offered;
    offered.st = answer_array(answer.get(), "st", NPY_BOOL, s.dates, u.size);
    offered.is_new = answer_array(answer.get(), "new", NPY_BOOL, s.dates, u.size);
    offered.industry = answer_array(answer.get(), "industry", integer_type(answer.get(), "industry"), s.dates, u.size);
    offered.market_cap = answer_array(answer.get(), "market_cap", NPY_FLOAT64, s.dates, u.size);
    PyObject* labels = PyMapping_GetItemString(answer.get(), "industry_labels");
    if (!labels) {
        PyErr_Clear();
        frame::raise(PyExc_ValueError, "analysis_arrays must return a mapping with the key 'industry_labels'");
    }
    Ref owned = Ref::steal(labels);
    offered.labels = frame::check(PySequence_List(owned.get()));
    check_industry_labels(offered.labels.get());
    offered.view.industry = {frame::data<void>(offered.industry.get()),
                             std::size_t(PyArray_ITEMSIZE(frame::arr(offered.industry.get())))};
    int64_t count = int64_t(PyList_GET_SIZE(offered.labels.get()));
    std::size_t cells = std::size_t(s.dates) * u.size;
    for (std::size_t cell = 0; cell < cells; ++cell) {
        int64_t c = offered.view.industry.at(cell);
        if (c < -1 || c >= count) {
            frame::raise_format(PyExc_ValueError,
                                "analysis_arrays answered the industry code %lld, outside -1 .. %lld (one per label)",
                                (long long)c, (long long)(count - 1));
        }
    }
    offered.view.st = frame::data<uint8_t>(offered.st.get());
    offered.view.is_new = frame::data<uint8_t>(offered.is_new.get());
    offered.view.market_cap = frame::data<double>(offered.market_cap.get());
    offered.view.stocks = u.size;
    return offered;
}

// Every sampled date prepared from the arrays (several threads, no GIL); then,
// in date order, the failures a per-date run would have raised, and the
// industry labels numbered in first-seen order.
void prepare_from_answer_arrays(const Options& o, const PreparationSteps& steps, const OfferedArrays& offered,
                                const Matrix& raw, PyObject* date_list, AnalysisInput& input,
                                LabelGroups& industries) {
    size_t dates = input.dates.size();
    std::vector<PreparedDate> found(dates);
    {
        frame::WithoutGil released;
        parallel_for(dates, worker_count(dates, 32), [&](size_t i, size_t) {
            found[i] = prepare_from_arrays(raw, i, offered.view, steps, input.dates[i]);
        });
    }
    QuantileCuts cuts(o.groups);
    std::vector<int32_t> id_of_code(size_t(PyList_GET_SIZE(offered.labels.get())), -1);
    for (size_t i = 0; i < dates; ++i) {
        if (found[i].market_caps_uncut) {
            Ref caps = float_array(kept_market_caps(raw, i, offered.view, steps));
            raise_uncut_market_caps(
                pandas_object("Series", {caps.get()}, {{"name", PyList_GET_ITEM(date_list, Py_ssize_t(i))}}).get());
        }
        cuts.require(found[i].processed_values, o.quantile);
        for (int32_t& group : input.dates[i].industry.group) {
            int32_t& id = id_of_code[size_t(group)];
            if (id < 0) id = industries.id_of(PyList_GET_ITEM(offered.labels.get(), group));
            group = id;
        }
    }
}


// A float64 array of `m` (rows x columns).
Ref array_of(const Matrix& m) {
    Ref array = frame::new_array_2d(NPY_FLOAT64, npy_intp(m.rows), npy_intp(m.cols));
    std::copy(m.cells.begin(), m.cells.end(), frame::data<double>(array.get()));
    return array;
}

// The group measures (group_measures.cpp) and each stock's group, as the dict
// factor_analysis_with_groups returns; `order` holds the industry of each row
// of the result's industry tables, `quantile` the array compute_measures
// recorded the groups in.
Ref group_details(const AnalysisInput& input, const std::vector<size_t>& order, Ref quantile) {
    GroupMeasureInput group_input;
    group_input.raw = input.raw;
    group_input.returns = input.returns;
    group_input.group = frame::data<int32_t>(quantile.get());
    group_input.dates = &input.dates;
    group_input.quantiles = input.quantiles;
    group_input.industries = input.industries;
    group_input.industry_row.assign(order.size(), -1);
    for (size_t r = 0; r < order.size(); ++r) group_input.industry_row[order[r]] = int32_t(r);
    GroupMeasureOutput measured;
    {
        frame::WithoutGil released;
        measured = compute_group_measures(group_input);
    }
    Ref groups = frame::check(PyDict_New());
    auto put = [&](const char* key, const Ref& value) {
        frame::check_status(PyDict_SetItemString(groups.get(), key, value.get()));
    };
    put("quantile", quantile);
    put("quantile_statistics", array_of(measured.statistics));
    put("quantile_std_error", array_of(measured.standard_error));
    put("kept_mean_return", float_array(measured.kept_mean_return));
    put("industry_quantile_returns", array_of(measured.industry_return));
    put("rank_autocorrelation", float_array(measured.rank_autocorrelation));
    return groups;
}

// The pipeline; with `groups`, also the measures that need each stock's group.
Ref analyse(const Args& a, Ref* groups) {
    Options options = read_arguments(a);
    Sampling sampling = sample_dates(options);
    Universe universe = universe_of(sampling.target.get());
    PeriodReturns returns = period_returns(options, universe, sampling);
    // The sampled values, read in place when the table holds them row-major.
    Ref raw_values = float_table(sampling.target.get());
    Matrix raw = strided_table(raw_values.get()).row_major_view();
    // The date x date autocorrelation reads the sampled values alone: it runs on threads of its own while
    // the returns are read, the dates prepared and the other measures computed, and leaves a processor to
    // this thread, which reads and prepares.
    Background<std::vector<double>> correlation_means([&raw] {
        return diagonal_correlation_means(raw, std::max<std::size_t>(1, usable_processors() - 1));
    });

    AnalysisInput input;
    input.raw = &raw;
    input.returns = &returns.returns;
    input.closes = returns.closes ? &*returns.closes : nullptr;
    input.quantiles = options.groups;
    input.rank_ic = options.rank_ic;
    input.ascending = options.ascending;
    // Each stock's quantile group, recorded by the measures straight into the array handed out.
    Ref quantile;
    if (groups) {
        quantile = frame::new_array_2d(NPY_INT32, npy_intp(sampling.dates), npy_intp(universe.size));
        input.quantile_group = frame::data<int32_t>(quantile.get());
    }
    input.dates.resize(size_t(sampling.dates));
    Ref date_list = frame::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < sampling.dates; ++i) {
        Ref date = item(sampling.target_index.get(), i);
        frame::check_status(PyList_Append(date_list.get(), date.get()));
    }
    DatePreparation preparation(options, universe, sampling, raw);
    LabelGroups industries;
    std::optional<PreparationSteps> steps = native_steps(options, sampling);
    std::optional<OfferedArrays> offered = steps ? offered_arrays(options, universe, sampling) : std::nullopt;
    if (offered) {
        prepare_from_answer_arrays(options, *steps, *offered, raw, date_list.get(), input, industries);
        offered.reset();  // every date holds what it needs from them
    } else {
        for (Py_ssize_t i = 0; i < sampling.dates; ++i)
            preparation.prepare(i, PyList_GET_ITEM(date_list.get(), i), input.dates[size_t(i)]);
        industries = preparation.industries();
    }
    input.industries = int(PyList_GET_SIZE(industries.labels.get()));

    AnalysisOutput out;
    {
        frame::WithoutGil released;
        out = compute_measures(input);
    }
    // Only the measures read the closes.
    input.closes = nullptr;
    returns.closes.reset();
    returns.keep = Ref();
    std::vector<double> autocorrelation;
    {
        frame::WithoutGil released;
        autocorrelation = correlation_means.get();
    }
    std::vector<size_t> industry_order;
    Ref record = result_record(options, sampling, date_list.get(), out, autocorrelation, industries, industry_order);
    if (groups) *groups = group_details(input, industry_order, quantile);
    return record;
}

}  // namespace

void remember_own_collaborators(PyObject* winsorize, PyObject* neutralize, PyObject* normalize) {
    for (PyObject* f : {winsorize, neutralize, normalize}) Py_INCREF(f);  // kept for the life of the process
    own_collaborators = {winsorize, neutralize, normalize};
}

Ref factor_analysis(const Args& a) { return analyse(a, nullptr); }

Ref factor_analysis_with_groups(const Args& a, Ref& groups) { return analyse(a, &groups); }

}  // namespace analysis::binding
