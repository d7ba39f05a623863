// The argument parser and every message text of the argument checks.
#include "args.hpp"
#include "bind.hpp"
#include "pyapi.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qn {

// ---- text signatures ------------------------------------------------------

namespace {

// Only the ASCII digits 0-9 count here.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The default of one parameter, from its text in the signature.
Sig::Default parse_default(const std::string& t) {
  Sig::Default d;
  if (t == "None") {
    d.kind = Sig::Default::None;
  } else if (t == "True") {
    d.kind = Sig::Default::True;
  } else if (t == "False") {
    d.kind = Sig::Default::False;
  } else if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) {
    d.kind = Sig::Default::Str;
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      // A backslash is dropped and the next character kept, so 'a\'b' gives a'b. A backslash right
      // before the closing quote fails the i+2 bound and is kept literally.
      if (t[i] == '\\' && i + 2 < t.size()) ++i;  // \\ and \' only
      d.text += t[i];
    }
  } else if (!t.empty() && (is_digit(t[0]) || ((t[0] == '-' || t[0] == '.') && t.size() > 1))) {
    // Any of '.', 'e' or 'E' makes the default a float. For example, "1e3" is a float and "10" is
    // an int.
    bool is_float = t.find_first_of(".eE") != std::string::npos;
    char* endp = nullptr;
    // The whole text is parsed as a double to check it for both kinds. Text with no number at all
    // sets an error, and trailing characters leave endp short; either case is fatal.
    d.d = PyOS_string_to_double(t.c_str(), &endp, nullptr);
    if (d.d == -1.0 && PyErr_Occurred()) fatal("qn: bad numeric default in a text signature");
    if (!endp || *endp) fatal("qn: bad numeric default in a text signature");
    if (is_float) {
      d.kind = Sig::Default::Float;
    } else {
      d.kind = Sig::Default::Int;
      // The text is kept so that an int too wide for long long can be rebuilt from it in
      // default_object.
      d.text = t;
      // strtoll reports overflow only through errno, so errno is reset first. For example,
      // "99999999999999999999" sets ERANGE, which leaves fits false.
      errno = 0;
      d.i = std::strtoll(t.c_str(), &endp, 10);
      d.fits = errno == 0 && *endp == 0;
    }
  } else {
    // Anything else must be an identifier-like token. It is resolved as an attribute of the module
    // each time default_object runs.
    for (char c : t)
      if (!(is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
        fatal("qn: unsupported default in a text signature");
    d.kind = Sig::Default::Name;
    d.text = t;
  }
  return d;
}

}  // namespace

// Markers change how the parameters after them count. For example, "f($self, a, b=1, /, *, c)"
// gives bound "self", params a, b, c, n_posonly 2, n_pos 2 and n_required 1.
Sig Sig::parse(const char* doc) {
  const textsig::Parts parts = textsig::split(doc);
  if (!parts.found) fatal("qn: docstring without a text signature");
  Sig sig;
  sig.name = parts.name;
  bool kwonly = false;
  bool seen_default = false;
  textsig::for_each_param(parts.params, [&](std::string_view param) {
    if (param.empty()) fatal("qn: empty parameter in a text signature");
    switch (textsig::kind_of(param)) {
      case textsig::Kind::Bound:
        // $module is not recorded. Any other $-name is stored without its '$'.
        if (param != "$module") sig.bound = param.substr(1);
        return;
      case textsig::Kind::PositionalEnd:
        sig.n_posonly = static_cast<Py_ssize_t>(sig.params.size());
        return;
      case textsig::Kind::KeywordStart:
        kwonly = true;
        return;
      case textsig::Kind::VarKw:
        sig.var_kw = true;
        // substr(2) drops the "**". For *args below, substr(1) drops the "*", and every later
        // parameter becomes keyword-only.
        sig.var_kw_name = param.substr(2);
        return;
      case textsig::Kind::VarArgs:
        sig.var_args = true;
        sig.var_args_name = param.substr(1);
        kwonly = true;
        return;
      case textsig::Kind::Named:
        break;
    }
    Param p;
    const size_t eq = param.find('=');
    p.name = textsig::trim(param.substr(0, eq));
    if (eq != std::string_view::npos) p.dflt = parse_default(std::string(textsig::trim(param.substr(eq + 1))));
    if (!kwonly) {
      if (p.has_default()) {
        seen_default = true;
      } else {
        // As in Python, a positional parameter without a default may not follow one with a
        // default. Keyword-only parameters are exempt from this rule.
        if (seen_default) fatal("qn: required parameter after a default");
        ++sig.n_required;
      }
      ++sig.n_pos;
    }
    sig.params.push_back(std::move(p));
  });
  return sig;
}

