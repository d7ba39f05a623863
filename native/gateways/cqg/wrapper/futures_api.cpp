// quillon.gateways.cqg.wrapper.futures_api: the client of the CQG Integrated
// Client COM server. `FuturesAPI` is both the request facade the framework's
// CQG gateway drives and the sink of the root COM object's events; requests
// block on threading.Event objects that the handlers, running on the COM
// event thread, set.
//
// Every wait goes through Event.wait or a threading lock's acquire, which
// release the GIL themselves, so no native wait (and no ReleaseGil) appears
// here. The handlers never take a lock a request holds while it waits.
// Methods that other methods use are called through the instance, so a
// subclass may override them.
#include "qn.hpp"

#include <cstdarg>

namespace {

using qn::Handle;
using qn::Ref;

// The objects kept in the module state: each O(x) becomes a member st.x that init fills with an
// imported class, an enum member, a constant or a keyword-name tuple. The functions read these
// members instead of importing again on every call.
#define FA_OBJECTS(O)                                                                                       \
  O(Event) O(lock) O(timeout) O(invalid_value) O(Dispatch) O(constants) O(Trace) O(AssertMessage) O(Quote) \
  O(OrderBook) O(Bar) O(AccountBalance) O(PositionData) O(datetime) O(replace) O(time) O(long_) O(short_)  \
  O(ot_limit) O(ot_market) O(ot_stop) O(st_unknown) O(st_submitted) O(st_filled) O(st_cancelled)            \
  O(st_failed) O(quote_labels) O(tick_labels) O(freq_allowed) O(freq_day) O(freq_min) O(text_all) O(dot)    \
  O(kw_new_record) O(kw_bar) O(kw_datetime) O(kw_position) O(kw_account_id) O(kw_book_ask) O(kw_book_bid)  \
  O(kw_quote_fields) O(Lock) O(RLock)

// Attribute and constant names; `FA_QUOTE_TYPES` and `FA_TICK_TYPES` list the
// type-library names of the two label tables, in table order.
#define FA_QUOTE_TYPES(X, A)                                                                                  \
  X(A, qtAsk, "Best ask")                                                                                     \
  X(A, qtBid, "Best bid")                                                                                     \
  X(A, qtCohUndAsk, "Coherent underlying price for the best ask")                                             \
  X(A, qtCohUndBid, "Coherent underlying price for the best bid")                                             \
  X(A, qtDayHigh, "Current day high price")                                                                   \
  X(A, qtDayLow, "Current day low price")                                                                     \
  X(A, qtDayOpen, "Day open price")                                                                           \
  X(A, qtImpliedAsk, "Implied best ask")                                                                      \
  X(A, qtImpliedBid, "Implied best bid")                                                                      \
  X(A, qtIndicativeOpen, "Indicative open")                                                                   \
  X(A, qtMarker, "Marker price")                                                                              \
  X(A, qtOutrightAsk, "Outright best ask")                                                                    \
  X(A, qtOutrightBid, "Outright best bid")                                                                    \
  X(A, qtSettlement, "Settlement price")                                                                      \
  X(A, qtTodayMarker, "Marker price")                                                                         \
  X(A, qtTrade, "Last trade price")                                                                           \
  X(A, qtYesterdaySettlement, "Yesterday's settlement price")
// The tick price types, in label-table order. OnTicksAdded tells asks from bids by position in
// this list, reading tick_labels[0] as the ask label and tick_labels[1] as the bid label.
// Reordering these entries changes which book side a tick updates.
#define FA_TICK_TYPES(X, A)          \
  X(A, tptAsk, "Ask price")          \
  X(A, tptBid, "Bid price")          \
  X(A, tptSettlement, "Settlement price") \
  X(A, tptTrade, "Trade price")
// Passes only the type-library name of an entry to the macro A. This lets FA_NAMES turn both type
// lists into st.str_ names without repeating them.
#define FA_TYPE_NAME(A, name, label) A(name)

// Each N(x) gives the state a member st.str_x, which is used as an attribute, method or constant
// name with getattr, setattr and call_method. The last line appends every quote and tick type
// name, so that quote_table and tick_table can look those constants up by name.
#define FA_NAMES(N)                                                                                         \
  N(celEnvironment) N(cqgCEL) N(gateway) N(eventGatewayIsUp) N(eventGatewayIsDown) N(eventAccountIsReady)  \
  N(eventOrderPlaced) N(eventQuoteDone) N(eventOrderbookDone) N(eventBarDone) N(subscribe_bars_data)       \
  N(account_balance) N(positions) N(order_id) N(GWAccountID) N(GWAccountName) N(wait) N(set) N(clear)      \
  N(_placement_lock) N(_ack_lock) N(_awaited_order)                                                        \
  N(is_set) N(now) N(acquire) N(release) N(sleep) N(split) N(get) N(pop) N(append) N(format)              \
  N(get_account_from_gwaccountid) N(get_instrument_from_cqg_symbol) N(get_ticks_from_cqg_symbol)           \
  N(get_timedbars_from_cqg_symbol) N(update_account_balance) N(update_positions)                           \
  N(get_quillon_security_from_cqg_symbol) N(get_cqg_symbol_from_quillon_security) N(process_quote)         \
  N(process_orderbook) N(process_order) N(process_deal) N(cqg_quotes) N(cqg_orderbooks) N(exchange)        \
  N(GWLogon) N(GWLogoff) N(Accounts) N(Instruments) N(NewInstrument) N(RemoveInstrument) N(AllTicks)       \
  N(CreateTicksRequest) N(RequestTicks) N(RemoveTicks) N(AllTimedBars) N(CreateTimedBarsRequest)           \
  N(RequestTimedBars) N(RemoveTimedBars) N(CreateOrder) N(Orders) N(ItemByGuid) N(Cancel) N(Place)         \
  N(Manual) N(Properties) N(Value) N(AccountSubscriptionLevel) N(AutoSubscribeInstruments)                  \
  N(PositionSubcriptionLevel) N(Summary) N(Balance) N(Collaterals) N(NLV) N(MaintenanceMargin)             \
  N(ProfitLoss) N(UPL) N(Positions) N(Count) N(ItemByIndex) N(Item) N(Quantity) N(InstrumentName) N(Side)  \
  N(AveragePrice) N(OTE) N(FullName) N(DataSubscriptionLevel) N(IsValid) N(Type) N(price) N(Request)       \
  N(Symbol) N(TickFilter) N(SessionsFilter) N(Limit) N(PriceType) N(Price) N(Volume) N(RangeStart)         \
  N(RangeEnd) N(HistoricalPeriod) N(IntradayPeriod) N(DailyBarClose) N(UpdatesEnabled) N(IncludeOutput)    \
  N(Timestamp) N(Open) N(High) N(Low) N(Close) N(ActualVolume) N(ActualVolumeFractional)                   \
  N(CommodityVolumeFractional) N(ContractVolumeFractional) N(TickVolume) N(Status) N(Order) N(GUID) N(Id)  \
  N(Code) N(Description) N(year) N(month) N(day) N(hour) N(minute) N(second) N(open) N(high) N(low)        \
  N(close) N(volume) N(datetime) N(security) N(order_type) N(direction) N(quantity) N(stop_price)          \
  N(bid_price_1) N(ask_price_1) N(bid_volume_1) N(ask_volume_1) N(last_price) N(bid_price) N(ask_price)    \
  N(cash) N(cash_by_currency) N(available_cash) N(max_power_short) N(net_cash_power) N(maintenance_margin) \
  N(realized_pnl) N(unrealized_pnl) N(updated_time) N(filled_avg_price) N(filled_quantity) N(status)       \
  N(deal_id) N(csConnectionUp) N(csConnectionDown) N(dsQuotesAndBBA) N(trtCurrentNotify) N(tfAll)          \
  N(hpDaily) N(pfds1Min) N(dbcLastQuoteOrSettlement) N(tbrContractVolume) N(tbrCommodityVolume) N(otLimit) \
  N(otMarket) N(otStop) N(osdBuy) N(osdSell) N(opGWStatus) N(opGUID) N(opEventServerTimestamp)             \
  N(opAverageFillPrice) N(opFilledQuantity) N(ctAdded) N(ctChanged) N(ctRemoved) N(fsNormal) N(aslNone)    \
  N(aslAccountUpdatesAndOrders) N(pslNoPositions) N(pslSnapshotAndUpdates) N(actPositionAdded)             \
  N(actPositionChanged) N(actAccountsReloaded) N(osActiveAt) N(osContingent) N(osInCancel) N(osInClient)   \
  N(osInModify) N(osInTransit) N(osNotSent) N(osParked) N(osInOrderBook) N(osFilled) N(osBusted)           \
  N(osCanceled) N(osRejectFCM) N(osRejectGW) N(osDisconnected) N(osExpired) N(osInTransitTimeout)          \
  FA_QUOTE_TYPES(FA_TYPE_NAME, N) FA_TICK_TYPES(FA_TYPE_NAME, N)

// The per-module state built from both lists. Every function below receives it as `st`, and init
// fills its object members before the class is built.
struct State {
  QN_STATE(FA_OBJECTS, FA_NAMES)
};

// ---- small helpers --------------------------------------------------------------

/// A str from a PyUnicode_FromFormat pattern.
Ref fmt(const char* pattern, ...) {
  // The variadic arguments are forwarded to PyUnicode_FromFormatV. In those patterns %S takes
  // str() of an object and %U takes a str object, as the C API defines them.
  va_list va;
  va_start(va, pattern);
  PyObject* s = PyUnicode_FromFormatV(pattern, va);
  va_end(va);
  return Ref::check(s);
}

// Sends the text to the environment's Trace callable; what Trace does with it is up to that
// callable.
void trace(State& st, Handle text) { qn::call(st.Trace, text); }

// Hands a condition and its message to the environment's AssertMessage. The request methods report
// their time-outs only through this call, so what happens when `ok` is false is decided by
// AssertMessage, not here.
void assert_message(State& st, bool ok, Handle message) { qn::call(st.AssertMessage, qn::boolean(ok), message); }

/// A type-library constant, read by name every time as late binding does.
Ref constant(State& st, PyObject* name) { return qn::getattr(st.constants, name); }

// Compares with Python ==, and reads the constant again on each call, so a value received from an
// event is matched against the current type-library value.
bool is_constant(State& st, Handle value, PyObject* name) { return qn::equal(value, constant(st, name)); }

// Wraps a COM object with win32com's Dispatch, so that its members can be read by name through
// late binding.
Ref dispatch(State& st, Handle o) { return qn::call(st.Dispatch, o); }

/// The root COM object of the bound environment.
Ref root(State& st, Handle self) {
  // Reads self.celEnvironment.cqgCEL. Init must have run first; before it, the attribute lookup
  // fails with AttributeError.
  return qn::getattr(qn::getattr(self, st.str_celEnvironment), st.str_cqgCEL);
}

// The owning gateway that Init stored. Quotes, books, orders and deals are forwarded to it.
Ref gateway(State& st, Handle self) { return qn::getattr(self, st.str_gateway); }

/// self.<event>.wait(TIMEOUT)
bool wait_event(State& st, Handle self, PyObject* event) {
  // Event.wait returns False when the TIMEOUT (ten seconds) runs out without the event being set,
  // so this returns true only when the awaited handler set the event in time.
  return qn::truthy(qn::call_method(qn::getattr(self, event), st.str_wait, st.timeout));
}

// Calls a method that takes no arguments, such as set or clear, on the threading.Event stored
// under the attribute name `event`.
void event_call(State&, Handle self, PyObject* event, PyObject* method) {
  qn::call_method(qn::getattr(self, event), method);
}

/// Sets the event only when it is not set yet.
void set_if_not_set(State& st, Handle self, PyObject* event) {
  // Reads the event first and sets it only when it is not set yet. The resolve handlers call this
  // both on success and on error.
  Ref ev = qn::getattr(self, event);
  if (!qn::truthy(qn::call_method(ev, st.str_is_set))) qn::call_method(ev, st.str_set);
}

// datetime.now() with no zone, so the result is local naive time. It stamps records when their
// fields change.
Ref now(State& st) { return qn::call_method(st.datetime, st.str_now); }

/// A naive datetime from a COM timestamp's calendar fields.
Ref naive_datetime(State& st, Handle ts) {
  // The six calendar fields are read in order into locals, then passed as the keywords year
  // through second. For example, a timestamp of 2026-03-04 09:30:15 gives datetime(year=2026,
  // month=3, day=4, hour=9, minute=30, second=15). Any sub-second part is not read.
  Ref y = qn::getattr(ts, st.str_year), mo = qn::getattr(ts, st.str_month), d = qn::getattr(ts, st.str_day);
  Ref h = qn::getattr(ts, st.str_hour), mi = qn::getattr(ts, st.str_minute), s = qn::getattr(ts, st.str_second);
  PyObject* argv[] = {y.get(), mo.get(), d.get(), h.get(), mi.get(), s.get()};
  return qn::call_kw(st.datetime, argv, 0, st.kw_datetime);
}

/// The last dot-separated part of a name: "F.US.EPZ26" gives "EPZ26".
Ref last_part(State& st, Handle name) {
  // The name is split on "." and item -1 is taken. A name without a dot gives itself back, so "EP"
  // gives "EP".
  Ref parts = qn::call_method(name, st.str_split, st.dot);
  return Ref::check(PySequence_GetItem(parts.get(), -1));
}

// obj[key]: a missing key raises KeyError. The handlers rely on this for the quote and tick
// labels.
Ref getitem(Handle o, Handle key) { return Ref::check(PyObject_GetItem(o, key)); }
// obj[key] = v; a failure is raised as the pending Python error.
void setitem(Handle o, Handle key, Handle v) {
  if (PyObject_SetItem(o, key, v) < 0) qn::throw_error();
}
// Accepts ints and objects with __index__, and raises TypeError for floats. A count too large for
// Py_ssize_t raises OverflowError. Because -1 is also a valid result, the C API marks an error as
// -1 together with a set error, which is why both are checked.
Py_ssize_t index_of(Handle o) {
  Ref i = Ref::check(PyNumber_Index(o));
  Py_ssize_t n = PyLong_AsSsize_t(i.get());
  if (n == -1 && PyErr_Occurred()) qn::throw_error();
  return n;
}
// str(o); a failing __str__ is raised.
Ref to_str(Handle o) { return Ref::check(PyObject_Str(o)); }

// Raises ValueError with a message object that was already formatted, and does not return.
[[noreturn]] void value_error(Ref message) { qn::raise_obj(PyExc_ValueError, message.get()); }

/// "Code: <code> Description: <text>" of a COM error, or its str() when
/// the object lacks those members: a report must not fail on the error it
/// reports.
Ref error_text(State& st, Handle error) {
  // Every step that can fail (wrapping the error, reading Code and Description, formatting) runs
  // inside swallow. If any step fails, text stays empty and the fallback below is used.
  Ref text;
  qn::swallow([&] {
    Ref e = dispatch(st, error);
    Ref code = qn::getattr(e, st.str_Code), desc = qn::getattr(e, st.str_Description);
    text = fmt("Code: %S Description: %S", code.get(), desc.get());
  });
  // Falls back to str() of the error object, or to the fixed text when even that fails.
  return text ? std::move(text) : qn::str_or(error, "<unprintable error>");
}

/// The request symbol of a tick or timed-bar collection, for reports.
Ref request_symbol_text(State& st, Handle collection) {
  // Reads Request.Symbol of the wrapped collection, turned into a str. A failure at any step is
  // dropped, and the fixed placeholder is returned instead.
  Ref text;
  qn::swallow([&] {
    text = to_str(qn::getattr(qn::getattr(dispatch(st, collection), st.str_Request), st.str_Symbol));
  });
  return text ? std::move(text) : qn::str("<unknown symbol>");
}

/// Holds a threading lock for a scope. Lock.acquire releases the GIL
/// while it blocks. Released with the raw C API and any pending error set
/// aside, so the release happens on every path, including unwinding with an
/// error in flight.
class LockHeld {
 public:
  // The lock is acquired in the constructor, with no time-out. If acquire raises, the object is
  // never fully constructed, so the destructor does not try to release a lock that was never
  // taken.
  LockHeld(State& st, Handle lock) : st_(st), lock_(Ref::borrow(lock)) { qn::call_method(lock_, st.str_acquire); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;
  ~LockHeld() {
    // When qn::may_call_python reports that no Python call may be made now, the release is
    // skipped.
    if (!qn::may_call_python()) return;
    // Sets aside any error already raised, so that calling release works while an exception
    // unwinds. The error is put back when `saved` goes out of scope.
    qn::SavedError saved;
    // A failed release is cleared rather than raised, so it never replaces the error that is being
    // unwound.
    PyObject* r = PyObject_CallMethodNoArgs(lock_.get(), st_.str_release);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
  }

 private:
  State& st_;
  Ref lock_;
};

/// The first item of `collection` whose key (read by `key_of`) names
/// `symbol`. A key equal to the symbol, or whose last dot-separated part
/// is, wins over one that merely contains it: "EP" must not pick "F.US.EPZ26"
/// when "F.US.EP" is listed too. Without an exact match the first item
/// containing the symbol is returned, as before; None when none does.
template <class KeyOf>
Ref find_by_symbol(State& st, Handle collection, Handle symbol, KeyOf key_of) {
  // Iterates the wrapped collection and remembers the first item whose key contains the symbol.
  // For example, with symbol "EP" and keys "F.US.EPZ26" then "F.US.EP", the first key only
  // contains "EP" and is remembered. The second key's last part equals "EP", so that item is
  // returned.
  Ref it = Ref::check(PyObject_GetIter(dispatch(st, collection).get()));
  Ref first;
  // PyIter_Next returns NULL both when the items run out and when it fails. The check after the
  // loop tells the two cases apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref key = key_of(item);
    // This is a substring test on the key string. A negative result means the containment test
    // itself failed.
    int in = PySequence_Contains(key.get(), symbol);
    if (in < 0) qn::throw_error();
    if (!in) continue;
    // last_part is computed only for keys that contain the symbol, which keeps the split calls to
    // the candidates.
    if (qn::equal(key, symbol) || qn::equal(last_part(st, key), symbol)) return item;
    if (!first) first = std::move(item);
  }
  // An error raised by the iterator ends the loop like exhaustion does, and is raised here instead
  // of returning a partial result.
  if (PyErr_Occurred()) qn::throw_error();
  // Returns the first containing item, or None when no key contains the symbol.
  return first ? std::move(first) : qn::none();
}

// ---- module functions -----------------------------------------------------------

#define FA_LABEL_COUNT(A, name, label) +1
// Counts the entries by expanding each one to "+1". The quote list gives 0+1+…+1 = 17.
constexpr Py_ssize_t n_quote_types = 0 FA_QUOTE_TYPES(FA_LABEL_COUNT, _);
// The tick list expands to 0+1+1+1+1 = 4.
constexpr Py_ssize_t n_tick_types = 0 FA_TICK_TYPES(FA_LABEL_COUNT, _);

/// A label table: each constant, read now, to its label.
Ref label_table(State& st, PyObject* const* names, Handle labels, Py_ssize_t n) {
  // Maps the current value of each constant to its label, as a fresh dict on every call. If two
  // constants had the same value, the later entry would overwrite the earlier one, as dict
  // assignment does.
  Ref table = qn::new_dict();
  // names[i] and labels[i] line up because both come from the same type list in the same order.
  // The names are expanded here, and the label tuple is built in init.
  for (Py_ssize_t i = 0; i < n; ++i) qn::dict_set(table, constant(st, names[i]), PyTuple_GET_ITEM(labels.get(), i));
  return table;
}

#define FA_NAME_FIELD(A, name, label) st.str_##name,

// The names are in quote-list order, matching the order of st.quote_labels.
Ref quote_table(State& st) {
  PyObject* const names[] = {FA_QUOTE_TYPES(FA_NAME_FIELD, _)};
  return label_table(st, names, st.quote_labels, n_quote_types);
}

// The names are in tick-list order, matching the order of st.tick_labels.
Ref tick_table(State& st) {
  PyObject* const names[] = {FA_TICK_TYPES(FA_NAME_FIELD, _)};
  return label_table(st, names, st.tick_labels, n_tick_types);
}

/// The entry of `value` in a label table; KeyError(value) when missing.
/// The handlers build the table once per event rather than once per quote.
Ref label_in(Handle table, Handle value) { return getitem(table, value); }

constexpr char QuoteType2String_doc[] =
    "QuoteType2String($module, /, quoteType)\n--\n\n"
    "The label of a CQG quote type; KeyError for a type without one.";
// Builds the whole table on every call, reading all 17 constants, and then looks up the one type.
Ref QuoteType2String(State& st, qn::Obj quoteType) { return label_in(quote_table(st), quoteType); }

constexpr char TickType2String_doc[] =
    "TickType2String($module, /, tickType)\n--\n\n"
    "The label of a CQG tick price type; KeyError for a type without one.";
// Builds the four-entry tick table on every call, then looks up the one price type.
Ref TickType2String(State& st, qn::Obj tickType) { return label_in(tick_table(st), tickType); }

// Maps a status constant to the framework's OrderStatus by testing each entry in turn, so the
// first equal constant decides. A status that matches no entry raises ValueError.
Ref order_status(State& st, Handle status) {
  // Tested in this order: the groups as listed, each member in turn.
  struct Entry {
    PyObject* name;
    PyObject* result;
  };
  // The eight in-progress states give UNKNOWN and "in order book" gives SUBMITTED. Filled and
  // busted give FILLED, canceled gives CANCELLED, and the two rejections, disconnection, expiry
  // and transit time-out give FAILED.
  const Entry table[] = {
      {st.str_osActiveAt, st.st_unknown},        {st.str_osContingent, st.st_unknown},
      {st.str_osInCancel, st.st_unknown},        {st.str_osInClient, st.st_unknown},
      {st.str_osInModify, st.st_unknown},        {st.str_osInTransit, st.st_unknown},
      {st.str_osNotSent, st.st_unknown},         {st.str_osParked, st.st_unknown},
      {st.str_osInOrderBook, st.st_submitted},   {st.str_osFilled, st.st_filled},
      {st.str_osBusted, st.st_filled},           {st.str_osCanceled, st.st_cancelled},
      {st.str_osRejectFCM, st.st_failed},        {st.str_osRejectGW, st.st_failed},
      {st.str_osDisconnected, st.st_failed},     {st.str_osExpired, st.st_failed},
      {st.str_osInTransitTimeout, st.st_failed},
  };
  // The returned value is a new reference to the enum member kept in the state.
  for (const Entry& e : table)
    if (is_constant(st, status, e.name)) return Ref::borrow(e.result);
  // Reached only when no entry matched. value_error does not return.
  value_error(fmt("Order status %S is not valid to be handled by quillon.", to_str(status).get()));
}

constexpr char convert_orderstatus_doc[] =
    "convert_orderstatus_cqg2quillon($module, /, status)\n--\n\n"
    "The framework's OrderStatus of a CQG order status; ValueError for a status it does not handle.";
// Module-level wrapper around order_status.
Ref convert_orderstatus_cqg2quillon(State& st, qn::Obj status) { return order_status(st, status); }

// ---- construction, logon and connection ----------------------------------------------

constexpr char init_doc[] = "__init__($self, /)\n--\n\n";
// Sets up the instance attributes that the requests and the event handlers share. It must run
// before any request or handler uses them.
Ref FuturesAPI_init(State& st, PyObject* self) {
  // One threading.Event for each request that waits for a handler: connection up, connection down,
  // accounts reloaded, order added, instrument resolved, ticks resolved and bars resolved.
  PyObject* const events[] = {st.str_eventGatewayIsUp, st.str_eventGatewayIsDown, st.str_eventAccountIsReady,
                              st.str_eventOrderPlaced, st.str_eventQuoteDone,     st.str_eventOrderbookDone,
                              st.str_eventBarDone};
  for (PyObject* name : events) qn::setattr(self, name, qn::call(st.Event));
  // Maps each security to the list of Bar objects that OnTimedBarsResolved builds and
  // OnTimedBarsAdded moves forward.
  qn::setattr(self, st.str_subscribe_bars_data, qn::new_dict());
  // An empty AccountBalance, until update_account_balance puts in a filled one.
  qn::setattr(self, st.str_account_balance, qn::call(st.AccountBalance));
  qn::setattr(self, st.str_positions, qn::new_list(0));
  // The GUID that OnOrderChanged leaves for the placement it acknowledges. AwaitedAck resets it
  // and take() reads it.
  qn::setattr(self, st.str_order_id, Py_None);
  // Re-entrant: a placement started from inside another on the same thread
  // then fails on its time-out instead of hanging the thread for good.
  qn::setattr(self, st.str__placement_lock, qn::call(st.RLock));
  // Guards the hand-over between a placement and the order-added event:
  // never held across a wait, so the event thread only ever waits for a
  // few attribute writes.
  qn::setattr(self, st.str__ack_lock, qn::call(st.Lock));
  // The wrapped COM order whose added event place_order is waiting for, or None when no placement
  // is waiting.
  qn::setattr(self, st.str__awaited_order, Py_None);
  return qn::none();
}

constexpr char Init_doc[] =
    "Init($self, /, gateway)\n--\n\n"
    "Binds the client to its owning gateway and that gateway's CQG environment.";
// Must be called before any method that uses root() or gateway(). It copies the gateway's
// environment and keeps the gateway itself.
Ref FuturesAPI_Init(State& st, PyObject* self, qn::Obj gw) {
  qn::setattr(self, st.str_celEnvironment, qn::getattr(gw, st.str_celEnvironment));
  qn::setattr(self, st.str_gateway, gw);
  return qn::none();
}

constexpr char Logon_doc[] =
    "Logon($self, /, user_name, password)\n--\n\n"
    "Logs on the CQG gateway and waits for the connection to come up.";
// Logs on through the root object, then waits up to TIMEOUT for OnGWConnectionStatusChanged to set
// eventGatewayIsUp. A time-out is only passed to AssertMessage.
Ref FuturesAPI_Logon(State& st, PyObject* self, qn::Str user_name, qn::Str password) {
  trace(st, qn::str("Connecting to GW"));
  qn::call_method(root(st, self), st.str_GWLogon, user_name, password);
  trace(st, qn::str("Waiting for GW connection..."));
  assert_message(st, wait_event(st, self, st.str_eventGatewayIsUp), qn::str("GW connection timeout!"));
  return qn::none();
}

constexpr char Logoff_doc[] =
    "Logoff($self, /)\n--\n\n"
    "Logs off the CQG gateway and waits for the connection to go down.";
Ref FuturesAPI_Logoff(State& st, PyObject* self) {
  trace(st, qn::str("Logoff from GW"));
  // Without a selected account there is nothing to look up, but logging
  // off must still work.
  Ref id = qn::getattr_opt(self, st.str_GWAccountID);
  Ref account = qn::none();
  if (id && id.get() != Py_None) {
    PyObject* argv[] = {self, id.get()};
    // Calls self.get_account_from_gwaccountid(GWAccountID=id) through the instance. argv holds the
    // instance followed by the one keyword value named in kw_account_id.
    account = qn::call_method_kw(st.str_get_account_from_gwaccountid, argv, 1, st.kw_account_id);
  }
  // The down event is cleared before GWLogoff, so that a set left over from an earlier
  // disconnection cannot satisfy this wait.
  event_call(st, self, st.str_eventGatewayIsDown, st.str_clear);
  qn::call_method(root(st, self), st.str_GWLogoff);
  assert_message(st, wait_event(st, self, st.str_eventGatewayIsDown), qn::str("GW disconnection timeout!"));
  // The account's name is read after the logoff; with no account found, the trace shows None.
  Ref name = account.get() == Py_None ? qn::none() : qn::getattr(account, st.str_GWAccountName);
  trace(st, fmt("Successfully logoff account %S", name.get()));
  return qn::none();
}

constexpr char get_account_doc[] =
    "get_account_from_gwaccountid($self, /, GWAccountID)\n--\n\n"
    "The COM account with that gateway account number, or None; traces every account it scans.";
// Walks root.Accounts, tracing every account it passes, and returns the first account whose
// GWAccountID is equal to the argument.
Ref FuturesAPI_get_account_from_gwaccountid(State& st, PyObject* self, qn::Int GWAccountID) {
  Ref accounts = dispatch(st, qn::getattr(root(st, self), st.str_Accounts));
  Ref it = Ref::check(PyObject_GetIter(accounts.get()));
  while (Ref account = Ref::steal(PyIter_Next(it.get()))) {
    Ref id = qn::getattr(account, st.str_GWAccountID);
    Ref name = qn::getattr(account, st.str_GWAccountName);
    trace(st, fmt("GW Account id: %S name: %S", id.get(), name.get()));
    // Python == between the COM value and the given int.
    if (qn::equal(id, GWAccountID.get())) {
      // The id and name are read again for the "[Found]" trace rather than reusing the values read
      // above.
      Ref id2 = qn::getattr(account, st.str_GWAccountID);
      Ref name2 = qn::getattr(account, st.str_GWAccountName);
      trace(st, fmt("[Found] GW Account id: %S name: %S", id2.get(), name2.get()));
      return account;
    }
  }
  // Tells an iterator failure apart from running out of accounts; in the latter case the result is
  // None.
  if (PyErr_Occurred()) qn::throw_error();
  return qn::none();
}

constexpr char OnGWConnectionStatusChanged_doc[] = "OnGWConnectionStatusChanged($self, /, connectionStatus)\n--\n\n";
// The two tests are independent. A status that is neither constant changes no event.
Ref FuturesAPI_OnGWConnectionStatusChanged(State& st, PyObject* self, qn::Obj connectionStatus) {
  if (is_constant(st, connectionStatus, st.str_csConnectionUp)) {
    trace(st, qn::str("GW connection is UP!"));
    event_call(st, self, st.str_eventGatewayIsUp, st.str_set);
  }
  if (is_constant(st, connectionStatus, st.str_csConnectionDown)) {
    trace(st, qn::str("GW connection is DOWN!"));
    // Otherwise a later Logon would pass its wait without a connection.
    event_call(st, self, st.str_eventGatewayIsUp, st.str_clear);
    event_call(st, self, st.str_eventGatewayIsDown, st.str_set);
  }
  return qn::none();
}

constexpr char OnDataConnectionStatusChanged_doc[] = "OnDataConnectionStatusChanged($self, /, newStatus)\n--\n\n";
// Only prints the new status; no event or state is changed.
Ref FuturesAPI_OnDataConnectionStatusChanged(State&, PyObject*, qn::Obj newStatus) {
  qn::print_line(fmt("DataConnectionStatus=%S", to_str(newStatus).get()));
  return qn::none();
}

constexpr char OnDataError_doc[] = "OnDataError($self, /, cqgError, errorDescription)\n--\n\n";
// The error description argument is not read; the text comes from the wrapped error's Code and
// Description. A None error does nothing.
Ref FuturesAPI_OnDataError(State& st, PyObject*, qn::Obj cqgError, qn::Obj) {
  if (cqgError.get() == Py_None) return qn::none();
  Ref error = dispatch(st, cqgError);
  Ref code = qn::getattr(error, st.str_Code), desc = qn::getattr(error, st.str_Description);
  trace(st, fmt("OnDataError: Code: %S Description: %S", code.get(), desc.get()));
  return qn::none();
}

// ---- instruments, quotes and order books -----------------------------------------------

constexpr char get_instrument_doc[] =
    "get_instrument_from_cqg_symbol($self, /, cqg_symbol)\n--\n\n"
    "The subscribed instrument named by the symbol (an exact name first, else the first containing it), or None.";
// Matches the symbol against each instrument's FullName, following find_by_symbol's rule that an
// exact match wins.
Ref FuturesAPI_get_instrument_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol) {
  return find_by_symbol(st, qn::getattr(root(st, self), st.str_Instruments), cqg_symbol,
                        [&](Handle inst) { return qn::getattr(inst, st.str_FullName); });
}

