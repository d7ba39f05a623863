// Python-exact in-order sums and max() / min().
#include "pyseq.hpp"
#include "pyapi.hpp"

#include <climits>

namespace qn {

namespace {

// The value of an exact int (or bool) as a long long; false when it does
// not fit.
inline bool small_int(PyObject* v, long long& out) {
  auto* lv = reinterpret_cast<PyLongObject*>(v);
  if (PyUnstable_Long_IsCompact(lv)) {
    out = static_cast<long long>(PyUnstable_Long_CompactValue(lv));
    return true;
  }
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (out == -1 && PyErr_Occurred()) throw_error();
  return overflow == 0;
}

inline bool plain_int(PyObject* v) { return PyLong_CheckExact(v) || PyBool_Check(v); }

}  // namespace

void InOrderSum::add(PyObject* v) {
  long long b = 0;
  switch (mode_) {
    case Int:
      // int + int stays an int; int + float is float(int) + float, and
      // float() of a long long is the correctly rounded double.
      if (plain_int(v) && small_int(v, b) &&
          !((b > 0 && i_ > LLONG_MAX - b) || (b < 0 && i_ < LLONG_MIN - b))) {
        i_ += b;
        return;
      }
      if (PyFloat_CheckExact(v)) {
        f_ = static_cast<double>(i_) + PyFloat_AS_DOUBLE(v);
        mode_ = Float;
        return;
      }
      obj_ = Ref::check(PyLong_FromLongLong(i_));
      break;
    case Float:
      if (PyFloat_CheckExact(v)) {
        f_ += PyFloat_AS_DOUBLE(v);
        return;
      }
      // Ints beyond 2**63 convert (or overflow) inside the protocol.
      if (plain_int(v) && small_int(v, b)) {
        f_ += static_cast<double>(b);
        return;
      }
      obj_ = Ref::check(PyFloat_FromDouble(f_));
      break;
    case Obj:
      break;
  }
  mode_ = Obj;
  obj_ = Ref::check(PyNumber_Add(obj_.get(), v));
}

Ref InOrderSum::result() const {
  switch (mode_) {
    case Int:
      return Ref::check(PyLong_FromLongLong(i_));
    case Float:
      return Ref::check(PyFloat_FromDouble(f_));
    case Obj:
      break;
  }
  return obj_.dup();
}

bool Extreme::better(PyObject* a, PyObject* b) const {
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return op_ == Py_GT ? x > y : x < y;
  }
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    auto* la = reinterpret_cast<PyLongObject*>(a);
    auto* lb = reinterpret_cast<PyLongObject*>(b);
    if (PyUnstable_Long_IsCompact(la) && PyUnstable_Long_IsCompact(lb)) {
      const Py_ssize_t x = PyUnstable_Long_CompactValue(la), y = PyUnstable_Long_CompactValue(lb);
      return op_ == Py_GT ? x > y : x < y;
    }
  }
  return compare(a, b, op_);
}

void Extreme::add(PyObject* v) {
  if (!best_ || better(v, best_)) {
    best_ = v;
    held_ = Ref();
  }
}

void Extreme::add(Ref v) {
  if (!best_ || better(v.get(), best_)) {
    best_ = v.get();
    held_ = std::move(v);
  }
}

}  // namespace qn
