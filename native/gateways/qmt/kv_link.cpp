// quillon.gateways.qmt.kv_link: the Redis request/reply client of the Big QMT
// bridge agent, and its background listener for the agent's events.
//
// Wire protocol: a request is one JSON text RPUSHed onto <prefix>:req; the
// agent answers with one JSON text on <prefix>:res:<id>, which the client
// empties with DEL before sending and then waits on with BRPOP. Events arrive
// as JSON texts on the pub/sub channel <prefix>:events.
//
// The agent executes orders, so a request must never reach it twice: every
// request goes out exactly once and nothing is retried, whatever redis-py's
// defaults are. Nor may a call reported as failed run later: a request whose
// reply did not come in time is taken back off the list, unless the agent
// already has it, and then the error says so.
//
// Threads: calls may overlap freely (each has its own id, reply list and
// pooled connection). Starting, stopping and closing are serialised per link
// by a re-entrant lock, and every listener owns its stop flag and its
// subscription, so no thread ever uses a socket another thread is closing.
// Listeners still running when the interpreter exits are stopped by an exit
// hook, before the interpreter starts ending daemon threads.
#include "qn.hpp"

#include <pythread.h>

#include <string_view>

namespace {

// Cached objects: redis-py's classes and a no-retry policy, the standard
// library pieces the protocol uses, the registry of links (id(link) ->
// (weak reference, lock)) with its remover, the listener's thread target,
// keyword-name tuples and constants. json_encode is
// JSONEncoder(ensure_ascii=False).encode, which writes what
// json.dumps(o, ensure_ascii=False) writes.
#define KV_OBJECTS(O)                                                                                 \
  O(Redis) O(ConnectionPool) O(no_retry) O(RedisTimeoutError)                                         \
  O(Event) O(Thread) O(RLock) O(partial) O(json_encode) O(json_loads) O(uuid4) O(time_time)           \
  O(links) O(links_pop) O(listen_fn)                                                                  \
  O(kw_client) O(kw_client_pw) O(kw_raw) O(kw_raw_pw) O(kw_timeout) O(kw_ignore) O(kw_thread) O(kw_pool)  \
  O(thread_name) O(f_listen_wait) O(f_retry_pause) O(f_join_wait) O(f_exit_lock_wait) O(int_one)      \
  O(int_protocol)

#define KV_NAMES(N)                                                                                \
  N(key_prefix) N(timeout) N(_r) N(_pubsub) N(_event_thread) N(_event_handler) N(_stop_events)     \
  N(req_key) N(res_key) N(events_channel) N(call) N(stop_events) N(ping) N(id) N(op) N(params)     \
  N(ts) N(ok) N(error) N(data) N(type) N(message) N(hex) N(set) N(is_set) N(wait) N(close)         \
  N(connection_pool) N(get_connection) N(release) N(disconnect) N(pack_commands)                   \
  N(send_packed_command) N(read_response) N(can_read) N(socket_timeout)                            \
  N(get_connection_kwargs) N(host) N(port) N(db) N(password) N(socket_connect_timeout) N(pubsub)   \
  N(subscribe) N(get_message) N(start) N(join) N(is_alive) N(ident) N(acquire) N(pop) N(get)       \
  N(DEL) N(RPUSH) N(BRPOP) N(LREM) N(RPOP) N(replace)

struct State {
  QN_STATE(KV_OBJECTS, KV_NAMES)
  // Which optional Redis() keywords the installed redis-py takes.
  bool pass_protocol = false;
  bool pass_retry = false;
  bool pass_retry_on_error = false;
  bool pass_encoding_errors = false;
  // redis-py 5.0 wants ConnectionPool.get_connection(command_name); later
  // versions deprecate every argument.
  bool get_connection_needs_name = false;
};

using qn::Handle;
using qn::Ref;

// ---- small helpers ----------------------------------------------------------

// A member of a decoded reply: dict.get for objects; any other JSON value has
// no members, and reading one fails the way attribute access does.
Ref member(State& st, Handle msg, Handle name) {
  if (PyDict_CheckExact(msg.get())) {
    PyObject* v = qn::dict_get(msg, name);  // borrowed
    return v ? Ref::borrow(v) : qn::none();
  }
  return qn::call_method(msg, st.str_get, name);
}

// How a client hands replies over. Text: decoded as UTF-8, where a byte
// that is not UTF-8 becomes U+FFFD rather than failing the whole reply (an
// order the agent accepted must not look refused because of one odd byte in
// its answer). Raw: bytes, left to the reader to decode; the listener does
// so one message at a time, so one bad message cannot end its subscription.
enum class Replies { text, raw };

// A Redis client (Redis when `cls` is redis.Redis) or a connection pool (when
// it is redis.ConnectionPool) with the link's options: both take the same
// connection keywords. `password` NULL or None means no AUTH.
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

// Fails with UnicodeEncodeError when `s` is a str that has no UTF-8 form (a
// lone surrogate). The link's client encodes with errors="replace", which
// would send such a text with '?' in place of the surrogate: outgoing texts
// are checked here instead, before anything is sent.
void require_utf8(Handle s) {
  if (PyUnicode_Check(s.get()) && !PyUnicode_AsUTF8AndSize(s, nullptr)) qn::throw_error();
}

// ---- the per-link lock ---------------------------------------------------------

// The object a weak reference points to, or NULL once it is gone.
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

// The lock of `link` (a threading.RLock), made on first use. Links are kept
// in the registry by id with a weak reference whose callback removes the
// entry, so the registry neither keeps a link alive nor needs it hashable;
// the exit hook walks it to find the listeners still running.
Ref link_lock(State& st, Handle link) {
  Ref key = Ref::check(PyLong_FromVoidPtr(link.get()));
  if (PyObject* entry = qn::dict_get(st.links, key)) {
    if (referent(PyTuple_GET_ITEM(entry, 0)).get() == link.get()) return Ref::borrow(PyTuple_GET_ITEM(entry, 1));
  }
  Ref remover = qn::call(st.partial, st.links_pop, key);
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

// Holds a link's lock for the life of the scope. Acquiring waits with the GIL
// released (RLock.acquire does so by itself). The release is a C-level call
// that neither runs Python code nor gives up the GIL, so it is safe in a
// destructor; it is skipped while the interpreter ends this thread at exit.
class LinkLock {
 public:
  LinkLock(State& st, Handle link) : st_(st), lock_(link_lock(st, link)) {
    qn::call_method(lock_, st.str_acquire);
    held_ = true;
  }
  // A bounded wait (at exit, where a lock held forever must not hang the
  // process); held() tells whether it was taken.
  LinkLock(State& st, Handle link, Handle wait) : st_(st), lock_(link_lock(st, link)) {
    held_ = qn::truthy(qn::call_method(lock_, st.str_acquire, Py_True, wait));
  }
  LinkLock(const LinkLock&) = delete;
  LinkLock& operator=(const LinkLock&) = delete;
  ~LinkLock() {
    if (!held_ || !qn::may_call_python()) return;
    qn::SavedError saved;
    PyObject* r = PyObject_CallMethodNoArgs(lock_.get(), st_.str_release);
    if (r) Py_DECREF(r);
  }
  bool held() const noexcept { return held_; }

 private:
  State& st_;
  Ref lock_;
  bool held_ = false;
};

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
  return qn::concat(qn::getattr(self, st.str_key_prefix), qn::str(":req"));
}

constexpr char events_channel_doc[] = "events_channel($self, /)\n--\n\n";
Ref QmtKvLink_events_channel(State& st, PyObject* self) {
  return qn::concat(qn::getattr(self, st.str_key_prefix), qn::str(":events"));
}

constexpr char res_key_doc[] = "res_key($self, /, req_id)\n--\n\n";
Ref QmtKvLink_res_key(State& st, PyObject* self, qn::Str req_id) {
  Ref head = qn::concat(qn::getattr(self, st.str_key_prefix), qn::str(":res:"));
  return qn::concat(head, req_id);
}

// ---- one request ------------------------------------------------------------

// The longest BRPOP block time sent, in seconds (about 31.7 years). The
// server turns the block time into milliseconds and adds its clock, and
// refuses a sum that overflows a 64-bit integer (a wait of 1e16 s today);
// a wait that long can only mean "as long as possible", so it is cut to this,
// far inside what any server version takes, rather than queueing a request
// whose pop the server then refuses.
constexpr long long kMaxBlockSeconds = 1000000000;

// The BRPOP block time: max(int(wait), 1) whole seconds, since 0 would block
// forever, and at most kMaxBlockSeconds. Worked out before anything is sent,
// so a wait that int() refuses (NaN, the infinities) fails the call with
// nothing pushed.
struct Block {
  Ref seconds;  // the int sent with BRPOP
  double as_double;
};
Block block_seconds(State& st, Handle wait) {
  Ref block = Ref::check(PyNumber_Long(wait));
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(block.get(), &overflow);
  if (n == -1 && !overflow && PyErr_Occurred()) qn::throw_error();
  if (overflow < 0 || (!overflow && n < 1)) {
    block = Ref::borrow(st.int_one);
    n = 1;
  } else if (overflow > 0 || n > kMaxBlockSeconds) {
    n = kMaxBlockSeconds;
    block = qn::py_int(n);
  }
  return Block{std::move(block), static_cast<double>(n)};
}

// One pooled connection, taken for one call. give_back() returns it after a
// clean exchange; drop() closes it first, since a connection with a command
// or a reply in flight must not serve the next call. drop() is called from
// the error handler, so that the unwinding the interpreter uses to end a
// thread at exit may pass through it; the destructor drops a connection left
// behind by any other C++ exception, unless this thread may no longer call
// into Python.
class Lease {
 public:
  Lease(State& st, Handle pool)
      : st_(st),
        pool_(Ref::borrow(pool)),
        conn_(st.get_connection_needs_name ? qn::call_method(pool, st.str_get_connection, st.str_DEL)
                                           : qn::call_method(pool, st.str_get_connection)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() noexcept(false) {
    if (conn_ && qn::may_call_python()) drop();
  }

  PyObject* conn() const noexcept { return conn_.get(); }

  void give_back() {
    Ref conn = std::move(conn_);
    qn::call_method(pool_, st_.str_release, conn);
  }

  /// Closes and returns the connection; the pending Python error, if any, is
  /// kept.
  void drop() {
    Ref conn = std::move(conn_);
    qn::cleanup([&] { qn::call_method(conn, st_.str_disconnect); });
    qn::cleanup([&] { qn::call_method(pool_, st_.str_release, conn); });
  }

 private:
  State& st_;
  Ref pool_;
  Ref conn_;
};

// Sends DEL <res>, RPUSH <req> <text> and BRPOP <res> <block> in one write,
// reads the replies of DEL and RPUSH, then the BRPOP's (None when nothing
// came). A plain pipeline, not MULTI/EXEC: inside a transaction BRPOP does not
// block. The server runs the three in order, so the reply list is emptied
// before the request can reach the agent.
//
// An error reply to DEL or RPUSH raises at once and drops the connection: the
// server then ends the queued BRPOP with the connection, before it can take
// anything, and the caller does not wait out the block time.
//
// The commands go straight to one pool connection rather than through
// Redis.execute_command or a Pipeline: those wrap every command in the
// connection's retry policy, which in recent redis-py re-sends on connection
// errors and timeouts (a pipeline is re-sent whole after a reconnect), and a
// re-sent RPUSH is an order placed twice. Here the write happens once, and
// any failure drops the connection and propagates.
//
// Waits longer than the connection's read timeout: the socket timeout would
// end the BRPOP with a redis TimeoutError before the server's own block time
// ran out. For those, the reply is first awaited with
// Connection.can_read(timeout=block + 1 s) (a poll on the socket, available
// in redis-py 5.0 and later); once readable, read_response() reads the reply
// under the normal socket timeout. The usual case (block + 1 s within the
// read timeout) reads directly.
//
// When the pop times out, the request is withdrawn on the same connection:
// LREM <req> 1 <text> removes it if the agent has not taken it yet, so a
// call reported as failed is never executed later. An RPOP of the reply list
// goes out in the same write, for an agent that took the request and
// answered between the pop's end and the LREM: that reply is the call's
// answer. Nothing is sent again. A socket error (lost connection, read
// timeout) propagates at once, with no withdrawal attempt on a server that
// may not answer.
struct Outcome {
  Ref text;            // the reply text; empty when no reply came
  bool taken = false;  // no reply, and the agent had already taken the request
};
Outcome exchange(State& st, PyObject* self, Handle res_key, Handle req_key, Handle text, const Block& block) {
  Ref r = qn::getattr(self, st.str__r);
  Ref pool = qn::getattr(r, st.str_connection_pool);
  Lease lease(st, pool);
  Handle conn = lease.conn();
  Outcome out;
  try {
    Ref cmds = qn::new_list(3);
    qn::list_put(cmds, 0, Ref::check(PyTuple_Pack(2, st.str_DEL, res_key.get())));
    qn::list_put(cmds, 1, Ref::check(PyTuple_Pack(3, st.str_RPUSH, req_key.get(), text.get())));
    qn::list_put(cmds, 2, Ref::check(PyTuple_Pack(3, st.str_BRPOP, res_key.get(), block.seconds.get())));
    Ref packed = qn::call_method(conn, st.str_pack_commands, cmds);
    qn::call_method(conn, st.str_send_packed_command, packed);
    qn::call_method(conn, st.str_read_response);  // DEL
    qn::call_method(conn, st.str_read_response);  // RPUSH

    double server_wait = block.as_double + 1.0;
    Ref sock_timeout = qn::getattr(conn, st.str_socket_timeout);
    bool extend = false;
    if (sock_timeout.get() != Py_None) {
      double t = PyFloat_AsDouble(sock_timeout.get());
      if (t == -1.0 && PyErr_Occurred()) qn::throw_error();
      extend = server_wait > t;
    }
    if (extend) {
      // Polled in slices: poll() and select() refuse timeouts of many days.
      constexpr double kSlice = 86400.0;
      bool ready = false;
      for (double left = server_wait; !ready && left > 0.0; left -= kSlice) {
        Ref wait = qn::py_float(left < kSlice ? left : kSlice);
        PyObject* argv[] = {conn.get(), wait.get()};
        ready = qn::truthy(qn::call_method_kw(st.str_can_read, argv, 1, st.kw_timeout));
      }
      // No answer within the server's own block time: it is hung or
      // unreachable, and a late reply must not meet the next call.
      if (!ready) qn::raise(st.RedisTimeoutError, "Timeout reading from socket");
    }
    Ref popped = qn::call_method(conn, st.str_read_response);  // (list name, text) or None
    if (popped.get() != Py_None) {
      out.text = Ref::check(PySequence_GetItem(popped.get(), 1));
    } else {
      Ref withdraw = qn::new_list(2);
      qn::list_put(withdraw, 0, Ref::check(PyTuple_Pack(4, st.str_LREM, req_key.get(), st.int_one, text.get())));
      qn::list_put(withdraw, 1, Ref::check(PyTuple_Pack(2, st.str_RPOP, res_key.get())));
      Ref packed_withdraw = qn::call_method(conn, st.str_pack_commands, withdraw);
      qn::call_method(conn, st.str_send_packed_command, packed_withdraw);
      Ref removed = qn::call_method(conn, st.str_read_response);
      Ref late = qn::call_method(conn, st.str_read_response);
      if (!qn::truthy(removed)) {
        if (late.get() != Py_None)
          out.text = std::move(late);
        else
          out.taken = true;
      }
    }
  } catch (const qn::PyError&) {
    lease.drop();
    throw;
  }
  lease.give_back();
  return out;
}

constexpr char call_doc[] = "call($self, /, op, params=None, timeout=None)\n--\n\n";
Ref QmtKvLink_call(State& st, PyObject* self, qn::Str op, qn::DictOrNone params, qn::Obj timeout) {
  Ref wait = timeout.get() != Py_None ? qn::py_float(qn::to_double(timeout, "timeout"))
                                      : qn::getattr(self, st.str_timeout);
  Block block = block_seconds(st, wait);

  Ref req_id = qn::getattr(qn::call(st.uuid4), st.str_hex);
  Ref envelope = qn::new_dict();
  qn::dict_set(envelope, st.str_id, req_id);
  qn::dict_set(envelope, st.str_op, op);
  if (params.is_none() || PyDict_GET_SIZE(params.get()) == 0)
    qn::dict_set(envelope, st.str_params, qn::new_dict());
  else
    qn::dict_set(envelope, st.str_params, params);
  qn::dict_set(envelope, st.str_ts, qn::call(st.time_time));
  // Serialised before anything is sent: a value without a JSON form fails
  // the call with nothing pushed.
  Ref text = qn::call(st.json_encode, envelope);

  Ref res_key = qn::call_method(self, st.str_res_key, req_id);
  Ref req_key = qn::getattr(self, st.str_req_key);
  require_utf8(res_key);
  require_utf8(req_key);
  require_utf8(text);
  Outcome reply = exchange(st, self, res_key, req_key, text, block);
  if (!reply.text)
    qn::raise(PyExc_TimeoutError,
              "QMT Redis RPC timeout after %Ss (op=%U, id=%U). Is the Big QMT bridge agent running?%s", wait.get(),
              op.get(), req_id.get(), reply.taken ? " The agent took the request and may still execute it." : "");

  Ref msg = qn::call(st.json_loads, reply.text);
  if (!qn::truthy(member(st, msg, st.str_ok))) {
    Ref err = member(st, msg, st.str_error);
    if (qn::truthy(err)) {
      Ref exc = qn::call(PyExc_RuntimeError, err);
      qn::raise_obj(PyExc_RuntimeError, exc.get());
    }
    qn::raise(PyExc_RuntimeError, "RPC op=%U failed", op.get());
  }
  return member(st, msg, st.str_data);
}

constexpr char ping_doc[] = "ping($self, /)\n--\n\n";
Ref QmtKvLink_ping(State& st, PyObject* self) {
  Ref data = qn::call_method(self, st.str_call, st.str_ping);
  if (data.get() != Py_None && !PyDict_Check(data.get()))
    qn::raise(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(data.get())->tp_name);
  return data;
}

// ---- event listener ---------------------------------------------------------

// Closes a subscription handle and every connection of its private pool.
void close_subscription(State& st, Handle handle) {
  qn::swallow([&] { qn::call_method(handle, st.str_close); });
  qn::swallow([&] { qn::call_method(qn::getattr(handle, st.str_connection_pool), st.str_disconnect); });
}

// Hands one decoded event to the link's current handler; a handler error is
// printed and the listener goes on.
void deliver(State& st, Handle link, Handle event) {
  qn::or_report(
      [&] {
        Ref handler = qn::getattr_opt(link, st.str__event_handler);
        if (handler && qn::truthy(handler)) qn::call(handler, event);
        return qn::none();
      },
      [&](Handle err) {
        Ref text = qn::str_or(err, "<str() of the error failed>");
        qn::swallow([&] {
          qn::print_line(Ref::check(PyUnicode_FromFormat("[QmtKvLink] event handler error: %U", text.get())));
        });
      });
}

// Whether a subscription message is a published one. redis-py gives its
// kind as text even when payloads stay bytes; bytes are compared as bytes,
// never against text.
bool is_published(State& st, PyObject* kind) {
  if (PyBytes_Check(kind))
    return std::string_view(PyBytes_AS_STRING(kind), static_cast<size_t>(PyBytes_GET_SIZE(kind))) == "message";
  return qn::equal(kind, st.str_message);
}

// A payload's text, decoded strictly: bytes that are not UTF-8 raise
// UnicodeDecodeError.
Ref utf8_text(PyObject* bytes) {
  return Ref::check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "strict"));
}

