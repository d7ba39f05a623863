// N-minute aggregation of bar lists: bucket keys, the merge of one bucket
// into one Bar, the whole pass and the aggregated fetch built on it.
//
// A record's attributes are read in the plain algorithm's order: a property
// or __getattr__ on a record sees the reads, and the first read that fails
// decides the error. So the merge reads field by field over the bucket
// rather than record by record, the Python route reads the times again for
// its own sort and loop, and an error found early is held until the reads
// the plain algorithm makes before it.
#include "rollup.hpp"

#include <datetime.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace rollup {

void import_datetime() {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) qn::throw_error();
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Howard Hinnant's days_from_civil.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t delta_us(PyObject* td) {
  const int64_t days = PyDateTime_DELTA_GET_DAYS(td);
  if (days > 100'000'000) return INT64_MAX / 2;
  if (days < -100'000'000) return INT64_MIN / 2;
  return days * kUsPerDay + PyDateTime_DELTA_GET_SECONDS(td) * 1'000'000LL + PyDateTime_DELTA_GET_MICROSECONDS(td);
}

Ref timedelta_minutes(State& st, double minutes) {
  Ref m = qn::py_float(minutes);
  PyObject* argv[] = {m.get()};
  return qn::call_kw(st.timedelta, argv, 0, st.kw_minutes);
}

Nmin nmin_of(qn::Int n_min) {
  Nmin n;
  n.obj = std::move(n_min.v);
  int overflow = 0;
  n.v = PyLong_AsLongLongAndOverflow(n.obj.get(), &overflow);
  n.huge = overflow > 0;
  n.machine = !overflow && n.v >= 1;
  return n;
}

// An exact datetime is rebuilt here (tzinfo and fold kept, as replace keeps
// them); anything else, datetime subclasses included, runs its own hour,
// minute and replace.
Ref bucket_start(State& st, PyObject* dt, const Nmin& n) {
  if (n.machine && PyDateTime_CheckExact(dt)) {
    const long long total = PyDateTime_DATE_GET_HOUR(dt) * 60 + PyDateTime_DATE_GET_MINUTE(dt);
    const auto floored = static_cast<int>((total / n.v) * n.v);
    return Ref::check(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
        PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), floored / 60, floored % 60, 0, 0,
        PyDateTime_DATE_GET_TZINFO(dt), PyDateTime_DATE_GET_FOLD(dt), PyDateTimeAPI->DateTimeType));
  }
  Ref hour = qn::getattr(dt, st.str_hour);
  Ref hours = Ref::check(PyNumber_Multiply(hour.get(), st.int_60));
  Ref minute = qn::getattr(dt, st.str_minute);
  Ref total = Ref::check(PyNumber_Add(hours.get(), minute.get()));
  Ref q = Ref::check(PyNumber_FloorDivide(total.get(), n.obj.get()));
  Ref floored = Ref::check(PyNumber_Multiply(q.get(), n.obj.get()));
  Ref replace = qn::getattr(dt, st.str_replace);
  Ref h = Ref::check(PyNumber_FloorDivide(floored.get(), st.int_60));
  Ref m = Ref::check(PyNumber_Remainder(floored.get(), st.int_60));
  PyObject* argv[] = {h.get(), m.get(), st.int_0, st.int_0};
  return qn::call_kw(replace, argv, 0, st.kw_replace);
}

Ref bucket_start_fn(State& st, qn::Handle dt, qn::Int n_min) { return bucket_start(st, dt, nmin_of(std::move(n_min))); }

