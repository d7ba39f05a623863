// quillon.gateways.qmt.mainland_gateway: quote and five-level order-book
// snapshots from the terminal's full ticks, and the one-minute bar each
// snapshot leaves behind.
//
// A row is read, and its records built and stored, in one fixed order, which
// a value's __float__, a record's properties and the stores can all observe
// and which is part of the gateway's behaviour: that is why the deeper book
// levels are set one attribute at a time after the book is built.
#include "gateway.hpp"

#include <datetime.h>

namespace mainland {

// PyDateTime_IMPORT loads the datetime C API into PyDateTimeAPI. It must run before minute_of or
// any PyDateTime macro is used. A null pointer means the import failed with a Python error set,
// which throw_error raises.
void import_datetime() {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) qn::throw_error();
}

namespace {

/// `dt` with seconds and microseconds set to zero.
Ref minute_of(PyObject* dt) {
  // The macros below read datetime fields directly with no type check of their own, so any other
  // object that now() returns is refused here, and its type is named in the message.
  if (!PyDateTime_Check(dt)) qn::raise(PyExc_TypeError, "datetime.now() gave %.200s", Py_TYPE(dt)->tp_name);
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
  // This builds a new datetime and passes dt's tzinfo through, so the minute keeps the same
  // timezone as the stamp. For example, 09:31:47.250 becomes 09:31:00.000.
  return Ref::check(PyDateTimeAPI->DateTime_FromDateAndTime(
      PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
      PyDateTime_DATE_GET_MINUTE(dt), 0, 0, tz, PyDateTimeAPI->DateTimeType));
}

// One security's row becomes a Quote stored in quote_store, then an OrderBook stored in
// book_store, then a Bar put into recent, always in that order.
void refresh_one(State& st, PyObject* security, PyObject* code, PyObject* data, PyObject* stamp,
                 PyObject* minute, PyObject* quote_store, PyObject* book_store, PyObject* recent) {
  // The row is looked up under the terminal code first and under the security's own code second.
  // If neither finds it, an empty dict stands in, so the quote and book are still stored with
  // every field read from an empty row.
  Ref row = get_of(st, data, code);
  if (!qn::truthy(row)) {
    Ref own = qn::getattr(security, st.str_code);
    row = get_of(st, data, own);
    if (!qn::truthy(row)) row = qn::new_dict();
  }
  // A row that is not a dict is skipped whole: the stores and recent keep whatever entries they
  // had for this security.
  if (!PyDict_Check(row.get())) return;
  PyObject* r = row.get();
  // These reads run in a fixed order that a value's __float__ can observe. Reordering them changes
  // the gateway's behaviour.
  double last = first_number(r, st.last, 0.0);
  double bid = number_or_level(r, st.bid, st.bid_list, 0);
  double ask = number_or_level(r, st.ask, st.ask_list, 0);
  double open = first_number(r, st.open, 0.0);
  double high = first_number(r, st.high, 0.0);
  double low = first_number(r, st.low, 0.0);
  double prev_close = first_number(r, st.prev_close, 0.0);
  double volume = first_number(r, st.volume, 0.0);
  double turnover = first_number(r, st.turnover, 0.0);
  // The exchange comes from the security's attribute when it has one. Otherwise it is derived from
  // the terminal code.
  Ref exchange = qn::getattr_opt(security, st.str_exchange);
  if (!exchange) exchange = qn::call(st.exchange_from_qmt_code, code);

  {
    // The spread is computed only when both sides are nonzero. For example, bid 10.01 and ask
    // 10.03 give 0.02, while an ask of 0 gives 0 rather than -10.01.
    Ref v[] = {qn::py_float(last),     qn::py_float(open),   qn::py_float(high),
               qn::py_float(low),      qn::py_float(prev_close), qn::py_float(volume),
               qn::py_float(turnover), qn::py_float(bid),    qn::py_float(ask),
               qn::py_float(ask != 0.0 && bid != 0.0 ? ask - bid : 0.0)};
    // No arguments are passed positionally: each value in argv after the callable's slot is
    // matched by position to a name in st.kw_quote, so the two must stay aligned.
    PyObject* argv[] = {security, exchange.get(), stamp, v[0].get(), v[1].get(), v[2].get(), v[3].get(),
                        v[4].get(), v[5].get(), v[6].get(), v[7].get(), v[8].get(), v[9].get()};
    Ref quote = qn::call_kw(st.Quote, argv, 0, st.kw_quote);
    store_put(st, quote_store, security, quote);
  }
  {
    double bid_vol = number_or_level(r, st.bid_vol, st.bid_vol_list, 0);
    double ask_vol = number_or_level(r, st.ask_vol, st.ask_vol_list, 0);
    Ref v[] = {qn::py_float(bid), qn::py_float(ask), qn::py_float(bid_vol), qn::py_float(ask_vol)};
    PyObject* argv[] = {security, exchange.get(), stamp, v[0].get(), v[1].get(), v[2].get(), v[3].get()};
    Ref book = qn::call_kw(st.OrderBook, argv, 0, st.kw_book);
    // Every level from 0 to kBookLevels-1 is set one attribute at a time, in the order bid, ask,
    // bid volume, ask volume. This includes level 0, which the constructor already set.
    for (int i = 0; i < kBookLevels; ++i) {
      qn::setattr(book, st.book_bid[i], qn::py_float(number_or_level(r, st.lvl_bid[i], st.bid_list, i)));
      qn::setattr(book, st.book_ask[i], qn::py_float(number_or_level(r, st.lvl_ask[i], st.ask_list, i)));
      qn::setattr(book, st.book_bid_vol[i],
                  qn::py_float(number_or_level(r, st.lvl_bid_vol[i], st.bid_vol_list, i)));
      qn::setattr(book, st.book_ask_vol[i],
                  qn::py_float(number_or_level(r, st.lvl_ask_vol[i], st.ask_vol_list, i)));
    }
    store_put(st, book_store, security, book);
  }
  // No bar is made when both last and open are zero, which covers an empty row.
  if (last == 0.0 && open == 0.0) return;
  // Missing prices fall back to last. For example, last 10.5 with open, high and low all 0 gives a
  // bar of 10.5/10.5/10.5/10.5. The close falls back to open when last is 0.
  Ref v[] = {qn::py_float(open != 0.0 ? open : last), qn::py_float(high != 0.0 ? high : last),
             qn::py_float(low != 0.0 ? low : last), qn::py_float(last != 0.0 ? last : open), qn::py_float(volume)};
  PyObject* argv[] = {minute, security, v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get()};
  Ref bar = qn::call_kw(st.Bar, argv, 0, st.kw_bar);
  // recent is keyed by security, so each snapshot replaces that security's previous bar.
  qn::setitem(recent, security, bar.get());
}

constexpr char refresh_quotes_doc[] =
    "_refresh_quotes($self, /)\n--\n\n"
    "Takes one \"get_full_tick\" snapshot of every security into the quote and order-book stores and\n"
    "the recent bars; a bridge failure is printed and leaves them as they were.";
Ref MainlandGateway_refresh_quotes(State& st, PyObject* self) {
  Ref securities = qn::getattr(self, st.str_securities);
  // The securities are copied into a list so that index i names the same security in secs and
  // codes, both when the request is built and when the reply is read.
  Ref secs = Ref::check(PySequence_List(securities.get()));  // the order the codes are sent in
  Py_ssize_t n = PyList_GET_SIZE(secs.get());
  // With no securities, nothing is sent to the bridge.
  if (n == 0) return qn::none();
  Ref codes = qn::new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref code = qn::getattr(PyList_GET_ITEM(secs.get(), i), st.str_code);
    qn::list_put(codes, i, qn::call(st.to_qmt_code, code));
  }
  // On a bridge error the failure is printed and data stays empty, so the check below leaves every
  // store untouched.
  Ref data = qn::or_report(
      [&] {
        // A falsy reply is treated as an empty dict, so every security then falls back to an empty
        // row.
        return empty_dict_if_false(rpc_call(st, self, st.str_get_full_tick, qn::dict_of({{st.str_codes, codes}})));
      },
      [&](Handle exc) { print_tagged(st, self, " get_full_tick failed: ", exc); });
  if (!data) return qn::none();
  // All securities in one pass share a single stamp and a single minute.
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

// On a miss, a snapshot is taken through the Python-level _refresh_quotes, so any override on self
// is used. The store is then looked up again, so the read sees whatever store the refresh left in
// place.
Ref cached(State& st, PyObject* self, PyObject* store_name, PyObject* security) {
  Ref store = store_of(st, self, store_name);
  if (!is_stored(st, store, security)) {
    qn::call_method(self, st.str__refresh_quotes);
    store = store_of(st, self, store_name);
  }
  return qn::call_method(store, st.str_get, security);
}

constexpr char get_quote_doc[] =
    "get_quote($self, /, security)\n--\n\n"
    "The cached Quote of ``security``; a snapshot is taken first when there is none yet.";
Ref MainlandGateway_get_quote(State& st, PyObject* self, qn::Handle security) {
  return cached(st, self, st.str_quote, security);
}

constexpr char get_orderbook_doc[] =
    "get_orderbook($self, /, security)\n--\n\n"
    "The cached OrderBook of ``security``; a snapshot is taken first when there is none yet.";
Ref MainlandGateway_get_orderbook(State& st, PyObject* self, qn::Handle security) {
  return cached(st, self, st.str_orderbook, security);
}

}  // namespace

void add_quote_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("_refresh_quotes", MainlandGateway_refresh_quotes, refresh_quotes_doc))
      .method(QN_METHOD("get_quote", MainlandGateway_get_quote, get_quote_doc))
      .method(QN_METHOD("get_orderbook", MainlandGateway_get_orderbook, get_orderbook_doc));
}

}  // namespace mainland
