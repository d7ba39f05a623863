// The numeric side of the column-wise table build: numpy arrays made and
// filled here, and the max, min and sum of each bucket computed the way
// numpy computes them, so the column-wise result equals pandas' own.
#include "table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace rollup {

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

namespace {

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

}  // namespace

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

}  // namespace rollup
