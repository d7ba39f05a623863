// quillon.gateways.qmt.mainland_gateway: MainlandGateway, the framework's
// live gateway for A-shares traded through the QMT terminal, and the readers
// of the terminal's rows. Every request goes through the bridge link
// (kv_link); codes, history helpers, fees and N-minute aggregation come from
// their own modules, imported when this one loads.
#include "qn.hpp"

#include <datetime.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using qn::Handle;
using qn::Ref;

// Each entry becomes a State field reached as st.<entry>, as the code uses st.Quote or st.kw_link.
// These hold the imported classes, functions and enum members, the prepared texts and the
// keyword-name tuples. Most are filled by init() before the class is built.
#define GW_OBJECTS(O)                                                                                          \
  O(BaseGateway) O(AccountBalance) O(Bar) O(OrderBook) O(Quote) O(Stock) O(LONG) O(MARKET) O(SUBMITTED)    \
  O(FAILED) O(CANCELLED) O(QmtKvLink) O(to_qmt_code) O(from_qmt_code) O(exchange_from_qmt_code)              \
  O(security_codes_for_lookup) O(clamp_periods) O(format_qmt_end_time) O(format_qmt_start_time)              \
  O(qmt_period_for_freq) O(records_to_bars) O(is_nmin_aggregatable) O(maybe_req_aggregated_nmin)             \
  O(GATEWAYS) O(DATA_PATH) O(datetime_now) O(uuid4) O(super_) O(MainlandGateway) O(s_1min) O(s_ping_ok)      \
  O(s_hash_qmt) O(s_follow) O(hist_fields) O(kw_quote) O(kw_book) O(kw_bar) O(kw_position) O(kw_stock)       \
  O(kw_link) O(kw_timeout) O(kw_recent) O(kw_fetch) O(one_hundred) O(PositionData) O(s_market) O(AshareChargesCN)
// Each entry is reached as st.str_<entry>, as in st.str_get or st.str__rpc. They are the
// attribute, method, dict-key and config-key names this module passes to getattr, call_method and
// dict_get.
#define GW_NAMES(N)                                                                                           \
  N(code) N(exchange) N(securities) N(quote) N(orderbook) N(orders) N(queue) N(get) N(put) N(status)          \
  N(updated_time) N(orderid) N(security) N(direction) N(order_type) N(price) N(quantity) N(_rpc) N(_cfg)      \
  N(_recent_bars) N(fees) N(start) N(end) N(call) N(ping) N(close) N(start_events) N(_on_event) N(subscribe)   \
  N(unsubscribe) N(_refresh_quotes) N(get_recent_bar) N(req_historical_bars) N(get_all_broker_positions)     \
  N(NAME) N(KL_ALLOWED) N(trade_mode) N(hex) N(upper) N(strip) N(items) N(__init__) N(type) N(data)          \
  N(order_ref) N(order_id) N(cancelled) N(submitted) N(order) N(codes) N(get_full_tick) N(place_order)        \
  N(cancel_order) N(query_asset) N(query_positions) N(get_market_data_ex) N(volume) N(period) N(count)        \
  N(start_time) N(end_time) N(fields) N(dividend_type) N(fill_data) N(redis_host) N(redis_port)              \
  N(redis_password) N(redis_db) N(key_prefix) N(rpc_timeout) N(allow_orders) N(hist_max_count)               \
  N(hist_rpc_timeout) N(hist_fill_data) N(hist_subscribe) N(hist_dividend_type) N(BUY) N(SELL) N(LIMIT)       \
  N(kline) N(dfield) N(get_security) N(cash) N(available_cash) N(net_cash_power) N(unrealized_pnl) N(quillon_qmt) \
  N(_early_events) N(EARLY_EVENTS_MAX) N(EARLY_EVENTS_MAX_AGE)

/// An ordered list of field names (borrowed from State::key_texts).
using Keys = std::vector<PyObject*>;

// The module's per-module state, found again from the module object by qn::module_state<State> in
// fetch_1min_entry. It holds everything init() imports or builds, so methods never re-import at
// call time.
struct State {
  // Expands the two lists above into the state's object and name fields.
  QN_STATE(GW_OBJECTS, GW_NAMES)

  PyObject* module = nullptr;  // borrowed: the state lives inside it
  // Set in init() from sys.flags.optimize. get_recent_data and req_historical_bars raise
  // AssertionError only while this is true, as a Python assert statement would.
  bool asserts = true;         // assertions are skipped under python -O
  // key_texts holds the strong references. The Keys vectors and book_* arrays keep raw pointers to
  // the same objects. The pointers stay valid as the vector grows, because the objects themselves
  // don't move; only the Ref wrappers do.
  std::vector<Ref> key_texts;  // owns every name below
  // Each Keys is a list of alternative row field names for one value, tried in order. The first
  // one that is present and converts wins, so the order in init_keys sets the priority.
  Keys last, bid, bid_list, ask, ask_list, open, high, low, prev_close, volume, turnover, bid_vol, bid_vol_list,
      ask_vol, ask_vol_list;
  // Index i holds the scalar field names of book level i+1. For example, lvl_bid[0] holds
  // bidPrice1, bid1 and m_dBidPrice1.
  Keys lvl_bid[5], lvl_ask[5], lvl_bid_vol[5], lvl_ask_vol[5];
  // Attribute names set on each OrderBook for levels 1 to 5, filled by init_keys.
  PyObject* book_bid[5] = {};  // bid_price_1 .. bid_price_5
  PyObject* book_ask[5] = {};
  PyObject* book_bid_vol[5] = {};
  PyObject* book_ask_vol[5] = {};
  // Field names read from the "query_asset" and "query_positions" replies.
  Keys bal_cash, bal_available, bal_pnl, pos_code, pos_exchange, pos_volume, pos_price;
  // Host defaults of the link, as the configuration documents them.
  Ref d_host, d_port, d_db, d_prefix, d_timeout;

  // Interns `text`, keeps the reference in key_texts and returns a borrowed pointer, which lives
  // as long as the state.
  PyObject* name(const char* text) {
    key_texts.push_back(Ref::steal(qn::intern_raw(text)));
    return key_texts.back().get();
  }
  // Builds one ordered alternative list. Each text goes through name(), so the state owns all of
  // them.
  Keys keys(std::initializer_list<const char*> texts) {
    Keys k;
    for (const char* t : texts) k.push_back(name(t));
    return k;
  }
};

// ---- value conversion ---------------------------------------------------------

/// float(v) when v converts; nothing when float() refuses it (a type or value
/// error, or an int beyond the double range). Other errors propagate.
std::optional<double> float_of(PyObject* v) {
  // An exact float is read directly. Anything else, float subclasses included, goes through
  // PyNumber_Float, which may run __float__ or parse a string.
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  Ref r = Ref::steal(PyNumber_Float(v));
  // Only float()'s refusals count as "not a number". For example, "abc" gives ValueError and
  // 10**400 gives OverflowError, and both give nullopt. An error such as KeyboardInterrupt, or a
  // RuntimeError raised inside __float__, propagates.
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
PyObject* present(PyObject* row, PyObject* key) {
  // A missing key and a None value both give NULL, so callers move on to the next alternative
  // name.
  PyObject* v = qn::dict_get(row, key);
  return v == Py_None ? nullptr : v;
}

// Returns the first value that converts, even 0.0 or NaN, without looking further. For example,
// {"lastPrice": None, "last_price": "x", "price": "12.5"} gives 12.5, but {"lastPrice": 0} gives
// 0.0 even if "price" is set.
double first_number(PyObject* row, const Keys& keys, double dflt) {
  for (PyObject* key : keys) {
    if (PyObject* v = present(row, key)) {
      if (auto d = float_of(v)) return *d;
    }
  }
  return dflt;
}

/// The index-th entry of a list or tuple, with Python's negative indexing;
/// NULL when the sequence is too short. IndexError for an index before the
/// start, as v[index] raises it.
PyObject* level_item(PyObject* v, long long index) {
  // Callers pass only a list or a tuple. The size is read once, before any item is converted.
  Py_ssize_t n = PyList_Check(v) ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
  // An index past the end gives NULL, so level_number tries the next key. For example, index 4 on
  // a three-item list gives NULL.
  if (index >= 0 && index >= static_cast<long long>(n)) return nullptr;
  // Negative indexes count from the end: -1 on length 3 is 2. An index of -5 on length 3 gives -2,
  // which raises IndexError below.
  long long i = index < 0 ? index + n : index;
  if (i < 0) qn::raise(PyExc_IndexError, "%s index out of range", PyList_Check(v) ? "list" : "tuple");
  return PyList_Check(v) ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i);
}

// Unlike first_number, this reads with dict_get directly. A None, a missing key or any value that
// isn't a list or tuple is skipped, as is a list too short for `index` or an item float() refuses.
double level_number(PyObject* row, const Keys& keys, long long index, double dflt) {
  for (PyObject* key : keys) {
    PyObject* v = qn::dict_get(row, key);
    if (!v || !(PyList_Check(v) || PyTuple_Check(v))) continue;
    PyObject* item = level_item(v, index);
    if (!item) continue;
    Ref hold = Ref::borrow(item);  // a __float__ could shrink the list
    if (auto d = float_of(item)) return *d;
  }
  return dflt;
}

/// The first number of `keys`, or else the index-th entry of `list_keys`.
double number_or_level(PyObject* row, const Keys& keys, const Keys& list_keys, long long index) {
  // A scalar of exactly 0.0 counts as no value. For example, {"bid_price": 0, "bidPrice": [10.1,
  // 10.0]} at index 0 gives 10.1. A scalar that is absent also falls through to the list.
  double d = first_number(row, keys, 0.0);
  return d != 0.0 ? d : level_number(row, list_keys, index, 0.0);
}

/// str(v) stripped as str.strip() strips.
Ref stripped_text(State& st, PyObject* v) {
  // An exact str is used as it is. Subclasses and other objects go through str(), so the result is
  // always an exact str.
  Ref s = PyUnicode_CheckExact(v) ? Ref::borrow(v) : Ref::check(PyObject_Str(v));
  // ASCII texts are trimmed by qn::strip_ascii. Other texts use str.strip itself, so Unicode
  // whitespace is removed the same way Python would remove it.
  if (PyUnicode_IS_ASCII(s.get())) return qn::strip_ascii(s);
  return qn::call_method(s, st.str_strip);
}

/// A new reference to the first non-blank text of `keys`, or NULL.
Ref first_str(State& st, PyObject* row, const Keys& keys) {
  // Keys whose value is None, missing, or blank after stripping are passed over. For example,
  // {"code": "  ", "m_strInstrumentID": " 600000 "} gives "600000".
  for (PyObject* key : keys) {
    PyObject* v = present(row, key);
    if (!v) continue;
    Ref s = stripped_text(st, v);
    if (PyUnicode_GET_LENGTH(s.get()) > 0) return s;
  }
  return Ref();
}

