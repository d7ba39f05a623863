// The table aggregation's parts: reading the input (table.cpp), grouping
// rows into clock windows (table_windows.cpp), the numeric reductions
// (table_reduce.cpp) and building the output frame (table_build.cpp).
#pragma once

#include "rollup.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace rollup {

// ---- numpy buffers ----------------------------------------------------------------

// A view of a one-dimensional numpy array through the buffer protocol.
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

// The int64 values of a one-dimensional array: read in place when they are
// contiguous, else copied.
class I8 {
 public:
  I8() = default;
  I8(const I8&) = delete;
  I8& operator=(const I8&) = delete;
  void read(Ref array);
  const int64_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Ref array_;
  std::optional<ArrayView> view_;
  std::vector<int64_t> copy_;
  const int64_t* data_ = nullptr;
  size_t size_ = 0;
};

Ref np_empty(State& st, Py_ssize_t n, PyObject* dtype);
Ref intp_array(State& st, const std::vector<Py_ssize_t>& v);

// Other objects (a dtype's name, say) compare equal to a numpy dtype too.
inline bool numpy_dtype_is(qn::Handle dtype, qn::Handle wanted) {
  return dtype == wanted || (Py_TYPE(dtype) == Py_TYPE(wanted) && qn::equal(dtype, wanted));
}

// ---- the time column and its buckets ---------------------------------------------------

constexpr int64_t kNaT = INT64_MIN;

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

struct Bucket {
  Py_ssize_t i0, i1;  // rows [i0, i1) of the sorted table
};

// The bucket boundaries of the sorted rows: on wall-clock integers when `t`
// is native, else through the rows' own objects.
void native_buckets(const Times& t, const std::vector<Py_ssize_t>& order, const Nmin& n, int64_t gap_limit,
                    std::vector<Bucket>& out);
void python_buckets(State& st, PyObject* sorted_times, const Nmin& n, PyObject* max_gap, std::vector<Bucket>& out,
                    Pending& pending);

// ---- the output ----------------------------------------------------------------------

// One aggregation: its input, the sort and the buckets kept for output.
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

// What each input column becomes in an output row.
enum class Role { Time, First, Last, Max, Min, Sum, FilledSum };

Ref reduce_column(Table& tb, PyObject* values, Role role);

// The column-wise build, which is cheaper; a NULL Ref when it cannot promise
// the frame of build_rows, which then runs.
Ref build_columns(Table& tb);
Ref build_rows(Table& tb, Pending& pending);

}  // namespace rollup
