// quillon.gateways.cqg.wrapper.futures_api, shared between its parts: the
// module state (names, kept objects and the label tables), the numbers the
// COM server is sent, and the small helpers every part uses.
//
// Where a method reads a Python value twice, or in an order that looks odd
// (an assignment's value before its target, an account read again after it
// was traced, a field read once to test and once to use), that is on
// purpose: COM objects and the framework's subclasses can observe every
// attribute read and call, so the reads and their order are part of what the
// client does, and are not to be tidied away.
#pragma once

#include "qn.hpp"

#include <cstdarg>

namespace fapi {

using qn::Handle;
using qn::Ref;

#define MODULE_OBJECTS(O)                                                                                    \
  O(Event) O(lock) O(int_timeout) O(int_invalid_value) O(Dispatch) O(constants) O(Trace) O(AssertMessage)    \
  O(Quote) O(OrderBook) O(Bar) O(AccountBalance) O(PositionData) O(datetime) O(replace) O(time)              \
  O(Direction_LONG) O(Direction_SHORT) O(OrderType_LIMIT) O(OrderType_MARKET) O(OrderType_STOP)              \
  O(OrderStatus_UNKNOWN) O(OrderStatus_SUBMITTED) O(OrderStatus_FILLED) O(OrderStatus_CANCELLED)             \
  O(OrderStatus_FAILED) O(quote_labels) O(tick_labels) O(freq_allowed) O(text_1day) O(text_1min) O(text_all) \
  O(text_dot) O(kw_new_record) O(kw_bar) O(kw_datetime) O(kw_position) O(kw_account_id) O(kw_book_ask)       \
  O(kw_book_bid) O(kw_quote_fields) O(Lock) O(RLock)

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
#define FA_TICK_TYPES(X, A)          \
  X(A, tptAsk, "Ask price")          \
  X(A, tptBid, "Bid price")          \
  X(A, tptSettlement, "Settlement price") \
  X(A, tptTrade, "Trade price")
#define FA_TYPE_NAME(A, name, label) A(name)

#define MODULE_NAMES(N)                                                                                    \
  N(celEnvironment) N(cqgCEL) N(gateway) N(eventGatewayIsUp) N(eventGatewayIsDown) N(eventAccountIsReady)  \
  N(eventOrderPlaced) N(eventQuoteDone) N(eventOrderbookDone) N(eventBarDone) N(subscribe_bars_data)       \
  N(account_balance) N(positions) N(order_id) N(GWAccountID) N(GWAccountName) N(wait) N(set) N(clear)      \
  N(_placement_lock) N(_ack_lock) N(_awaited_order)                                                        \
  N(is_set) N(now) N(acquire) N(release) N(sleep) N(split) N(get) N(pop) N(append) N(format)               \
  N(get_account_from_gwaccountid) N(get_instrument_from_cqg_symbol) N(get_ticks_from_cqg_symbol)           \
  N(get_timedbars_from_cqg_symbol) N(update_account_balance) N(update_positions)                           \
  N(get_quillon_security_from_cqg_symbol) N(get_cqg_symbol_from_quillon_security) N(process_quote)         \
  N(process_orderbook) N(process_order) N(process_deal) N(cqg_quotes) N(cqg_orderbooks) N(exchange)        \
  N(GWLogon) N(GWLogoff) N(Accounts) N(Instruments) N(NewInstrument) N(RemoveInstrument) N(AllTicks)       \
  N(CreateTicksRequest) N(RequestTicks) N(RemoveTicks) N(AllTimedBars) N(CreateTimedBarsRequest)           \
  N(RequestTimedBars) N(RemoveTimedBars) N(CreateOrder) N(Orders) N(ItemByGuid) N(Cancel) N(Place)         \
  N(Manual) N(Properties) N(Value) N(AccountSubscriptionLevel) N(AutoSubscribeInstruments)                 \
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

struct State {
  QN_STATE(MODULE_OBJECTS, MODULE_NAMES)
};

#define FA_LABEL_COUNT(A, name, label) +1
constexpr Py_ssize_t n_quote_types = 0 FA_QUOTE_TYPES(FA_LABEL_COUNT, _);
constexpr Py_ssize_t n_tick_types = 0 FA_TICK_TYPES(FA_LABEL_COUNT, _);

// ---- numbers ----------------------------------------------------------------------

// How long a request waits for the event that answers it (TIMEOUT).
constexpr int kTimeoutSeconds = 10;
// The server's mark of a price or volume it did not supply in a timed bar:
// the lowest 32-bit integer (INVALID_VALUE).
constexpr long long kInvalidValue = -2147483648LL;
// The order book's tick subscription. SessionsFilter is a bit mask of the
// contract's trading sessions: 31, the five low bits, takes all of them.
// Limit bounds the ticks the server keeps in the collection; the book only
// ever reads the newest bid and ask.
constexpr int kTickSessionsAll = 31;
constexpr int kTickLimit = 10;
// Timed bars are counted back from the newest, at 0 (RangeStart). The newest
// bar is still forming, so the request reaches one bar further back than
// the lookback (RangeEnd), the stored window leaves the newest out, and an
// added bar hands over the one before it, which has just closed.
constexpr int kNewestBar = 0;
constexpr int kFormingBars = 1;
// A pause between switching account updates off and on again, so the
// server has dropped the old subscription before the new one asks it to
// reload the accounts.
constexpr int kAccountResubscribePauseSeconds = 2;
// Manual is a flag: 0 marks an order as placed by this program, not by hand.
constexpr int kManualOff = 0;

// ---- small helpers --------------------------------------------------------------

/// A str from a PyUnicode_FromFormat pattern.
inline Ref fmt(const char* pattern, ...) {
  va_list va;
  va_start(va, pattern);
  PyObject* s = PyUnicode_FromFormatV(pattern, va);
  va_end(va);
  return Ref::check(s);
}

inline void trace(State& st, Handle text) { qn::call(st.Trace, text); }

inline void assert_message(State& st, bool ok, Handle message) {
  qn::call(st.AssertMessage, qn::boolean(ok), message);
}

/// A type-library constant, read by name every time as late binding does.
inline Ref constant(State& st, PyObject* name) { return qn::getattr(st.constants, name); }

inline bool is_constant(State& st, Handle value, PyObject* name) { return qn::equal(value, constant(st, name)); }

inline Ref dispatch(State& st, Handle o) { return qn::call(st.Dispatch, o); }

/// The root COM object of the bound environment.
inline Ref root(State& st, Handle self) {
  return qn::getattr(qn::getattr(self, st.str_celEnvironment), st.str_cqgCEL);
}

inline Ref gateway(State& st, Handle self) { return qn::getattr(self, st.str_gateway); }

/// Waits for the event up to TIMEOUT; false when it timed out.
inline bool wait_event(State& st, Handle self, PyObject* event) {
  return qn::truthy(qn::call_method(qn::getattr(self, event), st.str_wait, st.int_timeout));
}

inline void event_call(State&, Handle self, PyObject* event, PyObject* method) {
  qn::call_method(qn::getattr(self, event), method);
}

inline void set_if_not_set(State& st, Handle self, PyObject* event) {
  Ref ev = qn::getattr(self, event);
  if (!qn::truthy(qn::call_method(ev, st.str_is_set))) qn::call_method(ev, st.str_set);
}

inline Ref now(State& st) { return qn::call_method(st.datetime, st.str_now); }

/// A naive datetime from a COM timestamp's calendar fields.
inline Ref naive_datetime(State& st, Handle ts) {
  Ref y = qn::getattr(ts, st.str_year), mo = qn::getattr(ts, st.str_month), d = qn::getattr(ts, st.str_day);
  Ref h = qn::getattr(ts, st.str_hour), mi = qn::getattr(ts, st.str_minute), s = qn::getattr(ts, st.str_second);
  PyObject* argv[] = {y.get(), mo.get(), d.get(), h.get(), mi.get(), s.get()};
  return qn::call_kw(st.datetime, argv, 0, st.kw_datetime);
}

/// The last dot-separated part of a name: "F.US.EPZ26" gives "EPZ26".
inline Ref last_part(State& st, Handle name) {
  Ref parts = qn::call_method(name, st.str_split, st.text_dot);
  return Ref::check(PySequence_GetItem(parts.get(), -1));
}

inline Py_ssize_t index_of(Handle o) {
  Ref i = Ref::check(PyNumber_Index(o));
  Py_ssize_t n = PyLong_AsSsize_t(i.get());
  if (n == -1 && PyErr_Occurred()) qn::throw_error();
  return n;
}
inline Ref to_str(Handle o) { return Ref::check(PyObject_Str(o)); }

[[noreturn]] inline void value_error(Ref message) { qn::raise_message(PyExc_ValueError, message.get()); }

/// The request symbol of a tick or timed-bar collection.
inline Ref request_symbol(State& st, Handle collection) {
  return qn::getattr(qn::getattr(collection, st.str_Request), st.str_Symbol);
}

/// The account lookup, through the instance (so an override applies) and by
/// keyword.
inline Ref account_by_keyword(State& st, PyObject* self, Handle id) {
  PyObject* argv[] = {self, id.get()};
  return qn::call_method_kw(st.str_get_account_from_gwaccountid, argv, 1, st.kw_account_id);
}

/// "Code: <code> Description: <text>" of a COM error, or its str() when
/// the object lacks those members: a report must not fail on the error it
/// reports.
Ref error_text(State& st, Handle error);

/// The request symbol of a tick or timed-bar collection, for reports.
Ref request_symbol_text(State& st, Handle collection);

/// The trace after a resolve wait; a time-out is reported first.
void after_resolve_wait(State& st, bool resolved, Handle symbol, const char* what, const char* done);

/// Holds a threading lock for a scope. Lock.acquire releases the GIL
/// while it blocks. Released with the raw C API and any pending error set
/// aside, so the release happens on every path, including unwinding with an
/// error in flight.
class LockHeld {
 public:
  LockHeld(State& st, Handle lock) : st_(st), lock_(Ref::borrow(lock)) { qn::call_method(lock_, st.str_acquire); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;
  ~LockHeld() {
    if (!qn::may_call_python()) return;
    qn::SavedError saved;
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
/// when "F.US.EP" is listed too. Without an exact match, the first item
/// containing the symbol; None when none does.
template <class KeyOf>
Ref find_by_symbol(State& st, Handle collection, Handle symbol, KeyOf key_of) {
  Ref first;
  for (Ref item : qn::iterate(dispatch(st, collection))) {
    Ref key = key_of(item);
    if (!qn::contains(key, symbol)) continue;
    if (qn::equal(key, symbol) || qn::equal(last_part(st, key), symbol)) return item;
    if (!first) first = std::move(item);
  }
  return first ? std::move(first) : qn::none();
}

// ---- the module's functions and FuturesAPI's methods ----------------------------------

// session.cpp: construction, logon, connection
Ref FuturesAPI_init(State& st, PyObject* self);
Ref FuturesAPI_Init(State& st, PyObject* self, qn::Handle gw);
Ref FuturesAPI_Logon(State& st, PyObject* self, qn::Str user_name, qn::Str password);
Ref FuturesAPI_Logoff(State& st, PyObject* self);
Ref FuturesAPI_get_account_from_gwaccountid(State& st, PyObject* self, qn::Int GWAccountID);
Ref FuturesAPI_OnGWConnectionStatusChanged(State& st, PyObject* self, qn::Handle connectionStatus);
Ref FuturesAPI_OnDataConnectionStatusChanged(State& st, PyObject* self, qn::Handle newStatus);
Ref FuturesAPI_OnDataError(State& st, PyObject* self, qn::Handle cqgError, qn::Handle errorDescription);

// quotes.cpp: instruments, quotes, order books and ticks
Ref QuoteType2String(State& st, qn::Handle quoteType);
Ref TickType2String(State& st, qn::Handle tickType);
Ref FuturesAPI_get_instrument_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_get_ticks_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_subscribe_quote(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_unsubscribe_quote(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_OnInstrumentResolved(State& st, PyObject* self, qn::Handle symbol, qn::Handle cqgInstrument,
                                    qn::Handle cqgError);
Ref FuturesAPI_OnInstrumentChanged(State& st, PyObject* self, qn::Handle cqgInstrument, qn::Handle cqgQuotes,
                                   qn::Handle cqgInstrumentProperties);
Ref FuturesAPI_subscribe_orderbook(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_unsubscribe_orderbook(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_OnTicksResolved(State& st, PyObject* self, qn::Handle cqgTicks, qn::Handle cqgError);
Ref FuturesAPI_OnTicksAdded(State& st, PyObject* self, qn::Handle cqgTicks, qn::Handle addedTicksCount);
Ref FuturesAPI_OnTicksRemoved(State& st, PyObject* self, qn::Handle cqgTicks, qn::Handle removedTickIndex);

// bars.cpp: timed bars
Ref FuturesAPI_get_timedbars_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_subscribe_bar(State& st, PyObject* self, qn::Str cqg_symbol, qn::Int lookback_period, qn::Str freq);
Ref FuturesAPI_unsubscribe_bar(State& st, PyObject* self, qn::Str cqg_symbol);
Ref FuturesAPI_OnTimedBarsResolved(State& st, PyObject* self, qn::Handle cqgTimedBars, qn::Handle cqgError);
Ref FuturesAPI_OnTimedBarsAdded(State& st, PyObject* self, qn::Handle cqgTimedBars);
Ref FuturesAPI_ignore_bar_event(State& st, PyObject* self, qn::Handle cqgTimedBars, qn::Handle index);
Ref FuturesAPI_get_subscribe_bars_data(State& st, PyObject* self, qn::Handle security);
Ref FuturesAPI_dumpBar(State& st, PyObject* self, qn::Handle bar, qn::Handle index);

// orders.cpp: placement, cancellation, order events
Ref convert_orderstatus_cqg2quillon(State& st, qn::Handle status);
Ref FuturesAPI_place_order(State& st, PyObject* self, qn::Handle order);
Ref FuturesAPI_cancel_order(State& st, PyObject* self, qn::Str orderid);
Ref FuturesAPI_OnOrderChanged(State& st, PyObject* self, qn::Handle changeType, qn::Handle cqgOrder,
                              qn::Handle oldProperties, qn::Handle cqgFill, qn::Handle cqgError);

// account.cpp: accounts and positions
Ref FuturesAPI_subscribe_account_and_positions(State& st, PyObject* self, qn::Int GWAccountID);
Ref FuturesAPI_unsubscribe_account_and_positions(State& st, PyObject* self, qn::Int GWAccountID);
Ref FuturesAPI_update_account_balance(State& st, PyObject* self);
Ref FuturesAPI_update_positions(State& st, PyObject* self);
Ref FuturesAPI_OnAccountChanged(State& st, PyObject* self, qn::Handle change, qn::Handle cqgAccount,
                                qn::Handle cqgPosition);

}  // namespace fapi
