// aggregate_1min_ohlcv_df: the table checked, its time column converted and
// read as integers, the rows sorted and grouped into buckets, then the
// output built column-wise or, where that cannot promise the same frame,
// bucket by bucket.
//
// The steps fail where the plain per-bucket algorithm would fail first (a
// time pandas cannot convert, a NaN gap limit, a missing column, an error
// from a row's own time), so some work runs in that algorithm's order rather
// than the cheapest one: the gap limit is made after the times are converted
// and sorted, the first bucket's columns are looked up before either build,
// and an error met while grouping is held until the rows of the buckets
// closed before it are built.
#include "table.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace rollup {

void I8::read(Ref array) {
  array_ = std::move(array);
  view_.emplace(array_.get(), false);
  const char f = view_->format();
  if (view_->itemsize() != 8 || (f != 'q' && f != 'l' && f != 'n')) qn::raise(PyExc_SystemError, "expected int64 values");
  size_ = static_cast<size_t>(view_->size());
  data_ = view_->contiguous<int64_t>(0);
  if (!data_) {
    copy_.resize(size_);
    for (size_t i = 0; i < size_; ++i) copy_[i] = view_->at<int64_t>(static_cast<Py_ssize_t>(i));
    data_ = copy_.data();
  }
}

namespace {

// Microseconds per step of a datetime64 unit; nanoseconds give 1 and set
// `ns` (they are divided, not multiplied); 0 for a unit not read here.
int64_t unit_factor(PyObject* unit, bool& ns) {
  ns = false;
  if (PyUnicode_CompareWithASCIIString(unit, "s") == 0) return 1'000'000;
  if (PyUnicode_CompareWithASCIIString(unit, "ms") == 0) return 1'000;
  if (PyUnicode_CompareWithASCIIString(unit, "us") == 0) return 1;
  if (PyUnicode_CompareWithASCIIString(unit, "ns") == 0) return ns = true, 1;
  return 0;
}

// Each row's time is a Timestamp turned into a datetime. Rows of one column
// share its tzinfo object, so gaps and key comparisons are wall-clock
// arithmetic -- except for pytz zones, whose datetimes carry one tzinfo per
// UTC offset: those take the Python route unless the offset never changes.
void read_times(State& st, PyObject* times, size_t rows, Times& t) {
  Ref arr = qn::getattr(times, st.str_array);
  int is_dt = PyObject_IsInstance(arr.get(), st.DatetimeArray);
  if (is_dt < 0) qn::throw_error();
  if (!is_dt) return;
  Ref unit = qn::getattr(arr, st.str_unit);
  bool ns = false;
  const int64_t factor = PyUnicode_CheckExact(unit.get()) ? unit_factor(unit.get(), ns) : 0;
  if (!factor) return;
  t.instant_values.read(qn::getattr(arr, st.str_asi8));
  if (t.instant_values.size() != rows) return;
  t.rows = rows;
  t.instant = t.instant_values.data();
  Ref tz = qn::getattr(arr, st.str_tz);
  const int64_t* base = t.instant;
  if (tz.get() != Py_None) {
    Ref naive = qn::call_method(arr, st.str_tz_localize, Py_None);
    t.naive_values.read(qn::getattr(naive, st.str_asi8));
    if (t.naive_values.size() != rows) return;
    base = t.naive_values.data();
    if (qn::getattr_opt(tz, st.str_localize)) {
      bool seen = false;
      int64_t offset = 0;
      for (size_t i = 0; i < rows; ++i) {
        if (t.instant[i] == kNaT) continue;
        const int64_t o = base[i] - t.instant[i];
        if (seen && o != offset) return;
        seen = true;
        offset = o;
      }
    }
  }
  if (factor == 1 && !ns) {
    // Microseconds already: read in place. Beyond datetime's range the rows'
    // own conversion raises: let it.
    for (size_t i = 0; i < rows; ++i)
      if (t.instant[i] != kNaT && (base[i] < kMinUs || base[i] > kMaxUs)) return;
    t.wall = base;
    t.native = true;
    return;
  }
  t.wall_copy.assign(base, base + rows);
  for (size_t i = 0; i < rows; ++i) {
    int64_t& w = t.wall_copy[i];
    if (t.instant[i] == kNaT) continue;
    if (ns) {
      if (floor_div(w, 1000) * 1000 != w) t.has_nanoseconds = true;
      w = floor_div(w, 1000);
    } else {
      if (w > kMaxUs / factor || w < kMinUs / factor) return;
      w *= factor;
    }
    if (w < kMinUs || w > kMaxUs) return;
  }
  t.wall = t.wall_copy.data();
  t.native = true;
}

}  // namespace