// The listener loop.
//
// `stop` and `handle` belong to this listener alone: start_events gives every
// listener a fresh flag and a fresh subscription, and stop_events detaches
// the handle from the link, so a listener that outlived stop_events' join (a
// slow handler) stays stopped and never reads the next listener's
// subscription. Only this thread reads `handle`, and it closes it on the way
// out; stop_events closes it only once this thread is known to have ended,
// so no socket is ever closed under a read.
//
// The wait for a message is short, so a stop is seen within that time
// without another thread touching the subscription's socket.
void listen(State& st, Handle link, Handle stop, Handle handle) {
  auto superseded = [&] {
    if (qn::truthy(qn::call_method(stop, st.str_is_set))) return true;
    Ref current = qn::getattr_opt(link, st.str__pubsub);
    return current.get() != handle.get();
  };
  while (!superseded()) {
    Ref msg;
    qn::swallow([&] {
      PyObject* argv[] = {handle.get(), st.f_listen_wait};
      msg = qn::call_method_kw(st.str_get_message, argv, 1, st.kw_timeout);
    });
    if (!msg) {
      // Connection lost: redis-py reconnects and resubscribes the handle on
      // a later read; until the server is back, try again every half
      // second, quietly.
      qn::call_method(stop, st.str_wait, st.f_retry_pause);
      continue;
    }
    if (!PyDict_Check(msg.get())) continue;
    PyObject* kind = qn::dict_get(msg, st.str_type);  // borrowed
    if (!kind || !is_published(st, kind)) continue;
    PyObject* data = qn::dict_get(msg, st.str_data);  // borrowed
    Ref event;
    // Not UTF-8, or not a JSON text (missing, empty, too deeply nested...):
    // dropped, and the next message is read as usual.
    qn::swallow([&] {
      Ref payload = data && PyBytes_Check(data) ? utf8_text(data) : Ref::borrow(data ? data : Py_None);
      event = qn::call(st.json_loads, payload);
    });
    if (!event) continue;
    if (superseded()) break;
    deliver(st, link, event);
  }
}

