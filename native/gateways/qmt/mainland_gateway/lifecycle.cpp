// quillon.gateways.qmt.mainland_gateway: building and closing a gateway, and
// the order events the bridge pushes, including those that arrive before the
// reply to the placement they belong to.
#include "gateway.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace mainland {

// ---- construction and lifecycle ------------------------------------------------------

namespace {

constexpr char init_doc[] =
    "__init__($self, /, securities, gateway_name='Qmt', start=None, end=None, fees=AshareChargesCN, **kwargs)\n"
    "--\n\n"
    "Connects to the bridge agent of ``GATEWAYS[gateway_name]``, pings it, starts listening for order\n"
    "events and takes a first quote snapshot. ``fees`` is the fee-model class the framework prices fills with.";
Ref MainlandGateway_init(State& st, PyObject* self, qn::List securities, qn::Str gateway_name, qn::Handle start,
                         qn::Handle end, qn::Handle fees, qn::VarKw kwargs) {
  {
    Ref sup = qn::call(st.super_, st.MainlandGateway, self);
    Ref base_init = qn::getattr(sup, st.str___init__);
    Ref args = Ref::check(PyTuple_Pack(2, securities.get(), gateway_name.get()));
    Ref r = Ref::check(PyObject_Call(base_init.get(), args.get(), kwargs.dict));
  }
  qn::setattr(self, st.str_fees, fees);
  qn::setattr(self, st.str_start, start);
  qn::setattr(self, st.str_end, end);
  Ref cfg = qn::getitem(st.GATEWAYS, gateway_name);
  qn::setattr(self, st.str__cfg, cfg);
  {
    Ref bars = qn::new_dict();
    qn::setattr(self, st.str__recent_bars, bars);
  }

  Ref host = get_or(st, cfg, st.str_redis_host, st.default_host);
  Ref port = Ref::check(PyNumber_Long(get_or(st, cfg, st.str_redis_port, st.default_port).get()));
  Ref password = get_or(st, cfg, st.str_redis_password, Py_None);
  if (!qn::truthy(password)) password = qn::none();
  Ref db = Ref::check(PyNumber_Long(get_or(st, cfg, st.str_redis_db, st.default_db).get()));
  Ref prefix = get_or(st, cfg, st.str_key_prefix, st.default_prefix);
  Ref timeout = Ref::check(PyNumber_Float(get_or(st, cfg, st.str_rpc_timeout, st.default_timeout).get()));
  PyObject* argv[] = {host.get(), port.get(), password.get(), db.get(), prefix.get(), timeout.get()};
  Ref rpc = qn::call_kw(st.QmtKvLink, argv, 0, st.kw_link);
  qn::setattr(self, st.str__rpc, rpc);

  // From here the link is ours: a failure closes it, so no connection or
  // listener thread outlives a gateway that was never built.
  try {
    Ref pong = qn::call_method(rpc, st.str_ping);
    Ref name = qn::getattr(self, st.str_NAME);
    Ref pong_text = qn::str_or(pong, "<unprintable>");
    qn::print_line(Ref::check(PyUnicode_FromFormat("%S%U%U", name.get(), st.text_ping_ok, pong_text.get())));
    Ref handler = qn::getattr(self, st.str__on_event);
    qn::call_method(rpc, st.str_start_events, handler);
    qn::call_method(self, st.str_subscribe);
  } catch (const qn::PyError&) {
    qn::cleanup([&] { qn::call_method(rpc, st.str_close); });
    throw;
  }
  return qn::none();
}

constexpr char close_doc[] =
    "close($self, /)\n--\n\n"
    "Unsubscribes, then stops the event listener and closes the Redis connection.";
Ref MainlandGateway_close(State& st, PyObject* self) {
  try {
    qn::call_method(self, st.str_unsubscribe);
  } catch (const qn::PyError&) {
    qn::cleanup([&] { qn::call_method(qn::getattr(self, st.str__rpc), st.str_close); });
    throw;
  }
  qn::call_method(qn::getattr(self, st.str__rpc), st.str_close);
  return qn::none();
}

constexpr char set_trade_mode_doc[] = "set_trade_mode($self, /, trade_mode)\n--\n\nSets ``trade_mode``.";
Ref MainlandGateway_set_trade_mode(State& st, PyObject* self, qn::Handle trade_mode) {
  qn::setattr(self, st.str_trade_mode, trade_mode);
  return qn::none();
}

constexpr char subscribe_doc[] =
    "subscribe($self, /)\n--\n\n"
    "Takes a quote snapshot of every security (the terminal pushes no quotes).";
Ref MainlandGateway_subscribe(State& st, PyObject* self) {
  qn::call_method(self, st.str__refresh_quotes);
  return qn::none();
}

constexpr char unsubscribe_doc[] = "unsubscribe($self, /)\n--\n\nNothing to undo: the terminal pushes no quotes.";
Ref MainlandGateway_unsubscribe(State&, PyObject*) { return qn::none(); }

}  // namespace