Ref aggregate_1min_ohlcv_df(State& st, qn::Handle df, qn::Int n_min, qn::Handle require_full, qn::Str bar_convention,
                            double max_gap_minutes, qn::Str time_col) {
  const Nmin n = nmin_of(std::move(n_min));
  if (df == Py_None) return qn::call(st.DataFrame);
  int is_df = PyObject_IsInstance(df, st.DataFrame);
  if (is_df < 0) qn::throw_error();
  if (!is_df) qn::raise_arg_type("df", "DataFrame", df);
  if (qn::truthy(qn::getattr(df, st.str_empty).get())) return qn::call_method(df, st.str_copy);
  if (!n.huge && n.v <= 1) return qn::call_method(df, st.str_copy);

  const Py_ssize_t rows = PyObject_Length(df);
  if (rows < 0) qn::throw_error();
  Ref column = qn::getitem(df, time_col);
  PyObject* drop_argv[] = {Py_True};
  auto converted_times = [&] {
    Ref converted = qn::call(st.to_datetime, column);
    return qn::call_kw(qn::getattr(converted, st.str_reset_index), drop_argv, 0, st.kw_drop);
  };
  // A naive datetime64 column is what to_datetime would give back: its
  // integers are read as they are, unless the Python route needs the
  // converted column and its positions.
  Ref column_dtype = qn::getattr(column, st.str_dtype);
  const int numpy_times = PyObject_IsInstance(column_dtype.get(), st.np_dtype);
  if (numpy_times < 0) qn::throw_error();
  Ref column_kind = numpy_times ? qn::getattr(column_dtype, st.str_kind) : Ref();
  const bool raw = column_kind && PyUnicode_Check(column_kind.get()) &&
                   PyUnicode_CompareWithASCIIString(column_kind.get(), "M") == 0;
  Ref times = raw ? column.dup() : converted_times();

  Table tb{st, df, time_col, is_start(bar_convention), {}, static_cast<size_t>(rows), {}};
  Times t;
  read_times(st, times.get(), static_cast<size_t>(rows), t);
  if (!t.native && raw) times = converted_times();
  Ref sorted_times;
  if (t.native) {
    // Stable, by the instant, missing times last: what sort_values does.
    auto before = [&](Py_ssize_t x, Py_ssize_t y) {
      const int64_t a1 = t.instant[static_cast<size_t>(x)], b1 = t.instant[static_cast<size_t>(y)];
      if (a1 == kNaT) return false;
      return b1 == kNaT || a1 < b1;
    };
    bool in_order = true;
    for (Py_ssize_t i = 1; i < rows && in_order; ++i) in_order = !before(i, i - 1);
    if (!in_order) {
      tb.order.resize(static_cast<size_t>(rows));
      for (Py_ssize_t i = 0; i < rows; ++i) tb.order[static_cast<size_t>(i)] = i;
      std::stable_sort(tb.order.begin(), tb.order.end(), before);
    }
  } else {
    PyObject* kind_argv[] = {st.text_stable};
    Ref sort = qn::getattr(times.get(), st.str_sort_values);
    sorted_times = qn::call_kw(sort.get(), kind_argv, 0, st.kw_kind);
    Ref index = qn::call_method(qn::getattr(sorted_times.get(), st.str_index).get(), st.str_to_numpy);
    I8 positions;
    positions.read(std::move(index));
    tb.order.assign(positions.data(), positions.data() + positions.size());
  }

  Ref max_gap = timedelta_minutes(st, max_gap_minutes);
  std::vector<Bucket> buckets;
  Pending pending;
  if (t.native) {
    if (t.has_nanoseconds &&
        PyErr_WarnEx(PyExc_UserWarning, "Discarding nonzero nanoseconds in conversion.", 1) < 0)
      qn::throw_error();
    native_buckets(t, tb.order, n, delta_us(max_gap.get()), buckets);
  } else {
    python_buckets(st, sorted_times.get(), n, max_gap.get(), buckets, pending);
  }

  LazyTruth full(require_full);
  for (const Bucket& b : buckets) {
    if (full.get() && (n.huge || b.i1 - b.i0 < n.v)) continue;
    tb.emitted.push_back(b);
  }
  if (tb.emitted.empty()) {
    if (pending.set()) pending.reraise();
    Ref iloc = qn::getattr(df, st.str_iloc);
    Ref none_slice = Ref::check(PySlice_New(st.int_0, st.int_0, nullptr));
    Ref empty = qn::getitem(iloc.get(), none_slice.get());
    Ref reset_empty = qn::getattr(empty.get(), st.str_reset_index);
    Ref out = qn::call_kw(reset_empty.get(), drop_argv, 0, st.kw_drop);
    return qn::call_method(out.get(), st.str_copy);
  }
  // The columns the first emitted bucket's row reads, in its order.
  Ref columns = qn::getattr(df, st.str_columns);
  for (PyObject* name : {st.text_open, st.text_high, st.text_low, st.text_close, st.text_volume})
    if (!qn::contains(columns.get(), name)) qn::raise_message(PyExc_KeyError, name);
  if (!pending.set()) {
    Ref out = build_columns(tb);
    if (out) return out;
  }
  return build_rows(tb, pending);
}

}  // namespace rollup
