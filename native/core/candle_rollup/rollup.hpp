// quillon.core.candle_rollup, shared between its parts: the module state,
// n_min as the passes take it, bucket keys and the small helpers the list
// and table aggregations both use.
#pragma once

#include "pyseq.hpp"
#include "qn.hpp"

#include <cstdint>

namespace rollup {

using qn::Ref;

#define MODULE_OBJECTS(O)                                                                                   \
  O(AGGREGATABLE_NMIN) O(FREQ_RE) O(Bar) O(timedelta) O(pd) O(DataFrame) O(to_datetime) O(DatetimeArray)    \
  O(Timestamp)                                                                                              \
  O(StringDtype) O(np) O(np_dtype) O(np_empty) O(np_intp) O(np_int64) O(np_float64) O(np_object)            \
  O(attrgetter_datetime) O(text_allowed) O(text_min) O(text_day) O(text_stable) O(int_0) O(int_60)          \
  O(kw_bar) O(kw_bar_n) O(kw_bar_v) O(kw_bar_nv) O(kw_minutes) O(kw_replace) O(kw_drop) O(kw_kind)          \
  O(kw_key) O(kw_dtype) O(text_open) O(text_high) O(text_low) O(text_close) O(text_volume) O(text_num_trds) \
  O(text_value)
#define MODULE_NAMES(N)                                                                                   \
  N(datetime) N(security) N(open) N(high) N(low) N(close) N(volume) N(num_trds) N(value) N(hour)          \
  N(minute) N(replace) N(match) N(groups) N(lower) N(empty) N(copy) N(iloc) N(reset_index) N(sort_values) \
  N(index) N(to_numpy) N(array) N(asi8) N(unit) N(tz) N(tz_localize) N(localize) N(dtype) N(dtypes)       \
  N(columns) N(is_unique) N(take) N(isna) N(all) N(max) N(min) N(sum) N(fillna) N(assign)                 \
  N(to_pydatetime) N(tolist) N(sort) N(kind) N(asarray) N(Series) N(zeros)

struct State {
  QN_STATE(MODULE_OBJECTS, MODULE_NAMES)
  // Whether numpy adds up float64 runs the way numpy_sum does (probed at import).
  bool numpy_sum_known = false;
};

constexpr int kNmin[] = {2, 3, 5, 10, 15, 20, 30, 60};

inline bool aggregatable(long long n) {
  for (int v : kNmin)
    if (v == n) return true;
  return false;
}

// ---- small helpers ------------------------------------------------------------

inline bool is_start(qn::Handle bar_convention) {
  return PyUnicode_CompareWithASCIIString(bar_convention, "start") == 0;
}

// A raised error set aside, to be raised later (after the reads the plain
// algorithm makes before it) or dropped.
class Pending {
 public:
  bool set() const { return static_cast<bool>(error_); }
  void capture() { error_ = Ref::steal(PyErr_GetRaisedException()); }
  [[noreturn]] void reraise() {
    PyErr_SetRaisedException(error_.release());
    qn::throw_error();
  }

 private:
  Ref error_;
};

// The truth of require_full, taken when the first bucket closes: a pass
// that closes none never asks for it.
class LazyTruth {
 public:
  explicit LazyTruth(qn::Handle o) : o_(o) {}
  bool get() {
    if (state_ < 0) state_ = qn::truthy(o_) ? 1 : 0;
    return state_ == 1;
  }

 private:
  qn::Handle o_;
  int state_ = -1;
};

// ---- times and bucket keys ------------------------------------------------------

constexpr int64_t kUsPerMinute = 60'000'000;
constexpr int64_t kUsPerDay = 86'400'000'000;
// datetime.min and datetime.max in microseconds from the epoch.
constexpr int64_t kMinUs = -719162 * kUsPerDay;
constexpr int64_t kMaxUs = 2932896 * kUsPerDay + kUsPerDay - 1;

// Loads the datetime C API for the part that reads datetimes (each
// translation unit has its own pointer to it).
void import_datetime();

int64_t floor_div(int64_t a, int64_t b);
// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
// A timedelta as microseconds, clamped far outside any gap two datetimes can
// have, so the comparison with a real gap keeps its answer.
int64_t delta_us(PyObject* td);
// timedelta(minutes=minutes).
Ref timedelta_minutes(State& st, double minutes);

// n_min as an int object plus, when it is a positive machine int, its value.
struct Nmin {
  Ref obj;
  long long v = 0;
  bool machine = false;  // 1 <= v, fits a long long
  bool huge = false;     // above any long long
};
Nmin nmin_of(qn::Int n_min);

// The bucket key of a time: the start of its clock window, with the time's
// own date and zone.
Ref bucket_start(State& st, PyObject* dt, const Nmin& n);

// ---- the passes -------------------------------------------------------------------

// aggregate_1min_bars after its argument conversions.
Ref aggregate_bars(State& st, PyObject* bars, const Nmin& n, PyObject* require_full, bool start,
                   double max_gap_minutes);
// N when `freq` is an aggregatable N-minute frequency, else a NULL Ref.
Ref aggregatable_nmin(State& st, PyObject* freq);
// True when numpy's float64 sum is the pairwise sum reproduced here.
bool probe_numpy_sum(State& st);

// ---- the module's functions ----------------------------------------------------------

inline constexpr char aggregate_1min_bars_doc[] =
    "aggregate_1min_bars($module, /, bars, n_min, *, require_full=True, bar_convention='end', "
    "max_gap_minutes=1.5)\n--\n\n";

Ref parse_bar_freq(State& st, qn::Str freq);
Ref try_parse_aggregatable_nmin(State& st, qn::Str freq);
Ref is_nmin_aggregatable(State& st, qn::Str freq);
Ref to_backtest_interval(State& st, qn::Str freq);
Ref bucket_start_fn(State& st, qn::Handle dt, qn::Int n_min);
Ref merge_bucket_fn(State& st, qn::Handle bars, qn::Str bar_convention);
Ref aggregate_1min_bars(State& st, qn::Handle bars, qn::Int n_min, qn::Handle require_full, qn::Str bar_convention,
                        double max_gap_minutes);
Ref aggregate_1min_ohlcv_df(State& st, qn::Handle df, qn::Int n_min, qn::Handle require_full, qn::Str bar_convention,
                            double max_gap_minutes, qn::Str time_col);
Ref fetch_aggregated_nmin_bars(State& st, qn::Int n_min, qn::Int periods, qn::Handle fetch_1min,
                               qn::Str bar_convention);
Ref maybe_req_aggregated_nmin(State& st, qn::Str freq, qn::Int periods, qn::Handle fetch_1min,
                              qn::Str bar_convention);

}  // namespace rollup