bool Sig::has_name_default() const noexcept {
  for (const Param& p : params)
    if (p.dflt.kind == Default::Name) return true;
  return false;
}

// A new object is made on each call. A Name default is read from the module at that moment, and a
// missing attribute raises.
Ref default_object(const Sig::Default& d, PyObject* module) {
  switch (d.kind) {
    case Sig::Default::None:
      return none();
    case Sig::Default::True:
      return boolean(true);
    case Sig::Default::False:
      return boolean(false);
    case Sig::Default::Int:
      return d.fits ? Ref::check(PyLong_FromLongLong(d.i)) : Ref::check(PyLong_FromString(d.text.c_str(), nullptr, 10));
    case Sig::Default::Float:
      return Ref::check(PyFloat_FromDouble(d.d));
    case Sig::Default::Str:
      return Ref::check(PyUnicode_FromStringAndSize(d.text.data(), static_cast<Py_ssize_t>(d.text.size())));
    case Sig::Default::Name:
      return Ref::check(PyObject_GetAttrString(module, d.text.c_str()));
    case Sig::Default::Missing:
      break;
  }
  // Callers must check has_default first: a Missing default is fatal here.
  fatal("qn: a required parameter has no default");
}

// ---- the signature inspect shows ------------------------------------------

namespace {

// The parts, fetched at the first signature asked for and filled all at
// once, so a failure leaves none behind.
const SignatureParts& signature_parts(PyObject* module) {
  // The parts live in the module's state, and parts.signature is stored last, so a non-null
  // signature means all the parts are there.
  SignatureParts& parts = layer_state(module).sig;
  if (parts.signature) return parts;
  static const char* const kinds[SignatureParts::Kinds] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD",
                                                           "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"};
  // Everything is fetched into Refs first. A failure throws, and the Refs drop what was fetched,
  // leaving parts empty for the next try.
  Ref inspect = import_module("inspect");
  Ref parameter = getattr(inspect, "Parameter");
  Ref kind[SignatureParts::Kinds];
  for (int i = 0; i < SignatureParts::Kinds; ++i) kind[i] = getattr(parameter, kinds[i]);
  Ref kw_default = name_tuple({"default"});
  Ref signature = getattr(inspect, "Signature");
  // The import may have let another thread (or a signature asked for by the
  // code it ran) fill them first.
  if (parts.signature) return parts;
  // release hands each reference to the module state, which keeps it from then on.
  parts.parameter = parameter.release();
  for (int i = 0; i < SignatureParts::Kinds; ++i) parts.kind[i] = kind[i].release();
  parts.kw_default = kw_default.release();
  parts.signature = signature.release();
  return parts;
}

}  // namespace