/// int(float(v)) of the first key that converts, or NULL. An infinite value
/// raises OverflowError, as int() does.
Ref first_int(PyObject* row, const Keys& keys) {
  // NaN is skipped, because int(nan) would raise ValueError. An infinity reaches PyLong_FromDouble
  // and raises OverflowError. Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3.
  for (PyObject* key : keys) {
    PyObject* v = present(row, key);
    if (!v) continue;
    auto d = float_of(v);
    if (!d || std::isnan(*d)) continue;
    return Ref::check(PyLong_FromDouble(*d));
  }
  return Ref();
}

// ---- the readers as module functions -----------------------------------------

/// The keys argument as field names: an exact list (its items are used as
/// they are; the list is copied so a key's __eq__ cannot pull it away).
Keys keys_of(PyObject* list, std::vector<Ref>& hold) {
  // Each item gets a reference in `hold` before its raw pointer goes into the Keys, so the
  // caller's vector keeps the names alive while the row is read.
  Keys k;
  Py_ssize_t n = PyList_GET_SIZE(list);
  // The list length is re-checked each pass, so a list that shrinks while it is copied stops the
  // copy instead of reading past its end.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    hold.push_back(Ref::borrow(PyList_GET_ITEM(list, i)));
    k.push_back(hold.back().get());
  }
  return k;
}

constexpr char first_number_doc[] =
    "_first_number($module, /, row, keys, default=0.0)\n--\n\n"
    "The first of ``keys`` present in ``row`` whose value float() takes, as a float; else ``default``.";
// `hold` outlives the Keys built from it for the whole call. The row and list types are checked by
// the qn::Dict and qn::List parameters.
Ref mg_first_number(State&, qn::Dict row, qn::List keys, double dflt) {
  std::vector<Ref> hold;
  return qn::py_float(first_number(row, keys_of(keys, hold), dflt));
}

constexpr char level_number_doc[] =
    "_level_number($module, /, row, list_keys, index, default=0.0)\n--\n\n"
    "Read level-N from list fields like bidPrice/askVol (Big QMT tick shape).";
// Same as _first_number, but reads the index-th entry of the list fields through level_number.
Ref mg_level_number(State&, qn::Dict row, qn::List list_keys, long long index, double dflt) {
  std::vector<Ref> hold;
  return qn::py_float(level_number(row, keys_of(list_keys, hold), index, dflt));
}

constexpr char first_str_doc[] =
    "_first_str($module, /, row, keys, default='')\n--\n\n"
    "The first of ``keys`` in ``row`` whose text, stripped, is not empty; else ``default``.";
// The default is returned as given, not stripped. Only a matched value is stripped.
Ref mg_first_str(State& st, qn::Dict row, qn::List keys, qn::Str dflt) {
  std::vector<Ref> hold;
  Ref s = first_str(st, row, keys_of(keys, hold));
  return s ? std::move(s) : Ref::borrow(dflt);
}

constexpr char first_int_doc[] =
    "_first_int($module, /, row, keys, default=0)\n--\n\n"
    "The first of ``keys`` in ``row`` whose value float() takes, truncated to an int; else ``default``.";
Ref mg_first_int(State&, qn::Dict row, qn::List keys, qn::Obj dflt) {
  // The default is type-checked before the row is read, so a non-int default fails even when a key
  // would have matched. A bool passes, since PyLong_Check accepts it.
  if (!PyLong_Check(dflt.get())) qn::raise_arg_type("default", "int", dflt);
  std::vector<Ref> hold;
  Ref i = first_int(row, keys_of(keys, hold));
  return i ? std::move(i) : Ref::borrow(dflt);
}

// ---- gateway helpers -----------------------------------------------------------

/// m.get(key): the dict itself when exact, else its own get method (so a
/// reply of the wrong shape fails as the interpreter would make it fail).
Ref get_of(State& st, Handle m, Handle key) {
  // A missing key gives None, as dict.get does. Non-exact dicts and other objects use their own
  // get method, so their overrides or an AttributeError take effect.
  if (PyDict_CheckExact(m.get())) return Ref::borrow(qn::dict_get(m, key) ? qn::dict_get(m, key) : Py_None);
  return qn::call_method(m, st.str_get, key);
}

// Like get_of, but with a caller-supplied fallback. An exact dict's own None value is returned as
// None, not replaced by the fallback.
Ref get_or(State& st, Handle m, Handle key, Handle dflt) {
  if (PyDict_CheckExact(m.get())) {
    PyObject* v = qn::dict_get(m, key);
    return Ref::borrow(v ? v : dflt.get());
  }
  return qn::call_method(m, st.str_get, key, dflt);
}

// Calls datetime.datetime.now with no arguments, which gives a naive local time.
Ref now(State& st) { return qn::call(st.datetime_now); }

/// "[" + self.NAME + "]"
Ref tag(State& st, PyObject* self) {
  // %S formats str(self.NAME), so a non-str NAME is converted.
  Ref name = qn::getattr(self, st.str_NAME);
  return Ref::check(PyUnicode_FromFormat("[%S]", name.get()));
}

/// Prints "[NAME]" + text + str(value).
void print_tagged(State& st, PyObject* self, const char* text, Handle value) {
  // A NULL `value` prints nothing after the text. A value whose str() fails prints "<unprintable>"
  // instead of raising.
  Ref t = tag(st, self);
  Ref v = value ? qn::str_or(value, "<unprintable>") : qn::str("");
  Ref line = Ref::check(PyUnicode_FromFormat("%U%s%U", t.get(), text, v.get()));
  qn::print_line(line);
}


// Returns true when `key` is not in `queue`. An error raised by the container's membership test
// propagates.
bool is_empty_store(PyObject* queue, PyObject* key) {
  int r = PySequence_Contains(queue, key);
  if (r < 0) qn::throw_error();
  return r == 0;
}

// Reads the store attribute fresh each time, so a store replaced on the instance is picked up.
Ref store_of(State&, PyObject* self, PyObject* name) { return qn::getattr(self, name); }

void store_put(State& st, Handle store, Handle key, Handle value) { qn::call_method(store, st.str_put, key, value); }

Ref cfg_of(State& st, PyObject* self) { return qn::getattr(self, st.str__cfg); }

// A config without the key reads as False, so orders are refused unless the gateway's config entry
// sets a truthy value.
bool allow_orders(State& st, PyObject* self) {
  Ref cfg = cfg_of(st, self);
  return qn::truthy(get_or(st, cfg, st.str_allow_orders, Py_False));
}

/// self._rpc.call(op, params) with the link's default wait.
Ref rpc_call(State& st, PyObject* self, Handle op, Handle params) {
  // Without params, only `op` is passed, and the link applies its own defaults for params and
  // timeout.
  Ref rpc = qn::getattr(self, st.str__rpc);
  if (params) return qn::call_method(rpc, st.str_call, op, params);
  return qn::call_method(rpc, st.str_call, op);
}

// Any falsy reply becomes a new empty dict: None, {}, and also 0 or "". Truthy replies pass
// through unchanged.
Ref empty_dict_if_false(Ref v) { return qn::truthy(v) ? std::move(v) : qn::new_dict(); }

// ---- construction and lifecycle ------------------------------------------------------

constexpr char init_doc[] =
    "__init__($self, /, securities, gateway_name='Qmt', start=None, end=None, fees=AshareChargesCN, **kwargs)\n"
    "--\n\n"
    "Connects to the bridge agent of ``GATEWAYS[gateway_name]``, pings it, starts listening for order\n"
    "events and takes a first quote snapshot. ``fees`` is the fee-model class the framework prices fills with.";
// The steps run in a set order: base-class init; fees, start, end and the config; the empty
// recent-bar dict; the link built from the config; then ping, the event listener and the first
// snapshot. Only the last three run under the handler that closes the link.
Ref MainlandGateway_init(State& st, PyObject* self, qn::List securities, qn::Str gateway_name, qn::Obj start,
                         qn::Obj end, qn::Obj fees, qn::VarKw kwargs) {
  {
    // Equivalent to super(MainlandGateway, self).__init__(securities, gateway_name, **kwargs). The
    // result is discarded when the scope ends.
    Ref sup = qn::call(st.super_, st.MainlandGateway, self);
    Ref base_init = qn::getattr(sup, st.str___init__);
    Ref args = Ref::check(PyTuple_Pack(2, securities.get(), gateway_name.get()));
    Ref r = Ref::check(PyObject_Call(base_init.get(), args.get(), kwargs.dict));
  }
  qn::setattr(self, st.str_fees, fees);
  qn::setattr(self, st.str_start, start);
  qn::setattr(self, st.str_end, end);
  // Raises KeyError for a gateway name GATEWAYS lacks. This happens before any link exists, so
  // nothing has to be closed.
  Ref cfg = Ref::check(PyObject_GetItem(st.GATEWAYS, gateway_name));
  qn::setattr(self, st.str__cfg, cfg);
  {
    Ref bars = qn::new_dict();
    qn::setattr(self, st.str__recent_bars, bars);
  }

  // Each setting falls back to the host defaults in State. Port and db go through int(), and the
  // timeout through float(), so a value such as "6379" works, while a non-numeric text fails
  // before the link is built.
  Ref host = get_or(st, cfg, st.str_redis_host, st.d_host);
  Ref port = Ref::check(PyNumber_Long(get_or(st, cfg, st.str_redis_port, st.d_port).get()));
  Ref password = get_or(st, cfg, st.str_redis_password, Py_None);
  // A falsy password, such as "", is passed to the link as None.
  if (!qn::truthy(password)) password = qn::none();
  Ref db = Ref::check(PyNumber_Long(get_or(st, cfg, st.str_redis_db, st.d_db).get()));
  Ref prefix = get_or(st, cfg, st.str_key_prefix, st.d_prefix);
  Ref timeout = Ref::check(PyNumber_Float(get_or(st, cfg, st.str_rpc_timeout, st.d_timeout).get()));
  PyObject* argv[] = {host.get(), port.get(), password.get(), db.get(), prefix.get(), timeout.get()};
  // Calls QmtKvLink(host=…, port=…, password=…, db=…, key_prefix=…, timeout=…). The names of
  // kw_link pair with argv in order.
  Ref rpc = qn::call_kw(st.QmtKvLink, argv, 0, st.kw_link);
  // Stored before the first bridge call, so close() and the other methods can reach the link once
  // construction gets past this point.
  qn::setattr(self, st.str__rpc, rpc);

  // From here the link is ours: a failure closes it, so no connection or
  // listener thread outlives a gateway that was never built.
  try {
    // Prints NAME, the " Redis bridge ping ok: " text and the ping's reply. An unprintable reply
    // prints as "<unprintable>".
    Ref pong = qn::call_method(rpc, st.str_ping);
    Ref name = qn::getattr(self, st.str_NAME);
    Ref pong_text = qn::str_or(pong, "<unprintable>");
    qn::print_line(Ref::check(PyUnicode_FromFormat("%S%U%U", name.get(), st.s_ping_ok, pong_text.get())));
    Ref handler = qn::getattr(self, st.str__on_event);
    // The link is handed the bound _on_event, which it calls for each pushed event.
    qn::call_method(rpc, st.str_start_events, handler);
    // Takes the first quote snapshot. _refresh_quotes prints a bridge failure instead of raising,
    // so only other errors reach the handler below.
    qn::call_method(self, st.str_subscribe);
  } catch (const qn::PyError&) {
    // The link is closed and the original error is re-raised. qn::cleanup runs the close without
    // letting it replace the error in flight.
    qn::cleanup([&] { qn::call_method(rpc, st.str_close); });
    throw;
  }
  return qn::none();
}

