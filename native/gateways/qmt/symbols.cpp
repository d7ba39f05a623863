// quillon.gateways.qmt.symbols: security codes between the framework's form
// (SH.600000) and the terminal's form (600000.SH). Either side of the dot may
// name the exchange; anything that names neither exchange passes through
// trimmed and upper-cased.
#include "qn.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

#define MODULE_OBJECTS(O) O(Exchange) O(Exchange_SSE) O(Exchange_SZSE)
#define MODULE_NAMES(N) N(code) N(strip) N(upper)

struct State {
  QN_STATE(MODULE_OBJECTS, MODULE_NAMES)
};

using qn::Ref;

// ---- the conversion on UTF-8 text -----------------------------------------

bool is_sh(std::string_view w) { return w == "SH" || w == "SS" || w == "SSE"; }
bool is_sz(std::string_view w) { return w == "SZ" || w == "SZSE"; }

enum class Form { Qmt, Quillon };

// `raw` is already trimmed and upper-cased.
std::string convert(std::string_view raw, Form to) {
  size_t dot = raw.find('.');
  if (raw.empty() || dot == std::string_view::npos) return std::string(raw);
  std::string_view left = raw.substr(0, dot), right = raw.substr(dot + 1);
  std::string out;
  if (to == Form::Qmt) {
    if (is_sh(left)) return out.append(right).append(".SH");
    if (is_sz(left)) return out.append(right).append(".SZ");
    if (is_sh(right)) return out.append(left).append(".SH");
    if (is_sz(right)) return out.append(left).append(".SZ");
  } else {
    if (is_sh(right)) return out.append("SH.").append(left);
    if (is_sz(right)) return out.append("SZ.").append(left);
    if (is_sh(left)) return out.append("SH.").append(right);
    if (is_sz(left)) return out.append("SZ.").append(right);
  }
  return std::string(raw);
}

// Text through UTF-8 with lone surrogates kept, so any str round-trips.
std::string utf8_of(PyObject* s) {
  Ref b = Ref::check(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
}

Ref str_of(const std::string& s) {
  return Ref::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// The code trimmed and upper-cased, as UTF-8; ASCII text never leaves C++.
std::string normalise(State& st, PyObject* code) {
  if (PyUnicode_IS_ASCII(code)) {
    std::string raw(qn::strip_ascii(qn::ascii_view(code)));
    for (char& c : raw)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return raw;
  }
  // Unicode whitespace and case mappings (ß -> SS) are the interpreter's.
  Ref stripped = qn::call_method(code, st.str_strip);
  Ref upper = qn::call_method(stripped.get(), st.str_upper);
  return utf8_of(upper.get());
}

// ---- ASCII codes, the common case: one pass, one allocation ---------------

struct Span {
  const char* p;
  size_t n;
};

// Branch-free, so the copying loops below stay straight-line.
char upper(char c) {
  return static_cast<char>(c - (static_cast<unsigned char>(c - 'a') < 26 ? 'a' - 'A' : 0));
}

bool word_is(Span w, std::string_view lit) {
  if (w.n != lit.size()) return false;
  for (size_t k = 0; k < w.n; ++k)
    if (upper(w.p[k]) != lit[k]) return false;
  return true;
}
bool span_sh(Span w) { return word_is(w, "SH") || word_is(w, "SS") || word_is(w, "SSE"); }
bool span_sz(Span w) { return word_is(w, "SZ") || word_is(w, "SZSE"); }

// ASCII text upper-cased a word at a time: in a word of 7-bit bytes, adding
// 0x1f sets a byte's top bit from 'a' up and adding 0x05 from '{' up, with no
// carry into the next byte. Short texts take two overlapping words, which is
// harmless since the same bytes come out the same.
template <class W>
void upper_word_at(char* dst, const char* src) {
  constexpr W ones = static_cast<W>(static_cast<W>(~W{0}) / 0xff);  // 0x0101...
  W w;
  std::memcpy(&w, src, sizeof w);
  const W lower = static_cast<W>(static_cast<W>(w + 0x1f * ones) & static_cast<W>(~(w + 0x05 * ones)) & (0x80 * ones));
  w = static_cast<W>(w ^ (lower >> 2));
  std::memcpy(dst, &w, sizeof w);
}

template <class W>
void upper_words(char* dst, const char* src, size_t n) {
  constexpr size_t size = sizeof(W);
  for (size_t k = 0; k + size <= n; k += size) upper_word_at<W>(dst + k, src + k);
  if (n % size) upper_word_at<W>(dst + n - size, src + n - size);
}

char* upper_copy(char* dst, Span src) {
  if (src.n >= 8) upper_words<std::uint64_t>(dst, src.p, src.n);
  else if (src.n >= 4) upper_words<std::uint32_t>(dst, src.p, src.n);
  else if (src.n >= 2) upper_words<std::uint16_t>(dst, src.p, src.n);
  else if (src.n == 1) dst[0] = upper(src.p[0]);
  return dst + src.n;
}

// A new str: the code upper-cased, with an exchange suffix (".SH") or
// prefix ("SH."), already upper case, on the side `Fix` says.
enum class Fix { None, Suffix, Prefix };

template <Fix F>
Ref ascii_join(Span code, const char* fix = "") {
  constexpr size_t fix_n = F == Fix::None ? 0 : 3;  // ".SH", "SZ." and the like
  // 127 as the widest character: the result is compact ASCII, written in place.
  Ref out = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(code.n + fix_n), 127));
  char* dst = static_cast<char*>(PyUnicode_DATA(out.get()));
  if constexpr (F == Fix::Prefix) {
    std::memcpy(dst, fix, fix_n);
    dst += fix_n;
  }
  dst = upper_copy(dst, code);
  if constexpr (F == Fix::Suffix) std::memcpy(dst, fix, fix_n);
  return out;
}

