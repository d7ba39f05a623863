// quillon.gateways.qmt.kv_link: a link's construction, its keys, and the
// per-link lock that serialises starting, stopping and closing.
#include "link.hpp"

namespace kv {

Ref make_client(State& st, Handle cls, Handle host, Handle port, Handle db, Handle password, Handle connect_timeout,
                Handle read_timeout, Replies replies) {
  Ref no_errors = qn::new_list(0);
  bool text = replies == Replies::text;
  PyObject* argv[12];
  size_t n = 0;
  argv[n++] = host;
  argv[n++] = port;
  argv[n++] = db;
  argv[n++] = connect_timeout;
  argv[n++] = read_timeout;
  argv[n++] = text ? Py_True : Py_False;  // decode_responses
  if (st.pass_protocol) argv[n++] = st.int_protocol;
  if (st.pass_retry) argv[n++] = st.no_retry;
  if (st.pass_retry_on_error) argv[n++] = no_errors.get();
  if (text && st.pass_encoding_errors) argv[n++] = st.str_replace;
  bool with_pw = password && password.get() != Py_None;
  if (with_pw) argv[n++] = password;
  Handle names = text ? (with_pw ? st.kw_client_pw : st.kw_client) : (with_pw ? st.kw_raw_pw : st.kw_raw);
  return qn::call_kw(cls, argv, 0, names);
}

// ---- the per-link lock ---------------------------------------------------------

Ref referent(Handle ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* o = nullptr;
  if (PyWeakref_GetRef(ref, &o) < 0) qn::throw_error();
  return Ref::steal(o);
#else
  PyObject* o = PyWeakref_GetObject(ref);  // borrowed
  if (!o) qn::throw_error();
  return o == Py_None ? Ref() : Ref::borrow(o);
#endif
}

namespace {

// The weak reference's callback: a link that is gone leaves the registry.
// Only its own entry: a later link at the same address may have replaced
// it (see link_lock).
constexpr char forget_link_doc[] = "forget_link(ref, /)\n--\n\nDrops the registry entry of a link that is gone.";
Ref forget_link(State& st, qn::Captures<1> registered, qn::Handle ref) {
  auto [key] = registered;
  if (!st.links) return qn::none();  // the module's state is already cleared, the registry with it
  PyObject* entry = qn::dict_get(st.links, key);
  if (entry && PyTuple_GET_ITEM(entry, 0) == ref.get() && PyDict_DelItem(st.links, key) < 0) qn::throw_error();
  return qn::none();
}

// The lock of `link` (a threading.RLock), made on first use. Links are kept
// in the registry by id with a weak reference whose callback removes the
// entry, so the registry neither keeps a link alive nor needs it hashable;
// the exit hook walks it to find the listeners still running.
Ref link_lock(State& st, Handle link) {
  Ref key = Ref::check(PyLong_FromVoidPtr(link.get()));
  if (PyObject* entry = qn::dict_get(st.links, key)) {
    if (referent(PyTuple_GET_ITEM(entry, 0)).get() == link.get()) return Ref::borrow(PyTuple_GET_ITEM(entry, 1));
  }
  Ref remover = qn::closure<forget_link_doc>(st.module, forget_link, key);
  Ref ref = Ref::check(PyWeakref_NewRef(link, remover.get()));
  Ref entry = Ref::check(PyTuple_Pack(2, ref.get(), qn::call(st.RLock).get()));
  // Building the entry may have let another thread register the link first:
  // every caller must end up with the same lock.
  PyObject* stored = PyDict_SetDefault(st.links, key.get(), entry.get());  // borrowed
  if (!stored) qn::throw_error();
  if (stored != entry.get() && referent(PyTuple_GET_ITEM(stored, 0)).get() != link.get()) {
    qn::dict_set(st.links, key, entry);  // a dead link's entry whose callback has not run yet
    stored = entry.get();
  }
  return Ref::borrow(PyTuple_GET_ITEM(stored, 1));
}

}  // namespace

LinkLock::LinkLock(State& st, Handle link) : st_(st), lock_(link_lock(st, link)) {
  qn::call_method(lock_, st.str_acquire);
  held_ = true;
}

LinkLock::LinkLock(State& st, Handle link, Handle wait) : st_(st), lock_(link_lock(st, link)) {
  held_ = qn::truthy(qn::call_method(lock_, st.str_acquire, Py_True, wait));
}

LinkLock::~LinkLock() {
  if (!held_ || !qn::may_call_python()) return;
  qn::SavedError saved;
  PyObject* r = PyObject_CallMethodNoArgs(lock_.get(), st_.str_release);
  if (r) Py_DECREF(r);
}

namespace {

// ---- construction -----------------------------------------------------------

constexpr char init_doc[] =
    "__init__($self, /, host='127.0.0.1', port=6379, password=None, db=5, key_prefix='quillon:qmt', "
    "timeout=10.0)\n--\n\n";
Ref QmtKvLink_init(State& st, PyObject* self, qn::Str host, qn::Int port, qn::StrOrNone password, qn::Int db,
                   qn::Str prefix, double timeout) {
  // Every trailing ':' goes, so "p:" and "p::" name the same keys as "p".
  Py_ssize_t end = PyUnicode_GET_LENGTH(prefix.get());
  while (end > 0 && PyUnicode_READ_CHAR(prefix.get(), end - 1) == ':') --end;
  Ref key_prefix = Ref::check(PyUnicode_Substring(prefix, 0, end));

  // min(timeout, 5.0), except that a connect timeout of zero or less (or
  // NaN) would make the socket non-blocking or invalid and no connection
  // could ever be made: the cap applies then.
  double connect = 5.0 < timeout ? 5.0 : timeout;
  if (!(connect > 0.0)) connect = 5.0;
  // An empty password means no AUTH at all, like None.
  Handle auth = !password.is_none() && PyUnicode_GET_LENGTH(password.get()) > 0 ? Handle(password) : Handle();
  Ref connect_timeout = qn::py_float(connect);
  Ref read_timeout = qn::py_float(timeout + 1.0);
  Ref r = make_client(st, st.Redis, host, port.get(), db.get(), auth, connect_timeout, read_timeout, Replies::text);
  Ref stop = qn::call(st.Event);

  qn::setattr(self, st.str_key_prefix, key_prefix);
  qn::setattr(self, st.str_timeout, qn::py_float(timeout));
  qn::setattr(self, st.str__r, r);
  qn::setattr(self, st.str__pubsub, Py_None);
  qn::setattr(self, st.str__event_thread, Py_None);
  qn::setattr(self, st.str__event_handler, Py_None);
  qn::setattr(self, st.str__stop_events, stop);
  return qn::none();
}

// ---- keys -------------------------------------------------------------------

constexpr char req_key_doc[] = "req_key($self, /)\n--\n\n";
Ref QmtKvLink_req_key(State& st, PyObject* self) {
  return qn::concat(qn::getattr(self, st.str_key_prefix), qn::new_str(":req"));
}

constexpr char events_channel_doc[] = "events_channel($self, /)\n--\n\n";
Ref QmtKvLink_events_channel(State& st, PyObject* self) {
  return qn::concat(qn::getattr(self, st.str_key_prefix), qn::new_str(":events"));
}

constexpr char res_key_doc[] = "res_key($self, /, req_id)\n--\n\n";
Ref QmtKvLink_res_key(State& st, PyObject* self, qn::Str req_id) {
  Ref head = qn::concat(qn::getattr(self, st.str_key_prefix), qn::new_str(":res:"));
  return qn::concat(head, req_id);
}

}  // namespace

void add_link_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("__init__", QmtKvLink_init, init_doc))
      .property(QN_METHOD("req_key", QmtKvLink_req_key, req_key_doc))
      .method(QN_METHOD("res_key", QmtKvLink_res_key, res_key_doc))
      .property(QN_METHOD("events_channel", QmtKvLink_events_channel, events_channel_doc));
}

}  // namespace kv