constexpr char close_doc[] =
    "close($self, /)\n--\n\n"
    "Unsubscribes, then stops the event listener and closes the Redis connection.";
// If unsubscribe raises, the link is still closed, and then the unsubscribe error propagates.
// Otherwise, the link is closed after unsubscribe returns.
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
Ref MainlandGateway_set_trade_mode(State& st, PyObject* self, qn::Obj trade_mode) {
  qn::setattr(self, st.str_trade_mode, trade_mode);
  return qn::none();
}

constexpr char subscribe_doc[] =
    "subscribe($self, /)\n--\n\n"
    "Takes a quote snapshot of every security (the terminal pushes no quotes).";
// Quotes are pulled, not pushed, so subscribing is just one snapshot.
Ref MainlandGateway_subscribe(State& st, PyObject* self) {
  qn::call_method(self, st.str__refresh_quotes);
  return qn::none();
}

constexpr char unsubscribe_doc[] = "unsubscribe($self, /)\n--\n\nNothing to undo: the terminal pushes no quotes.";
Ref MainlandGateway_unsubscribe(State&, PyObject*) { return qn::none(); }

// ---- order events that overtake their reply ---------------------------------------------

// The agent may publish an order's first events before its reply to
// "place_order" reaches the gateway, so the listener can see an id that
// place_order has not stored yet. Those events wait here, per gateway, and
// place_order applies them, oldest first, right after it stores the order.
// The mutex keeps the listener's check-then-keep and place_order's
// store-then-apply from interleaving (both run Python code, the store and
// attribute sets, that may switch threads); it is recursive because a store
// or a subclass may hand _on_event an event while one is being applied on
// the same thread. It is never held across a bridge call.
struct EarlyEvents {
  // Recursive, so the same thread can take it again when an event is applied while it already
  // holds it. lock_early_events relies on that.
  std::recursive_mutex mutex;
  // Each entry is a 3-tuple. The stamp at index 0 drives expiry, the exact-str id at index 1 is
  // matched with PyUnicode_Compare, and the data at index 2 goes to apply_order_event.
  Ref entries;  // list of (steady-clock seconds, order id as an exact str, data), oldest first
};

// PyCapsule_GetPointer and PyCapsule_IsValid check this name, so another capsule stored under
// _early_events is never read as EarlyEvents.
constexpr char early_events_capsule[] = "quillon.gateways.qmt.mainland_gateway.EarlyEvents";

// The capsule's destructor. It frees the EarlyEvents when the last reference to the capsule goes,
// which normally means when the instance dict drops it.
void free_early_events(PyObject* capsule) {
  delete static_cast<EarlyEvents*>(PyCapsule_GetPointer(capsule, early_events_capsule));
}

/// The gateway's early events, made on first use (also for a gateway whose
/// __init__ never ran); `hold` keeps them alive while they are in use.
EarlyEvents& early_events(State& st, PyObject* self, Ref& hold) {
  // Reads the instance __dict__ directly, creating it if needed, so a class-level __getattr__ or a
  // property named _early_events is not consulted.
  Ref dict = Ref::check(PyObject_GenericGetDict(self, nullptr));
  PyObject* capsule = qn::dict_get(dict, st.str__early_events);
  if (!capsule) {
    auto fresh = std::make_unique<EarlyEvents>();
    fresh->entries = qn::new_list(0);
    // The unique_ptr still owns the object until the capsule exists, so a failing PyCapsule_New
    // frees it. After release(), the capsule's destructor owns it.
    Ref made = Ref::check(PyCapsule_New(fresh.get(), early_events_capsule, free_early_events));
    fresh.release();
    // Two threads that both found none share whichever was set first.
    capsule = PyDict_SetDefault(dict.get(), st.str__early_events, made.get());
    if (!capsule) qn::throw_error();
  }
  // Guards against a _early_events attribute assigned from Python, which would otherwise be cast
  // to EarlyEvents.
  if (!PyCapsule_IsValid(capsule, early_events_capsule))
    qn::raise(PyExc_TypeError, "_early_events was replaced by a %.200s", Py_TYPE(capsule)->tp_name);
  // `hold` keeps the capsule, and so the EarlyEvents and its mutex, alive even if the dict entry
  // is replaced or deleted while the caller uses it.
  hold = Ref::borrow(capsule);
  return *static_cast<EarlyEvents*>(PyCapsule_GetPointer(capsule, early_events_capsule));
}

/// Takes the gateway's event mutex. While another thread holds it, waits
/// without the GIL, which that thread may need in order to finish.
std::unique_lock<std::recursive_mutex> lock_early_events(EarlyEvents& ev) {
  // An uncontended lock, or a re-entry by the owning thread, succeeds here without giving up the
  // GIL.
  std::unique_lock<std::recursive_mutex> lock(ev.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // While the GIL is released, the holding thread can run the Python code it needs in order to
    // unlock. The GIL is taken back when `unlocked` ends, after the mutex is held.
    qn::ReleaseGil unlocked;
    lock.lock();
  }
  return lock;
}

// A steady clock, so moving the wall clock neither ages nor revives kept events.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Drops the kept events older than the gateway's EARLY_EVENTS_MAX_AGE.
void expire_early_events(State& st, PyObject* self, EarlyEvents& ev, double now) {
  // Read through getattr on each call, so an instance or subclass value applies. It must convert
  // with float().
  Ref max_age_obj = qn::getattr(self, st.str_EARLY_EVENTS_MAX_AGE);
  double max_age = PyFloat_AsDouble(max_age_obj.get());
  if (max_age == -1.0 && PyErr_Occurred()) qn::throw_error();
  PyObject* entries = ev.entries.get();
  Py_ssize_t n = PyList_GET_SIZE(entries), old = 0;
  while (old < n && now - PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(PyList_GET_ITEM(entries, old), 0)) > max_age) ++old;
  if (old > 0 && PyList_SetSlice(entries, 0, old, nullptr) < 0) qn::throw_error();
}

/// Keeps an event whose order is not stored, within the gateway's bounds:
/// the oldest events go first.
void keep_early_event(State& st, PyObject* self, EarlyEvents& ev, Handle oid, Handle data) {
  // Expired events are dropped first, so they don't count against EARLY_EVENTS_MAX.
  double now = steady_seconds();
  expire_early_events(st, self, ev, now);
  Ref max_obj = qn::getattr(self, st.str_EARLY_EVENTS_MAX);
  // The limit goes through __index__. A float limit raises TypeError, and a huge int raises
  // OverflowError.
  Py_ssize_t max = PyNumber_AsSsize_t(max_obj.get(), PyExc_OverflowError);
  if (max == -1 && PyErr_Occurred()) qn::throw_error();
  PyObject* entries = ev.entries.get();
  Py_ssize_t n = PyList_GET_SIZE(entries);
  // Makes room for one more entry. With max 1000 and n 1000, the excess is 1 and the oldest goes.
  // With n 5, nothing goes. A max of 0 or less clears the list and keeps nothing.
  Py_ssize_t excess = max > 0 ? n - (max - 1) : n;
  if (excess > 0 && PyList_SetSlice(entries, 0, excess, nullptr) < 0) qn::throw_error();
  if (max <= 0) return;
  // The id is stored as an exact str, so take_early_events can compare both sides with
  // PyUnicode_Compare.
  Ref key = PyUnicode_CheckExact(oid.get()) ? Ref::borrow(oid) : Ref::check(PyUnicode_FromObject(oid));
  Ref stamp = qn::py_float(now);
  Ref entry = Ref::check(PyTuple_Pack(3, stamp.get(), key.get(), data.get()));
  qn::list_append(entries, entry);
}

/// order.status from one order event's flags, the time, and the order put
/// back: what an event does to an order the store holds.
void apply_order_event(State& st, Handle orders, Handle oid, Handle data) {
  // Cancelled wins over submitted. An event with neither flag only refreshes updated_time. The
  // order is put back so the store records the change.
  Ref order = qn::call_method(orders, st.str_get, oid);
  if (qn::truthy(get_of(st, data, st.str_cancelled))) {
    qn::setattr(order, st.str_status, st.CANCELLED);
  } else if (qn::truthy(get_of(st, data, st.str_submitted))) {
    qn::setattr(order, st.str_status, st.SUBMITTED);
  }
  qn::setattr(order, st.str_updated_time, now(st));
  store_put(st, orders, oid, order);
}

/// The kept events of `oid`, oldest first, taken out of the gateway's list
/// (the caller holds the mutex); NULL when there are none.
Ref take_early_events(State& st, PyObject* self, EarlyEvents& ev, Handle oid) {
  // An empty list returns at once, without reading the age limit or converting the id.
  if (PyList_GET_SIZE(ev.entries.get()) == 0) return Ref();
  expire_early_events(st, self, ev, steady_seconds());
  Ref key = PyUnicode_CheckExact(oid.get()) ? Ref::borrow(oid) : Ref::check(PyUnicode_FromObject(oid));
  // Finds the first entry for this id. When there is none, the list is left as it is.
  Py_ssize_t n = PyList_GET_SIZE(ev.entries.get()), first = 0;
  // Most placements find nothing kept for them among other orders' events.
  while (first < n && PyUnicode_Compare(PyTuple_GET_ITEM(PyList_GET_ITEM(ev.entries.get(), first), 1), key.get()) != 0)
    ++first;
  if (first == n) return Ref();
  // Works on a copy, and the gateway's list is rewritten once, by the slice assignment below.
  Ref seen = Ref::check(PyList_GetSlice(ev.entries.get(), 0, n));
  Ref mine = qn::new_list(0);
  Ref others = qn::new_list(0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(seen.get(), i);
    if (PyUnicode_Compare(PyTuple_GET_ITEM(entry, 1), key.get()) == 0) {
      // Only the event data is handed back, not the stamp or the id.
      qn::list_append(mine, PyTuple_GET_ITEM(entry, 2));
    } else {
      qn::list_append(others, entry);
    }
  }
  if (PyList_GET_SIZE(mine.get()) == 0) return Ref();
  // Rewrites the list with the other orders' entries, in their original oldest-first order.
  if (PyList_SetSlice(ev.entries.get(), 0, n, others.get()) < 0) qn::throw_error();
  return mine;
}

/// Applies, oldest first, the kept events of `oid`, which place_order has
/// just stored (the caller holds the mutex). The order is placed by then,
/// so nothing here may fail the placement: a failure is printed and the
/// other events are still applied.
void apply_early_events(State& st, PyObject* self, EarlyEvents& ev, Handle oid) {
  // Takes the pending error and prints it with the gateway tag. A print that fails is swallowed
  // too, so the loop goes on.
  auto report = [&] {
    Ref exc = qn::take_exception();
    qn::swallow([&] { print_tagged(st, self, " order event failed: ", exc); });
  };
  Ref mine;
  // A failure while taking, such as an EARLY_EVENTS_MAX_AGE that float() refuses, is printed, and
  // `mine` stays empty.
  try {
    mine = take_early_events(st, self, ev, oid);
  } catch (const qn::PyError&) {
    report();
  }
  if (!mine) return;
  // Each event runs in its own handler, and the store is re-read each time. A failing event is
  // printed and the later ones still apply.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mine.get()); ++i) {
    try {
      Ref orders = store_of(st, self, st.str_orders);
      apply_order_event(st, orders, oid, PyList_GET_ITEM(mine.get(), i));
    } catch (const qn::PyError&) {
      report();
    }
  }
}

