// quillon.core.candle_rollup: the framework's grammar of bar frequencies and
// the clock-aligned N-minute aggregation of one-minute bars, for lists of
// Bar records and for OHLCV tables.
//
// Every path here must give what the plain Python operations give (sorted(),
// max(), in-order sums, datetime arithmetic, pandas' reductions and dtype
// inference), so each fast path is guarded by a test of the inputs it is
// exact for, and anything else goes through the interpreter's own operations.
#include "rollup.hpp"

#include <string>

namespace rollup {

namespace {

// Each doc string opens with the text signature CPython reads up to the "\n--\n\n" marker, so the
// parameter names, the "/" and "*" markers and the defaults written here are what Python callers
// see; aggregate_1min_bars's signature sits in rollup.hpp because the fetch reads its
// max_gap_minutes default from it.
constexpr char parse_bar_freq_doc[] = "parse_bar_freq($module, /, freq)\n--\n\n";
constexpr char try_parse_aggregatable_nmin_doc[] = "try_parse_aggregatable_nmin($module, /, freq)\n--\n\n";
constexpr char is_nmin_aggregatable_doc[] = "is_nmin_aggregatable($module, /, freq)\n--\n\n";
constexpr char to_backtest_interval_doc[] = "to_backtest_interval($module, /, freq)\n--\n\n";
constexpr char bucket_start_doc[] = "_bucket_start($module, /, dt, n_min)\n--\n\n";
constexpr char merge_bucket_doc[] = "_merge_bucket($module, /, bars, bar_convention)\n--\n\n";
constexpr char aggregate_1min_ohlcv_df_doc[] =
    "aggregate_1min_ohlcv_df($module, /, df, n_min, *, require_full=True, bar_convention='end', "
    "max_gap_minutes=1.5, time_col='time_key')\n--\n\n"
    "Aggregate a 1-min OHLCV DataFrame into N-min rows (same columns kept).";
// Every parameter after "*" is keyword-only, so fetch_aggregated_nmin_bars takes n_min, periods
// and fetch_1min by name only.
constexpr char fetch_aggregated_nmin_bars_doc[] =
    "fetch_aggregated_nmin_bars($module, /, *, n_min, periods, fetch_1min, bar_convention='end')\n--\n\n";
constexpr char maybe_req_aggregated_nmin_doc[] =
    "maybe_req_aggregated_nmin($module, /, freq, periods, fetch_1min, bar_convention='end')\n--\n\n";

// The two names with a leading underscore expose the bucket-key and single-bucket merge helpers
// from bars.cpp on their own; the table ends with QN_END_METHODS.
PyMethodDef methods[] = {
    QN_FUNCTION("parse_bar_freq", parse_bar_freq, parse_bar_freq_doc),
    QN_FUNCTION("try_parse_aggregatable_nmin", try_parse_aggregatable_nmin, try_parse_aggregatable_nmin_doc),
    QN_FUNCTION("is_nmin_aggregatable", is_nmin_aggregatable, is_nmin_aggregatable_doc),
    QN_FUNCTION("to_backtest_interval", to_backtest_interval, to_backtest_interval_doc),
    QN_FUNCTION("_bucket_start", bucket_start_fn, bucket_start_doc),
    QN_FUNCTION("_merge_bucket", merge_bucket_fn, merge_bucket_doc),
    QN_FUNCTION("aggregate_1min_bars", aggregate_1min_bars, aggregate_1min_bars_doc),
    QN_FUNCTION("aggregate_1min_ohlcv_df", aggregate_1min_ohlcv_df, aggregate_1min_ohlcv_df_doc),
    QN_FUNCTION("fetch_aggregated_nmin_bars", fetch_aggregated_nmin_bars, fetch_aggregated_nmin_bars_doc),
    QN_FUNCTION("maybe_req_aggregated_nmin", maybe_req_aggregated_nmin, maybe_req_aggregated_nmin_doc),
    QN_END_METHODS,
};

// Fills the module state once at import; every function above reads these fields, so they must all
// be stored before any call.
void init(PyObject* module, State& st) {
  // Loads the datetime C API that bars.cpp reads datetimes through.
  import_datetime();

  Ref re = qn::import_module("re");
  Ref datetime_mod = qn::import_module("datetime");
  Ref datetime_type = qn::getattr(datetime_mod, st.str_datetime);
  qn::store_field(st.timedelta, qn::getattr(datetime_mod, "timedelta"));
  Ref typing = qn::import_module("typing");
  qn::store_field(st.pd, qn::import_module("pandas"));
  qn::store_field(st.Bar, qn::import_from("quillon.core.data", "Bar"));
  // The imported objects are also set as module attributes next to the functions.
  qn::add_object(module, "re", re);
  qn::add_object(module, "datetime", datetime_type);
  qn::add_object(module, "timedelta", st.timedelta);
  for (const char* name : {"Callable", "Dict", "List", "Optional", "Sequence"})
    qn::add_object(module, name, qn::getattr(typing, name));
  qn::add_object(module, "pd", st.pd);
  qn::add_object(module, "Bar", st.Bar);

  // Builds AGGREGATABLE_NMIN from kNmin, plus the text "2, 3, 5, 10, 15, 20, 30, 60" that
  // check_nmin_aggregatable puts in its error: the first item adds "2", each later one adds ", "
  // and its number.
  constexpr size_t count = sizeof kNmin / sizeof kNmin[0];
  Ref nmin = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(count)));
  std::string allowed;
  for (size_t i = 0; i < count; ++i) {
    // PyTuple_SET_ITEM takes over the reference, hence release().
    PyTuple_SET_ITEM(nmin.get(), static_cast<Py_ssize_t>(i), qn::py_int(kNmin[i]).release());
    allowed += (i ? ", " : "") + std::to_string(kNmin[i]);
  }
  qn::store_field(st.AGGREGATABLE_NMIN, std::move(nmin));
  qn::store_field(st.text_allowed, qn::new_str(allowed));
  qn::add_object(module, "AGGREGATABLE_NMIN", st.AGGREGATABLE_NMIN);
  // match_freq uses this compiled pattern only for non-ASCII text and reads its two groups
  // (digits, then unit); the ASCII route in freq.cpp reproduces it, so a change to the units here
  // needs the same change in unit_word.
  Ref pattern = qn::new_str(R"(^\s*(\d+)\s*(min|m|mins|minutes|day|d|days)\s*$)");
  // IGNORECASE lets "15MIN" match, and match_freq then lower-cases the unit group.
  qn::store_field(st.FREQ_RE, qn::call_method(re, qn::intern("compile"), pattern, qn::getattr(re, "IGNORECASE")));
  qn::add_object(module, "_FREQ_RE", st.FREQ_RE);

