// Module state and the module definition. The state is a C++ object: built
// in the module's exec, destroyed when the module is freed, so members with
// constructors (a mutex, a container, a Ref) are safe. Its cached Python
// objects are listed once; the list expands into the fields, the GC
// traverse and the clear, so they cannot drift apart:
//   #define MODULE_OBJECTS(O) O(Bar) O(kw_bar)
//   #define MODULE_NAMES(N) N(open) N(close)    // fields str_open, str_close
//   struct State { QN_STATE(MODULE_OBJECTS, MODULE_NAMES) };
//
// Field names say what a cached object is:
//   str_<name>      an interned name (attribute, method, key, column), made
//                   from MODULE_NAMES;
//   text_<what>     any other str constant (a message part, a format, a label);
//   int_<what>, float_<what>  a number constant;
//   default_<what>  the value a missing setting takes;
//   kw_<what>       a tuple of keyword names for a vectorcall;
//   <Enum>_<MEMBER> an enum member, e.g. OrderStatus_FILLED;
//   anything else   the imported class, function or module by its Python
//                   name (Bar, json_loads, pd), or a table by what it holds.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <new>
#include <type_traits>

namespace qn {

#define QN_OBJ_FIELD_(n) PyObject* n = nullptr;
#define QN_STR_FIELD_(n) PyObject* str_##n = nullptr;
#define QN_OBJ_VISIT_(n) Py_VISIT(n);
#define QN_STR_VISIT_(n) Py_VISIT(str_##n);
#define QN_OBJ_CLEAR_(n) Py_CLEAR(n);
#define QN_STR_CLEAR_(n) Py_CLEAR(str_##n);
#define QN_STR_INTERN_(n) str_##n = ::qn::intern_raw(#n);
#define QN_NONE_(F)

#define QN_STATE(OBJECTS, NAMES)                          \
  OBJECTS(QN_OBJ_FIELD_)                                  \
  NAMES(QN_STR_FIELD_)                                    \
  int traverse([[maybe_unused]] visitproc visit,          \
               [[maybe_unused]] void* arg) {              \
    OBJECTS(QN_OBJ_VISIT_) NAMES(QN_STR_VISIT_) return 0; \
  }                                                       \
  void clear() { OBJECTS(QN_OBJ_CLEAR_) NAMES(QN_STR_CLEAR_) } \
  void intern_names() { NAMES(QN_STR_INTERN_) }

/// An interned str as a new reference; throws on failure.
PyObject* intern_raw(const char* s);

/// Stores a new reference into a state field (the field must be empty).
inline void store_field(PyObject*& field, Ref value) { field = value.release(); }

/// module.name = value (a new reference is taken).
inline void add_object(PyObject* module, const char* name, Handle value) {
  if (PyModule_AddObjectRef(module, name, value) < 0) throw_error();
}

/// What the __signature__ of native methods and closures is built from,
/// fetched from inspect at the first one asked for.
struct SignatureParts {
  enum Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword, Kinds };
  PyObject* signature;     // inspect.Signature
  PyObject* parameter;     // inspect.Parameter
  PyObject* kind[Kinds];   // the Parameter kinds, in the order above
  PyObject* kw_default;    // ("default",)
};

/// What the layer keeps for a module itself, next to the module's State:
/// the type of the methods ClassBuilder makes, created with the module's
/// first class, the type of its closures, made with its first closure, and
/// the signature parts. Plain data, valid as CPython zeroes it.
struct LayerState {
  PyObject* method_type;
  PyObject* closure_type;
  SignatureParts sig;
  int traverse(visitproc visit, void* arg) {
    Py_VISIT(method_type);
    Py_VISIT(closure_type);
    Py_VISIT(sig.signature);
    Py_VISIT(sig.parameter);
    for (PyObject* k : sig.kind) Py_VISIT(k);
    Py_VISIT(sig.kw_default);
    return 0;
  }
  void clear() {
    Py_CLEAR(method_type);
    Py_CLEAR(closure_type);
    Py_CLEAR(sig.signature);
    Py_CLEAR(sig.parameter);
    for (PyObject*& k : sig.kind) Py_CLEAR(k);
    Py_CLEAR(sig.kw_default);
  }
};

/// The memory CPython gives a module for its state (zeroed at first): the
/// layer's part, the State object and whether it has been built.
template <class State>
struct StateSlot {
  LayerState layer;  // first: layer_state() finds it without knowing State
  alignas(State) unsigned char storage[sizeof(State)];
  bool alive;
  State* get() noexcept { return std::launder(reinterpret_cast<State*>(storage)); }
};
static_assert(alignof(std::max_align_t) >= 8);

/// The layer's part of the state of a module defined with QN_MODULE.
LayerState& layer_state(PyObject* module);

template <class State>
State& module_state(PyObject* module) noexcept {
  return *static_cast<StateSlot<State>*>(PyModule_GetState(module))->get();
}

/// Once per copy of the layer, at its first module exec: registers the exit
/// hook that marks the interpreter as exiting (see detail::exiting) and
/// makes detail::shared.
void prepare_layer();

/// Module exec: builds the state, interns its names, then runs `init`
/// (which fills the rest of the state and the module's attributes).
template <class State, void (*Init)(PyObject*, State&)>
int module_exec(PyObject* module) {
  return guard_status([&] {
    static_assert(alignof(State) <= 16, "module state over-aligned for PyMem_Malloc");
    static_assert(std::is_standard_layout_v<StateSlot<State>> && offsetof(StateSlot<State>, layer) == 0);
    auto* slot = static_cast<StateSlot<State>*>(PyModule_GetState(module));
    new (slot->storage) State();
    slot->alive = true;
    prepare_layer();
    State& st = *slot->get();
    st.intern_names();
    Init(module, st);
  });
}

template <class State>
int module_traverse(PyObject* m, visitproc visit, void* arg) {
  auto* slot = static_cast<StateSlot<State>*>(PyModule_GetState(m));
  if (!slot) return 0;
  if (int r = slot->layer.traverse(visit, arg)) return r;
  return slot->alive ? slot->get()->traverse(visit, arg) : 0;
}

template <class State>
int module_clear(PyObject* m) {
  auto* slot = static_cast<StateSlot<State>*>(PyModule_GetState(m));
  if (!slot) return 0;
  slot->layer.clear();
  if (slot->alive) slot->get()->clear();
  return 0;
}

template <class State>
void module_free(void* m) {
  auto* slot = static_cast<StateSlot<State>*>(PyModule_GetState(static_cast<PyObject*>(m)));
  if (!slot) return;
  slot->layer.clear();
  if (!slot->alive) return;
  slot->get()->clear();
  slot->get()->~State();
  slot->alive = false;
}

}  // namespace qn

/// Defines the module's PyModuleDef and its PyInit_<name> entry point.
#define QN_MODULE(name, State, doc, methods, init)                                                      \
  static PyModuleDef_Slot name##_slots[] = {                                                           \
      {Py_mod_exec, reinterpret_cast<void*>(&::qn::module_exec<State, init>)},                         \
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                      \
      {0, nullptr}};                                                                                   \
  static PyModuleDef name##_def = {PyModuleDef_HEAD_INIT,                                               \
                                   #name,                                                              \
                                   doc,                                                                \
                                   sizeof(::qn::StateSlot<State>),                                     \
                                   methods,                                                            \
                                   name##_slots,                                                       \
                                   &::qn::module_traverse<State>,                                      \
                                   &::qn::module_clear<State>,                                         \
                                   &::qn::module_free<State>};                                         \
  PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&name##_def); }