// The listener thread's target, bound to the module (not an attribute of it).
constexpr char listen_doc[] = "_listen($module, /, link, stop, handle)\n--\n\n";
Ref kv_listen(State& st, qn::Obj link, qn::Obj stop, qn::Obj handle) {
  try {
    listen(st, link, stop, handle);
  } catch (const qn::PyError&) {
    qn::cleanup([&] { close_subscription(st, handle); });
    throw;
  }
  close_subscription(st, handle);
  return qn::none();
}
PyMethodDef listen_def = QN_FUNCTION("_listen", kv_listen, listen_doc);

bool is_current_thread(State& st, Handle thread) {
  Ref ident = qn::getattr(thread, st.str_ident);
  Ref me = Ref::check(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
  return qn::equal(ident, me);
}

// stop_events' steps, with the link's lock held by the caller.
void stop_listener(State& st, Handle self) {
  qn::call_method(qn::getattr(self, st.str__stop_events), st.str_set);
  Ref handle = qn::getattr(self, st.str__pubsub);
  if (handle.get() != Py_None) qn::setattr(self, st.str__pubsub, Py_None);
  Ref thread = qn::getattr(self, st.str__event_thread);
  bool running = thread.get() != Py_None && qn::truthy(qn::call_method(thread, st.str_is_alive));
  // A handler may stop its own listener; a thread cannot join itself, and it
  // leaves by itself once the handler returns.
  if (running && !is_current_thread(st, thread)) {
    qn::call_method(thread, st.str_join, st.f_join_wait);
    running = qn::truthy(qn::call_method(thread, st.str_is_alive));
  }
  // A listener still running (a handler that outlasted the join) closes its
  // own subscription on the way out; one that has ended has closed it
  // already, and closing again also covers a handle no listener ever read.
  if (handle.get() != Py_None && !running) close_subscription(st, handle);
  qn::setattr(self, st.str__event_thread, Py_None);
  qn::setattr(self, st.str__event_handler, Py_None);
}

constexpr char stop_events_doc[] = "stop_events($self, /)\n--\n\n";
Ref QmtKvLink_stop_events(State& st, PyObject* self) {
  LinkLock lock(st, self);
  stop_listener(st, self);
  return qn::none();
}

// A fresh subscription handle on a connection pool of its own, configured
// like the link's connection except that it hands payloads over as bytes:
// redis-py would otherwise decode them while reading, and a payload that is
// not UTF-8 would fail the read the way a lost connection does.
Ref new_subscription(State& st, PyObject* self) {
  Ref kw = qn::call_method(qn::getattr(self, st.str__r), st.str_get_connection_kwargs);
  auto item = [&](Handle name) { return qn::getitem(kw.get(), name); };
  Ref host = item(st.str_host);
  Ref port = item(st.str_port);
  Ref db = item(st.str_db);
  Ref password = item(st.str_password);
  Ref connect_timeout = item(st.str_socket_connect_timeout);
  Ref read_timeout = item(st.str_socket_timeout);
  Ref pool = make_client(st, st.ConnectionPool, host, port, db, password, connect_timeout, read_timeout, Replies::raw);
  PyObject* pool_argv[] = {pool.get()};
  Ref client = qn::call_kw(st.Redis, pool_argv, 0, st.kw_pool);
  PyObject* argv[] = {client.get(), Py_True};
  return qn::call_method_kw(st.str_pubsub, argv, 1, st.kw_ignore);
}

constexpr char start_events_doc[] =
    "start_events($self, /, handler)\n--\n\n"
    "Subscribe to bridge events on a background thread.";
Ref QmtKvLink_start_events(State& st, PyObject* self, qn::Obj handler) {
  if (handler.get() != Py_None && !PyCallable_Check(handler)) qn::raise_arg_type("handler", "callable", handler);
  LinkLock lock(st, self);
  qn::call_method(self, st.str_stop_events);
  qn::setattr(self, st.str__event_handler, handler);
  Ref stop = qn::call(st.Event);
  qn::setattr(self, st.str__stop_events, stop);
  Ref handle = new_subscription(st, self);
  qn::setattr(self, st.str__pubsub, handle);
  try {
    qn::call_method(handle, st.str_subscribe, qn::getattr(self, st.str_events_channel));
    Ref args = Ref::check(PyTuple_Pack(3, self, stop.get(), handle.get()));
    PyObject* argv[] = {st.listen_fn, args.get(), st.thread_name, Py_True};
    Ref thread = qn::call_kw(st.Thread, argv, 0, st.kw_thread);
    qn::setattr(self, st.str__event_thread, thread);
    qn::call_method(thread, st.str_start);
  } catch (const qn::PyError&) {
    // No listener runs: leave no half-open subscription behind.
    qn::cleanup([&] { close_subscription(st, handle); });
    qn::cleanup([&] { qn::setattr(self, st.str__pubsub, Py_None); });
    qn::cleanup([&] { qn::setattr(self, st.str__event_thread, Py_None); });
    throw;
  }
  return qn::none();
}

constexpr char close_doc[] = "close($self, /)\n--\n\n";
Ref QmtKvLink_close(State& st, PyObject* self) {
  LinkLock lock(st, self);
  qn::call_method(self, st.str_stop_events);
  qn::swallow([&] {
    Ref r = qn::getattr(self, st.str__r);
    qn::call_method(r, st.str_close);
    // redis-py 5 closes only a single-connection client's connection here;
    // the pool's idle connections are closed explicitly.
    qn::call_method(qn::getattr(r, st.str_connection_pool), st.str_disconnect);
  });
  return qn::none();
}

// ---- interpreter exit -----------------------------------------------------------

// Stops the listeners still running when the interpreter exits. Left alone,
// a listener would be ended in the middle of whatever it does once the
// interpreter starts finalising; stopped here, it leaves its loop (or is
// forgotten after the join wait, when a handler is still busy) while every
// thread may still run Python code. A link whose lock another thread keeps
// past the wait only gets its stop flag set.
void stop_at_exit(State& st, Handle link) {
  Ref thread = qn::getattr_opt(link, st.str__event_thread);
  if (!thread || thread.get() == Py_None) return;
  LinkLock lock(st, link, st.f_exit_lock_wait);
  if (lock.held())
    stop_listener(st, link);
  else
    qn::call_method(qn::getattr(link, st.str__stop_events), st.str_set);
}

constexpr char stop_listeners_doc[] = "_stop_listeners($module, /)\n--\n\n";
Ref kv_stop_listeners(State& st) {
  Ref entries = Ref::check(PyDict_Values(st.links));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(entries.get()); i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(entries.get(), i);
    Ref link = referent(PyTuple_GET_ITEM(entry, 0));
    if (!link) continue;
    qn::swallow([&] { stop_at_exit(st, link); });
  }
  return qn::none();
}
PyMethodDef stop_listeners_def = QN_FUNCTION("_stop_listeners", kv_stop_listeners, stop_listeners_doc);