// Reads Request.Symbol without catching errors, unlike request_symbol_text, so a failure here is
// raised to the caller.
Ref request_symbol(State& st, Handle collection) {
  return qn::getattr(qn::getattr(collection, st.str_Request), st.str_Symbol);
}

constexpr char get_ticks_doc[] =
    "get_ticks_from_cqg_symbol($self, /, cqg_symbol)\n--\n\n"
    "The tick subscription of the symbol (an exact name first, else the first containing it), or None.";
// Matches the symbol against each tick subscription's request symbol.
Ref FuturesAPI_get_ticks_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol) {
  return find_by_symbol(st, qn::getattr(root(st, self), st.str_AllTicks), cqg_symbol,
                        [&](Handle t) { return request_symbol(st, t); });
}

/// The trace after a resolve wait; a time-out is reported first.
void after_resolve_wait(State& st, bool resolved, Handle symbol, const char* what, const char* done) {
  // A time-out adds one trace line before the usual "done" line. Neither case raises.
  if (!resolved) trace(st, fmt("%s for %U did not resolve in time.", what, symbol.get()));
  trace(st, qn::str(done));
}

constexpr char subscribe_quote_doc[] =
    "subscribe_quote($self, /, cqg_symbol)\n--\n\n"
    "Requests the instrument and waits for it to resolve.";
