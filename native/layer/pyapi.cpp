// Calls, text helpers and printing for the shared layer.
#include "pyapi.hpp"
#include "state.hpp"

namespace qn {

// Throws PyError when interning fails, as every builder here does through Ref::check.
Ref intern(const char* s) { return Ref::check(PyUnicode_InternFromString(s)); }

// Hands the new reference to the caller: prepare_layer keeps these names in `shared` for the life
// of the process.
PyObject* intern_raw(const char* s) { return intern(s).release(); }

Ref new_str(std::string_view s) {
  return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref py_float(double d) { return Ref::check(PyFloat_FromDouble(d)); }

Ref py_int(long long v) { return Ref::check(PyLong_FromLongLong(v)); }

Ref name_tuple(std::initializer_list<const char*> names) {
  Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes over the reference, so each name is released into its slot; if an
  // intern throws, the later slots are still NULL when `t` is dropped.
  for (const char* n : names) PyTuple_SET_ITEM(t.get(), i++, intern(n).release());
  return t;
}

Ref text_tuple(std::initializer_list<const char*> texts) {
  Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
  Py_ssize_t i = 0;
  for (const char* s : texts) PyTuple_SET_ITEM(t.get(), i++, new_str(s).release());
  return t;
}

Ref dict_of(std::initializer_list<std::pair<Handle, Handle>> items) {
  // Presized to the number of pairs so the inserts below do not grow the table.
  Ref d = Ref::check(_PyDict_NewPresized(static_cast<Py_ssize_t>(items.size())));
  for (const auto& [key, value] : items) dict_set(d, key, value);
  return d;
}

namespace detail {
void raise_attribute_error(PyObject* o, PyObject* name) {
  // Only an AttributeError is completed; any other error in flight is rethrown as it is.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyObject* exc = PyErr_GetRaisedException();
    auto* error = reinterpret_cast<PyAttributeErrorObject*>(exc);
    // Name and object are filled in only when both are still unset, so an error that already names
    // its target is left alone.
    if (!error->name && !error->obj &&
        (PyObject_SetAttr(exc, shared.name, name) < 0 || PyObject_SetAttr(exc, shared.obj, o) < 0)) {
      Py_DECREF(exc);  // the failure to set them is the error now
      throw_error();
    }
    // Puts the completed exception back as the error in flight before throwing.
    PyErr_SetRaisedException(exc);
  }
  throw_error();
}
}  // namespace detail

Ref getattr_opt(Handle o, Handle name) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* v = nullptr;
  // Returns 0 with `v` NULL for a missing attribute, which gives the empty Ref; only other
  // failures return below 0.
  if (PyObject_GetOptionalAttr(o, name, &v) < 0) throw_error();
  return Ref::steal(v);
#else
  PyObject* v = PyObject_GetAttr(o, name);
  if (v) return Ref::steal(v);
  // A missing attribute shows as an AttributeError, cleared here; any other error propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
  PyErr_Clear();
  return Ref();
#endif
}

LayerState& layer_state(PyObject* module) {
  void* state = PyModule_GetState(module);
  // PyModule_GetState gives NULL both with and without an error set; a SystemError is set only in
  // the second case.
  if (!state) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module without the layer's state");
    throw_error();
  }
  return *static_cast<LayerState*>(state);
}

Ref import_module(const char* name) { return Ref::check(PyImport_ImportModule(name)); }

Ref import_from(const char* module, const char* name) {
  Ref m = import_module(module);
  return Ref::check(PyObject_GetAttrString(m.get(), name));
}

Ref enum_member(const char* module, const char* enum_name, const char* member) {
  return getattr(import_from(module, enum_name), member);
}


