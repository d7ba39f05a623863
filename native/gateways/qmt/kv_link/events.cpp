// quillon.gateways.qmt.kv_link: the event listener. The subscription, the
// listener thread's loop, starting, stopping and closing a link, and the
// exit hook that stops the listeners still running.
#include "link.hpp"

#include <pythread.h>

#include <string_view>

namespace kv {

namespace {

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
      PyObject* argv[] = {handle.get(), st.float_listen_wait};
      msg = qn::call_method_kw(st.str_get_message, argv, 1, st.kw_timeout);
    });
    if (!msg) {
      // Connection lost: redis-py reconnects and resubscribes the handle on
      // a later read; until the server is back, try again every half
      // second, quietly.
      qn::call_method(stop, st.str_wait, st.float_retry_pause);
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
Ref kv_listen(State& st, qn::Handle link, qn::Handle stop, qn::Handle handle) {
  try {
    listen(st, link, stop, handle);
  } catch (const qn::PyError&) {
    qn::cleanup([&] { close_subscription(st, handle); });
    throw;
  }
  close_subscription(st, handle);
  return qn::none();
}

}  // namespace

PyMethodDef listen_def = QN_FUNCTION("_listen", kv_listen, listen_doc);

namespace {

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
    qn::call_method(thread, st.str_join, st.float_join_wait);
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
Ref QmtKvLink_start_events(State& st, PyObject* self, qn::Handle handler) {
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
    PyObject* argv[] = {st.listen_fn, args.get(), st.text_thread_name, Py_True};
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
  LinkLock lock(st, link, st.float_exit_lock_wait);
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

}  // namespace

PyMethodDef stop_listeners_def = QN_FUNCTION("_stop_listeners", kv_stop_listeners, stop_listeners_doc);

void add_listener_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("start_events", QmtKvLink_start_events, start_events_doc))
      .method(QN_METHOD("stop_events", QmtKvLink_stop_events, stop_events_doc))
      .method(QN_METHOD("close", QmtKvLink_close, close_doc));
}

}  // namespace kv
