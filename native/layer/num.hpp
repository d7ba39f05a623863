// Python arithmetic on unboxed numbers. The fee models must give exactly
// what the interpreter's own `*`, `+`, `>`, round() and math.ceil() give,
// including which results are int and which float; `Num` computes floats and
// small ints in registers and hands anything else (huge ints, Decimal, numpy
// scalars, objects with their own operators) to the number protocol.
#pragma once

#include "ref.hpp"

#include <climits>

namespace qn {

class Num {
 public:
  Num() noexcept : kind_(Int), i_(0) {}
  static Num of_float(double d) noexcept {
    Num n;
    n.kind_ = Float;
    n.d_ = d;
    return n;
  }
  static Num of_int(long long v) noexcept {
    Num n;
    n.kind_ = Int;
    n.i_ = v;
    return n;
  }
  /// Reads a Python number (borrowed); keeps a reference when it must.
  static Num of(PyObject* o) {
    if (PyFloat_CheckExact(o)) return of_float(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o)))
      return of_int(static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o))));
    return of_other(o);
  }

  Num(const Num& o) : kind_(o.kind_), d_(o.d_), i_(o.i_), obj_(o.obj_.dup()) {}
  Num& operator=(const Num& o) {
    if (this != &o) {
      kind_ = o.kind_;
      d_ = o.d_;
      i_ = o.i_;
      obj_ = o.obj_.dup();
    }
    return *this;
  }
  Num(Num&&) noexcept = default;
  Num& operator=(Num&&) = default;

  /// A new reference to the value as a Python object.
  Ref py() const;

  // Floats and sums of ints, the fee models' usual cases, are computed
  // inline; the rest (int products, overflow, objects) goes out of line.
  friend Num operator*(const Num& a, const Num& b) {
    if (a.kind_ == Float && b.kind_ == Float) return of_float(a.d_ * b.d_);
    if (a.kind_ == Float && b.kind_ == Int) return of_float(a.d_ * static_cast<double>(b.i_));
    if (a.kind_ == Int && b.kind_ == Float) return of_float(static_cast<double>(a.i_) * b.d_);
    return multiply(a, b);
  }
  friend Num operator+(const Num& a, const Num& b) {
    if (a.kind_ == Float && b.kind_ == Float) return of_float(a.d_ + b.d_);
    if (a.kind_ == Float && b.kind_ == Int) return of_float(a.d_ + static_cast<double>(b.i_));
    if (a.kind_ == Int && b.kind_ == Float) return of_float(static_cast<double>(a.i_) + b.d_);
    if (a.kind_ == Int && b.kind_ == Int &&
        !((b.i_ > 0 && a.i_ > LLONG_MAX - b.i_) || (b.i_ < 0 && a.i_ < LLONG_MIN - b.i_)))
      return of_int(a.i_ + b.i_);
    return add(a, b);
  }
  friend Num operator-(const Num& a, const Num& b);
  /// Python's true division (int / int gives a float).
  friend Num operator/(const Num& a, const Num& b);
  Num& operator+=(const Num& b) { return *this = *this + b; }
  /// Python's `a > b`.
  friend bool greater(const Num& a, const Num& b);

  /// round(x, ndigits) of the interpreter (ties to even, ints unchanged).
  Num round(int ndigits) const;
  /// math.ceil(x): an int.
  Num ceil() const;
  /// int(x).
  Num trunc() const;
  /// float(x).
  Num to_float() const;

 private:
  enum Kind { Int, Float, Obj };
  static Num of_other(PyObject* o);
  static Num multiply(const Num& a, const Num& b);
  static Num add(const Num& a, const Num& b);
  static Num of_obj(Ref o) noexcept {
    Num n;
    n.kind_ = Obj;
    n.obj_ = std::move(o);
    return n;
  }
  Kind kind_;
  double d_ = 0.0;
  long long i_ = 0;
  Ref obj_;
};

/// The larger of two values as the fee schedules write it: `b` when b > a,
/// otherwise `a` (so on equality the first operand, with its type).
inline Num max_of(const Num& a, const Num& b) { return greater(b, a) ? b : a; }

}  // namespace qn