Ref strip_ascii(Handle s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  const int kind = PyUnicode_KIND(s.get());
  const void* data = PyUnicode_DATA(s.get());
  // Only ASCII whitespace counts: U+00A0 and other non-ASCII spaces stay. For "  ab\t", b becomes
  // 2 and e 4, giving "ab".
  auto is_space = [](Py_UCS4 c) { return c < 128 && py_ascii_space(static_cast<unsigned char>(c)); };
  Py_ssize_t b = 0, e = n;
  while (b < e && is_space(PyUnicode_READ(kind, data, b))) ++b;
  while (e > b && is_space(PyUnicode_READ(kind, data, e - 1))) --e;
  // Nothing to trim: the same object comes back with a new reference.
  if (b == 0 && e == n) return Ref::borrow(s);
  return Ref::check(PyUnicode_Substring(s, b, e));
}

Ref str_or(Handle o, const char* fallback) {
  PyObject* t = PyObject_Str(o);
  if (t) return Ref::steal(t);
  // The error from str() is cleared whatever its type.
  PyErr_Clear();
  return new_str(fallback);
}

namespace {

// `line` with what `encoding` cannot encode written as backslash escapes, as
// a str again.
Ref escaped_for(Handle line, Handle encoding) {
  // Without a str `encoding`, ASCII is assumed. Encoding with backslashreplace and decoding
  // strictly gives a str whose unencodable characters are escapes: "é" under ASCII becomes the
  // four characters \xe9.
  const char* name = "ascii";
  if (encoding && PyUnicode_Check(encoding.get())) {
    name = PyUnicode_AsUTF8(encoding);
    if (!name) throw_error();
  }
  Ref bytes = Ref::check(PyUnicode_AsEncodedString(line, name, "backslashreplace"));
  return Ref::check(PyUnicode_FromEncodedObject(bytes.get(), name, "strict"));
}

}  // namespace

void print_line(Handle text) {
  // Held: the write may replace sys.stdout, dropping the borrowed one.
  Ref out = Ref::borrow(PySys_GetObject("stdout"));
  if (!out) raise(PyExc_RuntimeError, "lost sys.stdout");
  if (out.get() == Py_None) return;  // as print(): no stream, nothing written
  // The newline is part of the one string, so the line goes out in a single write call.
  Ref line = Ref::check(PyUnicode_FromFormat("%S\n", text.get()));
  try {
    call_method(out, detail::shared.write, line);
    return;
  } catch (const PyError&) {
    // A console that cannot show a character must not fail the order
    // whose line it is printing.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw;
    PyErr_Clear();
  }
  // Tried once more, with only the line's unencodable characters escaped for the stream's own
  // encoding.
  Ref encoding = getattr_opt(out, detail::shared.encoding);
  call_method(out, detail::shared.write, escaped_for(line, encoding));
}

void print_line(std::string_view text) { print_line(new_str(text)); }

// ---- the layer's own start ----------------------------------------------------

namespace detail {
LayerShared shared{};
}  // namespace detail

namespace {

PyObject* on_exit(PyObject*, PyObject*) {
  detail::mark_exiting();
  Py_RETURN_NONE;
}

PyMethodDef on_exit_def = {"_quillon_native_exiting", on_exit, METH_NOARGS, nullptr};
// Set only at the end of a prepare_layer that succeeded.
bool prepared = false;

}  // namespace

void prepare_layer() {
  if (prepared) return;
  // Built in a local and copied into `shared` only after every step succeeded, so a failure leaves
  // `shared` and `prepared` as they were and the next module exec tries again; math_ceil stays
  // NULL until its first use.
  detail::LayerShared made{};
  made.write = intern_raw("write");
  made.encoding = intern_raw("encoding");
  made.dunder_init = intern_raw("__init__");
  made.dunder_round = intern_raw("__round__");
  made.name = intern_raw("name");
  made.obj = intern_raw("obj");
  Ref fn = Ref::check(PyCFunction_New(&on_exit_def, nullptr));
  Ref atexit = import_module("atexit");
  Ref name = intern("register");
  // atexit.register(on_exit), so mark_exiting runs when the interpreter begins to exit.
  call_method(atexit, name, fn);
  detail::shared = made;
  prepared = true;
}

}  // namespace qn
