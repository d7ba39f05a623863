// The gateway account: its selection and subscription, the balance and
// open positions read from it, and the account events.
#include "futures_api.hpp"

namespace fapi {

namespace {

// Resolves the id through the instance's get_account_from_gwaccountid. A None result becomes a
// ValueError, so callers can use the returned account directly.
Ref lookup_account(State& st, Handle self, Handle id) {
  Ref account = qn::call_method(self, st.str_get_account_from_gwaccountid, id);
  if (account.get() == Py_None)
    value_error(fmt("GWAccountID %S can not be found!", to_str(id).get()));
  return account;
}

// Summary values are indexed properties; what an index selects is the
// server's definition.
Ref summary_value(State& st, Handle account, PyObject* name, int which) {
  // Reads account.Summary again on every call, then calls it with the summary name and the index.
  return qn::call_method(qn::getattr(account, st.str_Summary), name, qn::py_int(which));
}

}  // namespace

// The order matters. Account updates are switched off, then there is a pause of
// kAccountResubscribePauseSeconds. Next eventAccountIsReady is cleared and updates are switched
// back on. The method then waits for OnAccountChanged to report actAccountsReloaded, which sets
// the event. Only after that is the account selected, its positions subscribed, and balance and
// positions refreshed.
Ref FuturesAPI_subscribe_account_and_positions(State& st, PyObject* self, qn::Int GWAccountID) {
  Ref cel = root(st, self);
  qn::setattr(cel, st.str_AccountSubscriptionLevel, constant(st, st.str_aslNone));
  qn::call_method(st.time, st.str_sleep, qn::py_int(kAccountResubscribePauseSeconds));
  // Cleared here so that this subscription waits for its own reload.
  event_call(st, self, st.str_eventAccountIsReady, st.str_clear);
  qn::setattr(cel, st.str_AccountSubscriptionLevel, constant(st, st.str_aslAccountUpdatesAndOrders));
  trace(st, qn::new_str("Waiting for accounts coming..."));
  // wait_event gives false after the timeout. Here that result goes to AssertMessage and is not
  // raised directly, so whether the subscription continues rests on AssertMessage.
  assert_message(st, wait_event(st, self, st.str_eventAccountIsReady), qn::new_str("Accounts coming timeout!"));
  trace(st, fmt("Select account %S, subscribe to open positions.", GWAccountID.get()));
  // Stored only once the account is known, so a failed subscription keeps
  // the previous selection instead of an unlisted number.
  Ref account = lookup_account(st, self, GWAccountID.get());
  qn::setattr(self, st.str_GWAccountID, GWAccountID.get());
  qn::setattr(account, st.str_AutoSubscribeInstruments, Py_True);
  qn::setattr(account, st.str_PositionSubcriptionLevel, constant(st, st.str_pslSnapshotAndUpdates));
  // Both refreshes go through the instance and read GWAccountID, which was stored just above.
  qn::call_method(self, st.str_update_account_balance);
  qn::call_method(self, st.str_update_positions);
  return qn::none();
}

// Account updates are switched off on the environment root before the lookup. An unknown id
// therefore still leaves updates off, then raises ValueError.
Ref FuturesAPI_unsubscribe_account_and_positions(State& st, PyObject* self, qn::Int GWAccountID) {
  Ref off = constant(st, st.str_aslNone);
  qn::setattr(root(st, self), st.str_AccountSubscriptionLevel, off);
  Ref account = lookup_account(st, self, GWAccountID.get());
  qn::setattr(account, st.str_AutoSubscribeInstruments, Py_False);
  qn::setattr(account, st.str_PositionSubcriptionLevel, constant(st, st.str_pslNoPositions));
  trace(st, fmt("Unsubscribe account %S.", GWAccountID.get()));
  return qn::none();
}

// Runs under the same module lock as update_positions. Any Python error raised inside the block is
// printed with the current time and not propagated, so the method returns None either way. The new
// AccountBalance is stored on account_balance before its fields are read. A failure part-way
// leaves that object with only the fields assigned up to that point.
Ref FuturesAPI_update_account_balance(State& st, PyObject* self) {
  LockHeld held(st, st.lock);
  qn::or_report(
      [&] {
        Ref account = qn::call_method(self, st.str_get_account_from_gwaccountid, qn::getattr(self, st.str_GWAccountID));
        Ref balance = qn::call(st.AccountBalance);
        qn::setattr(self, st.str_account_balance, balance);
        Ref cash = summary_value(st, account, st.str_Balance, 0);
        Ref collaterals = summary_value(st, account, st.str_Collaterals, 1);
        // available_cash is Balance at index 0 minus Collaterals at index 1. For example, 10000
        // and 2500 give 7500.
        Ref available =
            Ref::check(PyNumber_Subtract(summary_value(st, account, st.str_Balance, 0).get(), collaterals.get()));
        Ref nlv = summary_value(st, account, st.str_NLV, 0);
        Ref margin = summary_value(st, account, st.str_MaintenanceMargin, 1);
        Ref pnl = summary_value(st, account, st.str_ProfitLoss, 0);
        Ref upl = summary_value(st, account, st.str_UPL, 0);
        qn::setattr(balance, st.str_cash, cash);
        // cash_by_currency and max_power_short are always None here.
        qn::setattr(balance, st.str_cash_by_currency, Py_None);
        qn::setattr(balance, st.str_available_cash, available);
        qn::setattr(balance, st.str_max_power_short, Py_None);
        qn::setattr(balance, st.str_net_cash_power, nlv);
        qn::setattr(balance, st.str_maintenance_margin, margin);
        qn::setattr(balance, st.str_realized_pnl, pnl);
        qn::setattr(balance, st.str_unrealized_pnl, upl);
      },
      [&](Handle exc) { qn::print_line(fmt("%S: %S", to_str(now(st)).get(), to_str(exc).get())); });
  return qn::none();
}

// Holds the same lock as update_account_balance, but errors here propagate to the caller.
Ref FuturesAPI_update_positions(State& st, PyObject* self) {
  LockHeld held(st, st.lock);
  // Built aside and swapped in whole: readers never see a half-built list,
  // and a failed refresh leaves the previous one.
  Ref positions = qn::new_list(0);
  Ref account = account_by_keyword(st, self, qn::getattr(self, st.str_GWAccountID));
  // Count is read once, and positions are then fetched by index from 0 to count-1.
  Py_ssize_t count = index_of(qn::getattr(qn::getattr(account, st.str_Positions), st.str_Count));
  Ref gw = gateway(st, self);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref pos = qn::call_method(qn::getattr(account, st.str_Positions), st.str_ItemByIndex, qn::py_int(i));
    Ref quantity = qn::getattr(pos, st.str_Quantity);
    // A falsy quantity, such as 0, is skipped. So is a symbol the gateway maps to None.
    if (!qn::truthy(quantity)) continue;
    // Only the last dot-separated part of the instrument name is passed to the gateway.
    Ref symbol = last_part(st, qn::getattr(pos, st.str_InstrumentName));
    Ref security = qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
    if (security.get() == Py_None) continue;
    Ref side = qn::getattr(pos, st.str_Side);
    PyObject* direction;
    // Any side other than osdBuy or osdSell raises ValueError. That abandons the whole refresh, so
    // the positions attribute keeps its old list.
    if (is_constant(st, side, st.str_osdBuy)) direction = st.Direction_LONG;
    else if (is_constant(st, side, st.str_osdSell)) direction = st.Direction_SHORT;
    else value_error(fmt("Return CQG Position Side %S is invalid!", to_str(side).get()));
    Ref price = qn::getattr(pos, st.str_AveragePrice);
    // The direction comes from Side and the size from the absolute quantity: a quantity of -3
    // gives size 3.
    Ref size = Ref::check(PyNumber_Absolute(qn::getattr(pos, st.str_Quantity).get()));
    Ref when = now(st);
    PyObject* kv[] = {security.get(), direction, price.get(), size.get(), when.get()};
    qn::list_append(positions, qn::call_kw(st.PositionData, kv, 0, st.kw_position));
  }
  qn::setattr(self, st.str_positions, positions);
  return qn::none();
}

// Three change kinds are acted on. Added and changed positions are traced with their account and
// position details. actAccountsReloaded sets eventAccountIsReady, which
// subscribe_account_and_positions waits for. Every other kind is ignored.
Ref FuturesAPI_OnAccountChanged(State& st, PyObject* self, qn::Handle change, qn::Handle cqgAccount,
                                qn::Handle cqgPosition) {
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
    trace(st, qn::new_str("OnAccountChanged - Accounts are ready!"));
    event_call(st, self, st.str_eventAccountIsReady, st.str_set);
  }
  return qn::none();
}

}  // namespace fapi
