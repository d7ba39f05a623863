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
//
// This file holds the signatures, the class and the module's objects; the
// methods live in session.cpp, quotes.cpp, bars.cpp, orders.cpp and
// account.cpp.
#include "futures_api.hpp"

namespace fapi {

namespace {

// ---- signatures -----------------------------------------------------------------

constexpr char QuoteType2String_doc[] =
    "QuoteType2String($module, /, quoteType)\n--\n\n"
    "The label of a CQG quote type; KeyError for a type without one.";
// Each docstring begins with a text signature, a line ending in ")" followed by "--" and a blank
// line, which CPython strips from __doc__ and exposes as __text_signature__ for inspect.signature;
// "$module" and "$self" mark the bound first parameter, and "/" makes the parameters before it
// positional-only.
constexpr char TickType2String_doc[] =
    "TickType2String($module, /, tickType)\n--\n\n"
    "The label of a CQG tick price type; KeyError for a type without one.";
// Unlike the two label lookups, which raise KeyError, this conversion raises ValueError for a
// status it does not handle, so a caller catching one kind of error will not catch the other.
constexpr char convert_orderstatus_doc[] =
    "convert_orderstatus_cqg2quillon($module, /, status)\n--\n\n"
    "The framework's OrderStatus of a CQG order status; ValueError for a status it does not handle.";

// Only the signature is given, with nothing after the separator, so __init__ takes no arguments
// beyond self and has no descriptive text.
constexpr char init_doc[] = "__init__($self, /)\n--\n\n";
// Because __init__ accepts no gateway, an instance is unbound until Init is called on it; requests
// that need the gateway's CQG environment depend on this second step having run.
constexpr char Init_doc[] =
    "Init($self, /, gateway)\n--\n\n"
    "Binds the client to its owning gateway and that gateway's CQG environment.";
// Logon blocks the calling thread until the connection comes up, so it must not be called from the
// COM event thread whose handlers would report that change.
constexpr char Logon_doc[] =
    "Logon($self, /, user_name, password)\n--\n\n"
    "Logs on the CQG gateway and waits for the connection to come up.";
// Logoff blocks the same way until the connection goes down, so the same rule about the event
// thread applies.
constexpr char Logoff_doc[] =
    "Logoff($self, /)\n--\n\n"
    "Logs off the CQG gateway and waits for the connection to go down.";
// The lookup has a side effect: each account it passes over is traced, so a large account list
// produces a trace line per account even when the match comes early.
constexpr char get_account_doc[] =
    "get_account_from_gwaccountid($self, /, GWAccountID)\n--\n\n"
    "The COM account with that gateway account number, or None; traces every account it scans.";
// The event handlers carry a signature and no description; their parameter names follow the COM
// event arguments they receive.
constexpr char OnGWConnectionStatusChanged_doc[] = "OnGWConnectionStatusChanged($self, /, connectionStatus)\n--\n\n";
constexpr char OnDataConnectionStatusChanged_doc[] = "OnDataConnectionStatusChanged($self, /, newStatus)\n--\n\n";
constexpr char OnDataError_doc[] = "OnDataError($self, /, cqgError, errorDescription)\n--\n\n";

// With subscribed names "F.US.EPM" and "F.US.EP", a lookup of "F.US.EP" returns the second by
// exact match, while "EPM" matches neither exactly and returns the first as the first name
// containing it.
constexpr char get_instrument_doc[] =
    "get_instrument_from_cqg_symbol($self, /, cqg_symbol)\n--\n\n"
    "The subscribed instrument named by the symbol (an exact name first, else the first containing it), or None.";
// Ticks use the same two-pass match as instruments, so a short symbol can select a longer
// subscription name that contains it.
constexpr char get_ticks_doc[] =
    "get_ticks_from_cqg_symbol($self, /, cqg_symbol)\n--\n\n"
    "The tick subscription of the symbol (an exact name first, else the first containing it), or None.";
// The wait ends when the instrument resolves, which arrives through OnInstrumentResolved on the
// event thread.
constexpr char subscribe_quote_doc[] =
    "subscribe_quote($self, /, cqg_symbol)\n--\n\n"
    "Requests the instrument and waits for it to resolve.";
// Unsubscribing a symbol that has no subscription does nothing rather than raising.
constexpr char unsubscribe_quote_doc[] =
    "unsubscribe_quote($self, /, cqg_symbol)\n--\n\n"
    "Removes the instrument subscription, if there is one.";
// Reports the outcome of a subscribe_quote request, with cqgError describing a failed resolution.
constexpr char OnInstrumentResolved_doc[] = "OnInstrumentResolved($self, /, symbol, cqgInstrument, cqgError)\n--\n\n";
// Receives price updates for a subscribed instrument together with its quotes and instrument
// properties.
constexpr char OnInstrumentChanged_doc[] =
    "OnInstrumentChanged($self, /, cqgInstrument, cqgQuotes, cqgInstrumentProperties)\n--\n\n";
// Only the best bid and ask are fed, which matches the level-one book field names stored in
// kw_book_ask and kw_book_bid.
constexpr char subscribe_orderbook_doc[] =
    "subscribe_orderbook($self, /, cqg_symbol)\n--\n\n"
    "Opens the tick subscription that feeds the best bid and ask, and waits for it to resolve.";
// As with quotes, a symbol without a tick subscription is left alone.
constexpr char unsubscribe_orderbook_doc[] =
    "unsubscribe_orderbook($self, /, cqg_symbol)\n--\n\n"
    "Removes the tick subscription, if there is one.";
// Completes the wait of subscribe_orderbook.
constexpr char OnTicksResolved_doc[] = "OnTicksResolved($self, /, cqgTicks, cqgError)\n--\n\n";
constexpr char OnTicksAdded_doc[] = "OnTicksAdded($self, /, cqgTicks, addedTicksCount)\n--\n\n";
constexpr char OnTicksRemoved_doc[] = "OnTicksRemoved($self, /, cqgTicks, removedTickIndex)\n--\n\n";

// Bars use the same two-pass symbol match as instruments and ticks.
constexpr char get_timedbars_doc[] =
    "get_timedbars_from_cqg_symbol($self, /, cqg_symbol)\n--\n\n"
    "The timed-bars subscription of the symbol (an exact name first, else the first containing it), or None.";
// freq must be one of the two texts held in freq_allowed, and lookback_period counts bars of that
// frequency, so 10 with '1Day' reaches ten daily bars back.
constexpr char subscribe_bar_doc[] =
    "subscribe_bar($self, /, cqg_symbol, lookback_period, freq='1Min')\n--\n\n"
    "Requests timed bars ('1Day' or '1Min') reaching lookback_period bars back and waits for them to resolve.";
// Besides the subscription, the stored window of bars is dropped, so get_subscribe_bars_data no
// longer finds the security afterwards.
constexpr char unsubscribe_bar_doc[] =
    "unsubscribe_bar($self, /, cqg_symbol)\n--\n\n"
    "Removes the timed-bars subscription and its stored window, if there is one.";
// Completes the wait of subscribe_bar.
constexpr char OnTimedBarsResolved_doc[] = "OnTimedBarsResolved($self, /, cqgTimedBars, cqgError)\n--\n\n";
constexpr char OnTimedBarsAdded_doc[] = "OnTimedBarsAdded($self, /, cqgTimedBars)\n--\n\n";
// Both this and OnTimedBarsRemoved are bound to FuturesAPI_ignore_bar_event below, so updated and
// removed bars change nothing.
constexpr char OnTimedBarsUpdated_doc[] = "OnTimedBarsUpdated($self, /, cqgTimedBars, index)\n--\n\n";
constexpr char OnTimedBarsRemoved_doc[] = "OnTimedBarsRemoved($self, /, cqgTimedBars, index)\n--\n\n";
// The fill is done on the stored window itself, so each call can change the data that later calls
// return.
constexpr char get_subscribe_bars_data_doc[] =
    "get_subscribe_bars_data($self, /, security)\n--\n\n"
    "The stored window of bars of the security, missing values filled in place, or None.";
// Output goes to tracing only and returns nothing useful to the caller.
constexpr char dumpBar_doc[] =
    "dumpBar($self, /, bar, index)\n--\n\n"
    "Traces one CQG timed bar, for diagnosis.";

// Unlike cancel_order, this blocks until the server reports the order as added, and only then has
// a GUID to return.
constexpr char place_order_doc[] =
    "place_order($self, /, order)\n--\n\n"
    "Places the order with the CQG server and returns its GUID once the server has added it.";
// The call returns without waiting, so a caller learns whether the cancel took effect only from
// OnOrderChanged.
constexpr char cancel_order_doc[] =
    "cancel_order($self, /, orderid)\n--\n\n"
    "Asks the server to cancel the order with that GUID; the outcome arrives as an order event.";
// One handler covers every order change; changeType tells which kind it is, and cqgFill and
// cqgError carry fill and error details.
constexpr char OnOrderChanged_doc[] =
    "OnOrderChanged($self, /, changeType, cqgOrder, oldProperties, cqgFill, cqgError)\n--\n\n";

// The two refreshes run after both subscriptions are made, so account_balance and positions hold
// current values when the call returns.
constexpr char subscribe_account_doc[] =
    "subscribe_account_and_positions($self, /, GWAccountID)\n--\n\n"
    "Selects the gateway account, subscribes its updates and open positions, then refreshes balance and "
    "positions.";
// Neither account_balance nor positions is cleared here; they keep the last values the refreshes
// stored.
constexpr char unsubscribe_account_doc[] =
    "unsubscribe_account_and_positions($self, /, GWAccountID)\n--\n\n"
    "Switches account updates off and unsubscribes the account's positions.";
// Because a failure is only printed, the caller cannot tell a failed refresh from a successful one
// by its result.
constexpr char update_account_balance_doc[] =
    "update_account_balance($self, /)\n--\n\n"
    "Replaces account_balance with the selected account's summary; a failure is printed, not raised.";
// positions is replaced as a whole, not merged, so positions closed on the server disappear from
// it.
constexpr char update_positions_doc[] =
    "update_positions($self, /)\n--\n\n"
    "Replaces positions with the selected account's open positions.";
// cqgPosition accompanies the account change, so position changes also arrive through this
// handler.
constexpr char OnAccountChanged_doc[] = "OnAccountChanged($self, /, change, cqgAccount, cqgPosition)\n--\n\n";

// ---- module -------------------------------------------------------------------

PyMethodDef methods[] = {
    QN_FUNCTION("QuoteType2String", QuoteType2String, QuoteType2String_doc),
    QN_FUNCTION("TickType2String", TickType2String, TickType2String_doc),
    QN_FUNCTION("convert_orderstatus_cqg2quillon", convert_orderstatus_cqg2quillon, convert_orderstatus_doc),
    QN_END_METHODS,
};

// Each entry of the type lists expands to its label followed by a comma, so the tuples built below
// hold the labels in the order the list macros give them; the first macro argument is unused.
#define FA_LABEL_TEXT(A, name, label) label,

// Every imported class, enum member and constant is looked up once here and kept in the module
// state.
void init(PyObject* module, State& st) {
  qn::store_field(st.Event, qn::import_from("threading", "Event"));
  qn::store_field(st.Lock, qn::import_from("threading", "Lock"));
  qn::store_field(st.RLock, qn::import_from("threading", "RLock"));
  // The instance is built from st.Lock, so st.Lock must be stored first; it is also exported below
  // as "lock", so Python code sharing module.lock shares this very object.
  qn::store_field(st.lock, qn::call(st.Lock));
  // Exported below as TIMEOUT; reassigning that module attribute later rebinds only the module's
  // name, not this stored object.
  qn::store_field(st.int_timeout, qn::py_int(kTimeoutSeconds));
  qn::store_field(st.int_invalid_value, qn::py_int(kInvalidValue));
  qn::store_field(st.Dispatch, qn::import_from("win32com.client", "Dispatch"));
  qn::store_field(st.constants, qn::import_from("win32com.client", "constants"));
  const char* env = "quillon.gateways.cqg.wrapper.CELEnvironment";
  qn::store_field(st.Trace, qn::import_from(env, "Trace"));
  qn::store_field(st.AssertMessage, qn::import_from(env, "AssertMessage"));
  // Held only until the class is built, where it becomes the base class of FuturesAPI.
  Ref sink_base = qn::import_from(env, "CELSinkBase");
  qn::store_field(st.Quote, qn::import_from("quillon.core.data", "Quote"));
  qn::store_field(st.OrderBook, qn::import_from("quillon.core.data", "OrderBook"));
  qn::store_field(st.Bar, qn::import_from("quillon.core.data", "Bar"));
  qn::store_field(st.AccountBalance, qn::import_from("quillon.core.balance", "AccountBalance"));
  qn::store_field(st.PositionData, qn::import_from("quillon.core.position", "PositionData"));
  qn::store_field(st.datetime, qn::import_from("datetime", "datetime"));
  // dataclasses.replace returns a copy of a dataclass instance with the given fields changed,
  // leaving the original untouched.
  qn::store_field(st.replace, qn::import_from("dataclasses", "replace"));
  qn::store_field(st.time, qn::import_module("time"));
  const char* cst = "quillon.core.constants";
  qn::store_field(st.Direction_LONG, qn::enum_member(cst, "Direction", "LONG"));
  qn::store_field(st.Direction_SHORT, qn::enum_member(cst, "Direction", "SHORT"));
  qn::store_field(st.OrderType_LIMIT, qn::enum_member(cst, "OrderType", "LIMIT"));
  qn::store_field(st.OrderType_MARKET, qn::enum_member(cst, "OrderType", "MARKET"));
  qn::store_field(st.OrderType_STOP, qn::enum_member(cst, "OrderType", "STOP"));
  qn::store_field(st.OrderStatus_UNKNOWN, qn::enum_member(cst, "OrderStatus", "UNKNOWN"));
  qn::store_field(st.OrderStatus_SUBMITTED, qn::enum_member(cst, "OrderStatus", "SUBMITTED"));
  qn::store_field(st.OrderStatus_FILLED, qn::enum_member(cst, "OrderStatus", "FILLED"));
  qn::store_field(st.OrderStatus_CANCELLED, qn::enum_member(cst, "OrderStatus", "CANCELLED"));
  qn::store_field(st.OrderStatus_FAILED, qn::enum_member(cst, "OrderStatus", "FAILED"));
  // These tuples hold the labels that QuoteType2String and TickType2String describe.
  qn::store_field(st.quote_labels, qn::text_tuple({FA_QUOTE_TYPES(FA_LABEL_TEXT, _)}));
  qn::store_field(st.tick_labels, qn::text_tuple({FA_TICK_TYPES(FA_LABEL_TEXT, _)}));
  qn::store_field(st.text_1day, qn::intern("1Day"));
  qn::store_field(st.text_1min, qn::intern("1Min"));
  // PyTuple_Pack takes its own references, so the tuple holds the same interned objects as
  // text_1day and text_1min, the only frequencies subscribe_bar documents.
  qn::store_field(st.freq_allowed, Ref::check(PyTuple_Pack(2, st.text_1day, st.text_1min)));
  qn::store_field(st.text_all, qn::intern("all"));
  qn::store_field(st.text_dot, qn::intern("."));
  // Each name tuple fixes an order of field names that are written together; values paired with
  // one must follow that same order.
  qn::store_field(st.kw_new_record, qn::name_tuple({"security", "exchange", "datetime"}));
  qn::store_field(st.kw_bar, qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume"}));
  // The names follow the positional order of the datetime constructor, year first and second last.
  qn::store_field(st.kw_datetime, qn::name_tuple({"year", "month", "day", "hour", "minute", "second"}));
  qn::store_field(st.kw_position,
                  qn::name_tuple({"security", "direction", "holding_price", "quantity", "update_time"}));
  // The single name matches the GWAccountID parameter of get_account_from_gwaccountid and the
  // account subscription methods.
  qn::store_field(st.kw_account_id, qn::name_tuple({"GWAccountID"}));
  // Ask and bid are kept as separate tuples, so each side of the book can be written with its own
  // datetime.
  qn::store_field(st.kw_book_ask, qn::name_tuple({"ask_volume_1", "ask_price_1", "datetime"}));
  qn::store_field(st.kw_book_bid, qn::name_tuple({"bid_volume_1", "bid_price_1", "datetime"}));
  // The Quote fields a quote's price can land in, each with the datetime
  // that goes with it; OnInstrumentChanged refers to them by position.
  const char* quote_fields[] = {"last_price", "bid_price", "ask_price", "open_price", "high_price", "low_price",
                                "prev_close_price"};
  // The count follows the array, which holds 7 names; since the fields are referred to by
  // position, a new field belongs at the end so that existing positions stay put.
  constexpr Py_ssize_t n_fields = sizeof quote_fields / sizeof quote_fields[0];
  // PyTuple_New leaves every slot empty, so the loop must fill all n_fields slots before the tuple
  // is used.
  Ref kw_fields = Ref::check(PyTuple_New(n_fields));
  // PyTuple_SET_ITEM takes over the reference it is given, hence release(); for i equal to 2 the
  // slot gets ("ask_price", "datetime").
  for (Py_ssize_t i = 0; i < n_fields; ++i)
    PyTuple_SET_ITEM(kw_fields.get(), i, qn::name_tuple({quote_fields[i], "datetime"}).release());
  // Moving hands the only reference to the state without an extra increment.
  qn::store_field(st.kw_quote_fields, std::move(kw_fields));

  // TIMEOUT and INVALID_VALUE expose the same objects that the state keeps.
  qn::add_object(module, "TIMEOUT", st.int_timeout);
  // The timezone is created only as a module attribute and is not kept in the state.
  qn::add_object(module, "TIMEZONE", qn::call(qn::import_from("pytz", "timezone"), qn::new_str("Asia/Hong_Kong")));
  qn::add_object(module, "INVALID_VALUE", st.int_invalid_value);
  qn::add_object(module, "lock", st.lock);

  // The framework's decorator reports the failures of unsubscribe_bar
  // instead of raising them.
  Ref safe_call = qn::import_from("quillon.core.utility", "safe_call");
  // FuturesAPI derives from CELSinkBase; the handlers are registered as ordinary methods alongside
  // the requests, and a handler needing distinct behaviour for updated or removed bars would need
  // its own function in place of the shared ignore function.
  qn::ClassBuilder(module, "FuturesAPI", sink_base.get(), "CQG Integrated Client API")
      .method(QN_METHOD("__init__", FuturesAPI_init, init_doc))
      .method(QN_METHOD("Init", FuturesAPI_Init, Init_doc))
      .method(QN_METHOD("Logon", FuturesAPI_Logon, Logon_doc))
      .method(QN_METHOD("Logoff", FuturesAPI_Logoff, Logoff_doc))
      .method(QN_METHOD("get_account_from_gwaccountid", FuturesAPI_get_account_from_gwaccountid, get_account_doc))
      .method(QN_METHOD("get_instrument_from_cqg_symbol", FuturesAPI_get_instrument_from_cqg_symbol,
                        get_instrument_doc))
      .method(QN_METHOD("get_ticks_from_cqg_symbol", FuturesAPI_get_ticks_from_cqg_symbol, get_ticks_doc))
      .method(QN_METHOD("subscribe_quote", FuturesAPI_subscribe_quote, subscribe_quote_doc))
      .method(QN_METHOD("unsubscribe_quote", FuturesAPI_unsubscribe_quote, unsubscribe_quote_doc))
      .method(QN_METHOD("subscribe_orderbook", FuturesAPI_subscribe_orderbook, subscribe_orderbook_doc))
      .method(QN_METHOD("unsubscribe_orderbook", FuturesAPI_unsubscribe_orderbook, unsubscribe_orderbook_doc))
      .method(QN_METHOD("get_timedbars_from_cqg_symbol", FuturesAPI_get_timedbars_from_cqg_symbol,
                        get_timedbars_doc))
      .method(QN_METHOD("subscribe_bar", FuturesAPI_subscribe_bar, subscribe_bar_doc))
      .method(QN_METHOD("unsubscribe_bar", FuturesAPI_unsubscribe_bar, unsubscribe_bar_doc), safe_call)
      .method(QN_METHOD("get_subscribe_bars_data", FuturesAPI_get_subscribe_bars_data, get_subscribe_bars_data_doc))
      .method(QN_METHOD("dumpBar", FuturesAPI_dumpBar, dumpBar_doc))
      .method(QN_METHOD("place_order", FuturesAPI_place_order, place_order_doc))
      .method(QN_METHOD("cancel_order", FuturesAPI_cancel_order, cancel_order_doc))
      .method(QN_METHOD("subscribe_account_and_positions", FuturesAPI_subscribe_account_and_positions,
                        subscribe_account_doc))
      .method(QN_METHOD("unsubscribe_account_and_positions", FuturesAPI_unsubscribe_account_and_positions,
                        unsubscribe_account_doc))
      .method(QN_METHOD("update_account_balance", FuturesAPI_update_account_balance, update_account_balance_doc))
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

}  // namespace fapi

using fapi::init;
using fapi::methods;
using fapi::State;
// Creates the module with the methods table and a per-module State, and runs init to fill that
// state and build the class.
QN_MODULE(futures_api, State, "Client of the CQG Integrated Client COM server.", methods, init)