// The event is cleared before NewInstrument so that only OnInstrumentResolved, reached after this
// request, can end the wait. If the wait times out, the method returns normally after the trace.
Ref FuturesAPI_subscribe_quote(State& st, PyObject* self, qn::Str cqg_symbol) {
  event_call(st, self, st.str_eventQuoteDone, st.str_clear);
  qn::call_method(root(st, self), st.str_NewInstrument, cqg_symbol);
  trace(st, fmt("Waiting for eventQuoteDone in subscribe_quote(%U)...", cqg_symbol.get()));
  bool ok = wait_event(st, self, st.str_eventQuoteDone);
  after_resolve_wait(st, ok, cqg_symbol, "Instrument", "eventQuoteDone is done.");
  return qn::none();
}

constexpr char unsubscribe_quote_doc[] =
    "unsubscribe_quote($self, /, cqg_symbol)\n--\n\n"
    "Removes the instrument subscription, if there is one.";
Ref FuturesAPI_unsubscribe_quote(State& st, PyObject* self, qn::Str cqg_symbol) {
  // The lookup goes through the instance, so an override of get_instrument_from_cqg_symbol is
  // used. When no instrument matches, nothing is removed and the event is left as it is.
  Ref inst = qn::call_method(self, st.str_get_instrument_from_cqg_symbol, cqg_symbol);
  if (inst.get() == Py_None) return qn::none();
  qn::call_method(root(st, self), st.str_RemoveInstrument, inst);
  event_call(st, self, st.str_eventQuoteDone, st.str_clear);
  trace(st, fmt("Successfully unsubscribe quote for %U", cqg_symbol.get()));
  return qn::none();
}

constexpr char OnInstrumentResolved_doc[] = "OnInstrumentResolved($self, /, symbol, cqgInstrument, cqgError)\n--\n\n";
// Both outcomes set eventQuoteDone, so a failed resolution ends subscribe_quote's wait at once
// instead of letting it run to the time-out.
Ref FuturesAPI_OnInstrumentResolved(State& st, PyObject* self, qn::Obj symbol, qn::Obj cqgInstrument,
                                    qn::Obj cqgError) {
  if (cqgError.get() != Py_None) {
    Ref symbol_text = qn::str_or(symbol, "?");
    Ref reason = error_text(st, cqgError);
    trace(st, fmt("Instrument %S could not be resolved: %S", symbol_text.get(), reason.get()));
    set_if_not_set(st, self, st.str_eventQuoteDone);
    return qn::none();
  }
  Ref inst = dispatch(st, cqgInstrument);
  // A resolved instrument is switched to the dsQuotesAndBBA data level before the waiter is
  // released.
  qn::setattr(inst, st.str_DataSubscriptionLevel, constant(st, st.str_dsQuotesAndBBA));
  set_if_not_set(st, self, st.str_eventQuoteDone);
  return qn::none();
}

