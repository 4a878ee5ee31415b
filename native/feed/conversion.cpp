// Field conversion rules: `Rule`, `Converter` and the two converters that turn
// the bundle's raw integer columns into prices and volumes.
#include "feed_common.hpp"

#include <cmath>

namespace feed {
namespace {

// Converter.__init__: keep the rules as given.
Ref converter_init(const Args& a) {
    frame::set_attr(a[0], "_rules", a[1]);
    return Ref::borrow(Py_None);
}

// The rule of a field, or an empty Ref when the rules have none (KeyError).
Ref rule_of(PyObject* self, PyObject* name) {
    static PyObject* rules_name = frame::interned("_rules");
    Ref rules = frame::attr(self, rules_name);
    PyObject* rule = PyObject_GetItem(rules.get(), name);
    if (!rule) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw frame::PyError{};
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(rule);
}

// Converter.convert: multiply, then round when the rule asks for it.
Ref converter_convert(const Args& a) {
    PyObject* data = a[2];
    Ref rule = rule_of(a[0], a[1]);
    if (!rule) return Ref::borrow(data);
    Ref multiplier = frame::attr(rule.get(), "multiplier");
    Ref result = frame::check(PyNumber_Multiply(data, multiplier.get()));
    Ref decimals = frame::attr(rule.get(), "round");
    if (frame::truthy(decimals.get())) {
        Ref numpy = global("np");
        Ref round = frame::attr(numpy.get(), "round");
        result = frame::call(round.get(), result.get(), decimals.get());
    }
    return result;
}

// Converter.field_type: the rule's dtype, or the fallback.
Ref converter_field_type(const Args& a) {
    Ref rule = rule_of(a[0], a[1]);
    if (!rule) return Ref::borrow(a[2]);
    return frame::attr(rule.get(), "dtype");
}

constexpr frame::Signature converter_init_sig{
    "vantrel.execute.market_feed.Converter.__init__", "Converter.__init__", {"self", "rules"}, 2, 2,
    "Keep `rules` (field name -> Rule) as ``_rules``, without copying."};
constexpr frame::Signature converter_convert_sig{
    "vantrel.execute.market_feed.Converter.convert", "Converter.convert", {"self", "name", "data"}, 3, 3,
    "Convert one raw column: ``data * multiplier``, rounded when the rule says so; `data` itself for a "
    "field without a rule."};
constexpr frame::Signature converter_field_type_sig{
    "vantrel.execute.market_feed.Converter.field_type", "Converter.field_type", {"self", "name", "dt"}, 3, 3,
    "The in-memory dtype of a field, or `dt` for a field without a rule."};

// Converter({field: Rule(float64, multiplier, decimals), ...}) in the given order.
struct RuleRow {
    const char* field;
    bool price;  // prices: 0.0001 and 2 decimals; volume: the integer 1 and no rounding
};

Ref make_converter(PyObject* converter_class, PyObject* rule_class, PyObject* float64,
                   std::initializer_list<RuleRow> rows) {
    Ref rules = frame::check(PyDict_New());
    Ref price_multiplier = frame::floating(0.0001), price_round = frame::integer(2);
    Ref volume_multiplier = frame::integer(1), volume_round = frame::integer(0);
    for (const RuleRow& row : rows) {
        Ref rule = row.price ? frame::call(rule_class, float64, price_multiplier.get(), price_round.get())
                             : frame::call(rule_class, float64, volume_multiplier.get(), volume_round.get());
        frame::check_status(PyDict_SetItemString(rules.get(), row.field, rule.get()));
    }
    return frame::call(converter_class, rules.get());
}

PyObject* g_rule_class = nullptr;       // Rule (owned for the process)
PyObject* g_converter_class = nullptr;  // Converter (owned for the process)
PyObject* g_convert_function = nullptr; // the builtin behind Converter.convert (owned for the process)

}  // namespace

std::optional<NativeRule> native_rule(PyObject* converter, PyObject* name, PyObject* column) {
    static PyObject* convert_name = frame::interned("convert");
    static PyObject* rules_name = frame::interned("_rules");
    if (!g_converter_class || reinterpret_cast<PyObject*>(Py_TYPE(converter)) != g_converter_class) return std::nullopt;
    if (!PyArray_CheckExact(column) || PyArray_NDIM(frame::arr(column)) != 1 ||
        !PyArray_ISCARRAY_RO(frame::arr(column)) || PyArray_ISBYTESWAPPED(frame::arr(column))) {
        return std::nullopt;
    }
    const int typenum = PyArray_TYPE(frame::arr(column));
    if (typenum != NPY_INT64 && typenum != NPY_FLOAT64) return std::nullopt;
    // The bound `convert` must be the module's own function (nothing on the class or instance replaced it).
    Ref bound = frame::attr(converter, convert_name);
    if (!PyMethod_Check(bound.get()) || PyMethod_GET_FUNCTION(bound.get()) != g_convert_function ||
        PyMethod_GET_SELF(bound.get()) != converter) {
        return std::nullopt;
    }
    Ref rules = frame::attr(converter, rules_name);
    if (!PyDict_CheckExact(rules.get()) || !PyUnicode_CheckExact(name)) return std::nullopt;
    PyObject* rule = PyDict_GetItemWithError(rules.get(), name);
    if (!rule) {
        if (PyErr_Occurred()) throw frame::PyError{};
        return NativeRule{};  // no rule: the column itself
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(rule)) != g_rule_class || PyTuple_GET_SIZE(rule) != 3) return std::nullopt;
    PyObject* multiplier = PyTuple_GET_ITEM(rule, 1);
    PyObject* decimals = PyTuple_GET_ITEM(rule, 2);
    NativeRule out;
    out.convert = true;
    if (PyFloat_CheckExact(multiplier)) {
        out.multiplier = PyFloat_AS_DOUBLE(multiplier);
    } else if (PyLong_CheckExact(multiplier) && PyLong_AsLong(multiplier) == 1) {
        out.multiplier = 1.0;  // int64 * 1 keeps the values; float64 * 1 too
    } else {
        if (PyErr_Occurred()) PyErr_Clear();
        return std::nullopt;
    }
    if (!PyLong_CheckExact(decimals)) return std::nullopt;
    const long places = PyLong_AsLong(decimals);
    if (places == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (places < 0 || places > 8) return std::nullopt;
    // No product may overflow, where numpy would warn: int64 values (below 2**63) times
    // a multiplier up to 1e280 and at most 1e8 stay finite; float64 columns only pass
    // through a multiplier of one without rounding.
    if (typenum == NPY_FLOAT64 && (out.multiplier != 1.0 || places != 0)) return std::nullopt;
    if (!(std::fabs(out.multiplier) <= 1e280)) return std::nullopt;
    // np.round of an integer array (int64 * 1) returns it unchanged; leave that case to convert.
    if (places > 0 && !PyFloat_CheckExact(multiplier) && typenum == NPY_INT64) return std::nullopt;
    out.decimals = int(places);
    return out;
}

void define_conversion_rules(const frame::ModuleContext& m) {
    Ref namedtuple = global("namedtuple");
    Ref rule_name = frame::str("Rule");
    Ref fields = frame::check(Py_BuildValue("[sss]", "dtype", "multiplier", "round"));
    Ref rule = frame::call_kw(namedtuple.get(), {rule_name.get(), fields.get()}, {{"module", m.name}});
    m.bind("Rule", rule.get());
    g_rule_class = Ref(rule).release();

    Ref ns = frame::check(PyDict_New());
    add_method<converter_init_sig, &converter_init>(ns.get(), m);
    add_method<converter_convert_sig, &converter_convert>(ns.get(), m);
    add_method<converter_field_type_sig, &converter_field_type>(ns.get(), m);
    Ref doc = frame::str("Per-field conversion rules applied to the raw columns of a bundle table.");
    frame::check_status(PyDict_SetItemString(ns.get(), "__doc__", doc.get()));
    Ref bases = frame::tuple_of({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    Ref converter = frame::make_class("Converter", bases.get(), ns.get(), m.name);
    m.bind("Converter", converter.get());
    g_converter_class = Ref(converter).release();
    {
        PyObject* wrapper = PyDict_GetItemString(ns.get(), "convert");  // borrowed: the instance-method wrapper
        if (!wrapper || !PyInstanceMethod_Check(wrapper)) frame::raise(PyExc_RuntimeError, "Converter.convert is missing");
        g_convert_function = Ref::borrow(PyInstanceMethod_GET_FUNCTION(wrapper)).release();
    }

    Ref numpy = global("np");
    Ref dtype = frame::attr(numpy.get(), "dtype");
    Ref float64_name = frame::str("float64");
    Ref float64 = frame::call(dtype.get(), float64_name.get());
    m.bind("float64", float64.get());

    m.bind("StockBarConverter", make_converter(converter.get(), rule.get(), float64.get(),
                                               {{"open", true}, {"close", true}, {"high", true}, {"low", true},
                                                {"limit_up", true}, {"limit_down", true}, {"volume", false}})
                                    .get());
    m.bind("IndexBarConverter",
           make_converter(converter.get(), rule.get(), float64.get(),
                          {{"open", true}, {"close", true}, {"high", true}, {"low", true}, {"volume", false}})
               .get());
}

}  // namespace feed
