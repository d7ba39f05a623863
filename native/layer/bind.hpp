// Typed argument binding. An implementation declares what it takes as C++
// parameter types; one generated wrapper matches the call against the text
// signature of its docstring, converts every argument in order (the first
// wrong one is the one reported) and calls it:
//
//   constexpr char call_doc[] = "call($self, /, op, params=None, timeout=None)\n--\n\n";
//   Ref QmtKvLink_call(State& st, PyObject* self, qn::Str op, qn::DictOrNone params, qn::Handle timeout);
//   ... QN_METHOD("call", QmtKvLink_call, call_doc)
//
// Missing arguments take the default written in the signature, converted
// like a given value. That the parameter list and the signature agree is
// checked when the module is compiled.
#pragma once

#include "args.hpp"
#include "state.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qn {

// ---- parameter types --------------------------------------------------------

/// A borrowed object of a checked type: a Handle.
struct Checked : Handle {};
/// An exact `str`.
struct Str : Checked {};
/// An exact `str` or None.
struct StrOrNone : Checked {
  bool is_none() const noexcept { return get() == Py_None; }
};
/// An exact `dict`.
struct Dict : Checked {};
/// An exact `dict` or None.
struct DictOrNone : Checked {
  bool is_none() const noexcept { return get() == Py_None; }
};
/// An exact `list`.
struct List : Checked {};
/// An exact `list` or None.
struct ListOrNone : Checked {
  bool is_none() const noexcept { return get() == Py_None; }
};
/// int(x) of a number, an exact int of any size (owned).
struct Int {
  Ref v;
  PyObject* get() const noexcept { return v.get(); }
  operator PyObject*() const noexcept { return v.get(); }  // NOLINT
};
/// The extra positional arguments (*args), borrowed from the call.
struct VarArgs {
  PyObject* const* items = nullptr;
  Py_ssize_t size = 0;
  PyObject* operator[](Py_ssize_t i) const noexcept { return items[i]; }
  PyObject* const* begin() const noexcept { return items; }
  PyObject* const* end() const noexcept { return items + size; }
};
/// The extra keyword arguments (**kwargs).
struct VarKw {
  PyObject* dict = nullptr;  // NULL when none were given
};

/// How one parameter type is taken from an argument (borrowed) named `arg`.
template <class T>
struct Param;

template <>
struct Param<Handle> {  // any object, borrowed
  static Handle from(PyObject* o, const char*) { return o; }
};
template <>
struct Param<Str> {
  static Str from(PyObject* o, const char* arg) { return {exact_str(o, arg)}; }
};
template <>
struct Param<StrOrNone> {
  static StrOrNone from(PyObject* o, const char* arg) { return {str_or_none(o, arg)}; }
};
template <>
struct Param<Dict> {
  static Dict from(PyObject* o, const char* arg) { return {exact_dict(o, arg)}; }
};
template <>
struct Param<DictOrNone> {
  static DictOrNone from(PyObject* o, const char* arg) { return {dict_or_none(o, arg)}; }
};
template <>
struct Param<List> {
  static List from(PyObject* o, const char* arg) { return {exact_list(o, arg)}; }
};
template <>
struct Param<ListOrNone> {
  static ListOrNone from(PyObject* o, const char* arg) { return {list_or_none(o, arg)}; }
};
template <>
struct Param<Int> {
  static Int from(PyObject* o, const char* arg) { return {to_int(o, arg)}; }
};
template <>
struct Param<long long> {
  static long long from(PyObject* o, const char* arg) { return to_ll(o, arg); }
  static bool direct(const Sig::Default& d) noexcept { return d.kind == Sig::Default::Int && d.fits; }
  static long long direct_value(const Sig::Default& d) noexcept { return d.i; }
};
template <>
struct Param<double> {
  static double from(PyObject* o, const char* arg) { return to_double(o, arg); }
  static bool direct(const Sig::Default& d) noexcept {
    return d.kind == Sig::Default::Float || (d.kind == Sig::Default::Int && d.fits);
  }
  static double direct_value(const Sig::Default& d) noexcept { return d.d; }
};

// ---- the generated wrapper ----------------------------------------------------