namespace {

// One bar's optional count, 0 when it is missing or false; `truth` tells
// whether the output Bar gets the keyword at all.
Ref optional_count(State& st, PyObject* bar, PyObject* name, bool& truth) {
  Ref v = qn::getattr_opt(bar, name);
  truth = v && qn::truthy(v.get());
  return truth ? std::move(v) : Ref::borrow(st.int_0);
}

// One output Bar from a time-ordered bucket; sums are added in time order
// from the int 0.
Ref merge_bucket(State& st, PyObject* const* bars, size_t count, PyObject* first, PyObject* last, PyObject* dt) {
  Ref security = qn::getattr(first, st.str_security);
  Ref open = qn::getattr(first, st.str_open);
  qn::Extreme high(Py_GT), low(Py_LT);
  for (size_t i = 0; i < count; ++i) high.add(qn::getattr(bars[i], st.str_high));
  for (size_t i = 0; i < count; ++i) low.add(qn::getattr(bars[i], st.str_low));
  Ref close = qn::getattr(last, st.str_close);
  qn::InOrderSum volume, num_trds, value;
  for (size_t i = 0; i < count; ++i) volume.add(qn::getattr(bars[i], st.str_volume).get());
  bool any_trds = false, any_value = false;
  for (size_t i = 0; i < count; ++i) {
    bool t = false;
    Ref v = optional_count(st, bars[i], st.str_num_trds, t);
    any_trds = any_trds || t;
    num_trds.add(v.get());
  }
  for (size_t i = 0; i < count; ++i) {
    bool t = false;
    Ref v = optional_count(st, bars[i], st.str_value, t);
    any_value = any_value || t;
    value.add(v.get());
  }
  Ref hi = high.result(), lo = low.result(), vol = volume.result();
  Ref trds = any_trds ? num_trds.result() : Ref(), val = any_value ? value.result() : Ref();
  PyObject* argv[9] = {dt, security.get(), open.get(), hi.get(), lo.get(), close.get(), vol.get()};
  size_t k = 7;
  if (any_trds) argv[k++] = trds.get();
  if (any_value) argv[k++] = val.get();
  PyObject* kwnames = any_trds ? (any_value ? st.kw_bar_nv : st.kw_bar_n) : (any_value ? st.kw_bar_v : st.kw_bar);
  return qn::call_kw(st.Bar, argv, 0, kwnames);
}

void check_nmin_aggregatable(State& st, const Nmin& n) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.obj.get(), &overflow);
  if (overflow < 0 || (!overflow && v <= 1)) qn::raise(PyExc_ValueError, "n_min must be > 1, got %S", n.obj.get());
  if (overflow || !aggregatable(v))
    qn::raise(PyExc_ValueError, "n_min=%S is not supported. Allowed: %U", n.obj.get(), st.text_allowed);
}

// The time of one record as the native pass reads it: wall-clock
// microseconds and the bucket key (day and floored minute as one number).
struct Stamp {
  PyObject* dt;  // borrowed from `times`
  int64_t us;
  int64_t key;
};

// Reads one record's time into `out`; false when it is not a datetime the
// native pass can take (not an exact datetime, or another tzinfo than the
// first record's): exact datetimes sharing one tzinfo (naive ones included)
// sort, subtract and compare as wall-clock times.
bool stamp(PyObject* dt, const Nmin& n, PyObject*& tz0, bool first, Stamp& out) {
  if (!PyDateTime_CheckExact(dt)) return false;
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
  if (first) tz0 = tz;
  if (tz != tz0) return false;
  const int64_t days = days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
  const int minute = PyDateTime_DATE_GET_HOUR(dt) * 60 + PyDateTime_DATE_GET_MINUTE(dt);
  out.dt = dt;
  out.us = days * kUsPerDay + minute * kUsPerMinute + PyDateTime_DATE_GET_SECOND(dt) * 1'000'000LL +
           PyDateTime_DATE_GET_MICROSECOND(dt);
  out.key = days * 1440 + (minute / n.v) * n.v;
  return true;
}

}  // namespace

