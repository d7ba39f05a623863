// _layer_probe: drives the shared layer's boundary, classes, state and GIL
// helpers from the tests. Never installed.
#include "qn.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> states_destroyed{0};

#define PROBE_OBJECTS(O) O(Many)
#define PROBE_NAMES(N) N(append)

// Members with constructors and destructors: the state is a C++ object.
struct State {
  QN_STATE(PROBE_OBJECTS, PROBE_NAMES)
  PyObject* module = nullptr;  // borrowed: the state lives inside it
  std::mutex lock;
  std::vector<std::string> log{"built"};
  ~State() { states_destroyed.fetch_add(1); }
};

using qn::Ref;

struct PlatformError {  // not a std::exception, as a COM error is not
  long code;
};

constexpr char throw_doc[] = "throw_cxx($module, /, kind)\n--\n\nRaise a C++ exception of the kind named.";
Ref throw_cxx(State&, qn::Str kind) {
  const char* k = PyUnicode_AsUTF8(kind);
  if (!k) qn::throw_error();
  std::string s(k);
  if (s == "platform") throw PlatformError{-2147467259L};
  if (s == "int") throw 42;
  if (s == "std") throw std::runtime_error("probe failure");
  if (s == "alloc") throw std::bad_alloc();
  qn::raise(PyExc_ValueError, "unknown kind %R", kind.get());
}

constexpr char log_doc[] = "state_log($module, /, add=None)\n--\n\n";
Ref state_log(State& st, qn::StrOrNone add) {
  std::lock_guard<std::mutex> held(st.lock);
  if (!add.is_none()) st.log.emplace_back(PyUnicode_AsUTF8(add));
  Ref out = qn::new_list(static_cast<Py_ssize_t>(st.log.size()));
  for (size_t i = 0; i < st.log.size(); ++i) qn::list_put(out, static_cast<Py_ssize_t>(i), qn::new_str(st.log[i]));
  return out;
}

constexpr char destroyed_doc[] = "states_destroyed($module, /)\n--\n\n";
Ref destroyed(State&) { return qn::py_int(states_destroyed.load()); }