constexpr char on_event_doc[] =
    "_on_event($self, /, event)\n--\n\n"
    "Applies a pushed order event to the stored order (runs on the listener thread). An event\n"
    "for an order place_order has not stored yet is kept, and applied once it is stored.";
// Only "order" events are handled. The id comes from order_ref, else from order_id, and goes
// through str(). For example, {"type": "order", "data": {"order_id": 123, "submitted": true}}
// targets "123". A falsy or empty id is ignored.
Ref MainlandGateway_on_event(State& st, PyObject* self, qn::Dict event) {
  Ref et = get_of(st, event, st.str_type);
  Ref data = get_of(st, event, st.str_data);
  // A falsy data becomes an empty dict, so the lookups below never see None.
  if (!qn::truthy(data)) data = qn::new_dict();
  if (!qn::equal(et, st.str_order)) return qn::none();
  Ref id = get_of(st, data, st.str_order_ref);
  // order_ref comes first because place_order sends its own id under that name.
  if (!qn::truthy(id)) id = get_of(st, data, st.str_order_id);
  if (!qn::truthy(id)) return qn::none();
  // str() makes an int id match the text key place_order stores. For example, 42 becomes "42".
  Ref oid = Ref::check(PyObject_Str(id.get()));
  if (PyUnicode_GET_LENGTH(oid.get()) == 0) return qn::none();
  Ref hold;
  EarlyEvents& ev = early_events(st, self, hold);
  // Held from the membership check through keep or apply, so place_order's store-then-apply can't
  // fall between the two.
  auto lock = lock_early_events(ev);
  Ref orders = store_of(st, self, st.str_orders);
  Ref queue = qn::getattr(orders, st.str_queue);
  // An order not stored yet has its event kept for place_order to apply. A stored order gets the
  // event at once.
  if (is_empty_store(queue.get(), oid.get())) {
    keep_early_event(st, self, ev, oid, data);
    return qn::none();
  }
  apply_order_event(st, orders, oid, data);
  return qn::none();
}

constexpr char get_security_doc[] =
    "get_security($self, /, code)\n--\n\n"
    "The security of ``securities`` that ``code`` names in either code form, or None.";
// Tries `code` as given, upper-cased, and in both code forms against each security's lookup codes,
// in the order of `securities`. The first security matching any of the four is returned.
Ref MainlandGateway_get_security(State& st, PyObject* self, qn::Str code) {
  Ref targets[] = {Ref::borrow(code), qn::call_method(code, st.str_upper), qn::call(st.to_qmt_code, code),
                   qn::call(st.from_qmt_code, code)};
  Ref securities = qn::getattr(self, st.str_securities);
  Ref it = Ref::check(PyObject_GetIter(securities.get()));
  while (Ref sec = Ref::steal(PyIter_Next(it.get()))) {
    Ref lookup = qn::call(st.security_codes_for_lookup, sec);
    for (const Ref& t : targets) {
      int r = PySequence_Contains(lookup.get(), t.get());
      if (r < 0) qn::throw_error();
      if (r) return sec;
    }
  }
  // PyIter_Next also returns NULL on an error, so the error is re-raised here instead of returning
  // None.
  if (PyErr_Occurred()) qn::throw_error();
  return qn::none();
}

// ---- quotes and order books ----------------------------------------------------

/// `dt` with seconds and microseconds set to zero.
Ref minute_of(PyObject* dt) {
  // Accepts datetime subclasses. A patched now() giving something else fails here with a TypeError
  // that names its type.
  if (!PyDateTime_Check(dt)) qn::raise(PyExc_TypeError, "datetime.now() gave %.200s", Py_TYPE(dt)->tp_name);
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
  // Keeps the date, hour, minute and tzinfo, and zeroes the rest. For example, 09:31:45.123
  // becomes 09:31:00.
  return Ref::check(PyDateTimeAPI->DateTime_FromDateAndTime(
      PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
      PyDateTime_DATE_GET_MINUTE(dt), 0, 0, tz, PyDateTimeAPI->DateTimeType));
}

// The row is looked up by QMT code, then by security.code, and otherwise is an empty dict. A
// non-dict row leaves this security untouched. An empty row stores an all-zero quote and book, but
// no bar.
void refresh_one(State& st, PyObject* security, PyObject* code, PyObject* data, PyObject* stamp,
                 PyObject* minute, PyObject* quote_store, PyObject* book_store, PyObject* recent) {
  Ref row = get_of(st, data, code);
  if (!qn::truthy(row)) {
    Ref own = qn::getattr(security, st.str_code);
    row = get_of(st, data, own);
    if (!qn::truthy(row)) row = qn::new_dict();
  }
  if (!PyDict_Check(row.get())) return;
  PyObject* r = row.get();
  double last = first_number(r, st.last, 0.0);
  double bid = number_or_level(r, st.bid, st.bid_list, 0);
  double ask = number_or_level(r, st.ask, st.ask_list, 0);
  double open = first_number(r, st.open, 0.0);
  double high = first_number(r, st.high, 0.0);
  double low = first_number(r, st.low, 0.0);
  double prev_close = first_number(r, st.prev_close, 0.0);
  double volume = first_number(r, st.volume, 0.0);
  double turnover = first_number(r, st.turnover, 0.0);
  // A security without an exchange attribute gets one derived from its QMT code.
  Ref exchange = qn::getattr_opt(security, st.str_exchange);
  if (!exchange) exchange = qn::call(st.exchange_from_qmt_code, code);

  {
    // The spread is set only when both sides are non-zero. For example, ask 10.02 and bid 10.00
    // give about 0.02, while a missing ask gives 0.0.
    Ref v[] = {qn::py_float(last),     qn::py_float(open),   qn::py_float(high),
               qn::py_float(low),      qn::py_float(prev_close), qn::py_float(volume),
               qn::py_float(turnover), qn::py_float(bid),    qn::py_float(ask),
               qn::py_float(ask != 0.0 && bid != 0.0 ? ask - bid : 0.0)};
    PyObject* argv[] = {security, exchange.get(), stamp, v[0].get(), v[1].get(), v[2].get(), v[3].get(),
                        v[4].get(), v[5].get(), v[6].get(), v[7].get(), v[8].get(), v[9].get()};
    // Calls Quote(security=…, …, price_spread=…). The keyword names pair with argv in order.
    Ref quote = qn::call_kw(st.Quote, argv, 0, st.kw_quote);
    store_put(st, quote_store, security, quote);
  }
  {
    double bid_vol = number_or_level(r, st.bid_vol, st.bid_vol_list, 0);
    double ask_vol = number_or_level(r, st.ask_vol, st.ask_vol_list, 0);
    Ref v[] = {qn::py_float(bid), qn::py_float(ask), qn::py_float(bid_vol), qn::py_float(ask_vol)};
    PyObject* argv[] = {security, exchange.get(), stamp, v[0].get(), v[1].get(), v[2].get(), v[3].get()};
    // Built with level 1, then all five levels are set from the level keys and list fields, so
    // level 1 is written a second time here.
    Ref book = qn::call_kw(st.OrderBook, argv, 0, st.kw_book);
    for (int i = 0; i < 5; ++i) {
      qn::setattr(book, st.book_bid[i], qn::py_float(number_or_level(r, st.lvl_bid[i], st.bid_list, i)));
      qn::setattr(book, st.book_ask[i], qn::py_float(number_or_level(r, st.lvl_ask[i], st.ask_list, i)));
      qn::setattr(book, st.book_bid_vol[i],
                  qn::py_float(number_or_level(r, st.lvl_bid_vol[i], st.bid_vol_list, i)));
      qn::setattr(book, st.book_ask_vol[i],
                  qn::py_float(number_or_level(r, st.lvl_ask_vol[i], st.ask_vol_list, i)));
    }
    store_put(st, book_store, security, book);
  }
  // No bar when both last and open are zero, as in a row with no trade data.
  if (last == 0.0 && open == 0.0) return;
  // Zero fields fall back to last, and close falls back to open. For example, open, high and low
  // all 0 with last 10.5 give a 10.5/10.5/10.5/10.5 bar.
  Ref v[] = {qn::py_float(open != 0.0 ? open : last), qn::py_float(high != 0.0 ? high : last),
             qn::py_float(low != 0.0 ? low : last), qn::py_float(last != 0.0 ? last : open), qn::py_float(volume)};
  PyObject* argv[] = {minute, security, v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get()};
  Ref bar = qn::call_kw(st.Bar, argv, 0, st.kw_bar);
  // _recent_bars is written through the mapping protocol. The security object is the key.
  if (PyObject_SetItem(recent, security, bar.get()) < 0) qn::throw_error();
}

constexpr char refresh_quotes_doc[] =
    "_refresh_quotes($self, /)\n--\n\n"
    "Takes one \"get_full_tick\" snapshot of every security into the quote and order-book stores and\n"
    "the recent bars; a bridge failure is printed and leaves them as they were.";
// One "get_full_tick" request for all securities. Only a bridge failure is printed. A code
// conversion error before it, or any error while storing, propagates.
Ref MainlandGateway_refresh_quotes(State& st, PyObject* self) {
  Ref securities = qn::getattr(self, st.str_securities);
  // Copied once, so index i of `secs`, `codes` and the reply walk line up.
  Ref secs = Ref::check(PySequence_List(securities.get()));  // the order the codes are sent in
  Py_ssize_t n = PyList_GET_SIZE(secs.get());
  // With no securities, no request is made.
  if (n == 0) return qn::none();
  Ref codes = qn::new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref code = qn::getattr(PyList_GET_ITEM(secs.get(), i), st.str_code);
    qn::list_put(codes, i, qn::call(st.to_qmt_code, code));
  }
  Ref data;
  try {
    data = empty_dict_if_false(rpc_call(st, self, st.str_get_full_tick, qn::dict_of({{st.str_codes, codes}})));
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    print_tagged(st, self, " get_full_tick failed: ", exc);
    return qn::none();
  }
  // One timestamp for all securities. The bars use the same time cut down to the minute.
  Ref stamp = now(st);
  Ref minute = minute_of(stamp.get());
  Ref quote_store = store_of(st, self, st.str_quote);
  Ref book_store = store_of(st, self, st.str_orderbook);
  Ref recent = qn::getattr(self, st.str__recent_bars);
  for (Py_ssize_t i = 0; i < n; ++i) {
    refresh_one(st, PyList_GET_ITEM(secs.get(), i), PyList_GET_ITEM(codes.get(), i), data.get(), stamp.get(), minute.get(),
                quote_store.get(), book_store.get(), recent.get());
  }
  return qn::none();
}

