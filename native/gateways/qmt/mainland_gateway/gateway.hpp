// quillon.gateways.qmt.mainland_gateway, shared between its parts: the
// module state (interned names, imported classes, the key tables the
// terminal's rows are read by), the row readers, the small helpers every
// request uses and what each part hands the others.
#pragma once

#include "qn.hpp"

#include <initializer_list>
#include <optional>
#include <vector>

namespace mainland {

using qn::Handle;
using qn::Ref;

#define MODULE_OBJECTS(O)                                                                                      \
  O(BaseGateway) O(AccountBalance) O(Bar) O(OrderBook) O(Quote) O(Stock) O(Direction_LONG) O(OrderType_MARKET) \
  O(OrderStatus_SUBMITTED) O(OrderStatus_FAILED) O(OrderStatus_CANCELLED) O(QmtKvLink) O(to_qmt_code)          \
  O(from_qmt_code) O(exchange_from_qmt_code) O(security_codes_for_lookup) O(clamp_periods)                     \
  O(format_qmt_end_time) O(format_qmt_start_time) O(qmt_period_for_freq) O(records_to_bars)                    \
  O(is_nmin_aggregatable) O(maybe_req_aggregated_nmin) O(GATEWAYS) O(DATA_PATH) O(datetime_now) O(uuid4)       \
  O(super_) O(MainlandGateway) O(text_1min) O(text_ping_ok) O(text_qmt) O(text_follow) O(hist_fields)          \
  O(kw_quote) O(kw_book) O(kw_bar) O(kw_position) O(kw_stock) O(kw_link) O(kw_timeout) O(kw_recent)            \
  O(kw_fetch) O(int_100) O(PositionData) O(text_market) O(AshareChargesCN)
#define MODULE_NAMES(N)                                                                                           \
  N(code) N(exchange) N(securities) N(quote) N(orderbook) N(orders) N(queue) N(get) N(put) N(status)              \
  N(updated_time) N(orderid) N(security) N(direction) N(order_type) N(price) N(quantity) N(_rpc) N(_cfg)          \
  N(_recent_bars) N(fees) N(start) N(end) N(call) N(ping) N(close) N(start_events) N(_on_event) N(subscribe)      \
  N(unsubscribe) N(_refresh_quotes) N(get_recent_bar) N(req_historical_bars) N(get_all_broker_positions)          \
  N(NAME) N(KL_ALLOWED) N(trade_mode) N(hex) N(upper) N(strip) N(items) N(__init__) N(type) N(data)               \
  N(order_ref) N(order_id) N(cancelled) N(submitted) N(order) N(codes) N(get_full_tick) N(place_order)            \
  N(cancel_order) N(query_asset) N(query_positions) N(get_market_data_ex) N(volume) N(period) N(count)            \
  N(start_time) N(end_time) N(fields) N(dividend_type) N(fill_data) N(redis_host) N(redis_port)                   \
  N(redis_password) N(redis_db) N(key_prefix) N(rpc_timeout) N(allow_orders) N(hist_max_count)                    \
  N(hist_rpc_timeout) N(hist_fill_data) N(hist_subscribe) N(hist_dividend_type) N(BUY) N(SELL) N(LIMIT)           \
  N(kline) N(dfield) N(get_security) N(cash) N(available_cash) N(net_cash_power) N(unrealized_pnl) N(quillon_qmt) \
  N(_early_events) N(EARLY_EVENTS_MAX) N(EARLY_EVENTS_MAX_AGE)

/// An ordered list of field names (borrowed from State::key_texts).
using Keys = std::vector<PyObject*>;

/// The depth of the terminal's order book, and of the framework's OrderBook.
constexpr int kBookLevels = 5;

// The history wait when hist_rpc_timeout is not set and rpc_timeout is
// shorter: a reply of many bars takes longer than the link's default wait.
// The module shows it as _DEFAULT_HIST_RPC_TIMEOUT.
constexpr double kHistoryWaitSeconds = 30.0;

struct State {
  QN_STATE(MODULE_OBJECTS, MODULE_NAMES)