constexpr char sleep_doc[] = "sleep_without_gil($module, /, seconds)\n--\n\n";
Ref sleep_without_gil(State&, double seconds) {
  {
    qn::ReleaseGil released;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  return qn::none();
}

// Defaults and separators inside quotes and brackets, for the signature
// reader at compile time (the parameter list must match) and at run time.
constexpr char bound_doc[] =
    "bound($module, /, text='a, (b\\' c', n=-3, *rest, flag=False, big=123456789012345678901234567890, "
    "**extra)\n--\n\nThe arguments as bound.";
Ref bound(State&, qn::Str text, long long n, qn::VarArgs rest, qn::Handle flag, qn::Int big, qn::VarKw extra) {
  Ref rest_tuple = Ref::check(PyTuple_New(rest.size));
  for (Py_ssize_t i = 0; i < rest.size; ++i) PyTuple_SET_ITEM(rest_tuple.get(), i, Py_NewRef(rest[i]));
  Ref extra_dict = Ref::check(extra.dict ? PyDict_Copy(extra.dict) : PyDict_New());
  return Ref::check(Py_BuildValue("(OLOOOO)", text.get(), n, rest_tuple.get(), flag.get(), big.get(), extra_dict.get()));
}

// Calls fn() `times` times holding Refs across each call, so the interpreter
// may switch threads (and, at exit, end this one) inside a native frame.
constexpr char repeat_doc[] = "call_repeatedly($module, /, fn, times, *args)\n--\n\n";
Ref call_repeatedly(State& st, qn::Handle fn, long long times, qn::VarArgs args) {
  Ref results = qn::new_list(0);
  Ref extra = Ref::check(PyTuple_New(args.size));
  for (Py_ssize_t i = 0; i < args.size; ++i) PyTuple_SET_ITEM(extra.get(), i, Py_NewRef(args[i]));
  for (long long i = 0; i < times; ++i) {
    Ref r = Ref::check(PyObject_Call(fn, extra.get(), nullptr));
    qn::call_method(results, st.str_append, r);
    if (PyList_GET_SIZE(results.get()) > 64) results = qn::new_list(0);
  }
  return results;
}

// Calls fn() `times` times and drops each result in a destructor: the
// release of the last reference runs the result's __del__ there.
constexpr char drop_doc[] = "drop_repeatedly($module, /, fn, times)\n--\n\n";
Ref drop_repeatedly(State&, qn::Handle fn, long long times) {
  for (long long i = 0; i < times; ++i) {
    Ref r = qn::call(fn);
  }
  return qn::none();
}

// Keeps `held` results of make() in a std::vector<Ref> (whose destructor
// is noexcept) while calling fn(), `times` times: the interpreter may end
// this thread inside fn() with the vector alive, or inside the vector's
// destructor, where the last release runs the objects' __del__.
constexpr char hold_doc[] = "hold_and_call($module, /, make, fn, held, times)\n--\n\n";
Ref hold_and_call(State&, qn::Handle make, qn::Handle fn, long long held, long long times) {
  for (long long i = 0; i < times; ++i) {
    std::vector<Ref> refs;
    for (long long k = 0; k < held; ++k) refs.push_back(qn::call(make));
    qn::call(fn);
  }
  return qn::none();
}

constexpr char print_doc[] = "print_line($module, /, text)\n--\n\n";
Ref print_line(State&, qn::Handle text) {
  qn::print_line(text);
  return qn::none();
}

constexpr char collect_doc[] = "collect($module, /, iterable)\n--\n\nThe values as a list, through qn::iterate.";
Ref collect(State&, qn::Handle iterable) {
  Ref out = qn::new_list(0);
  for (Ref v : qn::iterate(iterable)) qn::list_append(out, v);
  return out;
}

constexpr char wrap_doc[] = "wrap_error($module, /, fn)\n--\n\nfn(); its Exception raised again as RuntimeError from it.";
Ref wrap_error(State&, qn::Handle fn) {
  try {
    return qn::call(fn);
  } catch (const qn::PyError&) {
    Ref cause = qn::take_exception();
    qn::raise_from(PyExc_RuntimeError, qn::new_str("wrapped"), std::move(cause));
  }
}

constexpr char getattr_doc[] = "getattr_of($module, /, o, name)\n--\n\ngetattr(o, name) through qn::getattr.";
Ref getattr_of(State&, qn::Handle o, qn::Str name) { return qn::getattr(o, name); }

constexpr char report_doc[] = "or_report($module, /, fn)\n--\n\nfn(), or None with its Exception printed.";
Ref or_report(State&, qn::Handle fn) {
  Ref r = qn::or_report([&] { return qn::call(fn); },
                        [&](qn::Handle exc) {
                          qn::print_line(Ref::check(PyUnicode_FromFormat("reported: %R", exc.get())));
                        });
  return r ? std::move(r) : qn::none();
}

constexpr char pair_doc[] = "pair(x, /, times=2, *, label=None)\n--\n\nThe captured pair, x * times and the label.";
constexpr char closure_doc[] =
    "make_closure($module, /, a, b)\n--\n\n"
    "A closure over (a, b) whose call gives (a, b, x * times, label, the state's first log line).";
Ref make_closure(State& st, qn::Handle a, qn::Handle b) {
  return qn::closure<pair_doc>(
      st.module,
      [](State& s, qn::Captures<2> c, long long x, long long times, qn::Handle label) {
        auto [first, second] = c;
        return Ref::check(Py_BuildValue("(OOLOs)", first, second, x * times, label.get(), s.log.front().c_str()));
      },
      a, b);
}

// The many-member class: method_<i> returns i + x.
constexpr int kMembers = 100;
template <int I>
constexpr char member_doc[] = "m($self, /, x=0)\n--\n\n";
template <int I>
Ref member_impl(State&, PyObject*, long long x) {
  return qn::py_int(I + x);
}

constexpr char value_doc[] = "value($self, /)\n--\n\nThe stored value.";
Ref value_get(State&, PyObject* self) {
  Ref v = qn::getattr_opt(self, qn::intern("_value"));
  return v ? std::move(v) : qn::py_int(0);
}

// __init__: keeps `value`, and any keywords beyond it as `extra`.
constexpr char init_doc[] = "__init__($self, /, value=0, **extra)\n--\n\n";
Ref init_impl(State&, PyObject* self, qn::Handle value, qn::VarKw extra) {
  qn::setattr(self, qn::intern("_value"), value);
  qn::setattr(self, qn::intern("extra"), Ref::check(extra.dict ? PyDict_Copy(extra.dict) : PyDict_New()));
  return qn::none();
}

constexpr char build_doc[] =
    "build_class($module, /, name, base=None)\n--\n\n"
    "A class of 100 methods m0..m99 and a property on `base`.";

template <int... I>
void add_members(qn::ClassBuilder& b, std::integer_sequence<int, I...>) {
  static const std::string names[] = {("m" + std::to_string(I))...};
  static const qn::MethodDef defs[] = {qn::MethodDef{names[I].c_str(), &qn::method_entry<&member_impl<I>, member_doc<I>>,
                                                     member_doc<I>}...};
  for (const qn::MethodDef& d : defs) b.method(d);
}

Ref build_class(State&, qn::Str name, qn::Handle base);

PyObject* probe_module = nullptr;  // set during exec; the probe is single-instance in tests

Ref build_class(State&, qn::Str name, qn::Handle base) {
  const char* n = PyUnicode_AsUTF8(name);
  if (!n) qn::throw_error();
  qn::ClassBuilder b(probe_module, n, base == Py_None ? nullptr : base.get(), "A probe class.");
  add_members(b, std::make_integer_sequence<int, kMembers>{});
  static const qn::MethodDef get = QN_METHOD("value", value_get, value_doc);
  b.property(get);
  b.method(QN_METHOD("__init__", init_impl, init_doc));
  b.attr("KIND", qn::new_str("probe"));
  return b.build();
}

PyMethodDef methods[] = {
    QN_FUNCTION("throw_cxx", throw_cxx, throw_doc),
    QN_FUNCTION("state_log", state_log, log_doc),
    QN_FUNCTION("states_destroyed", destroyed, destroyed_doc),
    QN_FUNCTION("sleep_without_gil", sleep_without_gil, sleep_doc),
    QN_FUNCTION("call_repeatedly", call_repeatedly, repeat_doc),
    QN_FUNCTION("drop_repeatedly", drop_repeatedly, drop_doc),
    QN_FUNCTION("hold_and_call", hold_and_call, hold_doc),
    QN_FUNCTION("print_line", print_line, print_doc),
    QN_FUNCTION("build_class", build_class, build_doc),
    QN_FUNCTION("bound", bound, bound_doc),
    QN_FUNCTION("collect", collect, collect_doc),
    QN_FUNCTION("wrap_error", wrap_error, wrap_doc),
    QN_FUNCTION("or_report", or_report, report_doc),
    QN_FUNCTION("make_closure", make_closure, closure_doc),
    QN_FUNCTION("getattr_of", getattr_of, getattr_doc),
    QN_END_METHODS,
};

void init(PyObject* module, State& st) {
  probe_module = module;
  st.module = module;
}

}  // namespace

QN_MODULE(_layer_probe, State, "Probe of the shared native layer.", methods, init)
