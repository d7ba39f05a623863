// Closures: a native function bound to a few Python objects, for the
// callables a module hands to Python code (a fetcher, a hook) that must
// carry objects of the call that made them. The objects are captured as a
// C++ lambda captures, but owned and visited by the collector, so a cycle
// through a capture is freed. A call binds its arguments from the text
// signature, as a module function's are, and inspect and help() show the
// closure like one:
//
//   constexpr char bars_doc[] = "bars(count, /)\n--\n\nBars of the captured security.";
//   Ref bars = qn::closure<bars_doc>(module,
//       [](State& st, qn::Captures<2> c, qn::Handle count) {
//         auto [feed, security] = c;
//         return qn::call_method(feed, st.str_bars, security, count);
//       },
//       feed, security);
#pragma once

#include "bind.hpp"

#include <array>
#include <cstddef>

namespace qn {

/// A closure's captured objects as its function receives them: borrowed
/// from the closure, which outlives the call.
template <size_t N>
using Captures = std::array<PyObject*, N>;

namespace detail {

/// The closure object: its entry, its function (the type erased, the entry
/// knows it), its text signature, its module (for the state) and, after
/// the struct, Py_SIZE(self) captured objects.
struct ClosureObject {
  PyObject_VAR_HEAD
  vectorcallfunc vectorcall;
  void (*fn)();
  const char* doc;
  PyObject* module;
};

/// The captured objects; ReferenceError when the collector already cleared
/// them (a finalizer in the same cycle may still call the closure).
PyObject* const* captured(PyObject* closure);

Ref new_closure(PyObject* module, vectorcallfunc entry, void (*fn)(), const char* doc, PyObject* const* objects,
                size_t n);

/// The function pointer type of a captureless lambda or of a function.
template <class L>
struct FnOf : FnOf<decltype(&L::operator())> {};
template <class L, class R, class... A>
struct FnOf<R (L::*)(A...) const> {
  using type = R (*)(A...);
};
template <class R, class... A>
struct FnOf<R (*)(A...)> {
  using type = R (*)(A...);
};

/// A closure function Ref fn(State&, Captures<N>, P...) taken apart.
template <class F>
struct ClosureFn;
template <class S, size_t N, class... P>
struct ClosureFn<Ref (*)(S&, Captures<N>, P...)> {
  static constexpr size_t size = N;
  using Bound = Ref (*)(S&, P...);  // what the arguments are converted for
};

template <class F, const char* Doc>
PyObject* closure_entry(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  using C = ClosureFn<F>;
  using T = Traits<typename C::Bound>;
  return guard([&] {
    PyObject* const* objects = captured(callable);
    Captures<C::size> c;
    for (size_t i = 0; i < C::size; ++i) c[i] = objects[i];
    auto* self = reinterpret_cast<ClosureObject*>(callable);
    auto fn = reinterpret_cast<F>(self->fn);
    return T::template call<Doc>(self->module, args, PyVectorcall_NARGS(nargsf), kwnames,
                                 [&](typename T::State& st, auto&&... x) { return fn(st, c, std::move(x)...); });
  });
}

}  // namespace detail

/// A closure of `fn` (a captureless lambda or a function taking the
/// module's State, the Captures and then the parameters of `Doc`'s text
/// signature) over `objects`, which it keeps until it is freed.
template <const char* Doc, class L, class... O>
Ref closure(PyObject* module, L fn, const O&... objects) {
  using F = typename detail::FnOf<L>::type;
  static_assert(detail::ClosureFn<F>::size == sizeof...(O), "the objects given do not match the Captures taken");
  const std::array<PyObject*, sizeof...(O)> objs{Handle(objects).get()...};
  return detail::new_closure(module, &detail::closure_entry<F, Doc>,
                             reinterpret_cast<void (*)()>(static_cast<F>(fn)), Doc, objs.data(), objs.size());
}

}  // namespace qn