Ref ascii_convert(PyObject* code, Form to) {
  const std::string_view text = qn::strip_ascii(qn::ascii_view(code));
  Span raw{text.data(), text.size()};
  const void* dot_ptr = raw.n ? std::memchr(raw.p, '.', raw.n) : nullptr;
  if (!dot_ptr) return ascii_join<Fix::None>(raw);
  size_t dot = static_cast<size_t>(static_cast<const char*>(dot_ptr) - raw.p);
  Span left{raw.p, dot}, right{raw.p + dot + 1, raw.n - dot - 1};
  if (to == Form::Qmt) {
    if (span_sh(left)) return ascii_join<Fix::Suffix>(right, ".SH");
    if (span_sz(left)) return ascii_join<Fix::Suffix>(right, ".SZ");
    if (span_sh(right)) return ascii_join<Fix::Suffix>(left, ".SH");
    if (span_sz(right)) return ascii_join<Fix::Suffix>(left, ".SZ");
  } else {
    if (span_sh(right)) return ascii_join<Fix::Prefix>(left, "SH.");
    if (span_sz(right)) return ascii_join<Fix::Prefix>(left, "SZ.");
    if (span_sh(left)) return ascii_join<Fix::Prefix>(right, "SH.");
    if (span_sz(left)) return ascii_join<Fix::Prefix>(right, "SZ.");
  }
  return ascii_join<Fix::None>(raw);
}

Ref convert_str(State& st, PyObject* code, Form to) {
  if (PyUnicode_IS_ASCII(code)) return ascii_convert(code, to);
  return str_of(convert(normalise(st, code), to));
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- functions ------------------------------------------------------------

constexpr char to_qmt_code_doc[] =
    "to_qmt_code($module, /, code)\n--\n\n"
    "Convert ``SH.600000`` / ``SZ.000001`` / ``600000.SH`` \u2192 ``600000.SH``.";
Ref to_qmt_code(State& st, qn::Str code) { return convert_str(st, code, Form::Qmt); }

constexpr char from_qmt_code_doc[] =
    "from_qmt_code($module, /, code)\n--\n\n"
    "Convert ``600000.SH`` \u2192 ``SH.600000`` (quillon-style).";
Ref from_qmt_code(State& st, qn::Str code) { return convert_str(st, code, Form::Quillon); }

constexpr char exchange_from_qmt_code_doc[] = "exchange_from_qmt_code($module, /, code)\n--\n\n";
Ref exchange_from_qmt_code(State& st, qn::Str code) {
  Ref q = convert_str(st, code, Form::Qmt);
  // Empty codes, bare numbers and other markets all count as Shanghai.
  return Ref::borrow(ends_with(utf8_of(q.get()), ".SZ") ? st.Exchange_SZSE : st.Exchange_SSE);
}

constexpr char security_codes_for_lookup_doc[] =
    "security_codes_for_lookup($module, /, security)\n--\n\n"
    "All code forms that may appear in bridge payloads for this security.";
Ref security_codes_for_lookup(State& st, qn::Handle security) {
  Ref code = qn::getattr(security, st.str_code);
  if (!PyUnicode_CheckExact(code.get())) {
    // code.upper() comes first in the set, so its error (if any) wins.
    qn::call_method(code.get(), st.str_upper);
    qn::exact_str(code.get(), "code");
  }
  Ref up = qn::call_method(code.get(), st.str_upper);
  Ref q = convert_str(st, code.get(), Form::Qmt);
  Ref f = convert_str(st, code.get(), Form::Quillon);
  Ref forms = Ref::check(PySet_New(nullptr));
  auto add = [&](const Ref& s) {
    if (PySet_Add(forms.get(), s.get()) < 0) qn::throw_error();
  };
  add(code);
  add(up);
  add(q);
  add(f);
  // Converting again trims again: "SH.0 " came from "0 .SH" and is not yet clean.
  add(convert_str(st, f.get(), Form::Qmt));
  add(convert_str(st, q.get(), Form::Quillon));
  return forms;
}

PyMethodDef methods[] = {
    QN_FUNCTION("to_qmt_code", to_qmt_code, to_qmt_code_doc),
    QN_FUNCTION("from_qmt_code", from_qmt_code, from_qmt_code_doc),
    QN_FUNCTION("exchange_from_qmt_code", exchange_from_qmt_code, exchange_from_qmt_code_doc),
    QN_FUNCTION("security_codes_for_lookup", security_codes_for_lookup, security_codes_for_lookup_doc),
    QN_END_METHODS,
};

void init(PyObject* module, State& st) {
  qn::store_field(st.Exchange, qn::import_from("quillon.core.constants", "Exchange"));
  qn::store_field(st.Exchange_SSE, qn::getattr(st.Exchange, "SSE"));
  qn::store_field(st.Exchange_SZSE, qn::getattr(st.Exchange, "SZSE"));
  Ref security = qn::import_from("quillon.core.security", "Security");
  qn::add_object(module, "Exchange", st.Exchange);
  qn::add_object(module, "Security", security);
}

}  // namespace

QN_MODULE(symbols, State, "Symbol helpers between quillon Security codes and Big QMT codes.", methods, init)