namespace detail {

template <class T>
inline constexpr bool is_var_args = std::is_same_v<T, VarArgs>;
template <class T>
inline constexpr bool is_var_kw = std::is_same_v<T, VarKw>;

template <class T, class = void>
struct has_direct : std::false_type {};
template <class T>
struct has_direct<T, std::void_t<decltype(Param<T>::direct(std::declval<const Sig::Default&>()))>>
    : std::true_type {};

/// How many parameters of each sort a text signature declares.
struct Shape {
  int named = 0;
  bool var_args = false;
  bool var_kw = false;
};
constexpr Shape shape_of(const char* doc) {
  const textsig::Parts parts = textsig::split(doc);
  if (!parts.found) return Shape{-1, false, false};
  Shape s;
  textsig::for_each_param(parts.params, [&](std::string_view param) {
    switch (textsig::kind_of(param)) {
      case textsig::Kind::Named:
        ++s.named;
        break;
      case textsig::Kind::VarArgs:
        s.var_args = true;
        break;
      case textsig::Kind::VarKw:
        s.var_kw = true;
        break;
      default:
        break;
    }
  });
  return s;
}

template <class... P>
constexpr bool params_match(const char* doc) {
  Shape s = shape_of(doc);
  int named = 0;
  int var_args = 0;
  int var_kw = 0;
  ((is_var_args<P> ? ++var_args : is_var_kw<P> ? ++var_kw : ++named), ...);
  return s.named == named && (s.var_args ? 1 : 0) == var_args && (s.var_kw ? 1 : 0) == var_kw;
}

/// The named-parameter index of the K-th C++ parameter.
template <class... P>
constexpr std::array<int, sizeof...(P) + 1> named_indices() {
  std::array<int, sizeof...(P) + 1> out{};
  int next = 0;
  size_t k = 0;
  ((out[k++] = (is_var_args<P> || is_var_kw<P>) ? -1 : next++), ...);
  return out;
}

/// A call matched by match_args: `values[i]` is named parameter i's argument
/// (NULL: not given), `defaults[i]` holds the default made for it then.
struct MatchedCall {
  const Sig& sig;
  PyObject* module;
  PyObject** values;
  Ref* defaults;
  Matched& extra;
};

/// The K-th C++ parameter of a call matched by match_args, converted; `i` its
/// named-parameter index.
template <class T>
T arg_value(MatchedCall& c, int i) {
  if constexpr (is_var_args<T>) {
    return VarArgs{c.extra.rest, c.extra.n_rest};
  } else if constexpr (is_var_kw<T>) {
    return VarKw{c.extra.kw.get()};
  } else {
    const Sig::Param& p = c.sig.params[static_cast<size_t>(i)];
    PyObject* o = c.values[i];
    if (!o) {
      if constexpr (has_direct<T>::value) {
        if (Param<T>::direct(p.dflt)) return Param<T>::direct_value(p.dflt);
      }
      c.defaults[i] = default_object(p.dflt, c.module);
      o = c.defaults[i].get();
    }
    return Param<T>::from(o, p.name.c_str());
  }
}

/// The common call: no keywords, and only positionals the signature takes by
/// position (the required ones at least).
inline bool positional_call(const Sig& sig, Py_ssize_t nargs, PyObject* kwnames) {
  const auto n_params = static_cast<Py_ssize_t>(sig.params.size());
  return !kwnames && n_params == sig.n_pos && nargs >= sig.n_required && (nargs <= n_params || sig.var_args);
}

/// A positional call bound without the matching pass; false for any other.
inline bool bind_by_position(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** v, Matched& m) {
  if (!positional_call(sig, nargs, kwnames)) return false;
  const auto n_params = static_cast<Py_ssize_t>(sig.params.size());
  for (Py_ssize_t i = 0; i < n_params; ++i) v[i] = i < nargs ? args[i] : nullptr;
  if (nargs > n_params) {
    m.rest = args + n_params;
    m.n_rest = nargs - n_params;
  }
  return true;
}

template <class... P, size_t... K>
std::tuple<P...> convert(const Sig& sig, PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         std::index_sequence<K...>, Matched& m, PyObject** v, Ref* defaults) {
  if (!bind_by_position(sig, args, nargs, kwnames, v, m)) match_args(sig, args, nargs, kwnames, v, m);
  [[maybe_unused]] MatchedCall c{sig, module, v, defaults, m};
  [[maybe_unused]] constexpr auto idx = named_indices<P...>();
  // A braced list evaluates in order: arguments are checked left to right.
  return std::tuple<P...>{arg_value<P>(c, idx[K])...};
}

/// A positional call that gives every named parameter: its arguments are
/// converted as they stand, with no defaults to fill in.
inline bool all_by_position(const Sig& sig, Py_ssize_t nargs, PyObject* kwnames) {
  return positional_call(sig, nargs, kwnames) && nargs >= static_cast<Py_ssize_t>(sig.params.size());
}

template <class T>
T positional_value(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, int i) {
  if constexpr (is_var_args<T>) {
    const auto named = static_cast<Py_ssize_t>(sig.params.size());
    return VarArgs{args + named, nargs - named};
  } else if constexpr (is_var_kw<T>) {
    return VarKw{};
  } else {
    return Param<T>::from(args[i], sig.params[static_cast<size_t>(i)].name.c_str());
  }
}

template <class... P, size_t... K>
std::tuple<P...> convert_by_position(const Sig& sig, [[maybe_unused]] PyObject* const* args,
                                     [[maybe_unused]] Py_ssize_t nargs, std::index_sequence<K...>) {
  [[maybe_unused]] constexpr auto idx = named_indices<P...>();
  return std::tuple<P...>{positional_value<P>(sig, args, nargs, idx[K])...};
}

template <const char* Doc>
constexpr size_t slots() {
  int n = shape_of(Doc).named;
  return n > 0 ? static_cast<size_t>(n) : 1;
}

/// An implementation Ref impl(State&, P...) taken apart: `call` converts a
/// call's arguments to P... and hands them, after the state, to `run`.
template <class F>
struct Traits;

template <class S, class... P>
struct Traits<Ref (*)(S&, P...)> {
  using State = S;
  template <const char* Doc, class Run>
  static Ref call(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Run&& run) {
    static_assert(params_match<P...>(Doc), "parameter types do not match the text signature");
    auto with_state = [&](auto&&... x) { return run(module_state<S>(module), std::move(x)...); };
    const Sig& sig = sig_of<Doc>();
    if (all_by_position(sig, nargs, kwnames))
      return std::apply(with_state, convert_by_position<P...>(sig, args, nargs, std::index_sequence_for<P...>{}));
    PyObject* v[slots<Doc>()];
    Ref defaults[slots<Doc>()];
    Matched m;
    return std::apply(with_state,
                      convert<P...>(sig, module, args, nargs, kwnames, std::index_sequence_for<P...>{}, m, v, defaults));
  }
};

/// A method's implementation Ref impl(State&, PyObject* self, P...) as the
/// function type whose parameters are converted: self is passed as it is.
template <class F>
struct WithoutSelf;

template <class S, class... P>
struct WithoutSelf<Ref (*)(S&, PyObject*, P...)> {
  using type = Ref (*)(S&, P...);
};

}  // namespace detail

