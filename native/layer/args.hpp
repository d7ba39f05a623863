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
#include <string_view>
#include <vector>

namespace qn {

// ---- the text-signature grammar ---------------------------------------------
// Read in one place, at compile time (bind.hpp checks a parameter list
// against its signature) and at run time (Sig::parse, the method
// descriptor's __doc__ and __text_signature__).

namespace textsig {

/// A docstring taken apart at its text signature "name(...)\n--\n\n".
struct Parts {
  bool found = false;           // false: no text signature
  std::string_view name;        // "name"
  std::string_view params;      // what stands between the parentheses
  std::string_view signature;   // "(...)", what inspect reads
  std::string_view body;        // the documentation after the marker
};

// string_view::find is not used: GCC's sanitizer builds refuse it in a
// constant expression on a docstring (it tests a pointer into it for NULL).
constexpr size_t find_in(std::string_view text, std::string_view what) {
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (text.substr(i, what.size()) == what) return i;
  return std::string_view::npos;
}

constexpr Parts split(std::string_view doc) {
  constexpr std::string_view marker = ")\n--\n\n";
  const size_t open = find_in(doc, "(");
  const size_t end = find_in(doc, marker);
  if (open == std::string_view::npos || end == std::string_view::npos || end < open) return Parts{};
  return Parts{true, doc.substr(0, open), doc.substr(open + 1, end - open - 1), doc.substr(open, end + 1 - open),
               doc.substr(end + marker.size())};
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Calls `f` with each parameter of `params`, trimmed. Commas inside quoted
/// text or brackets (a default such as 'a, b' or (1, 2)) do not split; a
/// blank last parameter (none at all, or a trailing comma) is not passed.
template <class F>
constexpr void for_each_param(std::string_view params, F&& f) {
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    const char c = params[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      f(trim(params.substr(start, i - start)));
      start = i + 1;
    }
  }
  const std::string_view last = trim(params.substr(start));
  if (!last.empty()) f(last);
}

enum class Kind {
  Bound,          // $module, $self, $cls: supplied by the binding, never passed
  PositionalEnd,  // "/": the parameters before it are positional-only
  KeywordStart,   // "*": the parameters after it are keyword-only
  VarArgs,        // *args
  VarKw,          // **kwargs
  Named,          // name or name=default
};

constexpr Kind kind_of(std::string_view param) {
  if (!param.empty() && param.front() == '$') return Kind::Bound;
  if (param == "/") return Kind::PositionalEnd;
  if (param == "*") return Kind::KeywordStart;
  if (param.substr(0, 2) == "**") return Kind::VarKw;
  if (param.substr(0, 1) == "*") return Kind::VarArgs;
  return Kind::Named;
}

}  // namespace textsig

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

/// inspect.Signature(...) of a parsed signature, its defaults made as
/// default_object makes them. What it needs of inspect is fetched once per
/// module and kept in the module's LayerState.
Ref signature_object(const Sig& sig, PyObject* module);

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