// Takes a snapshot only when this security has no entry in the store's queue. The store is re-read
// afterwards, in case the refresh replaced the attribute.
Ref cached(State& st, PyObject* self, PyObject* store_name, PyObject* security) {
  Ref store = store_of(st, self, store_name);
  if (is_empty_store(qn::getattr(store, st.str_queue).get(), security)) {
    qn::call_method(self, st.str__refresh_quotes);
    store = store_of(st, self, store_name);
  }
  return qn::call_method(store, st.str_get, security);
}

constexpr char get_quote_doc[] =
    "get_quote($self, /, security)\n--\n\n"
    "The cached Quote of ``security``; a snapshot is taken first when there is none yet.";
Ref MainlandGateway_get_quote(State& st, PyObject* self, qn::Obj security) {
  return cached(st, self, st.str_quote, security);
}

constexpr char get_orderbook_doc[] =
    "get_orderbook($self, /, security)\n--\n\n"
    "The cached OrderBook of ``security``; a snapshot is taken first when there is none yet.";
Ref MainlandGateway_get_orderbook(State& st, PyObject* self, qn::Obj security) {
  return cached(st, self, st.str_orderbook, security);
}

// ---- orders ---------------------------------------------------------------------------

constexpr char place_order_doc[] =
    "place_order($self, /, order)\n--\n\n"
    "Sends ``order`` through the bridge and stores it under its id; returns the id, or \"\" when\n"
    "orders are not allowed or the request failed.";
// The steps run in a set order: config check, id, side and kind, the bridge request, then storing
// under the event mutex with any kept events applied. A request failure still stores the order, as
// FAILED, and returns "".
Ref MainlandGateway_place_order(State& st, PyObject* self, qn::Obj order) {
  // When blocked, nothing is sent or stored.
  if (!allow_orders(st, self)) {
    print_tagged(st, self,
                 " place_order blocked: set GATEWAYS['Qmt']['allow_orders']=True and agent ALLOW_ORDERS=True",
                 Handle());
    return qn::str("");
  }
  // The text form keys the store, travels as order_ref and is returned: an id
  // of another type would otherwise be sent and stored before the result
  // check failed, leaving an order at the broker that the caller saw fail.
  Ref own = qn::getattr(order, st.str_orderid);
  // A truthy order.orderid goes through str(). Otherwise a fresh uuid4 hex is used.
  Ref oid = qn::truthy(own) ? Ref::check(PyObject_Str(own.get())) : qn::getattr(qn::call(st.uuid4), st.str_hex);
  Ref direction = qn::getattr(order, st.str_direction);
  // Any direction not equal to LONG is sent as SELL, and any order type not equal to MARKET as
  // LIMIT.
  PyObject* side = qn::equal(direction, st.LONG) ? st.str_BUY : st.str_SELL;
  Ref order_type = qn::getattr(order, st.str_order_type);
  PyObject* kind = qn::equal(order_type, st.MARKET) ? st.s_market : st.str_LIMIT;
  Ref hold;
  // The event state is made before the request is sent, so a failure here leaves nothing placed.
  EarlyEvents& ev = early_events(st, self, hold);

  Ref result;
  try {
    Ref security = qn::getattr(order, st.str_security);
    Ref code = qn::call(st.to_qmt_code, qn::getattr(security, st.str_code));
    Ref price = qn::getattr(order, st.str_price);
    // A falsy price, such as None or 0, is sent as 0.0, as it would be for a market order without
    // a price.
    Ref price_f = qn::truthy(price) ? Ref::check(PyNumber_Float(price.get())) : qn::py_float(0.0);
    // The quantity is sent through int(). For example, 100.0 becomes 100.
    Ref volume = Ref::check(PyNumber_Long(qn::getattr(order, st.str_quantity).get()));
    Ref params = qn::dict_of({{st.str_code, code},
                              {st.str_direction, side},
                              {st.str_order_type, kind},
                              {st.str_price, price_f},
                              {st.str_volume, volume},
                              {st.str_order_ref, oid}});
    // Uses the link's default wait.
    result = rpc_call(st, self, st.str_place_order, params);
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    // A timed-out placement may still execute at the broker: a line that
    // cannot be written must not keep the order out of the store.
    qn::swallow([&] { print_tagged(st, self, " place_order failed: ", exc); });
    // Stored as FAILED under the text id, under the mutex. Kept events for this id are then
    // applied, so a pushed "submitted" or "cancelled" event overrides FAILED.
    auto lock = lock_early_events(ev);
    qn::setattr(order, st.str_status, st.FAILED);
    store_put(st, store_of(st, self, st.str_orders), oid, order);
    apply_early_events(st, self, ev, oid);
    return qn::str("");
  }
  {
    auto lock = lock_early_events(ev);
    // The order's id is set to the text form actually sent, before the store sees it.
    qn::setattr(order, st.str_orderid, oid);
    qn::setattr(order, st.str_status, st.SUBMITTED);
    qn::setattr(order, st.str_updated_time, now(st));
    // Stored, then kept events applied, under the same lock _on_event takes. An event arriving
    // after this finds the order stored.
    store_put(st, store_of(st, self, st.str_orders), oid, order);
    apply_early_events(st, self, ev, oid);
  }
  // The order is placed and stored: a line that cannot be built or written
  // must not tell the caller otherwise.
  qn::swallow([&] { print_tagged(st, self, " place_order ok: ", result); });
  return oid;
}

constexpr char cancel_order_doc[] =
    "cancel_order($self, /, orderid)\n--\n\n"
    "Asks the bridge to cancel order ``orderid`` and marks the stored order cancelled.";
// The bridge gets str(orderid). The local store is looked up with orderid as passed, so only the
// key place_order returned marks the stored order.
Ref MainlandGateway_cancel_order(State& st, PyObject* self, qn::Obj orderid) {
  if (!allow_orders(st, self)) {
    print_tagged(st, self, " cancel_order blocked: allow_orders=False", Handle());
    return qn::none();
  }
  try {
    rpc_call(st, self, st.str_cancel_order, qn::dict_of({{st.str_order_id, Ref::check(PyObject_Str(orderid))}}));
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    Ref t = tag(st, self);
    Ref id = qn::str_or(orderid, "<unprintable>");
    Ref e = qn::str_or(exc, "<unprintable>");
    qn::print_line(Ref::check(PyUnicode_FromFormat("%U cancel_order(%U) failed: %U", t.get(), id.get(), e.get())));
    return qn::none();
  }
  Ref orders = store_of(st, self, st.str_orders);
  // Only an order already in the store is marked. A failed request returns earlier and leaves the
  // stored order unchanged.
  if (!is_empty_store(qn::getattr(orders, st.str_queue).get(), orderid)) {
    Ref order = qn::call_method(orders, st.str_get, orderid);
    qn::setattr(order, st.str_status, st.CANCELLED);
    qn::setattr(order, st.str_updated_time, now(st));
    store_put(st, orders, orderid, order);
  }
  return qn::none();
}

// ---- balance and positions ------------------------------------------------------------

/// The row readers require a dict, as the module-level readers do.
PyObject* row_dict(PyObject* row) {
  // The readers need a dict, or a subclass. Any other reply fails the way a wrong argument type
  // does.
  if (!PyDict_Check(row)) qn::raise_arg_type("row", "dict", row);
  return row;
}

constexpr char balance_doc[] =
    "get_broker_balance($self, /)\n--\n\n"
    "The account's cash as the terminal reports it (\"query_asset\"); a default AccountBalance when\n"
    "the request fails.";
// A bridge failure is printed and gives a default AccountBalance. A reply that is not a dict
// raises through row_dict.
Ref MainlandGateway_get_broker_balance(State& st, PyObject* self) {
  Ref data;
  try {
    data = empty_dict_if_false(rpc_call(st, self, st.str_query_asset, Handle()));
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    print_tagged(st, self, " get_broker_balance failed: ", exc);
    return qn::call(st.AccountBalance);
  }
  Ref balance = qn::call(st.AccountBalance);
  PyObject* row = data.get();
  // For example, {"m_dBalance": 5000, "m_dAvailable": 3000} gives cash 5000 and available 3000. A
  // row with only "cash" gives the same value for both, since "cash" ends the available list.
  Ref cash = qn::py_float(first_number(row_dict(row), st.bal_cash, 0.0));
  qn::setattr(balance, st.str_cash, cash);
  Ref available = qn::py_float(first_number(row_dict(row), st.bal_available, 0.0));
  qn::setattr(balance, st.str_available_cash, available);
  // Copies whatever the balance holds after the available_cash assignment.
  qn::setattr(balance, st.str_net_cash_power, qn::getattr(balance, st.str_available_cash));
  qn::setattr(balance, st.str_unrealized_pnl, qn::py_float(first_number(row_dict(row), st.bal_pnl, 0.0)));
  return balance;
}

constexpr char positions_doc[] =
    "get_all_broker_positions($self, /)\n--\n\n"
    "The open positions as the terminal reports them (\"query_positions\"); codes the gateway does not\n"
    "trade become new Stock records, rows without a code or with a zero quantity are skipped.";
// Failure of the request is printed and gives []. Errors while reading the rows, such as a
// non-dict row, propagate.
Ref MainlandGateway_get_all_broker_positions(State& st, PyObject* self) {
  Ref rows;
  try {
    rows = rpc_call(st, self, st.str_query_positions, Handle());
    // A falsy reply becomes an empty list. A truthy reply is iterated as it is.
    if (!qn::truthy(rows)) rows = qn::new_list(0);
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    print_tagged(st, self, " get_all_broker_positions failed: ", exc);
    return qn::new_list(0);
  }
  Ref stamp = now(st);
  Ref out = qn::new_list(0);
  Ref it = Ref::check(PyObject_GetIter(rows.get()));
  while (Ref row = Ref::steal(PyIter_Next(it.get()))) {
    PyObject* r = row_dict(row.get());
    Ref code = first_str(st, r, st.pos_code);
    Ref exchange = first_str(st, r, st.pos_exchange);
    // A code without a '.' gets the exchange appended. For example, "600000" with "SH" becomes
    // "600000.SH", while "600000.SH" stays unchanged.
    if (code && exchange && PyUnicode_FindChar(code.get(), '.', 0, PyUnicode_GET_LENGTH(code.get()), 1) == -1) {
      code = Ref::check(PyUnicode_FromFormat("%U.%U", code.get(), exchange.get()));
    }
    if (!code) continue;
    // An unknown code becomes a new Stock with lot size 100, whose code and name are both the
    // framework form of the code.
    Ref security = qn::call_method(self, st.str_get_security, code);
    if (security.get() == Py_None) {
      Ref fw = qn::call(st.from_qmt_code, code);
      Ref exch = qn::call(st.exchange_from_qmt_code, code);
      PyObject* argv[] = {fw.get(), st.one_hundred, fw.get(), exch.get()};
      security = qn::call_kw(st.Stock, argv, 0, st.kw_stock);
    }
    // A missing or unconvertible quantity counts as 0, and a quantity of 0 skips the row. Negative
    // quantities are kept.
    Ref quantity = first_int(r, st.pos_volume);
    if (!quantity) quantity = qn::py_int(0);
    if (PyLong_Check(quantity.get()) && PyObject_IsTrue(quantity.get()) == 0) continue;
    Ref price = qn::py_float(first_number(r, st.pos_price, 0.0));
    // Each position is reported as LONG.
    PyObject* argv[] = {security.get(), st.LONG, price.get(), quantity.get(), stamp.get()};
    qn::list_append(out, qn::call_kw(st.PositionData, argv, 0, st.kw_position));
  }
  // An error while iterating the rows stops the loop with NULL, and is re-raised here.
  if (PyErr_Occurred()) qn::throw_error();
  return out;
}