// ---- module -----------------------------------------------------------------

// `import redis`, or the ImportError that tells how to install it, chained
// to the original error as `raise ImportError(msg) from e` does.
Ref import_redis() {
  PyObject* m = PyImport_ImportModule("redis");
  if (m) return Ref::steal(m);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) qn::throw_error();
  Ref cause = Ref::steal(PyErr_GetRaisedException());
  qn::raise_from(PyExc_ImportError,
                 qn::str("redis is required for the QMT gateway. Install with: pip install quillon[qmt]"),
                 std::move(cause));
}

bool takes_keyword(Handle params, const char* name) {
  return qn::contains(params, qn::str(name));
}

// inspect.signature(fn).parameters
Ref parameters_of(Handle signature, Handle fn) {
  return qn::getattr(qn::call(signature, fn), qn::intern("parameters"));
}

PyMethodDef methods[] = {QN_END_METHODS};

constexpr char class_doc[] = "Thin Redis request/reply + optional event subscriber.";

void init(PyObject* module, State& st) {
  Ref redis = import_redis();
  qn::keep(st.Redis, qn::getattr(redis, qn::intern("Redis")));
  qn::keep(st.ConnectionPool, qn::getattr(redis, qn::intern("ConnectionPool")));
  qn::keep(st.RedisTimeoutError, qn::import_from("redis.exceptions", "TimeoutError"));
  Ref no_backoff = qn::call(qn::import_from("redis.backoff", "NoBackoff"));
  qn::keep(st.no_retry, qn::call(qn::import_from("redis.retry", "Retry"), no_backoff, qn::py_int(0)));

  // What the installed redis-py accepts: `retry` and `retry_on_error` exist
  // from 5.0 on; `retry_on_timeout` is not passed (False by default in every
  // version, deprecated since 6) since Retry(NoBackoff(), 0) already retries
  // nothing, timeouts included.
  Ref signature = qn::import_from("inspect", "signature");
  Ref params = parameters_of(signature, qn::getattr(st.Redis, qn::intern("__init__")));
  st.pass_protocol = takes_keyword(params, "protocol");
  st.pass_retry = takes_keyword(params, "retry");
  st.pass_retry_on_error = takes_keyword(params, "retry_on_error");
  st.pass_encoding_errors = takes_keyword(params, "encoding_errors");
  // The keyword names of make_client's calls, in its argument order.
  auto keywords = [&](Replies replies, bool with_pw) {
    Ref names = qn::new_list(0);
    for (const char* n : {"host", "port", "db", "socket_connect_timeout", "socket_timeout", "decode_responses"})
      qn::list_append(names, qn::intern(n));
    if (st.pass_protocol) qn::list_append(names, qn::intern("protocol"));
    if (st.pass_retry) qn::list_append(names, qn::intern("retry"));
    if (st.pass_retry_on_error) qn::list_append(names, qn::intern("retry_on_error"));
    if (replies == Replies::text && st.pass_encoding_errors) qn::list_append(names, qn::intern("encoding_errors"));
    if (with_pw) qn::list_append(names, qn::intern("password"));
    return Ref::check(PyList_AsTuple(names.get()));
  };
  qn::keep(st.kw_client, keywords(Replies::text, false));
  qn::keep(st.kw_client_pw, keywords(Replies::text, true));
  qn::keep(st.kw_raw, keywords(Replies::raw, false));
  qn::keep(st.kw_raw_pw, keywords(Replies::raw, true));

  Ref gc_params = parameters_of(signature, qn::getattr(st.ConnectionPool, st.str_get_connection));
  Ref command_name = Ref::steal(PyMapping_GetItemString(gc_params.get(), "command_name"));
  if (!command_name) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) qn::throw_error();
    PyErr_Clear();
  } else {
    Ref dflt = qn::getattr(command_name, qn::intern("default"));
    Ref empty = qn::getattr(command_name, qn::intern("empty"));
    st.get_connection_needs_name = dflt.get() == empty.get();
  }

  qn::keep(st.Event, qn::import_from("threading", "Event"));
  qn::keep(st.Thread, qn::import_from("threading", "Thread"));
  qn::keep(st.RLock, qn::import_from("threading", "RLock"));
  qn::keep(st.partial, qn::import_from("functools", "partial"));
  PyObject* enc_argv[] = {Py_False};
  Ref encoder = qn::call_kw(qn::import_from("json", "JSONEncoder"), enc_argv, 0, qn::name_tuple({"ensure_ascii"}));
  qn::keep(st.json_encode, qn::getattr(encoder, qn::intern("encode")));
  qn::keep(st.json_loads, qn::import_from("json", "loads"));
  qn::keep(st.uuid4, qn::import_from("uuid", "uuid4"));
  qn::keep(st.time_time, qn::import_from("time", "time"));

  qn::keep(st.kw_timeout, qn::name_tuple({"timeout"}));
  qn::keep(st.kw_ignore, qn::name_tuple({"ignore_subscribe_messages"}));
  qn::keep(st.kw_thread, qn::name_tuple({"target", "args", "name", "daemon"}));
  qn::keep(st.kw_pool, qn::name_tuple({"connection_pool"}));
  qn::keep(st.thread_name, qn::str("qmt-redis-events"));
  // The listener's wait for one message: short, since it is also how soon
  // the listener sees a stop.
  qn::keep(st.f_listen_wait, qn::py_float(0.2));
  qn::keep(st.f_retry_pause, qn::py_float(0.5));
  qn::keep(st.f_join_wait, qn::py_float(2.0));
  qn::keep(st.f_exit_lock_wait, qn::py_float(3.0));
  qn::keep(st.int_one, qn::py_int(1));
  qn::keep(st.int_protocol, qn::py_int(2));

  qn::keep(st.links, qn::new_dict());
  qn::keep(st.links_pop, qn::getattr(st.links, st.str_pop));
  Ref modname = Ref::check(PyModule_GetNameObject(module));
  qn::keep(st.listen_fn, Ref::check(PyCFunction_NewEx(&listen_def, module, modname.get())));
  // Registered after the layer's own exit hook (module exec runs that
  // first), so it runs before it: atexit calls the last registered first.
  Ref stop_listeners = Ref::check(PyCFunction_NewEx(&stop_listeners_def, module, modname.get()));
  qn::call(qn::import_from("atexit", "register"), stop_listeners);

  // EventHandler = Callable[[Dict[str, Any]], None]
  Ref typing = qn::import("typing");
  Ref dict_args = Ref::check(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                          qn::getattr(typing, qn::intern("Any")).get()));
  Ref dict_t = qn::getitem(qn::getattr(typing, qn::intern("Dict")).get(), dict_args.get());
  Ref arg_list = qn::new_list(1);
  qn::list_put(arg_list, 0, std::move(dict_t));
  Ref callable_args = Ref::check(PyTuple_Pack(2, arg_list.get(), Py_None));
  Ref handler_t = qn::getitem(qn::getattr(typing, qn::intern("Callable")).get(), callable_args.get());
  qn::add_object(module, "EventHandler", handler_t);

  qn::ClassBuilder(module, "QmtKvLink", nullptr, class_doc)
      .method(QN_METHOD("__init__", QmtKvLink_init, init_doc))
      .property(QN_METHOD("req_key", QmtKvLink_req_key, req_key_doc))
      .method(QN_METHOD("res_key", QmtKvLink_res_key, res_key_doc))
      .property(QN_METHOD("events_channel", QmtKvLink_events_channel, events_channel_doc))
      .method(QN_METHOD("call", QmtKvLink_call, call_doc))
      .method(QN_METHOD("ping", QmtKvLink_ping, ping_doc))
      .method(QN_METHOD("start_events", QmtKvLink_start_events, start_events_doc))
      .method(QN_METHOD("stop_events", QmtKvLink_stop_events, stop_events_doc))
      .method(QN_METHOD("close", QmtKvLink_close, close_doc))
      .build();
}

}  // namespace

QN_MODULE(kv_link, State, nullptr, methods, init)
