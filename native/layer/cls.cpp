// The method descriptor of built classes, and ClassBuilder.
//
// Methods must exist before the class does (the metaclass sees them), so
// CPython's method_descriptor, which is tied to a finished type, cannot be
// used. `native_method` is the equivalent made for this: a descriptor that
// binds like a function (Py_TPFLAGS_METHOD_DESCRIPTOR, so `obj.m(...)` and
// the slot wrappers call it without making a bound method), calls through
// vectorcall, carries its owning module (for the module state) and shows its
// text signature to inspect and help().
#include "cls.hpp"

#include <string_view>
#include <vector>

namespace qn {

namespace {

struct NativeMethod {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  MethodImpl impl;
  const char* name;
  const char* doc;       // text signature first
  PyObject* module;      // owner of the state
  PyObject* cls;         // the class, once built
  PyObject* qualname;
};

PyObject* nm_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* m = reinterpret_cast<NativeMethod*>(callable);
  Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (n < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %U needs an argument", m->qualname);
    return nullptr;
  }
  PyObject* self = args[0];
  if (m->cls && !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(m->cls))) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object", m->name,
                 reinterpret_cast<PyTypeObject*>(m->cls)->tp_name, Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return m->impl(m->module, self, args + 1, n - 1, kwnames);
}

PyObject* nm_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int nm_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(m->module);
  Py_VISIT(m->cls);
  return 0;
}

int nm_clear(PyObject* self) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  Py_CLEAR(m->module);
  Py_CLEAR(m->cls);
  return 0;
}

void nm_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  nm_clear(self);
  Py_CLEAR(reinterpret_cast<NativeMethod*>(self)->qualname);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyObject* nm_repr(PyObject* self) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  return PyUnicode_FromFormat("<method %R>", m->qualname);
}

// The docstring after the text signature; None when empty, as for builtins.
PyObject* nm_doc(PyObject* self, void*) {
  const char* doc = reinterpret_cast<NativeMethod*>(self)->doc;
  const textsig::Parts parts = textsig::split(doc);
  const std::string_view body = parts.found ? parts.body : std::string_view(doc);
  if (body.empty()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
}

// "($self, /, a, b=1)": what inspect reads.
PyObject* nm_text_signature(PyObject* self, void*) {
  const textsig::Parts parts = textsig::split(reinterpret_cast<NativeMethod*>(self)->doc);
  if (!parts.found) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(parts.signature.data(), static_cast<Py_ssize_t>(parts.signature.size()));
}

PyObject* nm_name(PyObject* self, void*) { return PyUnicode_FromString(reinterpret_cast<NativeMethod*>(self)->name); }

PyObject* nm_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<NativeMethod*>(self)->qualname); }

PyObject* nm_objclass(PyObject* self, void*) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  if (!m->cls) {
    PyErr_SetString(PyExc_AttributeError, "__objclass__");
    return nullptr;
  }
  return Py_NewRef(m->cls);
}

PyObject* nm_module(PyObject* self, void*) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  return PyModule_GetNameObject(m->module);
}

// inspect reads a text signature's defaults only as literals; a default
// that names a module attribute (a class, say) is shown through a Signature
// built here, the way inspect shows a Python function's.
PyObject* nm_signature(PyObject* self, void*) {
  auto* m = reinterpret_cast<NativeMethod*>(self);
  return guard([&]() -> Ref {
    const Sig sig = Sig::parse(m->doc);
    if (!sig.has_name_default()) return none();
    return signature_object(sig, m->module);
  });
}