Ref aggregate_bars(State& st, PyObject* bars, const Nmin& n, PyObject* require_full, bool start,
                   double max_gap_minutes) {
  check_nmin_aggregatable(st, n);
  if (!qn::truthy(bars)) return qn::new_list(0);

  // The records are read from a private copy, as sorted() reads its own:
  // record code that shrinks or grows the caller's list changes nothing.
  Ref records = Ref::check(PySequence_List(bars));
  const auto count = static_cast<size_t>(PyList_GET_SIZE(records.get()));
  LazyTruth full(require_full);
  Ref out = qn::new_list(0);
  auto wanted = [&](size_t size) { return !full.get() || static_cast<long long>(size) >= n.v; };

  // The gap limit's error (a NaN, say) waits until the times are read.
  Pending gap_error;
  int64_t gap_limit = 0;
  Ref max_gap;
  try {
    max_gap = timedelta_minutes(st, max_gap_minutes);
    gap_limit = delta_us(max_gap.get());
  } catch (const qn::PyError&) {
    gap_error.capture();
  }

  // Every time is read before any Bar is built, so the path is decided
  // first and each bucket is merged once.
  Ref times = qn::new_list(static_cast<Py_ssize_t>(count));
  std::vector<Stamp> stamps(count);
  bool native = true;
  PyObject* tz0 = nullptr;
  for (size_t i = 0; i < count; ++i) {
    Ref dt = qn::getattr(PyList_GET_ITEM(records.get(), static_cast<Py_ssize_t>(i)), st.str_datetime);
    PyObject* d = dt.get();
    qn::list_put(times, static_cast<Py_ssize_t>(i), std::move(dt));
    if (native && !stamp(d, n, tz0, i == 0, stamps[i])) native = false;
  }

  if (native) {
    if (gap_error.set()) gap_error.reraise();
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    auto before = [&](size_t x, size_t y) { return stamps[x].us < stamps[y].us; };
    if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);
    std::vector<PyObject*> sorted(count);
    for (size_t i = 0; i < count; ++i) sorted[i] = PyList_GET_ITEM(records.get(), static_cast<Py_ssize_t>(order[i]));
    size_t s0 = 0;
    for (size_t i = 1; i <= count; ++i) {
      if (i < count) {
        const Stamp& cur = stamps[order[i]];
        if (cur.us - stamps[order[i - 1]].us <= gap_limit && cur.key == stamps[order[s0]].key) continue;
      }
      if (wanted(i - s0))
        qn::list_append(out, merge_bucket(st, &sorted[s0], i - s0, sorted[s0], sorted[i - 1],
                                          stamps[order[start ? s0 : i - 1]].dt));
      s0 = i;
    }
    return out;
  }

  // Mixed zones, datetime subclasses (pandas Timestamps) and other objects:
  // the interpreter's own sort, subtraction and comparisons, on the copy.
  {
    Ref sort = qn::getattr(records, st.str_sort);
    PyObject* argv[] = {st.attrgetter_datetime};
    qn::call_kw(sort, argv, 0, st.kw_key);
  }
  if (gap_error.set()) gap_error.reraise();
  PyObject* const* sorted = &PyList_GET_ITEM(records.get(), 0);
  size_t s0 = 0;
  Ref bucket_key, first_dt, prev_dt;
  auto flush = [&](size_t end) {
    if (wanted(end - s0))
      qn::list_append(out, merge_bucket(st, &sorted[s0], end - s0, sorted[s0], sorted[end - 1],
                                        (start ? first_dt : prev_dt).get()));
    s0 = end;
  };
  for (size_t i = 0; i < count; ++i) {
    Ref dt = qn::getattr(sorted[i], st.str_datetime);
    Ref key = bucket_start(st, dt.get(), n);
    if (i > s0) {
      Ref gap = Ref::check(PyNumber_Subtract(dt.get(), prev_dt.get()));
      if (qn::compare(gap, max_gap, Py_GT) || qn::compare(key, bucket_key, Py_NE)) flush(i);
    }
    if (i == s0) {
      bucket_key = std::move(key);
      first_dt = dt.dup();
    }
    prev_dt = std::move(dt);
  }
  flush(count);
  return out;
}