constexpr char position_doc[] =
    "get_broker_position($self, /, security, direction)\n--\n\n"
    "The first broker position of ``security`` in ``direction`` (a fresh \"query_positions\"), or None.";
// Each call makes a fresh "query_positions" request. Security and direction are compared with ==.
// A failed query gives an empty list and so None.
Ref MainlandGateway_get_broker_position(State& st, PyObject* self, qn::Obj security, qn::Obj direction) {
  Ref positions = qn::call_method(self, st.str_get_all_broker_positions);
  if (!qn::truthy(positions)) return qn::none();
  Ref it = Ref::check(PyObject_GetIter(positions.get()));
  while (Ref p = Ref::steal(PyIter_Next(it.get()))) {
    if (qn::equal(qn::getattr(p, st.str_security), security) && qn::equal(qn::getattr(p, st.str_direction), direction))
      return p;
  }
  if (PyErr_Occurred()) qn::throw_error();
  return qn::none();
}

// ---- bars -------------------------------------------------------------------------------

constexpr char recent_bar_doc[] =
    "get_recent_bar($self, /, security, bar_interval=None)\n--\n\n"
    "The one-minute bar of a fresh quote snapshot of ``security``.";
// The interval argument is ignored. A failed snapshot leaves _recent_bars as it was, so an older
// bar may be returned. A ValueError is raised only when the security has never had a bar.
Ref MainlandGateway_get_recent_bar(State& st, PyObject* self, qn::Obj security, qn::StrOrNone) {
  qn::call_method(self, st.str__refresh_quotes);
  Ref recent = qn::getattr(self, st.str__recent_bars);
  Ref bar = get_of(st, recent, security);
  if (bar.get() != Py_None) return bar;
  Ref code = qn::getattr(security, st.str_code);
  Ref msg = Ref::check(PyUnicode_FromFormat(
      "No bars/ticks available for %S. Is the Big QMT agent running and subscribed to this symbol?", code.get()));
  qn::raise_obj(PyExc_ValueError, msg.get());
}

constexpr char recent_bars_doc[] =
    "get_recent_bars($self, /, security, bar_interval=None, periods=1)\n--\n\n"
    "The latest ``periods`` bars of ``security`` at ``bar_interval`` (one minute when it is neither\n"
    "native nor aggregatable).";
Ref MainlandGateway_get_recent_bars(State& st, PyObject* self, qn::Obj security, qn::StrOrNone bar_interval,
                                    qn::Int periods) {
  // A periods value of 1 or less, including 0 or a negative number, gives a one-item list with the
  // quote bar.
  Ref one = qn::py_int(1);
  int small = PyObject_RichCompareBool(periods, one.get(), Py_LE);
  if (small < 0) qn::throw_error();
  if (small) {
    Ref list = qn::new_list(1);
    qn::list_put(list, 0, qn::call_method(self, st.str_get_recent_bar, security, bar_interval));
    return list;
  }
  // None or an empty text means "1Min".
  Ref freq = !bar_interval.is_none() && PyUnicode_GET_LENGTH(bar_interval.get()) > 0 ? Ref::borrow(bar_interval)
                                                                                     : Ref::borrow(st.s_1min);
  Ref allowed = qn::getattr(self, st.str_KL_ALLOWED);
  int native = PySequence_Contains(allowed.get(), freq.get());
  if (native < 0) qn::throw_error();
  // A frequency that is neither native nor aggregatable falls back to "1Min" instead of failing.
  if (!native && !qn::truthy(qn::call(st.is_nmin_aggregatable, freq))) freq = Ref::borrow(st.s_1min);
  Ref at = now(st);
  PyObject* argv[] = {self, security, periods.get(), freq.get(), at.get()};
  // Calls self.req_historical_bars(security=…, periods=…, freq=…, cur_datetime=now), so a subclass
  // override is used.
  return qn::call_method_kw(st.str_req_historical_bars, argv, 1, st.kw_recent);
}

constexpr char recent_data_doc[] =
    "get_recent_data($self, /, security, **kwargs)\n--\n\n"
    "The latest data of each kind in ``dfield`` (or in DATA_PATH): a Bar for \"kline\"; the value itself\n"
    "when one kind is asked for, else a dict by kind.";
// A dfield keyword gives one kind. Other keywords without dfield fail, with AssertionError unless
// under -O, and with KeyError under -O. No keywords gives every kind in DATA_PATH. Only "kline" is
// accepted.
Ref MainlandGateway_get_recent_data(State& st, PyObject* self, qn::Obj security, qn::VarKw kwargs) {
  Ref kinds;
  if (kwargs.dict && PyDict_GET_SIZE(kwargs.dict) > 0) {
    PyObject* dfield = qn::dict_get(kwargs.dict, st.str_dfield);
    if (!dfield) {
      if (st.asserts) {
        Ref text = qn::str_or(kwargs.dict, "<unprintable>");
        qn::raise(PyExc_AssertionError, "`dfield` should be passed in as kwargs, but kwargs=%U", text.get());
      }
      PyErr_SetObject(PyExc_KeyError, st.str_dfield);
      qn::throw_error();
    }
    kinds = Ref::check(PyList_New(1));
    // PyList_SET_ITEM takes over the new reference from release().
    PyList_SET_ITEM(kinds.get(), 0, Ref::borrow(dfield).release());
  } else {
    kinds = Ref::check(PySequence_List(st.DATA_PATH));
  }
  Ref out = qn::new_dict();
  Py_ssize_t n = PyList_GET_SIZE(kinds.get());
  Ref last;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kind = PyList_GET_ITEM(kinds.get(), i);
    if (!qn::equal(kind, st.str_kline)) {
      Ref t = tag(st, self);
      Ref k = qn::str_or(kind, "<unprintable>");
      qn::raise(PyExc_NotImplementedError, "%U dfield=%U is not supported", t.get(), k.get());
    }
    last = qn::call_method(self, st.str_get_recent_bar, security);
    if (PyObject_SetItem(out.get(), kind, last.get()) < 0) qn::throw_error();
  }
  // With one kind, the bar itself is returned. Otherwise, including an empty DATA_PATH, the dict
  // is returned.
  if (n == 1) return last;
  return out;
}

// The one-minute fetcher handed to the N-minute path: a builtin bound to a
// tuple (module, gateway, security, cur_datetime, trading_sessions, mode)
// that asks the gateway again, through the instance, for one-minute bars.
enum { F_MODULE, F_SELF, F_SECURITY, F_CUR, F_SESSIONS, F_MODE, F_SIZE };

// The tuple bound at PyCFunction_New arrives as the first argument, and the requested count as the
// second. qn::guard turns a thrown error into a NULL return.
PyObject* fetch_1min_entry(PyObject* bound, PyObject* count) {
  return qn::guard([&] {
    PyObject* f[F_SIZE];
    for (Py_ssize_t i = 0; i < F_SIZE; ++i) f[i] = PyTuple_GET_ITEM(bound, i);
    // The module comes from the tuple, which keeps it alive while the fetcher exists.
    State& st = qn::module_state<State>(f[F_MODULE]);
    PyObject* argv[] = {f[F_SELF], f[F_SECURITY], count, st.s_1min, f[F_CUR], f[F_SESSIONS], f[F_MODE]};
    // Calls self.req_historical_bars(security, count, "1Min", cur_datetime, trading_sessions=…,
    // mode=…). It goes through the instance, so a subclass override serves the N-minute path too.
    return qn::call_method_kw(st.str_req_historical_bars, argv, 5, st.kw_fetch);
  });
}

PyMethodDef fetch_1min_def = {"fetch_1min", fetch_1min_entry, METH_O,
                              "fetch_1min(count, /)\n--\n\nOne-minute bars of the gateway's security."};

/// raise RuntimeError(text) from cause.
[[noreturn]] void raise_from(PyObject* type, Ref msg, Ref cause) {
  // Sets both the context and the cause. Each setter takes over a reference, so the cause is
  // duplicated once. PyException_SetCause also hides the context, as `raise … from` does.
  Ref exc = Ref::check(PyObject_CallOneArg(type, msg.get()));
  PyException_SetContext(exc.get(), cause.dup().release());
  PyException_SetCause(exc.get(), cause.release());
  PyErr_SetRaisedException(exc.release());
  qn::throw_error();
}

constexpr char hist_doc[] =
    "req_historical_bars($self, /, security, periods, freq, cur_datetime=None, trading_sessions=None, "
    "mode='direct', **kwargs)\n--\n\n"
    "Requests historical OHLCV bars through the terminal's history call over Redis: the native\n"
    "\"1Min\" and \"1Day\" directly, aggregatable N-minute frequencies from one-minute history.\n"
    "Returns the bars oldest first.";