// The bound name comes first, as positional-only with no default. *args goes just before the first
// keyword-only parameter; for example, f($self, a, *args, b) gives self, a, *args, b.
Ref signature_object(const Sig& sig, PyObject* module) {
  const SignatureParts& parts = signature_parts(module);
  Ref list = new_list(0);
  auto add = [&](const std::string& name, SignatureParts::Kind kind, const Sig::Default* dflt) {
    Ref pname = new_str(name);
    if (dflt && dflt->kind != Sig::Default::Missing) {
      Ref value = default_object(*dflt, module);
      PyObject* argv[] = {pname.get(), parts.kind[kind], value.get()};
      // The name and kind are passed positionally and the default by the keyword "default".
      list_append(list, call_kw(parts.parameter, argv, 2, parts.kw_default));
    } else {
      list_append(list, call(parts.parameter, pname, parts.kind[kind]));
    }
  };
  if (!sig.bound.empty()) add(sig.bound, SignatureParts::PositionalOnly, nullptr);
  const Py_ssize_t n = static_cast<Py_ssize_t>(sig.params.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i == sig.n_pos && sig.var_args) add(sig.var_args_name, SignatureParts::VarPositional, nullptr);
    const SignatureParts::Kind kind = i < sig.n_posonly ? SignatureParts::PositionalOnly
                                      : i < sig.n_pos   ? SignatureParts::PositionalOrKeyword
                                                        : SignatureParts::KeywordOnly;
    add(sig.params[static_cast<size_t>(i)].name, kind, &sig.params[static_cast<size_t>(i)].dflt);
  }
  // When there are no keyword-only parameters, *args goes at the end.
  if (sig.var_args && sig.n_pos == n) add(sig.var_args_name, SignatureParts::VarPositional, nullptr);
  if (sig.var_kw) add(sig.var_kw_name, SignatureParts::VarKeyword, nullptr);
  return call(parts.signature, list);
}

// ---- matching -------------------------------------------------------------

namespace {

// When the signature is exact, "exactly" replaces the bound word. For example, f(a, b) called with
// three arguments reports "f() takes exactly 2 positional arguments (3 given)".
[[noreturn]] void raise_count(const Sig& sig, bool exact_allowed, Py_ssize_t expected,
                              const char* bound, Py_ssize_t given) {
  const char* how = exact_allowed ? "exactly" : bound;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.name.c_str(), how, expected, expected == 1 ? "" : "s", given);
  throw PyError{};
}

// True when the text of `key` equals `name` (ASCII names, UTF-8 compare).
bool name_matches(PyObject* key, const std::string& name) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &len);
  if (!s) {
    PyErr_Clear();  // unencodable name: it matches no parameter
    return false;
  }
  return static_cast<size_t>(len) == name.size() && std::memcmp(s, name.data(), name.size()) == 0;
}

}  // namespace

void match_args(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** v,
                Matched& m) {
  const Py_ssize_t n_params = static_cast<Py_ssize_t>(sig.params.size());
  for (Py_ssize_t i = 0; i < n_params; ++i) v[i] = nullptr;
  // A signature is "exact" when it takes a fixed number of positionals.
  const bool exact = sig.n_required == sig.n_pos && !sig.var_args;
  if (nargs > sig.n_pos && !sig.var_args) raise_count(sig, exact, sig.n_pos, "at most", nargs);
  const Py_ssize_t n_positional = nargs < sig.n_pos ? nargs : sig.n_pos;
  for (Py_ssize_t i = 0; i < n_positional; ++i) v[i] = args[i];
  if (nargs > sig.n_pos) {
    m.rest = args + sig.n_pos;
    m.n_rest = nargs - sig.n_pos;
  }

  // In vectorcall form, the keyword values follow the nargs positional values in args.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%s() keywords must be strings", sig.name.c_str());
    Py_ssize_t found = -1;
    // Names compare as UTF-8 text, so a keyword built at run time matches too.
    for (Py_ssize_t i = sig.n_posonly; i < n_params && found < 0; ++i)
      if (name_matches(key, sig.params[i].name)) found = i;
    if (found < 0) {
      if (!sig.var_kw)
        raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name.c_str(), key);
      if (!m.kw) m.kw = Ref::check(PyDict_New());
      if (PyDict_SetItem(m.kw.get(), key, value) < 0) throw_error();
      continue;
    }
    // This catches a parameter given both by position and by keyword, and a keyword given twice.
    if (v[found])
      raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name.c_str(), key);
    v[found] = value;
  }

  // At the first gap i, nargs never exceeds i, so the count given is i. For example, f(a, b, c)
  // called as f(1, c=3) reports 3 expected and 1 given.
  for (Py_ssize_t i = 0; i < sig.n_required; ++i)
    if (!v[i]) raise_count(sig, exact, sig.n_required, "at least", i < nargs ? nargs : i);
  // A keyword-only parameter with no default must have been passed.
  for (Py_ssize_t i = sig.n_pos; i < n_params; ++i)
    if (!v[i] && !sig.params[i].has_default())
      raise(PyExc_TypeError, "%s() needs keyword-only argument %s", sig.name.c_str(),
            sig.params[i].name.c_str());
}