/// The record stored for `security` in a gateway mapping, or a new one.
Ref stored_record(State& st, Handle store, Handle security, PyObject* record_type) {
  // The store must already have a key for the security, because a missing key raises KeyError.
  // Only a None value makes a fresh record, with keywords security, exchange and datetime set to
  // now().
  Ref rec = getitem(store, security);
  if (rec.get() != Py_None) return rec;
  Ref exchange = qn::getattr(security, st.str_exchange);
  Ref when = now(st);
  PyObject* argv[] = {security.get(), exchange.get(), when.get()};
  return qn::call_kw(record_type, argv, 0, st.kw_new_record);
}

// Compares with Python !=, so 0, 0.0 and Decimal zero all count as zero.
bool nonzero(Handle v) {
  Ref zero = Ref::check(PyLong_FromLong(0));
  return qn::compare(v, zero, Py_NE);
}

constexpr char OnInstrumentChanged_doc[] =
    "OnInstrumentChanged($self, /, cqgInstrument, cqgQuotes, cqgInstrumentProperties)\n--\n\n";
// The third argument (instrument properties) is not read. Each valid quote of a known security
// updates one field of the stored Quote record, and the record is sent on to the gateway.
Ref FuturesAPI_OnInstrumentChanged(State& st, PyObject* self, qn::Obj cqgInstrument, qn::Obj cqgQuotes, qn::Obj) {
  Ref inst = dispatch(st, cqgInstrument);
  Ref quotes = dispatch(st, cqgQuotes);
  Ref gw = gateway(st, self);
  // The label of each quote type whose price lands in a Quote field, and
  // that field, in the order of the label table.
  static constexpr int field_of_label[] = {/*qtAsk*/ 2, /*qtBid*/ 1, -1, -1, /*qtDayHigh*/ 4, /*qtDayLow*/ 5,
                                           /*qtDayOpen*/ 3, -1, -1, -1, -1, -1, -1, -1, -1, /*qtTrade*/ 0,
                                           /*qtYesterdaySettlement*/ 6};
  // Keeps field_of_label the same length as the quote-type list, so that a type added to or
  // dropped from the list must be matched in the table above.
  static_assert(static_cast<Py_ssize_t>(sizeof(field_of_label) / sizeof(int)) == n_quote_types);
  // The label table is built lazily, at most once per event, and only when some quote gets as far
  // as needing it.
  Ref table;
  Ref it = Ref::check(PyObject_GetIter(quotes.get()));
  while (Ref quote = Ref::steal(PyIter_Next(it.get()))) {
    if (!qn::truthy(qn::getattr(quote, st.str_IsValid))) continue;
    // The symbol is the last dot-separated part of the instrument's FullName. It is the same for
    // every quote of this event.
    Ref symbol = last_part(st, qn::getattr(inst, st.str_FullName));
    Ref security = qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
    // Quotes for instruments the gateway does not map to a security are skipped.
    if (security.get() == Py_None) continue;
    Ref store = qn::getattr(gw, st.str_cqg_quotes);
    Ref record = stored_record(st, store, security, st.Quote);
    if (!table) table = quote_table(st);
    // A quote type without a label raises KeyError here, which ends the handling of the whole
    // event.
    Ref label = label_in(table, qn::getattr(quote, st.str_Type));
    // Finds the first label slot that is equal to the quote's label and has a field. For example,
    // qtBid gives "Best bid", which is slot 1 and field 1, so dataclasses.replace(record,
    // bid_price=price, datetime=now) is called. Types with -1, such as the implied prices, leave
    // the record unchanged.
    for (Py_ssize_t i = 0; i < n_quote_types; ++i) {
      if (field_of_label[i] < 0 || !qn::equal(label, PyTuple_GET_ITEM(st.quote_labels, i))) continue;
      Ref price = qn::getattr(quote, st.str_price);
      Ref when = now(st);
      PyObject* argv[] = {record.get(), price.get(), when.get()};
      // One positional argument (the record), followed by the two keywords in
      // kw_quote_fields[field].
      record = qn::call_kw(st.replace, argv, 1, PyTuple_GET_ITEM(st.kw_quote_fields, field_of_label[i]));
      break;
    }
    // The record is written back even when no field changed, so a freshly made record enters the
    // store.
    setitem(store, security, record);
    // Forwards the record once it has a last price, or a bid and an ask that are both nonzero.
    if (nonzero(qn::getattr(record, st.str_last_price)) ||
        (nonzero(qn::getattr(record, st.str_bid_price)) && nonzero(qn::getattr(record, st.str_ask_price))))
      qn::call_method(gw, st.str_process_quote, record);
  }
  // Tells an iterator failure apart from reaching the end of the quotes.
  if (PyErr_Occurred()) qn::throw_error();
  return qn::none();
}

constexpr char subscribe_orderbook_doc[] =
    "subscribe_orderbook($self, /, cqg_symbol)\n--\n\n"
    "Opens the tick subscription that feeds the best bid and ask, and waits for it to resolve.";
// Builds a current-notify tick request for all tick kinds, with fixed session-filter and limit
// values, then waits for OnTicksResolved.
Ref FuturesAPI_subscribe_orderbook(State& st, PyObject* self, qn::Str cqg_symbol) {
  Ref cel = root(st, self);
  Ref request = dispatch(st, qn::call_method(cel, st.str_CreateTicksRequest));
  qn::setattr(request, st.str_Symbol, cqg_symbol);
  qn::setattr(request, st.str_Type, constant(st, st.str_trtCurrentNotify));
  qn::setattr(request, st.str_TickFilter, constant(st, st.str_tfAll));
  qn::setattr(request, st.str_SessionsFilter, qn::py_int(31));
  qn::setattr(request, st.str_Limit, qn::py_int(10));
  trace(st, fmt("Limit: %S", qn::getattr(request, st.str_Limit).get()));
  // The event is cleared before RequestTicks, for the same reason as in subscribe_quote.
  event_call(st, self, st.str_eventOrderbookDone, st.str_clear);
  qn::call_method(cel, st.str_RequestTicks, request);
  trace(st, fmt("Waiting for eventOrderbookDone in subscribe_orderbook(%U)...", cqg_symbol.get()));
  bool ok = wait_event(st, self, st.str_eventOrderbookDone);
  after_resolve_wait(st, ok, cqg_symbol, "Ticks", "eventOrderbookDone is done.");
  return qn::none();
}

constexpr char unsubscribe_orderbook_doc[] =
    "unsubscribe_orderbook($self, /, cqg_symbol)\n--\n\n"
    "Removes the tick subscription, if there is one.";
Ref FuturesAPI_unsubscribe_orderbook(State& st, PyObject* self, qn::Str cqg_symbol) {
  // The lookup goes through the instance. Without a subscription, nothing is removed and the event
  // is left as it is.
  Ref ticks = qn::call_method(self, st.str_get_ticks_from_cqg_symbol, cqg_symbol);
  if (ticks.get() == Py_None) return qn::none();
  qn::call_method(root(st, self), st.str_RemoveTicks, ticks);
  event_call(st, self, st.str_eventOrderbookDone, st.str_clear);
  trace(st, fmt("Successfully unsubscribe orderbook for %U", cqg_symbol.get()));
  return qn::none();
}

constexpr char OnTicksResolved_doc[] = "OnTicksResolved($self, /, cqgTicks, cqgError)\n--\n\n";
// Sets eventOrderbookDone whether or not the request failed; a failure is only traced before that.
Ref FuturesAPI_OnTicksResolved(State& st, PyObject* self, qn::Obj cqgTicks, qn::Obj cqgError) {
  if (cqgError.get() != Py_None) {
    Ref symbol_text = request_symbol_text(st, cqgTicks);
    Ref reason = error_text(st, cqgError);
    trace(st, fmt("Ticks for %S could not be resolved: %S", symbol_text.get(), reason.get()));
  }
  set_if_not_set(st, self, st.str_eventOrderbookDone);
  return qn::none();
}

constexpr char OnTicksAdded_doc[] = "OnTicksAdded($self, /, cqgTicks, addedTicksCount)\n--\n\n";
// The newly added ticks are the last addedTicksCount items. With Count 12 and 3 added, start is 9
// and items 9, 10 and 11 are read.
Ref FuturesAPI_OnTicksAdded(State& st, PyObject* self, qn::Obj cqgTicks, qn::Obj addedTicksCount) {
  Ref ticks = dispatch(st, cqgTicks);
  Ref count = qn::getattr(ticks, st.str_Count);
  Py_ssize_t start = index_of(Ref::check(PyNumber_Subtract(count.get(), addedTicksCount)));
  Py_ssize_t end = index_of(count);
  Ref gw = gateway(st, self);
  Ref table;
  for (Py_ssize_t i = start; i < end; ++i) {
    Ref tick = qn::call_method(ticks, st.str_Item, qn::py_int(i));
    // The request symbol is the same for every tick of the collection; it is used as given, not
    // cut to its last part.
    Ref symbol = request_symbol(st, ticks);
    Ref security = qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
    if (security.get() == Py_None) continue;
    Ref store = qn::getattr(gw, st.str_cqg_orderbooks);
    Ref book = stored_record(st, store, security, st.OrderBook);
    if (!table) table = tick_table(st);
    // A price type without a label raises KeyError and ends this event.
    Ref label = label_in(table, qn::getattr(tick, st.str_PriceType));
    PyObject* kw = nullptr;
    // Ask ticks update ask_volume_1 and ask_price_1, and bid ticks update the bid side. Trade and
    // settlement ticks leave the book unchanged, though it is still stored.
    if (qn::equal(label, PyTuple_GET_ITEM(st.tick_labels, 0))) kw = st.kw_book_ask;
    else if (qn::equal(label, PyTuple_GET_ITEM(st.tick_labels, 1))) kw = st.kw_book_bid;
    if (kw) {
      Ref volume = qn::getattr(tick, st.str_Volume);
      Ref price = qn::getattr(tick, st.str_Price);
      Ref when = now(st);
      PyObject* argv[] = {book.get(), volume.get(), price.get(), when.get()};
      // The values in argv follow the keyword order in kw_book_ask and kw_book_bid: volume, price,
      // datetime.
      book = qn::call_kw(st.replace, argv, 1, kw);
    }
    setitem(store, security, book);
    // The book is forwarded only once both sides have a nonzero price and a nonzero volume.
    if (nonzero(qn::getattr(book, st.str_bid_price_1)) && nonzero(qn::getattr(book, st.str_ask_price_1)) &&
        nonzero(qn::getattr(book, st.str_bid_volume_1)) && nonzero(qn::getattr(book, st.str_ask_volume_1)))
      qn::call_method(gw, st.str_process_orderbook, book);
  }
  return qn::none();
}

constexpr char OnTicksRemoved_doc[] = "OnTicksRemoved($self, /, cqgTicks, removedTickIndex)\n--\n\n";
// Removed ticks are ignored; the stored book keeps its last values.
Ref FuturesAPI_OnTicksRemoved(State&, PyObject*, qn::Obj, qn::Obj) { return qn::none(); }

// ---- timed bars -------------------------------------------------------------------

constexpr char get_timedbars_doc[] =
    "get_timedbars_from_cqg_symbol($self, /, cqg_symbol)\n--\n\n"
    "The timed-bars subscription of the symbol (an exact name first, else the first containing it), or None.";