// Tries the N-minute path first. Otherwise it checks the frequency, builds one
// "get_market_data_ex" request with a longer timeout, finds this code's records in the reply,
// converts them, trims them to the clamped count and stores the newest bar in _recent_bars.
Ref MainlandGateway_req_historical_bars(State& st, PyObject* self, qn::Obj security, qn::Int periods, qn::Str freq,
                                        qn::Obj cur_datetime, qn::ListOrNone trading_sessions, qn::Str mode,
                                        qn::VarKw) {
  {
    // Carries the arguments the fetcher forwards. None values for cur_datetime and
    // trading_sessions pass through as they are.
    Ref bound = Ref::check(PyTuple_Pack(F_SIZE, st.module, self, security.get(), cur_datetime.get(),
                                        trading_sessions.get(), mode.get()));
    Ref fetch = Ref::check(PyCFunction_New(&fetch_1min_def, bound.get()));
    // A result other than None means the frequency was aggregated from one-minute history, and it
    // is returned as it is.
    Ref aggregated = qn::call(st.maybe_req_aggregated_nmin, freq, periods.get(), fetch);
    if (aggregated.get() != Py_None) return aggregated;
  }
  Ref allowed = qn::getattr(self, st.str_KL_ALLOWED);
  int native = PySequence_Contains(allowed.get(), freq.get());
  if (native < 0) qn::throw_error();
  // Under -O, an unsupported frequency is sent to the bridge anyway.
  if (!native && st.asserts) {
    Ref text = qn::str_or(allowed, "<unprintable>");
    qn::raise(PyExc_AssertionError,
              "Parameter freq=%U is Not supported. Only %U are allowed (or aggregatable N-min such as 5Min / 15Min).",
              freq.get(), text.get());
  }
  Ref cfg = cfg_of(st, self);
  // The config's hist_max_count, which is None when unset, bounds how many bars are asked for.
  Ref count = qn::call(st.clamp_periods, freq, periods.get(), get_of(st, cfg, st.str_hist_max_count));
  Ref period = qn::call(st.qmt_period_for_freq, freq);
  Ref own_code = qn::getattr(security, st.str_code);
  Ref code = qn::call(st.to_qmt_code, own_code);
  Ref end_time = qn::call(st.format_qmt_end_time, cur_datetime, freq);
  Ref start_time = qn::call(st.format_qmt_start_time, cur_datetime, count, freq);
  Ref timeout;
  {
    // A truthy hist_rpc_timeout is used through float(). Otherwise the wait is the larger of
    // rpc_timeout (or its default) and 30 s. For example, 10 gives 30 and 45 gives 45.
    Ref configured = get_of(st, cfg, st.str_hist_rpc_timeout);
    if (qn::truthy(configured)) {
      timeout = Ref::check(PyNumber_Float(configured.get()));
    } else {
      Ref rpc_timeout = Ref::check(PyNumber_Float(get_or(st, cfg, st.str_rpc_timeout, st.d_timeout).get()));
      double t = PyFloat_AS_DOUBLE(rpc_timeout.get());
      timeout = t > 30.0 ? std::move(rpc_timeout) : qn::py_float(30.0);
    }
  }
  // Both flags default to False when unset.
  bool fill_data = qn::truthy(get_or(st, cfg, st.str_hist_fill_data, Py_False));
  bool subscribe = qn::truthy(get_or(st, cfg, st.str_hist_subscribe, Py_False));

  Ref rows;
  try {
    Ref codes = qn::new_list(1);
    // A second reference, so `code` stays usable for the record lookups below.
    qn::list_put(codes, 0, code.dup());
    Ref params = qn::dict_of({{st.str_codes, codes},
                              {st.str_period, period},
                              {st.str_count, count},
                              {st.str_start_time, start_time},
                              {st.str_end_time, end_time},
                              {st.str_fields, Ref::check(PySequence_List(st.hist_fields))},
                              {st.str_dividend_type, get_or(st, cfg, st.str_hist_dividend_type, st.s_follow)},
                              {st.str_fill_data, qn::boolean(fill_data)},
                              {st.str_subscribe, qn::boolean(subscribe)}});
    Ref rpc = qn::getattr(self, st.str__rpc);
    PyObject* argv[] = {rpc.get(), st.str_get_market_data_ex, params.get(), timeout.get()};
    // Calls self._rpc.call("get_market_data_ex", params, timeout=timeout), so this request gets
    // its own wait.
    rows = empty_dict_if_false(qn::call_method_kw(st.str_call, argv, 3, st.kw_timeout));
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    Ref t = tag(st, self);
    Ref e = qn::str_or(exc, "<unprintable>");
    // Unlike the other requests here, a history failure raises RuntimeError, with the bridge error
    // as its cause.
    raise_from(PyExc_RuntimeError,
               Ref::check(PyUnicode_FromFormat("%U get_market_data_ex failed for %S: %U", t.get(), own_code.get(),
                                               e.get())),
               std::move(exc));
  }

  // Records are looked up under the QMT code, then the security's own code, then the framework
  // form of the QMT code. A falsy value at each step moves on to the next form.
  Ref records = get_of(st, rows, code);
  if (!qn::truthy(records)) records = get_of(st, rows, own_code);
  if (!qn::truthy(records)) records = get_of(st, rows, qn::call(st.from_qmt_code, code));
  if (!qn::truthy(records)) {
    records = qn::new_list(0);
    if (PyDict_Check(rows.get())) {
      // Last resort: the first list-valued entry whose key, through str() and to_qmt_code, equals
      // the QMT code. The items are a snapshot list.
      Ref items = Ref::check(PyMapping_Items(rows.get()));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (!PyList_Check(value)) continue;
        Ref key = Ref::check(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
        if (qn::equal(qn::call(st.to_qmt_code, key), code)) {
          records = Ref::borrow(value);
          break;
        }
      }
    }
  }
  Ref bars = qn::call(st.records_to_bars, records, security, Py_True);
  Py_ssize_t n = PyObject_Length(bars.get());
  if (n < 0) qn::throw_error();
  // No bars at all is an error. Fewer bars than asked for is only a printed warning.
  if (n == 0) {
    Ref t = tag(st, self);
    // The terminal's menu path is not ASCII, which a format string must be.
    Ref menu = qn::str("(数据管理 → 补充数据).");
    qn::raise(PyExc_ValueError,
              "%U No historical bars for %S (freq=%U, periods=%S). Ensure Big QMT has local history for this "
              "symbol/period %U",
              t.get(), own_code.get(), freq.get(), periods.get(), menu.get());
  }
  Ref n_obj = qn::py_int(n);
  // Keeps the newest `count` bars. For example, 120 bars with count 100 slice [20:120].
  int more = PyObject_RichCompareBool(n_obj.get(), count.get(), Py_GT);
  if (more < 0) qn::throw_error();
  if (more) {
    Py_ssize_t keep = PyNumber_AsSsize_t(count.get(), PyExc_OverflowError);
    if (keep == -1 && PyErr_Occurred()) qn::throw_error();
    bars = Ref::check(PySequence_GetSlice(bars.get(), n - keep, n));
    n = keep;
    n_obj = qn::py_int(n);
  }
  // For example, 80 bars when 100 periods were asked prints a warning, and the 80 are still
  // returned.
  int fewer = PyObject_RichCompareBool(n_obj.get(), periods, Py_LT);
  if (fewer < 0) qn::throw_error();
  if (fewer) {
    Ref t = tag(st, self);
    qn::print_line(Ref::check(
        PyUnicode_FromFormat("%U Only %zd/%S bars for %S freq=%U. Download more local history in QMT.", t.get(), n,
                             periods.get(), own_code.get(), freq.get())));
  }
  // The newest bar becomes the security's recent bar, which get_recent_bar returns.
  Ref last = Ref::check(PySequence_GetItem(bars.get(), n - 1));
  Ref recent = qn::getattr(self, st.str__recent_bars);
  if (PyObject_SetItem(recent.get(), security, last.get()) < 0) qn::throw_error();
  return bars;
}

// ---- module -----------------------------------------------------------------------------

PyMethodDef methods[] = {QN_FUNCTION("_first_number", mg_first_number, first_number_doc),
                         QN_FUNCTION("_level_number", mg_level_number, level_number_doc),
                         QN_FUNCTION("_first_str", mg_first_str, first_str_doc),
                         QN_FUNCTION("_first_int", mg_first_int, first_int_doc), QN_END_METHODS};

// Order matters: the first present, convertible name wins. "lastClose" ends the last-price list,
// so a row without a last price reports the previous close.
void init_keys(State& st) {
  st.last = st.keys({"lastPrice", "last_price", "price", "m_dLastPrice", "lastClose"});
  st.bid = st.keys({"bid_price", "bidPrice1", "m_dBidPrice1", "bid1"});
  st.bid_list = st.keys({"bidPrice", "bidPrices"});
  st.ask = st.keys({"ask_price", "askPrice1", "m_dAskPrice1", "ask1"});
  st.ask_list = st.keys({"askPrice", "askPrices"});
  st.open = st.keys({"open", "open_price", "m_dOpen"});
  st.high = st.keys({"high", "high_price", "m_dHigh"});
  st.low = st.keys({"low", "low_price", "m_dLow"});
  st.prev_close = st.keys({"lastClose", "prev_close_price", "m_dLastClose"});
  st.volume = st.keys({"volume", "m_nVolume", "vol"});
  st.turnover = st.keys({"amount", "turnover", "m_dAmount"});
  st.bid_vol = st.keys({"bid_volume", "bidVol1", "m_nBidVol1"});
  st.bid_vol_list = st.keys({"bidVol", "bidVols"});
  st.ask_vol = st.keys({"ask_volume", "askVol1", "m_nAskVol1"});
  st.ask_vol_list = st.keys({"askVol", "askVols"});
  for (int i = 0; i < 5; ++i) {
    // 24 bytes covers the longest name built here, "m_dBidPrice5" at 12 characters.
    char b[5][24];
    int lvl = i + 1;
    // For level 1 (i 0), the names are "bidPrice1", "bid1" and "m_dBidPrice1".
    std::snprintf(b[0], sizeof b[0], "bidPrice%d", lvl);
    std::snprintf(b[1], sizeof b[1], "bid%d", lvl);
    std::snprintf(b[2], sizeof b[2], "m_dBidPrice%d", lvl);
    st.lvl_bid[i] = st.keys({b[0], b[1], b[2]});
    std::snprintf(b[0], sizeof b[0], "askPrice%d", lvl);
    std::snprintf(b[1], sizeof b[1], "ask%d", lvl);
    std::snprintf(b[2], sizeof b[2], "m_dAskPrice%d", lvl);
    st.lvl_ask[i] = st.keys({b[0], b[1], b[2]});
    std::snprintf(b[0], sizeof b[0], "bidVol%d", lvl);
    std::snprintf(b[1], sizeof b[1], "m_nBidVol%d", lvl);
    st.lvl_bid_vol[i] = st.keys({b[0], b[1]});
    std::snprintf(b[0], sizeof b[0], "askVol%d", lvl);
    std::snprintf(b[1], sizeof b[1], "m_nAskVol%d", lvl);
    st.lvl_ask_vol[i] = st.keys({b[0], b[1]});
    // The attribute names set on OrderBook: bid_price_1 through bid_price_5, and likewise for asks
    // and volumes.
    std::snprintf(b[0], sizeof b[0], "bid_price_%d", lvl);
    st.book_bid[i] = st.name(b[0]);
    std::snprintf(b[0], sizeof b[0], "ask_price_%d", lvl);
    st.book_ask[i] = st.name(b[0]);
    std::snprintf(b[0], sizeof b[0], "bid_volume_%d", lvl);
    st.book_bid_vol[i] = st.name(b[0]);
    std::snprintf(b[0], sizeof b[0], "ask_volume_%d", lvl);
    st.book_ask_vol[i] = st.name(b[0]);
  }
  st.bal_cash = st.keys({"cash", "m_dBalance", "m_dFetchBalance"});
  // "m_dFetchBalance" appears in both lists, and "cash" ends this one, so available cash falls
  // back to the cash figure.
  st.bal_available = st.keys({"available_cash", "m_dAvailable", "m_dFetchBalance", "cash"});
  st.bal_pnl = st.keys({"m_dPositionProfit", "unrealized_pnl", "m_dFloatProfit"});
  st.pos_code = st.keys({"code", "m_strInstrumentID", "m_strStockCode", "stock_code"});
  st.pos_exchange = st.keys({"exchange", "m_strExchangeID"});
  st.pos_volume = st.keys({"volume", "m_nVolume", "can_use_volume"});
  st.pos_price = st.keys({"cost_price", "m_dOpenPrice", "m_dAvgPrice"});
}

/// from `module` import each name: kept in the state field and, as a Python
/// module's own imports are, visible as an attribute of this module.
void take(PyObject* self_module, PyObject*& field, const char* module, const char* name) {
  // Keeps the object in the state field and also sets it as this module's attribute under the same
  // name.
  qn::keep(field, qn::import_from(module, name));
  qn::add_object(self_module, name, field);
}

// Imports the enum class and reads one member by name, for example OrderStatus.FAILED.
Ref enum_member(const char* module, const char* enum_name, const char* member) {
  return qn::getattr(qn::import_from(module, enum_name), qn::intern(member));
}