// ---- order events that overtake their reply ---------------------------------------------

// A recursive lock on CPython's thread lock, so the module needs nothing of
// the C++ thread library (which MinGW's win32-thread flavour lacks).
class RecursiveLock {
 public:
  RecursiveLock() : lock_(PyThread_allocate_lock()) {
    if (!lock_) {
      PyErr_NoMemory();
      qn::throw_error();
    }
  }
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  ~RecursiveLock() { PyThread_free_lock(lock_); }

  /// While another thread holds the lock, waits without the GIL.
  void acquire() {
    // Only this thread ever stores its own id, so a stale read cannot match.
    const unsigned long me = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
      qn::ReleaseGil unlocked;
      PyThread_acquire_lock(lock_, WAIT_LOCK);
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  void release() noexcept {
    if (--depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    PyThread_release_lock(lock_);
  }

 private:
  PyThread_type_lock lock_;
  std::atomic<unsigned long> owner_{0};
  long depth_ = 0;
};

// The agent may publish an order's first events before its reply to
// "place_order" reaches the gateway, so the listener can see an id that
// place_order has not stored yet. Those events wait here, per gateway, and
// place_order applies them, oldest first, right after it stores the order.
// The lock keeps the listener's check-then-keep and place_order's
// store-then-apply from interleaving (both run Python code, the store and
// attribute sets, that may switch threads); it is recursive because a store
// or a subclass may hand _on_event an event while one is being applied on
// the same thread. It is never held across a bridge call.
struct EarlyEvents {
  RecursiveLock lock;
  Ref entries;  // list of (steady-clock seconds, order id as an exact str, data), oldest first
};

namespace {

constexpr char early_events_capsule[] = "quillon.gateways.qmt.mainland_gateway.EarlyEvents";

void free_early_events(PyObject* capsule) {
  delete static_cast<EarlyEvents*>(PyCapsule_GetPointer(capsule, early_events_capsule));
}

}  // namespace

EarlyEvents& early_events(State& st, PyObject* self, Ref& hold) {
  Ref dict = Ref::check(PyObject_GenericGetDict(self, nullptr));
  PyObject* capsule = qn::dict_get(dict, st.str__early_events);
  if (!capsule) {
    auto fresh = std::make_unique<EarlyEvents>();
    fresh->entries = qn::new_list(0);
    Ref made = Ref::check(PyCapsule_New(fresh.get(), early_events_capsule, free_early_events));
    fresh.release();
    // Two threads that both found none share whichever was set first.
    capsule = PyDict_SetDefault(dict.get(), st.str__early_events, made.get());
    if (!capsule) qn::throw_error();
  }
  if (!PyCapsule_IsValid(capsule, early_events_capsule))
    qn::raise(PyExc_TypeError, "_early_events was replaced by a %.200s", Py_TYPE(capsule)->tp_name);
  hold = Ref::borrow(capsule);
  return *static_cast<EarlyEvents*>(PyCapsule_GetPointer(capsule, early_events_capsule));
}

EventsLock lock_early_events(EarlyEvents& ev) {
  ev.lock.acquire();
  return EventsLock(ev);
}

EventsLock::~EventsLock() { ev_.lock.release(); }

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Drops the kept events older than the gateway's EARLY_EVENTS_MAX_AGE.
void expire_early_events(State& st, PyObject* self, EarlyEvents& ev, double now) {
  Ref max_age_obj = qn::getattr(self, st.str_EARLY_EVENTS_MAX_AGE);
  double max_age = PyFloat_AsDouble(max_age_obj.get());
  if (max_age == -1.0 && PyErr_Occurred()) qn::throw_error();
  PyObject* entries = ev.entries.get();
  Py_ssize_t n = PyList_GET_SIZE(entries), old = 0;
  while (old < n && now - PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(PyList_GET_ITEM(entries, old), 0)) > max_age) ++old;
  if (old > 0 && PyList_SetSlice(entries, 0, old, nullptr) < 0) qn::throw_error();
}

/// The order id as an exact str, the form the kept events are keyed by.
Ref id_text(Handle oid) {
  return PyUnicode_CheckExact(oid.get()) ? Ref::borrow(oid) : Ref::check(PyUnicode_FromObject(oid));
}

/// Keeps an event whose order is not stored, within the gateway's bounds:
/// the oldest events go first.
void keep_early_event(State& st, PyObject* self, EarlyEvents& ev, Handle oid, Handle data) {
  double now = steady_seconds();
  expire_early_events(st, self, ev, now);
  Ref max_obj = qn::getattr(self, st.str_EARLY_EVENTS_MAX);
  Py_ssize_t max = PyNumber_AsSsize_t(max_obj.get(), PyExc_OverflowError);
  if (max == -1 && PyErr_Occurred()) qn::throw_error();
  PyObject* entries = ev.entries.get();
  Py_ssize_t n = PyList_GET_SIZE(entries);
  Py_ssize_t excess = max > 0 ? n - (max - 1) : n;
  if (excess > 0 && PyList_SetSlice(entries, 0, excess, nullptr) < 0) qn::throw_error();
  if (max <= 0) return;
  Ref key = id_text(oid);
  Ref stamp = qn::py_float(now);
  Ref entry = Ref::check(PyTuple_Pack(3, stamp.get(), key.get(), data.get()));
  qn::list_append(entries, entry);
}

/// order.status from one order event's flags, the time, and the order put
/// back: what an event does to an order the store holds.
void apply_order_event(State& st, Handle orders, Handle oid, Handle data) {
  Ref order = qn::call_method(orders, st.str_get, oid);
  if (qn::truthy(get_of(st, data, st.str_cancelled))) {
    qn::setattr(order, st.str_status, st.OrderStatus_CANCELLED);
  } else if (qn::truthy(get_of(st, data, st.str_submitted))) {
    qn::setattr(order, st.str_status, st.OrderStatus_SUBMITTED);
  }
  qn::setattr(order, st.str_updated_time, now(st));
  store_put(st, orders, oid, order);
}

/// The kept events of `oid`, oldest first, taken out of the gateway's list
/// (the caller holds the lock); NULL when there are none.
Ref take_early_events(State& st, PyObject* self, EarlyEvents& ev, Handle oid) {
  if (PyList_GET_SIZE(ev.entries.get()) == 0) return Ref();
  expire_early_events(st, self, ev, steady_seconds());
  Ref key = id_text(oid);
  Py_ssize_t n = PyList_GET_SIZE(ev.entries.get()), first = 0;
  // Most placements find nothing kept for them among other orders' events.
  while (first < n && PyUnicode_Compare(PyTuple_GET_ITEM(PyList_GET_ITEM(ev.entries.get(), first), 1), key.get()) != 0)
    ++first;
  if (first == n) return Ref();
  // Partitioned from a copy: an allocation may run a collection, and a
  // finalizer may hand this thread an event that changes the list.
  Ref seen = Ref::check(PyList_GetSlice(ev.entries.get(), 0, n));
  Ref mine = qn::new_list(0);
  Ref others = qn::new_list(0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(seen.get(), i);
    if (PyUnicode_Compare(PyTuple_GET_ITEM(entry, 1), key.get()) == 0) {
      qn::list_append(mine, PyTuple_GET_ITEM(entry, 2));
    } else {
      qn::list_append(others, entry);
    }
  }
  if (PyList_GET_SIZE(mine.get()) == 0) return Ref();
  if (PyList_SetSlice(ev.entries.get(), 0, n, others.get()) < 0) qn::throw_error();
  return mine;
}

}  // namespace