Ref merge_bucket_fn(State& st, qn::Handle bars, qn::Str bar_convention) {
  const bool start = is_start(bar_convention);
  Ref first = qn::getitem(bars, st.int_0);
  Ref minus_one = qn::py_int(-1);
  Ref last = qn::getitem(bars, minus_one);
  Ref dt = qn::getattr(start ? first : last, st.str_datetime);
  Ref all = Ref::check(PySequence_List(bars));
  const auto count = static_cast<size_t>(PyList_GET_SIZE(all.get()));
  if (count == 0) {
    // Indexable but empty when iterated: max() of nothing fails, after the
    // reads that come before it.
    qn::getattr(first, st.str_security);
    qn::getattr(first, st.str_open);
    qn::raise(PyExc_ValueError, "max() iterable argument is empty");
  }
  return merge_bucket(st, &PyList_GET_ITEM(all.get(), 0), count, first.get(), last.get(), dt.get());
}

Ref aggregate_1min_bars(State& st, qn::Handle bars, qn::Int n_min, qn::Handle require_full, qn::Str bar_convention,
                        double max_gap_minutes) {
  const Nmin n = nmin_of(std::move(n_min));
  return aggregate_bars(st, bars, n, require_full, is_start(bar_convention), max_gap_minutes);
}

// ---- fetch orchestration -------------------------------------------------------------

namespace {

// The gap limit aggregate_1min_bars takes by default, which the fetch uses.
double default_gap_minutes() {
  for (const auto& p : qn::sig_of<aggregate_1min_bars_doc>().params)
    if (p.name == "max_gap_minutes") return p.dflt.d;
  qn::fatal("aggregate_1min_bars has no max_gap_minutes");
}

Ref fetch_aggregated(State& st, const Nmin& n, PyObject* periods, PyObject* fetch_1min, bool start) {
  if (qn::compare(periods, st.int_0, Py_LE)) qn::raise(PyExc_ValueError, "periods must be > 0, got %S", periods);
  Ref scaled = Ref::check(PyNumber_Multiply(periods, n.obj.get()));
  Ref fetch_count = Ref::check(PyNumber_Add(scaled.get(), n.obj.get()));
  Ref fetched = qn::call(fetch_1min, fetch_count);
  Ref bars_1m = qn::truthy(fetched) ? std::move(fetched) : qn::new_list(0);
  Ref aggregated = aggregate_bars(st, bars_1m.get(), n, Py_True, start, default_gap_minutes());
  const Py_ssize_t got = PyList_GET_SIZE(aggregated.get());
  Ref got_obj = Ref::check(PyLong_FromSsize_t(got));
  if (qn::compare(got_obj, periods, Py_LT)) {
    const Py_ssize_t used = PyObject_Length(bars_1m.get());
    if (used < 0) qn::throw_error();
    qn::raise(PyExc_ValueError, "Not enough aggregated %SMin bars: need %S, got %zd from %zd 1Min bars.",
              n.obj.get(), periods, got, used);
  }
  const Py_ssize_t want = PyLong_AsSsize_t(periods);  // <= got here
  if (want == -1 && PyErr_Occurred()) qn::throw_error();
  return Ref::check(PyList_GetSlice(aggregated.get(), got - want, got));
}

}  // namespace

Ref fetch_aggregated_nmin_bars(State& st, qn::Int n_min, qn::Int periods, qn::Handle fetch_1min,
                               qn::Str bar_convention) {
  const Nmin n = nmin_of(std::move(n_min));
  return fetch_aggregated(st, n, periods, fetch_1min, is_start(bar_convention));
}

Ref maybe_req_aggregated_nmin(State& st, qn::Str freq, qn::Int periods, qn::Handle fetch_1min,
                              qn::Str bar_convention) {
  Ref n = aggregatable_nmin(st, freq);
  if (!n) return qn::none();
  return fetch_aggregated(st, nmin_of(qn::Int{std::move(n)}), periods, fetch_1min, is_start(bar_convention));
}

}  // namespace rollup
