// Aggregation of one-minute OHLCV tables: the bucket pass on the converted
// time column as integers, then either a column-wise build (one gather per
// column, the reductions computed here, one DataFrame at the end) or, for
// inputs whose result that build cannot promise, the per-bucket steps.
#include "rollup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace rollup {

namespace {

// ---- table aggregation: numpy buffers ----------------------------------------------

// A read view of a one-dimensional numpy array through the buffer protocol.
class ArrayView {
 public:
  ArrayView(PyObject* array, bool writable) {
    if (PyObject_GetBuffer(array, &view_, PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0)) < 0)
      qn::throw_error();
    if (view_.ndim != 1) {
      // No destructor runs for a constructor that throws.
      PyBuffer_Release(&view_);
      qn::raise(PyExc_SystemError, "expected a one-dimensional array");
    }
  }
  ~ArrayView() { PyBuffer_Release(&view_); }
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;
  Py_ssize_t size() const { return view_.shape[0]; }
  template <class T>
  T at(Py_ssize_t i) const {
    return *reinterpret_cast<const T*>(static_cast<const char*>(view_.buf) + i * view_.strides[0]);
  }
  template <class T>
  T& ref(Py_ssize_t i) {
    return *reinterpret_cast<T*>(static_cast<char*>(view_.buf) + i * view_.strides[0]);
  }
  // The values from `i` on as a C array, or NULL when they are strided.
  template <class T>
  const T* contiguous(Py_ssize_t i) const {
    if (view_.strides[0] != static_cast<Py_ssize_t>(sizeof(T))) return nullptr;
    return reinterpret_cast<const T*>(static_cast<const char*>(view_.buf)) + i;
  }
  char format() const { return view_.format && view_.format[1] == '\0' ? view_.format[0] : '?'; }
  Py_ssize_t itemsize() const { return view_.itemsize; }

 private:
  Py_buffer view_{};
};

bool is_int64_format(const ArrayView& v) {
  const char f = v.format();
  return v.itemsize() == 8 && (f == 'q' || f == 'l' || f == 'n');
}

Ref np_empty(State& st, Py_ssize_t n, PyObject* dtype) {
  Ref size = Ref::check(PyLong_FromSsize_t(n));
  return qn::call(st.np_empty, size.get(), dtype);
}

Ref intp_array(State& st, const std::vector<Py_ssize_t>& v) {
  Ref arr = np_empty(st, static_cast<Py_ssize_t>(v.size()), st.np_intp);
  ArrayView w(arr.get(), true);
  if (w.itemsize() != static_cast<Py_ssize_t>(sizeof(Py_ssize_t))) qn::raise(PyExc_SystemError, "intp size");
  for (size_t i = 0; i < v.size(); ++i) w.ref<Py_ssize_t>(static_cast<Py_ssize_t>(i)) = v[i];
  return arr;
}