/// The METH_FASTCALL | METH_KEYWORDS entry point of a module function.
template <auto Impl, const char* Doc>
PyObject* function_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using T = detail::Traits<decltype(Impl)>;
  return guard([&] {
    return T::template call<Doc>(module, args, nargs, kwnames,
                                 [](typename T::State& st, auto&&... x) { return Impl(st, std::move(x)...); });
  });
}

/// The entry point of a method of a class built by ClassBuilder.
template <auto Impl, const char* Doc>
PyObject* method_entry(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using T = detail::Traits<typename detail::WithoutSelf<decltype(Impl)>::type>;
  return guard([&] {
    return T::template call<Doc>(module, args, nargs, kwnames,
                                 [self](typename T::State& st, auto&&... x) { return Impl(st, self, std::move(x)...); });
  });
}

/// The C entry point of a method: the module that owns it, the instance and
/// the remaining arguments.
using MethodImpl = PyObject* (*)(PyObject* module, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

/// A method or property getter for ClassBuilder.
struct MethodDef {
  const char* name;
  MethodImpl impl;
  const char* doc;  // text signature first
};

}  // namespace qn

/// A PyMethodDef entry for a module function `impl` documented by `doc`.
#define QN_FUNCTION(pyname, impl, doc)                                                                     \
  PyMethodDef {                                                                                            \
    pyname,                                                                                                \
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&::qn::function_entry<&impl, doc>)), \
        METH_FASTCALL | METH_KEYWORDS, doc                                                                 \
  }
/// A MethodDef for a method `impl` documented by `doc`.
#define QN_METHOD(pyname, impl, doc) \
  ::qn::MethodDef { pyname, &::qn::method_entry<&impl, doc>, doc }
#define QN_END_METHODS \
  PyMethodDef { nullptr, nullptr, 0, nullptr }
