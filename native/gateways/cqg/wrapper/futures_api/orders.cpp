// Orders: placement, which waits for the server to add the order and hands
// its GUID back, cancellation, and the order and fill events.
#include "futures_api.hpp"

namespace fapi {

namespace {

Ref order_status(State& st, Handle status) {
  // Tested in this order: the groups as listed, each member in turn.
  struct Entry {
    PyObject* name;
    PyObject* result;
  };
  const Entry table[] = {
      {st.str_osActiveAt, st.OrderStatus_UNKNOWN},        {st.str_osContingent, st.OrderStatus_UNKNOWN},
      {st.str_osInCancel, st.OrderStatus_UNKNOWN},        {st.str_osInClient, st.OrderStatus_UNKNOWN},
      {st.str_osInModify, st.OrderStatus_UNKNOWN},        {st.str_osInTransit, st.OrderStatus_UNKNOWN},
      {st.str_osNotSent, st.OrderStatus_UNKNOWN},         {st.str_osParked, st.OrderStatus_UNKNOWN},
      {st.str_osInOrderBook, st.OrderStatus_SUBMITTED},   {st.str_osFilled, st.OrderStatus_FILLED},
      {st.str_osBusted, st.OrderStatus_FILLED},           {st.str_osCanceled, st.OrderStatus_CANCELLED},
      {st.str_osRejectFCM, st.OrderStatus_FAILED},        {st.str_osRejectGW, st.OrderStatus_FAILED},
      {st.str_osDisconnected, st.OrderStatus_FAILED},     {st.str_osExpired, st.OrderStatus_FAILED},
      {st.str_osInTransitTimeout, st.OrderStatus_FAILED},
  };
  for (const Entry& e : table)
    if (is_constant(st, status, e.name)) return Ref::borrow(e.result);
  value_error(fmt("Order status %S is not valid to be handled by quillon.", to_str(status).get()));
}

Ref property_value(State& st, Handle properties, PyObject* name) {
  return qn::getattr(qn::call(properties, constant(st, name)), st.str_Value);
}

/// The order-added event of `com_order` is awaited while this lives.
/// Arming clears the event and any identifier left by an acknowledgement
/// that came after an earlier placement gave up; the marker is cleared on
/// every way out, so such a late acknowledgement never matches a later
/// placement. All of it happens under the client's acknowledgement lock,
/// as OnOrderChanged's decision does.
class AwaitedAck {
 public:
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
    LockHeld held(st_, qn::getattr(self_, st_.str__ack_lock));
    qn::setattr(self_, st_.str__awaited_order, Py_None);
    armed_ = false;
    Ref order_id = qn::getattr(self_, st_.str_order_id);
    qn::setattr(self_, st_.str_order_id, Py_None);
    return order_id;
  }

  ~AwaitedAck() {
    if (!armed_ || !qn::may_call_python()) return;
    qn::cleanup([&] {
      LockHeld held(st_, qn::getattr(self_, st_.str__ack_lock));
      qn::setattr(self_, st_.str__awaited_order, Py_None);
    });
  }

 private:
  State& st_;
  Handle self_;  // the instance outlives the call that owns this
  bool armed_ = false;
};

}  // namespace

Ref convert_orderstatus_cqg2quillon(State& st, qn::Handle status) { return order_status(st, status); }

