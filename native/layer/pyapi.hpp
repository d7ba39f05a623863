// Calls into Python, attribute and dict access, text helpers, printing and
// releasing the GIL.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace qn {

// ---- objects and calls ----------------------------------------------------

/// An interned str; throws on failure.
Ref intern(const char* s);
/// A new str from UTF-8 text.
Ref new_str(std::string_view s);
Ref py_float(double d);
Ref py_int(long long v);
/// A tuple of interned names, for the kwnames of vectorcall (built once, at
/// module exec, and kept in the module state).
Ref name_tuple(std::initializer_list<const char*> names);
/// A tuple of new strs: texts that are data (labels, formats), not names.
Ref text_tuple(std::initializer_list<const char*> texts);

namespace detail {
/// What the layer's helpers that have no module at hand use (print_line,
/// Num's fallbacks, the initialiser slot of built classes): one set per copy
/// of the layer, made by prepare_layer() at its first module exec, under the
/// GIL, and kept for the life of the process. Interned names live as long
/// as the interpreter anyway, and the modules refuse subinterpreters.
struct LayerShared {
  PyObject* write;
  PyObject* encoding;
  PyObject* dunder_init;
  PyObject* dunder_round;
  PyObject* name;  // an AttributeError's attributes
  PyObject* obj;
  PyObject* math_ceil;  // math.ceil, fetched at its first use
};
extern LayerShared shared;

/// Gives an AttributeError in flight the failed name and object, as
/// PyObject_GetAttr does (the traceback's "Did you mean" reads them).
[[noreturn]] void raise_attribute_error(PyObject* o, PyObject* name);
}  // namespace detail

/// getattr(o, name), `name` an (interned) str. Objects that keep the
/// generic __getattribute__ are read through it directly, without the
/// dispatch PyObject_GetAttr repeats on every call.
inline Ref getattr(Handle o, Handle name) {
  if (Py_TYPE(o.get())->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name.get())) {
    PyObject* r = PyObject_GenericGetAttr(o, name);
    if (!r) detail::raise_attribute_error(o, name);
    return Ref::steal(r);
  }
  return Ref::check(PyObject_GetAttr(o, name));
}
/// getattr(o, "name"), for module set-up, where the name is used once.
inline Ref getattr(Handle o, const char* name) { return Ref::check(PyObject_GetAttrString(o, name)); }
/// getattr(o, name, None-like): NULL Ref when the attribute is missing.
Ref getattr_opt(Handle o, Handle name);
/// setattr(o, name, v), `name` an interned str. Objects that keep the
/// generic __setattr__ get it directly: PyObject_SetAttr would intern the
/// name again on every call.
inline void setattr(Handle o, Handle name, Handle v) {
  setattrofunc set = Py_TYPE(o.get())->tp_setattro;
  int r = set == PyObject_GenericSetAttr && PyUnicode_CHECK_INTERNED(name.get()) ? set(o, name, v)
                                                                               : PyObject_SetAttr(o, name, v);
  if (r < 0) throw_error();
}
/// `import name` and return the module.
Ref import_module(const char* name);
/// from module import name.
Ref import_from(const char* module, const char* name);
/// module.enum_name.member: a framework constant, fetched once at module
/// exec and kept in the state.
Ref enum_member(const char* module, const char* enum_name, const char* member);

