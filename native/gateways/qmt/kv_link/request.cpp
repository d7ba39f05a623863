// quillon.gateways.qmt.kv_link: one request. Its block time, the exchange on
// one pooled connection (with the withdrawal of a request nobody answered),
// call and ping.
#include "link.hpp"

namespace kv {

namespace {

// A member of a decoded reply: dict.get for objects; any other JSON value has
// no members, and reading one fails the way attribute access does.
Ref member(State& st, Handle msg, Handle name) {
  if (PyDict_CheckExact(msg.get())) {
    PyObject* v = qn::dict_get(msg, name);  // borrowed
    return v ? Ref::borrow(v) : qn::none();
  }
  return qn::call_method(msg, st.str_get, name);
}

// Fails with UnicodeEncodeError when `s` is a str that has no UTF-8 form (a
// lone surrogate). The link's client encodes with errors="replace", which
// would send such a text with '?' in place of the surrogate: outgoing texts
// are checked here instead, before anything is sent.
void require_utf8(Handle s) {
  if (PyUnicode_Check(s.get()) && !PyUnicode_AsUTF8AndSize(s, nullptr)) qn::throw_error();
}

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
    block = Ref::borrow(st.int_1);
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
      qn::list_put(withdraw, 0, Ref::check(PyTuple_Pack(4, st.str_LREM, req_key.get(), st.int_1, text.get())));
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
Ref QmtKvLink_call(State& st, PyObject* self, qn::Str op, qn::DictOrNone params, qn::Handle timeout) {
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
      qn::raise_message(PyExc_RuntimeError, exc.get());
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

}  // namespace

void add_request_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("call", QmtKvLink_call, call_doc))
      .method(QN_METHOD("ping", QmtKvLink_ping, ping_doc));
}

}  // namespace kv
