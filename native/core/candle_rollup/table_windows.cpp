// Grouping the sorted rows of a table into buckets: a bucket ends where the
// clock window changes or the gap to the previous row is above the limit.
#include "table.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace rollup {

namespace {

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

}  // namespace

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

}  // namespace rollup