void apply_early_events(State& st, PyObject* self, EarlyEvents& ev, Handle oid) {
  auto report = [&](Handle exc) { qn::swallow([&] { print_tagged(st, self, " order event failed: ", exc); }); };
  Ref mine = qn::or_report([&] { return take_early_events(st, self, ev, oid); }, report);
  if (!mine) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mine.get()); ++i) {
    qn::or_report(
        [&] {
          Ref orders = store_of(st, self, st.str_orders);
          apply_order_event(st, orders, oid, PyList_GET_ITEM(mine.get(), i));
        },
        report);
  }
}

namespace {

constexpr char on_event_doc[] =
    "_on_event($self, /, event)\n--\n\n"
    "Applies a pushed order event to the stored order (runs on the listener thread). An event\n"
    "for an order place_order has not stored yet is kept, and applied once it is stored.";
Ref MainlandGateway_on_event(State& st, PyObject* self, qn::Dict event) {
  Ref et = get_of(st, event, st.str_type);
  Ref data = get_of(st, event, st.str_data);
  if (!qn::truthy(data)) data = qn::new_dict();
  if (!qn::equal(et, st.str_order)) return qn::none();
  Ref id = get_of(st, data, st.str_order_ref);
  if (!qn::truthy(id)) id = get_of(st, data, st.str_order_id);
  if (!qn::truthy(id)) return qn::none();
  Ref oid = Ref::check(PyObject_Str(id.get()));
  if (PyUnicode_GET_LENGTH(oid.get()) == 0) return qn::none();
  Ref hold;
  EarlyEvents& ev = early_events(st, self, hold);
  auto lock = lock_early_events(ev);
  Ref orders = store_of(st, self, st.str_orders);
  if (!is_stored(st, orders, oid)) {
    keep_early_event(st, self, ev, oid, data);
    return qn::none();
  }
  apply_order_event(st, orders, oid, data);
  return qn::none();
}

constexpr char get_security_doc[] =
    "get_security($self, /, code)\n--\n\n"
    "The security of ``securities`` that ``code`` names in either code form, or None.";
Ref MainlandGateway_get_security(State& st, PyObject* self, qn::Str code) {
  Ref targets[] = {Ref::borrow(code), qn::call_method(code, st.str_upper), qn::call(st.to_qmt_code, code),
                   qn::call(st.from_qmt_code, code)};
  Ref securities = qn::getattr(self, st.str_securities);
  for (Ref sec : qn::iterate(securities)) {
    Ref lookup = qn::call(st.security_codes_for_lookup, sec);
    for (const Ref& t : targets) {
      if (qn::contains(lookup, t)) return sec;
    }
  }
  return qn::none();
}

}  // namespace

void add_lifecycle_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("__init__", MainlandGateway_init, init_doc))
      .method(QN_METHOD("close", MainlandGateway_close, close_doc))
      .method(QN_METHOD("set_trade_mode", MainlandGateway_set_trade_mode, set_trade_mode_doc))
      .method(QN_METHOD("subscribe", MainlandGateway_subscribe, subscribe_doc))
      .method(QN_METHOD("unsubscribe", MainlandGateway_unsubscribe, unsubscribe_doc))
      .method(QN_METHOD("_on_event", MainlandGateway_on_event, on_event_doc))
      .method(QN_METHOD("get_security", MainlandGateway_get_security, get_security_doc));
}

}  // namespace mainland