// numpy's pairwise summation of a float64 run (8 accumulators below 128
// values, halves above), the order in which numpy adds a reduction.
double pairwise_sum(const double* a, size_t n) {
  if (n < 8) {
    double r = -0.0;
    for (size_t i = 0; i < n; ++i) r += a[i];
    return r;
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// What a float64 reduction gives: numpy starts it from the identity 0.0 and
// adds the pairwise sum of the values.
double numpy_sum(const double* a, size_t n) { return 0.0 + pairwise_sum(a, n); }

// ---- table aggregation: the time column ----------------------------------------------

constexpr int64_t kNaT = INT64_MIN;

// The converted time column read as integers: the sort key (the instant, as
// pandas sorts it) and the wall-clock microseconds that bucket keys and gaps
// are taken from. `native` is false when the per-row Python semantics could
// differ from wall-clock arithmetic (see read_times).
// The int64 values of a one-dimensional array: read in place when they are
// contiguous, else copied.
class I8 {
 public:
  I8() = default;
  I8(const I8&) = delete;
  I8& operator=(const I8&) = delete;
  void read(Ref array) {
    array_ = std::move(array);
    view_.emplace(array_.get(), false);
    if (!is_int64_format(*view_)) qn::raise(PyExc_SystemError, "expected int64 values");
    size_ = static_cast<size_t>(view_->size());
    data_ = view_->contiguous<int64_t>(0);
    if (!data_) {
      copy_.resize(size_);
      for (size_t i = 0; i < size_; ++i) copy_[i] = view_->at<int64_t>(static_cast<Py_ssize_t>(i));
      data_ = copy_.data();
    }
  }
  const int64_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Ref array_;
  std::optional<ArrayView> view_;
  std::vector<int64_t> copy_;
  const int64_t* data_ = nullptr;
  size_t size_ = 0;
};

// The converted time column read as integers: the sort key (the instant, as
// pandas sorts it) and the wall-clock microseconds that bucket keys and gaps
// are taken from. `native` is false when the per-row Python semantics could
// differ from wall-clock arithmetic (see read_times).
struct Times {
  bool native = false;
  size_t rows = 0;
  I8 instant_values, naive_values;
  std::vector<int64_t> wall_copy;
  const int64_t* instant = nullptr;  // kNaT for missing times
  const int64_t* wall = nullptr;     // microseconds, floor of the value
  bool has_nanoseconds = false;
};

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

struct Bucket {
  Py_ssize_t i0, i1;  // rows [i0, i1) of the sorted table
};

// The clock window [lo, hi) of wall-clock microseconds that holds `us`:
// rows inside it share its bucket key, so the pass divides once per bucket
// rather than once per row.
void window_of(int64_t us, const Nmin& n, int64_t& lo, int64_t& hi) {
  const int64_t day = floor_div(us, kUsPerDay);
  const int64_t minute = (us - day * kUsPerDay) / kUsPerMinute;
  const int64_t floored = n.huge ? 0 : (minute / n.v) * n.v;
  lo = day * kUsPerDay + floored * kUsPerMinute;
  hi = n.huge || n.v >= 1440 ? (day + 1) * kUsPerDay
                              : std::min((day + 1) * kUsPerDay, lo + static_cast<int64_t>(n.v) * kUsPerMinute);
}

// Bucket boundaries on wall-clock integers, rows taken in `order` (or as
// they are, when `order` is empty). A missing time (NaT, sorted last) is its
// own bucket: its key and its gaps compare unequal and false.
void native_buckets(const Times& t, const std::vector<Py_ssize_t>& order, const Nmin& n, int64_t gap_limit,
                    std::vector<Bucket>& out) {
  const auto rows = static_cast<Py_ssize_t>(t.rows);
  const bool direct = order.empty();
  const int64_t* wall = t.wall;
  const int64_t* instant = t.instant;
  auto pos = [&](Py_ssize_t i) { return direct ? i : order[static_cast<size_t>(i)]; };
  Py_ssize_t start = 0;
  int64_t lo = 0, hi = 0, prev = 0;
  bool prev_nat = false;
  for (Py_ssize_t i = 0; i < rows; ++i) {
    const Py_ssize_t p = pos(i);
    const bool nat = instant[p] == kNaT;
    const int64_t w = wall[p];
    if (i > 0 && (nat || prev_nat || w - prev > gap_limit || w < lo || w >= hi)) {
      out.push_back({start, i});
      start = i;
    }
    if (i == start && !nat) window_of(w, n, lo, hi);
    prev = w;
    prev_nat = nat;
  }
  out.push_back({start, rows});
}

// Bucket boundaries through the rows' own objects: Timestamp.to_pydatetime,
// replace, subtraction and comparison, as the per-row loop does them. An
// error stops the pass; the buckets closed before it still count, since
// they would have been emitted before the error surfaced.
void python_buckets(State& st, PyObject* sorted_times, const Nmin& n, PyObject* max_gap, std::vector<Bucket>& out,
                    Pending& pending) {
  Ref values = qn::call_method(sorted_times, st.str_tolist);
  if (!PyList_Check(values.get())) qn::raise(PyExc_SystemError, "tolist() gave no list");
  const Py_ssize_t rows = PyList_GET_SIZE(values.get());
  Py_ssize_t start = 0;
  Ref prev = qn::call_method(PyList_GET_ITEM(values.get(), 0), st.str_to_pydatetime);
  Ref bucket_key = bucket_start(st, prev.get(), n);
  try {
    for (Py_ssize_t i = 1; i < rows; ++i) {
      Ref t = qn::call_method(PyList_GET_ITEM(values.get(), i), st.str_to_pydatetime);
      Ref key = bucket_start(st, t.get(), n);
      Ref gap = Ref::check(PyNumber_Subtract(t.get(), prev.get()));
      if (qn::compare(gap, max_gap, Py_GT) || qn::compare(key, bucket_key, Py_NE)) {
        out.push_back({start, i});
        start = i;
        bucket_key = std::move(key);
      }
      prev = std::move(t);
    }
  } catch (const qn::PyError&) {
    pending.capture();
    return;
  }
  out.push_back({start, rows});
}

// ---- table aggregation: building the output --------------------------------------------

struct Table {
  State& st;
  PyObject* df;
  PyObject* time_col;
  bool start;
  std::vector<Py_ssize_t> order;  // sorted row -> input row; empty when the rows are in order
  size_t rows;
  Py_ssize_t position(Py_ssize_t i) const { return order.empty() ? i : order[static_cast<size_t>(i)]; }
  std::vector<Bucket> emitted;
};

bool has_column(PyObject* columns, PyObject* name) {
  return qn::contains(columns, name);
}

// The per-bucket steps on a sorted copy of the table, for the inputs whose
// result the column-wise build below cannot promise to equal.
Ref build_rows(Table& tb, Pending& pending) {
  State& st = tb.st;
  std::vector<Py_ssize_t> positions(tb.order);
  if (positions.empty())
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(tb.rows); ++i) positions.push_back(i);
  Ref order = intp_array(st, positions);
  Ref iloc = qn::getattr(tb.df, st.str_iloc);
  Ref taken = qn::getitem(iloc.get(), order.get());
  PyObject* kw_drop_argv[] = {Py_True};
  Ref reset = qn::getattr(taken.get(), st.str_reset_index);
  Ref work = qn::call_kw(reset.get(), kw_drop_argv, 0, st.kw_drop);
  Ref columns = qn::getattr(work.get(), st.str_columns);
  const bool has_trds = has_column(columns.get(), st.col_num_trds);
  const bool has_value = has_column(columns.get(), st.col_value);
  Ref work_iloc = qn::getattr(work.get(), st.str_iloc);
  Ref rows = Ref::check(PyList_New(0));
  Ref minus_one = qn::py_int(-1);
  for (const Bucket& b : tb.emitted) {
    Ref lo = Ref::check(PyLong_FromSsize_t(b.i0)), hi = Ref::check(PyLong_FromSsize_t(b.i1));
    Ref slice = Ref::check(PySlice_New(lo.get(), hi.get(), nullptr));
    Ref chunk = qn::getitem(work_iloc.get(), slice.get());
    Ref chunk_iloc = qn::getattr(chunk.get(), st.str_iloc);
    Ref first = qn::getitem(chunk_iloc.get(), st.int_0);
    Ref last = qn::getitem(chunk_iloc.get(), minus_one.get());
    Ref row = qn::call(reinterpret_cast<PyObject*>(&PyDict_Type), first.get());
    qn::setitem(row.get(), tb.time_col, qn::getitem(tb.start ? first.get() : last.get(), tb.time_col).get());
    qn::setitem(row.get(), st.col_open, qn::getitem(first.get(), st.col_open).get());
    qn::setitem(row.get(), st.col_high, qn::call_method(qn::getitem(chunk.get(), st.col_high).get(), st.str_max).get());
    qn::setitem(row.get(), st.col_low, qn::call_method(qn::getitem(chunk.get(), st.col_low).get(), st.str_min).get());
    qn::setitem(row.get(), st.col_close, qn::getitem(last.get(), st.col_close).get());
    qn::setitem(row.get(), st.col_volume, qn::call_method(qn::getitem(chunk.get(), st.col_volume).get(), st.str_sum).get());
    for (auto [present, name] : {std::pair{has_trds, st.col_num_trds}, std::pair{has_value, st.col_value}}) {
      if (!present) continue;
      Ref filled = qn::call_method(qn::getitem(chunk.get(), name).get(), st.str_fillna, st.int_0);
      qn::setitem(row.get(), name, qn::call_method(filled.get(), st.str_sum).get());
    }
    if (PyList_Append(rows.get(), row.get()) < 0) qn::throw_error();
  }
  if (pending.set()) pending.reraise();
  Ref out = qn::call(st.DataFrame, rows.get());
  Ref converted = qn::call(st.to_datetime, qn::getitem(out.get(), tb.time_col).get());
  Ref kwargs = Ref::check(PyDict_New());
  qn::setitem(kwargs.get(), tb.time_col, converted.get());
  Ref assign = qn::getattr(out.get(), st.str_assign);
  Ref empty_args = Ref::check(PyTuple_New(0));
  out = Ref::check(PyObject_Call(assign.get(), empty_args.get(), kwargs.get()));
  Ref cols = Ref::check(PyList_New(0));
  if (PyList_Append(cols.get(), tb.time_col) < 0) qn::throw_error();
  Ref out_cols = Ref::check(PySequence_List(qn::getattr(out.get(), st.str_columns).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out_cols.get()); ++i) {
    PyObject* c = PyList_GET_ITEM(out_cols.get(), i);
    if (qn::compare(c, tb.time_col, Py_NE) && PyList_Append(cols.get(), c) < 0) qn::throw_error();
  }
  Ref selected = qn::getitem(out.get(), cols.get());
  Ref reset_out = qn::getattr(selected.get(), st.str_reset_index);
  return qn::call_kw(reset_out.get(), kw_drop_argv, 0, st.kw_drop);
}

enum class Role { Time, First, Last, Max, Min, Sum, FilledSum };


// max() / min() of a float run skipping NaN (NaN when all are); `greater`
// picks max.
template <bool greater>
double float_extreme(const double* a, size_t n) {
  size_t i = 0;
  while (i < n && std::isnan(a[i])) ++i;
  if (i == n) return NAN;
  double r = a[i];
  for (++i; i < n; ++i) {
    const double x = a[i];
    if (greater ? x > r : x < r) r = x;  // false for NaN
  }
  return r;
}

template <bool greater>
int64_t int_extreme(const int64_t* a, size_t n) {
  int64_t r = a[0];
  for (size_t i = 1; i < n; ++i) r = greater ? std::max(r, a[i]) : std::min(r, a[i]);
  return r;
}

int64_t int_sum(const int64_t* a, size_t n) {
  uint64_t acc = 0;  // numpy's int64 sum wraps
  for (size_t i = 0; i < n; ++i) acc += static_cast<uint64_t>(a[i]);
  return static_cast<int64_t>(acc);
}

// Reductions of one int64 or float64 column over the emitted buckets, in
// pandas' terms: max/min skip NaN (all-NaN gives NaN), sums count NaN as 0.
// A bucket of rows in time order in a contiguous column is read in place;
// any other is gathered first.
Ref reduce_column(Table& tb, PyObject* values, Role role) {
  State& st = tb.st;
  ArrayView in(values, false);
  const bool is_float = in.format() == 'd' && in.itemsize() == 8;
  const auto k = static_cast<Py_ssize_t>(tb.emitted.size());
  Ref out = np_empty(st, k, is_float ? st.np_float64 : st.np_int64);
  ArrayView w(out.get(), true);
  const bool direct = tb.order.empty();
  std::vector<double> fbuf;
  std::vector<int64_t> ibuf;
  for (Py_ssize_t b = 0; b < k; ++b) {
    const Bucket& bk = tb.emitted[static_cast<size_t>(b)];
    const auto n = static_cast<size_t>(bk.i1 - bk.i0);
    if (is_float) {
      const double* run = direct ? in.contiguous<double>(bk.i0) : nullptr;
      if (!run) {
        fbuf.resize(n);
        for (size_t i = 0; i < n; ++i) fbuf[i] = in.at<double>(tb.position(bk.i0 + static_cast<Py_ssize_t>(i)));
        run = fbuf.data();
      }
      double r;
      if (role == Role::Max) {
        r = float_extreme<true>(run, n);
      } else if (role == Role::Min) {
        r = float_extreme<false>(run, n);
      } else {
        size_t i = 0;
        while (i < n && !std::isnan(run[i])) ++i;
        if (i < n) {
          if (run != fbuf.data()) fbuf.assign(run, run + n);
          for (double& x : fbuf)
            if (std::isnan(x)) x = 0.0;
          run = fbuf.data();
        }
        r = numpy_sum(run, n);
      }
      w.ref<double>(b) = r;
    } else {
      const int64_t* run = direct ? in.contiguous<int64_t>(bk.i0) : nullptr;
      if (!run) {
        ibuf.resize(n);
        for (size_t i = 0; i < n; ++i) ibuf[i] = in.at<int64_t>(tb.position(bk.i0 + static_cast<Py_ssize_t>(i)));
        run = ibuf.data();
      }
      w.ref<int64_t>(b) = role == Role::Max   ? int_extreme<true>(run, n)
                          : role == Role::Min ? int_extreme<false>(run, n)
                                              : int_sum(run, n);
    }
  }
  return out;
}

bool numpy_dtype_is(qn::Handle dtype, qn::Handle wanted) {
  return dtype == wanted || (Py_TYPE(dtype) == Py_TYPE(wanted) && qn::equal(dtype, wanted));
}

// The first-row (or last-row) values of one column, as the output column the
// row-by-row build would infer from them; a NULL Ref when this build cannot
// promise that (the caller then builds row by row). A row of mixed columns
// keeps each value's own type, so the inferred dtype is the column's own
// when the one-row probe says so and the values cannot change it (a column
// of only missing values would).
Ref pass_through(Table& tb, PyObject* series, PyObject* probe_value, PyObject* probe_dtype, const Ref& positions,
                 bool to_time) {
  State& st = tb.st;
  Ref dtype = qn::getattr(series, st.str_dtype);
  const bool same = qn::equal(dtype.get(), probe_dtype);
  Ref kind_obj = qn::getattr_opt(dtype.get(), st.str_kind);
  const int numpy_dtype = PyObject_IsInstance(dtype.get(), st.np_dtype);
  if (numpy_dtype < 0) qn::throw_error();
  char kind = 0;
  if (kind_obj && PyUnicode_Check(kind_obj.get()) && PyUnicode_GET_LENGTH(kind_obj.get()) == 1)
    kind = static_cast<char>(PyUnicode_READ_CHAR(kind_obj.get(), 0));
  Ref values;
  if (numpy_dtype && kind == 'O') {
    // Objects: only runs of exact str, whose inferred dtype (object, or the
    // str dtype where pandas infers it) the probe shows when its own value
    // is a str too.
    if (probe_value && !PyUnicode_CheckExact(probe_value)) return Ref();
    Ref arr = qn::call_method(series, st.str_to_numpy);
    values = qn::getitem(arr, positions);  // fancy indexing: a contiguous copy
    {
      ArrayView v(values.get(), false);
      if (v.format() != 'O' || v.itemsize() != static_cast<Py_ssize_t>(sizeof(PyObject*))) return Ref();
      for (Py_ssize_t i = 0; i < v.size(); ++i)
        if (!PyUnicode_CheckExact(v.at<PyObject*>(i))) return Ref();
    }
    if (!numpy_dtype_is(probe_dtype, st.np_object)) {
      Ref array_fn = qn::getattr(st.pd, st.str_array);
      PyObject* argv[] = {values.get(), probe_dtype};
      values = qn::call_kw(array_fn.get(), argv, 1, st.kw_dtype);
    }
  } else {
    if (!same) return Ref();
    if (numpy_dtype && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c')) {
      if (to_time) return Ref();
      Ref arr = qn::call_method(series, st.str_to_numpy);
      return qn::getitem(arr, positions);
    }
    const bool datetimelike = kind == 'M' || kind == 'm';
    const int text = datetimelike ? 0 : PyObject_IsInstance(dtype.get(), st.StringDtype);
    if (text < 0) qn::throw_error();
    if (!datetimelike && !text) return Ref();
    if (to_time && kind == 'm') return Ref();
    Ref arr = qn::getattr(series, st.str_array);
    values = qn::call_method(arr.get(), st.str_take, positions.get());
    if (datetimelike) {
      // A column of only missing times is inferred otherwise.
      Ref na = qn::call_method(values.get(), st.str_isna);
      if (qn::truthy(qn::call_method(na.get(), st.str_all).get())) return Ref();
      return values;
    } else {
      // Text: a str first value rules out a column of only missing values;
      // anything else is left to the row-by-row build.
      Ref head = Ref::check(PySequence_GetItem(values.get(), 0));
      if (!PyUnicode_CheckExact(head.get())) return Ref();
    }
  }
  if (!to_time) return values;
  Ref converted = qn::call(st.to_datetime, values.get());
  return qn::getattr(converted.get(), st.str_array);
}

// What the row-by-row build infers for a column of exact str values.
Ref text_dtype(State& st) {
  Ref probe = qn::new_list(1);
  qn::list_put(probe, 0, qn::str("x"));
  Ref series = qn::call(qn::getattr(st.pd, st.str_Series), probe);
  return qn::getattr(series, st.str_dtype);
}

// What the row-by-row build infers for a time column of `dtype`: its rows
// hold Timestamps, which pandas 3 stores in their own unit and pandas 2 in
// nanoseconds whatever their unit.
Ref row_time_dtype(State& st, PyObject* dtype) {
  Ref zero = qn::call_method(st.np, st.str_zeros, qn::py_int(1), dtype);
  Ref stamp = qn::call(st.Timestamp, Ref::check(PySequence_GetItem(zero.get(), 0)));
  Ref probe = qn::new_list(1);
  qn::list_put(probe, 0, std::move(stamp));
  return qn::getattr(qn::call(qn::getattr(st.pd, st.str_Series), probe), st.str_dtype);
}

// The output dtypes of the row-by-row build, foreseen without building a
// row; NULL when the column dtypes leave any doubt. A row of a table that
// holds a text or time column is an object Series, so each value keeps its
// own type: float64 and int64 values infer their own dtype, exact str
// values (checked when gathered) the text dtype, and the naive time column
// what its Timestamps infer. Anything else (all-number tables, whose rows are upcast;
// other dtypes) is learnt from a one-row probe.
Ref foreseen_dtypes(Table& tb, const std::vector<Ref>& series, const std::vector<Role>& roles) {
  State& st = tb.st;
  Ref out = qn::new_list(static_cast<Py_ssize_t>(series.size()));
  Ref text;
  bool object_row = false;
  for (size_t c = 0; c < series.size(); ++c) {
    Ref dtype = qn::getattr(series[c], st.str_dtype);
    const int numpy_dtype = PyObject_IsInstance(dtype.get(), st.np_dtype);
    if (numpy_dtype < 0) qn::throw_error();
    Ref guess;
    if (numpy_dtype_is(dtype, st.np_float64) || numpy_dtype_is(dtype, st.np_int64)) {
      guess = std::move(dtype);
    } else {
      Ref kind = numpy_dtype ? qn::getattr(dtype, st.str_kind) : Ref();
      const bool naive_time = kind && PyUnicode_CompareWithASCIIString(kind.get(), "M") == 0;
      const bool objects = kind && PyUnicode_CompareWithASCIIString(kind.get(), "O") == 0;
      if (naive_time && roles[c] == Role::Time) {
        guess = row_time_dtype(st, dtype.get());
      } else {
        if (!text) text = text_dtype(st);
        if (!objects && !qn::equal(dtype, text)) return Ref();
        guess = text.dup();
      }
      object_row = true;
    }
    qn::list_put(out, static_cast<Py_ssize_t>(c), std::move(guess));
  }
  return object_row ? std::move(out) : Ref();
}

// Column-wise build: one gather per column for first/last-row values, the
// reductions computed here, one DataFrame at the end. NULL when an input
// needs the row-by-row build.
Ref build_columns(Table& tb) {
  State& st = tb.st;
  Ref columns = Ref::check(PySequence_List(qn::getattr(tb.df, st.str_columns).get()));
  if (!qn::truthy(qn::getattr(qn::getattr(tb.df, st.str_columns).get(), st.str_is_unique).get())) return Ref();
  PyObject* special[] = {st.col_open, st.col_high, st.col_low, st.col_close, st.col_volume, st.col_num_trds,
                         st.col_value};
  for (PyObject* s : special)
    if (qn::equal(tb.time_col, s)) return Ref();
  if (!st.numpy_sum_known) return Ref();

  std::vector<Py_ssize_t> first_rows, last_rows;
  for (const Bucket& b : tb.emitted) {
    first_rows.push_back(tb.position(b.i0));
    last_rows.push_back(tb.position(b.i1 - 1));
  }
  Ref first_pos = intp_array(st, first_rows), last_pos = intp_array(st, last_rows);

  // Columns whose dtype rules this build out go first, the costly time
  // conversion last, so a refusal comes before most of the work.
  const Py_ssize_t ncols = PyList_GET_SIZE(columns.get());
  std::vector<Role> roles(static_cast<size_t>(ncols));
  std::vector<Ref> series(static_cast<size_t>(ncols)), values(static_cast<size_t>(ncols));
  for (Py_ssize_t c = 0; c < ncols; ++c) {
    PyObject* label = PyList_GET_ITEM(columns.get(), c);
    Role role = Role::First;
    if (qn::equal(label, tb.time_col))
      role = Role::Time;
    else if (qn::equal(label, st.col_close))
      role = Role::Last;
    else if (qn::equal(label, st.col_high))
      role = Role::Max;
    else if (qn::equal(label, st.col_low))
      role = Role::Min;
    else if (qn::equal(label, st.col_volume))
      role = Role::Sum;
    else if (qn::equal(label, st.col_num_trds) || qn::equal(label, st.col_value))
      role = Role::FilledSum;
    roles[static_cast<size_t>(c)] = role;
    series[static_cast<size_t>(c)] = qn::getitem(tb.df, label);
    if (role == Role::Max || role == Role::Min || role == Role::Sum || role == Role::FilledSum) {
      Ref dtype = qn::getattr(series[static_cast<size_t>(c)].get(), st.str_dtype);
      if (!numpy_dtype_is(dtype.get(), st.np_float64) && !numpy_dtype_is(dtype.get(), st.np_int64)) return Ref();
    }
  }
  if (std::count(roles.begin(), roles.end(), Role::Time) != 1) return Ref();

  // The dtypes the row-by-row build would infer for each column, foreseen
  // from the column dtypes when they allow it, else learnt from one row.
  Ref probe_dict;
  Ref probe_dtypes = foreseen_dtypes(tb, series, roles);
  if (!probe_dtypes) {
    Ref iloc = qn::getattr(tb.df, st.str_iloc);
    Ref probe_row = qn::getitem(iloc, Ref::check(PyLong_FromSsize_t(first_rows[0])));
    probe_dict = qn::call(reinterpret_cast<PyObject*>(&PyDict_Type), probe_row);
    Ref probe_list = qn::new_list(1);
    qn::list_put(probe_list, 0, probe_dict.dup());
    Ref probe = qn::call(st.DataFrame, probe_list);
    probe_dtypes = Ref::check(PySequence_List(qn::getattr(probe, st.str_dtypes).get()));
    if (PyList_GET_SIZE(probe_dtypes.get()) != ncols) return Ref();
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (Py_ssize_t c = 0; c < ncols; ++c) {
      const Role role = roles[static_cast<size_t>(c)];
      if (role != Role::First && role != Role::Last && role != Role::Time) continue;
      if ((role == Role::Time) != (pass == 1)) continue;
      PyObject* label = PyList_GET_ITEM(columns.get(), c);
      const Ref& pos = role == Role::Last ? last_pos : role == Role::Time && !tb.start ? last_pos : first_pos;
      PyObject* probe_value = nullptr;  // borrowed
      if (probe_dict) {
        probe_value = qn::dict_get(probe_dict, label);
        if (!probe_value) return Ref();
      }
      values[static_cast<size_t>(c)] = pass_through(tb, series[static_cast<size_t>(c)].get(), probe_value,
                                                    PyList_GET_ITEM(probe_dtypes.get(), c), pos, role == Role::Time);
      if (!values[static_cast<size_t>(c)]) return Ref();
    }
  }
  Ref result = Ref::check(PyDict_New());
  for (Py_ssize_t c = 0; c < ncols; ++c)
    if (roles[static_cast<size_t>(c)] == Role::Time) qn::setitem(result, tb.time_col, values[static_cast<size_t>(c)]);
  for (Py_ssize_t c = 0; c < ncols; ++c) {
    const Role role = roles[static_cast<size_t>(c)];
    if (role == Role::Time) continue;
    Ref& v = values[static_cast<size_t>(c)];
    if (!v) {
      Ref arr = qn::call_method(series[static_cast<size_t>(c)].get(), st.str_to_numpy);
      v = reduce_column(tb, arr.get(), role);
    }
    qn::setitem(result.get(), PyList_GET_ITEM(columns.get(), c), v.get());
  }
  return qn::call(st.DataFrame, result.get());
}

}  // namespace

