// The closure type: one heap type per module, kept in its LayerState as the
// method type is, so a closure keeps its module's state alive through it.
#include "closure.hpp"
#include "pyapi.hpp"

#include <string_view>

namespace qn {

namespace {

using detail::ClosureObject;

ClosureObject* as_closure(PyObject* self) noexcept { return reinterpret_cast<ClosureObject*>(self); }

// The captured objects start just past the struct, so adding one to the ClosureObject pointer
// steps over its full size; Py_SIZE(self) gives their count.
PyObject** objects_of(PyObject* self) noexcept { return reinterpret_cast<PyObject**>(as_closure(self) + 1); }

// The closure's module; ReferenceError once the collector cleared the
// closure (a finalizer in the same cycle may still reach it).
PyObject* module_of(PyObject* self) {
  PyObject* module = as_closure(self)->module;
  // cl_clear sets module to NULL, so a cleared closure is recognised here and reports
  // ReferenceError instead of handing a null module on.
  if (!module) raise(PyExc_ReferenceError, "native closure used after it was cleared");
  return module;
}

int cl_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, which cl_dealloc drops, so the
  // collector must see that edge too.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_closure(self)->module);
  PyObject** objects = objects_of(self);
  for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) Py_VISIT(objects[i]);
  return 0;
}

int cl_clear(PyObject* self) {
  PyObject** objects = objects_of(self);
  // Each slot becomes NULL and the module is cleared last; after that, module_of and captured
  // raise instead of reading the slots.
  for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) Py_CLEAR(objects[i]);
  Py_CLEAR(as_closure(self)->module);
  return 0;
}

void cl_dealloc(PyObject* self) {
  // The type is read before the memory is freed, and its reference is dropped only after
  // PyObject_GC_Del, so the type cannot vanish while the instance is still being released.
  PyTypeObject* type = Py_TYPE(self);
  // Untracking first keeps the collector from visiting the object while cl_clear is emptying it.
  PyObject_GC_UnTrack(self);
  cl_clear(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

// Both __name__ and __qualname__ come from this name, so a closure's qualname has no enclosing
// prefix.
std::string_view name_of(PyObject* self) { return textsig::split(as_closure(self)->doc).name; }

PyObject* cl_repr(PyObject* self) {
  const std::string_view name = name_of(self);
  // The view is not NUL-terminated, so the length goes in through %.*s.
  return PyUnicode_FromFormat("<native closure %.*s>", static_cast<int>(name.size()), name.data());
}

PyObject* cl_name(PyObject* self, void*) {
  const std::string_view name = name_of(self);
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* cl_doc(PyObject* self, void*) {
  const std::string_view body = textsig::split(as_closure(self)->doc).body;
  // An empty docstring body gives None, the same way nm_doc handles it for native methods.
  if (body.empty()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
}

PyObject* cl_text_signature(PyObject* self, void*) {
  const std::string_view sig = textsig::split(as_closure(self)->doc).signature;
  return PyUnicode_FromStringAndSize(sig.data(), static_cast<Py_ssize_t>(sig.size()));
}

// Also what inspect needs: it reads a text signature only from builtins and
// method descriptors, which a closure is not.
PyObject* cl_signature(PyObject* self, void*) {
  // A cleared closure makes module_of throw, so this getter fails with ReferenceError instead of
  // building a signature.
  return guard([&] { return signature_object(Sig::parse(as_closure(self)->doc), module_of(self)); });
}

PyObject* cl_module(PyObject* self, void*) {
  return guard([&] { return Ref::check(PyModule_GetNameObject(module_of(self))); });
}

PyGetSetDef cl_getset[] = {{"__signature__", cl_signature, nullptr, nullptr, nullptr},
                           {"__doc__", cl_doc, nullptr, nullptr, nullptr},
                           {"__text_signature__", cl_text_signature, nullptr, nullptr, nullptr},
                           {"__name__", cl_name, nullptr, nullptr, nullptr},
                           {"__qualname__", cl_name, nullptr, nullptr, nullptr},
                           {"__module__", cl_module, nullptr, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

// With Py_TPFLAGS_HAVE_VECTORCALL, this offset tells the interpreter where each instance keeps its
// entry pointer.
PyMemberDef cl_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ClosureObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// A call that arrives as a tuple and a dict is routed through PyVectorcall_Call to the same
// vectorcall entry.
PyType_Slot cl_slots[] = {{Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
                          {Py_tp_traverse, reinterpret_cast<void*>(&cl_traverse)},
                          {Py_tp_clear, reinterpret_cast<void*>(&cl_clear)},
                          {Py_tp_dealloc, reinterpret_cast<void*>(&cl_dealloc)},
                          {Py_tp_repr, reinterpret_cast<void*>(&cl_repr)},
                          {Py_tp_getset, cl_getset},
                          {Py_tp_members, cl_members},
                          {0, nullptr}};

// The captured objects follow the struct, pointer-aligned as its size is.
static_assert(sizeof(ClosureObject) % alignof(PyObject*) == 0);

// Made only by qn::closure, so not instantiable from Python.
PyType_Spec cl_spec = {"native_closure", sizeof(ClosureObject), sizeof(PyObject*),
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       cl_slots};

PyTypeObject* closure_type(PyObject* module) {
  LayerState& layer = layer_state(module);
  // The type is created once per module on first use, and the layer state then owns the reference
  // that release hands over.
  if (!layer.closure_type) layer.closure_type = Ref::check(PyType_FromSpec(&cl_spec)).release();
  return reinterpret_cast<PyTypeObject*>(layer.closure_type);
}

}  // namespace

namespace detail {

PyObject* const* captured(PyObject* closure) {
  // This call exists only for its check, which raises ReferenceError on a cleared closure; the
  // module it returns is not used.
  module_of(closure);
  return objects_of(closure);
}

Ref new_closure(PyObject* module, vectorcallfunc entry, void (*fn)(), const char* doc, PyObject* const* objects,
                size_t n) {
  // Every capture is checked before anything is allocated, so a NULL object leaves nothing to
  // free.
  for (size_t i = 0; i < n; ++i)
    if (!objects[i]) raise(PyExc_SystemError, "native closure over a NULL object");
  PyTypeObject* type = closure_type(module);
  const auto size = static_cast<Py_ssize_t>(n);
  // The itemsize in cl_spec is one pointer, so size reserves exactly n slots after the struct.
  auto* c = PyObject_GC_NewVar(ClosureObject, type, size);
  if (!c) throw_error();
  c->vectorcall = entry;
  c->fn = fn;
  c->doc = doc;
  c->module = Py_NewRef(module);
  Ref obj = Ref::steal(reinterpret_cast<PyObject*>(c));
  PyObject** slots = objects_of(obj.get());
  for (Py_ssize_t i = 0; i < size; ++i) slots[i] = Py_NewRef(objects[i]);
  // Tracking starts only after every field and slot has been filled, so cl_traverse never reads
  // uninitialised pointers.
  PyObject_GC_Track(obj.get());
  return obj;
}

}  // namespace detail

}  // namespace qn
