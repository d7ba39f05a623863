// Python-exact reductions over a run of values: a sum added in order, as
// `total = 0; for x in xs: total = total + x` adds it, and max() / min().
// Exact ints and floats are handled in registers; every other value goes
// through the number protocol and rich comparison, so the result (its value
// and its type) is what the interpreter gives.
#pragma once

#include "ref.hpp"

namespace qn {

/// A sum started from the int 0, each value added with the values' own `+`
/// in the order given. Unlike the built-in sum() of 3.12 floats are not
/// compensated: 1e16 followed by four 1.0 stays 1e16. Ints of any size stay
/// exact.
class InOrderSum {
 public:
  void add(PyObject* v);
  /// The total as a new reference.
  Ref result() const;

 private:
  enum Mode { Int, Float, Obj } mode_ = Int;
  long long i_ = 0;
  double f_ = 0.0;
  Ref obj_;
};

/// max() (op Py_GT) or min() (op Py_LT) of values added one by one: a
/// later value replaces the kept one only when `value op kept` holds, so the
/// first of equal values wins, as the built-ins do.
class Extreme {
 public:
  explicit Extreme(int op) noexcept : op_(op) {}
  /// A value the caller keeps alive until result() (borrowed).
  void add(PyObject* v);
  /// A value this object keeps alive itself.
  void add(Ref v);
  bool empty() const noexcept { return best_ == nullptr; }
  /// The kept value as a new reference (NULL when nothing was added).
  Ref result() const { return Ref::borrow(best_); }

 private:
  bool better(PyObject* a, PyObject* b) const;
  int op_;
  PyObject* best_ = nullptr;  // borrowed, or owned by held_
  Ref held_;
};

}  // namespace qn