Ref FuturesAPI_get_timedbars_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol) {
  // Matches the symbol against each timed-bars subscription's request symbol.
  return find_by_symbol(st, qn::getattr(root(st, self), st.str_AllTimedBars), cqg_symbol,
                        [&](Handle t) { return request_symbol(st, t); });
}

constexpr char subscribe_bar_doc[] =
    "subscribe_bar($self, /, cqg_symbol, lookback_period, freq='1Min')\n--\n\n"
    "Requests timed bars ('1Day' or '1Min') reaching lookback_period bars back and waits for them to resolve.";
// freq is checked before any request is made. "1Day" selects a daily historical period, "1Min" an
// intraday one-minute period, and anything else raises ValueError naming the allowed pair.
Ref FuturesAPI_subscribe_bar(State& st, PyObject* self, qn::Str cqg_symbol, qn::Int lookback_period, qn::Str freq) {
  bool daily = qn::equal(freq, st.freq_day);
  if (!daily && !qn::equal(freq, st.freq_min))
    value_error(fmt("Parameter freq=%U is Not supported. Only %S are allowed.", freq.get(),
                                        to_str(st.freq_allowed).get()));
  trace(st, fmt("Create %U timed bars request for %U", freq.get(), cqg_symbol.get()));
  Ref cel = root(st, self);
  Ref request = dispatch(st, qn::call_method(cel, st.str_CreateTimedBarsRequest));
  qn::setattr(request, st.str_Symbol, cqg_symbol);
  // The range runs from 0 to -(lookback_period + 1); for example, a lookback_period of 100 gives a
  // RangeEnd of -101.
  qn::setattr(request, st.str_RangeStart, qn::py_int(0));
  Ref back = Ref::check(PyNumber_Negative(lookback_period));
  Ref one = qn::py_int(1);
  qn::setattr(request, st.str_RangeEnd, Ref::check(PyNumber_Subtract(back.get(), one.get())));
  if (daily) qn::setattr(request, st.str_HistoricalPeriod, constant(st, st.str_hpDaily));
  else qn::setattr(request, st.str_IntradayPeriod, constant(st, st.str_pfds1Min));
  qn::setattr(request, st.str_DailyBarClose, constant(st, st.str_dbcLastQuoteOrSettlement));
  qn::setattr(request, st.str_UpdatesEnabled, Py_True);
  // Asks for both the contract and the commodity volume outputs in the bars.
  qn::call_method(request, st.str_IncludeOutput, constant(st, st.str_tbrContractVolume), Py_True);
  qn::call_method(request, st.str_IncludeOutput, constant(st, st.str_tbrCommodityVolume), Py_True);
  // Unlike the tick request, the session filter here is the text "all".
  qn::setattr(request, st.str_SessionsFilter, st.text_all);
  // Cleared before RequestTimedBars, so that only OnTimedBarsResolved for this request or a later
  // one ends the wait.
  event_call(st, self, st.str_eventBarDone, st.str_clear);
  qn::call_method(cel, st.str_RequestTimedBars, request);
  trace(st, fmt("Waiting for eventBarDone in subscribe_bar(%U)...", cqg_symbol.get()));
  bool ok = wait_event(st, self, st.str_eventBarDone);
  after_resolve_wait(st, ok, cqg_symbol, "Timed bars", "eventBarDone is done.");
  return qn::none();
}

constexpr char unsubscribe_bar_doc[] =
    "unsubscribe_bar($self, /, cqg_symbol)\n--\n\n"
    "Removes the timed-bars subscription and its stored window, if there is one.";
// Registered with the framework's safe_call. With no subscription, nothing is removed and the
// stored window is kept.
Ref FuturesAPI_unsubscribe_bar(State& st, PyObject* self, qn::Str cqg_symbol) {
  Ref bars = qn::call_method(self, st.str_get_timedbars_from_cqg_symbol, cqg_symbol);
  if (bars.get() == Py_None) return qn::none();
  qn::call_method(root(st, self), st.str_RemoveTimedBars, bars);
  // The security is looked up with the full symbol given, not its last part.
  Ref security = qn::call_method(gateway(st, self), st.str_get_quillon_security_from_cqg_symbol, cqg_symbol);
  event_call(st, self, st.str_eventBarDone, st.str_clear);
  // pop with a None default, so a security that has no stored window raises no KeyError.
  qn::call_method(qn::getattr(self, st.str_subscribe_bars_data), st.str_pop, security, Py_None);
  trace(st, fmt("Successfully unsubscribe timedbar for %U", cqg_symbol.get()));
  return qn::none();
}

// Builds a Bar from one COM bar, using ActualVolume as its volume and a naive datetime from its
// Timestamp.
Ref make_bar(State& st, Handle item, Handle security) {
  Ref when = naive_datetime(st, qn::getattr(item, st.str_Timestamp));
  Ref o = qn::getattr(item, st.str_Open), h = qn::getattr(item, st.str_High), l = qn::getattr(item, st.str_Low);
  Ref c = qn::getattr(item, st.str_Close), v = qn::getattr(item, st.str_ActualVolume);
  PyObject* argv[] = {when.get(), security.get(), o.get(), h.get(), l.get(), c.get(), v.get()};
  return qn::call_kw(st.Bar, argv, 0, st.kw_bar);
}

// The framework's security for the request symbol of a bar collection, or whatever the gateway
// returns for an unknown one.
Ref bar_security(State& st, Handle self, Handle bars) {
  Ref gw = gateway(st, self);
  Ref symbol = request_symbol(st, bars);
  return qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
}

constexpr char OnTimedBarsResolved_doc[] = "OnTimedBarsResolved($self, /, cqgTimedBars, cqgError)\n--\n\n";
// Builds the stored window once, on the first resolution with items. Every path out of this
// handler sets eventBarDone, so subscribe_bar's wait always ends without a time-out once this
// runs.
Ref FuturesAPI_OnTimedBarsResolved(State& st, PyObject* self, qn::Obj cqgTimedBars, qn::Obj cqgError) {
  if (cqgError.get() != Py_None) {
    Ref symbol_text = request_symbol_text(st, cqgTimedBars);
    Ref reason = error_text(st, cqgError);
    trace(st, fmt("Timed bars for %S could not be resolved: %S", symbol_text.get(), reason.get()));
    set_if_not_set(st, self, st.str_eventBarDone);
    return qn::none();
  }
  Ref bars = dispatch(st, cqgTimedBars);
  Py_ssize_t count = index_of(qn::getattr(bars, st.str_Count));
  // An empty result stores nothing, so a later resolution can still build the window.
  if (count == 0) {
    set_if_not_set(st, self, st.str_eventBarDone);
    return qn::none();
  }
  Ref security = bar_security(st, self, bars);
  Ref data = qn::getattr(self, st.str_subscribe_bars_data);
  Ref stored = qn::call_method(data, st.str_get, security);
  // A window that already has bars is kept as it is and not rebuilt.
  if (stored.get() != Py_None && qn::truthy(stored)) {
    set_if_not_set(st, self, st.str_eventBarDone);
    return qn::none();
  }
  // The empty list is stored before it is filled, so if make_bar fails partway the bars built so
  // far stay stored.
  Ref window = qn::new_list(0);
  setitem(data, security, window);
  // Items 0 to count-2 are used, so the newest item is left out. OnTimedBarsAdded keeps the same
  // rule by reading item count-2. With count 1, the stored window is empty.
  for (Py_ssize_t i = 0; i + 1 < count; ++i)
    qn::list_append(window, make_bar(st, qn::call_method(bars, st.str_Item, qn::py_int(i)), security));
  set_if_not_set(st, self, st.str_eventBarDone);
  return qn::none();
}

// Reads builtins.__debug__, which is False under python -O. It is treated as true when it cannot
// be found, so the check below behaves like an assert statement.
bool debug_enabled() {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* flag = builtins ? PyDict_GetItemString(builtins, "__debug__") : nullptr;
  return !flag || flag == Py_True;
}

constexpr char OnTimedBarsAdded_doc[] = "OnTimedBarsAdded($self, /, cqgTimedBars)\n--\n\n";
// Moves the window forward by one bar when the second-newest item is newer than the window's last
// bar. Fewer than two items do nothing.
Ref FuturesAPI_OnTimedBarsAdded(State& st, PyObject* self, qn::Obj cqgTimedBars) {
  Ref bars = dispatch(st, cqgTimedBars);
  Py_ssize_t count = index_of(qn::getattr(bars, st.str_Count));
  if (count < 2) return qn::none();
  Ref security = bar_security(st, self, bars);
  Ref data = qn::getattr(self, st.str_subscribe_bars_data);
  // getitem raises KeyError for a security that never had a window, before the debug check can
  // apply.
  if (debug_enabled() && getitem(data, security).get() == Py_None)
    qn::raise(PyExc_AssertionError, "We should have initiated data in OnTimedBarsResolved first!");
  // Index count-2 skips the newest item, as the resolved window does.
  Ref bar = make_bar(st, qn::call_method(bars, st.str_Item, qn::py_int(count - 2)), security);
  Ref window = getitem(data, security);
  // Item -1 of an empty window raises IndexError.
  Ref last = Ref::check(PySequence_GetItem(window.get(), -1));
  Ref bar_time = qn::getattr(bar, st.str_datetime);
  // Only a strictly newer bar changes the window. For example, with a window ending at 09:30 and a
  // bar at 09:31, pop(0) drops the oldest bar and the new one is appended, so the length stays the
  // same.
  if (qn::compare(bar_time, qn::getattr(last, st.str_datetime), Py_GT)) {
    qn::print_line(fmt("[2] OnTimedBarsAdded: %S", to_str(bar).get()));
    qn::call_method(window, st.str_pop, qn::py_int(0));
    qn::call_method(window, st.str_append, bar);
  }
  return qn::none();
}

constexpr char OnTimedBarsUpdated_doc[] = "OnTimedBarsUpdated($self, /, cqgTimedBars, index)\n--\n\n";
constexpr char OnTimedBarsRemoved_doc[] = "OnTimedBarsRemoved($self, /, cqgTimedBars, index)\n--\n\n";
// Updated and removed bars share this handler, which does nothing.
Ref FuturesAPI_ignore_bar_event(State&, PyObject*, qn::Obj, qn::Obj) { return qn::none(); }

constexpr char get_subscribe_bars_data_doc[] =
    "get_subscribe_bars_data($self, /, security)\n--\n\n"
    "The stored window of bars of the security, missing values filled in place, or None.";
// Fills the invalid fields of the stored bars in place, then checks that the newest bar is
// complete. An absent or empty window gives None.
Ref FuturesAPI_get_subscribe_bars_data(State& st, PyObject* self, qn::Obj security) {
  Ref bars = qn::call_method(qn::getattr(self, st.str_subscribe_bars_data), st.str_get, security);
  if (bars.get() == Py_None || !qn::truthy(bars)) return qn::none();
  PyObject* const fields[] = {st.str_open, st.str_high, st.str_low, st.str_close, st.str_volume};
  Py_ssize_t n = PyObject_Length(bars.get());
  if (n < 0) qn::throw_error();
  // fill(i, from) copies into the missing fields of bar i those of bar
  // `from`: the previous bar going forward, the next one going backward.
  auto fill = [&](Py_ssize_t i, Py_ssize_t from) {
    Ref bar = Ref::check(PySequence_GetItem(bars.get(), i));
    Ref other = Ref::check(PySequence_GetItem(bars.get(), from));
    for (PyObject* field : fields) {
      Ref value = qn::getattr(bar, field);
      Ref neighbour = qn::getattr(other, field);
      // A field is replaced only when it is invalid and the neighbour's field is valid. Otherwise
      // the bar keeps its own value.
      if (qn::compare(value, st.invalid_value, Py_EQ) && qn::compare(neighbour, st.invalid_value, Py_NE))
        value = std::move(neighbour);
      qn::setattr(bar, field, value);
    }
    // Writes the same bar object back into its slot; its fields were already changed by setattr.
    if (PySequence_SetItem(bars.get(), i, bar.get()) < 0) qn::throw_error();
  };
  // The forward pass carries a valid value along a run of gaps. For example, with closes [5, X,
  // X], where X is INVALID_VALUE, both X become 5.
  for (Py_ssize_t i = 1; i < n; ++i) fill(i, i - 1);
  // The backward pass fills leading gaps from the next bar. For example, [X, 7] becomes [7, 7]. A
  // field stays invalid only when it is invalid in every bar.
  for (Py_ssize_t i = n - 2; i >= 0; --i) fill(i, i + 1);
  Ref latest = Ref::check(PySequence_GetItem(bars.get(), -1));
  // After both passes, this raises ValueError only for a field that had no valid value anywhere in
  // the window.
  for (PyObject* field : fields)
    if (qn::compare(qn::getattr(latest, field), st.invalid_value, Py_EQ))
      value_error(fmt("The latest bar is INVALID: %S.", to_str(latest).get()));
  return bars;
}