  PyObject* module = nullptr;  // borrowed: the state lives inside it
  bool asserts = true;         // assertions are skipped under python -O
  std::vector<Ref> key_texts;  // owns every name below
  Keys last, bid, bid_list, ask, ask_list, open, high, low, prev_close, volume, turnover, bid_vol, bid_vol_list,
      ask_vol, ask_vol_list;
  Keys lvl_bid[kBookLevels], lvl_ask[kBookLevels], lvl_bid_vol[kBookLevels], lvl_ask_vol[kBookLevels];
  PyObject* book_bid[kBookLevels] = {};  // bid_price_1 .. bid_price_5
  PyObject* book_ask[kBookLevels] = {};
  PyObject* book_bid_vol[kBookLevels] = {};
  PyObject* book_ask_vol[kBookLevels] = {};
  Keys bal_cash, bal_available, bal_pnl, pos_code, pos_exchange, pos_volume, pos_price;
  // The link's settings where a GATEWAYS entry leaves them out (module.cpp).
  Ref default_host, default_port, default_db, default_prefix, default_timeout;

  PyObject* name(const char* text) {
    key_texts.push_back(Ref::steal(qn::intern_raw(text)));
    return key_texts.back().get();
  }
  Keys keys(std::initializer_list<const char*> texts) {
    Keys k;
    for (const char* t : texts) k.push_back(name(t));
    return k;
  }
};

// ---- reading the terminal's rows ----------------------------------------------------
// The number readers are here, inline, because a snapshot runs them some thirty
// times per security; the rest are in keys.cpp.

/// float(v) when v converts; nothing when float() refuses it (a type or value
/// error, or an int beyond the double range). Other errors propagate.
inline std::optional<double> float_of(PyObject* v) {
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  // v is borrowed from a row or a list, which its __float__ may change; the
  // conversion reads v again after that call returns.
  Ref hold = Ref::borrow(v);
  Ref r = Ref::steal(PyNumber_Float(v));
  if (!r) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    qn::throw_error();
  }
  return PyFloat_AS_DOUBLE(r.get());
}

/// row[key] of an exact dict, borrowed, NULL when missing or None.
inline PyObject* present(PyObject* row, PyObject* key) {
  PyObject* v = qn::dict_get(row, key);
  return v == Py_None ? nullptr : v;
}

/// The index-th entry of a list or tuple, with Python's negative indexing;
/// NULL when the sequence is too short. IndexError for an index before the
/// start, as v[index] raises it.
inline PyObject* level_item(PyObject* v, long long index) {
  Py_ssize_t n = PyList_Check(v) ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
  if (index >= 0 && index >= static_cast<long long>(n)) return nullptr;
  long long i = index < 0 ? index + n : index;
  if (i < 0) qn::raise(PyExc_IndexError, "%s index out of range", PyList_Check(v) ? "list" : "tuple");
  return PyList_Check(v) ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i);
}

inline double level_number(PyObject* row, const Keys& keys, long long index, double dflt) {
  for (PyObject* key : keys) {
    PyObject* v = qn::dict_get(row, key);
    if (!v || !(PyList_Check(v) || PyTuple_Check(v))) continue;
    PyObject* item = level_item(v, index);
    if (!item) continue;
    if (auto d = float_of(item)) return *d;
  }
  return dflt;
}

/// float() of the first of `keys` present in the exact dict `row` that takes it; else `dflt`.
inline double first_number(PyObject* row, const Keys& keys, double dflt) {
  for (PyObject* key : keys) {
    if (PyObject* v = present(row, key)) {
      if (auto d = float_of(v)) return *d;
    }
  }
  return dflt;
}

/// The first number of `keys`, or, when that is missing or zero, the
/// index-th entry of `list_keys`.
inline double number_or_level(PyObject* row, const Keys& keys, const Keys& list_keys, long long index) {
  double d = first_number(row, keys, 0.0);
  return d != 0.0 ? d : level_number(row, list_keys, index, 0.0);
}

/// A new reference to the first non-blank text of `keys`, or NULL.
Ref first_str(State& st, PyObject* row, const Keys& keys);
/// int(float(v)) of the first key that converts, or NULL. An infinite value
/// raises OverflowError, as int() does.
Ref first_int(PyObject* row, const Keys& keys);

void init_keys(State& st);
/// The readers as module functions (_first_number, ...), for the module's table.
extern PyMethodDef reader_functions[];

// ---- gateway helpers -----------------------------------------------------------