/// f(*args) through vectorcall.
template <class... A>
Ref call(Handle f, const A&... args) {
  PyObject* argv[] = {nullptr, Handle(args).get()...};
  return Ref::check(
      PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
/// f(*positional, **dict(zip(kwnames, keyword values))) through vectorcall:
/// `argv` holds the positional values then the keyword values, in the order
/// of the cached `kwnames` tuple, so no dict is built per call.
inline Ref call_kw(Handle f, PyObject* const* argv, size_t npos, Handle kwnames) {
  return Ref::check(PyObject_Vectorcall(f, argv, npos, kwnames));
}
/// o.name(*args) through vectorcall.
template <class... A>
Ref call_method(Handle o, Handle name, const A&... args) {
  PyObject* argv[] = {o.get(), Handle(args).get()...};
  return Ref::check(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
}
/// o.name(*positional, **keywords): `argv` holds o, the positionals, then
/// the keyword values in the order of `kwnames`.
inline Ref call_method_kw(Handle name, PyObject* const* argv, size_t npos_with_self, Handle kwnames) {
  return Ref::check(PyObject_VectorcallMethod(name, argv, npos_with_self, kwnames));
}
/// bool(o), throwing when __bool__ raises. The exact ints and floats that
/// records mostly hold are answered without a call; PyObject_IsTrue answers
/// None, True and False itself.
inline bool truthy(Handle o) {
  PyObject* v = o;
  if (PyLong_CheckExact(v)) {
    auto* lv = reinterpret_cast<PyLongObject*>(v);
    return !PyUnstable_Long_IsCompact(lv) || PyUnstable_Long_CompactValue(lv) != 0;
  }
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) != 0.0;
  int r = PyObject_IsTrue(v);
  if (r < 0) throw_error();
  return r != 0;
}
/// bool(a <op> b) as the operator evaluates it: unlike
/// PyObject_RichCompareBool there is no identity shortcut, so a NaN-like
/// singleton (pandas' NaT) is unequal to itself here as it is in Python.
inline bool compare(Handle a, Handle b, int op) {
  Ref r = Ref::check(PyObject_RichCompare(a, b, op));
  if (r.get() == Py_True) return true;
  if (r.get() == Py_False) return false;
  return truthy(r);
}
/// `item in container`, throwing when __contains__ (or the iteration it
/// falls back to) raises.
inline bool contains(Handle container, Handle item) {
  int r = PySequence_Contains(container, item);
  if (r < 0) throw_error();
  return r != 0;
}
/// a == b with the objects' own equality.
inline bool equal(Handle a, Handle b) {
  if (a.get() == b.get()) return true;
  // Two objects of one type that keeps object's comparison (enum members
  // among them) are equal only when identical: no call needed.
  if (Py_TYPE(a) == Py_TYPE(b) && Py_TYPE(a)->tp_richcompare == PyBaseObject_Type.tp_richcompare) return false;
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw_error();
  return r != 0;
}

// ---- iteration ------------------------------------------------------------------

/// The values of a Python iterator for a range-for loop. A bare PyIter_Next
/// loop ends the same way on exhaustion and on an error, and the check that
/// tells them apart is easy to forget: here the error is raised when the
/// loop ends. Single pass: each value is moved out once.
class Iterate {
 public:
  explicit Iterate(Ref iterator) noexcept : it_(std::move(iterator)) {}
  struct End {};
  class Cursor {
   public:
    explicit Cursor(Iterate& r) : r_(&r) { r_->advance(); }
    Ref operator*() noexcept { return std::move(r_->cur_); }
    Cursor& operator++() {
      r_->advance();
      return *this;
    }
    bool operator!=(End) const noexcept { return !r_->done_; }

   private:
    Iterate* r_;
  };
  Cursor begin() { return Cursor(*this); }
  End end() const noexcept { return {}; }

 private:
  void advance() {
    cur_ = Ref::steal(PyIter_Next(it_.get()));
    if (!cur_) {
      done_ = true;
      if (PyErr_Occurred()) throw_error();
    }
  }
  Ref it_;
  Ref cur_;
  bool done_ = false;
};
/// for (Ref v : iterate(o)): iter(o) is taken here, once.
inline Iterate iterate(Handle iterable) { return Iterate(Ref::check(PyObject_GetIter(iterable))); }

// ---- dicts and lists ----------------------------------------------------------

/// o[key] through the mapping protocol (pandas frames, .iloc, any mapping).
inline Ref getitem(Handle o, Handle key) { return Ref::check(PyObject_GetItem(o, key)); }
/// o[key] = v through the mapping protocol.
inline void setitem(Handle o, Handle key, Handle v) {
  if (PyObject_SetItem(o, key, v) < 0) throw_error();
}

/// d[key] of an exact dict, borrowed; NULL when missing (errors from the
/// key's hash or equality propagate).
inline PyObject* dict_get(Handle d, Handle key) {
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (!v && PyErr_Occurred()) throw_error();
  return v;
}
/// d[key] = v of an exact dict.
inline void dict_set(Handle d, Handle key, Handle v) {
  if (PyDict_SetItem(d, key, v) < 0) throw_error();
}
/// A new empty dict.
inline Ref new_dict() { return Ref::check(PyDict_New()); }
/// A new dict of the given (key, value) pairs, in order.
Ref dict_of(std::initializer_list<std::pair<Handle, Handle>> items);
/// A new list of `n` empty slots (filled with list_put).
inline Ref new_list(Py_ssize_t n) { return Ref::check(PyList_New(n)); }
/// Fills slot `i` of a new list with an owned value.
inline void list_put(Handle list, Py_ssize_t i, Ref v) { PyList_SET_ITEM(list.get(), i, v.release()); }
inline void list_append(Handle list, Handle v) {
  if (PyList_Append(list, v) < 0) throw_error();
}

// ---- text -------------------------------------------------------------------

/// The ASCII characters str.strip() removes: \t \n \v \f \r, the
/// separators \x1c-\x1f and space.
constexpr bool py_ascii_space(unsigned char c) noexcept { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32); }
/// ASCII text without those characters at either end.
constexpr std::string_view strip_ascii(std::string_view s) noexcept {
  size_t b = 0, e = s.size();
  while (b < e && py_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && py_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
/// A str without those ASCII characters at either end (other whitespace
/// stays); `s` itself (a new reference) when there is none.
Ref strip_ascii(Handle s);
/// The text of an ASCII str (PyUnicode_IS_ASCII), borrowed from it.
inline std::string_view ascii_view(Handle s) noexcept {
  return {static_cast<const char*>(PyUnicode_DATA(s.get())), static_cast<size_t>(PyUnicode_GET_LENGTH(s.get()))};
}
/// a + b of two str.
inline Ref concat(Handle a, Handle b) { return Ref::check(PyUnicode_Concat(a, b)); }
/// str(o), or `fallback` when str() itself fails.
Ref str_or(Handle o, const char* fallback);

/// Writes `text` and a newline to sys.stdout, as print() does, so the line
/// interleaves with the framework's own output and follows redirection.
void print_line(Handle text);
void print_line(std::string_view text);

// ---- the GIL ------------------------------------------------------------------

/// Releases the GIL for the life of the scope (a native wait, for example).
/// Nothing inside may touch Python objects. Re-acquiring at the end may end
/// the thread when the interpreter is exiting, hence the throwing
/// destructor; code inside must not throw.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : saved_(PyEval_SaveThread()) {}
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;
  ~ReleaseGil() noexcept(false) { PyEval_RestoreThread(saved_); }

 private:
  PyThreadState* saved_;
};

}  // namespace qn
