// quillon.gateways.qmt.mainland_gateway: the account's balance and positions
// as the terminal reports them.
//
// Records are filled one attribute at a time, in the framework's order, and
// net_cash_power is read back from the balance rather than copied: a record
// class with properties sees each set and get, so their order is kept.
#include "gateway.hpp"

namespace mainland {

namespace {

/// The row readers require a dict, as the module-level readers do.
PyObject* row_dict(PyObject* row) {
  // Any row that is not a dict raises TypeError, so a reply of the wrong shape fails the request
  // instead of reading as empty. A truthy non-dict asset reply fails this way too.
  if (!PyDict_Check(row)) qn::raise_arg_type("row", "dict", row);
  return row;
}

constexpr char balance_doc[] =
    "get_broker_balance($self, /)\n--\n\n"
    "The account's cash as the terminal reports it (\"query_asset\"); a default AccountBalance when\n"
    "the request fails.";
Ref MainlandGateway_get_broker_balance(State& st, PyObject* self) {
  // A falsy reply becomes an empty dict, so data is null only when the request raised; that error
  // is printed with the gateway's tag and not re-raised.
  Ref data = qn::or_report([&] { return empty_dict_if_false(rpc_call(st, self, st.str_query_asset, Handle())); },
                           [&](Handle exc) { print_tagged(st, self, " get_broker_balance failed: ", exc); });
  // A failed request yields a default AccountBalance, while an empty reply yields one with every
  // field set to 0.0.
  if (!data) return qn::call(st.AccountBalance);
  Ref balance = qn::call(st.AccountBalance);
  PyObject* row = row_dict(data.get());
  // first_number tries the bal_cash keys in order, skipping missing, None or non-numeric values,
  // and falls back to 0.0.
  qn::setattr(balance, st.str_cash, qn::py_float(first_number(row, st.bal_cash, 0.0)));
  qn::setattr(balance, st.str_available_cash, qn::py_float(first_number(row, st.bal_available, 0.0)));
  // Read back from the record, not reused from the float above, so whatever a property makes of
  // available_cash is what net_cash_power gets.
  qn::setattr(balance, st.str_net_cash_power, qn::getattr(balance, st.str_available_cash));
  qn::setattr(balance, st.str_unrealized_pnl, qn::py_float(first_number(row, st.bal_pnl, 0.0)));
  return balance;
}

constexpr char positions_doc[] =
    "get_all_broker_positions($self, /)\n--\n\n"
    "The open positions as the terminal reports them (\"query_positions\"); codes the gateway does not\n"
    "trade become new Stock records, rows without a code or with a zero quantity are skipped.";
Ref MainlandGateway_get_all_broker_positions(State& st, PyObject* self) {
  Ref rows = qn::or_report(
      [&] {
        Ref got = rpc_call(st, self, st.str_query_positions, Handle());
        // None or an empty list from the terminal becomes an empty list, so only a raised error
        // leaves rows null.
        return qn::truthy(got) ? std::move(got) : qn::new_list(0);
      },
      [&](Handle exc) { print_tagged(st, self, " get_all_broker_positions failed: ", exc); });
  if (!rows) return qn::new_list(0);
  // One timestamp is shared by every position of this call.
  Ref stamp = now(st);
  Ref out = qn::new_list(0);
  for (Ref row : qn::iterate(rows)) {
    PyObject* r = row_dict(row.get());
    Ref code = first_str(st, r, st.pos_code);
    Ref exchange = first_str(st, r, st.pos_exchange);
    // A code without a dot gets its exchange appended, e.g. "600000" with "SH" becomes
    // "600000.SH". A code that already has a dot, or that has no exchange, is kept as it is.
    if (code && exchange && PyUnicode_FindChar(code.get(), '.', 0, PyUnicode_GET_LENGTH(code.get()), 1) == -1) {
      code = Ref::check(PyUnicode_FromFormat("%U.%U", code.get(), exchange.get()));
    }
    if (!code) continue;
    // Asked through the instance, so a subclass's get_security decides; None means the gateway
    // holds no record for the code.
    Ref security = qn::call_method(self, st.str_get_security, code);
    if (security.get() == Py_None) {
      // The record is built from the converted code, 100 and the code's exchange, with the keyword
      // names held in kw_stock.
      Ref fw = qn::call(st.from_qmt_code, code);
      Ref exch = qn::call(st.exchange_from_qmt_code, code);
      PyObject* argv[] = {fw.get(), st.int_100, fw.get(), exch.get()};
      security = qn::call_kw(st.Stock, argv, 0, st.kw_stock);
    }
    Ref quantity = first_int(r, st.pos_volume);
    if (!quantity) quantity = qn::py_int(0);
    // A missing quantity counts as 0. first_int truncates, so a row with 0.4 also becomes 0 and
    // the row is skipped.
    if (PyLong_Check(quantity.get()) && PyObject_IsTrue(quantity.get()) == 0) continue;
    Ref price = qn::py_float(first_number(r, st.pos_price, 0.0));
    // Every position is reported as LONG.
    PyObject* argv[] = {security.get(), st.Direction_LONG, price.get(), quantity.get(), stamp.get()};
    qn::list_append(out, qn::call_kw(st.PositionData, argv, 0, st.kw_position));
  }
  return out;
}

constexpr char position_doc[] =
    "get_broker_position($self, /, security, direction)\n--\n\n"
    "The first broker position of ``security`` in ``direction`` (a fresh \"query_positions\"), or None.";
Ref MainlandGateway_get_broker_position(State& st, PyObject* self, qn::Handle security, qn::Handle direction) {
  // Goes through the instance, so each lookup sends a fresh query_positions and uses any
  // subclass's override.
  Ref positions = qn::call_method(self, st.str_get_all_broker_positions);
  if (!qn::truthy(positions)) return qn::none();
  for (Ref p : qn::iterate(positions)) {
    // Equality on both attributes, and the first match in list order wins.
    if (qn::equal(qn::getattr(p, st.str_security), security) && qn::equal(qn::getattr(p, st.str_direction), direction))
      return p;
  }
  return qn::none();
}

}  // namespace

// Registers the three account methods on the class, in the order they are declared here.
void add_account_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("get_broker_balance", MainlandGateway_get_broker_balance, balance_doc))
      .method(QN_METHOD("get_all_broker_positions", MainlandGateway_get_all_broker_positions, positions_doc))
      .method(QN_METHOD("get_broker_position", MainlandGateway_get_broker_position, position_doc));
}

}  // namespace mainland