constexpr char dumpBar_doc[] =
    "dumpBar($self, /, bar, index)\n--\n\n"
    "Traces one CQG timed bar, for diagnosis.";
// Traces nine fields of one COM bar, with index turned into str.
Ref FuturesAPI_dumpBar(State& st, PyObject*, qn::Obj bar, qn::Obj index) {
  PyObject* const names[] = {st.str_Timestamp, st.str_Open, st.str_High, st.str_Low, st.str_Close,
                             st.str_ActualVolumeFractional, st.str_CommodityVolumeFractional,
                             st.str_ContractVolumeFractional, st.str_TickVolume};
  Ref v[9];
  for (int i = 0; i < 9; ++i) v[i] = qn::getattr(bar, names[i]);
  trace(st, fmt("Bar index: %S Timestamp %S Open %S High %S Low %S Close %S ActualVolumeFractional %S "
                "CommodityVolumeFractional %S ContractVolumeFractional %S TickVolume %S",
                to_str(index).get(), v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get(), v[5].get(),
                v[6].get(), v[7].get(), v[8].get()));
  return qn::none();
}

// ---- orders ----------------------------------------------------------------------

/// The order-added event of `com_order` is awaited while this lives.
/// Arming clears the event and any identifier left by an acknowledgement
/// that came after an earlier placement gave up; the marker is cleared on
/// every way out, so such a late acknowledgement never matches a later
/// placement. All of it happens under the client's acknowledgement lock,
/// as OnOrderChanged's decision does.
class AwaitedAck {
 public:
  // Arms the wait under the acknowledgement lock. The event is cleared, order_id is reset and the
  // order is recorded, so OnOrderChanged sees either the state from before arming or all of it.
  AwaitedAck(State& st, Handle self, Handle com_order) : st_(st), self_(self) {
    LockHeld held(st, qn::getattr(self, st.str__ack_lock));
    event_call(st, self, st.str_eventOrderPlaced, st.str_clear);
    qn::setattr(self, st.str_order_id, Py_None);
    qn::setattr(self, st.str__awaited_order, com_order);
    armed_ = true;
  }
  AwaitedAck(const AwaitedAck&) = delete;
  AwaitedAck& operator=(const AwaitedAck&) = delete;

  /// Ends the wait: the identifier the acknowledgement left (None without
  /// one), which is reset.
  Ref take() {
    // Under the same lock, take() disarms and reads and resets order_id. An acknowledgement that
    // arrives after this no longer matches, because the awaited order is already None.
    LockHeld held(st_, qn::getattr(self_, st_.str__ack_lock));
    qn::setattr(self_, st_.str__awaited_order, Py_None);
    armed_ = false;
    Ref order_id = qn::getattr(self_, st_.str_order_id);
    qn::setattr(self_, st_.str_order_id, Py_None);
    return order_id;
  }

  // Runs only when take() was not reached, for example after Place or the wait raised. The awaited
  // order is cleared through cleanup, so a failure there does not escape the destructor.
  ~AwaitedAck() {
    if (!armed_ || !qn::may_call_python()) return;
    qn::cleanup([&] {
      LockHeld held(st_, qn::getattr(self_, st_.str__ack_lock));
      qn::setattr(self_, st_.str__awaited_order, Py_None);
    });
  }

 private:
  State& st_;
  // A borrowed handle; no reference is taken.
  Handle self_;  // the instance outlives the call that owns this
  bool armed_ = false;
};

constexpr char place_order_doc[] =
    "place_order($self, /, order)\n--\n\n"
    "Places the order with the CQG server and returns its GUID once the server has added it.";
// Checks the order and works out its COM type, side and account before taking the placement lock.
// It then creates and places the COM order and waits for OnOrderChanged to report it added. The
// result is the GUID of that order.
Ref FuturesAPI_place_order(State& st, PyObject* self, qn::Obj order) {
  Ref gw = gateway(st, self);
  Ref symbol = qn::call_method(gw, st.str_get_cqg_symbol_from_quillon_security, qn::getattr(order, st.str_security));
  Ref instrument = qn::call_method(self, st.str_get_instrument_from_cqg_symbol, symbol);
  // The instrument must already be subscribed: the lookup goes through the instance, and None
  // raises ValueError.
  if (instrument.get() == Py_None)
    value_error(fmt("cqg_symbol %S has not been subscribed.", to_str(symbol).get()));
  Ref order_type = qn::getattr(order, st.str_order_type);
  Ref cqg_type;
  // Number of prices passed to CreateOrder: 0 for market orders, 1 (price) for limit orders, and 2
  // (price, stop_price) for stop orders.
  int n_prices = 0;
  if (qn::equal(order_type, st.ot_limit)) {
    cqg_type = constant(st, st.str_otLimit);
    n_prices = 1;
  } else if (qn::equal(order_type, st.ot_market)) {
    cqg_type = constant(st, st.str_otMarket);
  } else if (qn::equal(order_type, st.ot_stop)) {
    cqg_type = constant(st, st.str_otStop);
    n_prices = 2;
  } else {
    value_error(fmt("Unsupported order type %S", to_str(order_type).get()));
  }
  Ref direction = qn::getattr(order, st.str_direction);
  Ref side;
  if (qn::equal(direction, st.long_)) side = constant(st, st.str_osdBuy);
  else if (qn::equal(direction, st.short_)) side = constant(st, st.str_osdSell);
  else value_error(fmt("Unsupported order side %S", to_str(direction).get()));

  // The argument array for a vectorcall: the instance, then the one keyword value. release() hands
  // the reference to argv and Ref::steal takes it back, so it is dropped when the function exits.
  PyObject* argv[] = {self, qn::getattr(self, st.str_GWAccountID).release()};
  Ref id = Ref::steal(argv[1]);
  Ref account = qn::call_method_kw(st.str_get_account_from_gwaccountid, argv, 1, st.kw_account_id);

  // One placement at a time per client: the acknowledgement is recognised
  // by its order, and only one order can be awaited.
  LockHeld serial(st, qn::getattr(self, st.str__placement_lock));
  // From here until the function returns, the placement lock is held, including while the errors
  // below are raised.
  Ref cel = root(st, self);
  Ref quantity = qn::getattr(order, st.str_quantity);
  Ref created;
  if (n_prices == 0) {
    created = qn::call_method(cel, st.str_CreateOrder, cqg_type, instrument, account, quantity, side);
  } else {
    Ref price = qn::getattr(order, st.str_price);
    if (n_prices == 1) {
      created = qn::call_method(cel, st.str_CreateOrder, cqg_type, instrument, account, quantity, side, price);
    } else {
      Ref stop = qn::getattr(order, st.str_stop_price);
      created = qn::call_method(cel, st.str_CreateOrder, cqg_type, instrument, account, quantity, side, price, stop);
    }
  }
  Ref com_order = dispatch(st, created);
  // Manual is set to 0 on every order before it is placed.
  qn::setattr(com_order, st.str_Manual, qn::py_int(0));
  Ref order_id;
  bool placed;
  {
    // take() is called inside this scope, so the wait is disarmed before the acknowledgement lock
    // is free for other placements. If Place or the wait raises, the destructor disarms it
    // instead.
    AwaitedAck awaited(st, self, com_order);
    qn::call_method(com_order, st.str_Place);
    placed = wait_event(st, self, st.str_eventOrderPlaced);
    order_id = awaited.take();
  }
  // A time-out is passed to AssertMessage. A placement that timed out also has no order_id, so the
  // ValueError below follows whenever AssertMessage returns.
  assert_message(st, placed, fmt("Order placing timeout!\n%S ", to_str(order).get()));
  if (order_id.get() == Py_None)
    value_error(fmt("Order id can not be obtained!\n%S", to_str(order).get()));
  // The identifier left by the handler must be a str to be returned as the order id.
  qn::expect_str_result(order_id.get());
  return order_id;
}

constexpr char cancel_order_doc[] =
    "cancel_order($self, /, orderid)\n--\n\n"
    "Asks the server to cancel the order with that GUID; the outcome arrives as an order event.";
// Looks the order up by GUID and asks for cancellation without waiting. The result arrives later
// through OnOrderChanged as a changed or removed event.
Ref FuturesAPI_cancel_order(State& st, PyObject* self, qn::Str orderid) {
  Ref order = qn::call_method(qn::getattr(root(st, self), st.str_Orders), st.str_ItemByGuid, orderid);
  qn::call_method(order, st.str_Cancel);
  return qn::none();
}

// properties(constant).Value: the order's property collection is called with the constant to get
// one property.
Ref property_value(State& st, Handle properties, PyObject* name) {
  return qn::getattr(qn::call(properties, constant(st, name)), st.str_Value);
}

constexpr char OnOrderChanged_doc[] =
    "OnOrderChanged($self, /, changeType, cqgOrder, oldProperties, cqgFill, cqgError)\n--\n\n";
// A reported error ends the handling, and any fill that came with it is not processed. All the
// order's properties are read first, and order_status raises ValueError for a status it does not
// handle before anything is passed on.
Ref FuturesAPI_OnOrderChanged(State& st, PyObject* self, qn::Obj changeType, qn::Obj cqgOrder, qn::Obj,
                              qn::Obj cqgFill, qn::Obj cqgError) {
  if (cqgError.get() != Py_None) return qn::none();
  Ref order = dispatch(st, cqgOrder);
  Ref props = dispatch(st, qn::getattr(order, st.str_Properties));
  Ref status_prop = qn::call(props, constant(st, st.str_opGWStatus));
  Ref guid_prop = qn::call(props, constant(st, st.str_opGUID));
  Ref updated = naive_datetime(st, property_value(st, props, st.str_opEventServerTimestamp));
  Ref avg_price = property_value(st, props, st.str_opAverageFillPrice);
  Ref filled = property_value(st, props, st.str_opFilledQuantity);
  Ref status = order_status(st, qn::getattr(status_prop, st.str_Value));
  Ref order_id = qn::getattr(guid_prop, st.str_Value);
  if (is_constant(st, changeType, st.str_ctAdded)) {
    // Decided and handed over under the lock place_order arms and disarms
    // its wait with, so an order is never matched against a placement
    // that has already given up.
    LockHeld held(st, qn::getattr(self, st.str__ack_lock));
    Ref awaited = qn::getattr(self, st.str__awaited_order);
    // The order is ours when it equals the one being awaited. When nothing is awaited, it is ours
    // only if eventOrderPlaced is not set yet. Any other added order is printed and otherwise
    // ignored.
    bool ours = awaited.get() != Py_None
                    ? qn::equal(order, awaited)
                    : !qn::truthy(qn::call_method(qn::getattr(self, st.str_eventOrderPlaced), st.str_is_set));
    if (!ours) {
      qn::print_line(fmt("orderid %S is not placed by algo", to_str(order_id).get()));
      return qn::none();
    }
    // Both the identifier and the set event are written under the acknowledgement lock, before
    // take() can read them.
    qn::setattr(self, st.str_order_id, order_id);
    event_call(st, self, st.str_eventOrderPlaced, st.str_set);
  } else if (is_constant(st, changeType, st.str_ctChanged) || is_constant(st, changeType, st.str_ctRemoved)) {
    // Changed and removed orders are passed to the gateway as one dict with the id, event time,
    // average price, filled quantity and mapped status.
    Ref update = qn::dict_of({{st.str_order_id, order_id},
                              {st.str_updated_time, updated},
                              {st.str_filled_avg_price, avg_price},
                              {st.str_filled_quantity, filled},
                              {st.str_status, status}});
    qn::call_method(gateway(st, self), st.str_process_order, update);
  }
  // A fill is handled after the order change in the same event. A falsy cqgFill means there is no
  // fill.
  if (!qn::truthy(cqgFill)) return qn::none();
  Ref fill = dispatch(st, cqgFill);
  // Only fills with status fsNormal become deals.
  if (!is_constant(st, qn::getattr(fill, st.str_Status), st.str_fsNormal)) return qn::none();
  Ref when = naive_datetime(st, qn::getattr(fill, st.str_Timestamp));
  Ref price = qn::getattr(fill, st.str_Price);
  Ref quantity = qn::getattr(fill, st.str_Quantity);
  Ref fill_order = qn::getattr(qn::getattr(fill, st.str_Order), st.str_GUID);
  Ref deal_id = qn::getattr(fill, st.str_Id);
  // The deal refers to its order through the fill's own order GUID, not through the GUID property
  // read above.
  Ref deal = qn::dict_of({{st.str_deal_id, deal_id},
                          {st.str_order_id, fill_order},
                          {st.str_updated_time, when},
                          {st.str_filled_avg_price, price},
                          {st.str_filled_quantity, quantity}});
  qn::call_method(gateway(st, self), st.str_process_deal, deal);
  return qn::none();
}

