// Python arithmetic on unboxed numbers. The fee models must give exactly
// what the interpreter's own `*`, `+`, `>`, round() and math.ceil() give,
// including which results are int and which float; `Num` computes floats and
// small ints in registers and hands anything else (huge ints, Decimal, numpy
// scalars, objects with their own operators) to the number protocol.
#pragma once

#include "ref.hpp"

#include <climits>
#include <utility>

namespace qn {

class Num {
 public:
  Num() noexcept : kind_(Int) { v_.i = 0; }
  static Num of_float(double d) noexcept {
    Num n;
    n.kind_ = Float;
    n.v_.d = d;
    return n;
  }
  static Num of_int(long long v) noexcept {
    Num n;
    n.v_.i = v;
    return n;
  }
  /// Reads a Python number (borrowed); keeps a reference when it must.
  static Num of(PyObject* o) {
    if (PyFloat_CheckExact(o)) return of_float(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o)))
      return of_int(static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o))));
    return of_other(o);
  }

  // One word of payload: the double, the int or the owned object, so the
  // common values copy as two words and need no release.
  Num(const Num& o) noexcept : kind_(o.kind_), v_(o.v_) {
    if (kind_ == Obj) Py_INCREF(v_.o);
  }
  Num(Num&& o) noexcept : kind_(o.kind_), v_(o.v_) {
    o.kind_ = Int;  // the int 0
    o.v_.i = 0;
  }
  Num& operator=(const Num& o) {
    Num copy(o);
    swap(copy);
    return *this;
  }
  Num& operator=(Num&& o) {
    Num taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~Num() noexcept(false) {
    if (kind_ == Obj) detail::release_ref(v_.o);
  }

  /// A new reference to the value as a Python object.
  Ref py() const;

  // Floats and sums of ints, the fee models' usual cases, are computed
  // inline; the rest (int products, overflow, objects) goes out of line.
  friend Num operator*(const Num& a, const Num& b) {
    if (a.kind_ == Float && b.kind_ == Float) return of_float(a.v_.d * b.v_.d);
    if (a.kind_ == Float && b.kind_ == Int) return of_float(a.v_.d * static_cast<double>(b.v_.i));
    if (a.kind_ == Int && b.kind_ == Float) return of_float(static_cast<double>(a.v_.i) * b.v_.d);
    return multiply(a, b);
  }
  friend Num operator+(const Num& a, const Num& b) {
    if (a.kind_ == Float && b.kind_ == Float) return of_float(a.v_.d + b.v_.d);
    if (a.kind_ == Float && b.kind_ == Int) return of_float(a.v_.d + static_cast<double>(b.v_.i));
    if (a.kind_ == Int && b.kind_ == Float) return of_float(static_cast<double>(a.v_.i) + b.v_.d);
    if (a.kind_ == Int && b.kind_ == Int && !add_overflows(a.v_.i, b.v_.i)) return of_int(a.v_.i + b.v_.i);
    return add(a, b);
  }
  friend Num operator-(const Num& a, const Num& b);
  /// Python's true division (int / int gives a float).
  friend Num operator/(const Num& a, const Num& b);
  Num& operator+=(const Num& b) {
    if (kind_ == Float && b.kind_ == Float) {
      v_.d += b.v_.d;
      return *this;
    }
    if (kind_ == Int && b.kind_ == Int && !add_overflows(v_.i, b.v_.i)) {
      v_.i += b.v_.i;
      return *this;
    }
    if (kind_ == Int && b.kind_ == Float) {  // a sum that starts from the int 0
      kind_ = Float;
      v_.d = static_cast<double>(v_.i) + b.v_.d;
      return *this;
    }
    return add_to(b);
  }
  /// Python's `a > b`.
  friend bool greater(const Num& a, const Num& b) {
    if (a.kind_ == Float && b.kind_ == Float) return a.v_.d > b.v_.d;
    if (a.kind_ == Int && b.kind_ == Int) return a.v_.i > b.v_.i;
    return greater_mixed(a, b);
  }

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
  static bool add_overflows(long long a, long long b) noexcept {
    return (b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b);
  }
  static Num of_other(PyObject* o);
  static Num multiply(const Num& a, const Num& b);
  static Num add(const Num& a, const Num& b);
  static bool greater_mixed(const Num& a, const Num& b);
  Num& add_to(const Num& b);
  static Num of_obj(Ref o) noexcept {
    Num n;
    n.kind_ = Obj;
    n.v_.o = o.release();
    return n;
  }
  void swap(Num& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(v_, o.v_);
  }

  Kind kind_;
  union Payload {
    double d;
    long long i;
    PyObject* o;
  };
  Payload v_;
};

/// The larger of two values as the fee schedules write it: `b` when b > a,
/// otherwise `a` (so on equality the first operand, with its type).
inline Num max_of(const Num& a, const Num& b) { return greater(b, a) ? b : a; }

}  // namespace qn