// True when numpy's own sum agrees with numpy_sum on sample runs (below and
// above the 8 and 128 value steps of its blocking); otherwise the tables are
// built row by row, with pandas doing the sums.
bool probe_numpy_sum(State& st) {
  for (int trial = 0; trial < 6; ++trial) {
    const size_t n = 9 + static_cast<size_t>(trial) * 47;
    std::vector<double> v(n);
    uint64_t x = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(trial + 1);
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const double mant = static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
      v[i] = std::ldexp(mant, static_cast<int>(x % 40) - 10);
    }
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) qn::list_put(list, static_cast<Py_ssize_t>(i), qn::py_float(v[i]));
    Ref arr_np = qn::call_method(st.np, st.str_asarray, list.get());
    Ref s = qn::call_method(arr_np.get(), st.str_sum);
    const double got = PyFloat_AsDouble(s.get());
    if (got == -1.0 && PyErr_Occurred()) qn::throw_error();
    if (got != numpy_sum(v.data(), n)) return false;
  }
  return true;
}

Ref aggregate_1min_ohlcv_df(State& st, qn::Obj df, qn::Int n_min, qn::Obj require_full, qn::Str bar_convention,
                            double max_gap_minutes, qn::Str time_col) {
  const Nmin n = nmin_of(std::move(n_min));
  const double gap_minutes = max_gap_minutes;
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

  Ref max_gap = timedelta_minutes(st, gap_minutes);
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
  // The first bucket's row reads open, high, low, close and volume, in that
  // order: a missing one fails there whichever build runs.
  Ref columns = qn::getattr(df, st.str_columns);
  for (PyObject* name : {st.col_open, st.col_high, st.col_low, st.col_close, st.col_volume})
    if (!has_column(columns.get(), name)) qn::raise_obj(PyExc_KeyError, name);
  if (!pending.set()) {
    Ref out = build_columns(tb);
    if (out) return out;
  }
  return build_rows(tb, pending);
}

}  // namespace rollup