// ---- conversions ------------------------------------------------------------

void raise_arg_type(const char* arg, const char* expected, PyObject* got) {
  raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
        Py_TYPE(got)->tp_name);
}

// These checks want the exact type, so a subclass is refused. The object is returned unchanged so
// the call can sit inside an argument list.
PyObject* exact_str(PyObject* o, const char* arg) {
  if (!PyUnicode_CheckExact(o)) raise_arg_type(arg, "str", o);
  return o;
}

PyObject* str_or_none(PyObject* o, const char* arg) {
  if (o != Py_None && !PyUnicode_CheckExact(o)) raise_arg_type(arg, "str", o);
  return o;
}

PyObject* exact_dict(PyObject* o, const char* arg) {
  if (!PyDict_CheckExact(o)) raise_arg_type(arg, "dict", o);
  return o;
}

PyObject* dict_or_none(PyObject* o, const char* arg) {
  if (o != Py_None && !PyDict_CheckExact(o)) raise_arg_type(arg, "dict", o);
  return o;
}

PyObject* exact_list(PyObject* o, const char* arg) {
  if (!PyList_CheckExact(o)) raise_arg_type(arg, "list", o);
  return o;
}

PyObject* list_or_none(PyObject* o, const char* arg) {
  if (o != Py_None && !PyList_CheckExact(o)) raise_arg_type(arg, "list", o);
  return o;
}

// A float counts as int-like, and PyNumber_Long truncates it, so 2.7 becomes 2. Other types need
// __int__ or __index__.
bool is_int_like(PyObject* o) noexcept {
  if (PyLong_Check(o) || PyFloat_Check(o)) return true;
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb && (nb->nb_int || nb->nb_index);
}

bool is_float_like(PyObject* o) noexcept {
  if (PyLong_Check(o) || PyFloat_Check(o)) return true;
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  return nb && (nb->nb_float || nb->nb_index);
}

Ref to_int(PyObject* o, const char* arg) {
  // An exact int is returned as it is. Anything else, subclasses included, goes through
  // PyNumber_Long.
  if (PyLong_CheckExact(o)) return Ref::borrow(o);
  if (!is_int_like(o)) raise_arg_type(arg, "int", o);
  return Ref::check(PyNumber_Long(o));
}

long long to_ll(PyObject* o, const char* arg) {
  if (PyLong_CheckExact(o)) {
    // -1 is a valid value, so only a pending error, such as overflow past long long, makes it a
    // failure.
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw_error();
    return v;
  }
  Ref i = to_int(o, arg);
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

double to_double(PyObject* o, const char* arg) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  if (!is_float_like(o)) raise_arg_type(arg, "float", o);
  // -1.0 is a valid result, so only a pending error marks a failure.
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw_error();
  return d;
}

// A result counts when it is None or exactly a str. Anything else raises TypeError with its type's
// name.
PyObject* expect_str_result(PyObject* o) {
  if (o != Py_None && !PyUnicode_CheckExact(o))
    raise(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(o)->tp_name);
  return o;
}

}  // namespace qn