constexpr char class_doc[] = "Live gateway backed by the Big QMT Redis bridge agent.";

// The steps run in a set order: the datetime C API (which minute_of needs), the -O flag, the key
// names, the imports, the constants and keyword tuples, then the class. A failure at any step
// fails the import of the module.
void init(PyObject* module, State& st) {
  // Loads the datetime C API into PyDateTimeAPI. It is left NULL when the import fails, which the
  // next line checks.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) qn::throw_error();
  st.module = module;
  {
    // sys.flags.optimize is non-zero under -O or -OO, which turns the asserts off.
    Ref flags = qn::getattr(qn::import("sys"), qn::intern("flags"));
    Ref optimize = qn::getattr(flags, qn::intern("optimize"));
    st.asserts = !qn::truthy(optimize);
  }
  init_keys(st);

  qn::keep(st.AccountBalance, qn::import_from("quillon.core.balance", "AccountBalance"));
  qn::add_object(module, "AccountBalance", st.AccountBalance);
  take(module, st.is_nmin_aggregatable, "quillon.core.candle_rollup", "is_nmin_aggregatable");
  take(module, st.maybe_req_aggregated_nmin, "quillon.core.candle_rollup", "maybe_req_aggregated_nmin");
  // These are only published as module attributes. The state keeps no reference of its own.
  for (const char* n : {"Direction", "OrderStatus", "OrderType", "TradeMode"})
    qn::add_object(module, n, qn::import_from("quillon.core.constants", n));
  take(module, st.Bar, "quillon.core.data", "Bar");
  take(module, st.OrderBook, "quillon.core.data", "OrderBook");
  take(module, st.Quote, "quillon.core.data", "Quote");
  qn::add_object(module, "Deal", qn::import_from("quillon.core.deal", "Deal"));
  qn::add_object(module, "Order", qn::import_from("quillon.core.order", "Order"));
  take(module, st.PositionData, "quillon.core.position", "PositionData");
  qn::add_object(module, "Security", qn::import_from("quillon.core.security", "Security"));
  take(module, st.Stock, "quillon.core.security", "Stock");
  take(module, st.BaseGateway, "quillon.gateways", "BaseGateway");
  qn::add_object(module, "BaseFees", qn::import_from("quillon.gateways.base_gateway", "BaseFees"));
  take(module, st.clamp_periods, "quillon.gateways.qmt.kline_history", "clamp_periods");
  take(module, st.format_qmt_end_time, "quillon.gateways.qmt.kline_history", "format_qmt_end_time");
  take(module, st.format_qmt_start_time, "quillon.gateways.qmt.kline_history", "format_qmt_start_time");
  take(module, st.qmt_period_for_freq, "quillon.gateways.qmt.kline_history", "qmt_period_for_freq");
  take(module, st.records_to_bars, "quillon.gateways.qmt.kline_history", "records_to_bars");
  take(module, st.AshareChargesCN, "quillon.gateways.qmt.ashare_charges", "AshareChargesCN");
  take(module, st.QmtKvLink, "quillon.gateways.qmt.kv_link", "QmtKvLink");
  take(module, st.exchange_from_qmt_code, "quillon.gateways.qmt.symbols", "exchange_from_qmt_code");
  take(module, st.from_qmt_code, "quillon.gateways.qmt.symbols", "from_qmt_code");
  take(module, st.security_codes_for_lookup, "quillon.gateways.qmt.symbols", "security_codes_for_lookup");
  take(module, st.to_qmt_code, "quillon.gateways.qmt.symbols", "to_qmt_code");
  take(module, st.GATEWAYS, "quillon_config", "GATEWAYS");
  take(module, st.DATA_PATH, "quillon_config", "DATA_PATH");
  // Published on the module and given to the class as TIME_STEP below.
  Ref time_step = qn::import_from("quillon_config", "TIME_STEP");
  qn::add_object(module, "TIME_STEP", time_step);

  qn::keep(st.LONG, enum_member("quillon.core.constants", "Direction", "LONG"));
  qn::keep(st.MARKET, enum_member("quillon.core.constants", "OrderType", "MARKET"));
  qn::keep(st.SUBMITTED, enum_member("quillon.core.constants", "OrderStatus", "SUBMITTED"));
  qn::keep(st.FAILED, enum_member("quillon.core.constants", "OrderStatus", "FAILED"));
  qn::keep(st.CANCELLED, enum_member("quillon.core.constants", "OrderStatus", "CANCELLED"));
  // A bound classmethod, called with no arguments for the local time.
  qn::keep(st.datetime_now, qn::getattr(qn::import_from("datetime", "datetime"), qn::intern("now")));
  qn::keep(st.uuid4, qn::import_from("uuid", "uuid4"));
  qn::keep(st.super_, qn::import_from("builtins", "super"));

  qn::keep(st.s_1min, qn::intern("1Min"));
  qn::keep(st.s_ping_ok, qn::str(" Redis bridge ping ok: "));
  // The key under which init() looks up the module-level QMT config.
  qn::keep(st.s_hash_qmt, qn::str("Qmt"));
  qn::keep(st.s_follow, qn::str("follow"));
  qn::keep(st.s_market, qn::intern("MARKET"));
  qn::keep(st.one_hundred, qn::py_int(100));
  // A tuple, copied into a new list for each history request.
  qn::keep(st.hist_fields, Ref::check(Py_BuildValue("(sssss)", "open", "high", "low", "close", "volume")));
  // Names pair with the trailing argv entries in order. refresh_one builds its argv in this exact
  // order.
  qn::keep(st.kw_quote, qn::name_tuple({"security", "exchange", "datetime", "last_price", "open_price",
                                        "high_price", "low_price", "prev_close_price", "volume", "turnover",
                                        "bid_price", "ask_price", "price_spread"}));
  qn::keep(st.kw_book, qn::name_tuple({"security", "exchange", "datetime", "bid_price_1", "ask_price_1",
                                       "bid_volume_1", "ask_volume_1"}));
  qn::keep(st.kw_bar, qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume"}));
  qn::keep(st.kw_position,
           qn::name_tuple({"security", "direction", "holding_price", "quantity", "update_time"}));
  qn::keep(st.kw_stock, qn::name_tuple({"code", "lot_size", "security_name", "exchange"}));
  // Pairs with the argv order in __init__: host, port, password, db, prefix, timeout.
  qn::keep(st.kw_link, qn::name_tuple({"host", "port", "password", "db", "key_prefix", "timeout"}));
  qn::keep(st.kw_timeout, qn::name_tuple({"timeout"}));
  qn::keep(st.kw_recent, qn::name_tuple({"security", "periods", "freq", "cur_datetime"}));
  qn::keep(st.kw_fetch, qn::name_tuple({"trading_sessions", "mode"}));
  // The link defaults used when a gateway config omits a setting.
  st.d_host = qn::str("127.0.0.1");
  st.d_port = qn::py_int(6379);
  st.d_db = qn::py_int(5);
  st.d_prefix = qn::str("quillon:qmt");
  st.d_timeout = qn::py_float(10.0);

  // Read once at import. An absent or falsy GATEWAYS["Qmt"] is published as an empty dict. Each
  // gateway reads GATEWAYS[gateway_name] itself at construction.
  Ref qmt = get_of(st, st.GATEWAYS, st.s_hash_qmt);
  qn::add_object(module, "QMT", qn::truthy(qmt) ? std::move(qmt) : qn::new_dict());
  // req_historical_bars writes its 30 s floor as its own literal, so this attribute does not
  // change that floor.
  qn::add_object(module, "_DEFAULT_HIST_RPC_TIMEOUT", qn::py_float(30.0));

  // The frequencies the terminal serves directly. Both get_recent_bars and req_historical_bars
  // test membership in it.
  Ref kl_allowed = Ref::check(Py_BuildValue("(ss)", "1Day", "1Min"));
  // The built class is kept in the state, because __init__ passes it to super().
  qn::keep(st.MainlandGateway,
           qn::ClassBuilder(module, "MainlandGateway", st.BaseGateway, class_doc)
               .attr("TIME_STEP", std::move(time_step))
               .attr("SHORT_INTEREST_RATE", qn::py_float(0.0))
               .attr("NAME", qn::str("QMT"))
               .attr("KL_ALLOWED", std::move(kl_allowed))
               // Events kept for orders not stored (yet): a reply comes within the link's wait,
               // 10 s by default, so an event a minute old belongs to an order this gateway
               // never stores (another gateway's, on a shared channel); a thousand covers a
               // busy minute of such orders while bounding the memory they take.
               .attr("EARLY_EVENTS_MAX", qn::py_int(1000))
               .attr("EARLY_EVENTS_MAX_AGE", qn::py_float(60.0))
               .method(QN_METHOD("__init__", MainlandGateway_init, init_doc))
               .method(QN_METHOD("close", MainlandGateway_close, close_doc))
               .method(QN_METHOD("set_trade_mode", MainlandGateway_set_trade_mode, set_trade_mode_doc))
               .method(QN_METHOD("subscribe", MainlandGateway_subscribe, subscribe_doc))
               .method(QN_METHOD("unsubscribe", MainlandGateway_unsubscribe, unsubscribe_doc))
               .method(QN_METHOD("_on_event", MainlandGateway_on_event, on_event_doc))
               .method(QN_METHOD("get_security", MainlandGateway_get_security, get_security_doc))
               .method(QN_METHOD("_refresh_quotes", MainlandGateway_refresh_quotes, refresh_quotes_doc))
               .method(QN_METHOD("get_quote", MainlandGateway_get_quote, get_quote_doc))
               .method(QN_METHOD("get_orderbook", MainlandGateway_get_orderbook, get_orderbook_doc))
               .method(QN_METHOD("place_order", MainlandGateway_place_order, place_order_doc))
               .method(QN_METHOD("cancel_order", MainlandGateway_cancel_order, cancel_order_doc))
               .method(QN_METHOD("get_broker_balance", MainlandGateway_get_broker_balance, balance_doc))
               .method(QN_METHOD("get_all_broker_positions", MainlandGateway_get_all_broker_positions, positions_doc))
               .method(QN_METHOD("get_broker_position", MainlandGateway_get_broker_position, position_doc))
               .method(QN_METHOD("get_recent_bar", MainlandGateway_get_recent_bar, recent_bar_doc))
               .method(QN_METHOD("get_recent_bars", MainlandGateway_get_recent_bars, recent_bars_doc))
               .method(QN_METHOD("get_recent_data", MainlandGateway_get_recent_data, recent_data_doc))
               .method(QN_METHOD("req_historical_bars", MainlandGateway_req_historical_bars, hist_doc))
               .build());
}

constexpr char module_doc[] =
    "Mainland China A-shares through the Big QMT terminal.\n\n"
    "The QMT terminal cannot be driven from an outside process, so the bridge agent quillon_qmt_bridge runs\n"
    "inside the terminal and serves requests over Redis; MainlandGateway talks to it from an ordinary\n"
    "process through QmtKvLink: quote snapshots, orders, account and positions, and historical bars.";

}  // namespace

// Defines the module with State as its per-module state, the four reader functions and init(),
// which builds everything above.
QN_MODULE(mainland_gateway, State, module_doc, methods, init)
