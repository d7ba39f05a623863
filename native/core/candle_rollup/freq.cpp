// The grammar of bar frequencies ("1Min", "5Min", "15min", "1Day").
#include "rollup.hpp"

#include <string>
#include <string_view>

namespace rollup {

namespace {

bool unit_word(std::string_view text, bool& day) {
  char w[8];
  if (text.empty() || text.size() > 7) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    w[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view word(w, text.size());
  for (const char* u : {"min", "m", "mins", "minutes"})
    if (word == u) return day = false, true;
  for (const char* u : {"day", "d", "days"})
    if (word == u) return day = true, true;
  return false;
}

// Matches `freq` (an exact str) against the frequency pattern. False when it
// does not match; raises only what int() of the digits raises. ASCII text is
// read here (for ASCII the pattern is a plain token grammar, and \s is what
// str.strip() removes); any other text goes through the compiled pattern.
bool match_freq(State& st, PyObject* freq, bool& day, Ref& n) {
  if (PyUnicode_IS_ASCII(freq)) {
    const std::string_view text = qn::strip_ascii(qn::ascii_view(freq));
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == 0) return false;
    const std::string_view digits = text.substr(0, i);
    const std::string_view word = qn::strip_ascii(text.substr(i));
    if (!unit_word(word, day)) return false;  // whitespace inside the word fails here
    if (digits.size() <= 18) {
      long long v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      n = qn::py_int(v);
    } else {
      // Long digit runs follow int() exactly, its digit limit included.
      const std::string copy(digits);
      n = Ref::check(PyLong_FromString(copy.c_str(), nullptr, 10));
    }
    return true;
  }
  Ref m = qn::call_method(st.FREQ_RE, st.str_match, freq);
  if (m.get() == Py_None) return false;
  Ref groups = qn::call_method(m, st.str_groups);
  if (!PyTuple_CheckExact(groups.get()) || PyTuple_GET_SIZE(groups.get()) != 2)
    qn::raise(PyExc_SystemError, "unexpected groups of the frequency pattern");
  n = Ref::check(PyNumber_Long(PyTuple_GET_ITEM(groups.get(), 0)));
  Ref lowered = qn::call_method(PyTuple_GET_ITEM(groups.get(), 1), st.str_lower);
  // Only the first letter decides: "d" (and nothing else) lower-cases to "d".
  day = PyUnicode_GET_LENGTH(lowered.get()) > 0 && PyUnicode_READ_CHAR(lowered.get(), 0) == 'd';
  return true;
}

// parse_bar_freq's work: (day, n), or false with ValueError set (one of the
// two texts). The error is set, not thrown: a refused text is an ordinary
// answer here, and a C++ throw would cost more than the parse.
bool parse_freq(State& st, PyObject* freq, bool& day, Ref& n) {
  if (PyUnicode_GET_LENGTH(freq) == 0) {
    PyErr_Format(PyExc_ValueError, "freq=%R is not a valid bar frequency", freq);
    return false;
  }
  if (match_freq(st, freq, day, n)) return true;
  PyErr_Format(PyExc_ValueError, "freq=%R is not supported. Use forms like '1Min', '5Min', '15min', or '1Day'.",
               freq);
  return false;
}

}  // namespace

Ref aggregatable_nmin(State& st, PyObject* freq) {
  bool day = false;
  Ref n;
  if (PyUnicode_GET_LENGTH(freq) == 0) return Ref();
  bool matched = false;
  // int() of a very long digit run raises ValueError, which the grammar's
  // callers take as "not a frequency".
  try {
    matched = match_freq(st, freq, day, n);
  } catch (const qn::PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw;
    PyErr_Clear();
  }
  if (!matched || day) return Ref();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
  if (overflow || !aggregatable(v)) return Ref();
  return n;
}

Ref parse_bar_freq(State& st, qn::Str freq) {
  bool day = false;
  Ref n;
  if (!parse_freq(st, freq, day, n)) return Ref();  // NULL with the error set
  return Ref::check(PyTuple_Pack(2, day ? st.text_day : st.text_min, n.get()));
}

Ref try_parse_aggregatable_nmin(State& st, qn::Str freq) {
  Ref n = aggregatable_nmin(st, freq);
  return n ? std::move(n) : qn::none();
}

Ref is_nmin_aggregatable(State& st, qn::Str freq) {
  return qn::boolean(static_cast<bool>(aggregatable_nmin(st, freq)));
}

Ref to_backtest_interval(State& st, qn::Str freq) {
  bool day = false;
  Ref n;
  if (!parse_freq(st, freq, day, n)) return Ref();  // NULL with the error set
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
  if (overflow) return Ref::check(PyUnicode_FromFormat("%S%s", n.get(), day ? "day" : "min"));
  return qn::new_str(std::to_string(v) + (day ? "day" : "min"));
}

}  // namespace rollup