Ref FuturesAPI_place_order(State& st, PyObject* self, qn::Handle order) {
  Ref gw = gateway(st, self);
  Ref symbol = qn::call_method(gw, st.str_get_cqg_symbol_from_quillon_security, qn::getattr(order, st.str_security));
  Ref instrument = qn::call_method(self, st.str_get_instrument_from_cqg_symbol, symbol);
  if (instrument.get() == Py_None)
    value_error(fmt("cqg_symbol %S has not been subscribed.", to_str(symbol).get()));
  Ref order_type = qn::getattr(order, st.str_order_type);
  Ref cqg_type;
  int n_prices = 0;
  if (qn::equal(order_type, st.OrderType_LIMIT)) {
    cqg_type = constant(st, st.str_otLimit);
    n_prices = 1;
  } else if (qn::equal(order_type, st.OrderType_MARKET)) {
    cqg_type = constant(st, st.str_otMarket);
  } else if (qn::equal(order_type, st.OrderType_STOP)) {
    cqg_type = constant(st, st.str_otStop);
    n_prices = 2;
  } else {
    value_error(fmt("Unsupported order type %S", to_str(order_type).get()));
  }
  Ref direction = qn::getattr(order, st.str_direction);
  Ref side;
  if (qn::equal(direction, st.Direction_LONG)) side = constant(st, st.str_osdBuy);
  else if (qn::equal(direction, st.Direction_SHORT)) side = constant(st, st.str_osdSell);
  else value_error(fmt("Unsupported order side %S", to_str(direction).get()));

  Ref account = account_by_keyword(st, self, qn::getattr(self, st.str_GWAccountID));

  // One placement at a time per client: the acknowledgement is recognised
  // by its order, and only one order can be awaited.
  LockHeld serial(st, qn::getattr(self, st.str__placement_lock));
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
  qn::setattr(com_order, st.str_Manual, qn::py_int(kManualOff));
  Ref order_id;
  bool placed;
  {
    AwaitedAck awaited(st, self, com_order);
    qn::call_method(com_order, st.str_Place);
    placed = wait_event(st, self, st.str_eventOrderPlaced);
    order_id = awaited.take();
  }
  assert_message(st, placed, fmt("Order placing timeout!\n%S ", to_str(order).get()));
  if (order_id.get() == Py_None)
    value_error(fmt("Order id can not be obtained!\n%S", to_str(order).get()));
  qn::expect_str_result(order_id.get());
  return order_id;
}

Ref FuturesAPI_cancel_order(State& st, PyObject* self, qn::Str orderid) {
  Ref order = qn::call_method(qn::getattr(root(st, self), st.str_Orders), st.str_ItemByGuid, orderid);
  qn::call_method(order, st.str_Cancel);
  return qn::none();
}

Ref FuturesAPI_OnOrderChanged(State& st, PyObject* self, qn::Handle changeType, qn::Handle cqgOrder, qn::Handle,
                              qn::Handle cqgFill, qn::Handle cqgError) {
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
    bool ours = awaited.get() != Py_None
                    ? qn::equal(order, awaited)
                    : !qn::truthy(qn::call_method(qn::getattr(self, st.str_eventOrderPlaced), st.str_is_set));
    if (!ours) {
      qn::print_line(fmt("orderid %S is not placed by algo", to_str(order_id).get()));
      return qn::none();
    }
    qn::setattr(self, st.str_order_id, order_id);
    event_call(st, self, st.str_eventOrderPlaced, st.str_set);
  } else if (is_constant(st, changeType, st.str_ctChanged) || is_constant(st, changeType, st.str_ctRemoved)) {
    Ref update = qn::dict_of({{st.str_order_id, order_id},
                              {st.str_updated_time, updated},
                              {st.str_filled_avg_price, avg_price},
                              {st.str_filled_quantity, filled},
                              {st.str_status, status}});
    qn::call_method(gateway(st, self), st.str_process_order, update);
  }
  if (!qn::truthy(cqgFill)) return qn::none();
  Ref fill = dispatch(st, cqgFill);
  if (!is_constant(st, qn::getattr(fill, st.str_Status), st.str_fsNormal)) return qn::none();
  Ref when = naive_datetime(st, qn::getattr(fill, st.str_Timestamp));
  Ref price = qn::getattr(fill, st.str_Price);
  Ref quantity = qn::getattr(fill, st.str_Quantity);
  Ref fill_order = qn::getattr(qn::getattr(fill, st.str_Order), st.str_GUID);
  Ref deal_id = qn::getattr(fill, st.str_Id);
  Ref deal = qn::dict_of({{st.str_deal_id, deal_id},
                          {st.str_order_id, fill_order},
                          {st.str_updated_time, when},
                          {st.str_filled_avg_price, price},
                          {st.str_filled_quantity, quantity}});
  qn::call_method(gateway(st, self), st.str_process_deal, deal);
  return qn::none();
}

}  // namespace fapi