PyGetSetDef nm_getset[] = {
    {"__signature__", nm_signature, nullptr, nullptr, nullptr},
    {"__doc__", nm_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", nm_text_signature, nullptr, nullptr, nullptr},
    {"__name__", nm_name, nullptr, nullptr, nullptr},
    {"__qualname__", nm_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", nm_objclass, nullptr, nullptr, nullptr},
    {"__module__", nm_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef nm_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeMethod, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot nm_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                          {Py_tp_descr_get, reinterpret_cast<void*>(&nm_get)},
                          {Py_tp_traverse, reinterpret_cast<void*>(&nm_traverse)},
                          {Py_tp_clear, reinterpret_cast<void*>(&nm_clear)},
                          {Py_tp_dealloc, reinterpret_cast<void*>(&nm_dealloc)},
                          {Py_tp_repr, reinterpret_cast<void*>(&nm_repr)},
                          {Py_tp_getset, nm_getset},
                          {Py_tp_members, nm_members},
                          {0, nullptr}};

// Made only by ClassBuilder, so not instantiable from Python.
PyType_Spec nm_spec = {"native_method", sizeof(NativeMethod), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                           Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
                           Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       nm_slots};

// The module's method type, made with its first class.
PyTypeObject* native_method_type(PyObject* module) {
  LayerState& layer = layer_state(module);
  if (!layer.method_type) layer.method_type = Ref::check(PyType_FromSpec(&nm_spec)).release();
  return reinterpret_cast<PyTypeObject*>(layer.method_type);
}

// Every module's method type frees its objects with nm_dealloc.
bool is_native_method(PyObject* o) noexcept { return Py_TYPE(o)->tp_dealloc == &nm_dealloc; }

// The native method in the class's own namespace under __init__, or NULL.
NativeMethod* own_native_init(PyTypeObject* type) {
  Ref dict = Ref::check(PyType_GetDict(type));
  PyObject* init = PyDict_GetItemWithError(dict.get(), detail::shared.dunder_init);
  if (!init) {
    if (PyErr_Occurred()) throw_error();
    return nullptr;
  }
  return is_native_method(init) ? reinterpret_cast<NativeMethod*>(init) : nullptr;
}

// The initialiser slot of a built class whose own __init__ is a native
// method. type(...) calls it with the arguments as a tuple; the generic slot
// would look __init__ up, copy the arguments behind self into a new array and
// call the descriptor. A positional call goes to the implementation
// directly, with the tuple's items as its arguments.
//
// The method is what the interpreter resolves __init__ to for the
// instance's class, found through its type cache (which any change to the
// class or a base invalidates), so the call is the one the generic slot
// would make whatever subclassing or reassignment did. It mostly meets the
// built class itself: a Python subclass gets the generic slot when it is
// created, and setting or deleting __init__ on the class or a base puts
// the generic slot back.
int nm_tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* result = guard([&]() -> Ref {
    if (!args || !PyTuple_Check(args)) raise(PyExc_TypeError, "__init__ arguments must be a tuple");
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* const* items = reinterpret_cast<PyTupleObject*>(args)->ob_item;
    PyObject* found = _PyType_Lookup(Py_TYPE(self), detail::shared.dunder_init);  // borrowed; sets no error
    NativeMethod* m = found && is_native_method(found) ? reinterpret_cast<NativeMethod*>(found) : nullptr;
    if (m && (!kwds || PyDict_GET_SIZE(kwds) == 0))
      return Ref::check(m->impl(m->module, self, items, n, nullptr));
    Ref init = m ? Ref::borrow(reinterpret_cast<PyObject*>(m))
                 : getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), detail::shared.dunder_init);
    std::vector<PyObject*> stack(static_cast<size_t>(n) + 1);
    stack[0] = self;
    for (Py_ssize_t i = 0; i < n; ++i) stack[static_cast<size_t>(i) + 1] = items[i];
    return Ref::check(PyObject_VectorcallDict(init.get(), stack.data(), static_cast<size_t>(n) + 1, kwds));
  });
  if (!result) return -1;
  if (result != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return -1;
  }
  Py_DECREF(result);
  return 0;
}

}  // namespace

ClassBuilder::ClassBuilder(PyObject* module, const char* name, PyObject* base, const char* doc)
    : module_(module), name_(name), base_(base ? base : reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
  ns_ = new_dict();
  Ref modname = Ref::check(PyModule_GetNameObject(module));
  put("__module__", modname);
  put("__qualname__", new_str(name));
  if (doc) put("__doc__", new_str(doc));
  qualprefix_ = new_str(std::string(name) + ".");
}

void ClassBuilder::put(const char* name, Handle value) {
  if (PyDict_SetItemString(ns_.get(), name, value) < 0) throw_error();
}

ClassBuilder& ClassBuilder::attr(const char* name, Ref value) {
  put(name, value);
  return *this;
}

Ref ClassBuilder::method_object(const MethodDef& def) {
  PyTypeObject* type = native_method_type(module_);
  auto* m = PyObject_GC_New(NativeMethod, type);
  if (!m) throw_error();
  m->vectorcall = nm_call;
  m->impl = def.impl;
  m->name = def.name;
  m->doc = def.doc;
  m->module = Py_NewRef(module_);
  m->cls = nullptr;
  m->qualname = nullptr;
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(m));
  PyObject_GC_Track(obj.get());
  m->qualname = PyUnicode_FromFormat("%U%s", qualprefix_.get(), def.name);
  if (!m->qualname) throw_error();
  methods_.push_back(obj.dup());
  return obj;
}

ClassBuilder& ClassBuilder::method(const MethodDef& def) {
  put(def.name, method_object(def));
  return *this;
}

ClassBuilder& ClassBuilder::method(const MethodDef& def, Handle decorator) {
  put(def.name, call(decorator, method_object(def)));
  return *this;
}

ClassBuilder& ClassBuilder::property(const MethodDef& get) {
  put(get.name, call(reinterpret_cast<PyObject*>(&PyProperty_Type), method_object(get)));
  return *this;
}

Ref ClassBuilder::build() {
  PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base_));
  Ref bases = Ref::check(PyTuple_Pack(1, base_));
  Ref cls = call(metaclass, new_str(name_), bases, ns_);
  if (!PyType_Check(cls.get())) raise(PyExc_TypeError, "metaclass of %s did not build a class", name_);
  for (Ref& m : methods_) {
    auto* nm = reinterpret_cast<NativeMethod*>(m.get());
    Py_XSETREF(nm->cls, Py_NewRef(cls.get()));
  }
  methods_.clear();
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  if (own_native_init(type)) type->tp_init = nm_tp_init;
  add_object(module_, name_, cls);
  return cls;
}

}  // namespace qn
