// FuturesAPI's lifecycle: construction, binding to the gateway, logon and
// logoff, the account lookup, and the connection and data-error events.
#include "futures_api.hpp"

namespace fapi {

Ref error_text(State& st, Handle error) {
  Ref text;
  qn::swallow([&] {
    Ref e = dispatch(st, error);
    Ref code = qn::getattr(e, st.str_Code), desc = qn::getattr(e, st.str_Description);
    text = fmt("Code: %S Description: %S", code.get(), desc.get());
  });
  return text ? std::move(text) : qn::str_or(error, "<unprintable error>");
}

Ref request_symbol_text(State& st, Handle collection) {
  Ref text;
  qn::swallow([&] { text = to_str(request_symbol(st, dispatch(st, collection))); });
  return text ? std::move(text) : qn::new_str("<unknown symbol>");
}

void after_resolve_wait(State& st, bool resolved, Handle symbol, const char* what, const char* done) {
  if (!resolved) trace(st, fmt("%s for %U did not resolve in time.", what, symbol.get()));
  trace(st, qn::new_str(done));
}

Ref FuturesAPI_init(State& st, PyObject* self) {
  PyObject* const events[] = {st.str_eventGatewayIsUp, st.str_eventGatewayIsDown, st.str_eventAccountIsReady,
                              st.str_eventOrderPlaced, st.str_eventQuoteDone,     st.str_eventOrderbookDone,
                              st.str_eventBarDone};
  for (PyObject* name : events) qn::setattr(self, name, qn::call(st.Event));
  qn::setattr(self, st.str_subscribe_bars_data, qn::new_dict());
  qn::setattr(self, st.str_account_balance, qn::call(st.AccountBalance));
  qn::setattr(self, st.str_positions, qn::new_list(0));
  qn::setattr(self, st.str_order_id, Py_None);
  // Re-entrant: a placement started from inside another on the same thread
  // then fails on its time-out instead of hanging the thread for good.
  qn::setattr(self, st.str__placement_lock, qn::call(st.RLock));
  // Guards the hand-over between a placement and the order-added event:
  // never held across a wait, so the event thread only ever waits for a
  // few attribute writes.
  qn::setattr(self, st.str__ack_lock, qn::call(st.Lock));
  qn::setattr(self, st.str__awaited_order, Py_None);
  return qn::none();
}

Ref FuturesAPI_Init(State& st, PyObject* self, qn::Handle gw) {
  qn::setattr(self, st.str_celEnvironment, qn::getattr(gw, st.str_celEnvironment));
  qn::setattr(self, st.str_gateway, gw);
  return qn::none();
}

Ref FuturesAPI_Logon(State& st, PyObject* self, qn::Str user_name, qn::Str password) {
  trace(st, qn::new_str("Connecting to GW"));
  qn::call_method(root(st, self), st.str_GWLogon, user_name, password);
  trace(st, qn::new_str("Waiting for GW connection..."));
  assert_message(st, wait_event(st, self, st.str_eventGatewayIsUp), qn::new_str("GW connection timeout!"));
  return qn::none();
}

Ref FuturesAPI_Logoff(State& st, PyObject* self) {
  trace(st, qn::new_str("Logoff from GW"));
  // Without a selected account there is nothing to look up, but logging
  // off must still work.
  Ref id = qn::getattr_opt(self, st.str_GWAccountID);
  Ref account = qn::none();
  if (id && id.get() != Py_None) account = account_by_keyword(st, self, id);
  event_call(st, self, st.str_eventGatewayIsDown, st.str_clear);
  qn::call_method(root(st, self), st.str_GWLogoff);
  assert_message(st, wait_event(st, self, st.str_eventGatewayIsDown), qn::new_str("GW disconnection timeout!"));
  Ref name = account.get() == Py_None ? qn::none() : qn::getattr(account, st.str_GWAccountName);
  trace(st, fmt("Successfully logoff account %S", name.get()));
  return qn::none();
}

Ref FuturesAPI_get_account_from_gwaccountid(State& st, PyObject* self, qn::Int GWAccountID) {
  Ref accounts = dispatch(st, qn::getattr(root(st, self), st.str_Accounts));
  for (Ref account : qn::iterate(accounts)) {
    Ref id = qn::getattr(account, st.str_GWAccountID);
    Ref name = qn::getattr(account, st.str_GWAccountName);
    trace(st, fmt("GW Account id: %S name: %S", id.get(), name.get()));
    if (qn::equal(id, GWAccountID.get())) {
      Ref id2 = qn::getattr(account, st.str_GWAccountID);
      Ref name2 = qn::getattr(account, st.str_GWAccountName);
      trace(st, fmt("[Found] GW Account id: %S name: %S", id2.get(), name2.get()));
      return account;
    }
  }
  return qn::none();
}

Ref FuturesAPI_OnGWConnectionStatusChanged(State& st, PyObject* self, qn::Handle connectionStatus) {
  if (is_constant(st, connectionStatus, st.str_csConnectionUp)) {
    trace(st, qn::new_str("GW connection is UP!"));
    event_call(st, self, st.str_eventGatewayIsUp, st.str_set);
  }
  if (is_constant(st, connectionStatus, st.str_csConnectionDown)) {
    trace(st, qn::new_str("GW connection is DOWN!"));
    // Otherwise a later Logon would pass its wait without a connection.
    event_call(st, self, st.str_eventGatewayIsUp, st.str_clear);
    event_call(st, self, st.str_eventGatewayIsDown, st.str_set);
  }
  return qn::none();
}

Ref FuturesAPI_OnDataConnectionStatusChanged(State&, PyObject*, qn::Handle newStatus) {
  qn::print_line(fmt("DataConnectionStatus=%S", to_str(newStatus).get()));
  return qn::none();
}

Ref FuturesAPI_OnDataError(State& st, PyObject*, qn::Handle cqgError, qn::Handle) {
  if (cqgError.get() == Py_None) return qn::none();
  Ref error = dispatch(st, cqgError);
  Ref code = qn::getattr(error, st.str_Code), desc = qn::getattr(error, st.str_Description);
  trace(st, fmt("OnDataError: Code: %S Description: %S", code.get(), desc.get()));
  return qn::none();
}

}  // namespace fapi
