// Unboxed Python arithmetic with a fallback to the number protocol.
#include "num.hpp"
#include "pyapi.hpp"

#include <climits>
#include <cmath>

namespace qn {

namespace {

constexpr long long kExactInDouble = 1LL << 53;  // ints up to this convert exactly
constexpr long long kSmallFactor = 1LL << 31;    // products of two such never overflow

bool fits_double(long long v) { return v >= -kExactInDouble && v <= kExactInDouble; }

Ref binop(PyObject* (*op)(PyObject*, PyObject*), const Num& a, const Num& b) {
  Ref x = a.py(), y = b.py();
  return Ref::check(op(x.get(), y.get()));
}

}  // namespace

Num Num::of_other(PyObject* o) {
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (!overflow) return of_int(v);
  }
  return of_obj(Ref::borrow(o));
}

Ref Num::py() const {
  switch (kind_) {
    case Float:
      return Ref::check(PyFloat_FromDouble(v_.d));
    case Int:
      return Ref::check(PyLong_FromLongLong(v_.i));
    default:
      return Ref::borrow(v_.o);
  }
}

Num Num::multiply(const Num& a, const Num& b) {
  using K = Num::Kind;
  if (a.kind_ == K::Int && b.kind_ == K::Int && a.v_.i > -kSmallFactor && a.v_.i < kSmallFactor &&
      b.v_.i > -kSmallFactor && b.v_.i < kSmallFactor)
    return Num::of_int(a.v_.i * b.v_.i);
  return Num::of(binop(PyNumber_Multiply, a, b).get());
}

Num Num::add(const Num& a, const Num& b) {
  return Num::of(binop(PyNumber_Add, a, b).get());
}

Num& Num::add_to(const Num& b) { return *this = *this + b; }

Num operator-(const Num& a, const Num& b) {
  using K = Num::Kind;
  if (a.kind_ == K::Float && b.kind_ == K::Float) return Num::of_float(a.v_.d - b.v_.d);
  if (a.kind_ == K::Float && b.kind_ == K::Int) return Num::of_float(a.v_.d - static_cast<double>(b.v_.i));
  if (a.kind_ == K::Int && b.kind_ == K::Float) return Num::of_float(static_cast<double>(a.v_.i) - b.v_.d);
  if (a.kind_ == K::Int && b.kind_ == K::Int &&
      !((b.v_.i < 0 && a.v_.i > LLONG_MAX + b.v_.i) || (b.v_.i > 0 && a.v_.i < LLONG_MIN + b.v_.i)))
    return Num::of_int(a.v_.i - b.v_.i);
  return Num::of(binop(PyNumber_Subtract, a, b).get());
}

Num operator/(const Num& a, const Num& b) {
  using K = Num::Kind;
  // Division by zero raises ZeroDivisionError through the protocol.
  bool zero = (b.kind_ == K::Float && b.v_.d == 0.0) || (b.kind_ == K::Int && b.v_.i == 0);
  if (!zero) {
    if (a.kind_ == K::Float && b.kind_ == K::Float) return Num::of_float(a.v_.d / b.v_.d);
    if (a.kind_ == K::Float && b.kind_ == K::Int && fits_double(b.v_.i))
      return Num::of_float(a.v_.d / static_cast<double>(b.v_.i));
    if (a.kind_ == K::Int && b.kind_ == K::Float && fits_double(a.v_.i))
      return Num::of_float(static_cast<double>(a.v_.i) / b.v_.d);
    // Both exact in a double: IEEE division is the correctly rounded quotient.
    if (a.kind_ == K::Int && b.kind_ == K::Int && fits_double(a.v_.i) && fits_double(b.v_.i))
      return Num::of_float(static_cast<double>(a.v_.i) / static_cast<double>(b.v_.i));
  }
  return Num::of(binop(PyNumber_TrueDivide, a, b).get());
}

bool Num::greater_mixed(const Num& a, const Num& b) {
  using K = Num::Kind;
  // Mixed int/float compares exactly in Python; within 2**53 so does a double.
  if (a.kind_ == K::Float && b.kind_ == K::Int && fits_double(b.v_.i)) return a.v_.d > static_cast<double>(b.v_.i);
  if (a.kind_ == K::Int && b.kind_ == K::Float && fits_double(a.v_.i)) return static_cast<double>(a.v_.i) > b.v_.d;
  Ref x = a.py(), y = b.py();
  return compare(x, y, Py_GT);
}

Num Num::round(int ndigits) const {
  if (kind_ == Int) return *this;  // round(int, n >= 0) is the int itself
  if (kind_ == Float) {
    if (ndigits >= 0 && ndigits <= 15) {
      // Away from a tie the scaled value rounds to the same integer as the
      // exact decimal value of x, and k / 10**n (both exact) is then the
      // correctly rounded double that float.__round__ produces.
      static const double pow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      const double scale = pow10[ndigits];
      const double y = v_.d * scale;
      if (std::fabs(y) < 4.0e15) {
        const double k = std::round(y);
        const double distance_to_tie = std::fabs(std::fabs(y - std::trunc(y)) - 0.5);
        // y carries at most half an ulp of error from the product; demand a
        // margin far above that before trusting it.
        if (distance_to_tie > 1e-6 + std::fabs(y) * 1e-15) return of_float(k / scale);
      }
    }
    // float.__round__: the correctly rounded decimal text, read back.
    char* text = PyOS_double_to_string(v_.d, 'f', ndigits, 0, nullptr);
    if (!text) throw_error();
    double r = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    if (r == -1.0 && PyErr_Occurred()) throw_error();
    return of_float(r);
  }
  Ref n = Ref::check(PyLong_FromLong(ndigits));
  PyObject* argv[] = {v_.o, n.get()};
  return of(Ref::check(PyObject_VectorcallMethod(detail::shared.dunder_round, argv, 2, nullptr)).get());
}

Num Num::ceil() const {
  if (kind_ == Int) return *this;
  if (kind_ == Float) {
    double c = std::ceil(v_.d);
    if (std::isfinite(c) && c > -9.0e18 && c < 9.0e18) return of_int(static_cast<long long>(c));
    return of(Ref::check(PyLong_FromDouble(c)).get());  // raises for inf / nan as math.ceil
  }
  if (!detail::shared.math_ceil) detail::shared.math_ceil = import_from("math", "ceil").release();
  PyObject* argv[] = {v_.o};
  return of(Ref::check(PyObject_Vectorcall(detail::shared.math_ceil, argv, 1, nullptr)).get());
}

Num Num::trunc() const {
  if (kind_ == Int) return *this;
  if (kind_ == Float) {
    double t = std::trunc(v_.d);
    if (std::isfinite(t) && t > -9.0e18 && t < 9.0e18) return of_int(static_cast<long long>(t));
    return of(Ref::check(PyLong_FromDouble(t)).get());
  }
  return of(Ref::check(PyNumber_Long(v_.o)).get());
}

Num Num::to_float() const {
  if (kind_ == Float) return *this;
  if (kind_ == Int) return of_float(static_cast<double>(v_.i));
  return of(Ref::check(PyNumber_Float(v_.o)).get());
}

}  // namespace qn