/// m.get(key): the dict itself when exact, else its own get method (so a
/// reply of the wrong shape fails as the interpreter would make it fail).
inline Ref get_of(State& st, Handle m, Handle key) {
  if (PyDict_CheckExact(m.get())) {
    // One lookup: a key's __eq__ may answer differently when asked again.
    PyObject* v = qn::dict_get(m, key);
    return Ref::borrow(v ? v : Py_None);
  }
  return qn::call_method(m, st.str_get, key);
}

inline Ref get_or(State& st, Handle m, Handle key, Handle dflt) {
  if (PyDict_CheckExact(m.get())) {
    PyObject* v = qn::dict_get(m, key);
    return Ref::borrow(v ? v : dflt.get());
  }
  return qn::call_method(m, st.str_get, key, dflt);
}

inline Ref now(State& st) { return qn::call(st.datetime_now); }

inline Ref tag(State& st, PyObject* self) {
  Ref name = qn::getattr(self, st.str_NAME);
  return Ref::check(PyUnicode_FromFormat("[%S]", name.get()));
}

/// Prints "[NAME]" + text + str(value); a value whose str() fails reads
/// "<unprintable>", so a report never fails on what it reports.
inline void print_tagged(State& st, PyObject* self, const char* text, Handle value) {
  Ref t = tag(st, self);
  Ref v = value ? qn::str_or(value, "<unprintable>") : qn::new_str("");
  Ref line = Ref::check(PyUnicode_FromFormat("%U%s%U", t.get(), text, v.get()));
  qn::print_line(line);
}

inline Ref store_of(State&, PyObject* self, PyObject* name) { return qn::getattr(self, name); }

/// Whether the store (a quote, book or order store) holds `key`.
inline bool is_stored(State& st, Handle store, Handle key) {
  return qn::contains(qn::getattr(store, st.str_queue), key);
}

inline void store_put(State& st, Handle store, Handle key, Handle value) {
  qn::call_method(store, st.str_put, key, value);
}

inline Ref cfg_of(State& st, PyObject* self) { return qn::getattr(self, st.str__cfg); }

inline bool allow_orders(State& st, PyObject* self) {
  Ref cfg = cfg_of(st, self);
  return qn::truthy(get_or(st, cfg, st.str_allow_orders, Py_False));
}

/// A bridge request with the link's default wait; a null `params` sends no
/// params argument at all.
inline Ref rpc_call(State& st, PyObject* self, Handle op, Handle params) {
  Ref rpc = qn::getattr(self, st.str__rpc);
  if (params) return qn::call_method(rpc, st.str_call, op, params);
  return qn::call_method(rpc, st.str_call, op);
}

inline Ref empty_dict_if_false(Ref v) { return qn::truthy(v) ? std::move(v) : qn::new_dict(); }

// ---- what the parts hand each other -----------------------------------------------

/// The order events that overtake their reply (lifecycle.cpp).
struct EarlyEvents;
/// The gateway's early events, made on first use (also for a gateway whose
/// __init__ never ran); `hold` keeps them alive while they are in use.
EarlyEvents& early_events(State& st, PyObject* self, Ref& hold);

/// Holds the gateway's event lock for the life of the scope.
class EventsLock {
 public:
  explicit EventsLock(EarlyEvents& ev) noexcept : ev_(ev) {}
  EventsLock(const EventsLock&) = delete;
  EventsLock& operator=(const EventsLock&) = delete;
  ~EventsLock();

 private:
  EarlyEvents& ev_;
};

/// Takes the gateway's event lock. While another thread holds it, waits
/// without the GIL, which that thread may need in order to finish.
EventsLock lock_early_events(EarlyEvents& ev);

/// Applies, oldest first, the kept events of `oid`, which place_order has
/// just stored (the caller holds the lock). The order is placed by then,
/// so nothing here may fail the placement: a failure is printed and the
/// other events are still applied.
void apply_early_events(State& st, PyObject* self, EarlyEvents& ev, Handle oid);

/// Loads the datetime C API for the part that builds datetimes (each
/// translation unit has its own pointer to it).
void import_datetime();

// The methods of MainlandGateway, added part by part in the class's order.
void add_lifecycle_methods(qn::ClassBuilder& cls);
void add_quote_methods(qn::ClassBuilder& cls);
void add_order_methods(qn::ClassBuilder& cls);
void add_account_methods(qn::ClassBuilder& cls);
void add_history_methods(qn::ClassBuilder& cls);

}  // namespace mainland