// ---- accounts and positions ------------------------------------------------------------

Ref lookup_account(State& st, Handle self, Handle id) {
  // Looks the account up through the instance, and raises ValueError naming the id when none
  // matches.
  Ref account = qn::call_method(self, st.str_get_account_from_gwaccountid, id);
  if (account.get() == Py_None)
    value_error(fmt("GWAccountID %S can not be found!", to_str(id).get()));
  return account;
}

constexpr char subscribe_account_doc[] =
    "subscribe_account_and_positions($self, /, GWAccountID)\n--\n\n"
    "Selects the gateway account, subscribes its updates and open positions, then refreshes balance and "
    "positions.";
// Drops the account level to none, waits two seconds, clears the ready event and raises the level
// again. It then waits for OnAccountChanged to report the accounts reloaded, and only after that
// looks the account up.
Ref FuturesAPI_subscribe_account_and_positions(State& st, PyObject* self, qn::Int GWAccountID) {
  Ref cel = root(st, self);
  qn::setattr(cel, st.str_AccountSubscriptionLevel, constant(st, st.str_aslNone));
  // time.sleep(2) blocks this thread for two seconds between the two level changes.
  qn::call_method(st.time, st.str_sleep, qn::py_int(2));
  // Cleared here so that this subscription waits for its own reload.
  event_call(st, self, st.str_eventAccountIsReady, st.str_clear);
  qn::setattr(cel, st.str_AccountSubscriptionLevel, constant(st, st.str_aslAccountUpdatesAndOrders));
  trace(st, qn::str("Waiting for accounts coming..."));
  assert_message(st, wait_event(st, self, st.str_eventAccountIsReady), qn::str("Accounts coming timeout!"));
  trace(st, fmt("Select account %S, subscribe to open positions.", GWAccountID.get()));
  // Stored only once the account is known, so a failed subscription keeps
  // the previous selection instead of an unlisted number.
  Ref account = lookup_account(st, self, GWAccountID.get());
  qn::setattr(self, st.str_GWAccountID, GWAccountID.get());
  // Turns on automatic instrument subscription and position snapshots with updates for the
  // selected account.
  qn::setattr(account, st.str_AutoSubscribeInstruments, Py_True);
  qn::setattr(account, st.str_PositionSubcriptionLevel, constant(st, st.str_pslSnapshotAndUpdates));
  // Both refreshes are called through the instance, so subclass overrides run.
  qn::call_method(self, st.str_update_account_balance);
  qn::call_method(self, st.str_update_positions);
  return qn::none();
}

constexpr char unsubscribe_account_doc[] =
    "unsubscribe_account_and_positions($self, /, GWAccountID)\n--\n\n"
    "Switches account updates off and unsubscribes the account's positions.";
Ref FuturesAPI_unsubscribe_account_and_positions(State& st, PyObject* self, qn::Int GWAccountID) {
  // An assignment evaluates its value before its target.
  Ref off = constant(st, st.str_aslNone);
  qn::setattr(root(st, self), st.str_AccountSubscriptionLevel, off);
  // The level is already off when the lookup runs, so an unknown id raises after the global change
  // has been made.
  Ref account = lookup_account(st, self, GWAccountID.get());
  qn::setattr(account, st.str_AutoSubscribeInstruments, Py_False);
  qn::setattr(account, st.str_PositionSubcriptionLevel, constant(st, st.str_pslNoPositions));
  trace(st, fmt("Unsubscribe account %S.", GWAccountID.get()));
  return qn::none();
}

// account.Summary.<name>(which), with the index passed as a Python int.
Ref summary_value(State& st, Handle account, PyObject* name, int which) {
  return qn::call_method(qn::getattr(account, st.str_Summary), name, qn::py_int(which));
}

constexpr char update_account_balance_doc[] =
    "update_account_balance($self, /)\n--\n\n"
    "Replaces account_balance with the selected account's summary; a failure is printed, not raised.";
// Holds the module-wide lock that update_positions also takes and that the module exports as
// `lock`. Any error, including an unselected account or a None account, is printed with the
// current time and never raised.
Ref FuturesAPI_update_account_balance(State& st, PyObject* self) {
  LockHeld held(st, st.lock);
  try {
    Ref account = qn::call_method(self, st.str_get_account_from_gwaccountid, qn::getattr(self, st.str_GWAccountID));
    Ref balance = qn::call(st.AccountBalance);
    // The new balance is assigned before its fields are filled, so a failure partway leaves a
    // fresh, partly filled object in account_balance.
    qn::setattr(self, st.str_account_balance, balance);
    Ref cash = summary_value(st, account, st.str_Balance, 0);
    Ref collaterals = summary_value(st, account, st.str_Collaterals, 1);
    // Available cash is Balance(0) minus Collaterals(1); Balance is read a second time for this.
    Ref available = Ref::check(PyNumber_Subtract(summary_value(st, account, st.str_Balance, 0).get(), collaterals.get()));
    Ref nlv = summary_value(st, account, st.str_NLV, 0);
    Ref margin = summary_value(st, account, st.str_MaintenanceMargin, 1);
    Ref pnl = summary_value(st, account, st.str_ProfitLoss, 0);
    Ref upl = summary_value(st, account, st.str_UPL, 0);
    qn::setattr(balance, st.str_cash, cash);
    qn::setattr(balance, st.str_cash_by_currency, Py_None);
    qn::setattr(balance, st.str_available_cash, available);
    qn::setattr(balance, st.str_max_power_short, Py_None);
    qn::setattr(balance, st.str_net_cash_power, nlv);
    qn::setattr(balance, st.str_maintenance_margin, margin);
    qn::setattr(balance, st.str_realized_pnl, pnl);
    qn::setattr(balance, st.str_unrealized_pnl, upl);
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    qn::print_line(fmt("%S: %S", to_str(now(st)).get(), to_str(exc).get()));
  }
  return qn::none();
}

constexpr char update_positions_doc[] =
    "update_positions($self, /)\n--\n\n"
    "Replaces positions with the selected account's open positions.";
// Unlike update_account_balance, this method raises its errors to the caller.
Ref FuturesAPI_update_positions(State& st, PyObject* self) {
  LockHeld held(st, st.lock);
  // Built aside and swapped in whole: readers never see a half-built list,
  // and a failed refresh leaves the previous one.
  Ref positions = qn::new_list(0);
  PyObject* argv[] = {self, qn::getattr(self, st.str_GWAccountID).release()};
  Ref id = Ref::steal(argv[1]);
  Ref account = qn::call_method_kw(st.str_get_account_from_gwaccountid, argv, 1, st.kw_account_id);
  // The count is read once; the Positions collection is read again for each item.
  Py_ssize_t count = index_of(qn::getattr(qn::getattr(account, st.str_Positions), st.str_Count));
  Ref gw = gateway(st, self);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref pos = qn::call_method(qn::getattr(account, st.str_Positions), st.str_ItemByIndex, qn::py_int(i));
    Ref quantity = qn::getattr(pos, st.str_Quantity);
    // Positions with a zero or otherwise falsy quantity are skipped, as are positions whose
    // instrument has no security.
    if (!qn::truthy(quantity)) continue;
    Ref symbol = last_part(st, qn::getattr(pos, st.str_InstrumentName));
    Ref security = qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
    if (security.get() == Py_None) continue;
    Ref side = qn::getattr(pos, st.str_Side);
    PyObject* direction;
    // A side that is neither buy nor sell raises ValueError, and the previous list stays in place.
    if (is_constant(st, side, st.str_osdBuy)) direction = st.long_;
    else if (is_constant(st, side, st.str_osdSell)) direction = st.short_;
    else value_error(fmt("Return CQG Position Side %S is invalid!", to_str(side).get()));
    Ref price = qn::getattr(pos, st.str_AveragePrice);
    // The size is the absolute quantity, read a second time. For example, -3 on the sell side
    // gives SHORT with a quantity of 3.
    Ref size = Ref::check(PyNumber_Absolute(qn::getattr(pos, st.str_Quantity).get()));
    Ref when = now(st);
    PyObject* kv[] = {security.get(), direction, price.get(), size.get(), when.get()};
    // The keywords are security, direction, holding_price, quantity and update_time, in the order
    // of kv.
    qn::list_append(positions, qn::call_kw(st.PositionData, kv, 0, st.kw_position));
  }
  qn::setattr(self, st.str_positions, positions);
  return qn::none();
}

constexpr char OnAccountChanged_doc[] = "OnAccountChanged($self, /, change, cqgAccount, cqgPosition)\n--\n\n";
// Traces added or changed positions, and sets eventAccountIsReady when the accounts have been
// reloaded, which ends subscribe_account_and_positions's wait. Any other change type is ignored.
Ref FuturesAPI_OnAccountChanged(State& st, PyObject* self, qn::Obj change, qn::Obj cqgAccount, qn::Obj cqgPosition) {
  const char* what = nullptr;
  if (is_constant(st, change, st.str_actPositionAdded)) what = "added";
  else if (is_constant(st, change, st.str_actPositionChanged)) what = "changed";
  if (what) {
    Ref account = dispatch(st, cqgAccount);
    Ref pos = dispatch(st, cqgPosition);
    Ref name = qn::getattr(account, st.str_GWAccountName), inst = qn::getattr(pos, st.str_InstrumentName);
    Ref avg = qn::getattr(pos, st.str_AveragePrice), qty = qn::getattr(pos, st.str_Quantity);
    Ref ote = qn::getattr(pos, st.str_OTE), pl = qn::getattr(pos, st.str_ProfitLoss);
    trace(st, fmt("OnAccountChanged - open position is %s for %S account - instrument: %S average price: %S "
                  "quantity: %S OTE: %S PL: %S",
                  what, name.get(), inst.get(), avg.get(), qty.get(), ote.get(), pl.get()));
  } else if (is_constant(st, change, st.str_actAccountsReloaded)) {
    trace(st, qn::str("OnAccountChanged - Accounts are ready!"));
    event_call(st, self, st.str_eventAccountIsReady, st.str_set);
  }
  return qn::none();
}

// ---- module -------------------------------------------------------------------

