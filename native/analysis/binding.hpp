// What the two binding files of vantrel.analysis.analysis share: the module
// namespace, small call helpers and the native function bodies.
#pragma once

#include <optional>
#include <vector>

#include "frame/array.hpp"
#include "frame/module.hpp"
#include "measures.hpp"
#include "returns.hpp"

namespace analysis::binding {

using frame::Args;
using frame::Ref;

inline constexpr frame::SourceName source{"vantrel/analysis/analysis.cpp"};

// A name of the module namespace, looked up at call time so it can be substituted.
using frame::global;

// obj[key] / obj[index] / obj[key] = value, len(obj), the two values of a pair.
using frame::item;
using frame::length_of;
using frame::set_item;
using frame::unpack_pair;

// isinstance(obj, pd.<name>).
bool is_pandas(PyObject* obj, const char* name);


// Raise VantrelUserException with one message.
[[noreturn]] void raise_user(PyObject* message);
[[noreturn]] void raise_user(const std::string& message);

// `text.format(args...)` with Python's str.format.
using frame::format;

// obj.to_numpy(dtype="float64", na_value=nan) as a contiguous float64 array
// (for a numpy float64 Series, its values as they are: read them, never write).
Ref float_values(PyObject* obj);

// A float64 numpy array holding a copy of `values`.
Ref float_array(const std::vector<double>& values);

// The values of a DataFrame as an aligned 2-d float64 array in any memory
// order: the table's own block when it holds float64 (read it, never write),
// else a converted copy with NaN for missing values.
Ref float_table(PyObject* table);

// A view of an aligned 2-d float64 array (as float_table returns).
StridedTable strided_table(PyObject* array);


// An integer argument (int or numpy integer, not bool) as a C++ value.
Py_ssize_t integer_argument(PyObject* value, const char* name);

// Whether the neutralization method regresses on style exposures, as the
// table of methods (vantrel.analysis.methods) says.
bool uses_styles(PyObject* method);

// The closes at the ends of the blocks of `step` trading days from `start`
// to `end` (both included), when the data source answers adjusted_closes:
// row 0 the close as of the trading date before `start` (or `start` itself
// on the first date of the calendar), row b + 1 that of block b's last date;
// one column per code of `universe`.  Nothing when it does not.
// The number of blocks of `step` rows in `rows`, or a ValueError when it is not a whole positive number.
Py_ssize_t block_count(Py_ssize_t rows, Py_ssize_t step, const char* what);
// The holding period as a positive number of trading days, or a TypeError/ValueError.
Py_ssize_t interval_steps(PyObject* interval);

struct BlockCloses {
    Ref closes;  // float64 array, (blocks + 1) x universe
    Ref labels;  // the first trading date of each block
    StridedTable table() const;
};
std::optional<BlockCloses> block_closes(PyObject* data_source, PyObject* universe, PyObject* start, PyObject* end,
                                        PyObject* interval);

// The module's own load_returns: factor_analysis measures from closes only
// while the name it would call still refers to it.
void remember_own_load_returns(PyObject* load_returns);
bool load_returns_is_own();

// The body of factor_analysis (factor_analysis.cpp).
Ref factor_analysis(const Args& a);

// factor_analysis, and in `groups` a dict of what needs each stock's quantile
// group on every date (see vantrel.analysis.membership's docstring).
Ref factor_analysis_with_groups(const Args& a, Ref& groups);

// The module's winsorize, neutralize and normalize as imported and defined at
// initialisation: factor_analysis prepares the dates natively only while the
// names it would call still refer to these.
void remember_own_collaborators(PyObject* winsorize, PyObject* neutralize, PyObject* normalize);

}  // namespace analysis::binding