  qn::store_field(st.DataFrame, qn::getattr(st.pd, "DataFrame"));
  qn::store_field(st.to_datetime, qn::getattr(st.pd, "to_datetime"));
  qn::store_field(st.DatetimeArray, qn::getattr(qn::getattr(st.pd, "arrays"), "DatetimeArray"));
  qn::store_field(st.Timestamp, qn::getattr(st.pd, "Timestamp"));
  qn::store_field(st.StringDtype, qn::getattr(st.pd, "StringDtype"));
  qn::store_field(st.np, qn::import_module("numpy"));
  qn::store_field(st.np_empty, qn::getattr(st.np, "empty"));
  qn::store_field(st.np_dtype, qn::getattr(st.np, st.str_dtype));
  // Each dtype is made once by calling numpy.dtype with its name.
  for (auto [field, name] : {std::pair{&st.np_intp, "intp"}, std::pair{&st.np_int64, "int64"},
                             std::pair{&st.np_float64, "float64"}, std::pair{&st.np_object, "object"}})
    qn::store_field(*field, qn::call(st.np_dtype, qn::new_str(name)));

  Ref attrgetter = qn::getattr(qn::import_module("operator"), "attrgetter");
  // attrgetter("datetime") is the key aggregate_bars passes to list.sort on its interpreter route.
  qn::store_field(st.attrgetter_datetime, qn::call(attrgetter, st.str_datetime));
  qn::store_field(st.text_min, qn::intern("min"));
  qn::store_field(st.text_day, qn::intern("day"));
  qn::store_field(st.text_stable, qn::intern("stable"));
  // int_0 fills a missing or false num_trds or value in merge_bucket and the zero second and
  // microsecond in bucket_start; int_60 splits minutes into hours and minutes there.
  qn::store_field(st.int_0, qn::py_int(0));
  qn::store_field(st.int_60, qn::py_int(60));
  // merge_bucket picks one of the four Bar keyword tuples by whether any bar in the bucket had
  // num_trds or value; each name's place must match merge_bucket's argv, datetime first and
  // num_trds before value.
  qn::store_field(st.kw_bar, qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume"}));
  qn::store_field(st.kw_bar_n,
           qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume", "num_trds"}));
  qn::store_field(st.kw_bar_v,
                  qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume", "value"}));
  qn::store_field(st.kw_bar_nv, qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume",
                                         "num_trds", "value"}));
  qn::store_field(st.kw_minutes, qn::name_tuple({"minutes"}));
  // Matches bucket_start's argv {hour, minute, 0, 0}.
  qn::store_field(st.kw_replace, qn::name_tuple({"hour", "minute", "second", "microsecond"}));
  qn::store_field(st.kw_drop, qn::name_tuple({"drop"}));
  qn::store_field(st.kw_kind, qn::name_tuple({"kind"}));
  qn::store_field(st.kw_key, qn::name_tuple({"key"}));
  qn::store_field(st.kw_dtype, qn::name_tuple({"dtype"}));
  for (auto [field, name] : {std::pair{&st.text_open, "open"}, std::pair{&st.text_high, "high"},
                             std::pair{&st.text_low, "low"}, std::pair{&st.text_close, "close"},
                             std::pair{&st.text_volume, "volume"}, std::pair{&st.text_num_trds, "num_trds"},
                             std::pair{&st.text_value, "value"}})
    qn::store_field(*field, qn::intern(name));
  // Probed last, after every other field is stored, and kept for the module's lifetime.
  st.numpy_sum_known = probe_numpy_sum(st);
}

}  // namespace

}  // namespace rollup

using rollup::State;
using rollup::init;
using rollup::methods;
// Binds the method table, State and init to the module name candle_rollup.
QN_MODULE(candle_rollup, State, nullptr, methods, init)