PyMethodDef methods[] = {
    QN_FUNCTION("QuoteType2String", QuoteType2String, QuoteType2String_doc),
    QN_FUNCTION("TickType2String", TickType2String, TickType2String_doc),
    QN_FUNCTION("convert_orderstatus_cqg2quillon", convert_orderstatus_cqg2quillon, convert_orderstatus_doc),
    QN_END_METHODS,
};

// Imports module.cls and reads the member `name` from it.
Ref enum_member(const char* module, const char* cls, const char* name) {
  return qn::getattr(qn::import_from(module, cls), qn::intern(name));
}

// A tuple of str in list order. PyTuple_SET_ITEM steals each released reference.
Ref labels(std::initializer_list<const char*> texts) {
  Ref t = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
  Py_ssize_t i = 0;
  for (const char* s : texts) PyTuple_SET_ITEM(t.get(), i++, qn::str(s).release());
  return t;
}

// Expands each type entry to its label text, for the label tuples built below.
#define FA_LABEL_TEXT(A, name, label) label,

// Fills every state member before the class is built. The steps are ordered so that st.Lock exists
// before the module-wide lock is created from it.
void init(PyObject* module, State& st) {
  qn::keep(st.Event, qn::import_from("threading", "Event"));
  qn::keep(st.Lock, qn::import_from("threading", "Lock"));
  qn::keep(st.RLock, qn::import_from("threading", "RLock"));
  // One module-wide lock, shared by all instances, that the balance and positions refreshes take.
  qn::keep(st.lock, qn::call(st.Lock));
  // Passed to Event.wait as seconds, so each request waits at most ten seconds.
  qn::keep(st.timeout, qn::py_int(10));
  // The value that get_subscribe_bars_data treats as a missing bar field.
  qn::keep(st.invalid_value, qn::py_int(-2147483648LL));
  qn::keep(st.Dispatch, qn::import_from("win32com.client", "Dispatch"));
  qn::keep(st.constants, qn::import_from("win32com.client", "constants"));
  const char* env = "quillon.gateways.cqg.wrapper.CELEnvironment";
  qn::keep(st.Trace, qn::import_from(env, "Trace"));
  qn::keep(st.AssertMessage, qn::import_from(env, "AssertMessage"));
  // The environment's sink base class, used below as the base of FuturesAPI.
  Ref sink_base = qn::import_from(env, "CELSinkBase");
  qn::keep(st.Quote, qn::import_from("quillon.core.data", "Quote"));
  qn::keep(st.OrderBook, qn::import_from("quillon.core.data", "OrderBook"));
  qn::keep(st.Bar, qn::import_from("quillon.core.data", "Bar"));
  qn::keep(st.AccountBalance, qn::import_from("quillon.core.balance", "AccountBalance"));
  qn::keep(st.PositionData, qn::import_from("quillon.core.position", "PositionData"));
  qn::keep(st.datetime, qn::import_from("datetime", "datetime"));
  qn::keep(st.replace, qn::import_from("dataclasses", "replace"));
  qn::keep(st.time, qn::import("time"));
  const char* cst = "quillon.core.constants";
  qn::keep(st.long_, enum_member(cst, "Direction", "LONG"));
  qn::keep(st.short_, enum_member(cst, "Direction", "SHORT"));
  qn::keep(st.ot_limit, enum_member(cst, "OrderType", "LIMIT"));
  qn::keep(st.ot_market, enum_member(cst, "OrderType", "MARKET"));
  qn::keep(st.ot_stop, enum_member(cst, "OrderType", "STOP"));
  qn::keep(st.st_unknown, enum_member(cst, "OrderStatus", "UNKNOWN"));
  qn::keep(st.st_submitted, enum_member(cst, "OrderStatus", "SUBMITTED"));
  qn::keep(st.st_filled, enum_member(cst, "OrderStatus", "FILLED"));
  qn::keep(st.st_cancelled, enum_member(cst, "OrderStatus", "CANCELLED"));
  qn::keep(st.st_failed, enum_member(cst, "OrderStatus", "FAILED"));
  // The label tuples are in type-list order, which quote_table, tick_table and
  // OnInstrumentChanged's slot indexes depend on.
  qn::keep(st.quote_labels, labels({FA_QUOTE_TYPES(FA_LABEL_TEXT, _)}));
  qn::keep(st.tick_labels, labels({FA_TICK_TYPES(FA_LABEL_TEXT, _)}));
  qn::keep(st.freq_day, qn::intern("1Day"));
  qn::keep(st.freq_min, qn::intern("1Min"));
  // Only used to name the allowed frequencies in subscribe_bar's error message.
  qn::keep(st.freq_allowed, Ref::check(PyTuple_Pack(2, st.freq_day, st.freq_min)));
  qn::keep(st.text_all, qn::intern("all"));
  qn::keep(st.dot, qn::intern("."));
  // Keyword-name tuples for the call_kw calls; each value array in the functions above follows the
  // order of its tuple.
  qn::keep(st.kw_new_record, qn::name_tuple({"security", "exchange", "datetime"}));
  qn::keep(st.kw_bar, qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume"}));
  qn::keep(st.kw_datetime, qn::name_tuple({"year", "month", "day", "hour", "minute", "second"}));
  qn::keep(st.kw_position, qn::name_tuple({"security", "direction", "holding_price", "quantity", "update_time"}));
  qn::keep(st.kw_account_id, qn::name_tuple({"GWAccountID"}));
  qn::keep(st.kw_book_ask, qn::name_tuple({"ask_volume_1", "ask_price_1", "datetime"}));
  qn::keep(st.kw_book_bid, qn::name_tuple({"bid_volume_1", "bid_price_1", "datetime"}));
  // Indexed by the field numbers of OnInstrumentChanged's label table.
  const char* quote_fields[] = {"last_price", "bid_price", "ask_price", "open_price", "high_price", "low_price",
                                "prev_close_price"};
  // Tuple i holds (field i, "datetime"). Field 0 is last_price and field 6 is prev_close_price, so
  // for example qtYesterdaySettlement, mapped to 6, updates prev_close_price.
  Ref kw_fields = Ref::check(PyTuple_New(7));
  for (Py_ssize_t i = 0; i < 7; ++i) PyTuple_SET_ITEM(kw_fields.get(), i, qn::name_tuple({quote_fields[i], "datetime"}).release());
  qn::keep(st.kw_quote_fields, std::move(kw_fields));

  // Exposes the time-out, a pytz zone object, the invalid marker and the shared lock as module
  // attributes.
  qn::add_object(module, "TIMEOUT", st.timeout);
  qn::add_object(module, "TIMEZONE", qn::call(qn::import_from("pytz", "timezone"), qn::str("Asia/Hong_Kong")));
  qn::add_object(module, "INVALID_VALUE", st.invalid_value);
  qn::add_object(module, "lock", st.lock);

  // The framework's decorator reports the failures of unsubscribe_bar
  // instead of raising them.
  Ref safe_call = qn::import_from("quillon.core.utility", "safe_call");
  // FuturesAPI derives from the environment's sink base, and its event handlers are registered
  // under the COM event names. unsubscribe_bar is the only method built with safe_call.
  qn::ClassBuilder(module, "FuturesAPI", sink_base.get(), "CQG Integrated Client API")
                .method(QN_METHOD("__init__", FuturesAPI_init, init_doc))
                .method(QN_METHOD("Init", FuturesAPI_Init, Init_doc))
                .method(QN_METHOD("Logon", FuturesAPI_Logon, Logon_doc))
                .method(QN_METHOD("Logoff", FuturesAPI_Logoff, Logoff_doc))
                .method(QN_METHOD("get_account_from_gwaccountid", FuturesAPI_get_account_from_gwaccountid,
                                  get_account_doc))
                .method(QN_METHOD("get_instrument_from_cqg_symbol", FuturesAPI_get_instrument_from_cqg_symbol,
                                  get_instrument_doc))
                .method(QN_METHOD("get_ticks_from_cqg_symbol", FuturesAPI_get_ticks_from_cqg_symbol, get_ticks_doc))
                .method(QN_METHOD("subscribe_quote", FuturesAPI_subscribe_quote, subscribe_quote_doc))
                .method(QN_METHOD("unsubscribe_quote", FuturesAPI_unsubscribe_quote, unsubscribe_quote_doc))
                .method(QN_METHOD("subscribe_orderbook", FuturesAPI_subscribe_orderbook, subscribe_orderbook_doc))
                .method(QN_METHOD("unsubscribe_orderbook", FuturesAPI_unsubscribe_orderbook,
                                  unsubscribe_orderbook_doc))
                .method(QN_METHOD("get_timedbars_from_cqg_symbol", FuturesAPI_get_timedbars_from_cqg_symbol,
                                  get_timedbars_doc))
                .method(QN_METHOD("subscribe_bar", FuturesAPI_subscribe_bar, subscribe_bar_doc))
                .method(QN_METHOD("unsubscribe_bar", FuturesAPI_unsubscribe_bar, unsubscribe_bar_doc), safe_call)
                .method(QN_METHOD("get_subscribe_bars_data", FuturesAPI_get_subscribe_bars_data,
                                  get_subscribe_bars_data_doc))
                .method(QN_METHOD("dumpBar", FuturesAPI_dumpBar, dumpBar_doc))
                .method(QN_METHOD("place_order", FuturesAPI_place_order, place_order_doc))
                .method(QN_METHOD("cancel_order", FuturesAPI_cancel_order, cancel_order_doc))
                .method(QN_METHOD("subscribe_account_and_positions", FuturesAPI_subscribe_account_and_positions,
                                  subscribe_account_doc))
                .method(QN_METHOD("unsubscribe_account_and_positions",
                                  FuturesAPI_unsubscribe_account_and_positions, unsubscribe_account_doc))
                .method(QN_METHOD("update_account_balance", FuturesAPI_update_account_balance,
                                  update_account_balance_doc))
                .method(QN_METHOD("update_positions", FuturesAPI_update_positions, update_positions_doc))
                .method(QN_METHOD("OnGWConnectionStatusChanged", FuturesAPI_OnGWConnectionStatusChanged,
                                  OnGWConnectionStatusChanged_doc))
                .method(QN_METHOD("OnDataConnectionStatusChanged", FuturesAPI_OnDataConnectionStatusChanged,
                                  OnDataConnectionStatusChanged_doc))
                .method(QN_METHOD("OnDataError", FuturesAPI_OnDataError, OnDataError_doc))
                .method(QN_METHOD("OnInstrumentResolved", FuturesAPI_OnInstrumentResolved, OnInstrumentResolved_doc))
                .method(QN_METHOD("OnInstrumentChanged", FuturesAPI_OnInstrumentChanged, OnInstrumentChanged_doc))
                .method(QN_METHOD("OnTicksResolved", FuturesAPI_OnTicksResolved, OnTicksResolved_doc))
                .method(QN_METHOD("OnTicksAdded", FuturesAPI_OnTicksAdded, OnTicksAdded_doc))
                .method(QN_METHOD("OnTicksRemoved", FuturesAPI_OnTicksRemoved, OnTicksRemoved_doc))
                .method(QN_METHOD("OnTimedBarsResolved", FuturesAPI_OnTimedBarsResolved, OnTimedBarsResolved_doc))
                .method(QN_METHOD("OnTimedBarsAdded", FuturesAPI_OnTimedBarsAdded, OnTimedBarsAdded_doc))
                .method(QN_METHOD("OnTimedBarsUpdated", FuturesAPI_ignore_bar_event, OnTimedBarsUpdated_doc))
                .method(QN_METHOD("OnTimedBarsRemoved", FuturesAPI_ignore_bar_event, OnTimedBarsRemoved_doc))
                .method(QN_METHOD("OnAccountChanged", FuturesAPI_OnAccountChanged, OnAccountChanged_doc))
                .method(QN_METHOD("OnOrderChanged", FuturesAPI_OnOrderChanged, OnOrderChanged_doc))
                .build();
}

}  // namespace

// Registers the module futures_api with its State, the three module functions and init.
QN_MODULE(futures_api, State, "Client of the CQG Integrated Client COM server.", methods, init)
