// Arguments: each public callable declares its signature once, as the text
// signature at the head of its docstring ("name($module, /, a, b=0, *, c)").
// The same text gives inspect.signature() its answer, the parser its rules
// and the defaults their values, so the three cannot drift. The parser
// follows the interpreter's conventions for positional-or-keyword,
// keyword-only, *args and **kwargs, and every message text of the argument
// checks lives in args.cpp.
#pragma once

#include "ref.hpp"

#include <string>
#include <vector>

namespace qn {

/// A parsed text signature (pure C++ data, shared by all interpreters).
struct Sig {
  /// A default as written in the signature.
  struct Default {
    enum Kind { Missing, None, True, False, Int, Float, Str, Name } kind = Missing;
    bool fits = false;     // Int: the value fits a long long
    long long i = 0;       // Int
    double d = 0.0;        // Float (and Int, as float() gives it)
    std::string text;      // Int: the digits; Str: the UTF-8 text; Name: the module attribute
  };
  struct Param {
    std::string name;
    Default dflt;
    bool has_default() const noexcept { return dflt.kind != Default::Missing; }
  };
  std::string name;           // function name used in messages
  std::vector<Param> params;  // named parameters, positional ones first
  Py_ssize_t n_posonly = 0;   // leading positional-only parameters
  Py_ssize_t n_pos = 0;       // positional (positional-only + positional-or-keyword)
  Py_ssize_t n_required = 0;  // leading positional parameters without default
  bool var_args = false;
  bool var_kw = false;
  std::string bound;          // "self" of "$self" (empty for none)
  std::string var_args_name;  // "args" of "*args"
  std::string var_kw_name;    // "kwargs" of "**kwargs"
  /// True when a default names a module attribute rather than a literal.
  bool has_name_default() const noexcept;

  /// Parses "name($module, /, a, b=1, *args, c, **kw)\n--\n\n..."; aborts on
  /// a malformed signature, which is a programming error.
  static Sig parse(const char* doc);
};

/// The Sig of a docstring, parsed once per process.
template <const char* Doc>
const Sig& sig_of() {
  static const Sig sig = Sig::parse(Doc);
  return sig;
}

/// The value of a default (None, True, False, a number, a quoted text, or
/// the name of an attribute of `module`), as a new reference.
Ref default_object(const Sig::Default& d, PyObject* module);

/// One call's arguments matched to a signature: `v[i]` is the borrowed
/// value of named parameter i, NULL when not given (it then has a default).
struct Matched {
  PyObject* const* rest = nullptr;  // extra positionals (*args), borrowed
  Py_ssize_t n_rest = 0;
  Ref kw;                           // extra keywords (**kwargs), or NULL
};
void match_args(const Sig& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** v,
                Matched& m);

// ---- argument conversions -------------------------------------------------
// Each refuses a wrong type with the interpreter-wide message
// "Argument '<name>' has incorrect type (expected <type>, got <type>)".

[[noreturn]] void raise_arg_type(const char* arg, const char* expected, PyObject* got);

/// An exact `str` (no subclasses, no None); returns it borrowed.
PyObject* exact_str(PyObject* o, const char* arg);
/// An exact `str` or None; returns it borrowed.
PyObject* str_or_none(PyObject* o, const char* arg);
/// An exact `dict`; returns it borrowed.
PyObject* exact_dict(PyObject* o, const char* arg);
/// An exact `dict` or None; returns it borrowed.
PyObject* dict_or_none(PyObject* o, const char* arg);
/// An exact `list`; returns it borrowed.
PyObject* exact_list(PyObject* o, const char* arg);
/// An exact `list` or None; returns it borrowed.
PyObject* list_or_none(PyObject* o, const char* arg);

/// True when `o` is a number that int() takes (int, bool, float, or a type
/// with __int__ / __index__); str and bytes are not numbers here.
bool is_int_like(PyObject* o) noexcept;
/// True when `o` is a number that float() takes without parsing text.
bool is_float_like(PyObject* o) noexcept;

/// int(o) for a number: a new exact int of any size (floats truncate).
Ref to_int(PyObject* o, const char* arg);
/// int(o) as a C long long; OverflowError when it does not fit.
long long to_ll(PyObject* o, const char* arg);
/// float(o) for a number.
double to_double(PyObject* o, const char* arg);

/// Checks the result of a method declared to return `str` (None passes).
PyObject* expect_str_result(PyObject* o);

}  // namespace qn
